// ApsDownloads, the object storage download: signed URLs (one for the object, or
// one per byte range of an object still stored in chunks), and the streamed transfer that lands
// in the cache only when complete.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <locale>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>

#include "autodesk/aps_download.h"
#include "autodesk/object_storage.h"
#include "autodesk/transfer_engine.h"
#include "autodesk/transfer_resume.h"
#include "common/atomic_file.h"
#include "common/digest.h"
#include "common/error.h"
#include "common/text.h"

namespace ferntide {

namespace {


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
  // When the answer came: the age of its URLs.
  SleepCountingClock::time_point issued{};
};

ApsDownloads::SignedDownload ApsDownloads::get_signed_download_url(
    const std::string& bucket_key, const std::string& object_key) {
  SignedDownload download;
  // Read as each answer comes, so that an answer without what the download needs is tried
  // again as a broken one.
  const auto read = [&download](const Json& answer) {
    download = SignedDownload{};
    if (!answer.is_object()) {
      jsonapi::malformed("the signed download answer is not an object");
    }
    const Json& status = member_or_null(answer, "status");
    const Json& url = member_or_null(answer, "url");
    const Json& urls = member_or_null(answer, "urls");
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
      return;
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
  };
  session_.get_json(object_url(bucket_key, object_key, "/signeds3download"),
                    "download URL request", read);
  download.issued = options_.clock();
  return download;
}

// One download: the plan of stretches that requests fetch, the workers that fetch them (at once
// when the object is large), resumption after a broken try, and the progress across them all.
// It drives the transfer loop, which hands out the stretches, asks for fresh signed URLs and
// reports on the calling thread; the requests run on the workers.
class ApsDownloads::Download {
 public:
  Download(ApsDownloads& client, SignedDownload download, std::function<SignedDownload()> fresh,
           const std::filesystem::path& destination, const ApsProgress& progress,
           DownloadResume* resume = nullptr)
      : resume_(resume),
        client_(client),
        fresh_(std::move(fresh)),
        signed_(std::make_shared<const SignedDownload>(std::move(download))),
        expected_sha1_(signed_->sha1),
        destination_(destination),
        name_(destination.filename().string()),
        progress_(progress),
        driver_(*this),
        loop_(driver_, client.session_.call_stop(), DOWNLOAD_REPORT_BYTES),
        retry_(loop_.stop().retry_policy(client.http_.retry_policy())) {}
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
    int tries = 0;             // failed tries since the last one that brought a good piece
    std::uint64_t key = 0;     // its place in the plan
    // The signed answer its last try used: fresh URLs are asked for only when no later one came.
    std::uint64_t generation = 0;
  };
  using Loop = TransferLoop<Stretch*>;
  // The tally's key of the bytes an earlier try left in the partial.
  static constexpr std::uint64_t PRESENT_KEY = std::numeric_limits<std::uint64_t>::max();
  using Outcome = Loop::Outcome;
  // Where a stretch's bytes are served: a URL whose body starts at object offset `base`.
  struct Source {
    SignedUrl url;
    std::int64_t base = 0;
    std::uint64_t generation = 0;  // of the signed answer it came from
  };
  class Try;

  // What the download adds to the transfer loop, on the calling thread.
  class Driver final : public Loop::Driver {
   public:
    explicit Driver(Download& download) : d_(download) {}
    void hand_out() override { d_.hand_out(); }
    void settle(Outcome&) override {}
    void renew(Outcome& outcome) override { d_.refresh(outcome.piece->generation); }
    void report(std::uint64_t figure) override { d_.report(figure); }
    void between() override {
      d_.hash_landed();
      if (d_.resume_) d_.resume_->save_if_due();  // resume
    }

   private:
    Download& d_;
  };

