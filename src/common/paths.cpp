#include "common/paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/diagnostics.h"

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
  static std::set<std::filesystem::path> seen;
  {
    std::lock_guard lock(mutex);
    if (!seen.insert(root).second) return root;
  }
#ifndef _WIN32
  struct stat info {};
  if (::stat(root.c_str(), &info) == 0 && (info.st_mode & 077) != 0 &&
      ::chmod(root.c_str(), 0700) != 0) {
    diag("Cannot make " + root.string() + " private: " +
         std::error_code(errno, std::generic_category()).message());
  }
#endif
  if (first_use) first_use(root);
  return root;
}

}  // namespace ferntide
