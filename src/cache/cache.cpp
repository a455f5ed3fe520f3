#include "cache/cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/atomic_file.h"
#include "common/diagnostics.h"
#include "common/digest.h"
#include "common/paths.h"

namespace ferntide::cache {

namespace fs = std::filesystem;

namespace {
// The start-up sweep looks into at most this many cache directories, so that a large cache does
// not hold up the first request. They are a window at a random place in the listing, so that
// successive runs cover the whole cache; the directories that requests touch are swept then.
constexpr std::size_t kStartupSweepDirectories = 512;
// A manifest lists a project's models; one larger than this is not one the connector wrote.
constexpr std::uintmax_t kMaxManifestBytes = 64u << 20;

// Removes what killed processes left under `root`: in the root, in the two folders of cache
// directories and in a share of the cache directories. Young files go too: a killed push's
// copy of a large model would otherwise stay until a push at least a minute later.
void sweep_cache(const fs::path& root) {
  std::size_t removed = remove_abandoned_temporaries(root, {}, true);
  std::vector<fs::path> directories;
  for (const char* folder : {"ifcfeds", "models"}) {
    removed += remove_abandoned_temporaries(root / folder, {}, true);
    std::error_code ec;
    for (fs::directory_iterator it(root / folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind) && !it->is_symlink(kind)) directories.push_back(it->path());
    }
  }
  std::size_t first = 0;
  const std::size_t count = std::min(directories.size(), kStartupSweepDirectories);
  if (directories.size() > count) first = std::random_device{}() % directories.size();
  for (std::size_t i = 0; i < count; ++i) {
    removed +=
        remove_abandoned_temporaries(directories[(first + i) % directories.size()], {}, true);
  }
  if (removed > 0) {
    diag("Removed " + std::to_string(removed) +
         " temporary files that interrupted transfers had left in " + root.string() + ".");
  }
}

}  // namespace

fs::path cache_root() {
  // The sweep runs on the first use rather than at start-up, which it would slow down.
  return private_root(user_cache_dir(), sweep_cache);
}

std::string short_hash(const std::vector<std::string>& ids) {
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += '\x1f';
    joined += ids[i];
  }
  return lower_hex(sha256(joined).substr(0, 8));
}

fs::path ifcfed_dir(const std::string& project_id, const std::string& item_id) {
  return ifcfeds_root() / short_hash({project_id, item_id});
}

fs::path model_dir(const std::string& project_id, const std::string& item_id,
                   const std::string& version_id) {
  return models_root() / short_hash({project_id, item_id, version_id});
}

fs::path prepare_sole_child_dir(const fs::path& directory, std::initializer_list<fs::path> keep) {
  const fs::file_status status = fs::symlink_status(directory);
  if (fs::is_directory(status)) {
    clear_directory_except(directory, keep);
    return directory;
  }
  if (fs::exists(status)) fs::remove_all(directory);
  create_private_directories(directory);
  return directory;
}

void clear_directory_except(const fs::path& directory, std::initializer_list<fs::path> keep) {
  for (const auto& child : fs::directory_iterator(directory)) {
    const bool kept = std::find(keep.begin(), keep.end(), child.path()) != keep.end() &&
                      child.is_regular_file() && !child.is_symlink();
    // Temporary files go only when no process holds them, below; an interrupted download
    // waits there for the pull that continues it.
    const std::string name = child.path().filename().string();
    if (!kept && !is_temporary_name(name) && !is_resumable_name(name)) {
      fs::remove_all(child.path());
    }
  }
  remove_abandoned_temporaries(directory);
}

fs::path manifest_path(const fs::path& ifcfed_path) {
  fs::path path = ifcfed_path;
  path += ".manifest";
  return path;
}

fs::path write_manifest(const fs::path& ifcfed_path, const Json& manifest) {
  fs::path path = manifest_path(ifcfed_path);
  write_file_atomically(path, dump_pretty_ascii(manifest), AtLink::replace);
  return path;
}

namespace {

// A temporary file beside `directory` (not inside it: the directory is cleared before the file
// moves in), removed again unless it was moved into place.
class StagedFile {
 public:
  explicit StagedFile(const fs::path& directory) : file_(with_parent(directory)) {}

  // Writes all of `content` and flushes it to disk, so that it is whole once in place.
  void write(std::string_view content) {
    file_.write(content);
    file_.sync();
  }
  void move_to(const fs::path& destination) { file_.rename_to(destination); }

 private:
  static const fs::path& with_parent(const fs::path& directory) {
    create_private_directories(directory.parent_path());
    return directory;
  }
  TemporaryFile file_;
};

}  // namespace

struct PendingCopy::State {
  explicit State(const fs::path& beside) : file(beside) {}
  TemporaryFile file;
  // Set by the first failed write: later writes are dropped, finish() rethrows it.
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;  // the writers share `error`
};

PendingCopy::PendingCopy(const fs::path& parent) {
  create_private_directories(parent);
  remove_abandoned_temporaries(parent);
  state_ = std::make_unique<State>(parent / "copy");
}

void PendingCopy::write_at(std::uint64_t offset, std::string_view bytes) {
  State& state = *state_;
  if (state.failed.load(std::memory_order_relaxed)) return;
  try {
    state.file.write_at(offset, bytes);
  } catch (...) {
    std::lock_guard lock(state.error_mutex);
    if (!state.error) state.error = std::current_exception();
    state.failed = true;
  }
}

PendingCopy::~PendingCopy() = default;

void PendingCopy::finish() {
  std::lock_guard lock(state_->error_mutex);
  if (state_->error) std::rethrow_exception(state_->error);
}

void PendingCopy::move_to(const fs::path& destination) {
  finish();
  state_->file.rename_to(destination);
}

fs::path ifcfeds_root() { return cache_root() / "ifcfeds"; }

fs::path models_root() { return cache_root() / "models"; }

fs::path replace_cached_copy(const fs::path& directory, const std::string& file_name,
                             PendingCopy& copy, const std::optional<Json>& manifest) {
  copy.finish();
  std::optional<StagedFile> manifest_file;
  if (manifest) {
    manifest_file.emplace(directory);
    manifest_file->write(dump_pretty_ascii(*manifest));
  }
  const fs::path cached = directory / file_name;
  if (fs::is_directory(fs::symlink_status(directory))) {
    if (manifest_file) {
      clear_directory_except(directory, {cached, manifest_path(cached)});
    } else {
      clear_directory_except(directory, {cached});
    }
  } else {
    prepare_sole_child_dir(directory);
  }
  copy.move_to(cached);
  if (manifest_file) manifest_file->move_to(manifest_path(cached));
  return cached;
}

std::optional<Json> read_manifest(const fs::path& ifcfed_path) {
  // A link at the manifest's name is not followed: it counts as no manifest.
  const std::optional<std::string> text =
      read_regular_file(manifest_path(ifcfed_path), kMaxManifestBytes);
  if (!text) return std::nullopt;
  return parse_json_bounded(*text);
}

}  // namespace ferntide::cache