  void plan(bool parallel);
  void skip_present();
  void fetch_all(HttpClient first);
  void hand_out();
  Outcome fetch(Stretch& s, HttpClient& http);
  void attempt(Stretch& s, HttpClient& http);
  void decide_ranges(Stretch& s, bool served);
  Source source_of(const Stretch& s);
  void refresh(std::uint64_t seen);
  void ensure_file();
  void report(std::uint64_t figure);
  void finish();
  void hash_in_order(std::int64_t position, std::string_view piece);
  void hash_landed();
  void hash_file_until(std::int64_t until);
  void verify(std::int64_t size);
  std::string subject(const Stretch& s) const;

  DownloadResume* resume_;  // resume: none when the download cannot be resumed
  ApsDownloads& client_;
  std::function<SignedDownload()> fresh_;
  std::shared_ptr<const SignedDownload> signed_;  // replaced when a signed URL expired
  std::uint64_t generation_ = 0;
  // The first answer's SHA-1, which the workers read while signed_ may be replaced.
  const std::optional<std::string> expected_sha1_;
  std::filesystem::path destination_;
  std::string name_;
  const ApsProgress& progress_;
  Driver driver_;
  // The client's own waits, and the waits between tries of a stretch, end when the download
  // stops: its stop is made under the call's, so that the call's Cancel reaches every one of
  // them. Reports come at once after each DOWNLOAD_REPORT_BYTES, and at least once a tick.
  Loop loop_;
  const RetryPolicy retry_;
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
  std::size_t next_ = 0;  // the next stretch to hand out

  // The SHA-1 of the file's bytes 0 to hashed_ - 1: of one stream, taken as its bytes land; of
  // ranges at once, read back by the calling thread as the bytes before them are in, and the
  // rest once the file is whole.
  static constexpr std::int64_t HASH_STEP_BYTES = 16 << 20;
  Digest digest_{Digest::Algorithm::sha1};
  std::int64_t hashed_ = 0;
  std::ifstream hash_in_;
  std::vector<char> hash_buffer_;

  // Workers and the calling thread meet under mutex_: the signed answer and its generation,
  // the total, and the probe's decision with the plan it cuts.
  std::mutex mutex_;
  bool ranges_decided_ = true;  // false while the probe's answer is awaited
  bool ranges_served_ = false;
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

// Signed download URLs live two minutes unless asked otherwise; a 403 on one at least this old
// is taken for its expiry, also when the store's text does not say so.
constexpr std::chrono::minutes DOWNLOAD_URL_STALE_AFTER{1};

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

// One request of a stretch: what it asks for, what its answer's head says of the bytes that
// follow, and where each piece of the body lands in the file.
class ApsDownloads::Download::Try {
 public:
  Try(Download& d, Stretch& s, Source source)
      : d_(d),
        s_(s),
        source_(std::move(source)),
        from_(s.first + s.reached),
        ranged_(s.ask_range || s.reached > 0) {}

  const std::string& url() const { return source_.url.url; }

  // A Range header for a part of the URL's body, or for the rest of a broken try.
  HttpFields headers() const {
    HttpFields headers;
    if (ranged_) {
      std::string value = "bytes=" + std::to_string(from_ - source_.base) + "-";
      if (s_.last) value += std::to_string(*s_.last - source_.base);
      headers.emplace_back("Range", std::move(value));
    }
    return headers;
  }

  // The answer's head: a part as asked for (206), or the whole body.
  void head(const HttpResponse& head) {
    success_ = succeeded(head);
    if (!success_) return;
    d_.ensure_file();
    if (d_.total_from_head_ && !d_.head_seen_) {
      std::lock_guard lock(d_.mutex_);
      d_.total_ = head.content_length();
      d_.head_seen_ = true;
    }
    if (ranged_ && head.status == 206) {
      part(head);
      return;
    }
    // The whole body: none was asked for, or the server does not serve ranges.
    if (s_.probe) d_.decide_ranges(s_, false);
    part_of_whole_ = ranged_ && s_.ask_range;
    position_ = source_.base;
    if (!s_.last) {
      if (const auto length = head.content_length()) s_.last = source_.base + *length - 1;
    }
  }

