// The sign-in session: validity rules, refresh, and the browser sign-in with PKCE.
#include "autodesk/auth_session.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <locale>
#include <stdexcept>

#include "autodesk/browser.h"
#include "common/digest.h"
#include "common/error.h"
#include "common/escape_controls.h"
#include "common/text.h"

namespace ferntide {

namespace {

using namespace std::chrono;

// A token counts as usable only while more than this is left before its stored stamp. Since
// expiry_stamp already takes 30 seconds off, an access token with expires_in 3600 is used until 90
// seconds before the service's own end.
constexpr auto kValidityMargin = minutes(1);
// Subtracted from every lifetime before stamping, so the stored expiry lies 30 seconds before the
// end the service stated.
constexpr std::int64_t kExpiryMarginSeconds = 30;
// The refresh lifetime used when the token response leaves out refresh_token_expires_in: 1296000 =
// 15 × 86400 seconds.
constexpr std::int64_t kDefaultRefreshLifetime = 1296000;  // 15 days

// The phase name given to every progress report of the sign-in, exchange and refresh.
const char* const kPhase = "auth";

RpcError internal(const std::string& message) { return RpcError(JSONRPC_INTERNAL_ERROR, message); }

// A refused code or refresh token means signing in again; a busy or failing service does not.
RpcError token_refused(std::string message, long status) {
  // 400 and 401 become signed_out, so the caller asks for a new sign-in. Any other status, such as
  // 503, takes whatever kind failure_kind_for_status gives it.
  RpcError error(JSONRPC_INTERNAL_ERROR, std::move(message));
  error.kind = status == 400 || status == 401 ? FailureKind::signed_out
                                              : failure_kind_for_status(status);
  return error;
}


// A lifetime member as whole seconds: an integer, a number with a fraction (truncated toward
// zero), or a string holding a whole decimal number.
std::int64_t whole_seconds(const Json& value, const char* name) {
  // Declared to return int64_t so that each branch can write `return fail();`. It always throws,
  // naming the member.
  auto fail = [&]() -> std::int64_t {
    throw std::runtime_error(std::string("The token response's '") + name +
                             "' is not a whole number of seconds.");
  };
  // Unsigned values are checked first: a value above INT64_MAX would otherwise wrap to a negative
  // lifetime when cast.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail();
    return static_cast<std::int64_t>(v);
  }
  // Only signed integers reach this point, and negative ones pass. expiry_stamp bounds them later.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Truncation toward zero: 3599.9 gives 3599, and -0.5 gives 0.
    const double v = std::trunc(value.get<double>());
    // 9.0e18 lies below INT64_MAX (about 9.22e18), so the cast below cannot overflow. NaN and
    // infinities are refused.
    if (!std::isfinite(v) || std::fabs(v) >= 9.0e18) return fail();
    return static_cast<std::int64_t>(v);
  }
  // The string is trimmed of spaces and tabs, and one sign is allowed. " 3600 " gives 3600, "-5"
  // gives -5, and "1e3" fails wherever decimal_digits refuses it.
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    // At most 18 digits keeps the value below 10^18, so both the cast and the negation stay inside
    // int64_t.
    if (s.size() > 18) return fail();
    const auto v = decimal_digits(s);
    if (!v) return fail();
    return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
  }
  // null, booleans, objects and arrays are never lifetimes.
  return fail();
}

// `now` plus a lifetime minus the margin, as stamp text; a moment outside years 1..9999 fails.
std::string expiry_stamp(UtcTime now, std::int64_t lifetime, const char* name) {
  // 400 × 366 × 24 × 3600 × 25 = 316,224,000,000 seconds, about 10,000 years. Bounding the
  // lifetime first keeps the time-point addition below from overflowing.
  constexpr std::int64_t kLimit = 400LL * 366 * 24 * 3600 * 25;  // far beyond year 9999
  if (lifetime > kLimit || lifetime < -kLimit) {
    throw std::runtime_error(std::string("The token response's '") + name + "' is out of range.");
  }
  // Example: expires_in 3600 at 12:00:00 UTC stamps 12:59:30.
  const UtcTime when = now + seconds(lifetime - kExpiryMarginSeconds);
  // The year is read from the computed moment, so a huge negative lifetime fails here as well as a
  // huge positive one.
  const int year = static_cast<int>(year_month_day(floor<days>(when)).year());
  if (year < 1 || year > 9999) {
    throw std::runtime_error(std::string("The token response's '") + name + "' is out of range.");
  }
  return format_utc_stamp(when);
}

