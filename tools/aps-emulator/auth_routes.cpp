// OAuth 2.0 authorization code with PKCE: the authorize redirect (consent is automatic) and the
// token endpoint with its two grants.
#include <algorithm>
#include <cstring>

#include "emulator.h"

namespace aps_emulator {

namespace {

// A code issued at t=1000 carries expires_at 1300. redeem_code tests expires_at < now, so the code
// is still accepted at exactly 1300 and refused at 1301.
constexpr std::int64_t kCodeLifetimeSeconds = 300;

// A PKCE verifier must have 43 to 128 characters, each a letter, digit or one of - . _ ~. A
// 42-character verifier fails on length before any character is examined.
bool valid_verifier(const std::string& verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  return std::all_of(verifier.begin(), verifier.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

std::string with_params(const std::string& uri,
                        const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = uri;
  char separator = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    out += separator + encode_component(name) + "=" + encode_component(value);
    separator = '&';
  }
  return out;
}

// Direct, non-redirect OAuth error: a JSON body with error and error_description, sent with
// no-store.
void oauth_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& description) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(Json({{"error", error}, {"error_description", description}}).dump(),
                  "application/json");
}

// Basic credentials name the client for confidential clients; public clients send client_id.
std::string basic_user(const httplib::Request& req) {
  // Only the user part of Basic credentials is used; the part after the colon is dropped and not
  // checked. Returns "" when the header is absent or uses another scheme.
  std::string header = req.get_header_value("Authorization");
  if (header.rfind("Basic ", 0) != 0) return "";
  std::string decoded;
  // Each alphabet character adds 6 bits to value, and once 8 are pending (bits >= 0) the top byte
  // is emitted. Starting bits at -8 makes the first byte appear after the second character.
  // Example: "YTpi" yields 'a' after T, ':' after p and 'b' after i, so decoded is "a:b" and the
  // result is "a".
  int value = 0, bits = -8;
  for (unsigned char c : header.substr(6)) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(alphabet, c);
    // strchr also matches the terminating NUL, hence the c == 0 test. Padding '=' or any other
    // non-alphabet character ends decoding at that point.
    if (!at || c == 0) break;
    value = (value << 6) + static_cast<int>(at - alphabet);
    bits += 6;
    if (bits >= 0) {
      decoded += static_cast<char>((value >> bits) & 0xff);
      bits -= 8;
    }
  }
  // With no colon, find gives npos and the whole decoded text becomes the client id.
  return decoded.substr(0, decoded.find(':'));
}

}  // namespace

void Emulator::authorize(const Request& req, Response& res) {
  std::string client_id = req.get_param_value("client_id");
  std::string redirect_uri = req.get_param_value("redirect_uri");
  std::string state = req.get_param_value("state");
  // Without a known client and a usable redirect URI the error is shown, never redirected.
  bool client_ok = !client_id.empty();
  bool redirect_registered = true;
  {
    // auth_mutex guards the client list, the registered callbacks and codes_. It is taken once
    // here for the checks and again for storing the code, and is not held across the config() read
    // in between.
    std::lock_guard lock(store_.auth_mutex);
    const auto& allowed = store_.allowed_client_ids;
    // An empty allowed_client_ids list accepts any non-empty client_id; otherwise the id must be
    // on the list.
    if (client_ok && !allowed.empty()) {
      client_ok = std::find(allowed.begin(), allowed.end(), client_id) != allowed.end();
    }
    redirect_registered = store_.redirect_uri_registered(client_id, redirect_uri);
  }
  if (!client_ok) return oauth_error(res, 400, "invalid_client", "Unknown or missing client_id.");
  if (redirect_uri.rfind("http://", 0) != 0 && redirect_uri.rfind("https://", 0) != 0) {
    return oauth_error(res, 400, "invalid_request", "redirect_uri must be an http(s) URL.");
  }
  // Exact match: another port or path is another callback URL, and the code never goes
  // to an address the app did not register.
  if (!redirect_registered) {
    return oauth_error(res, 400, "invalid_request",
                       "redirect_uri does not match a callback URL registered for the app.");
  }
  // The answer travels back to the app in the redirect's query, with the app's state.
  auto redirect = [&](std::vector<std::pair<std::string, std::string>> params) {
    if (!state.empty()) params.emplace_back("state", state);
    res.set_redirect(with_params(redirect_uri, params), 302);
  };
  auto redirect_error = [&](const std::string& error, const std::string& description) {
    redirect({{"error", error}, {"error_description", description}});
  };
  // A non-empty authorize_error in the config turns every request that got this far into an error
  // redirect with that code and a fixed denial text. This happens before response_type and PKCE
  // are checked.
  std::string forced_error = config().authorize_error;
  if (!forced_error.empty()) return redirect_error(forced_error, "The user denied access.");
  if (req.get_param_value("response_type") != "code") {
    return redirect_error("unsupported_response_type", "response_type must be code.");
  }
  std::string challenge = req.get_param_value("code_challenge");
  if (challenge.empty()) return redirect_error("invalid_request", "code_challenge is required.");
  // Only S256 is accepted, so redeem_code can always compare the stored challenge with
  // sha256_base64url of the verifier; a missing method is refused too.
  if (req.get_param_value("code_challenge_method") != "S256") {
    return redirect_error("invalid_request", "code_challenge_method must be S256.");
  }
  // Expired entries are purged from codes_ on each authorization, so unredeemed codes do not pile
  // up past their lifetime.
  std::string code = random_base64url(32);
  {
    std::lock_guard lock(store_.auth_mutex);
    std::erase_if(codes_,
                  [](const auto& entry) { return entry.second.expires_at < now_seconds(); });
    // The entry records client, redirect URI, challenge and scope for redeem_code to check
    // against; scope is stored as given, "" when absent.
    codes_[code] = {client_id, redirect_uri, challenge, req.get_param_value("scope"),
                    now_seconds() + kCodeLifetimeSeconds};
  }
  redirect({{"code", code}});
}

