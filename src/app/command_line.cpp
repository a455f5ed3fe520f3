#include "app/command_line.h"

#include <ostream>

namespace ferntide {

namespace {

constexpr std::string_view kUsage =
    "Usage: ferntide-autodesk-connector [--version | --help]\n"
    "\n"
    "The Autodesk connector of the Ferntide viewer. The viewer starts it with no arguments and\n"
    "talks to it in JSON-RPC 2.0 over standard input and output, one JSON object per line;\n"
    "closing standard input ends it. Other arguments are ignored.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "\n"
    "Environment: APS_CLIENT_ID, APS_API_ORIGIN, BROWSER, XDG_CONFIG_HOME, XDG_CACHE_HOME.\n"
    "See ferntide-autodesk-connector(1).\n";

}  // namespace

std::optional<int> answer_command_line(int argc, const char* const* argv,
                                       std::string_view version, std::ostream& out) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  const std::string_view first = argv[1];
  if (first == "--version") {
    out << kProgramName << ' ' << version << '\n';
  } else if (first == "--help") {
    out << kUsage;
  } else {
    return std::nullopt;
  }
  out.flush();
  // A closed or full standard output is a failure the caller should see in the status.
  return out ? 0 : 1;
}

}  // namespace ferntide
