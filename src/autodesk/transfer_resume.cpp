#include "autodesk/transfer_resume.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "autodesk/token_store.h"
#include "common/diagnostics.h"
#include "common/digest.h"
#include "common/paths.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

// A record no larger than this is read; a real one lists a few hundred ranges at most.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;
constexpr auto kSaveEvery = std::chrono::seconds(1);

// A link planted at a record's name is neither read nor written through.
std::optional<Json> read_record(const fs::path& path) {
  try {
    const std::optional<std::string> text = read_regular_file(path, kMaxRecordBytes);
    if (!text) return std::nullopt;
    Json record = parse_json_bounded(*text);
    if (record.is_object()) return record;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

DownloadResume::DownloadResume(fs::path destination, std::int64_t size, std::string sha1)
    : destination_(std::move(destination)),
      partial_(resumable_sibling(destination_)),
      record_(resumable_record(destination_)),
      size_(size),
      sha1_(std::move(sha1)) {}

bool DownloadResume::attach(std::optional<TemporaryFile>& file) {
  file.emplace(partial_, TemporaryFile::Resume{});
  if (file->held_elsewhere()) {
    diag("Another connector is downloading into '" + partial_.filename().string() +
         "': this download goes to a file of its own.");
    file.reset();
    return false;
  }
  file_ = &*file;
  std::lock_guard lock(mutex_);
  active_ = true;
  ranges_.clear();
  const std::optional<Json> record = read_record(record_);
  std::error_code ec;
  const auto held = static_cast<std::int64_t>(fs::file_size(partial_, ec));
  bool same = false;
  if (record && !ec && member_or_null(*record, "size") == Json(size_) &&
      member_or_null(*record, "sha1") == Json(sha1_)) {
    same = true;
    const Json& ranges = member_or_null(*record, "ranges");
    if (!ranges.is_array()) same = false;
    for (const Json& r : same ? ranges : Json::array()) {
      // Only what lies within the object and within the file counts.
      if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() ||
          !r[1].is_number_integer()) {
        same = false;
        break;
      }
      const std::int64_t first = std::max<std::int64_t>(0, r[0].get<std::int64_t>());
      const std::int64_t end = std::min({r[1].get<std::int64_t>(), size_, held});
      if (first < end) {
        auto [it, added] = ranges_.emplace(first, end);
        if (!added) it->second = std::max(it->second, end);
      }
    }
  }
  if (!same) {
    ranges_.clear();
    if (record) diag("The partial download of '" + destination_.filename().string() +
                     "' was of another object: it starts anew.");
    file_->truncate();
  } else if (!ranges_.empty()) {
    // Merge what touches or overlaps.
    std::map<std::int64_t, std::int64_t> merged;
    for (const auto& [first, end] : ranges_) {
      if (!merged.empty() && std::prev(merged.end())->second >= first) {
        auto& last_end = std::prev(merged.end())->second;
        last_end = std::max(last_end, end);
      } else {
        merged.emplace(first, end);
      }
    }
    ranges_ = std::move(merged);
  }
  dirty_ = true;
  write_record_locked();
  return true;
}

std::vector<DownloadResume::Span> DownloadResume::missing(std::int64_t first,
                                                          std::int64_t last) const {
  std::lock_guard lock(mutex_);
  std::vector<Span> out;
  std::int64_t at = first;
  for (const auto& [from, end] : ranges_) {
    if (at > last) break;
    if (end <= at) continue;
    if (from > last) break;
    if (from > at) out.emplace_back(at, from - 1);
    at = std::max(at, end);
  }
  if (at <= last) out.emplace_back(at, last);
  return out;
}

std::int64_t DownloadResume::present_bytes() const {
  std::lock_guard lock(mutex_);
  std::int64_t total = 0;
  for (const auto& [first, end] : ranges_) total += end - first;
  return total;
}

void DownloadResume::landed(std::int64_t offset, std::int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard lock(mutex_);
  if (!active_) return;
  std::int64_t first = offset, end = offset + bytes;
  // Joins the ranges it touches.
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin() && std::prev(it)->second >= first) --it;
  while (it != ranges_.end() && it->first <= end) {
    first = std::min(first, it->first);
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(first, end);
  dirty_ = true;
}

void DownloadResume::save_if_due(std::chrono::steady_clock::time_point now) {
  Json ranges = Json::array();
  {
    std::lock_guard lock(mutex_);
    if (!active_ || !dirty_ || now - saved_ < kSaveEvery) return;
    for (const auto& [first, end] : ranges_) ranges.push_back(Json::array({first, end}));
    dirty_ = false;
    saved_ = now;
  }
  const Json record = {{"size", size_}, {"sha1", sha1_}, {"ranges", std::move(ranges)}};
  try {
    write_file_atomically(record_, record.dump());
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      dirty_ = true;
    }
    // The download goes on; only its resumption after a break suffers.
    diag(std::string("Cannot record the partial download: ") + e.what());
  }
}

