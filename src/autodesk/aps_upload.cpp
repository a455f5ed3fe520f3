// ApsUploads, the upload side: storage object, parts through signed URLs, completion, and the new
// version or item that points at the stored object.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "autodesk/object_storage.h"
#include "autodesk/aps_upload.h"
#include "autodesk/transfer_engine.h"
#include "autodesk/transfer_resume.h"
#include "common/diagnostics.h"
#include "common/error.h"
#include "common/escape_controls.h"
#include "common/text.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

constexpr const char* JSONAPI_VERSION = "1.0";
// BIM 360 and ACC hubs take the first pair, every other hub the second.
constexpr const char* BIM360_ITEM_TYPE = "items:autodesk.bim360:File";
constexpr const char* BIM360_VERSION_TYPE = "versions:autodesk.bim360:File";
constexpr const char* CORE_ITEM_TYPE = "items:autodesk.core:File";
constexpr const char* CORE_VERSION_TYPE = "versions:autodesk.core:File";
constexpr const char* EXTENSION_VERSION = "1.0";
constexpr int MINUTES_EXPIRATION = 10;

// Whether the attributes of a created version state its number (a present null counts).
bool states_version_number(const Json& resource) {
  if (!resource.is_object()) return false;
  auto attributes = resource.find("attributes");
  return attributes != resource.end() && attributes->is_object() &&
         attributes->contains("versionNumber");
}

std::string object_path(const std::string& bucket_key, const std::string& object_key) {
  return object_url(bucket_key, object_key, "/signeds3upload");
}

// Tells the window the phase after the parts (the version being made) with the figures of the
// last report, or, when the bytes were stored by an earlier push, with every byte taken.
class PhaseReports {
 public:
  PhaseReports(const ApsProgress& progress, std::string name, std::uint64_t size)
      : progress_(progress) {
    const auto bytes = static_cast<std::int64_t>(size);
    const auto parts = static_cast<int>(ApsUploads::plan_parts(size).parts);
    last_ = {.name = std::move(name),
             .percent = 100,
             .done = bytes,
             .total = bytes,
             .parts_done = parts,
             .parts = parts};
  }
  // The progress of the transfer, which this remembers.
  ApsProgress transfer() {
    if (!progress_) return {};
    return [this](const TransferReport& report) {
      last_ = report;
      progress_(report);
    };
  }
  void enter(TransferPhase phase) {
    if (!progress_) return;
    last_.phase = phase;
    progress_(last_);
  }

 private:
  const ApsProgress& progress_;
  TransferReport last_;
};

}  // namespace

ApsUploads::FileTypes ApsUploads::file_types_for(const HubHint& hub,
                                                 const std::string& project_id) {
  const FileTypes bim360{BIM360_ITEM_TYPE, BIM360_VERSION_TYPE};
  const FileTypes core{CORE_ITEM_TYPE, CORE_VERSION_TYPE};
  if (hub.extension_type.find(":autodesk.bim360:") != std::string::npos) return bim360;
  if (hub.extension_type.starts_with("hubs:autodesk.core:") ||
      hub.extension_type.starts_with("hubs:autodesk.a360:")) {
    return core;
  }
  const std::string& id = hub.id.empty() ? project_id : hub.id;
  return id.starts_with("a.") ? core : bim360;
}

