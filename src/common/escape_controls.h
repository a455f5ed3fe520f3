// Text from outside (a redirect, a service's answer, a file name) made safe to show: it may end
// up on standard error, in an answer's message or in a dialog, where a control character could
// forge a line or reorder what is shown.
#pragma once

#include <string>
#include <string_view>

namespace ferntide {

// `text` with every control character written out visibly: C0 controls and DEL as \n, \r, \t or
// \xHH; C1 controls, the line and paragraph separators and the bidirectional formatting
// characters as \uHHHH. Everything else, invalid UTF-8 included, is kept as it is.
std::string escape_controls(std::string_view text);

// A name from outside as a window shows it within a line of its own text: escaped as
// escape_controls does and, when it holds a right-to-left character, between U+2068 FIRST STRONG
// ISOLATE and U+2069 POP DIRECTIONAL ISOLATE, so that it cannot draw the text after it into its
// own direction (a Hebrew name before " (1/2)" would otherwise show the count on its left).
std::string name_in_line(std::string_view name);

}  // namespace ferntide