// Returns a reference into `payload`, valid only while the payload lives. token_from_payload
// copies it into the StoredToken before the payload goes away.
const std::string& required_string(const Json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end()) {
    throw std::runtime_error(std::string("The token response lacks '") + name + "'.");
  }
  if (!it->is_string()) {
    throw std::runtime_error(std::string("The token response's '") + name + "' is not a string.");
  }
  return it->get_ref<const std::string&>();
}

// The defaults are http's port and the root path, kept when the callback URL names neither.
struct CallbackTarget {
  std::string host;  // lower-cased
  unsigned short port = 80;
  std::string path = "/";
};

CallbackTarget parse_callback_url(const std::string& callback_url) {
  // Built once, so every refusal of the scheme, host or syntax throws the same message.
  const RpcError refused = internal("Callback URL must be http://localhost or http://127.0.0.1.");
  const auto parsed = boost::urls::parse_absolute_uri(callback_url);
  if (!parsed) throw refused;
  CallbackTarget target;
  // Lower-cased with the classic locale, so that "LOCALHOST" matches whatever the user's locale
  // is.
  target.host = boost::algorithm::to_lower_copy(std::string(parsed->encoded_host()),
                                                std::locale::classic());
  // Only plain http to these two exact hosts passes. https, other names and bracketed IPv6 hosts
  // are refused.
  if (parsed->scheme_id() != boost::urls::scheme::http ||
      (target.host != "localhost" && target.host != "127.0.0.1")) {
    throw refused;
  }
  if (parsed->has_port() && !parsed->port().empty()) {
    const std::string_view digits = parsed->port();
    const auto value = decimal_digits(digits);
    if (!value || *value > 65535) {
      throw std::runtime_error("The callback URL's port " + std::string(digits) +
                               " is out of range.");
    }
    target.port = static_cast<unsigned short>(*value);
  }
  // An empty path keeps "/". The query and fragment are not carried into the target.
  if (!parsed->encoded_path().empty()) target.path = std::string(parsed->encoded_path());
  return target;
}

