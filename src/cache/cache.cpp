#include "cache/cache.h"

#include <openssl/evp.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/paths.h"

namespace ferntide::cache {

namespace fs = std::filesystem;

fs::path cache_root() {
#if defined(_WIN32)
  fs::path root = env_dir_or("LOCALAPPDATA", home_dir()) / "ferntide-autodesk" / "Cache";
#elif defined(__APPLE__)
  fs::path root = home_dir() / "Library" / "Caches" / "ferntide-autodesk";
#else
  fs::path root = env_dir_or("XDG_CACHE_HOME", home_dir() / ".cache") / "ferntide-autodesk";
#endif
  fs::create_directories(root);
  return root;
}

std::string short_hash(const std::vector<std::string>& ids) {
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += '\x1f';
    joined += ids[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

fs::path ifcfed_dir(const std::string& project_id, const std::string& item_id) {
  return cache_root() / "ifcfeds" / short_hash({project_id, item_id});
}

fs::path model_dir(const std::string& project_id, const std::string& item_id,
                   const std::string& version_id) {
  return cache_root() / "models" / short_hash({project_id, item_id, version_id});
}

fs::path prepare_sole_child_dir(const fs::path& directory) {
  if (fs::exists(fs::symlink_status(directory))) fs::remove_all(directory);
  fs::create_directories(directory);
  return directory;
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
  explicit StagedFile(const fs::path& directory) {
    fs::create_directories(directory.parent_path());
    path_ = temporary_sibling(directory);
  }
  ~StagedFile() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const fs::path& path() const { return path_; }
  void move_to(const fs::path& destination) {
    fs::rename(path_, destination);
    path_.clear();
  }

 private:
  fs::path path_;
};

// Puts a copy of `local` (and, when given, the manifest text) into `directory` as its only
// content. Both are complete on disk under temporary names before the directory is cleared, so
// a local file that cannot be read, or a full disk, leaves the earlier cached copy in place;
// and the local file may itself lie in the directory that is cleared.
}  // namespace

fs::path replace_cached_copy(const fs::path& directory, const std::string& file_name,
                             const fs::path& local, const std::optional<Json>& manifest) {
  StagedFile copy(directory);
  fs::copy_file(local, copy.path(), fs::copy_options::overwrite_existing);
  std::optional<StagedFile> manifest_file;
  if (manifest) {
    manifest_file.emplace(directory);
    write_file_atomically(manifest_file->path(), dump_pretty_ascii(*manifest));
  }
  prepare_sole_child_dir(directory);
  const fs::path cached = directory / file_name;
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
