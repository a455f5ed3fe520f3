// The one-shot HTTP listener on the loopback interface that receives the browser's sign-in
// redirect (Boost.Beast).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferntide {

// What the one request delivered: the first value of each name, empty when absent.
struct CallbackCapture {
  bool captured = false;  // false for another path or method, a malformed or no request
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
  // Binds `ipv4_address`:`port` with address reuse and starts listening, so the browser can be
  // sent off afterwards. Throws std::system_error "Cannot listen on {address}:{port} for the
  // sign-in redirect: {reason}" when that fails.
  CallbackListener(const std::string& ipv4_address, unsigned short port, std::string path);
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // The port actually bound (differs from the asked one only for port 0).
  unsigned short port() const;

  // Accepts one connection, serves its one request in HTTP/1.0 and closes the listener. Returns
  // nullopt when nothing complete arrived within `limit` (no connection, or a connection that
  // stayed silent or too slow); the listener is closed then too.
  std::optional<CallbackCapture> wait(std::chrono::steady_clock::duration limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string path_;
};

// The exact page the browser is shown after the redirect, whatever it carried.
inline constexpr std::string_view CALLBACK_PAGE =
    "<html><body><h2>Authentication complete. You can close this window.</h2></body></html>";

}  // namespace ferntide
