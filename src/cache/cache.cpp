#include "cache/cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/atomic_file.h"
#include "common/diagnostics.h"
#include "common/digest.h"
#include "common/paths.h"

namespace ferntide::cache {

namespace fs = std::filesystem;

namespace {
// Copied per call, so that a stopped copy ends soon.
constexpr std::size_t kCopyChunk = 8 << 20;
// The start-up sweep looks into at most this many cache directories, so that a large cache does
// not hold up the first request. They are a window at a random place in the listing, so that
// successive runs cover the whole cache; the directories that requests touch are swept then.
constexpr std::size_t kStartupSweepDirectories = 512;

// Removes what killed processes left under `root`: in the root, in the two folders of cache
// directories and in a share of the cache directories.
void sweep_cache(const fs::path& root) {
  std::size_t removed = remove_abandoned_temporaries(root);
  std::vector<fs::path> directories;
  for (const char* folder : {"ifcfeds", "models"}) {
    removed += remove_abandoned_temporaries(root / folder);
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
    removed += remove_abandoned_temporaries(directories[(first + i) % directories.size()]);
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
  write_file_atomically(path, dump_pretty_ascii(manifest));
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

// Copies the content of `from` into the new file `to` until it is all there or `stop` is set.
void copy_contents(const fs::path& from, const fs::path& to, const std::atomic<bool>& stop) {
  auto fail = [&](int error) {
    throw fs::filesystem_error("cannot copy file", from, to,
                               std::error_code(error ? error : EIO, std::generic_category()));
  };
#ifdef __linux__
  // The kernel copies without the data passing through this process.
  {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(errno);
    struct stat info {};
    const int out =
        ::fstat(in, &info) == 0
            ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
            : -1;
    if (out < 0) {
      const int error = errno;
      ::close(in);
      fail(error);
    }
    bool copied_any = false;
    int error = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      if (n > 0) {
        copied_any = true;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    ::close(in);
    if (::close(out) != 0 && error == 0) error = errno;
    const bool unsupported =
        error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
    if (error == 0) return;
    // Some file systems and older kernels cannot copy between these two files: copy below.
    if (!(unsupported && !copied_any)) fail(error);
  }
#endif
  std::ifstream in(from, std::ios::binary);
  if (!in) fail(errno);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) fail(errno);
  std::vector<char> buffer(1 << 20);
  while (!stop.load(std::memory_order_relaxed)) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got > 0 && !out.write(buffer.data(), got)) fail(errno);
    if (!in) {
      if (!in.eof()) fail(errno);
      break;
    }
  }
  if (!out.flush()) fail(errno);
}

}  // namespace

struct PendingCopy::State {
  explicit State(const fs::path& beside) : file(beside) {}
  TemporaryFile file;
  std::atomic<bool> stop{false};
  std::exception_ptr error;
  std::thread worker;
  std::mutex error_mutex;  // for a fed copy, whose writers share `error`
};

PendingCopy::PendingCopy(const fs::path& local, const fs::path& parent) {
  create_private_directories(parent);
  // Copies and staged manifests that killed pushes left here.
  remove_abandoned_temporaries(parent);
  state_ = std::make_unique<State>(parent / "copy");
  State* state = state_.get();
  state_->worker = std::thread([state, local] {
#ifdef __linux__
    // The upload is what the user waits for: the copy takes only processor time it leaves over.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
#endif
    try {
      copy_contents(local, state->file.path(), state->stop);
    } catch (...) {
      state->error = std::current_exception();
    }
  });
}

PendingCopy::PendingCopy(const fs::path& parent) {
  create_private_directories(parent);
  remove_abandoned_temporaries(parent);
  state_ = std::make_unique<State>(parent / "copy");
}

void PendingCopy::write_at(std::uint64_t offset, std::string_view bytes) {
  State& state = *state_;
  if (state.stop.load(std::memory_order_relaxed)) return;
  try {
    state.file.write_at(offset, bytes);
  } catch (...) {
    std::lock_guard lock(state.error_mutex);
    if (!state.error) state.error = std::current_exception();
    state.stop = true;
  }
}

PendingCopy::~PendingCopy() {
  state_->stop = true;
  if (state_->worker.joinable()) state_->worker.join();
}

void PendingCopy::finish() {
  if (state_->worker.joinable()) state_->worker.join();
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
  fs::path path = manifest_path(ifcfed_path);
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return parse_json_bounded(buffer.str());
}

}  // namespace ferntide::cache
