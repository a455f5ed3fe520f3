// The HTTP service: the APS calls the connector makes, the signed transfer paths, and the admin
// endpoint that tests use to inject faults and read the request log.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace aps_emulator {

// Behaviour switches set through POST /__admin/config; in memory only.
struct Config {
  // Form of links.next.href: "absolute", "relative" (leading slash), "bare" (path without it),
  // "query" (query only, resolved against the page) or "foreign" (absolute, another origin).
  std::string next_links = "absolute";
  int page_size = 50;                   // default page[limit] of paged lists
  bool chunked_downloads = false;       // signed downloads without Content-Length
  // Form of the signed download answer: "complete" or "fallback" (one `url`), or "chunked"
  // (`urls` keyed by inclusive byte ranges of `download_chunk_size` bytes, no `url`).
  std::string download_answer = "complete";
  std::uint64_t download_chunk_size = 10747472;  // the first range of the documented example
  std::int64_t expires_in = 3599;       // lifetimes of the tokens issued next
  std::optional<std::int64_t> refresh_token_expires_in = 1296000;  // nullopt: member omitted
  // Non-zero overrides the lifetime of new signed URLs; negative ones are born expired.
  std::int64_t signed_url_seconds = 0;
  std::uint64_t min_part_size = 5242880;  // every part but the last must have this many bytes
  std::string authorize_error;            // non-empty: authorize redirects with this error
  // "name": a version's displayName is its name, as for plain files; "stem": its name less the
  // extension, as the service shows cloud models ("my_model" for "my_model.rvt").
  std::string version_display_names = "name";
  // "full": POST items / POST versions answer with the whole resources; "abbreviated": with
  // little more than the ids and "attributes": {"extension": {}}, as the documented answer.
  std::string create_answers = "full";

  Json to_json() const;
  void merge(const Json& changes);  // throws std::invalid_argument on a bad member
};

// One injected fault: the next `remaining` requests whose method matches (empty: any) and whose
// decoded path contains `path` get the effects that are set.
struct Fault {
  std::string method, path;
  int remaining = 1;  // -1: every matching request until cleared
  int status = 0;     // non-zero: answer with it and `body` instead of the real answer
  std::string body, content_type;
  int delay_ms = 0;
  std::optional<std::uint64_t> cut_after;  // signed download: close after this many body bytes
  std::vector<std::string> omit;           // dotted member paths removed from a JSON answer
  // Signed-upload URL answer: this many URLs more (for the following part numbers) or fewer
  // than asked for.
  int urls_delta = 0;

  static Fault from_json(const Json& desc);  // throws std::invalid_argument
  Json to_json() const;
};

// Routes: the APS calls under /authentication/v2, /project/v1, /data/v1 and /oss/v2; the signed
// transfer paths /__signed/download/{token}, /oss/v2/signedresources/{id} (the fallback form)
// and /__signed/upload/{token} (no bearer; downloads take a Range header); and the
// admin endpoint, a test tool without authentication:
//   GET|POST /__admin/config        switches (Config), POST merges the members given
//   GET|POST|DELETE /__admin/faults  list, add (Fault) or clear the injected faults
//   GET|DELETE /__admin/requests    the request log, or clear it
//   POST /__admin/reset             switches, faults and log back to the start
//   POST /__admin/items/hidden      {"item_id", "hidden"}: mark an item deleted or restore it
//   POST /__admin/redirect_uris     {"client_id", "redirect_uris"}: register callback URLs
//   POST /__admin/tokens            {"client_id", "scope"}: a token answer without a browser
//   POST /__admin/tokens/expire     {"token"}: expire one token; {}: every access token
//   POST /__admin/tokens/revoke     {"token"}: revoke one token; {}: every access token
//   GET  /__admin/state             hubs, projects, folders and items with their versions
class Emulator {
 public:
  explicit Emulator(Store& store);

  // Binds 127.0.0.1 on `port` (0: any free port) and returns the port, or -1.
  int bind(int port);
  const std::string& origin() const { return origin_; }
  bool listen() { return server_.listen_after_bind(); }
  void stop() { server_.stop(); }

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

  void add_auth_routes();
  void add_data_routes();
  void add_storage_routes();
  void add_admin_routes();
  httplib::Server::HandlerResponse before_routing(const httplib::Request& req,
                                                  httplib::Response& res);
  void log_request(const httplib::Request& req, const httplib::Response& res);

  // Checks the bearer token; on failure the 401 answer is set and nullopt returned.
  std::optional<Token> require_token(const httplib::Request& req, httplib::Response& res);
  // A JSON answer, less the members that an active fault omits.
  void send_json(httplib::Response& res, int status, Json doc,
                 const std::string& content_type = "application/vnd.api+json");
  Json paged(const httplib::Request& req, const std::vector<Json>& all, Json extra);
  std::string link(const std::string& path_and_query) const;
  std::int64_t signed_lifetime(const httplib::Request& req);
  Config config();

  // JSON:API resources in the service's shapes.
  Json hub_resource(const Hub& hub) const;
  Json project_resource(const Project& project) const;
  Json folder_resource(const Folder& folder);
  Json item_resource(const Item& item) const;
  Json version_resource(const Item& item, const Version& version);
  // Whether the project lies in a BIM 360 / ACC hub (bim360 extension types) rather than a
  // personal or team hub (core types). Under store_.mutex.
  bool in_bim360_hub(const std::string& project_id) const;

  Store& store_;
  httplib::Server server_;
  std::string origin_;

  // Under store_.mutex: transfers in progress.
  std::map<std::string, UploadSession> uploads_;
  std::map<std::string, SignedPart> signed_parts_;
  std::map<std::string, SignedDownload> signed_downloads_;
  struct Code {
    std::string client_id, redirect_uri, challenge, scope;
    std::int64_t expires_at = 0;
  };
  std::map<std::string, Code> codes_;

  // Under admin_mutex_: switches, faults and the request log.
  std::mutex admin_mutex_;
  Config config_;
  std::vector<Fault> faults_;
  std::deque<Json> log_;
  // Requests between routing and their log entry: the log is read only once they are in.
  int in_flight_ = 0;
  std::condition_variable log_settled_;
};

// The per-request context that before_routing fills: the cut of the active fault, if any, and
// the body bytes that a streaming handler read (for the request log).
std::optional<std::uint64_t> current_cut_after();
// The URL count change of the active fault; 0 without one.
int current_urls_delta();
void add_streamed_bytes(std::uint64_t n);

// Percent-encoding of everything but ASCII letters, digits and "-._~".
std::string encode_component(const std::string& text);
// application/x-www-form-urlencoded pairs, decoded; "+" is a space.
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text);

}  // namespace aps_emulator