VersionRecord ApsUploads::upload_file_to_folder(const std::string& project_id,
                                                const std::string& folder_id,
                                                const fs::path& local_path,
                                                const std::optional<std::string>& display_name,
                                                const ApsProgress& progress, const HubHint& hub,
                                                const PartSink& sink,
                                                const std::function<void()>& before_create) {
  std::error_code ec;
  if (!fs::exists(local_path, ec)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Local file '" + local_path.string() + "' does not exist.");
  }
  const std::string file_name =
      display_name && !display_name->empty() ? *display_name : local_path.filename().string();
  // resume: what an interrupted push of this file to this target left.
  std::optional<UploadResume> resume;
  if (!upload_records_.empty()) {
    resume.emplace(upload_records_, local_path,
                   project_id + '\x1f' + folder_id + '\x1f' + file_name);
  }
  const std::optional<UploadResume::Earlier> none;
  const auto earlier = [&]() -> const std::optional<UploadResume::Earlier>& {
    return resume ? resume->earlier() : none;
  };
  // An unanswered storage request is simply repeated: an object that nothing refers to costs
  // nothing and shows nowhere.
  const auto new_storage = [&] {
    return create_once<std::string>(
        [&] { return create_storage(project_id, folder_id, file_name); },
        [] { return std::nullopt; });
  };
  std::string storage_id = earlier() ? earlier()->storage_id : new_storage();
  PhaseReports phases(progress, local_path.filename().string(), fs::file_size(local_path));
  const ApsProgress transfer_progress = phases.transfer();
  if (resume) resume->begin(storage_id, plan_parts(fs::file_size(local_path)).part_size);
  if (earlier() && earlier()->completed) {
    // resume: every byte is stored; the cache copy still needs them.
    UploadResume::feed(local_path, 0, fs::file_size(local_path), sink);
  } else {
    try {
      const auto [bucket_key, object_key] = parse_storage_id(storage_id);
      upload_local_file_to_oss(bucket_key, object_key, local_path, transfer_progress, sink,
                               resume ? &*resume : nullptr);
    } catch (const UploadResume::Refused&) {
      diag("The service refused the key of an interrupted upload: it starts afresh.");
      resume->restart();
      storage_id = new_storage();
      resume->begin(storage_id, plan_parts(fs::file_size(local_path)).part_size);
      const auto [bucket_key, object_key] = parse_storage_id(storage_id);
      upload_local_file_to_oss(bucket_key, object_key, local_path, transfer_progress, sink,
                               &*resume);
    }
  }
  if (before_create) before_create();
  const FileTypes types = file_types_for(hub, project_id);
  const std::optional<EntryRecord> existing =
      reads_.find_item_in_folder(project_id, folder_id, file_name);
  // resume: a push killed after its create was asked for: the version it made, if any, is the
  // item's tip holding its object.
  if (existing && earlier() && earlier()->create_asked) {
    if (auto made = version_holding(project_id, json_text(existing->id),
                                    entry_own_name(*existing, file_name), storage_id)) {
      resume->finish();
      return *made;
    }
  }
  if (resume) resume->creating();
  phases.enter(TransferPhase::creating);
  // resume: once the version exists, the record goes.
  struct Finish {
    std::optional<UploadResume>& resume;
    ~Finish() {
      if (resume && std::uncaught_exceptions() == 0) resume->finish();
    }
  } finish{resume};
  if (existing) {
    const std::string item_id = json_text(existing->id);
    const std::string version_name = entry_own_name(*existing, file_name);
    return create_once<VersionRecord>(
        [&] { return create_version(project_id, item_id, version_name, storage_id, types); },
        [&] { return version_holding(project_id, item_id, version_name, storage_id); });
  }
  return create_once<VersionRecord>(
      [&] { return create_item(project_id, folder_id, file_name, storage_id, types); },
      [&]() -> std::optional<VersionRecord> {
        // An item of the name that came meanwhile is ours when its tip holds our object.
        const auto made = reads_.find_item_in_folder(project_id, folder_id, file_name);
        if (!made) return std::nullopt;
        return version_holding(project_id, json_text(made->id), file_name, storage_id);
      });
}

template <class Result>
Result ApsUploads::create_once(const std::function<Result()>& create,
                               const std::function<std::optional<Result>()>& made) {
  const RetryPolicy& policy = http_.retry_policy();
  for (int failed = 1;; ++failed) {
    UnclearCreate unclear;
    try {
      return create();
    } catch (const UnclearCreate& e) {
      unclear = e;
    }
    std::optional<Result> result;
    try {
      result = made();
    } catch (const std::exception& e) {
      diag(std::string("Looking up an unanswered create failed: ") + e.what());
      std::rethrow_exception(unclear.error);
    }
    if (result) return std::move(*result);
    const auto wait = policy.wait_before_next_try(failed, unclear.retry_after);
    if (!wait) std::rethrow_exception(unclear.error);
    policy.pause(*wait);
  }
}

Json ApsUploads::post_json(const std::string& url, const Json& payload, const std::string& what) {
  const HttpResponse response = send_create(url, payload.dump(), "application/vnd.api+json",
                                            {{"Accept", "application/vnd.api+json"}});
  try {
    return checked_json(response);
  } catch (const MalformedAnswerError& e) {
    unclear_answer(what, e);
  }
}

void ApsUploads::unclear_answer(const std::string& what, const std::exception& e) {
  throw UnclearCreate{std::make_exception_ptr(MalformedAnswerError(broken_answer_text(what, e))),
                      std::nullopt};
}

HttpResponse ApsUploads::send_create(const std::string& url, const std::string& body,
                                     const std::string& content_type, const HttpFields& headers) {
  HttpResponse response;
  try {
    response = session_.authorised_request("POST", url, headers, body, content_type);
  } catch (const NoAnswerError&) {
    throw UnclearCreate{std::current_exception(), std::nullopt};
  }
  // A 5xx may come from a gateway after the service acted; a 503 says it did not, and the
  // client has repeated it already.
  if (response.status >= 500 && response.status <= 599 &&
      !repeatable_status(response.status, RequestKind::creating)) {
    UnclearCreate unclear{nullptr, response.header("Retry-After")};
    try {
      throw_for_status(response);
    } catch (...) {
      unclear.error = std::current_exception();
    }
    throw unclear;
  }
  return response;
}

