// The HTTP service: the APS calls the connector makes, the signed transfer paths, and the admin
// endpoint that tests use to inject faults and read the request log.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fault_layer.h"
#include "store.h"

namespace aps_emulator {

// Behaviour switches set through POST /__admin/config; in memory only.
struct Config {
  // Form of links.next.href: "absolute", "relative" (leading slash), "bare" (path without it),
  // "query" (query only, resolved against the page) or "foreign" (absolute, another origin).
  std::string next_links = "absolute";
  int page_size = 50;                   // default page[limit] of paged lists
  // The most items a page holds whatever page[limit] asks for (0: as asked), so that a client
  // asking for the largest page can still be shown a listing of many pages.
  int page_cap = 0;
  bool chunked_downloads = false;       // signed downloads without Content-Length
  bool ignore_ranges = false;  // signed downloads answer a Range header with the whole body (200)
  // Form of the signed download answer: "complete" or "fallback" (one `url`), or "chunked"
  // (`urls` keyed by inclusive byte ranges of `download_chunk_size` bytes, no `url`).
  std::string download_answer = "complete";
  std::uint64_t download_chunk_size = 10747472;  // the first range of the documented example
  std::int64_t expires_in = 3599;       // lifetimes of the tokens issued next
  std::optional<std::int64_t> refresh_token_expires_in = 1296000;  // nullopt: member omitted
  // Non-zero overrides the lifetime of new signed URLs; negative ones are born expired.
  std::int64_t signed_url_seconds = 0;
  std::uint64_t min_part_size = 5242880;  // every part but the last must have this many bytes
  bool discard_part_bodies = false;  // parts keep their size only; completed objects hold zeros
  std::string authorize_error;            // non-empty: authorize redirects with this error
  // "name": a version's displayName is its name, as for plain files; "stem": its name less the
  // extension, as the service shows cloud models ("my_model" for "my_model.rvt").
  std::string version_display_names = "name";
  // "full": POST items / POST versions answer with the whole resources; "abbreviated": with
  // little more than the ids and "attributes": {"extension": {}}, as the documented answer.
  std::string create_answers = "full";
  // Milliseconds each answer (not the admin endpoint's) waits before its first byte: a round trip.
  int first_byte_delay_ms = 0;
  // Bytes per second of each signed-URL transfer, either way (0: no cap), as a store caps one.
  std::uint64_t signed_transfer_rate = 0;
  // Seconds an upload key lives from its first signed-upload answer (its uploadExpiration).
  std::int64_t upload_session_seconds = 24 * 3600;
  // "" (none), "sha1" (the signed download answer names another object's SHA-1) or "bytes"
  // (signed downloads serve the object's byte at corrupt_offset changed, wherever a range
  // holds it): a download the client must refuse.
  std::string corrupt_downloads;
  std::uint64_t corrupt_offset = 0;

  Json to_json() const;
  void merge(const Json& changes);  // throws std::invalid_argument on a bad member
};


// Three services behind one server, each with its own part of the Store and its own lock:
// authentication (auth_routes.cpp), data management (data_routes.cpp) and object storage
// (storage_routes.cpp, with the transfers in progress). The fault layer stands in front of all
// three (fault_layer.h).
//
// Routes: the APS calls under /authentication/v2, /project/v1, /data/v1 and /oss/v2; the signed
// transfer paths /__signed/download/{token}, /oss/v2/signedresources/{id} (the fallback form)
// and /__signed/upload/{token} (no bearer; downloads take a Range header); and the
// admin endpoint, a test tool without authentication:
//   GET|POST /__admin/config        switches (Config), POST merges the members given
//   GET|POST|DELETE /__admin/faults  list, add (Fault) or clear the injected faults
//   GET|DELETE /__admin/requests    the request log, or clear it
//   POST /__admin/reset             switches, faults and log back to the start
//   GET|POST /__admin/held          {"held": n} requests held by a `hold` fault; POST releases them
//   POST /__admin/items/hidden      {"item_id", "hidden"}: mark an item deleted or restore it
//   POST /__admin/redirect_uris     {"client_id", "redirect_uris"}: register callback URLs
//   POST /__admin/tokens            {"client_id", "scope"}: a token answer without a browser
//   POST /__admin/tokens/expire     {"token"}: expire one token; {}: every access token
//   POST /__admin/tokens/revoke     {"token"}: revoke one token; {}: every access token
//   GET  /__admin/state             hubs, projects, folders and items with their versions
//   POST /__admin/uploads/expire    every unfinished upload's key ends now (its parts stay)
class Emulator {
 public:
  explicit Emulator(Store& store);

