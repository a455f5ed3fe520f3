// What kind of failure stopped an action, as far as the person in front of the window is
// concerned: it picks the plain sentence an alert opens with. Core code sets it where it knows
// (an HTTP status, a dropped connection); the rest is `other`.
#pragma once

namespace ferntide {

enum class FailureKind {
  other,
  no_connection,        // the service could not be reached at all
  service_unavailable,  // 429 or 5xx: busy or down
  signed_out,           // 401, or the sign-in or its grant refused
  forbidden,            // 403
  not_found,            // 404
  conflict,             // 409: already exists
  locked,               // 423
  disk_full,            // no space left on the local disk
  sign_in_refused,      // the browser's sign-in page answered access_denied
  proxy_sign_in,        // a proxy on the way answered 407: it wants a sign-in first
};

// The kind of an HTTP error status from the service.
inline FailureKind failure_kind_for_status(long status) {
  switch (status) {
    case 401: return FailureKind::signed_out;
    case 403: return FailureKind::forbidden;
    case 404: return FailureKind::not_found;
    case 409: return FailureKind::conflict;
    case 423: return FailureKind::locked;
    case 429: return FailureKind::service_unavailable;
    default: return status >= 500 && status <= 599 ? FailureKind::service_unavailable
                                                   : FailureKind::other;
  }
}

}  // namespace ferntide
