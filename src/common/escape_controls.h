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

}  // namespace ferntide
