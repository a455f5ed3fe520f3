#include "common/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/digest.h"
#include "common/format_bytes.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSuffixDigits = 16;
constexpr std::string_view kPartExtension = ".part";
// A file changed more recently than this may be one that its writer has created but not yet
// locked, or has just renamed to a name of the same pattern.
constexpr std::time_t kGraceSeconds = 60;
// Where no lock can be taken, a file untouched for this long is taken for abandoned.
constexpr std::time_t kUnlockableAgeSeconds = 60 * 60;
// An interrupted download waits this long for the pull that continues it.
constexpr std::time_t kResumableAgeSeconds = 24 * 60 * 60;
constexpr std::string_view kResumeExtension = ".resume";
constexpr std::string_view kRecordExtension = ".json";

[[noreturn]] void throw_io(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

#ifndef _WIN32
// The file that a write to `path` should replace: the end of its chain of symbolic links.
fs::path write_target(const fs::path& path) {
  fs::path current = path;
  // As many links as the kernel follows before it gives up with ELOOP.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      // A new file, or a link to a file not there yet: its directory decides below.
      if (errno == ENOENT) return current;
      throw_io("Cannot write file", current, errno);
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::error_code ec;
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) throw fs::filesystem_error("Cannot write file", current, ec);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  throw_io("Cannot write file", path, ELOOP);
}
#endif

}  // namespace

fs::path temporary_sibling(const fs::path& path) {
  const std::string suffix = lower_hex(secure_random_bytes(kSuffixDigits / 2));
  // Appended piecewise: GCC 12 warns falsely (-Wrestrict) on "literal" + temporary string.
  std::string name = ".";
  name += path.filename().string();
  name += '.';
  name += suffix;
  name += kPartExtension;
  return path.parent_path() / name;
}

bool is_temporary_name(std::string_view name, std::string_view of_name) {
  // "." name "." 16 hex digits ".part", with a name of at least one character.
  const std::size_t fixed = 1 + 1 + kSuffixDigits + kPartExtension.size();
  if (name.size() <= fixed || name.front() != '.' || !name.ends_with(kPartExtension)) return false;
  const std::string_view digits =
      name.substr(name.size() - kPartExtension.size() - kSuffixDigits, kSuffixDigits);
  for (char c : digits) {
    if (!is_lower_hex(c)) return false;
  }
  if (name[name.size() - fixed + 1] != '.') return false;
  const std::string_view of = name.substr(1, name.size() - fixed);
  return of_name.empty() || of == of_name;
}

fs::path resumable_sibling(const fs::path& path) {
  std::string name = ".";
  name += path.filename().string();
  name += kResumeExtension;
  return path.parent_path() / name;
}

fs::path resumable_record(const fs::path& path) {
  fs::path record = resumable_sibling(path);
  record += std::string(kRecordExtension);
  return record;
}

bool is_resumable_name(std::string_view name, std::string_view of_name) {
  if (name.ends_with(kRecordExtension)) name.remove_suffix(kRecordExtension.size());
  if (name.size() <= 1 + kResumeExtension.size() || name.front() != '.' ||
      !name.ends_with(kResumeExtension)) {
    return false;
  }
  const std::string_view of = name.substr(1, name.size() - 1 - kResumeExtension.size());
  return of_name.empty() || of == of_name;
}

