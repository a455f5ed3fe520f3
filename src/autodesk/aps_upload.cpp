// ApsUploads, the upload side: storage object, parts through signed URLs, completion, and the new
// version or item that points at the stored object.
#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
  if (resume) resume->begin(storage_id, plan_parts(fs::file_size(local_path)).part_size);
  if (earlier() && earlier()->completed) {
    // resume: every byte is stored; the cache copy still needs them.
    UploadResume::feed(local_path, 0, fs::file_size(local_path), sink);
  } else {
    try {
      const auto [bucket_key, object_key] = parse_storage_id(storage_id);
      upload_local_file_to_oss(bucket_key, object_key, local_path, progress, sink,
                               resume ? &*resume : nullptr);
    } catch (const UploadResume::Refused&) {
      diag("The service refused the key of an interrupted upload: it starts afresh.");
      resume->restart();
      storage_id = new_storage();
      resume->begin(storage_id, plan_parts(fs::file_size(local_path)).part_size);
      const auto [bucket_key, object_key] = parse_storage_id(storage_id);
      upload_local_file_to_oss(bucket_key, object_key, local_path, progress, sink, &*resume);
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
  if (!item.version_id || item.storage_id != storage_id) return std::nullopt;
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

using SteadyTime = std::chrono::steady_clock::time_point;

// Signed URLs are asked to live MINUTES_EXPIRATION minutes; a 403 on one at least this old is
// taken for its expiry (the store's clock and ours may differ by a little).
constexpr std::chrono::minutes URL_STALE_AFTER{MINUTES_EXPIRATION - 1};

struct PartUrl {
  std::string url;
  SteadyTime issued;
};

// One part to send: its number, where it starts in the file, and at most how many bytes.
struct PartJob {
  std::uint64_t number = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  PartUrl url;
};

struct PartOutcome {
  enum Kind { sent, file_ended, url_expired, failed };
  Kind kind = sent;
  std::uint64_t number = 0;
  std::uint64_t bytes = 0;  // sent
  bool short_read = false;  // fewer bytes than a whole part: the file ends in this part
  std::exception_ptr error;
};

// What sends one part: reads it into `buffer`, hands it to the sink, PUTs it, telling `tally`
// the bytes under way as they go. Never throws.
class PartSender {
 public:
  PartSender(const fs::path& path, const ApsUploads::PartSink& sink,
             const ApsSession::TransferOptions& options, const TransferStop& stop,
             TransferTally& tally)
      : path_(path), sink_(sink), options_(options), stop_(stop), tally_(tally) {}

  // Called on the sending thread between the pieces of a request, also while none move (at
  // least every TICK): a part sent on the caller's own thread reports from here.
  std::function<void()> between_pieces;

  PartOutcome send(HttpClient& http, std::ifstream& file, std::string& buffer,
                   const PartJob& job) const {
    PartOutcome outcome;
    outcome.number = job.number;
    try {
      stop_.check();
      if (!file.is_open()) {
        file.open(path_, std::ios::binary);
        if (!file) throw std::runtime_error("Cannot open '" + path_.string() + "' for reading.");
      }
      buffer.resize(job.length);
      file.clear();
      file.seekg(static_cast<std::streamoff>(job.offset));
      file.read(buffer.data(), static_cast<std::streamsize>(job.length));
      if (file.bad()) throw std::runtime_error("Cannot read '" + path_.string() + "'.");
      const auto got = static_cast<std::uint64_t>(std::max<std::streamsize>(0, file.gcount()));
      buffer.resize(got);
      // An empty first part is an empty file; any other empty part lies past the file's end.
      if (got == 0 && job.number > 1) {
        outcome.kind = PartOutcome::file_ended;
        return outcome;
      }
      if (sink_) sink_(job.offset, buffer);
      HttpResponse response;
      try {
        // A signed URL carries its own authority: no token goes to the storage host.
        // The callback throwing aborts the request at once: the stop of a failure elsewhere
        // or of Cancel does not wait for the part's last byte.
        response = http.put_body(job.url.url, {{"Content-Type", "application/octet-stream"}},
                                 buffer, [this, &job](std::uint64_t sent) {
                                   stop_.check();
                                   tally_.moving(job.number, sent);
                                   if (between_pieces) between_pieces();
                                 });
      } catch (const TransportError& e) {
        throw transport_failure(e);
      }
      if (response.status == 403 && options_.clock() - job.url.issued >= URL_STALE_AFTER) {
        // Kept for the case that a fresh URL is refused as well.
        try {
          throw_for_status(response, job.url.url);
        } catch (...) {
          outcome.kind = PartOutcome::url_expired;
          outcome.error = std::current_exception();
        }
        return outcome;
      }
      require_success(response, job.url.url);
      outcome.bytes = got;
      outcome.short_read = got < job.length;
    } catch (...) {
      outcome.kind = PartOutcome::failed;
      outcome.error = std::current_exception();
    }
    return outcome;
  }

 private:
  const fs::path& path_;
  const ApsUploads::PartSink& sink_;
  const ApsSession::TransferOptions& options_;
  const TransferStop& stop_;
  TransferTally& tally_;
};

// Parts in flight: on workers of their own, each with its own client, file handle and buffer;
// or, without workers, one at a time on the caller's thread. Outcomes come back to the caller,
// who alone talks to the service otherwise and reports progress.
using PartWorkers = TransferWorkers<PartJob, PartOutcome>;

// The signed URLs of one upload: which parts have one not used yet, the upload key that ties
// the parts together, and the first part no URL was asked for yet.
class PartUrls {
 public:
  // Asks the service for `count` URLs from part `first` on, under the given upload key.
  using Fetch =
      std::function<Json(const Json& upload_key, std::uint64_t first, std::uint64_t count)>;

  PartUrls(Fetch fetch, std::uint64_t parts, std::function<SteadyTime()> clock)
      : fetch_(std::move(fetch)), parts_(parts), clock_(std::move(clock)) {}

  // Asks for `count` URLs from part `first` on; `next_part` is the next part not sent yet.
  void fetch(std::uint64_t first, std::uint64_t count, std::uint64_t next_part) {
    const Json answer = fetch_(upload_key_ ? *upload_key_ : Json(nullptr), first, count);
    const SteadyTime issued = clock_();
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
  PartUrl take(std::uint64_t number) {
    auto url = urls_.find(number);
    PartUrl taken = std::move(url->second);
    urls_.erase(url);
    return taken;
  }
  std::size_t unused() const { return urls_.size(); }
  std::uint64_t next_unasked() const { return next_unasked_; }
  const std::optional<Json>& upload_key() const { return upload_key_; }

 private:
  Fetch fetch_;
  std::uint64_t parts_;
  std::function<SteadyTime()> clock_;
  std::optional<Json> upload_key_;
  std::function<bool(std::uint64_t)> skip_;  // resume
  std::map<std::uint64_t, PartUrl> urls_;  // part number -> URL not used yet
  std::uint64_t next_unasked_ = 1;
};

}  // namespace

void ApsUploads::upload_local_file_to_oss(const std::string& bucket_key,
                                         const std::string& object_key, const fs::path& local_path,
                                         const ApsProgress& progress, const PartSink& sink,
                                         UploadResume* resume) {
  // The size as it stands before the file is opened fixes the plan; the reads follow the file
  // as it is when each part is read.
  const std::uint64_t size = fs::file_size(local_path);
  const PartPlan plan = plan_parts(size);
  const std::string progress_name = local_path.filename().string();
  {
    std::ifstream probe(local_path, std::ios::binary);
    if (!probe) throw std::runtime_error("Cannot open '" + local_path.string() + "' for reading.");
  }

  // The sender and the stop and tally it uses outlive the workers. A retry wait gives up as
  // soon as the upload stops, so that a part waiting to be repeated does not hold the others'
  // failure or the user's Cancel.
  TransferStop stop(session_.call_stop());
  TransferTally tally;
  const RetryPolicy retry = stop.retry_policy(http_.retry_policy());
  std::vector<HttpClient> clients;
  for (int i = 0; i < options_.connections; ++i) {
    std::optional<HttpClient> client = worker_client(retry);
    if (!client) break;
    clients.push_back(std::move(*client));
  }
  // The window's figures: the bytes of the parts done and of those under way, reported by this
  // thread at least every tick while the parts go, and after each part done.
  ReportPace pace;
  auto report = [&](bool always) {
    const std::uint64_t figure = tally.figure();
    if (!always && !pace.due(figure)) return;
    pace.reported(figure);
    if (!progress) return;
    try {
      const auto done = static_cast<std::int64_t>(figure);
      const auto total = static_cast<std::int64_t>(size);
      progress({.name = progress_name,
                .percent = transfer_percent(done, total),
                .done = done,
                .total = total});
    } catch (...) {
      // resume: an upload its caller stopped (the user's Cancel) is not resumed.
      if (resume) resume->finish();
      throw;
    }
  };
  PartSender sender(local_path, sink, options_, stop, tally);
  // Without a thread of its own a part goes on this one, which reports between its pieces.
  if (clients.empty()) sender.between_pieces = [&] { report(false); };
  PartWorkers workers(
      stop,
      [&sender](HttpClient& http) -> PartWorkers::Run {
        return [&sender, &http, file = std::make_shared<std::ifstream>(),
                buffer = std::make_shared<std::string>()](PartJob& job) {
          return sender.send(http, *file, *buffer, job);
        };
      },
      http_);
  for (HttpClient& client : clients) workers.add(std::move(client));
  const std::size_t width = workers.width();
  // Parts queued beyond the workers: a worker that finishes takes the next at once, also while
  // this thread waits a round trip for the next batch of URLs. A queued part holds no buffer.
  const std::size_t queued = width > 1 ? UPLOAD_URLS_PER_REQUEST : 0;

  bool resumed_key_used = false;  // resume: the earlier key brought URLs
  PartUrls urls(
      [&](const Json& upload_key, std::uint64_t first, std::uint64_t count) {
        Json answer;
        try {
          answer = get_signed_upload_urls(bucket_key, object_key, upload_key, first, count);
        } catch (const RpcError&) {
          // resume: the earlier key refused at once (expired, unknown): a fresh upload.
          if (resume && resume->earlier() && !resumed_key_used) throw UploadResume::Refused{};
          throw;
        }
        resumed_key_used = true;
        if (resume) resume->urls_answered(answer);
        return answer;
      },
      plan.parts, options_.clock);
  if (resume && resume->earlier()) {
    urls.resume_with(resume->earlier()->upload_key,
                     [resume](std::uint64_t part) { return resume->acknowledged(part); });
  }
  std::uint64_t next_part = 1;              // the next part to send
  std::uint64_t end_part = plan.parts + 1;  // parts from here on lie past the file's end
  std::uint64_t in_flight = 0, bytes_done = 0, last_sent = 0;
  std::set<std::uint64_t> renewed;  // parts sent again on a fresh URL
  auto submit = [&](std::uint64_t number) {
    ++in_flight;
    workers.submit(
        PartJob{number, (number - 1) * plan.part_size, plan.part_size, urls.take(number)});
  };
  try {
    for (;;) {
      while (in_flight < width + queued && next_part < end_part) {
        // resume: a part the service acknowledged before counts as sent; the cache copy still
        // gets its bytes.
        if (resume && resume->acknowledged(next_part)) {
          const std::uint64_t offset = (next_part - 1) * plan.part_size;
          const std::uint64_t fed = UploadResume::feed(local_path, offset, plan.part_size, sink);
          bytes_done += fed;
          tally.landed(next_part, fed);
          last_sent = std::max(last_sent, next_part);
          ++next_part;
          continue;
        }
        // Every part before the first one no URL was asked for has one: this is that part.
        if (!urls.has(next_part)) urls.fetch_batch(next_part, next_part);
        if (!urls.has(next_part)) continue;  // fewer URLs than asked for: ask again
        submit(next_part++);
      }
      // The next batch is asked for while the parts go, once fewer URLs are left than parts
      // can be in flight.
      if (urls.next_unasked() < end_part && urls.unused() < width) {
        urls.fetch_batch(urls.next_unasked(), next_part);
      }
      if (in_flight == 0) break;
      std::optional<PartOutcome> next;
      while (!(next = workers.next(ReportPace::TICK))) report(false);
      PartOutcome& outcome = *next;
      --in_flight;
      switch (outcome.kind) {
        case PartOutcome::failed:
          std::rethrow_exception(outcome.error);
        case PartOutcome::file_ended:
          end_part = std::min(end_part, outcome.number);
          break;
        case PartOutcome::url_expired:
          // Once per part: a fresh URL that is refused again is refused for good.
          if (!renewed.insert(outcome.number).second) std::rethrow_exception(outcome.error);
          urls.fetch(outcome.number, 1, next_part);
          submit(outcome.number);
          break;
        case PartOutcome::sent:
          if (resume) resume->part_done(outcome.number);  // resume
          bytes_done += outcome.bytes;
          tally.landed(outcome.number, outcome.bytes);
          last_sent = std::max(last_sent, outcome.number);
          if (outcome.short_read) end_part = std::min(end_part, outcome.number + 1);
          if (pace.news(tally.figure())) report(true);
          break;
      }
    }
    // The window is asked once more before the completion, which cannot be taken back: a
    // Cancel clicked since the last part's report still ends the upload with nothing made.
    report(true);
  } catch (...) {
    workers.stop();
    throw;
  }
  // A part read before the file shrank under a part read after it, or parts read whole before
  // the file shrank below them (parallel parts are read at once): the parts do not make one
  // state of the file, and completing them would store a mixture.
  std::error_code size_unknown;
  const std::uint64_t size_now = fs::file_size(local_path, size_unknown);
  if (last_sent >= end_part || (!size_unknown && size_now < bytes_done)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Local file '" + local_path.string() + "' changed while it was uploaded.");
  }

  const std::optional<Json>& upload_key = urls.upload_key();
  if (!upload_key || is_blank(*upload_key)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Upload did not return an upload key.");
  }
  // A refusal is a refusal of the key itself (spent, unknown), not of a busy or absent service.
  const auto refused = [](const RpcError& e) { return is_refusal(e); };
  bool answer_lost = false;  // an earlier try of the completion ended unclear
  try {
    create_once<bool>(
        [&] {
          try {
            complete_signed_upload(bucket_key, object_key, *upload_key);
          } catch (const RpcError& e) {
            // The try whose answer was lost may have completed the upload after the look-up,
            // spending the key that this one was refused for: the object's details tell.
            if (!answer_lost || !refused(e) || !object_completed(bucket_key, object_key)) throw;
          }
          return true;
        },
        [&]() -> std::optional<bool> {
          answer_lost = true;
          if (object_completed(bucket_key, object_key)) return true;
          return std::nullopt;
        });
  } catch (const RpcError& e) {
    // resume: a process killed after the service completed the earlier upload, before it noted
    // that, left a key the service no longer takes (a refusal, not a busy or absent service).
    // The object then stands complete; otherwise the upload starts afresh rather than failing
    // every later push of the file.
    if (!resume || !resume->earlier() || !refused(e)) throw;
    if (!object_completed(bucket_key, object_key)) throw UploadResume::Refused{};
  }
  if (resume) resume->completed();  // resume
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
