// The REST client of the APS Data Management and object storage services: listings, item
// lookups, streamed downloads (aps_client.cpp, aps_download.cpp) and uploads (aps_upload.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autodesk/auth_session.h"
#include "autodesk/http_client.h"
#include "autodesk/records.h"
#include "common/error.h"
#include "common/json.h"
#include "common/parallel_connections.h"

namespace ferntide {

class DownloadResume;
class UploadResume;

// What transfers report: file name, percent or none, bytes done or none, bytes total or none.
using ApsProgress = std::function<void(const std::string& name, std::optional<int> percent,
                                       std::optional<std::int64_t> done,
                                       std::optional<std::int64_t> total)>;

// An answer of the service that lacks a required member or has one of the wrong kind. Not an
// RpcError: the host protocol reports it as an unexpected failure, with its text.
class MalformedAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that got no answer at all (no connection, a dropped one, a time-out): RpcError
// -32603 with the transport's text. Its own type, so that a create can tell it from a refusal.
class NoAnswerError : public RpcError {
 public:
  using RpcError::RpcError;
};

// The error mapping of every call: RpcError -32603 with the response body decoded as text and
// trimmed, or "HTTP {status}" when that leaves nothing.
[[noreturn]] void throw_for_status(const HttpResponse& response);

// Whether the service did what was asked: a status from 200 to 299.
inline bool succeeded(const HttpResponse& response) {
  return response.status >= 200 && response.status <= 299;
}

// The error mapping (throw_for_status) for a response that did not succeed.
void require_success(const HttpResponse& response);

// Every byte of the UTF-8 text except ASCII letters, digits and "-._~" as %XX (upper-case hex),
// so that ":" becomes %3A and "/" becomes %2F.
std::string percent_encode(std::string_view text);

// An id for the list paths, which keep ids as given (a folder URN keeps its colons). Only what
// could change which path is requested is encoded: "/", "?", "#", "%", white space and control
// characters, and a whole id of "." or "..".
std::string list_path_segment(std::string_view id);

// A next-page link resolved against the URL of the page that carried it (RFC 3986): absolute,
// rooted ("/data/v1/..."), query-only ("?page%5Bnumber%5D=2"); a bare path ("data/v1/...") is
// taken from the root of `origin`. A link to another origin than `origin` (scheme, host or
// port), or with user info, is RpcError -32603: page requests carry the bearer token.
std::string resolve_service_link(const std::string& origin, const std::string& page_url,
                                 const std::string& href);

class ApsClient {
 public:
  // The time-out of the program's transport for the client (every network wait).
  static constexpr std::chrono::seconds HTTP_TIMEOUT{120};

  // Progress is reported once per this many bytes written, and between those at least every
  // ReportPace::TICK while the transfer runs (and once at the end): curl hands over about 16 KiB
  // at a time, and a report per piece would repaint the window 66,000 times per GiB.
  static constexpr std::size_t DOWNLOAD_REPORT_BYTES = 1 << 20;

  // How the client's transfers use the network.
  struct TransferOptions {
    // Parts (or ranges) in flight at once, each over a transport of its own (1 to 16; others
    // are taken as the nearer bound). A transport that cannot make another sends one at a time.
    int connections = DEFAULT_PARALLEL_CONNECTIONS;
    // Dates the signed URLs, to tell an expired one from a refused one.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  };

  // Requests go through `transport`, authorised by `auth`'s tokens, repeated as `retry` allows
  // (tests replace its sleep); transfers as `options` say. (No default options in the first: a
  // nested type's member defaults cannot serve a default argument of its own class.)
  ApsClient(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
            TransferOptions options, RetryPolicy retry = {});
  ApsClient(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
            RetryPolicy retry = {})
      : ApsClient(auth, std::move(transport), TransferOptions{}, std::move(retry)) {}
  ApsClient(const ApsClient&) = delete;
  ApsClient& operator=(const ApsClient&) = delete;

