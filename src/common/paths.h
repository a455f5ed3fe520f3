// Environment and per-user directory look-ups shared by the settings and the cache.
#pragma once

#include <filesystem>
#include <string>

namespace ferntide {

// The variable's value, or empty text when it is unset.
std::string env_value(const char* name);

// The user's home directory (HOME, or the password database; USERPROFILE on Windows).
std::filesystem::path home_dir();

// `env_value(name)` as a path when it is not empty, otherwise `fallback`.
std::filesystem::path env_dir_or(const char* name, const std::filesystem::path& fallback);

}  // namespace ferntide