bool ApsUploads::object_completed(const std::string& bucket_key, const std::string& object_key) {
  const HttpResponse response = session_.authorised_request(
      "GET", object_url(bucket_key, object_key, "/details"));
  // An object whose upload was not completed has no details yet.
  if (response.status == 404) return false;
  require_success(response);
  return true;
}

std::optional<VersionRecord> ApsUploads::version_holding(const std::string& project_id,
                                                         const std::string& item_id,
                                                         const std::string& file_name,
                                                         const std::string& storage_id) {
  const ItemRecord item = reads_.get_item(project_id, item_id);
  if (!item.version_id) return std::nullopt;
  if (item.storage_id != storage_id) {
    // Another push into the item may have made its version after ours, which is then below the
    // tip. Version ids end in "?version=N": the few below the tip are read by id.
    const std::string& tip = *item.version_id;
    const auto at = tip.rfind("?version=");
    int number = 0;
    if (at == std::string::npos ||
        std::from_chars(tip.data() + at + 9, tip.data() + tip.size(), number).ec != std::errc{}) {
      return std::nullopt;
    }
    for (int n = number - 1; n >= 1 && n >= number - 8; --n) {
      const Json answer = session_.get_json(
          api_origin() + "/data/v1/projects/" + percent_encode(project_id) + "/versions/" +
              percent_encode(tip.substr(0, at) + "?version=" + std::to_string(n)),
          "version read");
      const Json& held = member_or_null(member_or_null(member_or_null(member_or_null(
                                            member_or_null(answer, "data"), "relationships"),
                                                                     "storage"),
                                                      "data"),
                                       "id");
      if (held == storage_id) return version_record_of_new_version(answer, item_id, file_name);
    }
    return std::nullopt;
  }
  return tip_version_record(item, item_id, file_name);
}

std::string ApsUploads::create_storage(const std::string& project_id, const std::string& folder_id,
                                       const std::string& file_name) {
  Json document = {
      {"jsonapi", {{"version", JSONAPI_VERSION}}},
      {"data",
       {{"type", "objects"},
        {"attributes", {{"name", file_name}}},
        {"relationships", {{"target", {{"data", {{"type", "folders"}, {"id", folder_id}}}}}}}}},
  };
  const std::string what = "storage create";
  const Json answer = post_json(
      api_origin() + "/data/v1/projects/" + percent_encode(project_id) + "/storage", document,
      what);
  try {
    return jsonapi::data_id(answer);
  } catch (const MalformedAnswerError& e) {
    unclear_answer(what, e);
  }
}

ApsUploads::PartPlan ApsUploads::plan_parts(std::uint64_t size) {
  PartPlan plan;
  if (size > MAX_UPLOAD_PARTS * UPLOAD_PART_SIZE) {
    // Past 10,000 parts of 5 MiB the store would refuse the later part numbers after most of
    // the file was sent: the parts grow instead, by whole MiB.
    constexpr std::uint64_t MIB = 1 << 20;
    const std::uint64_t per_part = (size + MAX_UPLOAD_PARTS - 1) / MAX_UPLOAD_PARTS;
    plan.part_size = (per_part + MIB - 1) / MIB * MIB;
  }
  plan.parts = std::max<std::uint64_t>(1, (size + plan.part_size - 1) / plan.part_size);
  return plan;
}

namespace {

// Signed URLs are asked to live MINUTES_EXPIRATION minutes; a 403 on one at least this old is
// taken for its expiry (the store's clock and ours may differ by a little).
constexpr std::chrono::minutes URL_STALE_AFTER{MINUTES_EXPIRATION - 1};

// One part to send: its number, where it starts in the file, at most how many bytes and the URL
// it goes to; once back, what became of it.
struct PartJob {
  std::uint64_t number = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  SignedUrl url;
  std::uint64_t bytes = 0;  // sent: the bytes the store took
  bool short_read = false;  // fewer bytes than a whole part: the file ends in this part
  bool past_end = false;    // nothing sent: the part lies past the file's end
};
using PartLoop = TransferLoop<PartJob>;
using PartOutcome = PartLoop::Outcome;

// What sends one part: reads it into `buffer`, hands it to the sink, PUTs it, telling the loop
// the bytes under way as curl sends them. Never throws.
class PartSender {
 public:
  PartSender(const fs::path& path, const ApsUploads::PartSink& sink,
             const ApsSession::TransferOptions& options, PartLoop& loop)
      : path_(path), sink_(sink), options_(options), loop_(loop) {}

  // Called on the sending thread between the pieces of a request, also while none move (at
  // least every TICK): a part sent on the caller's own thread reports from here.
  std::function<void()> between_pieces;