  // A client of the same session, settings and retry policy over a transport of its own, for a
  // thread that works beside this client's; none when the transport cannot make another. The
  // two share one token gate: of several threads that meet a rejected token, one replaces it
  // and the others take the replacement. Its reads stop as it is told, not as this one's do.
  std::unique_ptr<ApsClient> sibling() const;
  const TransferOptions& transfer_options() const { return options_; }
  // Makes sure of a valid token on this thread (a sign-in it needs runs here); the siblings'
  // requests of the next seconds use it.
  void ensure_token() { current_token(); }

  // Predicate over an item's EntryRecord; folders are never filtered.
  using ExtensionFilter = std::function<bool(const EntryRecord& entry)>;

  // ---- Data Management reads (aps_client.cpp) ----
  // Lists come back sorted.

  // From now on every authorised GET asks `stopped` while it waits and ends with RpcError once
  // it says true (none: never). Set while no request runs: a picker that can be closed during a
  // listing hands in its own.
  void stop_reads_when(std::function<bool()> stopped) { reads_stopped_ = std::move(stopped); }

  // One page, sorted by name.
  std::vector<HubRecord> list_hubs();
  // All pages, sorted by name.
  std::vector<ProjectRecord> list_projects(const std::string& hub_id);
  // One page, sorted by display_name.
  std::vector<EntryRecord> list_top_folders(const std::string& hub_id,
                                            const std::string& project_id);
  // All pages; one filter[type] per element of `object_types` (none or empty: no query);
  // `extension_filter` applies to items only; sorted by display_name. An item whose display name
  // is its tip's file name less the extension shows that file name.
  std::vector<EntryRecord> list_folder_contents(
      const std::string& project_id, const std::string& folder_id,
      const std::optional<std::vector<std::string>>& object_types = {},
      const ExtensionFilter& extension_filter = {});
  // The item with its tip version.
  ItemRecord get_item(const std::string& project_id, const std::string& item_id);

  // ---- Record builders (no client state) ----
  // A missing required member, or one of the wrong kind, is MalformedAnswerError.

  // One element of a hub list's `data`, and of a project list's `data`.
  static HubRecord hub_record(const Json& hub);
  static ProjectRecord project_record(const Json& project);
  // The answer of an item request with include=tip.
  static ItemRecord item_record(const Json& answer);

  // One folder or item resource of a listing.
  static EntryRecord entry(const Json& item);
  // The id of the named relationship (`data.relationships.{name}.data`), or null.
  static Json relationship_id(const Json& data, const std::string& name);
  // Whether the entry's display_name or name equals `expected_name`, both Unicode lower-cased.
  static bool entry_name_matches(const EntryRecord& entry, const std::string& expected_name);
  // `chosen` or, where it is one of the candidates less its extension (the service shows the
  // cloud model "my_model.rvt" as "my_model"), that candidate: the first one that is `chosen`
  // (ignoring case) followed by "." and an extension of ASCII letters, digits, "_" or "-".
  static Json with_extension(const Json& chosen, std::initializer_list<const Json*> candidates);

  // ---- Object storage download (aps_download.cpp) ----

  // Fetches the stored object into `destination` (its directory must exist). The bytes go to a
  // temporary name beside it that takes the final name only when complete, so a transfer that
  // breaks off never leaves a file at `destination`. Progress names the destination's file name.
  // When the signed answer names the object's `sha1`, a file whose SHA-1 differs is refused
  // like a broken transfer ("Downloaded file '{name}' does not match the service's checksum.").
  // Such an object (with its size) is also resumable: a download that breaks off keeps its
  // bytes beside the destination (resumable_sibling) for a day, and the next download of the
  // same object fetches only the byte ranges missing there; one the progress callback stops
  // (the user's Cancel) keeps nothing. A partial that another live process writes is left
  // to it, and this download goes to a temporary of its own.
  // A full disk is NoSpaceError naming the destination's folder and the object's size.
  void download_storage_to_file(const std::string& storage_id,
                                const std::filesystem::path& destination,
                                const ApsProgress& progress = {});