void DownloadResume::keep_what_arrived() {
  {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    if (!ranges_.empty()) {
      write_record_locked();
      return;
    }
  }
  discard();
}

void DownloadResume::drop_if_unwritable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const fs::filesystem_error&) {
  } catch (...) {
    return;
  }
  // Unless another process took it over meanwhile.
  TemporaryFile partial(partial_, TemporaryFile::Resume{});
  if (partial.held_elsewhere()) return;
  partial.discard_on_close(true);
  std::error_code ignored;
  fs::remove(record_, ignored);
}

void DownloadResume::completing() {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  active_ = false;
  file_->discard_on_close(true);
  std::error_code ignored;
  fs::remove(record_, ignored);
}

void DownloadResume::discard() { completing(); }

void DownloadResume::write_record_locked() {
  if (!dirty_) return;
  Json ranges = Json::array();
  for (const auto& [first, end] : ranges_) ranges.push_back(Json::array({first, end}));
  const Json record = {{"size", size_}, {"sha1", sha1_}, {"ranges", std::move(ranges)}};
  try {
    write_file_atomically(record_, record.dump(), AtLink::replace);
    dirty_ = false;
  } catch (const std::exception& e) {
    // The download goes on; only its resumption after a break suffers.
    diag(std::string("Cannot record the partial download: ") + e.what());
  }
  saved_ = std::chrono::steady_clock::now();
}

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// A key that ends this soon is not used again: the parts could not all arrive in time.
constexpr std::int64_t kKeyMarginSeconds = 300;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Size, modification time and the SHA-256 of the first and the last MiB.
Json file_identity(const fs::path& local) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(local, ec);
  if (ec) return nullptr;
  const auto changed = fs::last_write_time(local, ec);
  if (ec) return nullptr;
  std::ifstream in(local, std::ios::binary);
  std::string head(static_cast<std::size_t>(std::min(size, kMiB)), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  std::string tail(static_cast<std::size_t>(std::min(size, kMiB)), '\0');
  in.seekg(static_cast<std::streamoff>(size - tail.size()));
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!in) return nullptr;
  return {{"path", fs::absolute(local).string()},
          {"size", size},
          {"modified", static_cast<std::int64_t>(changed.time_since_epoch().count())},
          {"ends_sha256", lower_hex(sha256(head + tail))}};
}

}  // namespace

UploadResume::UploadResume(const fs::path& folder, const fs::path& local,
                           const std::string& target) {
  identity_ = {{"file", file_identity(local)}, {"target", target}};
  path_ = folder / (lower_hex(sha256(fs::absolute(local).string() + '\x1f' + target).substr(0, 8)) +
                    ".json");
  std::error_code ec;
  try {
    create_private_directories(folder);
    fs::path lock_path = path_;
    lock_path += ".lock";
    lock_ = FileLock::acquire(lock_path, std::chrono::seconds(0));
  } catch (const std::exception& e) {
    diag(std::string("Cannot keep a record of the upload: ") + e.what());
  }
  if (!lock_) {
    diag("Another connector is pushing this file: this push does not resume or record.");
    return;
  }
  // Records whose key has ended are of no use any more.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    const std::optional<Json> other = read_record(it->path());
    if (other && member_or_null(*other, "expires").is_number_integer() &&
        (*other)["expires"].get<std::int64_t>() < now_seconds()) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  const std::optional<Json> record = read_record(path_);
  if (!record) return;
  const char* why = nullptr;
  if (identity_["file"].is_null() || member_or_null(*record, "identity") != identity_) {
    why = "the file or its destination changed";
  } else if (!member_or_null(*record, "expires").is_number_integer() ||
             (*record)["expires"].get<std::int64_t>() - kKeyMarginSeconds < now_seconds()) {
    why = "its upload key has expired";
  } else if (!member_or_null(*record, "storage_id").is_string() ||
             is_blank(member_or_null(*record, "upload_key"))) {
    why = "its record is incomplete";
  }
  if (why) {
    diag(std::string("An interrupted upload of this file is not resumed: ") + why + ".");
    std::error_code ignored;
    fs::remove(path_, ignored);
    return;
  }
  Earlier earlier;
  earlier.storage_id = (*record)["storage_id"].get<std::string>();
  earlier.upload_key = (*record)["upload_key"];
  for (const Json& part : member_or_null(*record, "parts")) {
    if (part.is_number_unsigned()) earlier.parts.insert(part.get<std::uint64_t>());
  }
  earlier.completed = member_or_null(*record, "completed") == Json(true);
  earlier.create_asked = member_or_null(*record, "create_asked") == Json(true);
  record_ = *record;
  earlier_ = std::move(earlier);
  resuming_ = true;
}

