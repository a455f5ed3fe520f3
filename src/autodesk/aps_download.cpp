// ApsDownloads, the object storage download: storage ids, signed URLs (one for the object, or
// one per byte range of an object still stored in chunks), and the streamed transfer that lands
// in the cache only when complete.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <locale>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "autodesk/aps_download.h"
#include "autodesk/transfer_engine.h"
#include "autodesk/transfer_resume.h"
#include "common/atomic_file.h"
#include "common/digest.h"
#include "common/error.h"
#include "common/text.h"

namespace ferntide {

namespace {

constexpr std::string_view STORAGE_PREFIX = "urn:adsk.objects:os.object:";

[[noreturn]] void no_url() {
  throw RpcError(JSONRPC_INTERNAL_ERROR, "Signed download URL response did not contain a URL.");
}

[[noreturn]] void unusable_ranges(const std::string& what) {
  throw RpcError(JSONRPC_INTERNAL_ERROR, "Signed download URL response " + what + ".");
}

std::string bytes_text(std::int64_t first, std::int64_t last) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

// A byte position written in decimal digits only, small enough that one past it still fits.
std::optional<std::int64_t> byte_position(std::string_view text) {
  const auto value = decimal_digits(text);
  if (!value || *value >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*value);
}

// The answer's `sha1` as lower-case hex (the service writes it in mixed case); none when the
// answer has no 40-digit hex `sha1`.
std::optional<std::string> sha1_of(const Json& answer) {
  const Json& sha1 = member_or_null(answer, "sha1");
  if (!sha1.is_string()) return std::nullopt;
  std::string hex = sha1.get<std::string>();
  if (hex.size() != 40 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  return boost::algorithm::to_lower_copy(hex, std::locale::classic());
}

}  // namespace

struct ApsDownloads::SignedDownload {
  struct Range {
    std::int64_t first = 0, last = 0;  // inclusive
    std::string url;
  };
  std::string url;            // one URL for the whole object ("complete", "fallback")
  std::vector<Range> ranges;  // or URLs for byte ranges ("chunked"), by start byte
  // The whole object's size: always with ranges, with one URL when the answer gives it.
  std::optional<std::int64_t> size;
  // The object's SHA-1 in lower-case hex, when the answer names one.
  std::optional<std::string> sha1;
};

int download_percent(std::int64_t done, std::int64_t total) {
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return percent >= 100.0 ? 100 : static_cast<int>(percent);
}

std::pair<std::string, std::string> ApsDownloads::parse_storage_id(
    const std::string& storage_id) {
  if (!storage_id.starts_with(STORAGE_PREFIX)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Unsupported storage identifier '" + storage_id + "'.");
  }
  const std::string rest = storage_id.substr(STORAGE_PREFIX.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Malformed storage identifier '" + storage_id + "'.");
  }
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

ApsDownloads::SignedDownload ApsDownloads::get_signed_download_url(
    const std::string& bucket_key, const std::string& object_key) {
  const Json answer =
      session_.get_json(api_origin() + "/oss/v2/buckets/" + percent_encode(bucket_key) +
                        "/objects/" + percent_encode(object_key) + "/signeds3download");
  if (!answer.is_object()) {
    jsonapi::malformed("the signed download answer is not an object");
  }
  const Json& status = member_or_null(answer, "status");
  const Json& url = member_or_null(answer, "url");
  const Json& urls = member_or_null(answer, "urls");
  SignedDownload download;
  download.sha1 = sha1_of(answer);
  const bool chunked = status.is_string() && status.get_ref<const std::string&>() == "chunked";
  if (url.is_string() && !url.get_ref<const std::string&>().empty() &&
      !(chunked && urls.is_object())) {
    download.url = url.get<std::string>();
    // Used to plan ranges and to check what arrived; an answer without a usable one is
    // fetched in one stream, as before.
    const Json& size = member_or_null(answer, "size");
    if (size.is_number_integer() && size.get<std::int64_t>() >= 0) {
      download.size = size.get<std::int64_t>();
    }
    return download;
  }
  // An object still stored in chunks: one URL per inclusive byte range "first-last".
  if (!urls.is_object() || urls.empty()) no_url();
  for (const auto& [key, value] : urls.items()) {
    const auto dash = key.find('-');
    const auto first = byte_position(std::string_view(key).substr(0, dash));
    const auto last = dash == std::string::npos
                          ? std::nullopt
                          : byte_position(std::string_view(key).substr(dash + 1));
    if (!first || !last || *last < *first) {
      unusable_ranges("has a malformed byte range '" + key + "'");
    }
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) no_url();
    download.ranges.push_back({*first, *last, value.get<std::string>()});
  }
  std::sort(download.ranges.begin(), download.ranges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::int64_t covered = 0;  // bytes 0 to covered - 1 have a URL
  for (const auto& range : download.ranges) {
    if (range.first > covered) {
      unusable_ranges("leaves " + bytes_text(covered, range.first - 1) + " without a URL");
    }
    if (range.first < covered) {
      unusable_ranges("lists " + bytes_text(range.first, std::min(range.last, covered - 1)) +
                      " twice");
    }
    covered = range.last + 1;
  }
  download.size = covered;
  const Json& size = member_or_null(answer, "size");
  if (!size.is_null()) {
    if (!size.is_number_integer() || size.get<std::int64_t>() < 0) {
      jsonapi::malformed("the signed download answer's 'size' is not a byte count");
    }
    if (size.get<std::int64_t>() != covered) {
      unusable_ranges("covers " + std::to_string(covered) + " bytes of an object of " +
                      size.dump() + " bytes");
    }
  }
  return download;
}

// One download: the plan of stretches that requests fetch, the workers that fetch them at once
// when the object is large, resumption after a broken try, and the progress across them all.
class ApsDownloads::Download {
 public:
  Download(ApsDownloads& client, SignedDownload download, std::function<SignedDownload()> fresh,
           const std::filesystem::path& destination, const ApsProgress& progress,
           DownloadResume* resume = nullptr)
      : resume_(resume),
        client_(client),
        fresh_(std::move(fresh)),
        signed_(std::make_shared<const SignedDownload>(std::move(download))),
        destination_(destination),
        name_(destination.filename().string()),
        progress_(progress) {}
  // resume: what arrived is recorded while the partial is still held.
  ~Download() {
    if (resume_) resume_->keep_what_arrived();
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  void run();

 private:
  // Bytes of the object that one request, and the requests resuming it, bring.
  struct Stretch {
    std::int64_t first = 0;
    std::optional<std::int64_t> last;  // inclusive; none: to the end of a body of unknown size
    bool is_part = false;    // not the whole object: messages name its bytes
    bool ask_range = false;  // a part of the one URL: every request carries a Range header
    bool probe = false;      // its first answer tells whether the server serves ranges at all
    std::int64_t reached = 0;  // bytes from `first` that are in the file
  };
  // Where a stretch's bytes are served: a URL whose body starts at object offset `base`.
  struct Source {
    std::string url;
    std::int64_t base = 0;
    std::uint64_t generation = 0;  // of the signed answer it came from
  };

  void plan(bool parallel);
  void skip_present();
  void run_parallel(std::shared_ptr<HttpTransport> first_transport);
  void coordinate(std::shared_ptr<HttpTransport> first_transport);
  void stop_and_join();
  void start_worker(std::shared_ptr<HttpTransport> transport);
  void work(HttpClient http);
  Stretch* take();
  void fail(std::exception_ptr error);
  void fetch(Stretch& s, HttpClient& http);
  void attempt(Stretch& s, HttpClient& http, std::uint64_t& generation);
  void decide_ranges(Stretch& s, bool served);
  Source source_of(const Stretch& s);
  void refresh(std::uint64_t seen);
  void wait_before_retry(std::chrono::milliseconds delay);
  void ensure_file();
  void add_done(std::int64_t bytes);
  void check_stop() const;
  void report();
  void finish();
  void hash_in_order(std::int64_t position, std::string_view piece);
  void verify(std::int64_t size);
  std::string subject(const Stretch& s) const;

  DownloadResume* resume_;  // resume: none when the download cannot be resumed
  ApsDownloads& client_;
  std::function<SignedDownload()> fresh_;
  std::shared_ptr<const SignedDownload> signed_;  // replaced when a signed URL expired
  std::uint64_t generation_ = 0;
  std::filesystem::path destination_;
  std::string name_;
  const ApsProgress& progress_;
  std::mutex file_mutex_;
  // Created with the first answer that brings the file; removed unless it gets its final name.
  std::optional<TemporaryFile> file_;
  std::vector<Stretch> stretches_;
  // With one URL and one stream, the total is the first answer's Content-Length, as the
  // transfer always reported; otherwise the object's size.
  std::optional<std::int64_t> total_;
  bool total_from_head_ = false;
  bool head_seen_ = false;
  bool parallel_ = false;

  std::atomic<std::int64_t> done_{0};
  // Reports come from the calling thread: at once after each DOWNLOAD_REPORT_BYTES, and at
  // least once a tick while the transfer runs, so that the window and its Cancel are served
  // also while nothing arrives.
  ReportPace pace_{DOWNLOAD_REPORT_BYTES};

  // The SHA-1 of the file's bytes 0 to hashed_ - 1, taken as they land in order; the rest (the
  // later ranges of a parallel download) is read back once the file is whole.
  std::mutex hash_mutex_;
  Digest digest_{Digest::Algorithm::sha1};
  std::int64_t hashed_ = 0;

  // Workers and the calling thread meet under mutex_; the calling thread reports progress and
  // asks for fresh signed URLs, since the callback and the authorised client are its own.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;       // the next stretch to hand out
  bool ranges_decided_ = true;  // false while the probe's answer is awaited
  bool ranges_served_ = false;
  bool refresh_wanted_ = false;
  int running_ = 0;
  std::exception_ptr failure_;  // the first failure; the others are its consequences
  TransferStop stop_;
};

namespace {

// Ends a transfer whose whole body came in answer to a Range request once the wanted bytes are in.
struct Enough {};
// A try that may be resumed: the error that stands when the tries run out, and whether the
// signed URL had expired. (Failures before the first byte the client has repeated already.)
struct Repeatable {
  std::exception_ptr error;
  bool expired = false;
};

// Object stores refuse a signed URL past its lifetime with 403 and a text that says so
// ("Request has expired").
bool expired_answer(const HttpResponse& response) {
  return response.status == 403 &&
         boost::algorithm::icontains(response.body, "expired", std::locale::classic());
}

// "bytes first-last/length" or "bytes first-last/*": first and last.
std::optional<std::pair<std::int64_t, std::int64_t>> content_range(
    const std::optional<std::string>& value) {
  if (!value || !value->starts_with("bytes ")) return {};
  const std::string_view rest = std::string_view(*value).substr(6);
  const auto dash = rest.find('-');
  const auto slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return {};
  const auto first = byte_position(rest.substr(0, dash));
  const auto last = byte_position(rest.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return {};
  return std::pair(*first, *last);
}

}  // namespace

void ApsDownloads::Download::plan(bool parallel) {
  const SignedDownload& download = *signed_;
  if (!download.ranges.empty()) {
    for (const auto& range : download.ranges) {
      Stretch s;
      s.first = range.first;
      s.last = range.last;
      s.is_part = true;
      stretches_.push_back(s);
    }
    total_ = download.size;
    return;
  }
  Stretch whole;
  if (download.size) whole.last = *download.size - 1;
  if (!parallel) {
    total_from_head_ = true;
    stretches_.push_back(whole);
    return;
  }
  // Equal parts, one per connection: each costs one round trip before its first byte.
  const std::int64_t size = *download.size;
  for (int i = 0; i < client_.options_.connections; ++i) {
    Stretch s;
    s.first = size * i / client_.options_.connections;
    s.last = size * (i + 1) / client_.options_.connections - 1;
    s.is_part = true;
    s.ask_range = true;
    stretches_.push_back(s);
  }
  stretches_[0].probe = true;
  total_ = size;
}

// resume: the stretches start at the ranges still missing; what is there counts as done, and
// the total is the object's size.
void ApsDownloads::Download::skip_present() {
  const std::int64_t present = resume_->present_bytes();
  if (present == 0) return;
  std::vector<Stretch> missing;
  for (const Stretch& s : stretches_) {
    for (const auto& [first, last] : resume_->missing(s.first, *s.last)) {
      Stretch piece = s;
      piece.first = first;
      piece.last = last;
      piece.is_part = true;
      piece.ask_range = true;
      piece.probe = s.probe && missing.empty();
      missing.push_back(piece);
    }
  }
  stretches_ = std::move(missing);
  total_from_head_ = false;
  total_ = signed_->size;
  done_ = present;
  report();
}

void ApsDownloads::Download::run() {
  const SignedDownload& download = *signed_;
  const std::optional<std::int64_t> size = download.size;
  std::shared_ptr<HttpTransport> first_transport;
  if (client_.options_.connections > 1 && size && *size >= client_.parallel_download_min_bytes_ &&
      download.ranges.size() != 1) {
    first_transport = client_.transport_->another();
  }
  // resume: the partial of an earlier try is the file, unless another process holds it.
  if (resume_ && !resume_->attach(file_)) resume_ = nullptr;
  plan(first_transport != nullptr);
  if (resume_) skip_present();
  if (first_transport && !stretches_.empty()) {
    run_parallel(std::move(first_transport));
  } else {
    for (Stretch& s : stretches_) fetch(s, client_.http_);
  }
  finish();
}

void ApsDownloads::Download::run_parallel(std::shared_ptr<HttpTransport> first_transport) {
  parallel_ = true;
  ranges_decided_ = !stretches_[0].probe;
  ranges_served_ = ranges_decided_;
  try {
    coordinate(std::move(first_transport));
  } catch (...) {
    stop_and_join();
    throw;
  }
  // Joined before a failure leaves, so that no worker writes to a file being removed.
  stop_and_join();
  if (failure_) std::rethrow_exception(failure_);
}

void ApsDownloads::Download::coordinate(std::shared_ptr<HttpTransport> first_transport) {
  std::unique_lock lock(mutex_);
  auto fail_here = [&] {
    if (!failure_) failure_ = std::current_exception();
    stop_.stop();
  };
  start_worker(std::move(first_transport));
  std::size_t started = 1;
  while (!failure_) {
    const std::size_t wanted = std::min<std::size_t>(client_.options_.connections, stretches_.size());
    changed_.wait_for(lock, ReportPace::TICK, [&] {
      return failure_ || running_ == 0 || refresh_wanted_ ||
             (ranges_served_ && started < wanted) ||
             pace_.due(static_cast<std::uint64_t>(done_.load()));
    });
    if (failure_) break;
    while (ranges_served_ && started < wanted) {
      auto transport = client_.transport_->another();
      if (!transport) break;
      start_worker(std::move(transport));
      ++started;
    }
    if (refresh_wanted_) {
      lock.unlock();
      try {
        auto fresh = std::make_shared<const SignedDownload>(fresh_());
        lock.lock();
        signed_ = std::move(fresh);
        ++generation_;
      } catch (...) {
        lock.lock();
        fail_here();
      }
      refresh_wanted_ = false;
      changed_.notify_all();
      continue;
    }
    if (running_ == 0) break;
    // Also while nothing arrives, so that the window stays served and its Cancel answers.
    if (pace_.due(static_cast<std::uint64_t>(done_.load()))) {
      lock.unlock();
      try {
        report();
        lock.lock();
      } catch (...) {
        lock.lock();
        fail_here();
      }
    }
  }
}

void ApsDownloads::Download::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    stop_.stop();
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void ApsDownloads::Download::start_worker(std::shared_ptr<HttpTransport> transport) {
  ++running_;
  try {
    // The client's own waits before a repetition end when the download stops.
    RetryPolicy policy = stop_.retry_policy(client_.http_.retry_policy());
    threads_.emplace_back(
        [this, http = HttpClient(std::move(transport), std::move(policy))]() mutable {
          work(std::move(http));
        });
  } catch (...) {
    --running_;
    throw;
  }
}

void ApsDownloads::Download::work(HttpClient http) {
  try {
    while (Stretch* s = take()) fetch(*s, http);
  } catch (const TransferStopped&) {
  } catch (...) {
    fail(std::current_exception());
  }
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

ApsDownloads::Download::Stretch* ApsDownloads::Download::take() {
  std::lock_guard lock(mutex_);
  if (stop_.stopped() || next_ >= stretches_.size()) return nullptr;
  return &stretches_[next_++];
}

void ApsDownloads::Download::fail(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(error);
  stop_.stop();
  changed_.notify_all();
}

void ApsDownloads::Download::fetch(Stretch& s, HttpClient& http) {
  const RetryPolicy& policy = client_.http_.retry_policy();
  int tries = 0;
  for (;;) {
    const std::int64_t before = s.reached;
    std::uint64_t generation = 0;
    try {
      attempt(s, http, generation);
      return;
    } catch (const Repeatable& repeat) {
      // A try that brought a good piece starts the count afresh: a long transfer over a link
      // that drops now and then still arrives, while one that brings nothing ends.
      if (s.reached - before >= static_cast<std::int64_t>(DOWNLOAD_REPORT_BYTES)) tries = 0;
      const auto wait = policy.wait_before_next_try(++tries);
      if (!wait) std::rethrow_exception(repeat.error);
      if (repeat.expired) {
        refresh(generation);
      } else {
        wait_before_retry(*wait);
      }
    }
  }
}

void ApsDownloads::Download::attempt(Stretch& s, HttpClient& http, std::uint64_t& generation) {
  const Source source = source_of(s);
  generation = source.generation;
  const std::int64_t from = s.first + s.reached;
  const bool ranged = s.ask_range || s.reached > 0;
  HttpFields headers;
  if (ranged) {
    std::string value = "bytes=" + std::to_string(from - source.base) + "-";
    if (s.last) value += std::to_string(*s.last - source.base);
    headers.emplace_back("Range", std::move(value));
  }
  bool success = false;
  // The whole body answered a Range request for a part of it: only the part is taken.
  bool part_of_whole = false;
  std::int64_t position = 0;  // object offset of the next byte of the body
  std::string refused;        // body of a non-2xx answer that came through the stream (3xx)

  HttpStreamHandler handler;
  handler.on_head = [&](const HttpResponse& head) {
    success = succeeded(head);
    if (!success) return;
    ensure_file();
    if (total_from_head_ && !head_seen_) {
      total_ = head.content_length();
      head_seen_ = true;
    }
    if (ranged && head.status == 206) {
      const auto range = content_range(head.header("Content-Range"));
      const std::int64_t asked_last = s.last ? *s.last - source.base : -1;
      if (!range || range->first != from - source.base ||
          (s.last && range->second != asked_last)) {
        throw RpcError(JSONRPC_INTERNAL_ERROR,
                       subject(s) + " was answered with " +
                           head.header("Content-Range").value_or("no Content-Range") + ".");
      }
      if (!s.last) s.last = source.base + range->second;
      if (s.probe) decide_ranges(s, true);
      position = from;
      return;
    }
    // The whole body: none was asked for, or the server does not serve ranges.
    if (s.probe) decide_ranges(s, false);
    part_of_whole = ranged && s.ask_range;
    position = source.base;
    if (!s.last) {
      if (const auto length = head.content_length()) s.last = source.base + *length - 1;
    }
  };
  if (parallel_) {
    handler.stopped = [this] { return stop_.stopped(); };
  } else {
    // One stream on the calling thread: it reports between pieces also while none arrive.
    handler.stopped = [this] {
      if (pace_.due(static_cast<std::uint64_t>(done_.load()))) report();
      return false;
    };
  }
  handler.on_piece = [&](std::string_view piece) {
    check_stop();
    if (!success) {
      refused.append(piece);
      return;
    }
    // What a whole body repeats of the bytes already in the file is passed over.
    if (position < from) {
      const auto skip = static_cast<std::size_t>(
          std::min<std::int64_t>(from - position, static_cast<std::int64_t>(piece.size())));
      piece.remove_prefix(skip);
      position += static_cast<std::int64_t>(skip);
    }
    bool enough = false;
    if (s.last && position + static_cast<std::int64_t>(piece.size()) > *s.last + 1) {
      if (!part_of_whole) {
        throw RpcError(JSONRPC_INTERNAL_ERROR, subject(s) + " brought more than " +
                                                   std::to_string(*s.last - s.first + 1) +
                                                   " bytes.");
      }
      piece = piece.substr(0, static_cast<std::size_t>(*s.last + 1 - position));
      enough = true;
    }
    // Each piece is written while it is still in the processor's cache; copying it into a
    // larger buffer first cost more than the write calls it saved.
    file_->write_at(static_cast<std::uint64_t>(position), piece);
    if (resume_) resume_->landed(position, static_cast<std::int64_t>(piece.size()));  // resume
    hash_in_order(position, piece);
    position += static_cast<std::int64_t>(piece.size());
    if (position - s.first > s.reached) {
      const std::int64_t added = position - s.first - s.reached;
      s.reached = position - s.first;
      add_done(added);
    }
    if (enough) throw Enough{};
  };

  HttpResponse response;
  try {
    // A signed URL carries its own authorisation: no header of ours goes with it.
    response = http.get_streamed(source.url, headers, handler);
  } catch (const Enough&) {
    return;
  } catch (const TransportError& e) {
    // A transfer ended because the download stopped is no failure of its own.
    check_stop();
    RpcError error(JSONRPC_INTERNAL_ERROR, e.what());
    // Broken off after bytes arrived: the client does not repeat that, the range resumes.
    if (position > from && repeatable_failure(e.failure(), RequestKind::safe)) {
      throw Repeatable{std::make_exception_ptr(std::move(error))};
    }
    throw error;
  }
  if (!succeeded(response)) {
    if (response.body.empty()) response.body = std::move(refused);
    std::exception_ptr error;
    try {
      throw_for_status(response);
    } catch (...) {
      error = std::current_exception();
    }
    if (expired_answer(response)) throw Repeatable{error, true};
    std::rethrow_exception(error);
  }
  ensure_file();
  if (s.last && s.reached != *s.last - s.first + 1) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, subject(s) + " ended after " +
                                               std::to_string(s.reached) + " of " +
                                               std::to_string(*s.last - s.first + 1) + " bytes.");
  }
}

// The probe's answer: 206 lets the other parts start; 200 brings the whole object in this one
// stream, which then takes it all rather than throwing its bytes away.
void ApsDownloads::Download::decide_ranges(Stretch& s, bool served) {
  std::lock_guard lock(mutex_);
  s.probe = false;
  ranges_decided_ = true;
  ranges_served_ = served;
  if (!served) {
    s.last = stretches_.back().last;
    s.is_part = false;
    s.ask_range = false;
    stretches_.resize(1);
    next_ = 1;
  }
  changed_.notify_all();
}

ApsDownloads::Download::Source ApsDownloads::Download::source_of(const Stretch& s) {
  std::shared_ptr<const SignedDownload> download;
  Source source;
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (parallel_) lock.lock();
    download = signed_;
    source.generation = generation_;
  }
  if (download->ranges.empty()) {
    source.url = download->url;
    return source;
  }
  for (const auto& range : download->ranges) {
    if (range.first <= s.first && s.last && *s.last <= range.last) {
      source.url = range.url;
      source.base = range.first;
      return source;
    }
  }
  // Fresh URLs for an object that is now cut differently.
  unusable_ranges("no longer lists " +
                  bytes_text(s.first, s.last.value_or(s.first)));
}

void ApsDownloads::Download::refresh(std::uint64_t seen) {
  if (!parallel_) {
    signed_ = std::make_shared<const SignedDownload>(fresh_());
    ++generation_;
    return;
  }
  std::unique_lock lock(mutex_);
  if (generation_ == seen) {
    refresh_wanted_ = true;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return generation_ != seen || stop_.stopped(); });
  stop_.check();
}

void ApsDownloads::Download::wait_before_retry(std::chrono::milliseconds delay) {
  const RetryPolicy& policy = client_.http_.retry_policy();
  if (!parallel_ || policy.sleep) {
    policy.pause(delay);
  } else {
    // Cut short when the download stops.
    stop_.wait(delay);
  }
  check_stop();
}

void ApsDownloads::Download::ensure_file() {
  std::lock_guard lock(file_mutex_);
  if (!file_) file_.emplace(destination_);
}

void ApsDownloads::Download::add_done(std::int64_t bytes) {
  const std::int64_t before = done_.fetch_add(bytes);
  const auto every = static_cast<std::int64_t>(DOWNLOAD_REPORT_BYTES);
  if (!parallel_) {
    if (pace_.due(static_cast<std::uint64_t>(before + bytes))) report();
  } else if (before / every != (before + bytes) / every) {
    changed_.notify_all();
  }
}

void ApsDownloads::Download::check_stop() const {
  stop_.check();
}

void ApsDownloads::Download::report() {
  const std::int64_t done = done_;
  pace_.reported(static_cast<std::uint64_t>(done));
  if (!progress_) return;
  try {
    if (total_ && *total_ != 0) {
      progress_(name_, download_percent(std::min(done, *total_), *total_), done, total_);
    } else {
      progress_(name_, std::nullopt, done, total_);
    }
  } catch (...) {
    // resume: a download its caller stopped (the user's Cancel) is not resumed.
    if (resume_) resume_->discard();
    throw;
  }
}

void ApsDownloads::Download::finish() {
  ensure_file();
  if (done_ > 0 && pace_.news(static_cast<std::uint64_t>(done_.load()))) report();
  // resume: whole now; a file that fails the checks below is not kept for another try.
  if (resume_) resume_->completing();
  const std::optional<std::int64_t> size = signed_->size;
  if (size) {
    const auto written = static_cast<std::int64_t>(std::filesystem::file_size(file_->path()));
    if (written != *size) {
      throw RpcError(JSONRPC_INTERNAL_ERROR, "The download brought " + std::to_string(written) +
                                                 " bytes of an object of " +
                                                 std::to_string(*size) + " bytes.");
    }
  }
  verify(static_cast<std::int64_t>(std::filesystem::file_size(file_->path())));
  file_->rename_to(destination_);
}

void ApsDownloads::Download::hash_in_order(std::int64_t position, std::string_view piece) {
  if (!signed_->sha1) return;
  std::lock_guard lock(hash_mutex_);
  if (position != hashed_) return;
  digest_.update(piece);
  hashed_ += static_cast<std::int64_t>(piece.size());
}

// A file that differs from the object the service names is refused before it takes its name,
// like a transfer that broke: the earlier copy stays.
void ApsDownloads::Download::verify(std::int64_t size) {
  const std::optional<std::string>& expected = signed_->sha1;
  if (!expected) return;
  if (hashed_ < size) {
    std::ifstream in(file_->path(), std::ios::binary);
    in.seekg(hashed_);
    std::vector<char> buffer(1 << 20);
    while (in && hashed_ < size) {
      const std::int64_t wanted =
          std::min(size - hashed_, static_cast<std::int64_t>(buffer.size()));
      in.read(buffer.data(), static_cast<std::streamsize>(wanted));
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      digest_.update(buffer.data(), static_cast<std::size_t>(got));
      hashed_ += got;
    }
  }
  if (hashed_ != size || lower_hex(digest_.finish()) != *expected) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Downloaded file '" + name_ + "' does not match the service's checksum.");
  }
}

// The subject of a message about the stretch: the download, or its bytes when it is a part.
std::string ApsDownloads::Download::subject(const Stretch& s) const {
  if (!s.is_part) return "The download";
  return "The download of " + bytes_text(s.first, s.last.value_or(s.first));
}

void ApsDownloads::download_to_file(const SignedDownload& download,
                                    const std::function<SignedDownload()>& fresh,
                                    const std::filesystem::path& destination,
                                    const ApsProgress& progress, DownloadResume* resume) {
  Download(*this, download, fresh, destination, progress, resume).run();
}

void ApsDownloads::download_storage_to_file(const std::string& storage_id,
                                            const std::filesystem::path& destination,
                                            const ApsProgress& progress) {
  const auto [bucket_key, object_key] = parse_storage_id(storage_id);
  const SignedDownload download = get_signed_download_url(bucket_key, object_key);
  // resume: an object the answer names by size and SHA-1 continues what an interrupted
  // download of it left beside the destination.
  std::optional<DownloadResume> resume;
  if (download.size && download.sha1) resume.emplace(destination, *download.size, *download.sha1);
  try {
    // A signed URL that expired during a long transfer is asked for again.
    download_to_file(
        download, [&, bucket = bucket_key, object = object_key] {
          return get_signed_download_url(bucket, object);
        },
        destination, progress, resume ? &*resume : nullptr);
  } catch (...) {
    // resume: a file the disk refused to hold is not kept for another try.
    if (resume) resume->drop_if_unwritable(std::current_exception());
    const std::optional<std::uint64_t> needed =
        download.size ? std::optional<std::uint64_t>(*download.size) : std::nullopt;
    rethrow_naming_folder(destination.parent_path(), destination.filename().string(), needed);
  }
}

}  // namespace ferntide