  // Objects of at least this many bytes come over several connections at once, in byte ranges
  // (or the ranges the service lists for an object stored in chunks), when the transport can
  // make more connections and the server answers a Range request with 206; smaller ones in one
  // stream. A try that breaks off resumes from the byte it reached.
  static constexpr std::int64_t PARALLEL_DOWNLOAD_MIN_BYTES = 32 << 20;
  // For tests and benches that show the parallel path on smaller objects.
  void set_parallel_download_min_bytes(std::int64_t bytes) { parallel_download_min_bytes_ = bytes; }
  // Ranges at once are cut into rounds of one range per connection, each range at most this
  // long: the SHA-1 is taken in order as the ranges before land, and only the last round's
  // bytes are read back at the end.
  static constexpr std::int64_t DOWNLOAD_STRETCH_BYTES = 64 << 20;
  // For tests that show several rounds on small objects.
  void set_download_stretch_bytes(std::int64_t bytes) { download_stretch_bytes_ = bytes; }

  // "urn:adsk.objects:os.object:{bucket}/{object}" to (bucket key, object key), or RpcError.
  static std::pair<std::string, std::string> parse_storage_id(const std::string& storage_id);

  // ---- Upload and versioning (aps_upload.cpp) ----
  // Declarations of the upload side of the client go here.

  // Bytes per uploaded part, and signed URLs asked for at once.
  static constexpr std::uint64_t UPLOAD_PART_SIZE = 5242880;
  static constexpr std::uint64_t UPLOAD_URLS_PER_REQUEST = 5;
  // Object storage takes at most this many parts of one object.
  static constexpr std::uint64_t MAX_UPLOAD_PARTS = 10000;

  // How a file of `size` bytes is cut: 5 MiB parts while 10,000 of them hold it, else the
  // smallest whole number of MiB that does; at least one part, an empty one for an empty file.
  struct PartPlan {
    std::uint64_t part_size = UPLOAD_PART_SIZE;
    std::uint64_t parts = 1;
  };
  static PartPlan plan_parts(std::uint64_t size);

  // Gets each part's bytes as they are read for sending, at their offset in the file, so that
  // a copy of the file can be made without reading it again. Called from the transfer threads,
  // possibly at once and in any order of offsets; a part may come twice (same bytes) when it
  // is sent again.
  using PartSink = std::function<void(std::uint64_t offset, std::string_view bytes)>;

  // What a caller knows of the hub that holds the target folder; either member may be empty.
  struct HubHint {
    std::string id;              // "b." for BIM 360 and ACC, "a." for personal and team hubs
    std::string extension_type;  // from a hub listing, e.g. "hubs:autodesk.core:Hub"
  };
  // Extension types of a created item and of a created version.
  struct FileTypes {
    std::string item, version;
  };
  // BIM 360 and ACC hubs take the bim360 file types; personal and team hubs refuse them and
  // take "items:autodesk.core:File" / "versions:autodesk.core:File".
  // Decided by the hub's extension type when known, else by its id's prefix, else by the
  // project id's (projects carry their hub's prefix); bim360 when nothing tells.
  static FileTypes file_types_for(const HubHint& hub, const std::string& project_id);

  // Puts the file into the folder under `display_name` (blank: the local file's name): a new
  // version of the folder's item of that name, compared ignoring case with each item's display
  // name and its tip's display name and name, or else a new item. Up to `connections` parts
  // are in flight at once, each read into a buffer of its own, so memory does not grow with
  // the file; the upload is completed only once every part arrived, and the first failure
  // (a throwing progress callback included) stops the other parts and passes unchanged.
  // Progress names the local file and counts the bytes of the parts done and of those under
  // way (never going back), from the calling thread at least every ReportPace::TICK while the
  // parts go and after each part; a throwing callback (the window's Cancel) aborts the parts in
  // flight at once.
  // Where the create answer leaves out the version number, the version fields of the record
  // come from reading the new version back.
  // `before_create` runs once every byte is stored and completed, before the version or item
  // is made: what it throws ends the upload with nothing made (the commit point of a push).
  // A create (storage, completion, version, item) that ends without a clear answer (none at
  // all, or a 5xx) is looked up before anything else, and repeated under the retry policy only
  // when the service did not act on it: one upload never makes two versions.
  // With a folder for upload records (keep_upload_records_in), a push that is interrupted
  // leaves a record there, and the next push of the same unchanged file to the same target,
  // while the upload key lives, sends only the parts the service did not acknowledge; one
  // killed after asking for its create answers the version the item's tip holds with its
  // object. A record that does not match, or a key the service refuses, starts afresh.
  VersionRecord upload_file_to_folder(const std::string& project_id, const std::string& folder_id,
                             const std::filesystem::path& local_path,
                             const std::optional<std::string>& display_name = {},
                             const ApsProgress& progress = {}, const HubHint& hub = {},
                             const PartSink& sink = {},
                             const std::function<void()>& before_create = {});

