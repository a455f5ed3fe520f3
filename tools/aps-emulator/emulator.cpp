// Server set-up, the route table, the switches and what the routes share.
#include "emulator.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace aps_emulator {

namespace {

}  // namespace


std::string encode_component(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

Json Config::to_json() const {
  return {{"next_links", next_links},
          {"page_size", page_size},
          {"page_cap", page_cap},
          {"chunked_downloads", chunked_downloads},
          {"ignore_ranges", ignore_ranges},
          {"download_answer", download_answer},
          {"download_chunk_size", download_chunk_size},
          {"expires_in", expires_in},
          {"refresh_token_expires_in",
           refresh_token_expires_in ? Json(*refresh_token_expires_in) : Json(nullptr)},
          {"signed_url_seconds", signed_url_seconds},
          {"min_part_size", min_part_size},
          {"discard_part_bodies", discard_part_bodies},
          {"authorize_error", authorize_error},
          {"version_display_names", version_display_names},
          {"create_answers", create_answers},
          {"first_byte_delay_ms", first_byte_delay_ms},
          {"signed_transfer_rate", signed_transfer_rate},
          {"corrupt_downloads", corrupt_downloads},
          {"corrupt_offset", corrupt_offset},
          {"upload_session_seconds", upload_session_seconds}};
}

// Applies the members in the object's order directly to this Config. A bad member throws
// std::invalid_argument, and members before it stay applied. Every member that to_json writes is
// accepted back, so a GET answer can be posted unchanged.
void Config::merge(const Json& changes) {
  // An array, string or null is refused before anything changes.
  if (!changes.is_object()) throw std::invalid_argument("config changes must be a JSON object");
  for (const auto& [key, value] : changes.items()) {
    if (key == "next_links") {
      std::string mode = value.get<std::string>();
      if (mode != "absolute" && mode != "relative" && mode != "bare" && mode != "query" &&
          mode != "foreign") {
        throw std::invalid_argument(
            "next_links must be absolute, relative, bare, query or foreign");
      }
      next_links = mode;
    } else if (key == "page_size") {
      // Only the lower bound is checked here. paged applies its own 1 to 200 range to whichever
      // limit it ends up using.
      page_size = value.get<int>();
      if (page_size < 1) throw std::invalid_argument("page_size must be at least 1");
    } else if (key == "page_cap") {
      // For example, page_cap 10 with page[limit]=200 gives pages of 10 items and many next links.
      page_cap = value.get<int>();
      if (page_cap < 0) throw std::invalid_argument("page_cap must be 0 or more");
    } else if (key == "chunked_downloads") {
      chunked_downloads = value.get<bool>();
    } else if (key == "ignore_ranges") {
      ignore_ranges = value.get<bool>();
    } else if (key == "download_answer") {
      std::string form = value.get<std::string>();
      if (form != "complete" && form != "fallback" && form != "chunked") {
        throw std::invalid_argument("download_answer must be complete, fallback or chunked");
      }
      download_answer = form;
    } else if (key == "download_chunk_size") {
      // A negative or fractional number fails is_number_unsigned before get is reached, so it is
      // refused rather than converted.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 1) {
        throw std::invalid_argument("download_chunk_size must be a whole number of at least 1");
      }
      download_chunk_size = value.get<std::uint64_t>();
    } else if (key == "expires_in") {
      expires_in = value.get<std::int64_t>();
    } else if (key == "refresh_token_expires_in") {
      // Null and a whole number are the two accepted forms, matching what to_json writes for this
      // member.
      refresh_token_expires_in =
          value.is_null() ? std::nullopt : std::optional(value.get<std::int64_t>());
    } else if (key == "signed_url_seconds") {
      signed_url_seconds = value.get<std::int64_t>();
    } else if (key == "min_part_size") {
      min_part_size = value.get<std::uint64_t>();
    } else if (key == "discard_part_bodies") {
      discard_part_bodies = value.get<bool>();
    } else if (key == "authorize_error") {
      authorize_error = value.get<std::string>();
    } else if (key == "version_display_names") {
      std::string mode = value.get<std::string>();
      if (mode != "name" && mode != "stem") {
        throw std::invalid_argument("version_display_names must be name or stem");
      }
      version_display_names = mode;
    } else if (key == "create_answers") {
      std::string mode = value.get<std::string>();
      if (mode != "full" && mode != "abbreviated") {
        throw std::invalid_argument("create_answers must be full or abbreviated");
      }
      create_answers = mode;
    } else if (key == "first_byte_delay_ms") {
      // The range is checked on the 64-bit value before narrowing to int. So 5000000000 is
      // refused, not truncated.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::int64_t>() > 60000) {
        throw std::invalid_argument("first_byte_delay_ms must be a whole number from 0 to 60000");
      }
      first_byte_delay_ms = value.get<int>();
    } else if (key == "signed_transfer_rate") {
      if (!value.is_number_unsigned()) {
        throw std::invalid_argument(
            "signed_transfer_rate must be a whole number of bytes per second");
      }
      signed_transfer_rate = value.get<std::uint64_t>();
    } else if (key == "upload_session_seconds") {
      // Zero and negative lifetimes are refused.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 1) {
        throw std::invalid_argument("upload_session_seconds must be a whole number from 1");
      }
      upload_session_seconds = value.get<std::int64_t>();
    } else if (key == "corrupt_downloads") {
      std::string mode = value.get<std::string>();
      if (mode != "" && mode != "sha1" && mode != "bytes") {
        throw std::invalid_argument("corrupt_downloads must be \"\", sha1 or bytes");
      }
      corrupt_downloads = mode;
    } else if (key == "corrupt_offset") {
      if (!value.is_number_unsigned()) {
        throw std::invalid_argument("corrupt_offset must be a whole number of bytes");
      }
      corrupt_offset = value.get<std::uint64_t>();
    } else {
      // An unknown or misspelled key is an error rather than being ignored, so a test cannot
      // silently set nothing.
      throw std::invalid_argument("unknown config member '" + key + "'");
    }
  }
}

