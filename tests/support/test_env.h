// Per-test temporary directories and environment overrides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ferntide::testing {

// A fresh directory under the system temp directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) environment variables; restores them on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME into a temp directory and unsets
// APS_CLIENT_ID, so that a test never touches the developer's own settings or cache.
class IsolatedUserDirs {
 public:
  IsolatedUserDirs();
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_home() const { return dir_.path() / "config"; }
  std::filesystem::path cache_home() const { return dir_.path() / "cache"; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A disk with `bytes` of room left for every cache write of this process while the object lives
// (limit_disk_room_for_tests): the write that passes it fails with ENOSPC, as on a full disk.
class DiskRoom {
 public:
  explicit DiskRoom(std::uint64_t bytes);
  ~DiskRoom();
  DiskRoom(const DiskRoom&) = delete;
  DiskRoom& operator=(const DiskRoom&) = delete;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace ferntide::testing