  // VersionRecords from the answers to a version creation (null version_number when the answer
  // has none) and to an item creation (version "1" and number 1 unless the answer says else).
  static VersionRecord version_record_of_new_version(const Json& answer,
                                                     const std::string& item_id,
                                                     const std::string& file_name);
  static VersionRecord version_record_of_new_item(const Json& answer,
                                                  const std::string& file_name);

 private:
  // The storage identifier of a new object in the folder.
  std::string create_storage(const std::string& project_id, const std::string& folder_id,
                             const std::string& file_name);
  // Sends the file in planned parts through batches of signed URLs, then completes the upload.
  // With `resume`, the parts it acknowledged are not sent again, and each part acknowledged
  // now is recorded.
  void upload_local_file_to_oss(const std::string& bucket_key, const std::string& object_key,
                                const std::filesystem::path& local_path,
                                const ApsProgress& progress, const PartSink& sink,
                                UploadResume* resume = nullptr);
  // `upload_key` null or blank: none sent.
  Json get_signed_upload_urls(const std::string& bucket_key, const std::string& object_key,
                              const Json& upload_key, std::uint64_t first_part,
                              std::uint64_t parts);
  void complete_signed_upload(const std::string& bucket_key, const std::string& object_key,
                              const Json& upload_key);
  // The first entry of the folder's sorted items whose name matches, or none.
  std::optional<EntryRecord> find_item_in_folder(const std::string& project_id,
                                          const std::string& folder_id,
                                          const std::string& file_name);
  VersionRecord create_version(const std::string& project_id, const std::string& item_id,
                      const std::string& file_name, const std::string& storage_id,
                      const FileTypes& types);
  VersionRecord create_item(const std::string& project_id, const std::string& folder_id,
                   const std::string& file_name, const std::string& storage_id,
                   const FileTypes& types);
  // A create that ended without telling whether the service acted on it: `error` is what the
  // upload fails with when it did not and no try is left.
  struct UnclearCreate {
    std::exception_ptr error;
    std::optional<std::string> retry_after;
  };
  // POST of a create's body. An end that leaves open whether the service acted on it (no
  // answer, or a 5xx once the client's own repetitions are spent) is thrown as UnclearCreate;
  // any other answer is returned.
  HttpResponse send_create(const std::string& url, const std::string& body,
                           const std::string& content_type, const HttpFields& headers = {});
  // Runs `create` until it gives a result. After an unclear end, `made` is asked first whether
  // the service acted anyway (its result then stands; none: it did not), and only then is the
  // create repeated, as the retry policy allows. A failing `made` fails the upload with the
  // create's own error: repeating blind could make a second version.
  template <class Result>
  Result create_once(const std::function<Result()>& create,
                     const std::function<std::optional<Result>()>& made);
  // Whether the stored object is complete (its details can be read): the completion happened.
  bool object_completed(const std::string& bucket_key, const std::string& object_key);
  // The version that the item's tip is, when the tip holds `storage_id`: the version an unclear
  // create made.
  std::optional<VersionRecord> version_holding(const std::string& project_id,
                                               const std::string& item_id,
                                               const std::string& file_name,
                                               const std::string& storage_id);
  // Fills the version fields of `record` from a read of its version; a failed read leaves the
  // record as the create answer made it (the version exists either way).
  void read_back_version(const std::string& project_id, VersionRecord& record);
  // The same from the item's tip, for a new-item answer that named no version.
  void read_back_tip(const std::string& project_id, VersionRecord& record);

