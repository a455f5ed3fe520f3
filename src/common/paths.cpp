#include "common/paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "common/platform/windows_text.h"
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/diagnostics.h"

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

void create_private_directories(const std::filesystem::path& directory) {
#ifdef _WIN32
  // Directories under the profile inherit its access list, which admits the user only.
  std::filesystem::create_directories(directory);
#else
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  for (fs::path p = directory; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    const int error = errno;
    std::error_code ec;
    // Another process may have made it meanwhile.
    if (error == EEXIST && fs::is_directory(*it, ec)) continue;
    throw fs::filesystem_error("Cannot create directory", *it,
                               std::error_code(error, std::generic_category()));
  }
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    throw fs::filesystem_error("Cannot create directory", directory,
                               std::make_error_code(std::errc::not_a_directory));
  }
#endif
}

std::filesystem::path private_root(
    const std::filesystem::path& root,
    const std::function<void(const std::filesystem::path&)>& first_use) {
  create_private_directories(root);
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<std::once_flag>> seen;
  std::shared_ptr<std::once_flag> once;
  {
    std::lock_guard lock(mutex);
    std::shared_ptr<std::once_flag>& slot = seen[root];
    if (!slot) slot = std::make_shared<std::once_flag>();
    once = slot;
  }
  std::call_once(*once, [&] {
#ifndef _WIN32
    struct stat info {};
    if (::stat(root.c_str(), &info) == 0 && (info.st_mode & 077) != 0 &&
        ::chmod(root.c_str(), 0700) != 0) {
      diag("Cannot make " + root.string() + " private: " +
           std::error_code(errno, std::generic_category()).message());
    }
#endif
    if (first_use) first_use(root);
  });
  return root;
}

}  // namespace ferntide