void UploadResume::restart() {
  std::lock_guard lock(mutex_);
  if (!lock_) return;
  earlier_.reset();
  resuming_ = false;
  record_ = nullptr;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void UploadResume::begin(const std::string& storage_id, std::uint64_t part_size) {
  std::lock_guard lock(mutex_);
  if (resuming_ || !lock_) return;
  record_ = {{"identity", identity_}, {"storage_id", storage_id}, {"part_size", part_size},
             {"parts", Json::array()}};
}

void UploadResume::urls_answered(const Json& answer) {
  std::lock_guard lock(mutex_);
  if (!record_.is_object() || record_.contains("upload_key") || !answer.is_object()) return;
  const Json& key = member_or_null(answer, "uploadKey");
  const Json& expiration = member_or_null(answer, "uploadExpiration");
  if (is_blank(key) || !expiration.is_string()) return;
  try {
    const auto at = parse_utc_stamp(expiration.get<std::string>());
    record_["expires"] =
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  } catch (const std::exception&) {
    return;  // a key whose end is unknown is not kept
  }
  record_["upload_key"] = key;
  save();
}

bool UploadResume::acknowledged(std::uint64_t part) const {
  std::lock_guard lock(mutex_);
  return earlier_ && earlier_->parts.count(part) != 0;
}

void UploadResume::part_done(std::uint64_t part) {
  std::lock_guard lock(mutex_);
  if (!record_.is_object() || !record_.contains("upload_key")) return;
  record_["parts"].push_back(part);
  save();
}

void UploadResume::completed() {
  std::lock_guard lock(mutex_);
  if (!record_.is_object() || !record_.contains("upload_key")) return;
  record_["completed"] = true;
  save();
}

void UploadResume::creating() {
  std::lock_guard lock(mutex_);
  if (!record_.is_object() || !record_.contains("upload_key")) return;
  record_["create_asked"] = true;
  save();
}

void UploadResume::finish() {
  std::lock_guard lock(mutex_);
  if (!lock_) return;
  record_ = nullptr;
  std::error_code ignored;
  fs::remove(path_, ignored);
  fs::path lock_path = path_;
  lock_path += ".lock";
  fs::remove(lock_path, ignored);
  // The folder too, once no other push keeps a record in it (a full one is not removed).
  fs::remove(path_.parent_path(), ignored);
}

void UploadResume::save() {
  try {
    create_private_directories(path_.parent_path());
    write_file_atomically(path_, record_.dump(), AtLink::replace);
  } catch (const std::exception& e) {
    diag(std::string("Cannot record the upload's progress: ") + e.what());
  }
}

std::uint64_t UploadResume::feed(
    const fs::path& local, std::uint64_t offset, std::uint64_t length,
    const std::function<void(std::uint64_t, std::string_view)>& sink) {
  std::ifstream in(local, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 8 * kMiB)), '\0');
  std::uint64_t done = 0;
  while (done < length && in) {
    const auto wanted = std::min<std::uint64_t>(length - done, buffer.size());
    in.read(buffer.data(), static_cast<std::streamsize>(wanted));
    const auto got = static_cast<std::uint64_t>(std::max<std::streamsize>(0, in.gcount()));
    if (got == 0) break;
    if (sink) sink(offset + done, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    done += got;
  }
  return done;
}

}  // namespace ferntide
