// The libcurl transport, the request shapes over any transport, and the APS API origin.
#include "autodesk/http_client.h"

#include <curl/curl.h>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <locale>
#include <mutex>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "common/error.h"
#include "common/text.h"

namespace ferntide {

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

constexpr std::string_view kSignedResources = "/signedresources/";
constexpr std::string_view kLeftOut = "\u2026";

void replace_all(std::string& text, std::string_view secret) {
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kLeftOut.size())) {
    text.replace(at, secret.size(), kLeftOut);
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What happened to a request, in words the user reads before curl's own detail.
const char* what_happened(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the service's address could not be found";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's address could not be found";
    case CURLE_COULDNT_CONNECT:
      return "the service could not be reached";
    case CURLE_GOT_NOTHING:
      return "the connection closed without an answer";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2_STREAM:
      return "the connection broke";
    case CURLE_PARTIAL_FILE:
      return "the answer was cut off";
    case CURLE_OPERATION_TIMEDOUT:
      return "nothing arrived for too long";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return "a secure connection could not be made";
    default:
      return "it could not be completed";
  }
}

std::string env_value(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// Whether no_proxy names `host`: "*" names every host, an entry names itself and the hosts under
// it (with or without a leading dot), compared without regard to ASCII case.
bool excluded_from_proxy(std::string_view host, std::string_view no_proxy) {
  const std::string wanted = boost::algorithm::to_lower_copy(std::string(host), std::locale::classic());
  std::size_t at = 0;
  while (at <= no_proxy.size()) {
    const std::size_t end = std::min(no_proxy.find(',', at), no_proxy.size());
    std::string entry(trim_ascii(no_proxy.substr(at, end - at)));
    at = end + 1;
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // An IPv6 entry comes with or without its brackets.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    boost::algorithm::to_lower(entry, std::locale::classic());
    if (entry.empty()) continue;
    if (wanted == entry) return true;
    if (wanted.size() > entry.size() && wanted.ends_with(entry) &&
        wanted[wanted.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ProxyChoice> proxy_for(std::string_view url) {
  const auto target = boost::urls::parse_uri(url);
  if (!target) return std::nullopt;
  std::string host(target->encoded_host_address());
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (excluded_from_proxy(host, env_value("no_proxy", "NO_PROXY"))) return std::nullopt;
  std::string value = target->scheme_id() == boost::urls::scheme::https
                          ? env_value("https_proxy", "HTTPS_PROXY")
                          : env_value("http_proxy", "HTTP_PROXY");
  if (value.empty()) value = env_value("all_proxy", "ALL_PROXY");
  if (value.empty()) return std::nullopt;
  ProxyChoice choice;
  choice.url = value;
  // libcurl takes a proxy without a scheme as http, on port 1080 when none is given.
  const std::string full = value.find("://") == std::string::npos ? "http://" + value : value;
  const auto proxy = boost::urls::parse_uri(full);
  if (!proxy || proxy->encoded_host().empty()) {
    // Unreadable here, so never shown: libcurl gives its own failure.
    choice.host_port = "(the configured proxy)";
    choice.secrets.push_back(value);
    return choice;
  }
  std::string port(proxy->port());
  if (port.empty()) port = proxy->scheme_id() == boost::urls::scheme::https ? "443" : "1080";
  choice.host_port = std::string(proxy->encoded_host()) + ":" + port;
  if (proxy->has_userinfo()) {
    choice.secrets.emplace_back(proxy->encoded_userinfo());
    choice.secrets.push_back(proxy->userinfo());
    if (proxy->has_password()) {
      choice.secrets.emplace_back(proxy->encoded_password());
      choice.secrets.push_back(proxy->password());
    }
  }
  return choice;
}

std::string url_for_message(std::string_view url) {
  std::string shown(url.substr(0, url.find_first_of("?#")));
  const auto at = shown.find(kSignedResources);
  if (at != std::string::npos) {
    shown.resize(at + kSignedResources.size());
    shown += kLeftOut;
  }
  return shown;
}

std::string without_signed_parts(std::string text, std::string_view url) {
  std::vector<std::string> secrets;
  const auto query_at = url.find('?');
  if (query_at != std::string_view::npos) {
    const std::string_view query = url.substr(query_at + 1, url.find('#', query_at) - query_at - 1);
    secrets.emplace_back(query);
    // Each value as sent and as decoded; short ones ("US") are no secret and too common to cut.
    if (const auto params = boost::urls::parse_query(query)) {
      for (const auto& param : *params) {
        if (param.value.size() < 8) continue;
        secrets.emplace_back(param.value.data(), param.value.size());
        secrets.push_back(param.value.decode());
      }
    }
  }
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  const auto id_at = path.find(kSignedResources);
  if (id_at != std::string_view::npos) {
    const std::string_view id = path.substr(id_at + kSignedResources.size());
    if (!id.empty()) secrets.emplace_back(id);
  }
  // The longest first, so that a value inside the query is not cut out of it before the query.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (!secret.empty()) replace_all(text, secret);
  }
  return text;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::algorithm::iequals(key, name, std::locale::classic())) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> HttpResponse::content_length() const {
  const auto value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  const auto n = decimal_digits(*value);
  if (!n || *n > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// What one call needs while curl runs it; curl's callbacks reach it through their user pointer.
struct CurlTransport::Transfer {
  std::string method;
  std::string url;
  const HttpFields* headers = nullptr;
  std::string content_type;

  // Request body, held in memory.
  const std::string* body = nullptr;
  std::uint64_t upload_length = 0;
  std::uint64_t uploaded = 0;
  const std::function<void(std::uint64_t)>* on_sent = nullptr;

  const HttpStreamHandler* stream = nullptr;
  const CallStop* stop = nullptr;
  bool head_delivered = false;

  HttpResponse response;
  std::exception_ptr callback_error;
  CURL* curl = nullptr;
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransport::Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the headers afresh.
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                   std::string(trim_ascii(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransport::Transfer*>(user);
  const size_t n = size * count;
  try {
    if (t->stream && !t->head_delivered) {
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
      t->head_delivered = true;
      if (t->response.status < 400 && t->stream->on_head) t->stream->on_head(t->response);
    }
    if (t->stream && t->response.status < 400 && t->stream->on_piece) {
      t->stream->on_piece(std::string_view(data, n));
    } else {
      t->response.body.append(data, n);
    }
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Asked by curl at every stage of a request, also while nothing moves (see run_transfer): the
// stop ends it with its own error, a stream handler's `stopped` with a TransportError, and an
// upload's `on_sent` hears how far the body went: what curl sent, not what it took into its
// buffer.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<CurlTransport::Transfer*>(user);
  try {
    if (t->stop) t->stop->check();
    if (t->stream && t->stream->stopped && t->stream->stopped()) return 1;
    if (t->on_sent && *t->on_sent) {
      (*t->on_sent)(static_cast<std::uint64_t>(std::max<curl_off_t>(sent, 0)));
    }
    return 0;
  } catch (...) {
    t->callback_error = std::current_exception();
    return 1;
  }
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<CurlTransport::Transfer*>(user);
  try {
    const std::uint64_t left = t->upload_length - t->uploaded;
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
    if (want == 0) return 0;
    std::memcpy(buffer, t->body->data() + t->uploaded, want);
    t->uploaded += want;
    return want;
  } catch (...) {
    t->callback_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// curl sends a request again on a fresh connection when the kept-alive one it chose turns out
// closed by the server; it rewinds the body first, and without a way to fails the transfer
// ("necessary data rewind wasn't possible"). A body in memory rewinds to any offset.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<CurlTransport::Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t->upload_length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->uploaded = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

namespace {

#ifdef SOCK_CLOEXEC
// Connections are close-on-exec, which libcurl does not ask for: a browser started during a
// sign-in would otherwise hold them open for as long as it runs.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}
#endif

// Runs the transfer as curl_easy_perform() would, but wakes at least every 100 ms while
// nothing moves (curl_easy_perform waits up to a second), so that the progress callback, and with
// it a stream handler's `stopped`, is asked that often.
CURLcode run_transfer(CURLM* multi, CURL* curl) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  int running = 1;
  CURLMcode status = CURLM_OK;
  while (status == CURLM_OK) {
    status = curl_multi_perform(multi, &running);
    if (status != CURLM_OK || running == 0) break;
    status = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  CURLcode rc = CURLE_FAILED_INIT;
  if (status != CURLM_OK) rc = status == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) rc = message->data.result;
  }
  curl_multi_remove_handle(multi, curl);
  return rc;
}

}  // namespace

CurlTransport::CurlTransport(std::chrono::seconds timeout) : timeout_(timeout) {
  global_init();
  curl_ = curl_easy_init();
  if (!curl_) throw TransportError("Cannot create an HTTP client (curl_easy_init failed).");
  multi_ = curl_multi_init();
  if (!multi_) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    throw TransportError("Cannot create an HTTP client (curl_multi_init failed).");
  }
}

CurlTransport::~CurlTransport() {
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::shared_ptr<HttpTransport> CurlTransport::another() const {
  return std::make_shared<CurlTransport>(timeout_);
}

HttpResponse CurlTransport::perform(const HttpRequest& request) {
  Transfer t;
  t.method = request.method;
  t.url = request.url;
  t.headers = &request.headers;
  t.content_type = request.content_type;
  if (request.body) t.body = &*request.body;
  t.on_sent = &request.on_sent;
  if (request.stream) t.stream = &*request.stream;
  t.stop = request.stop;
  // Stopped before it started: nothing is sent.
  if (t.stop) t.stop->check();

  CURL* curl = static_cast<CURL*>(curl_);
  // Reset keeps the connection cache: only the options of the previous call go.
  curl_easy_reset(curl);
  t.curl = curl;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#ifdef SOCK_CLOEXEC
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
#endif
  if (request.fresh_connection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  // The proxy is chosen here rather than by libcurl, so that a failure can name it; an empty
  // one is a direct connection, whatever the environment says.
  const std::optional<ProxyChoice> proxy = proxy_for(t.url);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
  if (proxy) {
    // Office proxies ask for NTLM or Negotiate more often than for Basic.
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    // Without credentials in the proxy's URL, an empty user lets Negotiate use the user's own
    // Kerberos ticket where libcurl was built with it.
    if (proxy->secrets.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_.count()));
  // An inactivity limit, not a total one: abort when less than a byte per second moved over
  // the whole time-out.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const bool watched = request.on_sent != nullptr;
  if (t.stop || (t.stream && t.stream->stopped) || (t.body && watched)) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  curl_slist* header_list = nullptr;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list, line.c_str());
    if (!next) {
      curl_slist_free_all(header_list);
      throw std::bad_alloc();
    }
    header_list = next;
  };
  if (t.headers) {
    for (const auto& [name, value] : *t.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  if (!t.content_type.empty()) {
    add_header("Content-Type: " + t.content_type);
  } else if (t.body) {
    // "Name:" drops a header that curl would add itself: a form type for any in-memory body.
    add_header("Content-Type:");
  }
  // Never wait for a 100 Continue that a server may not send.
  add_header("Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

  if (t.body && watched) t.upload_length = t.body->size();
  if (t.body && watched) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.upload_length));
    if (t.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  } else if (t.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t.body->data());
    if (t.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  } else if (t.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }

  const CURLcode rc = run_transfer(static_cast<CURLM*>(multi_), curl);
  if (!t.head_delivered) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  long connect_status = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  curl_slist_free_all(header_list);
  // Leave no pointer into this frame behind in the handle.
  curl_easy_reset(curl);

  if (t.callback_error) std::rethrow_exception(t.callback_error);
  // A 407 on a request through the proxy (http) or on its tunnel (https) is the proxy's own.
  if (proxy && (connect_status == 407 || t.response.status == 407)) {
    throw TransportError("The proxy at " + proxy->host_port +
                             " asks for a sign-in that was not accepted. Put your user name and "
                             "password for it in the proxy setting (for example "
                             "https_proxy=http://user:password@host:port), or ask your "
                             "administrator.",
                         TransportFailure::other, FailureKind::proxy_sign_in);
  }
  if (rc != CURLE_OK) {
    if (proxy) {
      for (const std::string& secret : proxy->secrets) {
        if (!secret.empty()) replace_all(detail, secret);
      }
    }
    throw TransportError("The request " + t.method + " " + url_for_message(t.url) + " failed: " +
                             what_happened(rc) + " (" + without_signed_parts(detail, t.url) +
                             ").",
                         transport_failure_of_curl_code(rc));
  }
  if (t.stream && !t.head_delivered && t.response.status < 400 && t.stream->on_head) {
    // An empty body: the head still goes to the caller.
    t.head_delivered = true;
    t.stream->on_head(t.response);
  }
  return std::move(t.response);
}

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, RetryPolicy policy)
    : transport_(std::move(transport)), policy_(std::move(policy)) {}

HttpResponse HttpClient::perform(HttpRequest& request, RequestKind kind,
                                 const std::function<bool()>& repeatable_drop,
                                 const std::function<bool(const HttpResponse&)>& whole) {
  if (!request.stop) request.stop = stop_;
  // After a stall, the one more try goes on a connection of its own: the stalled one may be
  // stuck behind a proxy or a half-open socket.
  std::optional<HttpRequest> after_stall;
  for (int tries = 1;; ++tries) {
    std::optional<std::chrono::milliseconds> wait;
    try {
      HttpResponse response = transport_->perform(after_stall ? *after_stall : request);
      if (whole && response.status >= 200 && response.status <= 299) {
        // A broken answer is a broken connection that the transport did not notice.
        if (whole(response) ||
            !repeatable_failure(TransportFailure::dropped_connection, kind)) {
          return response;
        }
        wait = policy_.wait_before_next_try(tries);
        if (!wait) return response;
      } else if (!repeatable_status(response.status, kind)) {
        return response;
      } else {
        wait = policy_.wait_before_next_try(tries, response.header("Retry-After"));
        if (!wait) return response;
      }
    } catch (const TransportError& e) {
      if (!repeatable_failure(e.failure(), kind)) throw;
      if (repeatable_drop && !repeatable_drop()) throw;
      if (e.failure() == TransportFailure::stalled) {
        if (after_stall) throw;
        after_stall = request;
        after_stall->fresh_connection = true;
      }
      wait = policy_.wait_before_next_try(tries);
      if (!wait) throw;
    }
    // A stopped request is not tried again: the one who stopped it waits for it to end.
    if (request.stream && request.stream->stopped && request.stream->stopped()) {
      throw TransportError(request.method + " stopped before its next try.");
    }
    if (request.stop && !policy_.sleep) {
      request.stop->wait(*wait);
    } else {
      policy_.pause(*wait);
      if (request.stop) request.stop->check();
    }
  }
}

HttpResponse HttpClient::get(const std::string& url, const HttpFields& headers,
                             const std::function<bool()>& stopped,
                             const std::function<bool(const HttpResponse&)>& whole) {
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  if (stopped) request.stream = HttpStreamHandler{{}, {}, stopped};
  return perform(request, RequestKind::safe, {}, whole);
}

HttpResponse HttpClient::get_streamed(const std::string& url, const HttpFields& headers,
                                      const HttpStreamHandler& handler) {
  // Once a body byte reached the handler, a new try would hand it the same bytes again: only
  // the caller can resume from where it is.
  bool piece_delivered = false;
  HttpStreamHandler counted = handler;
  counted.on_piece = [&](std::string_view piece) {
    piece_delivered = true;
    if (handler.on_piece) handler.on_piece(piece);
  };
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.stream = counted;
  return perform(request, RequestKind::safe, [&] { return !piece_delivered; });
}

HttpResponse HttpClient::send(const std::string& method, const std::string& url,
                              const HttpFields& headers, const std::string& body,
                              const std::string& content_type) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  request.body = body;
  request.content_type = content_type;
  const bool safe = method == "GET" || method == "PUT";
  request.fresh_connection = !safe;
  return perform(request, safe ? RequestKind::safe : RequestKind::creating);
}

HttpResponse HttpClient::post_form(const std::string& url, const HttpFields& fields,
                                   const HttpFields& headers) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = form_encode(fields);
  request.content_type = "application/x-www-form-urlencoded";
  request.fresh_connection = true;
  return perform(request, RequestKind::once);
}

HttpResponse HttpClient::put_body(const std::string& url, const HttpFields& headers,
                                  std::string& body,
                                  const std::function<void(std::uint64_t)>& on_sent) {
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers = headers;
  request.body = std::move(body);
  request.on_sent = on_sent;
  HttpResponse response = perform(request, RequestKind::safe);
  body = std::move(*request.body);
  return response;
}

std::string form_encode_component(std::string_view text) {
  // Only the unreserved characters stay, though a form could keep "*" and others as they are.
  return boost::urls::encode(text, boost::urls::unreserved_chars,
                             boost::urls::encoding_opts(/*space_as_plus=*/true));
}

std::string form_encode(const HttpFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode_component(name);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

std::string with_query(const std::string& url, const HttpFields& params) {
  if (params.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + form_encode(params);
}

std::string api_origin() {
  const char* env = std::getenv("APS_API_ORIGIN");
  if (!env || !*env) return DEFAULT_APS_API_ORIGIN;
  const std::string value = env;
  auto fail = [&]() -> std::string {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "APS_API_ORIGIN must be an https origin, or http on a loopback host "
                   "(127.0.0.1, ::1, localhost): '" +
                       value + "'.");
  };
  const auto parsed = boost::urls::parse_absolute_uri(value);
  if (!parsed) return fail();
  const auto& u = *parsed;
  if (u.has_userinfo() || u.has_query() || u.has_fragment() || u.host().empty()) return fail();
  if (!u.path().empty() && u.path() != "/") return fail();
  if (u.scheme_id() == boost::urls::scheme::http) {
    const std::string host = boost::algorithm::to_lower_copy(std::string(u.encoded_host_address()),
                                                             std::locale::classic());
    if (host != "127.0.0.1" && host != "::1" && host != "[::1]" && host != "localhost") {
      return fail();
    }
  } else if (u.scheme_id() != boost::urls::scheme::https) {
    return fail();
  }
  std::string origin = value;
  if (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace ferntide