Emulator::Emulator(Store& store) : store_(store) {
  // Large transfers and slow test steps must not trip the library's 5-second defaults.
  // Headers and body of an answer go out in separate writes; with Nagle's algorithm the body
  // waits for the client's delayed acknowledgement of the headers (up to 40 ms per request).
  server_.set_tcp_nodelay(true);
  server_.set_read_timeout(std::chrono::seconds(120));
  server_.set_write_timeout(std::chrono::seconds(120));
  // A kept-alive connection serves up to 1000 requests before the server closes it.
  server_.set_keep_alive_max_count(1000);
  // What faults_.before returns decides whether the library goes on to route the request or treats
  // it as already answered.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return faults_.before(req, res);
  });
  // Runs when an answer is ready, before its first byte is written: the faults that break an
  // answer, then the modelled round trip.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    faults_.after(req, res);
    // Admin answers still pass through faults_.after, but they skip the modelled delay so test
    // set-up stays fast.
    if (req.path.rfind("/__admin/", 0) == 0) return;
    // config() returns a copy, so no lock is held during the sleep.
    if (const int delay = config().first_byte_delay_ms; delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
  });
  // Each connection holds a worker thread while it stays open: room for many parallel
  // transfers beside the keep-alive connections of earlier clients.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_logger(
      [this](const httplib::Request& req, const httplib::Response& res) { faults_.log(req, res); });
  // Any exception that escapes a route becomes a 500 whose "reason" is its message. This includes
  // the std::invalid_argument thrown by paged or signed_lifetime. An exception not derived from
  // std::exception keeps "internal error".
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "internal error";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(Json({{"reason", what}}).dump(), "application/json");
      });
  add_routes();
  // load_uploads fills uploads_ and its related maps, which are kept under store_.storage_mutex,
  // so it runs with that lock held as the header requires.
  std::lock_guard lock(store_.storage_mutex);
  load_uploads();
}