  // Binds 127.0.0.1 on `port` (0: any free port) and returns the port, or -1.
  int bind(int port);
  const std::string& origin() const { return origin_; }
  bool listen() { return server_.listen_after_bind(); }
  void stop() {
    faults_.release();
    server_.stop();
  }

 private:
  struct UploadSession {
    std::string bucket_key, object_key;
    std::map<int, std::uint64_t> parts;  // part number -> size
    std::int64_t expires_at = 0;
  };
  struct SignedPart {
    std::string upload_key;
    int part = 0;
    std::int64_t expires_at = 0;
  };
  struct SignedDownload {
    std::string object_id;
    std::int64_t expires_at = 0;
    // A chunk URL serves only these bytes of the object (inclusive); none: the whole object.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> chunk;
  };

  using Request = httplib::Request;
  using Response = httplib::Response;
  using Handler = void (Emulator::*)(const Request&, Response&);
  // The signed upload path reads its body in pieces instead of holding it whole.
  using StreamingHandler = void (Emulator::*)(const Request&, Response&,
                                              const httplib::ContentReader&);
  // One line of the route table: method, path pattern (a regex whose groups land in
  // req.matches) and the member that answers.
  struct Route {
    const char* method;
    const char* pattern;
    std::variant<Handler, StreamingHandler> handler;
  };
  void add_routes();
  void add_route(const Route& route);

  // OAuth (auth_routes.cpp).
  void authorize(const Request& req, Response& res);
  void issue_token(const Request& req, Response& res);
  // The two grants, under store_.auth_mutex: the scope granted, or nullopt with the error answer set.
  std::optional<std::string> redeem_code(const Request& req, const std::string& client_id,
                                         Response& res);
  std::optional<std::string> redeem_refresh_token(const Request& req, const std::string& client_id,
                                                  Response& res);
  // Data Management (data_routes.cpp).
  void list_hubs(const Request& req, Response& res);
  void list_projects(const Request& req, Response& res);
  void get_project(const Request& req, Response& res);
  void list_top_folders(const Request& req, Response& res);
  void list_folder_contents(const Request& req, Response& res);
  void get_item(const Request& req, Response& res);
  void get_version(const Request& req, Response& res);
  void create_storage(const Request& req, Response& res);
  void create_version(const Request& req, Response& res);
  void create_item(const Request& req, Response& res);
  // Object storage and the signed paths (storage_routes.cpp).
  void signed_download_urls(const Request& req, Response& res);
  void serve_signed_download(const Request& req, Response& res);
  // What a signed download URL serves: the object's bytes, or a chunk of them.
  struct DownloadSource {
    std::filesystem::path path;
    std::vector<std::uint64_t> parts;
    std::uint64_t base = 0, length = 0;  // the representation within the object
    std::string bucket, key;
  };
  // The source of signed download `token`; none with the error answer set (unknown, expired,
  // no complete object).
  std::optional<DownloadSource> download_source(const std::string& token, Response& res);
  void signed_upload_urls(const Request& req, Response& res);
  void receive_signed_part(const Request& req, Response& res, const httplib::ContentReader& reader);
  void complete_upload(const Request& req, Response& res);
  void object_details(const Request& req, Response& res);
  // The admin endpoint (admin_routes.cpp).
  void get_config(const Request& req, Response& res);
  void merge_config(const Request& req, Response& res);
  void reset(const Request& req, Response& res);
  void list_faults(const Request& req, Response& res);
  void add_fault(const Request& req, Response& res);
  void clear_faults(const Request& req, Response& res);
  void list_requests(const Request& req, Response& res);
  void count_held(const Request& req, Response& res);
  void release(const Request& req, Response& res);
  void clear_requests(const Request& req, Response& res);
  void set_item_hidden(const Request& req, Response& res);
  void set_redirect_uris(const Request& req, Response& res);
  void issue_test_tokens(const Request& req, Response& res);
  void expire_tokens(const Request& req, Response& res);
  void revoke_tokens(const Request& req, Response& res);
  void get_state(const Request& req, Response& res);
  void expire_uploads(const Request& req, Response& res);
  // Unfinished uploads (keys and received parts) survive a restart, as the service keeps them
  // until their key ends: uploads.json beside the state. Under store_.storage_mutex.
  void save_uploads() const;
  void load_uploads();

