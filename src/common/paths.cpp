#include "common/paths.h"

#include <cstdlib>
#include <stdexcept>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace ferntide {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::filesystem::path home_dir() {
#ifdef _WIN32
  std::string home = env_value("USERPROFILE");
  if (!home.empty()) return std::filesystem::u8path(home);
#else
  std::string home = env_value("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
#endif
  throw std::runtime_error("Cannot determine the user's home directory");
}

std::filesystem::path env_dir_or(const char* name, const std::filesystem::path& fallback) {
  std::string value = env_value(name);
  if (!value.empty()) return std::filesystem::path(value);
  return fallback;
}

}  // namespace ferntide