  // A piece of the body: written at its place, what the file has already passed over, and what
  // passes the stretch's end refused (or, of a whole body, the end of the try).
  void piece(std::string_view piece) {
    d_.loop_.stop().check();
    if (!success_) {
      refused_.append(piece);
      return;
    }
    if (position_ < from_) {
      const auto skip = static_cast<std::size_t>(
          std::min<std::int64_t>(from_ - position_, static_cast<std::int64_t>(piece.size())));
      piece.remove_prefix(skip);
      position_ += static_cast<std::int64_t>(skip);
    }
    bool enough = false;
    if (s_.last && position_ + static_cast<std::int64_t>(piece.size()) > *s_.last + 1) {
      if (!part_of_whole_) {
        throw RpcError(JSONRPC_INTERNAL_ERROR, d_.subject(s_) + " brought more than " +
                                                   std::to_string(*s_.last - s_.first + 1) +
                                                   " bytes.");
      }
      piece = piece.substr(0, static_cast<std::size_t>(*s_.last + 1 - position_));
      enough = true;
    }
    land(piece);
    if (enough) throw Enough{};
  }

  // The connection broke: nothing to do when every byte is in, a resumable failure once bytes
  // came, else the failure.
  void broke_off(const TransportError& e) const {
    // A transfer ended because the download stopped is no failure of its own.
    d_.loop_.stop().check();
    // Every byte of the stretch is in, and the answer had announced more (a Content-Length past
    // the object's end): there is nothing left to ask for.
    if (whole()) return;
    NoAnswerError error = transport_failure(e);
    // Broken off after bytes arrived: the client does not repeat that, the range resumes.
    if (position_ > from_ && repeatable_failure(e.failure(), RequestKind::safe)) {
      throw Repeatable{std::make_exception_ptr(std::move(error))};
    }
    throw error;
  }

  // An answer other than 2xx: an expired URL gets fresh ones, anything else is the failure.
  [[noreturn]] void refused(HttpResponse response) {
    if (response.body.empty()) response.body = std::move(refused_);
    std::exception_ptr error;
    try {
      throw_for_status(response, source_.url.url);
    } catch (RpcError& e) {
      // An answer without a text says no more than its status: the sentence names the request.
      if (e.message == "HTTP " + std::to_string(response.status)) {
        RpcError plain(e.code, "The download was refused with status " +
                                   std::to_string(response.status) + ".");
        plain.kind = e.kind;
        plain.status = e.status;
        error = std::make_exception_ptr(std::move(plain));
      } else {
        error = std::current_exception();
      }
    }
    if (expired_url_answer(response, source_.url, d_.client_.options_.clock(),
                           DOWNLOAD_URL_STALE_AFTER)) {
      throw Repeatable{error, true};
    }
    std::rethrow_exception(error);
  }

  // A body whole by its Content-Length but short of the stretch (a length that announced less):
  // the rest comes by range, as after a broken connection.
  void check_whole() const {
    d_.ensure_file();
    if (!s_.last || whole()) return;
    RpcError error(JSONRPC_INTERNAL_ERROR, d_.subject(s_) + " ended after " +
                                               std::to_string(s_.reached) + " of " +
                                               std::to_string(*s_.last - s_.first + 1) +
                                               " bytes.");
    throw Repeatable{std::make_exception_ptr(std::move(error))};
  }

 private:
  // A 206 must bring the bytes asked for; the probe's says ranges are served.
  void part(const HttpResponse& head) {
    const auto range = content_range(head.header("Content-Range"));
    const std::int64_t asked_last = s_.last ? *s_.last - source_.base : -1;
    if (!range || range->first != from_ - source_.base ||
        (s_.last && range->second != asked_last)) {
      throw RpcError(JSONRPC_INTERNAL_ERROR,
                     d_.subject(s_) + " was answered with " +
                         head.header("Content-Range").value_or("no Content-Range") + ".");
    }
    if (!s_.last) s_.last = source_.base + range->second;
    if (s_.probe) d_.decide_ranges(s_, true);
    position_ = from_;
  }