  // ---- end of upload and versioning ----
 public:
  // Where pushes keep the records that let an interrupted one resume; none: not kept.
  void keep_upload_records_in(std::filesystem::path folder) { upload_records_ = std::move(folder); }

 private:
  std::filesystem::path upload_records_;

  AuthSessionService& auth_;
  // Held around every use of `auth_`, by this client and its siblings: the session reads and
  // replaces the token record, and one replacement must serve every thread that saw the
  // rejected token.
  struct TokenGate {
    std::mutex mutex;
    std::string token;  // the last one the session gave, and when
    std::chrono::steady_clock::time_point given;
  };
  std::shared_ptr<TokenGate> token_gate_ = std::make_shared<TokenGate>();
  // A sibling reuses a token the session gave this recently (its validity margin is a minute)
  // rather than reading the record once per request of a batch.
  static constexpr std::chrono::seconds SIBLING_TOKEN_REUSE{10};
  bool sibling_ = false;
  // The token for a request, and the one that replaces a rejected one, through the gate.
  std::string current_token();
  std::string replacement_token(const std::string& rejected);
  std::shared_ptr<HttpTransport> transport_;
  HttpClient http_;
  TransferOptions options_;
  std::function<bool()> reads_stopped_;

  // A client over another transport of the same settings, for a transfer thread, repeating as
  // `retry` allows; none when the transport cannot make one.
  std::optional<HttpClient> worker_client(RetryPolicy retry) const;
  // Objects from this size come in ranges over several connections.
  std::int64_t parallel_download_min_bytes_ = PARALLEL_DOWNLOAD_MIN_BYTES;
  std::int64_t download_stretch_bytes_ = DOWNLOAD_STRETCH_BYTES;

  // Every authorised API request goes through here, with the session's bearer token and the
  // extra `headers` after it. A 401 although the token's stamp said valid (revoked, password
  // changed) gets one replaced token and one repetition, never more; so the body is held in
  // memory (none for a GET), never streamed. The signed URLs and the token endpoint do not come
  // here. Transport failure: RpcError with its text.
  HttpResponse authorised_request(const std::string& method, const std::string& url,
                                  const HttpFields& headers = {}, const std::string& body = {},
                                  const std::string& content_type = {});

  // Authorised GET of a full URL; the parsed body. Status outside 200-299: RpcError -32603
  // with the trimmed body or "HTTP {status}"; transport failure: RpcError with its text.
  Json get_json(const std::string& url);
  // Authorised POST of a JSON:API document that creates something; an unclear end is thrown
  // as UnclearCreate (send_create).
  Json post_json(const std::string& url, const Json& payload);

  // Follows links.next.href from `first_url`, handing each page's answer to `on_page`.
  void collect_pages(const std::string& first_url, const std::function<void(const Json&)>& on_page);
  // list_folder_contents; with `tip_names`, each item record also carries the tip's display
  // name and name where the pages include the tip.
  std::vector<EntryRecord> folder_contents(
      const std::string& project_id, const std::string& folder_id,
      const std::optional<std::vector<std::string>>& object_types,
      const ExtensionFilter& extension_filter, bool tip_names);

  // The signed download answer: one URL, or URLs for byte ranges that cover the object.
  struct SignedDownload;
  SignedDownload get_signed_download_url(const std::string& bucket_key,
                                         const std::string& object_key);
  // Streams the signed URLs' bodies (no credentials) into `destination`; `fresh` asks for the
  // signed URLs again when they expired meanwhile.
  // With `resume`, the bytes go to its partial and only the ranges it lacks are fetched.
  void download_to_file(const SignedDownload& download,
                        const std::function<SignedDownload()>& fresh,
                        const std::filesystem::path& destination, const ApsProgress& progress,
                        DownloadResume* resume = nullptr);
  class Download;
};

}  // namespace ferntide