// The error codes RFC 6749 defines for the authorization and the token endpoint. A redirect's
// `error` is shown only when it is one of them: anything else is not the service speaking.
bool is_oauth_error_code(std::string_view code) {
  // The match is exact and case-sensitive. Any other value, including one differing only in case,
  // is reported as unknown.
  static constexpr std::string_view kCodes[] = {
      "access_denied",  "invalid_client",         "invalid_grant",
      "invalid_request", "invalid_scope",          "server_error",
      "temporarily_unavailable", "unauthorized_client", "unsupported_grant_type",
      "unsupported_response_type"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Whether a token endpoint's refusal is of the refresh token itself (RFC 6749 5.2: revoked,
// run out, or already spent by another process), rather than of the request or the service.
bool refuses_grant(const HttpResponse& response) {
  // Only a 400 can refuse the grant. A 401, or a 400 whose error is something else, is left to
  // token_refused and keeps the record.
  if (response.status != 400) return false;
  try {
    const Json body = parse_json_bounded(response.body);
    const auto error = body.find("error");
    return error != body.end() && error->is_string() && *error == "invalid_grant";
  } catch (const std::exception&) {
    // An unreadable body is not taken as a grant refusal, so the record survives.
    return false;
  }
}

// The addresses to listen on for a callback host that parse_callback_url accepted. Browsers
// resolve "localhost" to [::1] as well, and try it first: a listener on 127.0.0.1 alone would let
// any local program on [::1] receive the code.
std::vector<std::string> listener_addresses(const std::string& host) {
  if (host == "localhost") return {"127.0.0.1", "::1"};
  return {host};
}

}  // namespace

UtcTime AuthSessionService::system_clock_now() {
  // Truncated to microseconds, the resolution of UtcTime stamps.
  return time_point_cast<microseconds>(system_clock::now());
}

AuthSessionService::AuthSessionService(std::string client_id, std::string callback_url,
                                       std::string scope, std::shared_ptr<TokenStore> token_store,
                                       std::shared_ptr<HttpTransport> transport, Clock clock,
                                       std::chrono::steady_clock::duration redirect_limit,
                                       std::chrono::steady_clock::duration lock_wait)
    : client_id(std::move(client_id)),
      callback_url(std::move(callback_url)),
      scope(std::move(scope)),
      token_store(std::move(token_store)),
      redirect_limit(redirect_limit),
      lock_wait(lock_wait),
      clock_(std::move(clock)),
      http_(std::move(transport)) {}

std::string AuthSessionService::authorize_endpoint() {
  return api_origin() + "/authentication/v2/authorize";
}

std::string AuthSessionService::token_endpoint() {
  return api_origin() + "/authentication/v2/token";
}

std::optional<StoredToken> AuthSessionService::get_token() const {
  const std::optional<Json> value = token_store->load();
  // A stored value that is blank counts as no record, just as a missing one does.
  if (!value || is_blank(*value)) return std::nullopt;
  return StoredToken::from_json(*value);
}

std::string AuthSessionService::ensure_access_token(const Progress& progress,
                                                    BrowserSignIn browser) {
  const std::optional<StoredToken> token = get_token();
  const UtcTime now = clock_();
  // The comparison is strict, so a token with exactly one minute left is refreshed rather than
  // used.
  if (token && token->access_token_expires_at() > now + kValidityMargin) {
    return token->access_token;
  }
  // With a refresh token too close to its end, no refresh is tried and the browser sign-in follows
  // directly.
  if (token && token->refresh_token_expires_at() > now + kValidityMargin) {
    // Another connector may have refreshed since the read above: its token is as good.
    const auto access_valid = [this](const StoredToken& current) {
      // The clock is read again because acquiring the lock may take up to lock_wait.
      return current.access_token_expires_at() > clock_() + kValidityMargin;
    };
    // nullopt (record gone, refresh token spent or refused) falls through to the browser sign-in.
    if (auto access = refresh_under_lock(access_valid, progress)) return *access;
  }
  return sign_in_if_here(browser, progress);
}

std::string AuthSessionService::replace_rejected_token(const std::string& rejected,
                                                       const Progress& progress,
                                                       BrowserSignIn browser) {
  const auto newer_valid = [this, &rejected](const StoredToken& current) {
    // The rejected token is excluded even if its stamp still says valid, so a token the service
    // just refused is never handed back.
    return current.access_token != rejected &&
           current.access_token_expires_at() > clock_() + kValidityMargin;
  };
  // Unlike ensure_access_token, this goes straight to the lock, because the stored access token is
  // the one that was refused.
  if (auto access = refresh_under_lock(newer_valid, progress)) return *access;
  return sign_in_if_here(browser, progress);
}

std::string AuthSessionService::sign_in_if_here(BrowserSignIn browser, const Progress& progress) {
  // A worker thread fails here before looking at an earlier failure, so the serving thread can
  // redo the entry and sign in.
  if (browser == BrowserSignIn::elsewhere) {
    throw BrowserSignInNeeded(JSONRPC_INTERNAL_ERROR,
                              "The Autodesk sign-in has ended: sign in again to continue.");
  }
  // A sign-in that already failed in this call (since begin_call) fails again without opening
  // another browser window.
  if (failed_sign_in_) std::rethrow_exception(failed_sign_in_);
  try {
    return login_interactive(progress).access_token;
  } catch (...) {
    // Every failure is kept, including a cancel or a time-out, until the next begin_call clears
    // it.
    failed_sign_in_ = std::current_exception();
    throw;
  }
}

std::optional<std::string> AuthSessionService::refresh_under_lock(
    const std::function<bool(const StoredToken&)>& usable, const Progress& progress) {
  // The lock is held until this function returns, so the refresh and refresh's save of the new
  // record both happen under it.
  const std::unique_ptr<TokenStore::Lock> lock = token_store->lock(lock_wait);
  if (!lock) {
    throw internal(
        "Timed out waiting for another Autodesk connector to finish refreshing the sign-in. "
        "Try again, or close the other viewer windows.");
  }
  // Read again under the lock: a refresh token is spent by its first use, so a record that
  // another connector refreshed meanwhile must be used, not refreshed once more.
  const std::optional<StoredToken> token = get_token();
  // Another connector deleted the record meanwhile: the caller signs in instead.
  if (!token) return std::nullopt;
  if (usable(*token)) return token->access_token;
  // The refresh token has run out: nullopt, and the caller signs in outside the lock.
  if (token->refresh_token_expires_at() <= clock_() + kValidityMargin) return std::nullopt;
  try {
    // Failures other than RefreshRefused propagate with the lock released and the record kept.
    return refresh(*token, progress).access_token;
  } catch (const RefreshRefused&) {
    // The grant is dead: kept, the record would fail every call of every connector until the
    // user signed out. Gone, the caller signs in through the browser.
    token_store->delete_entry();
    return std::nullopt;
  }
}

std::string AuthSessionService::authorization_url(const std::string& code_challenge,
                                                  const std::string& state) const {
  // The fields are sent in this order. The state and S256 challenge tie the later redirect and
  // code exchange to this attempt.
  return authorize_endpoint() + "?" +
         form_encode({{"response_type", "code"},
                      {"client_id", client_id},
                      {"redirect_uri", callback_url},
                      {"scope", scope},
                      {"code_challenge", code_challenge},
                      {"code_challenge_method", "S256"},
                      {"state", state}});
}

HttpFields AuthSessionService::code_exchange_form(const std::string& code,
                                                  const std::string& verifier) const {
  // The verifier must be the one whose challenge went into the authorization URL. redirect_uri
  // repeats the same callback URL.
  return {{"client_id", client_id},
          {"grant_type", "authorization_code"},
          {"code", code},
          {"code_verifier", verifier},
          {"redirect_uri", callback_url}};
}

HttpFields AuthSessionService::refresh_form(const std::string& refresh_token) const {
  // The scope is sent again so the refreshed token keeps this service's scope.
  return {{"client_id", client_id},
          {"grant_type", "refresh_token"},
          {"refresh_token", refresh_token},
          {"scope", scope}};
}

StoredToken AuthSessionService::login_interactive(const Progress& progress) {
  progress(kPhase, "Preparing Autodesk sign-in", std::nullopt);
  const std::string verifier = generate_code_verifier();
  const std::string challenge = generate_code_challenge(verifier);
  // The state is 16 random bytes as 32 lower-case hex digits.
  const std::string state = lower_hex(secure_random_bytes(16));
  // The callback URL is parsed before anything is bound or opened, so a bad one fails without a
  // browser window.
  const CallbackTarget target = parse_callback_url(callback_url);
  const std::string url = authorization_url(challenge, state);

  // Listening before the browser starts, so a fast redirect cannot find the port closed.
  const std::vector<std::string> addresses = listener_addresses(target.host);
  // The listener is told the state. It binds every address for the host on the callback port and
  // path.
  CallbackListener listener(addresses, target.port, target.path, state);
  // The browser gets the listener's own one-time address, which leads on to the sign-in page:
  // a command line that another local account can read then carries neither the state nor the
  // challenge, and a second opening of it ends the sign-in.
  const std::string start_path = "/start/" + lower_hex(secure_random_bytes(16));
  listener.serve_start(start_path, url);
  const std::string& start_host = addresses.front();
  const std::string start_url =
      "http://" + (start_host.find(':') != std::string::npos ? "[" + start_host + "]" : start_host) +
      ":" + std::to_string(listener.port()) + start_path;
  progress(kPhase, "Opening browser for Autodesk sign-in", std::nullopt);
  browser_->open(start_url);
  // The authorization URL is passed on so a redirect wait can show it to the user.
  const std::string code = await_callback(listener, state, url);

  progress(kPhase, "Exchanging authorization code for token", std::nullopt);
  const HttpResponse response =
      http_.post_form(token_endpoint(), code_exchange_form(code, verifier));
  // Any status of 400 or more fails the exchange. The body is made valid UTF-8 and its control
  // characters escaped before it enters the message.
  if (response.status >= 400) {
    throw token_refused("Token exchange failed: " + escape_controls(to_valid_utf8(response.body)),
                        response.status);
  }
  // The token is parsed, checked and saved before progress reports success.
  StoredToken token = store_payload(response);
  progress(kPhase, "Signed in to Autodesk", 100);
  return token;
}

StoredToken AuthSessionService::refresh(const StoredToken& token, const Progress& progress) {
  progress(kPhase, "Refreshing Autodesk session", std::nullopt);
  const HttpResponse response =
      http_.post_form(token_endpoint(), refresh_form(token.refresh_token));
  if (response.status >= 400) {
    std::string message = "Token refresh failed: " + escape_controls(to_valid_utf8(response.body));
    // Only a 400 invalid_grant becomes RefreshRefused, which refresh_under_lock answers by
    // deleting the record. Other failures go through token_refused and leave the record in place.
    if (refuses_grant(response)) {
      RefreshRefused refused(JSONRPC_INTERNAL_ERROR, std::move(message));
      refused.kind = FailureKind::signed_out;
      throw refused;
    }
    throw token_refused(std::move(message), response.status);
  }
  StoredToken fresh = store_payload(response);
  progress(kPhase, "Session refreshed", 100);
  return fresh;
}

StoredToken AuthSessionService::store_payload(const HttpResponse& response) {
  Json payload;
  try {
    // Only a parse failure is rewritten. Other exceptions pass unchanged.
    payload = parse_json_bounded(response.body);
  } catch (const Json::parse_error& e) {
    // The reader's message quotes what it read, which may be a token.
    throw std::runtime_error("The token endpoint's answer is not JSON (at byte " +
                             std::to_string(e.byte) + ").");
  }
  // The token is built and checked before saving, so a response lacking a member or holding a bad
  // lifetime leaves the stored record untouched.
  StoredToken token = token_from_payload(payload);
  token_store->save(token.to_json());
  return token;
}

StoredToken AuthSessionService::token_from_payload(const Json& payload) const {
  // The clock is read once, so both stamps count from the same moment.
  const UtcTime now = clock_();
  if (!payload.is_object()) throw std::runtime_error("The token response is not a JSON object.");
  const std::string& access = required_string(payload, "access_token");
  const std::string& refresh_token = required_string(payload, "refresh_token");
  const auto expires_in = payload.find("expires_in");
  // expires_in is required, while refresh_token_expires_in falls back to 15 days.
  if (expires_in == payload.end()) {
    throw std::runtime_error("The token response lacks 'expires_in'.");
  }
  const std::int64_t access_lifetime = whole_seconds(*expires_in, "expires_in");
  const auto refresh_in = payload.find("refresh_token_expires_in");
  const std::int64_t refresh_lifetime =
      refresh_in == payload.end() ? kDefaultRefreshLifetime
                                  : whole_seconds(*refresh_in, "refresh_token_expires_in");
  // Fields in StoredToken's order: client, access token, refresh token, the two expiry stamps,
  // then scope.
  return StoredToken{client_id,
                     access,
                     refresh_token,
                     expiry_stamp(now, access_lifetime, "expires_in"),
                     expiry_stamp(now, refresh_lifetime, "refresh_token_expires_in"),
                     scope};
}

std::string AuthSessionService::wait_for_callback(const std::string& host, unsigned short port,
                                                  const std::string& path,
                                                  const std::string& expected_state) {
  // Uses the same address choice as login_interactive, so "localhost" also binds [::1].
  CallbackListener listener(listener_addresses(host), port, path, expected_state);
  return await_callback(listener, expected_state);
}

std::string AuthSessionService::await_callback(CallbackListener& listener,
                                               const std::string& expected_state,
                                               const std::string& url) {
  // A redirect wait set through set_redirect_wait replaces the plain wait on the calling thread.
  const std::optional<CallbackCapture> capture =
      wait_for_redirect_ ? wait_for_redirect_(listener, url, redirect_limit)
                         : listener.wait(redirect_limit);
  // No capture within redirect_limit is reported as a time-out.
  if (!capture) throw internal("Autodesk sign-in timed out.");
  // A cancel is checked first and carries its own type, so callers can stay silent about it.
  if (capture->cancelled) throw SignInCancelled(JSONRPC_INTERNAL_ERROR, SIGN_IN_CANCELLED_MESSAGE);
  if (capture->start_reused) {
    throw internal("Another program opened this sign-in address; sign in again.");
  }
  // An error redirect is reported before the state check. access_denied alone gets the
  // sign_in_refused kind.
  if (!capture->error.empty()) {
    if (!is_oauth_error_code(capture->error)) throw internal("Autodesk returned an unknown error.");
    RpcError refused = internal("Autodesk returned OAuth error '" + capture->error + "'.");
    if (capture->error == "access_denied") refused.kind = FailureKind::sign_in_refused;
    throw refused;
  }
  // A redirect that was not captured, or whose state differs from this attempt's, is refused as a
  // mismatch.
  if (!capture->captured || capture->state != expected_state) {
    throw internal("OAuth state mismatch.");
  }
  // A matching redirect without a code also fails, so the exchange never posts an empty code.
  if (capture->code.empty()) {
    throw internal("OAuth callback did not return an authorization code.");
  }
  return capture->code;
}

}  // namespace ferntide
