// The authorised-request core: tokens through the shared gate, the error mapping, paths and
// page links, and the paging of listings.
#include "autodesk/aps_session.h"

#include <unicode/ucnv.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/find.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <atomic>
#include <locale>

#include "common/diagnostics.h"
#include "common/escape_controls.h"
#include "common/text.h"
#include "common/error.h"

namespace ferntide {

using jsonapi::malformed;
using jsonapi::optional;
using jsonapi::optional_object;

namespace {

// The charset parameter of a Content-Type header, or "".
std::string charset_of(const std::optional<std::string>& content_type) {
  if (!content_type) return "";
  const auto found =
      boost::algorithm::ifind_first(*content_type, "charset=", std::locale::classic());
  if (found.empty()) return "";
  std::string value(found.end(), content_type->end());
  value = value.substr(0, value.find(';'));
  std::erase(value, '"');
  std::erase(value, ' ');
  return value;
}

// The body as UTF-8 text, decoded from the declared charset (UTF-8 when none or unknown).
std::string body_text(const HttpResponse& response) {
  const std::string charset = charset_of(response.header("Content-Type"));
  if (charset.empty() || unicode_lower(charset) == "utf-8" || unicode_lower(charset) == "utf8") {
    return to_valid_utf8(response.body);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::string out(response.body.size() * 4 + 4, '\0');
  const int32_t n =
      ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   response.body.data(), static_cast<int32_t>(response.body.size()), &status);
  if (U_FAILURE(status)) return to_valid_utf8(response.body);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Json checked_json(const HttpResponse& response) {
  require_success(response);
  try {
    return parse_json_bounded(response.body);
  } catch (const Json::parse_error& e) {
    malformed("the body is not JSON (" + failure_message(e) + ")");
  } catch (const JsonDepthError& e) {
    malformed(std::string("the body is not usable JSON (") + e.what() + ")");
  }
}

void throw_for_status(const HttpResponse& response, std::string_view signed_url) {
  std::string message = escape_controls(trim_unicode(body_text(response)));
  if (!signed_url.empty()) message = without_signed_parts(std::move(message), signed_url);
  if (message.empty()) message = "HTTP " + std::to_string(response.status);
  RpcError error(JSONRPC_INTERNAL_ERROR, std::move(message));
  error.kind = failure_kind_for_status(response.status);
  throw error;
}

void require_success(const HttpResponse& response, std::string_view signed_url) {
  if (!succeeded(response)) throw_for_status(response, signed_url);
}

std::string percent_encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

namespace {

// What a list id keeps as written. The list paths take ids as the service gives them, so this
// is wider than Boost.URL's path characters: only what could leave the segment or change the
// request is escaped, and other bytes (UTF-8 included) stay raw.
struct ListSegmentChars {
  constexpr bool operator()(char c) const noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F && c != '/' && c != '?' && c != '#' && c != '%' &&
           c != '\\';
  }
};

}  // namespace

std::string list_path_segment(std::string_view id) {
  // A whole "." or ".." would be removed as a dot segment and move the request up the path.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return boost::urls::encode(id, ListSegmentChars{});
}

namespace {

// Scheme, host and port of an absolute URL, lower-cased, with the scheme's default port filled in.
std::string origin_key(boost::urls::url_view url) {
  std::string key(url.scheme());
  key += "://";
  key += url.encoded_host();
  boost::algorithm::to_lower(key, std::locale::classic());
  if (url.port().empty()) {
    return key + (url.scheme_id() == boost::urls::scheme::https ? ":443" : ":80");
  }
  // A port out of range stays as written, so it can match nothing.
  return key + ":" +
         (url.port_number() != 0 ? std::to_string(url.port_number()) : std::string(url.port()));
}

}  // namespace

std::string resolve_service_link(const std::string& origin, const std::string& page_url,
                                 const std::string& href) {
  const auto reference = boost::urls::parse_uri_reference(href);
  if (!reference) malformed("'links.next.href' is not a URL");
  // A path without a leading slash ("data/v1/...") is how the service writes a path from the
  // API root; resolved against the page's own path it would land inside the folder's path.
  const bool root_relative = !reference->has_scheme() && !reference->has_authority() &&
                             !reference->is_path_absolute() && !reference->path().empty();
  const std::string base_text = root_relative ? origin + "/" : page_url;
  const auto base = boost::urls::parse_absolute_uri(base_text);
  if (!base) malformed("the page URL '" + base_text + "' is not absolute");
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) {
    malformed("'links.next.href' cannot be resolved");
  }
  target.remove_fragment();
  const auto api = boost::urls::parse_absolute_uri(origin);
  // The bearer token goes with every page request: it must never leave the API's origin.
  if (!api || target.has_userinfo() || origin_key(target) != origin_key(*api)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "The listing's next-page link leads to " +
                                               origin_key(target) + ", not to the APS API at " +
                                               origin + "; it was not followed.");
  }
  return std::string(target.buffer());
}

ApsSession::ApsSession(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
                       TransferOptions options, RetryPolicy retry)
    : auth_(auth),
      transport_(transport),
      http_(std::move(transport), std::move(retry)),
      options_(std::move(options)) {
  static std::atomic<std::uint64_t> sessions{0};
  serial_ = ++sessions;
  options_.connections = usable_parallel_connections(options_.connections);
}

std::unique_ptr<ApsSession> ApsSession::sibling() const {
  std::shared_ptr<HttpTransport> another = transport_->another();
  if (!another) return nullptr;
  auto session = std::make_unique<ApsSession>(auth_, std::move(another), options_,
                                              http_.retry_policy());
  session->token_gate_ = token_gate_;
  session->sibling_ = true;
  return session;
}

