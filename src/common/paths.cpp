#include "common/paths.h"

#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "common/platform/windows_text.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace ferntide {

std::string env_value(const char* name) {
#ifdef _WIN32
  // getenv would give the ANSI code page, which cannot hold every user or folder name.
  const std::wstring wide_name = windows::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return windows::narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL; the variable may also have grown
  }
#else
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
#endif
}

std::filesystem::path home_dir() {
#ifdef _WIN32
  std::string home = env_value("USERPROFILE");
  if (!home.empty()) return std::filesystem::path(windows::widen(home));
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
#ifdef _WIN32
  if (!value.empty()) return std::filesystem::path(windows::widen(value));
#else
  if (!value.empty()) return std::filesystem::path(value);
#endif
  return fallback;
}

std::filesystem::path user_config_dir() {
#if defined(_WIN32)
  return env_dir_or("APPDATA", home_dir()) / "ferntide-autodesk";
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / "ferntide-autodesk";
#else
  return env_dir_or("XDG_CONFIG_HOME", home_dir() / ".config") / "ferntide-autodesk";
#endif
}

std::filesystem::path user_cache_dir() {
#if defined(_WIN32)
  return env_dir_or("LOCALAPPDATA", home_dir()) / "ferntide-autodesk" / "Cache";
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Caches" / "ferntide-autodesk";
#else
  return env_dir_or("XDG_CACHE_HOME", home_dir() / ".cache") / "ferntide-autodesk";
#endif
}

}  // namespace ferntide
