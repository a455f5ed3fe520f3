// The per-user file cache: hashed directories per project item and per model
// version, and the manifest beside each cached project file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ferntide::cache {

// The cache root, created with its parents.
std::filesystem::path cache_root();

// First 16 hex digits of SHA-256 over the ids joined with U+001F.
std::string short_hash(const std::vector<std::string>& ids);

std::filesystem::path ifcfed_dir(const std::string& project_id, const std::string& item_id);
std::filesystem::path model_dir(const std::string& project_id, const std::string& item_id,
                                const std::string& version_id);

// Makes `directory` an empty directory, with its parents: whatever else is at its place goes,
// and a directory is emptied (as clear_directory_except does, keeping the files in `keep`).
std::filesystem::path prepare_sole_child_dir(const std::filesystem::path& directory,
                                             std::initializer_list<std::filesystem::path> keep = {});

// Removes everything in `directory` except the regular files named in `keep` (those are then
// replaced by one rename each, so that a process killed on the way leaves each file either as
// it was or new, never gone) and except the temporary files that a live process writes: a
// connector of another viewer window may be downloading into the same folder. Partial downloads
// that wait to be resumed stay too (the sweep removes them after a day).
void clear_directory_except(const std::filesystem::path& directory,
                            std::initializer_list<std::filesystem::path> keep);

std::filesystem::path manifest_path(const std::filesystem::path& ifcfed_path);
// Replaces the manifest beside the project file atomically; returns its path.
std::filesystem::path write_manifest(const std::filesystem::path& ifcfed_path,
                                     const Json& manifest);
// A copy of a local file into the cache, fed with the bytes that the upload of the same file
// reads, so that a large model is read once and not written a second time after the upload.
// It goes to a temporary name in `parent`, the folder of the cache directories it may end up in;
// until it is placed, destruction removes that file.
class PendingCopy {
 public:
  // Holds what `write_at` is given; the caller feeds every byte of the copy.
  explicit PendingCopy(const std::filesystem::path& parent);
  ~PendingCopy();
  PendingCopy(const PendingCopy&) = delete;
  PendingCopy& operator=(const PendingCopy&) = delete;

  // Writes `bytes` at `offset` of a fed copy; safe from several threads at once. A failure is
  // kept for `finish` (the upload that feeds it goes on), and later writes are dropped.
  void write_at(std::uint64_t offset, std::string_view bytes);

  // Rethrows the first failed write.
  void finish();
  // Finishes, then moves the copy to `destination`.
  void move_to(const std::filesystem::path& destination);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The folders that hold the cache directories of project files and of model versions.
std::filesystem::path ifcfeds_root();
std::filesystem::path models_root();

// Makes the finished `copy` (and, when given, the manifest) the only content of `directory`.
// Both are complete on disk under temporary names before the directory is cleared, so a local
// file that cannot be read, or a full disk, leaves the earlier cached copy in place; and the
// local file may itself lie in the directory that is cleared. Returns the cached file's path.
std::filesystem::path replace_cached_copy(const std::filesystem::path& directory,
                                          const std::string& file_name, PendingCopy& copy,
                                          const std::optional<Json>& manifest);

// The manifest beside the project file, or nullopt when there is none.
std::optional<Json> read_manifest(const std::filesystem::path& ifcfed_path);

}  // namespace ferntide::cache
