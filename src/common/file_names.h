// Whether a text can name exactly one file inside a folder on this platform, before it is
// joined to a folder path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferntide {

// Why `name` is not a single path component (ending in "."), or nullopt when it is one. The
// UTF-8 validity of the name is left to the caller.
std::optional<std::string> file_name_problem(std::string_view name);

// `name` (valid UTF-8) shortened to at most `max_units` units, bytes or with `utf16` UTF-16 code
// units: the longest start of the name that fits, cut between characters, then "~", 16 hex
// digits of a hash of the whole name, and its extension (an ending of at most 32 bytes from the
// last "."), so that long names that differ only at their end stay apart. A name that fits
// comes back as it is.
std::string shortened_file_name(const std::string& name, std::size_t max_units, bool utf16);

// A name that Windows creates as it is: a reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with any extension, in any case) gets "_" in front, and the characters Windows
// refuses in a name (control characters and < > : " | ? *) and dots and spaces at its end are
// each replaced by "_". Other names come back as they are.
std::string windows_safe_file_name(const std::string& name);

// The name a file of `display_name` takes on disk in `directory`, when files are made beside it
// under names up to `extra_units` longer: on Windows the Windows-safe name, and there and
// elsewhere one shortened so that it and those files fit the file system's limits (255 bytes in
// a name on Linux and macOS; on Windows 255 UTF-16 units and 255 bytes in a name and 259 units
// in a path).
std::string disk_file_name(const std::string& display_name, const std::filesystem::path& directory,
                           std::size_t extra_units);

}  // namespace ferntide