  PartOutcome send(HttpClient& http, std::ifstream& file, std::string& buffer,
                   PartJob& job) const {
    PartOutcome outcome;
    outcome.key = job.number;
    try {
      loop_.stop().check();
      read(file, buffer, job);
      // An empty first part is an empty file; any other empty part lies past the file's end.
      if (buffer.empty() && job.number > 1) {
        job.past_end = true;
      } else {
        put(http, buffer, job, outcome);
      }
    } catch (...) {
      outcome.kind = PartOutcome::failed;
      outcome.error = std::current_exception();
    }
    outcome.piece = std::move(job);
    return outcome;
  }

 private:
  void read(std::ifstream& file, std::string& buffer, const PartJob& job) const {
    if (!file.is_open()) {
      file.open(path_, std::ios::binary);
      if (!file) throw std::runtime_error("Cannot open '" + path_.string() + "' for reading.");
    }
    buffer.resize(job.length);
    file.clear();
    file.seekg(static_cast<std::streamoff>(job.offset));
    file.read(buffer.data(), static_cast<std::streamsize>(job.length));
    if (file.bad()) throw std::runtime_error("Cannot read '" + path_.string() + "'.");
    buffer.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, file.gcount())));
  }

  // The part's bytes go to the sink and the store. Until the store answers, what is under way
  // counts at most one byte short of the part: bytes sent are not bytes taken, and the window
  // shows the part whole only once the store confirmed it.
  void put(HttpClient& http, std::string& buffer, PartJob& job, PartOutcome& outcome) const {
    if (sink_) sink_(job.offset, buffer);
    const std::uint64_t most = buffer.empty() ? 0 : buffer.size() - 1;
    HttpResponse response;
    try {
      // A signed URL carries its own authority: no token goes to the storage host.
      // The callback throwing aborts the request at once: the stop of a failure elsewhere or
      // of the call does not wait for the part's last byte.
      response = http.put_body(job.url.url, {{"Content-Type", "application/octet-stream"}},
                               buffer, [this, &job, most](std::uint64_t sent) {
                                 loop_.stop().check();
                                 loop_.moved(job.number, std::min(sent, most));
                                 if (between_pieces) between_pieces();
                               });
    } catch (const TransportError& e) {
      throw transport_failure(e);
    }
    if (expired_url_answer(response, job.url, options_.clock(), URL_STALE_AFTER)) {
      // Kept for the case that a fresh URL is refused as well.
      try {
        throw_for_status(response, job.url.url);
      } catch (...) {
        outcome.kind = PartOutcome::expired;
        outcome.error = std::current_exception();
      }
      return;
    }
    require_success(response, job.url.url);
    job.bytes = buffer.size();
    job.short_read = buffer.size() < job.length;
  }

  const fs::path& path_;
  const ApsUploads::PartSink& sink_;
  const ApsSession::TransferOptions& options_;
  PartLoop& loop_;
};

// The signed URLs of one upload: which parts have one not used yet, the upload key that ties
// the parts together, and the first part no URL was asked for yet.
class PartUrls {
 public:
  // Asks the service for `count` URLs from part `first` on, under the given upload key.
  using Fetch =
      std::function<Json(const Json& upload_key, std::uint64_t first, std::uint64_t count)>;

  PartUrls(Fetch fetch, std::uint64_t parts,
           std::function<SleepCountingClock::time_point()> clock)
      : fetch_(std::move(fetch)), parts_(parts), clock_(std::move(clock)) {}

  // Asks for `count` URLs from part `first` on; `next_part` is the next part not sent yet.
  void fetch(std::uint64_t first, std::uint64_t count, std::uint64_t next_part) {
    const Json answer = fetch_(upload_key_ ? *upload_key_ : Json(nullptr), first, count);
    const SleepCountingClock::time_point issued = clock_();
    // The first key that the service names ties all parts together; later answers cannot
    // replace it.
    if (!upload_key_ && answer.is_object()) {
      auto key = answer.find("uploadKey");
      if (key != answer.end() && !key->is_null()) upload_key_ = *key;
    }
    const Json listed = answer.is_object() ? answer.value("urls", Json::array()) : Json::array();
    if (!listed.is_array() || listed.empty()) {
      throw RpcError(JSONRPC_INTERNAL_ERROR, "Upload URL response did not contain upload URLs.");
    }
    // Each URL serves the part of its place in the list; more than asked for serve the parts
    // after, fewer leave the rest to the next request.
    std::uint64_t number = first;
    for (const Json& url : listed) {
      if (number > parts_) break;
      // A URL renewed for a part sent again may come with more for parts already sent.
      if (number == first || number >= next_part) urls_[number] = {json_text(url), issued};
      ++number;
    }
    next_unasked_ = std::max(next_unasked_, number);
  }

