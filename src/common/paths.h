// Environment and per-user directory look-ups shared by the settings and the cache.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace ferntide {

// The variable's value as UTF-8 (also on Windows), or empty text when it is unset.
std::string env_value(const char* name);

// The user's home directory (HOME, or the password database; USERPROFILE on Windows).
std::filesystem::path home_dir();

// `env_value(name)` as a path when it is not empty, otherwise `fallback`.
std::filesystem::path env_dir_or(const char* name, const std::filesystem::path& fallback);

// The platform's per-user folders of the connector, not created here: settings live in
// `user_config_dir()`, the cache in `user_cache_dir()`.
std::filesystem::path user_config_dir();
std::filesystem::path user_cache_dir();

// Creates `directory` with any missing parents, each one the user's alone (0700); directories
// that exist keep their mode. Throws std::filesystem::filesystem_error on failure.
void create_private_directories(const std::filesystem::path& directory);

// The connector's own root directory (settings or cache), created as above. The first time a
// process asks for it, a root that others may read (as earlier versions left it) is narrowed to
// the user alone, and then `first_use`, when given, runs on it; a caller on another thread
// meanwhile waits for it to end, so that no one uses the root while it is being swept.
std::filesystem::path private_root(
    const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path&)>& first_use = {});

}  // namespace ferntide
