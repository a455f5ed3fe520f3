// One sentence per kind of failure, in words a person who does not know HTTP understands.
#include "connector/failure_sentence.h"

namespace ferntide {

std::string failure_sentence(FailureKind kind) {
  switch (kind) {
    case FailureKind::no_connection:
      return "Can't reach Autodesk. Check your internet connection and try again.";
    case FailureKind::service_unavailable:
      return "Autodesk is busy or unavailable at the moment. Wait a few minutes and try again.";
    case FailureKind::signed_out:
      return "Your Autodesk sign-in is no longer valid. Sign in again.";
    case FailureKind::forbidden:
      return "Your Autodesk account has no permission for this. Ask the project's administrator "
             "for access.";
    case FailureKind::not_found:
      return "Autodesk can't find this item; it may have been moved or deleted. Reopen the "
             "folder and try again.";
    case FailureKind::conflict:
      return "An item with this name already exists there. Choose another name.";
    case FailureKind::locked:
      return "The item is locked, perhaps by someone editing it. Try again later.";
    case FailureKind::disk_full:
      return "The disk is full. Free some space and try again.";
    case FailureKind::sign_in_refused:
      return "Access to Autodesk was not allowed in the browser. Sign in again and choose to "
             "allow access; if your account is refused, ask your administrator.";
    case FailureKind::proxy_sign_in:
      return "The network's proxy asks for a sign-in before it lets this program through.";
    case FailureKind::other:
      break;
  }
  return "Something went wrong. Try again; if it keeps failing, the details below may help.";
}

}  // namespace ferntide