  // A batch: at most five, from part `first` on.
  void fetch_batch(std::uint64_t first, std::uint64_t next_part) {
    // resume: parts acknowledged before are not asked for; a batch is a run of missing ones.
    while (skip_ && first <= parts_ && skip_(first)) ++first;
    if (first > parts_) {
      next_unasked_ = std::max(next_unasked_, first);
      return;
    }
    std::uint64_t count =
        std::min<std::uint64_t>(parts_ - first + 1, ApsUploads::UPLOAD_URLS_PER_REQUEST);
    for (std::uint64_t run = 1; skip_ && run < count; ++run) {
      if (skip_(first + run)) count = run;
    }
    fetch(first, count, next_part);
  }
  // resume: the key of the earlier upload, and the parts it need not ask for.
  void resume_with(Json upload_key, std::function<bool(std::uint64_t)> skip) {
    upload_key_ = std::move(upload_key);
    skip_ = std::move(skip);
  }

  bool has(std::uint64_t number) const { return urls_.count(number) != 0; }
  SignedUrl take(std::uint64_t number) {
    auto url = urls_.find(number);
    SignedUrl taken = std::move(url->second);
    urls_.erase(url);
    return taken;
  }
  std::size_t unused() const { return urls_.size(); }
  std::uint64_t next_unasked() const { return next_unasked_; }
  const std::optional<Json>& upload_key() const { return upload_key_; }

 private:
  Fetch fetch_;
  std::uint64_t parts_;
  std::function<SleepCountingClock::time_point()> clock_;
  std::optional<Json> upload_key_;
  std::function<bool(std::uint64_t)> skip_;  // resume
  std::map<std::uint64_t, SignedUrl> urls_;  // part number -> URL not used yet
  std::uint64_t next_unasked_ = 1;
};

}  // namespace

// One upload of a local file's bytes to object storage: the parts its size plans, sent over the
// transfer loop through batches of signed URLs, and the completion that makes them one object.
// The file's size as it stands before it is opened fixes the plan; the reads follow the file as
// it is when each part is read.
class ApsUploads::Upload final : public PartLoop::Driver {
 public:
  Upload(ApsUploads& client, const std::string& bucket_key, const std::string& object_key,
         const fs::path& local_path, const ApsProgress& progress, const PartSink& sink,
         UploadResume* resume)
      : client_(client),
        bucket_key_(bucket_key),
        object_key_(object_key),
        local_path_(local_path),
        progress_(progress),
        sink_(sink),
        resume_(resume),
        size_(fs::file_size(local_path)),
        plan_(plan_parts(size_)),
        name_(local_path.filename().string()),
        sender_(local_path_, sink_, client.options_, loop_),
        loop_(*this, client.session_.call_stop()),
        urls_([this](const Json& key, std::uint64_t first,
                     std::uint64_t count) { return fetch_urls(key, first, count); },
              plan_.parts, client.options_.clock),
        end_part_(plan_.parts + 1) {}

  // Sends the parts, then completes the upload; with a resume record, what the service
  // acknowledged before is not sent again. A caller's stop (the user's Cancel) keeps no record.
  void run() {
    try {
      send_parts();
      check_unchanged();
      complete();
    } catch (...) {
      if (resume_ && loop_.caller_stopped()) resume_->finish();
      throw;
    }
  }

 private:
  void start_workers();
  void send_parts();
  void hand_out() override;
  bool pass_acknowledged();
  void submit(std::uint64_t number);
  void settle(PartOutcome& outcome) override;
  void renew(PartOutcome& outcome) override;
  void report(std::uint64_t figure) override;
  Json fetch_urls(const Json& upload_key, std::uint64_t first, std::uint64_t count);
  void check_unchanged() const;
  void complete();

  ApsUploads& client_;
  const std::string bucket_key_, object_key_;
  const fs::path local_path_;
  const ApsProgress& progress_;
  const PartSink& sink_;
  UploadResume* resume_;  // resume: none when no record is kept
  const std::uint64_t size_;
  const PartPlan plan_;
  const std::string name_;  // of the local file, for the window
  // The sender outlives the workers that use it, which the loop holds.
  PartSender sender_;
  PartLoop loop_;
  PartUrls urls_;
  // Parts queued beyond the workers: a worker that finishes takes the next at once, also while
  // the calling thread waits a round trip for the next batch of URLs. A queued part holds no
  // buffer.
  std::size_t queued_ = 0;
  bool resumed_key_used_ = false;  // resume: the earlier key brought URLs
  std::uint64_t next_part_ = 1;    // the next part to send
  std::uint64_t end_part_;         // parts from here on lie past the file's end
  std::uint64_t bytes_done_ = 0, last_sent_ = 0;
  std::uint64_t parts_done_ = 0;  // confirmed by the store
  TransferPhase phase_ = TransferPhase::starting;
};

