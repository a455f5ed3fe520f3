// The bounded wait for a FileLock; the platform files hold the operating system calls.
#include "autodesk/file_lock.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace ferntide {

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::steady_clock::duration wait) {
  using namespace std::chrono;
  FileLock lock(open_lock_file(path));
  const auto deadline = steady_clock::now() + wait;
  // Holders keep the lock for one token request, so short polls find it free soon after; a
  // blocking wait could not be bounded on every platform.
  auto pause = milliseconds(5);
  while (!try_lock(*lock.handle_, path)) {
    const auto now = steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(100));
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_) close_lock_file(*handle_);
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_) close_lock_file(*handle_);
}

}  // namespace ferntide