  // Checks the bearer token; on failure the 401 answer is set and nullopt returned.
  std::optional<Token> require_token(const httplib::Request& req, httplib::Response& res);
  // A JSON answer (the fault layer strips any members a fault omits).
  void send_json(httplib::Response& res, int status, const Json& doc,
                 const std::string& content_type = "application/vnd.api+json");
  Json paged(const httplib::Request& req, const std::vector<Json>& all, Json extra);
  std::string link(const std::string& path_and_query) const;
  std::int64_t signed_lifetime(const httplib::Request& req);
  Config config();

  // Computes a just-completed object's SHA-1 on a thread of its own; object_sha1 waits for it.
  // Under store_.storage_mutex.
  void hash_in_background(const StoredObject& object);
  // A copy of the storage object `id`, for data management, which never holds the storage
  // lock with its own. Without store_.storage_mutex.
  std::optional<StoredObject> stored_object(const std::string& id);
  // The object's SHA-1, waiting for a hash still being computed; empty for no such object.
  // Without store_.storage_mutex.
  std::string object_sha1(const std::string& bucket_key, const std::string& object_key);

  // JSON:API resources in the service's shapes.
  Json hub_resource(const Hub& hub) const;
  Json project_resource(const Project& project) const;
  Json folder_resource(const Folder& folder);
  Json item_resource(const Item& item) const;
  Json version_resource(const Item& item, const Version& version);
  Json version_created(const Item& item, const Version& version);
  Json item_created(const Item& item, const Version& version);
  // Whether the project lies in a BIM 360 / ACC hub (bim360 extension types) rather than a
  // personal or team hub (core types). Under store_.data_mutex.
  bool in_bim360_hub(const std::string& project_id) const;

  Store& store_;
  httplib::Server server_;
  std::string origin_;
  socket_t listen_socket_ = INVALID_SOCKET;  // the library's listening socket, once bound

  // Object storage, under store_.storage_mutex: transfers in progress.
  std::map<std::string, UploadSession> uploads_;
  std::map<std::string, SignedPart> signed_parts_;
  std::map<std::string, SignedDownload> signed_downloads_;
  // Authentication, under store_.auth_mutex: codes issued and not yet redeemed.
  struct Code {
    std::string client_id, redirect_uri, challenge, scope;
    std::int64_t expires_at = 0;
  };
  std::map<std::string, Code> codes_;
  // Under store_.storage_mutex: hashes of completed objects, by object id. Destroying a pending
  // one waits for it, so no hash outlives the emulator.
  std::map<std::string, std::shared_future<std::string>> hashing_;

  // The faults, the held requests and the request log, in front of every route.
  FaultLayer faults_;
  // Under config_mutex_: the switches.
  std::mutex config_mutex_;
  Config config_;
};


// Percent-encoding of everything but ASCII letters, digits and "-._~" (upper-case hex).
std::string encode_component(std::string_view text);

}  // namespace aps_emulator