// Part threads of their own, each with its own client, file handle and buffer; without any
// (a transport that cannot make another connection), one part at a time on this thread, which
// then reports between its pieces. A retry wait gives up as soon as the upload stops, so that a
// part waiting to be repeated does not hold the others' failure or the user's Cancel.
void ApsUploads::Upload::start_workers() {
  {
    std::ifstream probe(local_path_, std::ios::binary);
    if (!probe) throw std::runtime_error("Cannot open '" + local_path_.string() + "' for reading.");
  }
  const RetryPolicy retry = loop_.stop().retry_policy(client_.http_.retry_policy());
  loop_.start(
      [this](HttpClient& http) -> PartLoop::Workers::Run {
        return [this, &http, file = std::make_shared<std::ifstream>(),
                buffer = std::make_shared<std::string>()](PartJob& job) {
          return sender_.send(http, *file, *buffer, job);
        };
      },
      client_.http_);
  for (int i = 0; i < client_.options_.connections; ++i) {
    std::optional<HttpClient> client = client_.worker_client(retry);
    if (!client) break;
    loop_.add_worker(std::move(*client));
  }
  if (!loop_.on_workers()) sender_.between_pieces = [this] { loop_.report(); };
  queued_ = loop_.width() > 1 ? UPLOAD_URLS_PER_REQUEST : 0;
}

// The parts over the loop; then, with every part confirmed, the window is asked once more
// before the completion, which cannot be taken back: a Cancel since the last part's report still
// ends the upload with nothing made.
void ApsUploads::Upload::send_parts() {
  start_workers();
  if (resume_ && resume_->earlier()) {
    urls_.resume_with(resume_->earlier()->upload_key,
                      [this](std::uint64_t part) { return resume_->acknowledged(part); });
  }
  loop_.run();
  phase_ = TransferPhase::finishing;
  loop_.report(true);
  loop_.stop().check();
}

// Parts go out in order, each with a URL of the batches asked for ahead; the next batch is asked
// for while the parts go, once fewer URLs are left than parts can be in flight.
void ApsUploads::Upload::hand_out() {
  while (loop_.in_flight() < loop_.width() + queued_ && next_part_ < end_part_) {
    if (pass_acknowledged()) continue;
    // Every part before the first one no URL was asked for has one: this is that part.
    if (!urls_.has(next_part_)) urls_.fetch_batch(next_part_, next_part_);
    if (!urls_.has(next_part_)) continue;  // fewer URLs than asked for: ask again
    submit(next_part_++);
  }
  if (urls_.next_unasked() < end_part_ && urls_.unused() < loop_.width()) {
    urls_.fetch_batch(urls_.next_unasked(), next_part_);
  }
}

// resume: a part the service acknowledged before counts as sent; the cache copy still gets its
// bytes.
bool ApsUploads::Upload::pass_acknowledged() {
  if (!resume_ || !resume_->acknowledged(next_part_)) return false;
  const std::uint64_t offset = (next_part_ - 1) * plan_.part_size;
  const std::uint64_t fed = UploadResume::feed(local_path_, offset, plan_.part_size, sink_);
  bytes_done_ += fed;
  loop_.tally().landed(next_part_, fed);
  ++parts_done_;
  last_sent_ = std::max(last_sent_, next_part_);
  ++next_part_;
  return true;
}

void ApsUploads::Upload::submit(std::uint64_t number) {
  loop_.submit(PartJob{.number = number,
                       .offset = (number - 1) * plan_.part_size,
                       .length = plan_.part_size,
                       .url = urls_.take(number)});
}

void ApsUploads::Upload::settle(PartOutcome& outcome) {
  const PartJob& part = outcome.piece;
  if (part.past_end) {
    end_part_ = std::min(end_part_, part.number);
    return;
  }
  if (resume_) resume_->part_done(part.number);  // resume
  bytes_done_ += part.bytes;
  loop_.tally().landed(part.number, part.bytes);
  ++parts_done_;
  last_sent_ = std::max(last_sent_, part.number);
  if (part.short_read) end_part_ = std::min(end_part_, part.number + 1);
  if (loop_.news()) loop_.report(true);
}

// A fresh URL for the part, under the upload's key.
void ApsUploads::Upload::renew(PartOutcome& outcome) {
  PartJob& part = outcome.piece;
  urls_.fetch(part.number, 1, next_part_);
  part.url = urls_.take(part.number);
  part.bytes = 0;
  part.short_read = part.past_end = false;
}

// The bytes the store has taken: of the parts it confirmed, and of those under way what curl
// sent, short of their end; `starting` until the first byte moves.
void ApsUploads::Upload::report(std::uint64_t figure) {
  if (phase_ == TransferPhase::starting && figure > 0) phase_ = TransferPhase::transferring;
  if (!progress_) return;
  const auto done = static_cast<std::int64_t>(figure);
  const auto total = static_cast<std::int64_t>(size_);
  progress_({.name = name_,
             .percent = transfer_percent(done, total),
             .done = done,
             .total = total,
             .phase = phase_,
             .parts_done = static_cast<int>(parts_done_),
             .parts = static_cast<int>(plan_.parts)});
}