  // Each piece is written while it is still in the processor's cache; copying it into a larger
  // buffer first cost more than the write calls it saved.
  void land(std::string_view piece) {
    d_.file_->write_at(static_cast<std::uint64_t>(position_), piece);
    if (d_.resume_) d_.resume_->landed(position_, static_cast<std::int64_t>(piece.size()));
    d_.hash_in_order(position_, piece);
    position_ += static_cast<std::int64_t>(piece.size());
    if (position_ - s_.first > s_.reached) {
      {
        // The calling thread reads how far the stretches reached to hash what is in.
        std::lock_guard lock(d_.mutex_);
        s_.reached = position_ - s_.first;
      }
      d_.loop_.moved(s_.key, static_cast<std::uint64_t>(s_.reached));
    }
  }

  bool whole() const { return s_.last && s_.reached == *s_.last - s_.first + 1; }

  Download& d_;
  Stretch& s_;
  const Source source_;
  const std::int64_t from_;  // object offset of the first byte asked for
  const bool ranged_;
  bool success_ = false;
  // The whole body answered a Range request for a part of it: only the part is taken.
  bool part_of_whole_ = false;
  std::int64_t position_ = 0;  // object offset of the next byte of the body
  std::string refused_;        // body of a non-2xx answer that came through the stream (3xx)
};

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
  // Equal parts, one per connection, in rounds of at most download_stretch_bytes each: a
  // stretch costs one round trip before its first byte, and the calling thread hashes the
  // file's bytes in order as the stretches before them land, so that with stretches handed out
  // in order only the last round is left to read back once the file is whole. Whole rounds, so
  // that no connection finishes alone.
  const std::int64_t size = *download.size;
  const std::int64_t connections = client_.options_.connections;
  const std::int64_t round = connections * std::max<std::int64_t>(1, client_.options_.download_stretch_bytes);
  const std::int64_t rounds = std::max<std::int64_t>(1, (size + round - 1) / round);
  const std::int64_t count = connections * rounds;
  for (std::int64_t i = 0; i < count; ++i) {
    Stretch s;
    s.first = size * i / count;
    s.last = size * (i + 1) / count - 1;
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
  loop_.tally().landed(PRESENT_KEY, static_cast<std::uint64_t>(present));
  loop_.report(true);
}

void ApsDownloads::Download::run() {
  const SignedDownload& download = *signed_;
  const std::optional<std::int64_t> size = download.size;
  std::shared_ptr<HttpTransport> first_transport;
  if (size && client_.comes_in_ranges(*size) &&
      download.ranges.size() != 1) {
    first_transport = client_.transport_->another();
  }
  // resume: the partial of an earlier try is the file, unless another process holds it.
  if (resume_ && !resume_->attach(file_)) resume_ = nullptr;
  parallel_ = first_transport != nullptr;
  plan(parallel_);
  for (std::size_t i = 0; i < stretches_.size(); ++i) stretches_[i].key = i;
  try {
    if (resume_) skip_present();
    if (!stretches_.empty()) {
      // One stream at a time goes over the client's own connection, which this thread leaves to
      // the worker meanwhile: a pull of many small files keeps one connection alive throughout.
      fetch_all(HttpClient(parallel_ ? std::move(first_transport) : client_.transport_, retry_));
    }
    finish();
  } catch (...) {
    // resume: a download its caller stopped (the user's Cancel) is not resumed.
    if (resume_ && loop_.caller_stopped()) resume_->discard();
    throw;
  }
}

// The stretches go out over the transfer loop, starting with one worker over `first`.
void ApsDownloads::Download::fetch_all(HttpClient first) {
  loop_.start(
      [this](HttpClient& http) -> Loop::Workers::Run {
        return [this, &http](Stretch*& s) { return fetch(*s, http); };
      },
      client_.http_);
  loop_.add_worker(std::move(first));
  {
    std::lock_guard lock(mutex_);
    ranges_decided_ = !stretches_[0].probe;
    ranges_served_ = ranges_decided_;
  }
  loop_.run();
}

// Stretches go to the workers, at most one queued per worker, in plan order; while the probe's
// answer is awaited only the probe goes, and more workers start once it says ranges are served.
void ApsDownloads::Download::hand_out() {
  std::size_t planned = 0, wanted = 0;
  bool decided = false;
  {
    std::lock_guard lock(mutex_);
    planned = stretches_.size();
    decided = ranges_decided_;
    if (ranges_served_ && parallel_) {
      wanted = std::min<std::size_t>(client_.options_.connections, planned);
    }
  }
  // Outside the lock: a new worker's first step takes it.
  while (loop_.width() < wanted) {
    auto transport = client_.transport_->another();
    if (!transport) break;
    loop_.add_worker(HttpClient(std::move(transport), retry_));
  }
  while (loop_.in_flight() < loop_.width() && next_ < planned && (decided || next_ == 0)) {
    loop_.submit(&stretches_[next_++]);
  }
}

// Tries of a stretch on a worker until it is whole, it fails, or its signed URL expired (the
// loop then gets fresh ones and hands it out again).
ApsDownloads::Download::Outcome ApsDownloads::Download::fetch(Stretch& s, HttpClient& http) {
  Outcome outcome;
  outcome.piece = &s;
  outcome.key = s.key;
  const std::int64_t handed_out_at = s.reached;
  try {
    for (;;) {
      const std::int64_t before = s.reached;
      try {
        attempt(s, http);
        return outcome;
      } catch (const Repeatable& repeat) {
        if (repeat.expired) {
          outcome.kind = Outcome::expired;
          outcome.error = repeat.error;
          outcome.progressed = s.reached > handed_out_at;
          return outcome;
        }
        // A try that brought a good piece starts the count afresh: a long transfer over a link
        // that drops now and then still arrives, while one that brings nothing ends.
        if (s.reached - before >= static_cast<std::int64_t>(DOWNLOAD_REPORT_BYTES)) s.tries = 0;
        const auto wait = retry_.wait_before_next_try(++s.tries);
        if (!wait) std::rethrow_exception(repeat.error);
        retry_.pause(*wait);
      }
    }
  } catch (...) {
    outcome.kind = Outcome::failed;
    outcome.error = std::current_exception();
  }
  return outcome;
}

// One request for the rest of the stretch.
void ApsDownloads::Download::attempt(Stretch& s, HttpClient& http) {
  Source source = source_of(s);
  s.generation = source.generation;
  Try t(*this, s, std::move(source));
  HttpStreamHandler handler;
  handler.on_head = [&t](const HttpResponse& head) { t.head(head); };
  handler.stopped = [this] { return loop_.stop().stopped(); };
  handler.on_piece = [&t](std::string_view piece) { t.piece(piece); };
  HttpResponse response;
  try {
    // A signed URL carries its own authorisation: no header of ours goes with it.
    response = http.get_streamed(t.url(), t.headers(), handler);
  } catch (const Enough&) {
    return;
  } catch (const TransportError& e) {
    t.broke_off(e);
    return;
  }
  if (!succeeded(response)) t.refused(std::move(response));
  t.check_whole();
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
  }
  loop_.wake();
}

