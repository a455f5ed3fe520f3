// The sign-in session: supplies access tokens, refreshing them or signing in through the browser.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "autodesk/browser.h"
#include "autodesk/callback_listener.h"
#include "autodesk/http_client.h"
#include "autodesk/token_store.h"
#include "common/error.h"

namespace ferntide {

// Waits on `listener` for the browser's redirect, at most `limit`, while the user finishes the
// sign-in at `url`. The default waits on the calling thread and shows nothing; a GUI shows a
// window meanwhile, whose Cancel ends the wait through CallbackListener::cancel().
using RedirectWait = std::function<std::optional<CallbackCapture>(
    CallbackListener& listener, const std::string& url, std::chrono::steady_clock::duration limit)>;

// A refresh the token endpoint refused with 400 invalid_grant: the refresh token is revoked, run
// out or spent. Its message is the refresh's usual "Token refresh failed: {body}".
class RefreshRefused : public RpcError {
 public:
  using RpcError::RpcError;
};

// The user gave up the sign-in in its window: there is nothing to tell them about it.
inline constexpr const char* SIGN_IN_CANCELLED_MESSAGE = "Autodesk sign-in was cancelled.";
class SignInCancelled : public RpcError {
 public:
  using RpcError::RpcError;
};

// A sign-in through the browser was needed on a thread that may not run one: a worker of a
// batch, since the sign-in's window belongs to the thread that serves the viewer. That thread
// does the entry again, and signs in there.
class BrowserSignInNeeded : public RpcError {
 public:
  using RpcError::RpcError;
};

// Whether the calling thread may sign in through the browser when nothing else gives a token.
enum class BrowserSignIn { here, elsewhere };

class AuthSessionService {
 public:
  // How long a refresh waits for another connector that holds the token record's lock.
  static constexpr std::chrono::seconds DEFAULT_LOCK_WAIT{30};
  // The time-out of the program's transport for the token endpoint.
  static constexpr std::chrono::seconds HTTP_TIMEOUT{60};

  // The clock every validity decision and stamp reads (UTC).
  using Clock = std::function<UtcTime()>;
  static UtcTime system_clock_now();

  // `token_store` keeps the record and its lock, which every connector of this user takes
  // around reading, refreshing and storing it, so that two of them never spend one refresh
  // token; `lock_wait` bounds the wait for it. `transport` carries the token requests.
  // `redirect_limit` bounds the wait for the browser's redirect.
  AuthSessionService(std::string client_id, std::string callback_url, std::string scope,
                     std::shared_ptr<TokenStore> token_store,
                     std::shared_ptr<HttpTransport> transport, Clock clock = system_clock_now,
                     std::chrono::steady_clock::duration redirect_limit = DEFAULT_REDIRECT_WAIT,
                     std::chrono::steady_clock::duration lock_wait = DEFAULT_LOCK_WAIT);

  // One browser sign-in per call: once one failed, was declined, cancelled or timed out, every
  // later need of one in the same call gets that failure again instead of another browser
  // window. A call begins with this (the connector's handlers call it).
  void begin_call() { failed_sign_in_ = nullptr; }

  // How later sign-ins wait for the browser's redirect.
  void set_redirect_wait(RedirectWait wait) { wait_for_redirect_ = std::move(wait); }
  // What opens the sign-in page; the system browser unless replaced.
  void set_browser(std::shared_ptr<BrowserOpener> browser) { browser_ = std::move(browser); }

  // The stored record, without network traffic; nullopt when none (or an empty value) is stored.
  std::optional<StoredToken> get_token() const;

  // A usable access token: the stored one while it has more than a minute left, else a refreshed
  // one while the refresh token has more than a minute left, else one from a browser sign-in.
  // A refresh the service refuses (RefreshRefused) deletes the record and signs in through the
  // browser instead; any other failed refresh fails the call and keeps the record. With
  // `elsewhere`, a needed browser sign-in throws BrowserSignInNeeded instead.
  std::string ensure_access_token(const Progress& progress = noop_progress,
                                  BrowserSignIn browser = BrowserSignIn::here);

  // After the service refused `rejected` although its stamp still says valid (revoked, password
  // changed): another connector's newer token when the record holds one, else a refreshed one,
  // else (refresh token run out) one from a browser sign-in. A failed refresh fails as in
  // ensure_access_token.
  std::string replace_rejected_token(const std::string& rejected,
                                     const Progress& progress = noop_progress,
                                     BrowserSignIn browser = BrowserSignIn::here);

  // The browser sign-in with PKCE; stores and returns the new record. Only the redirect with this
  // sign-in's state counts; its `error` is named when it is an RFC 6749 code ("Autodesk returned
  // OAuth error '{error}'."), else "Autodesk returned an unknown error.".
  StoredToken login_interactive(const Progress& progress = noop_progress);

  // Endpoint URLs under the APS API origin (which is checked on every call).
  static std::string authorize_endpoint();
  static std::string token_endpoint();

  // The full authorization URL for one sign-in attempt.
  std::string authorization_url(const std::string& code_challenge, const std::string& state) const;
  // The token endpoint's form fields for the code exchange and for a refresh, in sending order.
  HttpFields code_exchange_form(const std::string& code, const std::string& verifier) const;
  HttpFields refresh_form(const std::string& refresh_token) const;

  StoredToken refresh(const StoredToken& token, const Progress& progress = noop_progress);
  StoredToken token_from_payload(const Json& payload) const;

  // Binds the listener for the callback URL's host, port and path, waits for the redirect and
  // judges it. Sign-in binds before opening the browser and then calls await_callback.
  std::string wait_for_callback(const std::string& host, unsigned short port,
                                const std::string& path, const std::string& expected_state);
  std::string await_callback(CallbackListener& listener, const std::string& expected_state,
                             const std::string& url = {});

  const std::string client_id;
  const std::string callback_url;
  const std::string scope;
  const std::shared_ptr<TokenStore> token_store;
  const std::chrono::steady_clock::duration redirect_limit;
  const std::chrono::steady_clock::duration lock_wait;

 private:
  StoredToken store_payload(const HttpResponse& response);
  // login_interactive's access token, where the caller may sign in through the browser.
  std::string sign_in_if_here(BrowserSignIn browser, const Progress& progress);
  // Under the record's lock: the stored record read again, its access token when `usable`
  // accepts it, else the access token of a refresh; nullopt when there is no record left or its
  // refresh token has run out (the browser sign-in then runs outside the lock).
  std::optional<std::string> refresh_under_lock(
      const std::function<bool(const StoredToken&)>& usable, const Progress& progress);

  const Clock clock_;
  HttpClient http_;
  RedirectWait wait_for_redirect_;
  std::shared_ptr<BrowserOpener> browser_ = std::make_shared<SystemBrowser>();
  // The failed browser sign-in of the current call, if any; only the thread that serves the
  // viewer signs in through the browser, so only it reads and writes this.
  std::exception_ptr failed_sign_in_;
};

}  // namespace ferntide
