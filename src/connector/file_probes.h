// What the connector asks of the local file system before it acts: does the named local file
// exist, is anything at a cache path.
#pragma once

#include <filesystem>
#include <string>

namespace ferntide {

// The local file a push names, which must exist; -32602 "Local file '{path}' does not exist."
// otherwise, the path shown with separators in the platform's form and empty and "."
// components dropped.
std::filesystem::path existing_local_file(const std::string& path_text);

// True when anything, a dangling link included, is at `path`.
bool something_exists(const std::filesystem::path& path);

}  // namespace ferntide