Json ApsUploads::Upload::fetch_urls(const Json& upload_key, std::uint64_t first,
                                    std::uint64_t count) {
  Json answer;
  try {
    answer = client_.get_signed_upload_urls(bucket_key_, object_key_, upload_key, first, count);
  } catch (const RpcError&) {
    // resume: the earlier key refused at once (expired, unknown): a fresh upload.
    if (resume_ && resume_->earlier() && !resumed_key_used_) throw UploadResume::Refused{};
    throw;
  }
  resumed_key_used_ = true;
  if (resume_) resume_->urls_answered(answer);
  return answer;
}

// A part read before the file shrank under a part read after it, or parts read whole before the
// file shrank below them (parallel parts are read at once): the parts do not make one state of
// the file, and completing them would store a mixture.
void ApsUploads::Upload::check_unchanged() const {
  std::error_code size_unknown;
  const std::uint64_t size_now = fs::file_size(local_path_, size_unknown);
  if (last_sent_ >= end_part_ || (!size_unknown && size_now < bytes_done_)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Local file '" + local_path_.string() + "' changed while it was uploaded.");
  }
}

// The completion under the upload key: looked up after an unclear end, never made twice.
void ApsUploads::Upload::complete() {
  const std::optional<Json>& upload_key = urls_.upload_key();
  if (!upload_key || is_blank(*upload_key)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Upload did not return an upload key.");
  }
  // A refusal is a refusal of the key itself (spent, unknown), not of a busy or absent service.
  const auto refused = [](const RpcError& e) { return is_refusal(e); };
  bool answer_lost = false;  // an earlier try of the completion ended unclear
  try {
    client_.create_once<bool>(
        [&] {
          try {
            client_.complete_signed_upload(bucket_key_, object_key_, *upload_key);
          } catch (const RpcError& e) {
            // The try whose answer was lost may have completed the upload after the look-up,
            // spending the key that this one was refused for: the object's details tell.
            if (!answer_lost || !refused(e) || !client_.object_completed(bucket_key_, object_key_)) {
              throw;
            }
          }
          return true;
        },
        [&]() -> std::optional<bool> {
          answer_lost = true;
          if (client_.object_completed(bucket_key_, object_key_)) return true;
          return std::nullopt;
        });
  } catch (const RpcError& e) {
    // resume: a process killed after the service completed the earlier upload, before it noted
    // that, left a key the service no longer takes (a refusal, not a busy or absent service).
    // The object then stands complete; otherwise the upload starts afresh rather than failing
    // every later push of the file.
    if (!resume_ || !resume_->earlier() || !refused(e)) throw;
    if (!client_.object_completed(bucket_key_, object_key_)) throw UploadResume::Refused{};
  }
  if (resume_) resume_->completed();  // resume
}

void ApsUploads::upload_local_file_to_oss(const std::string& bucket_key,
                                         const std::string& object_key, const fs::path& local_path,
                                         const ApsProgress& progress, const PartSink& sink,
                                         UploadResume* resume) {
  Upload(*this, bucket_key, object_key, local_path, progress, sink, resume).run();
}

Json ApsUploads::get_signed_upload_urls(const std::string& bucket_key,
                                        const std::string& object_key, const Json& upload_key,
                                        std::uint64_t first_part, std::uint64_t parts) {
  HttpFields query = {
      {"minutesExpiration", std::to_string(MINUTES_EXPIRATION)},
      {"firstPart", std::to_string(first_part)},
      {"parts", std::to_string(parts)},
  };
  if (!is_blank(upload_key)) query.emplace_back("uploadKey", json_text(upload_key));
  return session_.get_json(
      with_query(object_path(bucket_key, object_key), query), "upload URL request",
      [](const Json& answer) {
        const Json& urls = member_or_null(jsonapi::as_object(answer, "answer"), "urls");
        if (!urls.is_array() || urls.empty()) jsonapi::malformed("it lists no upload URLs");
      });
}

void ApsUploads::complete_signed_upload(const std::string& bucket_key,
                                        const std::string& object_key, const Json& upload_key) {
  const HttpResponse response = send_create(object_path(bucket_key, object_key),
                                            Json{{"uploadKey", upload_key}}.dump(),
                                            "application/json");
  if (succeeded(response)) return;
  try {
    throw_for_status(response);
  } catch (const RpcError& e) {
    // Object storage says why in {"reason": "..."}: the reason, not the service's JSON.
    std::string reason = e.message;
    try {
      const Json body = parse_json_bounded(response.body);
      const Json& stated = member_or_null(body, "reason");
      if (stated.is_string() && !trim_unicode(stated.get<std::string>()).empty()) {
        reason = escape_controls(trim_unicode(stated.get<std::string>()));
      }
    } catch (const std::exception&) {
      // Not JSON: the text as it came.
    }
    if (reason == "HTTP " + std::to_string(response.status)) {
      reason = "it answered with status " + std::to_string(response.status) + " and no reason";
    }
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
    RpcError plain(e.code, "The service refused to complete the upload: " + reason + ".");
    plain.kind = e.kind;
    plain.status = e.status;
    throw plain;
  }
}