void Emulator::add_routes() {
  // One line per route. The library tries the routes of a method in this order, and a pattern
  // must match the whole path.
  const Route routes[] = {
      {"GET", "/authentication/v2/authorize", &Emulator::authorize},
      {"POST", "/authentication/v2/token", &Emulator::issue_token},

      {"GET", "/project/v1/hubs", &Emulator::list_hubs},
      {"GET", R"(/project/v1/hubs/([^/]+)/projects)", &Emulator::list_projects},
      {"GET", R"(/project/v1/hubs/([^/]+)/projects/([^/]+))", &Emulator::get_project},
      {"GET", R"(/project/v1/hubs/([^/]+)/projects/([^/]+)/topFolders)",
       &Emulator::list_top_folders},
      {"GET", R"(/data/v1/projects/([^/]+)/folders/([^/]+)/contents)",
       &Emulator::list_folder_contents},
      {"GET", R"(/data/v1/projects/([^/]+)/items/([^/]+))", &Emulator::get_item},
      {"GET", R"(/data/v1/projects/([^/]+)/versions/([^/]+))", &Emulator::get_version},
      {"POST", R"(/data/v1/projects/([^/]+)/storage)", &Emulator::create_storage},
      {"POST", R"(/data/v1/projects/([^/]+)/versions)", &Emulator::create_version},
      {"POST", R"(/data/v1/projects/([^/]+)/items)", &Emulator::create_item},

      {"GET", R"(/oss/v2/buckets/([^/]+)/objects/(.+)/signeds3download)",
       &Emulator::signed_download_urls},
      {"GET", R"(/__signed/download/([0-9a-f]+))", &Emulator::serve_signed_download},
      {"GET", R"(/oss/v2/signedresources/([0-9a-f-]+))", &Emulator::serve_signed_download},
      {"GET", R"(/oss/v2/buckets/([^/]+)/objects/(.+)/signeds3upload)",
       &Emulator::signed_upload_urls},
      {"PUT", R"(/__signed/upload/([0-9a-f]+))", &Emulator::receive_signed_part},
      {"POST", R"(/oss/v2/buckets/([^/]+)/objects/(.+)/signeds3upload)",
       &Emulator::complete_upload},
      {"GET", R"(/oss/v2/buckets/([^/]+)/objects/(.+)/details)", &Emulator::object_details},

      {"GET", "/__admin/config", &Emulator::get_config},
      {"POST", "/__admin/config", &Emulator::merge_config},
      {"POST", "/__admin/reset", &Emulator::reset},
      {"GET", "/__admin/held", &Emulator::count_held},
      {"POST", "/__admin/held", &Emulator::release},
      {"GET", "/__admin/faults", &Emulator::list_faults},
      {"POST", "/__admin/faults", &Emulator::add_fault},
      {"DELETE", "/__admin/faults", &Emulator::clear_faults},
      {"GET", "/__admin/requests", &Emulator::list_requests},
      {"DELETE", "/__admin/requests", &Emulator::clear_requests},
      {"POST", "/__admin/items/hidden", &Emulator::set_item_hidden},
      {"POST", "/__admin/redirect_uris", &Emulator::set_redirect_uris},
      {"POST", "/__admin/tokens", &Emulator::issue_test_tokens},
      {"POST", "/__admin/tokens/expire", &Emulator::expire_tokens},
      {"POST", "/__admin/tokens/revoke", &Emulator::revoke_tokens},
      {"GET", "/__admin/state", &Emulator::get_state},
      {"POST", "/__admin/uploads/expire", &Emulator::expire_uploads},
  };
  // Routes are registered in the table's order. Each object-key pattern uses (.+), so keys
  // containing slashes still reach the handler.
  for (const Route& route : routes) add_route(route);
}