ApsDownloads::Download::Source ApsDownloads::Download::source_of(const Stretch& s) {
  std::shared_ptr<const SignedDownload> download;
  Source source;
  {
    std::lock_guard lock(mutex_);
    download = signed_;
    source.generation = generation_;
  }
  source.url.issued = download->issued;
  if (download->ranges.empty()) {
    source.url.url = download->url;
    return source;
  }
  for (const auto& range : download->ranges) {
    if (range.first <= s.first && s.last && *s.last <= range.last) {
      source.url.url = range.url;
      source.base = range.first;
      return source;
    }
  }
  // Fresh URLs for an object that is now cut differently.
  unusable_ranges("no longer lists " +
                  bytes_text(s.first, s.last.value_or(s.first)));
}

// Fresh signed URLs, unless those of a later answer than the stretch's are here already.
void ApsDownloads::Download::refresh(std::uint64_t seen) {
  {
    std::lock_guard lock(mutex_);
    if (generation_ != seen) return;
  }
  auto fresh = std::make_shared<const SignedDownload>(fresh_());
  std::lock_guard lock(mutex_);
  signed_ = std::move(fresh);
  ++generation_;
}

void ApsDownloads::Download::ensure_file() {
  std::lock_guard lock(file_mutex_);
  if (!file_) file_.emplace(destination_);
}

