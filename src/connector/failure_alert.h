// What a dialog's alert says about a failure: the plain sentence for its kind, then its own
// text, made safe to show.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "common/failure_kind.h"

namespace ferntide {

// The kind of `failure`: an RpcError's own, a transport failure's (no connection), a file
// system failure's (disk full); `other` for the rest.
FailureKind failure_kind(std::exception_ptr failure);

// The failure's own text: an RpcError's message, else what() without library prefixes.
std::string failure_text(std::exception_ptr failure);

// failure_sentence of its kind, a blank line, and failure_text with control characters escaped;
// nullopt when the user cancelled (the sign-in or a transfer), which needs no alert.
std::optional<std::string> failure_alert_text(std::exception_ptr failure);

}  // namespace ferntide