// Turns one table line into a library registration, choosing the overload by the variant's
// alternative. Every lambda captures `this` and the member pointer. A bad line throws
// std::logic_error inside the constructor, so a mistake in the table shows at start-up, not at
// request time.
void Emulator::add_route(const Route& route) {
  const std::string_view method = route.method;
  if (const auto* handler = std::get_if<StreamingHandler>(&route.handler)) {
    // A streaming handler is accepted only for PUT; any other method is refused.
    if (method != "PUT") throw std::logic_error("streaming routes take PUT only");
    server_.Put(route.pattern, [this, member = *handler](const Request& req, Response& res,
                                                         const httplib::ContentReader& reader) {
      if (FaultLayer::answers_instead()) {
        // The body is read and dropped, so the connection stays in step.
        reader([](const char*, std::size_t length) {
          add_streamed_bytes(length);
          return true;
        });
        FaultLayer::answer(req, res);
        return;
      }
      (this->*member)(req, res, reader);
    });
    return;
  }
  // The library has read the body by now; a fault left for this point answers instead.
  auto bound = [this, member = std::get<Handler>(route.handler)](const Request& req,
                                                                 Response& res) {
    // FaultLayer::answer returns true when it has written the answer itself; then the route's
    // member is not called.
    if (!FaultLayer::answer(req, res)) (this->*member)(req, res);
  };
  if (method == "GET") {
    server_.Get(route.pattern, bound);
  } else if (method == "POST") {
    server_.Post(route.pattern, bound);
  } else if (method == "PUT") {
    server_.Put(route.pattern, bound);
  } else if (method == "DELETE") {
    server_.Delete(route.pattern, bound);
  } else {
    throw std::logic_error(std::string("no such method in the route table: ") + route.method);
  }
}

int Emulator::bind(int port) {
  // Registered before binding so the library hands over the listening socket it creates. The
  // socket is recorded in listen_socket_ for the backlog change below, while keeping the library's
  // default options.
  server_.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_socket_ = sock;
  });
  int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                        : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound > 0) origin_ = "http://127.0.0.1:" + std::to_string(bound);
  // The library listens with a backlog of 5: a client opening several connections at once (a
  // batch's workers) would see a SYN dropped and wait a whole second for its retransmission,
  // which a service's front end never makes it do.
  if (bound > 0 && listen_socket_ != INVALID_SOCKET) ::listen(listen_socket_, SOMAXCONN);
  return bound;
}