TemporaryFile::TemporaryFile(const fs::path& beside) : path_(temporary_sibling(beside)) {
#ifdef _WIN32
  fd_ = ::_wopen(path_.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd_ < 0) throw_io("Cannot write file", path_, errno);
#else
  // 0600 whatever the umask allows beyond it: the cache and the settings are the user's alone.
  for (int attempt = 1;; ++attempt) {
    fd_ = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw_io("Cannot write file", path_, errno);
    // Some file systems cannot lock; the sweep then goes by age alone.
    int locked = -1;
    while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // A sweep of another process may have taken the file, not locked yet, for a killed
    // process's leftover: it removes it under its own lock, so the lock is refused, or the
    // name no longer leads to this file.
    const int lock_error = locked != 0 ? errno : 0;
    struct stat opened {}, named {};
    const bool swept = lock_error == EWOULDBLOCK || ::fstat(fd_, &opened) != 0 ||
                       ::lstat(path_.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
                       opened.st_dev != named.st_dev;
    if (!swept) break;
    ::close(fd_);
    fd_ = -1;
    if (attempt == 8) throw_io("Cannot write file", path_, EAGAIN);
    path_ = temporary_sibling(beside);
  }
#endif
}

TemporaryFile::TemporaryFile(const fs::path& path, Resume) : path_(path), kept_(true) {
#ifdef _WIN32
  fd_ = ::_wopen(path_.c_str(), _O_CREAT | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd_ < 0) throw_io("Cannot write file", path_, errno);
#else
  fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw_io("Cannot write file", path_, errno);
  int locked = -1;
  while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  held_elsewhere_ = locked != 0 && errno == EWOULDBLOCK;
#endif
}

void TemporaryFile::truncate() {
#ifdef _WIN32
  if (::_chsize_s(fd_, 0) != 0) throw_io("Cannot write file", path_, errno);
#else
  if (::ftruncate(fd_, 0) != 0) throw_io("Cannot write file", path_, errno);
#endif
}

TemporaryFile::~TemporaryFile() {
  if (!placed_ && !kept_ && !held_elsewhere_) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
#ifdef _WIN32
  ::_close(fd_);
#else
  ::close(fd_);
#endif
}

namespace {

// The room that limit_disk_room_for_tests left; negative: no limit.
std::atomic<std::int64_t> disk_room{-1};

// How many of `wanted` bytes the room takes (all without a limit); 0 with a limit spent.
std::size_t take_disk_room(std::size_t wanted) {
  std::int64_t room = disk_room.load();
  for (;;) {
    if (room < 0) return wanted;
    const auto taken = static_cast<std::size_t>(
        std::min<std::int64_t>(room, static_cast<std::int64_t>(wanted)));
    if (disk_room.compare_exchange_weak(room, room - static_cast<std::int64_t>(taken))) return taken;
  }
}

// Returns what a write took but did not use (a short write, an interrupted one).
void give_back_disk_room(std::size_t taken, std::int64_t written) {
  const std::int64_t unused = static_cast<std::int64_t>(taken) - std::max<std::int64_t>(written, 0);
  if (unused <= 0) return;
  std::int64_t room = disk_room.load();
  while (room >= 0 && !disk_room.compare_exchange_weak(room, room + unused)) {
  }
}

}  // namespace

void limit_disk_room_for_tests(std::optional<std::uint64_t> bytes) {
  disk_room = bytes ? static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, INT64_MAX)) : -1;
}

void TemporaryFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t room = take_disk_room(bytes.size());
    if (room == 0) throw_io("Cannot write file", path_, ENOSPC);
#ifdef _WIN32
    const int n = ::_write(fd_, bytes.data(), static_cast<unsigned>(room));
#else
    const ssize_t n = ::write(fd_, bytes.data(), room);
