// The HTTP listener on the loopback interface that receives the browser's one sign-in redirect
// (Boost.Beast).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferntide {

// What the one request delivered: the first value of each name, empty when absent.
struct CallbackCapture {
  bool captured = false;  // false only from a wait on a listener already closed or cancelled
  bool cancelled = false;  // the wait was ended by cancel()
  // The one-time start address was fetched a second time: another program has it, and the
  // sign-in ends without taking a code.
  bool start_reused = false;
  std::string state;
  std::string code;
  std::string error;
};

// Decodes an application/x-www-form-urlencoded query: "+" as space, %XX as bytes, the bytes as
// UTF-8 with U+FFFD for invalid sequences; pairs without a value are dropped; for `state`, `code`
// and `error` the first value counts.
CallbackCapture parse_callback_query(std::string_view query);

inline constexpr std::chrono::seconds DEFAULT_REDIRECT_WAIT{300};

class CallbackListener {
 public:
  // Binds every address of `addresses` (IPv4 or IPv6 literals) on `port` and starts listening,
  // so the browser can be sent off afterwards; with port 0 the first address picks a free port
  // and the others take the same one. Only a redirect carrying `expected_state` ends the wait.
  // Throws std::system_error "Cannot listen on {address}:{port} for the sign-in redirect:
  // {reason}" for the first address that fails, an IPv6 one written in brackets. The IPv6
  // loopback address is left out without an error where the machine has no IPv6 at all and
  // another address was given.
  CallbackListener(const std::vector<std::string>& addresses, unsigned short port,
                   std::string path, std::string expected_state);
  CallbackListener(const std::string& address, unsigned short port, std::string path,
                   std::string expected_state);
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // The port actually bound (differs from the asked one only for port 0).
  unsigned short port() const;

  // Serves connections on every address until a GET on the path with the expected state (its
  // first `state` value) arrives: that request is answered with the callback page and captured,
  // whatever else it carries, and then the listener and every other connection are closed. A
  // GET on the path without that state is not this sign-in's redirect (another local page may
  // send it): it gets 400 with UNEXPECTED_PAGE and the wait goes on. Any other request is
  // answered with an HTTP error status (404 for another path, 501 for another method, 400 for a
  // malformed request) on its own connection, and connections that stay idle (a browser's
  // preconnect) do not hold the others up. Returns nullopt when no redirect arrived within
  // `limit`; the listener is closed then too. A wait on a listener that was already closed
  // returns a capture of nothing at once.
  std::optional<CallbackCapture> wait(std::chrono::steady_clock::duration limit);

  // The one-time address the browser is sent to: the first GET on `start_path` is redirected
  // (302) to `location`, the service's sign-in page; a second one ends the wait with a capture
  // marked start_reused, after a page saying the address was used. Set before wait().
  void serve_start(std::string start_path, std::string location);

  // Callable from any thread: a wait under way (or the next one) ends at once with a capture
  // marked cancelled, and the port is released.
  void cancel();

  // The one-time start address, where it leads, and whether it has been used.
  struct Start {
    std::string path;
    std::string location;
    bool used = false;
  };

 private:
  struct State;
  std::unique_ptr<State> state_;
  Start start_;
  std::string path_;
  std::string expected_state_;
};

// The exact page the browser is shown after the redirect, whatever it carried.
inline constexpr std::string_view CALLBACK_PAGE =
    "<html><body><h2>Authentication complete. You can close this window.</h2></body></html>";

// The page for the one-time start address fetched again.
inline constexpr std::string_view START_USED_PAGE =
    "<html><body><h2>This sign-in address was already used. Sign in again from the "
    "viewer.</h2></body></html>";

// The page for a request on the path that does not carry this sign-in's state.
inline constexpr std::string_view UNEXPECTED_PAGE =
    "<html><body><h2>This address was not expected. If you are signing in to Autodesk, finish "
    "in the browser window the connector opened.</h2></body></html>";

}  // namespace ferntide
