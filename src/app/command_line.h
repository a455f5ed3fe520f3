// The two questions the connector answers on its command line (--version, --help) without
// starting; the viewer starts it with no arguments, and every other argument is ignored.
#pragma once

#include <iosfwd>
#include <optional>
#include <string_view>

namespace ferntide {

inline constexpr std::string_view kProgramName = "ferntide-autodesk-connector";

// When the first argument asks for the version or the usage, writes the answer to `out` and
// returns the exit status; otherwise nullopt, and the program serves the protocol.
std::optional<int> answer_command_line(int argc, const char* const* argv,
                                       std::string_view version, std::ostream& out);

}  // namespace ferntide
