// Fuzzes the sign-in redirect listener with arbitrary bytes from a real loopback client: the
// listener answers them or not, never crashes or hangs, still takes the redirect that follows,
// and whatever it captured is valid UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "autodesk/callback_listener.h"
#include "common/text.h"
#include "fuzz_check.h"

namespace {

// Sends everything, half-closes, and reads the answer until the listener closes; nullopt when
// nothing listens any more.
std::optional<std::string> exchange(unsigned short port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  ::close(fd);
  return response;
}

void check_captured(const ferntide::CallbackCapture& capture) {
  FUZZ_CHECK(ferntide::is_valid_utf8(capture.state));
  FUZZ_CHECK(ferntide::is_valid_utf8(capture.code));
  FUZZ_CHECK(ferntide::is_valid_utf8(capture.error));
}

bool is_page(const std::optional<std::string>& response) {
  return response && response->rfind("HTTP/1.0 200", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_captured(ferntide::parse_callback_query(bytes));

  ferntide::CallbackListener listener("127.0.0.1", 0, "/", "s");
  const unsigned short port = listener.port();
  std::optional<std::string> response, closing;
  std::thread client([&] {
    response = exchange(port, bytes);
    // Whatever the bytes were, the redirect after them still ends the wait, unless they were it.
    if (!is_page(response)) closing = exchange(port, "GET /?code=closing&state=s HTTP/1.0\r\n\r\n");
  });
  const auto capture = listener.wait(std::chrono::seconds(20));
  client.join();

  FUZZ_CHECK(response.has_value());  // the listener was there for the first connection
  FUZZ_CHECK(capture.has_value());
  FUZZ_CHECK(capture->captured);
  check_captured(*capture);
  if (!response->empty()) {
    const std::string_view status = std::string_view(*response).substr(0, 12);
    const bool known = status == "HTTP/1.0 200" || status == "HTTP/1.0 400" ||
                       status == "HTTP/1.0 404" || status == "HTTP/1.0 501";
    FUZZ_CHECK(known);
  }
  // When the closing redirect was served, it is what the wait captured.
  if (closing && !closing->empty()) {
    FUZZ_CHECK(is_page(closing));
    FUZZ_CHECK(capture->code == "closing");
  }
  return 0;
}