VersionRecord ApsUploads::create_version(const std::string& project_id,
                                         const std::string& item_id, const std::string& file_name,
                                         const std::string& storage_id, const FileTypes& types) {
  Json document = {
      {"jsonapi", {{"version", JSONAPI_VERSION}}},
      {"data",
       {{"type", "versions"},
        {"attributes",
         {{"name", file_name},
          {"extension", {{"type", types.version}, {"version", EXTENSION_VERSION}}}}},
        {"relationships",
         {{"item", {{"data", {{"type", "items"}, {"id", item_id}}}}},
          {"storage", {{"data", {{"type", "objects"}, {"id", storage_id}}}}}}}}},
  };
  const std::string what = "version create";
  const Json answer = post_json(
      api_origin() + "/data/v1/projects/" + percent_encode(project_id) + "/versions", document,
      what);
  VersionRecord record;
  try {
    record = version_record_of_new_version(answer, item_id, file_name);
  } catch (const MalformedAnswerError& e) {
    unclear_answer(what, e);
  }
  // The service may answer with no more than the new version's id.
  if (!states_version_number(answer.at("data"))) read_back_version(project_id, record);
  return record;
}

VersionRecord ApsUploads::create_item(const std::string& project_id, const std::string& folder_id,
                                      const std::string& file_name, const std::string& storage_id,
                                      const FileTypes& types) {
  const Json version_extension = {{"type", types.version}, {"version", EXTENSION_VERSION}};
  Json document = {
      {"jsonapi", {{"version", JSONAPI_VERSION}}},
      {"data",
       {{"type", "items"},
        {"attributes",
         {{"displayName", file_name},
          {"extension", {{"type", types.item}, {"version", EXTENSION_VERSION}}}}},
        {"relationships",
         {{"tip", {{"data", {{"type", "versions"}, {"id", PROVISIONAL_VERSION_ID}}}}},
          {"parent", {{"data", {{"type", "folders"}, {"id", folder_id}}}}}}}}},
      {"included",
       Json::array({{{"type", "versions"},
                     {"id", PROVISIONAL_VERSION_ID},
                     {"attributes", {{"name", file_name}, {"extension", version_extension}}},
                     {"relationships",
                      {{"storage", {{"data", {{"type", "objects"}, {"id", storage_id}}}}}}}}})},
  };
  const std::string what = "item create";
  const Json answer = post_json(
      api_origin() + "/data/v1/projects/" + percent_encode(project_id) + "/items", document, what);
  VersionRecord record;
  try {
    record = version_record_of_new_item(answer, file_name);
  } catch (const MalformedAnswerError& e) {
    unclear_answer(what, e);
  }
  // The service may answer with no more than the ids: the version's number, time and author
  // then come from the version itself, or from the item's tip when no version id came back.
  const Json* version = first_included_version(answer);
  if (version == nullptr || is_blank(member_or_null(*version, "id"))) {
    read_back_tip(project_id, record);
  } else if (!states_version_number(*version)) {
    read_back_version(project_id, record);
  }
  return record;
}

void ApsUploads::read_back_version(const std::string& project_id, VersionRecord& record) {
  const std::string version_id = json_text(record.version_id);
  try {
    const Json answer =
        session_.get_json(api_origin() + "/data/v1/projects/" + percent_encode(project_id) +
                          "/versions/" + percent_encode(version_id),
                          "version read");
    const Json& data = jsonapi::as_object(jsonapi::required(answer, "data", ""), "data");
    jsonapi::required(data, "id", "data");
    const Json& attributes = jsonapi::optional_object(data, "attributes", "data");
    static const std::pair<Json VersionRecord::*, const char*> fields[] = {
        {&VersionRecord::version_number, "versionNumber"},
        {&VersionRecord::last_modified_time_utc, "lastModifiedTime"},
        {&VersionRecord::last_modified_user_name, "lastModifiedUserName"}};
    for (const auto& [field, member] : fields) {
      if (attributes.contains(member)) record.*field = attributes.at(member);
    }
  } catch (const std::exception& e) {
    diag("Reading back version '" + version_id + "' failed: " + e.what());
  }
}

void ApsUploads::read_back_tip(const std::string& project_id, VersionRecord& record) {
  const std::string item_id = json_text(record.item_id);
  try {
    const ItemRecord item = reads_.get_item(project_id, item_id);
    if (!item.version_id) return;
    record = tip_version_record(item, record.item_id, record.display_name);
  } catch (const std::exception& e) {
    diag("Reading back item '" + item_id + "' failed: " + e.what());
  }
}

}  // namespace ferntide
