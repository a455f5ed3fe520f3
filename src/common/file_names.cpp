#include "common/file_names.h"

namespace ferntide {

std::optional<std::string> file_name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty.";
  if (name == "." || name == "..") return "the name is not a file name.";
  // A C++ path stops at NUL.
  if (name.find('\0') != std::string_view::npos) return "the name holds a NUL character.";
  if (name.find('/') != std::string_view::npos) return "the name holds '/'.";
#ifdef _WIN32
  // A second separator, and the drive or alternate-data-stream mark.
  if (name.find('\\') != std::string_view::npos) return "the name holds '\\'.";
  if (name.find(':') != std::string_view::npos) return "the name holds ':'.";
#endif
  return std::nullopt;
}

}  // namespace ferntide