// The library has decoded the form body into req.params, since its content type says form.
void Emulator::issue_token(const Request& req, Response& res) {
  // A prefix match lets a charset parameter follow the media type. Any other body type is refused
  // before form fields are read.
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
    return oauth_error(res, 400, "invalid_request",
                       "The body must be application/x-www-form-urlencoded.");
  }
  std::string client_id = req.get_param_value("client_id");
  // A client_id in the form wins; the Basic user name is used only when the form has none.
  if (client_id.empty()) client_id = basic_user(req);
  if (client_id.empty()) return oauth_error(res, 400, "invalid_request", "client_id is required.");
  const std::string grant = req.get_param_value("grant_type");
  if (grant.empty()) return oauth_error(res, 400, "invalid_request", "grant_type is required.");
  // Other grants get unsupported_grant_type before any lock is taken.
  if (grant != "authorization_code" && grant != "refresh_token") {
    return oauth_error(res, 400, "unsupported_grant_type", "Unsupported grant_type.");
  }
  // Config is copied before auth_mutex is taken. That lock is then held through redemption, token
  // issue and save_auth, so both redeem helpers run under it.
  Config c = config();

  std::lock_guard lock(store_.auth_mutex);
  const std::optional<std::string> scope = grant == "authorization_code"
                                               ? redeem_code(req, client_id, res)
                                               : redeem_refresh_token(req, client_id, res);
  // A redeem helper that returns no scope has already written the error answer.
  if (!scope) return;
  Json answer = {{"access_token", store_.issue_access_token(client_id, *scope, c.expires_in).value},
                 {"token_type", "Bearer"},
                 {"expires_in", c.expires_in}};
  // Both grants issue a new refresh token. Without a configured lifetime it lasts 1296000 seconds
  // (15 days), and the answer then leaves out refresh_token_expires_in.
  answer["refresh_token"] =
      store_.issue_refresh_token(client_id, *scope, c.refresh_token_expires_in.value_or(1296000))
          .value;
  if (c.refresh_token_expires_in) answer["refresh_token_expires_in"] = *c.refresh_token_expires_in;
  store_.save_auth();
  res.set_header("Cache-Control", "no-store");
  send_json(res, 200, answer, "application/json");
}

std::optional<std::string> Emulator::redeem_code(const Request& req, const std::string& client_id,
                                                 Response& res) {
  // Each refusal is a 400 with the given OAuth error, and nullopt tells issue_token the answer is
  // already set.
  auto refuse = [&](const std::string& error, const std::string& description) {
    oauth_error(res, 400, error, description);
    return std::nullopt;
  };
  std::string code = req.get_param_value("code"), verifier = req.get_param_value("code_verifier"),
              redirect_uri = req.get_param_value("redirect_uri");
  if (code.empty() || verifier.empty() || redirect_uri.empty()) {
    return refuse("invalid_request", "code, code_verifier and redirect_uri are required.");
  }
  auto it = codes_.find(code);
  // An unknown code and an expired one are refused with the same error.
  if (it == codes_.end() || it->second.expires_at < now_seconds()) {
    return refuse("invalid_grant", "The authorization code is invalid or used.");
  }
  // A code is spent by its first presentation, whether that succeeds or not.
  Code issued = it->second;
  // The code is erased before the client, redirect and verifier checks, so a wrong value still
  // spends it. A retry with correct values then gets invalid_grant.
  codes_.erase(it);
  if (issued.client_id != client_id) {
    return refuse("invalid_grant", "The code was issued to another client.");
  }
  if (issued.redirect_uri != redirect_uri) {
    return refuse("invalid_grant", "redirect_uri does not match.");
  }
  // Registration is checked again at redemption, so a callback removed after authorize no longer
  // yields tokens.
  if (!store_.redirect_uri_registered(client_id, redirect_uri)) {
    return refuse("invalid_grant",
                  "redirect_uri does not match a callback URL registered for the app.");
  }
  // A malformed verifier is invalid_request; a well-formed one that does not hash to the stored
  // challenge is invalid_grant.
  if (!valid_verifier(verifier)) return refuse("invalid_request", "code_verifier is malformed.");
  if (sha256_base64url(verifier) != issued.challenge) {
    return refuse("invalid_grant", "code_verifier does not match the challenge.");
  }
  return issued.scope;
}

std::optional<std::string> Emulator::redeem_refresh_token(const Request& req,
                                                          const std::string& client_id,
                                                          Response& res) {
  auto refuse = [&](const std::string& error, const std::string& description) {
    oauth_error(res, 400, error, description);
    return std::nullopt;
  };
  std::string value = req.get_param_value("refresh_token");
  if (value.empty()) return refuse("invalid_request", "refresh_token is required.");
  Token* refresh = store_.find_refresh_token(value);
  // Unlike a code, a refresh token is refused already at exactly expires_at (<=).
  if (!refresh || refresh->expires_at <= now_seconds()) {
    return refuse("invalid_grant", "The refresh token is invalid or expired.");
  }
  // Expiry and client are checked before revocation, so a token refused here is not spent.
  if (refresh->client_id != client_id) {
    return refuse("invalid_grant", "The refresh token belongs to another client.");
  }
  // Scope is copied out before revoke_refresh_token is called, because refresh is a pointer into
  // the store that the revocation acts on.
  std::string scope = refresh->scope;
  // Rotation: the presented refresh token is spent.
  store_.revoke_refresh_token(value);
  return scope;
}

}  // namespace aps_emulator