#endif
    give_back_disk_room(room, n);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("Cannot write file", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TemporaryFile::write_at(std::uint64_t offset, std::string_view bytes) const {
#ifdef _WIN32
  // No positioned write in the C runtime: the seek and the write go together.
  static std::mutex seek_and_write;
  std::lock_guard lock(seek_and_write);
  if (::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) {
    throw_io("Cannot write file", path_, errno);
  }
#endif
  while (!bytes.empty()) {
    const std::size_t room = take_disk_room(bytes.size());
    if (room == 0) throw_io("Cannot write file", path_, ENOSPC);
#ifdef _WIN32
    const int n = ::_write(fd_, bytes.data(), static_cast<unsigned>(room));
#else
    const ssize_t n = ::pwrite(fd_, bytes.data(), room, static_cast<off_t>(offset));
#endif
    give_back_disk_room(room, n);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("Cannot write file", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void TemporaryFile::sync() {
#ifdef _WIN32
  if (::_commit(fd_) != 0) throw_io("Cannot write file", path_, errno);
#else
  if (::fsync(fd_) != 0) throw_io("Cannot write file", path_, errno);
#endif
}

void TemporaryFile::rename_to(const fs::path& destination) {
  std::error_code ec;
  fs::rename(path_, destination, ec);
  if (ec) throw fs::filesystem_error("Cannot replace file", path_, destination, ec);
  placed_ = true;
}

void write_file_atomically(const fs::path& path, std::string_view content, AtLink at_link) {
#ifdef _WIN32
  // A rename replaces a link rather than its target here either way.
  static_cast<void>(at_link);
  const fs::path target = path;
#else
  // The rename below replaces whatever entry is at the target, a link included.
  const fs::path target = at_link == AtLink::follow ? write_target(path) : path;
#endif
  remove_abandoned_temporaries(target.parent_path().empty() ? fs::path(".") : target.parent_path(),
                               target.filename().string());
  TemporaryFile temp(target);
#ifndef _WIN32
  // A file in place keeps its mode and group; a link that is replaced lends its target's to
  // nothing, so the record it becomes is the user's alone.
  struct stat existing {};
  const bool in_place = at_link == AtLink::follow ? ::stat(target.c_str(), &existing) == 0
                                                  : ::lstat(target.c_str(), &existing) == 0 &&
                                                        S_ISREG(existing.st_mode);
  if (in_place) {
    // The group first: changing it may clear set-id bits that the mode then restores. Either
    // may be refused (another owner, a file system without modes); the content matters more.
    [[maybe_unused]] int ignored = ::fchown(temp.fd(), static_cast<uid_t>(-1), existing.st_gid);
    ignored = ::fchmod(temp.fd(), existing.st_mode & 07777);
  }
#endif
  temp.write(content);
  // Flush to disk so that the rename never exposes an empty file after a power loss.
  temp.sync();
  temp.rename_to(target);
}

std::optional<std::string> read_regular_file(const fs::path& path, std::uintmax_t max_bytes) {
#ifdef _WIN32
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_io("Cannot read file", path, errno);
  }
  const auto close_fd = [fd] { ::_close(fd); };
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > max_bytes) {
    close_fd();
    return std::nullopt;
  }
#else
  // Non-blocking, so that a pipe planted at the name cannot hold the open up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP: a link, which is not followed.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    throw_io("Cannot read file", path, errno);
  }
  const auto close_fd = [fd] { ::close(fd); };
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    close_fd();
    return std::nullopt;
  }
#endif
  std::string content;
  char buffer[1 << 14];
  for (;;) {
#ifdef _WIN32
    const int n = ::_read(fd, buffer, sizeof buffer);
#else
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close_fd();
      throw_io("Cannot read file", path, err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // A file that grew meanwhile past the bound is refused as a larger one would have been.
    if (content.size() > max_bytes) {
      close_fd();
      return std::nullopt;
    }
  }
  close_fd();
  return content;
}

std::size_t remove_abandoned_temporaries(const fs::path& directory, std::string_view of_name,
                                         bool young_too) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  const std::time_t now = std::time(nullptr);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const bool resumable = is_resumable_name(path.filename().string(), of_name);
    if (!resumable && !is_temporary_name(path.filename().string(), of_name)) continue;
    const std::time_t grace =
        resumable ? kResumableAgeSeconds : (young_too ? 0 : kGraceSeconds);
#ifdef _WIN32
    // A file being written is open without delete sharing, so removal fails on it.
    std::error_code age_ec;
    const auto changed = fs::last_write_time(path, age_ec);
    if (age_ec || !it->is_regular_file(age_ec)) continue;
    if (fs::file_time_type::clock::now() - changed <
        std::chrono::seconds(std::max(grace, kUnlockableAgeSeconds))) {
      continue;
    }
    std::error_code remove_ec;
    removed += fs::remove(path, remove_ec) ? 1 : 0;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    bool remove = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && now - info.st_mtime >= grace) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        remove = true;  // no process holds it; it stays locked by us until it is gone
      } else if (errno != EWOULDBLOCK && errno != EINTR) {
        remove = now - info.st_mtime >= std::max(grace, kUnlockableAgeSeconds);
      }
    }
    if (remove && ::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
#endif
  }
  return removed;
}

namespace {

std::string no_space_message(const fs::path& folder, const std::string& file_name,
                             std::optional<std::uint64_t> needed) {
  std::string message = "Not enough disk space in '" + folder.string() + "'";
  if (!needed) return message + " for '" + file_name + "'.";
  return message + ": '" + file_name + "' needs " +
         format_bytes(static_cast<std::int64_t>(*needed)) + ".";
}

}  // namespace

NoSpaceError::NoSpaceError(const fs::path& folder, const std::string& file_name,
                           std::optional<std::uint64_t> needed, std::error_code code)
    : fs::filesystem_error(no_space_message(folder, file_name, needed), folder, code),
      message_(no_space_message(folder, file_name, needed)) {}

bool is_no_space(const std::error_code& code) {
#ifdef EDQUOT
  if (code == std::error_code(EDQUOT, std::generic_category())) return true;
#endif
  return code == std::errc::no_space_on_device;
}

void rethrow_naming_folder(const fs::path& folder, const std::string& file_name,
                           std::optional<std::uint64_t> needed) {
  try {
    throw;
  } catch (const NoSpaceError&) {
    throw;
  } catch (const fs::filesystem_error& e) {
    if (!is_no_space(e.code())) throw;
    throw NoSpaceError(folder, file_name, needed, e.code());
  }
}

}  // namespace ferntide
