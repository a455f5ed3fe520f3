// Whether a text can name exactly one file inside a folder on this platform, before it is
// joined to a folder path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferntide {

// Why `name` is not a single path component (ending in "."), or nullopt when it is one. The
// UTF-8 validity of the name is left to the caller.
std::optional<std::string> file_name_problem(std::string_view name);

}  // namespace ferntide
