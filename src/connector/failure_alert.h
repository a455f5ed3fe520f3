// What a dialog's alert says about a failure: the plain sentence for its kind, then its own
// text, made safe to show, with the service's own words taken out of a raw answer.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure_kind.h"

namespace ferntide {

// The kind of `failure`: an RpcError's own, a transport failure's (no connection), a file
// system failure's (disk full); `other` for the rest.
FailureKind failure_kind(std::exception_ptr failure);

// The failure's own text: an RpcError's message, else what() without library prefixes.
std::string failure_text(std::exception_ptr failure);

// The service's own message in `text`: where the text holds a JSON error body, the detail it
// gives (a JSON:API error's detail or title, or developerMessage, reason, error_description or
// message), after whatever came before the body; otherwise `text` unchanged.
std::string service_message(std::string_view text);

// An alert about a failure: what it shows, and the whole raw text for "Copy Details".
struct FailureAlert {
  std::string message;
  std::string details;
};

// failure_sentence of its kind, a blank line, and the failure's words for a person: the
// service's message, the system's words without the file's path for a full disk, nothing more
// for a refused sign-in. `details` is failure_text whole. Control characters are escaped in
// both. Nullopt when the user cancelled (the sign-in or a transfer), which needs no alert.
std::optional<FailureAlert> failure_alert(std::exception_ptr failure);

// failure_alert's message.
std::optional<std::string> failure_alert_text(std::exception_ptr failure);

}  // namespace ferntide
