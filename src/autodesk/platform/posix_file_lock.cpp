// FileLock on POSIX systems: flock, which belongs to the open file description, so two sessions
// in one process exclude each other just as two processes do, and the lock ends with the process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "autodesk/file_lock.h"

namespace ferntide {

FileLock::Handle FileLock::open_lock_file(const std::filesystem::path& path) {
  int fd;
  do {
    // Close-on-exec: a browser started while the lock is held must not keep it.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open the lock file '" + path.string() + "'");
  }
  return fd;
}

bool FileLock::try_lock(Handle handle, const std::filesystem::path& path) {
  while (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot lock '" + path.string() + "'");
    }
  }
  return true;
}

void FileLock::close_lock_file(Handle handle) { ::close(static_cast<int>(handle)); }

}  // namespace ferntide
