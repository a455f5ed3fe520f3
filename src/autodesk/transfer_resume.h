// What an interrupted transfer leaves for the next request of the same file to continue: a
// partial download beside its destination with a record of the byte ranges it holds, and the
// record of an upload's acknowledged parts in the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "autodesk/file_lock.h"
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

  // `bytes` bytes from `offset` are written to the file. Safe from several threads, and never
  // waits for the disk: the workers' write callbacks call it.
  void landed(std::int64_t offset, std::int64_t bytes);
  // The record follows what landed, at most once a second, so a killed process loses at most
  // that much. Called by the thread that runs the download, between its waits; the ranges are
  // copied under the lock and written without it, so that landed() never waits for the write.
  void save_if_due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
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

// The record of one push of `local` to one target (project, folder and name), kept in a folder
// of the cache (0600, replaced atomically): the file's size, modification time and a digest of
// its first and last MiB; the storage object, the upload key and its expiry, the part size and
// the parts the service acknowledged (a PUT answered 2xx); whether the upload was completed
// and the version or item create was asked for. The next push of the same unchanged file to the
// same target, while the key lives, sends only the parts missing.
class UploadResume {
 public:
  // The service refused the key of a resumed upload: it starts afresh.
  struct Refused {};

  UploadResume(const std::filesystem::path& folder, const std::filesystem::path& local,
               const std::string& target);

  // What an earlier push left, when it is of this file unchanged and its key still lives; a
  // record that does not match goes (one diagnostic line).
  struct Earlier {
    std::string storage_id;
    Json upload_key;
    std::set<std::uint64_t> parts;
    bool completed = false;
    bool create_asked = false;
  };
  const std::optional<Earlier>& earlier() const { return earlier_; }
  // The earlier record does not hold: everything starts afresh.
  void restart();

  void begin(const std::string& storage_id, std::uint64_t part_size);
  // A signed-upload answer: its key and the key's expiry are kept from the first one on.
  void urls_answered(const Json& answer);
  bool acknowledged(std::uint64_t part) const;
  void part_done(std::uint64_t part);
  void completed();
  void creating();
  // The push ended (made its version) or was cancelled: the record goes.
  void finish();

  // Hands the file's bytes from `offset` (at most `length`) to `sink`, as the parts that are
  // sent would: a cache copy fed by the upload needs the parts that are not sent again too.
  static std::uint64_t feed(const std::filesystem::path& local, std::uint64_t offset,
                            std::uint64_t length,
                            const std::function<void(std::uint64_t, std::string_view)>& sink);

 private:
  void save();

  std::filesystem::path path_;
  // Held while this push owns the record: a second connector pushing the same file meanwhile
  // neither reads nor writes it, and uploads afresh.
  std::optional<FileLock> lock_;
  Json identity_;  // the file and the target
  Json record_;
  std::optional<Earlier> earlier_;
  bool resuming_ = false;
  mutable std::mutex mutex_;
};

}  // namespace ferntide
