// What an interrupted transfer leaves for the next request of the same file to continue: a
// partial download beside its destination with a record of the byte ranges it holds, and the
// record of an upload's acknowledged parts in the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/json.h"

namespace ferntide {

// A download of one object into `destination` that keeps what arrived when it breaks off:
// the bytes go to `resumable_sibling(destination)`, and a record beside it (0600, replaced
// atomically) names the object's size and SHA-1 and the byte ranges in the file. The next
// download of the same object (same size and SHA-1) fetches only the ranges still missing.
class DownloadResume {
 public:
  // A range of bytes: first and one past the last.
  using Span = std::pair<std::int64_t, std::int64_t>;

  DownloadResume(std::filesystem::path destination, std::int64_t size, std::string sha1);

  // Opens the partial into `file`, keeping what it holds of this object (a record of another
  // object, or none, empties it). False, with `file` left empty, when another live process
  // holds the partial: this download then goes to a temporary of its own.
  bool attach(std::optional<TemporaryFile>& file);

  // The pieces of bytes first to last (inclusive) not in the file yet, in order; inclusive.
  std::vector<Span> missing(std::int64_t first, std::int64_t last) const;
  std::int64_t present_bytes() const;

  // `bytes` bytes from `offset` are written to the file. Safe from several threads; the record
  // follows at most once a second, so a killed process loses at most that much.
  void landed(std::int64_t offset, std::int64_t bytes);
  // The download ends without the whole file, while the file is still held: the record is
  // written as it stands, or, when nothing arrived, the partial and its record go.
  void keep_what_arrived();
  // After the file was closed: a failure to write the file (a full disk) keeps nothing.
  void drop_if_unwritable(const std::exception_ptr& error);
  // The file is whole and about to be checked and placed: the record goes, and a file that
  // fails the check goes with its temporary.
  void completing();
  // The transfer was stopped by its caller (the user's Cancel): nothing is kept.
  void discard();

 private:
  void write_record_locked();

  std::filesystem::path destination_, partial_, record_;
  std::int64_t size_;
  std::string sha1_;
  TemporaryFile* file_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::int64_t, std::int64_t> ranges_;  // first -> one past the last, disjoint
  bool active_ = false;                          // attached, not yet completed or discarded
  bool dirty_ = false;
  std::chrono::steady_clock::time_point saved_;
};

}  // namespace ferntide