// Returns a copy taken under config_mutex_, so a handler works from one consistent set of switches
// even if merge_config changes them meanwhile.
Config Emulator::config() {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void Emulator::send_json(httplib::Response& res, int status, const Json& doc,
                         const std::string& content_type) {
  res.status = status;
  res.set_content(doc.dump(), content_type);
}

// Missing or non-Bearer headers give AUTH-001, and unknown or expired tokens give AUTH-006. Each
// failure answers 401 with WWW-Authenticate: Bearer. The Token is returned by value because the
// auth lock ends on return.
std::optional<Token> Emulator::require_token(const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("Authorization");
  auto fail = [&](const std::string& message, const std::string& code) {
    send_json(
        res, 401,
        {{"developerMessage", message},
         {"moreInfo", "https://aps.autodesk.com/en/docs/oauth/v2/developers_guide/error_handling/"},
         {"errorCode", code}},
        "application/json");
    res.set_header("WWW-Authenticate", "Bearer");
    return std::nullopt;
  };
  if (header.empty()) return fail("Authorization header is missing.", "AUTH-001");
  // The prefix match is case-sensitive: "bearer abc" is refused.
  if (header.rfind("Bearer ", 0) != 0) {
    return fail("The Authorization header must carry a Bearer token.", "AUTH-001");
  }
  // Skips the seven characters of "Bearer ", so "Bearer abc" yields "abc".
  std::string value = header.substr(7);
  std::lock_guard lock(store_.auth_mutex);
  const Token* token = store_.find_access_token(value);
  if (!token) return fail("The access token provided is invalid.", "AUTH-006");
  // A token whose expires_at equals the current second already counts as expired.
  if (token->expires_at <= now_seconds()) {
    return fail("The access token provided has expired.", "AUTH-006");
  }
  return *token;
}

// origin_ stays empty until bind succeeds, so before that a link is just its path and query.
std::string Emulator::link(const std::string& path_and_query) const {
  return origin_ + path_and_query;
}

// A non-zero signed_url_seconds wins outright, including negative values. Otherwise
// minutesExpiration, default 2, becomes seconds: no parameter gives 120, and "15" gives 900.
std::int64_t Emulator::signed_lifetime(const httplib::Request& req) {
  Config c = config();
  if (c.signed_url_seconds != 0) return c.signed_url_seconds;
  std::int64_t minutes = 2;
  if (req.has_param("minutesExpiration")) {
    try {
      // stoll reads leading digits, so "5abc" counts as 5. Text with no leading number throws, and
      // becomes 0, which the range check refuses.
      minutes = std::stoll(req.get_param_value("minutesExpiration"));
    } catch (const std::exception&) {
      minutes = 0;
    }
    if (minutes < 1 || minutes > 60)
      throw std::invalid_argument("minutesExpiration must be 1 to 60");
  }
  return minutes * 60;
}

// Returns one JSON:API page of `all` with self, first, and, where they apply, prev and next links.
// `extra`, when not null, becomes "included".
Json Emulator::paged(const httplib::Request& req, const std::vector<Json>& all, Json extra) {
  Config c = config();
  int limit = c.page_size;
  long page = 0;
  // A non-numeric value makes stoi or stol throw, which the exception handler turns into a 500.
  if (req.has_param("page[limit]")) limit = std::stoi(req.get_param_value("page[limit]"));
  if (req.has_param("page[number]")) page = std::stol(req.get_param_value("page[number]"));
  // The 1 to 200 range is checked before the cap, so page[limit]=200 is accepted and then cut to
  // page_cap.
  if (limit < 1 || limit > 200 || page < 0) {
    throw std::invalid_argument("page[number] and page[limit] are out of range");
  }
  if (c.page_cap > 0) limit = std::min(limit, c.page_cap);
  // Links keep the request's own query, in its order, less the page number.
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string kept;
  auto keep = [&](std::string_view name, std::string_view value) {
    if (name != "page[number]")
      kept += encode_component(name) + "=" + encode_component(value) + "&";
  };
  // Strict parsing decodes each parameter with '+' read as a space. Each is then re-encoded by
  // encode_component, so "a+b" comes back as "a%20b" and "page[limit]" as "page%5Blimit%5D".
  if (const auto target = boost::urls::parse_origin_form(req.target)) {
    for (const auto& param : target->params(boost::urls::encoding_opts(true, false, false))) {
      // Skips empty segments such as the gap in "a=1&&b=2", which have neither key nor value.
      if (!param.key.empty() || param.has_value) keep(param.key, param.value);
    }
  } else {
    // A target that is not a strict URL (raw brackets, as some clients send them): the
    // library's own lenient decoding, ordered by name.
    for (const auto& [name, value] : req.params) keep(name, value);
  }
  auto href = [&](long number, bool next) {
    // `kept` ends in '&' when non-empty, and the page number is always appended last.
    std::string target = path + "?" + kept + "page%5Bnumber%5D=" + std::to_string(number);
    if (!next || c.next_links == "absolute") return link(target);
    if (c.next_links == "relative") return target;
    if (c.next_links == "bare") return target.substr(1);
    if (c.next_links == "query") return target.substr(target.find('?'));
    // "foreign": this service under another host name, so that a client that follows the link
    // shows up in the request log with that Host.
    return "http://localhost:" + origin_.substr(origin_.rfind(':') + 1) + target;
  };
  Json doc = {{"jsonapi", {{"version", "1.0"}}}, {"links", Json::object()}};
  doc["links"]["self"] = {{"href", href(page, false)}};
  doc["links"]["first"] = {{"href", href(0, false)}};
  if (page > 0) doc["links"]["prev"] = {{"href", href(page - 1, false)}};
  // With 120 items and limit 50, page 1 begins at 50 and has a next link because 100 < 120; it
  // holds items 50 to 99. Page 2 begins at 100 with no next link, since 150 is not below 120, and
  // holds items 100 to 119. A page past the end has an empty data array.
  std::size_t begin = static_cast<std::size_t>(page) * static_cast<std::size_t>(limit);
  if (begin + static_cast<std::size_t>(limit) < all.size()) {
    doc["links"]["next"] = {{"href", href(page + 1, true)}};
  }
  doc["data"] = Json::array();
  for (std::size_t i = begin; i < all.size() && i < begin + static_cast<std::size_t>(limit); ++i) {
    doc["data"].push_back(all[i]);
  }
  if (!extra.is_null()) doc["included"] = std::move(extra);
  return doc;
}

}  // namespace aps_emulator
