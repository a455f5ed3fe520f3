// An exclusive advisory lock on a file, shared between processes: the connectors of several
// viewer windows take it around reading, refreshing and storing their one token record. The
// platform part is flock on POSIX systems and LockFileEx on Windows (platform/*_file_lock.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ferntide {

class FileLock {
 public:
  // Opens `path` (created 0600 when missing) and waits at most `wait` for the lock; nullopt when
  // another holder keeps it that long. A file that cannot be opened throws std::system_error.
  static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                         std::chrono::steady_clock::duration wait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock by closing the file (the file itself stays for the next holder).
  ~FileLock();

  // The platform part: an open handle of the lock file, one attempt at the lock without
  // waiting, and closing the handle (which releases a lock held through it).
  using Handle = std::intptr_t;
  static Handle open_lock_file(const std::filesystem::path& path);
  static bool try_lock(Handle handle, const std::filesystem::path& path);
  static void close_lock_file(Handle handle);

 private:
  explicit FileLock(Handle handle) : handle_(handle) {}

  std::optional<Handle> handle_;
};

}  // namespace ferntide
