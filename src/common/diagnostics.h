// The one way diagnostics reach standard error: stdout belongs to the protocol.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace ferntide {

// Writes one line to standard error and flushes it; control characters in it are escaped
// (escape_controls), so it stays one line.
void diag(std::string_view line);

// A short description of an exception's origin (its dynamic type) for the
// trace lines that follow an unexpected failure.
std::string describe_exception_type(const std::exception& e);

// A failure's text as the viewer and the user see it: what() without the JSON library's
// "[json.exception.type_error.302] " prefix, which names the library's internals.
std::string failure_message(const std::exception& e);

}  // namespace ferntide