std::optional<HttpClient> ApsSession::worker_client(RetryPolicy retry) const {
  std::shared_ptr<HttpTransport> another = transport_->another();
  if (!another) return std::nullopt;
  return HttpClient(std::move(another), std::move(retry));
}

HttpResponse ApsSession::authorised_request(const std::string& method, const std::string& url,
                                            const HttpFields& headers, const std::string& body,
                                            const std::string& content_type,
                                            const std::function<bool(const HttpResponse&)>& whole) {
  auto send = [&](const std::string& token) {
    HttpFields all = {{"Authorization", "Bearer " + token}};
    all.insert(all.end(), headers.begin(), headers.end());
    try {
      return method == "GET" ? http_.get(url, all, reads_stopped_, whole)
                             : http_.send(method, url, all, body, content_type);
    } catch (const TransportError& e) {
      NoAnswerError error(JSONRPC_INTERNAL_ERROR, e.what());
      error.kind = e.kind();
      throw error;
    }
  };
  const std::string token = current_token();
  HttpResponse response = send(token);
  if (response.status == 401) response = send(replacement_token(token));
  return response;
}

// A thread's turn at the token gate: waits for the turn while another thread has it, a tick at
// a time so that this session's stop is seen, and gives it up when it goes.
class ApsSession::GateTurn {
 public:
  GateTurn(TokenGate& gate, const CallStop* stop) : gate_(gate), lock_(gate.mutex) {
    while (gate_.busy) {
      gate_.free.wait_for(lock_, TICK);
      if (stop) stop->check();
    }
    gate_.busy = true;
  }
  ~GateTurn() {
    if (!lock_.owns_lock()) lock_.lock();
    gate_.busy = false;
    lock_.unlock();
    gate_.free.notify_all();
  }
  GateTurn(const GateTurn&) = delete;
  GateTurn& operator=(const GateTurn&) = delete;

  // The gate's fields may be read and written while the lock is held; `auth_` is used without it.
  void release_lock() { lock_.unlock(); }
  void take_lock() { lock_.lock(); }

 private:
  static constexpr std::chrono::milliseconds TICK{50};
  TokenGate& gate_;
  std::unique_lock<std::mutex> lock_;
};

std::string ApsSession::current_token() {
  GateTurn turn(*token_gate_, stop_);
  const auto now = std::chrono::steady_clock::now();
  if (sibling_ && !token_gate_->token.empty() && now - token_gate_->given < SIBLING_TOKEN_REUSE) {
    return token_gate_->token;
  }
  turn.release_lock();
  // A worker's client never signs in through the browser: its window belongs to the thread
  // that serves the viewer.
  std::string token = auth_.ensure_access_token(
      noop_progress, sibling_ ? BrowserSignIn::elsewhere : BrowserSignIn::here);
  turn.take_lock();
  token_gate_->token = token;
  token_gate_->given = now;
  return token;
}

std::string ApsSession::replacement_token(const std::string& rejected) {
  GateTurn turn(*token_gate_, stop_);
  // Another thread that saw the same token refused has replaced it already.
  if (sibling_ && !token_gate_->token.empty() && token_gate_->token != rejected) {
    return token_gate_->token;
  }
  turn.release_lock();
  std::string token = auth_.replace_rejected_token(
      rejected, noop_progress, sibling_ ? BrowserSignIn::elsewhere : BrowserSignIn::here);
  turn.take_lock();
  token_gate_->token = token;
  token_gate_->given = std::chrono::steady_clock::now();
  return token;
}

Json ApsSession::get_json(const std::string& url, const std::string& what,
                          const std::function<void(const Json&)>& check) {
  Json parsed;
  std::exception_ptr broken;  // why the last 2xx answer was unusable
  const auto whole = [&](const HttpResponse& response) {
    broken = nullptr;
    try {
      parsed = checked_json(response);
      if (check) check(parsed);
      return true;
    } catch (const std::exception&) {
      broken = std::current_exception();
      return false;
    }
  };
  require_success(authorised_request("GET", url, {}, {}, {}, whole));
  if (!broken) return parsed;
  try {
    std::rethrow_exception(broken);
  } catch (const MalformedAnswerError& e) {
    if (what.empty()) throw;
    throw MalformedAnswerError(broken_answer_text(what, e));
  }
}

std::string broken_answer_text(const std::string& what, const std::exception& e) {
  std::string reason = e.what();
  constexpr std::string_view lead = "Malformed APS answer: ";
  if (reason.starts_with(lead)) reason.erase(0, lead.size());
  while (reason.ends_with('.')) reason.pop_back();
  return "The service's answer to the " + what + " was cut off or malformed (" + reason + ").";
}

void ApsSession::collect_pages(const std::string& first_url,
                               const std::function<void(const Json&)>& on_page,
                               const std::string& what,
                               const std::function<void(const Json&)>& check) {
  std::string url = first_url;
  const std::string origin = api_origin();
  while (true) {
    const Json answer = get_json(url, what, check);
    on_page(answer);
    const Json& links = optional_object(answer, "links", "");
    const Json& next = optional_object(links, "next", "links");
    static const Json null_value;
    const Json& href = optional(next, "href", "links.next", null_value);
    if (is_blank(href)) break;
    if (!href.is_string()) malformed("'links.next.href' is not a string");
    std::string next_url = resolve_service_link(origin, url, href.get<std::string>());
    // A page that names itself as the next one would be read forever.
    if (next_url == url) malformed("'links.next.href' names the page that carried it");
    url = std::move(next_url);
  }
}

}  // namespace ferntide
