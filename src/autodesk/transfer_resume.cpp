#include "autodesk/transfer_resume.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/diagnostics.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

// A record no larger than this is read; a real one lists a few hundred ranges at most.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;
constexpr auto kSaveEvery = std::chrono::seconds(1);

std::optional<Json> read_record(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxRecordBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    Json record = parse_json_bounded(text.str());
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
  if (std::chrono::steady_clock::now() - saved_ >= kSaveEvery) write_record_locked();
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
    write_file_atomically(record_, record.dump());
    dirty_ = false;
  } catch (const std::exception& e) {
    // The download goes on; only its resumption after a break suffers.
    diag(std::string("Cannot record the partial download: ") + e.what());
  }
  saved_ = std::chrono::steady_clock::now();
}

}  // namespace ferntide
