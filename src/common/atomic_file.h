// Whole-file replacement that an interrupted process cannot leave half-written, the temporary
// files it goes through, and the removal of those a killed process left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ferntide {

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. Readers see either the old file or the new one.
// A symbolic link at `path` is followed to the file it names, which is replaced in its own
// directory, so the link stays a link (a link to a file that does not exist yet creates that
// file when its directory exists). An existing file keeps its mode; a new one is readable by
// the user only. Abandoned temporary files of `path` are removed first.
// Throws std::filesystem::filesystem_error on failure; the old file stays.
// AtLink::replace is for the cache's records, where a planted link must not redirect what is
// written: a link at `path` is replaced by the new file and its target left alone, and the
// file is readable by the user only whatever was there before.
enum class AtLink { follow, replace };
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           AtLink at_link = AtLink::follow);

// The content of the regular file at `path`, opened without following a link: none when
// nothing is there, when it is a link or not a regular file, or when it holds more than
// `max_bytes`. Throws filesystem_error when a regular file cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::uintmax_t max_bytes);

// A unique name for a temporary file in the same directory as `path`
// (".{name}.{random}.part"), so that a rename over `path` stays on one file system.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// A new, empty file under a `temporary_sibling` name of `beside`, open for writing and readable
// by the user only. It holds an advisory lock for as long as the object lives, which tells a
// sweep in any connector process that the file is in use; a file that a sweep took in the
// instant between its creation and its lock is made again under another name. It is removed on destruction unless
// it was renamed to its final name.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& beside);
  // The file at exactly `path` (a `resumable_sibling` name), opened or created without losing
  // what an earlier process wrote there, and locked like a temporary. When another live
  // process holds it, held_elsewhere() says so and the file must not be written. It stays on
  // destruction until discarded.
  struct Resume {};
  TemporaryFile(const std::filesystem::path& path, Resume);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Appends all of `bytes`; throws filesystem_error when the file system refuses them.
  void write(std::string_view bytes);
  // Writes all of `bytes` at `offset`, leaving the file position alone; several threads may
  // write their own offsets at once. Throws as `write` does.
  void write_at(std::uint64_t offset, std::string_view bytes) const;
  // Flushes what was written to the disk.
  void sync();
  // Gives the file its final name; the lock is kept until destruction.
  void rename_to(const std::filesystem::path& destination);

  // Of a Resume file: whether another process holds it; emptying it; and whether destruction
  // removes it (a temporary of the first constructor always goes).
  bool held_elsewhere() const { return held_elsewhere_; }
  void truncate();
  void discard_on_close(bool discard) { kept_ = !discard; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool placed_ = false;
  bool kept_ = false;
  bool held_elsewhere_ = false;
};

// The name under which an interrupted download of `path` waits to be resumed, in the same
// directory: ".{name}.resume"; and its record beside it, ".{name}.resume.json".
std::filesystem::path resumable_sibling(const std::filesystem::path& path);
std::filesystem::path resumable_record(const std::filesystem::path& path);

// Whether `name` is a `resumable_sibling` or `resumable_record` name (of `of_name` when given).
bool is_resumable_name(std::string_view name, std::string_view of_name = {});

// Whether `name` is a name that `temporary_sibling` gives, of any file or, when `of_name` is
// not empty, of the file named `of_name`.
bool is_temporary_name(std::string_view name, std::string_view of_name = {});

// Removes the temporary files in `directory` (of the file `of_name` only, when given) that no
// process holds: left behind by a process that was killed while it wrote them. Files changed in
// the last minute are kept, which covers the instant between creating a file and locking it;
// where the file system cannot lock, only files older than an hour go. Resumable partial
// downloads and their records (is_resumable_name) stay for a day after their last change, for
// the next pull to continue; then they go the same way. With `young_too`, files changed in the
// last minute go as well where the file system locks (a TemporaryFile makes again what a sweep
// took before it locked it): a connector starting after one that was killed need not wait a
// minute for its leftovers. Never fails; gives the number of files removed.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& directory,
                                         std::string_view of_name = {}, bool young_too = false);

// A file that its folder had no room for (a full disk or an exhausted quota). The message names
// the folder and what the whole file needs, never the hidden temporary name the bytes went to:
// "Not enough disk space in '{folder}': '{name}' needs {size}."
class NoSpaceError : public std::filesystem::filesystem_error {
 public:
  NoSpaceError(const std::filesystem::path& folder, const std::string& file_name,
               std::optional<std::uint64_t> needed, std::error_code code);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A seam for tests: every write of a TemporaryFile (and so of every record, partial download and
// cache copy) in this process from now on shares `bytes` of room; the write that would pass it
// writes what fits and fails with ENOSPC, as on a disk that another program filled. nullopt, the
// default, lifts the limit.
void limit_disk_room_for_tests(std::optional<std::uint64_t> bytes);

// Whether a file-system failure is a full disk or an exhausted quota.
bool is_no_space(const std::error_code& code);

// Call inside a catch block of a write into `folder` of a file that needs `needed` bytes:
// rethrows the failure being handled, a full disk as NoSpaceError.
[[noreturn]] void rethrow_naming_folder(const std::filesystem::path& folder,
                                        const std::string& file_name,
                                        std::optional<std::uint64_t> needed);

}  // namespace ferntide