void ApsDownloads::Download::report(std::uint64_t figure) {
  if (!progress_) return;
  std::optional<std::int64_t> total;
  {
    std::lock_guard lock(mutex_);
    total = total_;
  }
  const auto done = static_cast<std::int64_t>(figure);
  TransferReport figures{.name = name_, .done = done, .total = total};
  if (total && *total != 0) figures.percent = transfer_percent(done, *total);
  progress_(figures);
}

void ApsDownloads::Download::finish() {
  ensure_file();
  if (loop_.tally().figure() > 0 && loop_.news()) loop_.report(true);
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
  // One stream: its one worker alone hashes, and the calling thread reads the digest only
  // once the worker is joined.
  if (!expected_sha1_ || parallel_) return;
  if (position != hashed_) return;
  digest_.update(piece);
  hashed_ += static_cast<std::int64_t>(piece.size());
}

// On the calling thread, while ranges come at once: hashes the bytes from hashed_ up to the
// first one not yet in the file (at most a few MiB a call, so that the window stays served).
void ApsDownloads::Download::hash_landed() {
  if (!expected_sha1_ || !parallel_) return;
  std::int64_t landed = std::numeric_limits<std::int64_t>::max();
  {
    std::lock_guard lock(mutex_);
    for (const Stretch& s : stretches_) {
      if (!s.last || s.first + s.reached <= *s.last) landed = std::min(landed, s.first + s.reached);
    }
  }
  if (landed == std::numeric_limits<std::int64_t>::max()) landed = signed_->size.value_or(0);
  hash_file_until(std::min(landed, hashed_ + HASH_STEP_BYTES));
}

// Hashes the file's bytes from hashed_ to `until` (less where it ends).
void ApsDownloads::Download::hash_file_until(std::int64_t until) {
  if (until <= hashed_) return;
  if (!hash_in_.is_open()) {
    std::lock_guard lock(file_mutex_);
    if (!file_) return;
    hash_in_.open(file_->path(), std::ios::binary);
    hash_buffer_.resize(1 << 20);
  }
  hash_in_.clear();
  hash_in_.seekg(hashed_);
  while (hash_in_ && hashed_ < until) {
    const std::int64_t wanted =
        std::min(until - hashed_, static_cast<std::int64_t>(hash_buffer_.size()));
    hash_in_.read(hash_buffer_.data(), static_cast<std::streamsize>(wanted));
    const std::streamsize got = hash_in_.gcount();
    if (got <= 0) break;
    digest_.update(hash_buffer_.data(), static_cast<std::size_t>(got));
    hashed_ += got;
  }
}

// A file that differs from the object the service names is refused before it takes its name,
// like a transfer that broke: the earlier copy stays.
void ApsDownloads::Download::verify(std::int64_t size) {
  const std::optional<std::string>& expected = expected_sha1_;
  if (!expected) return;
  hash_file_until(size);
  // Closed before the file takes its name: a system may refuse to rename an open file.
  hash_in_.close();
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
