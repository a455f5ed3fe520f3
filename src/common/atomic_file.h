// Whole-file replacement that an interrupted process cannot leave half-written.
#pragma once

#include <filesystem>
#include <string_view>

namespace ferntide {

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. Readers see either the old file or the new one.
// Throws std::filesystem::filesystem_error on failure; the old file stays.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// A unique name for a temporary file in the same directory as `path`
// (".{name}.{random}.part"), so that a rename over `path` stays on one file system.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

}  // namespace ferntide
