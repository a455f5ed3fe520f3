// Fuzzes the sign-in redirect listener with arbitrary bytes from a real loopback client: the
// listener always comes back with an answer or none, never crashes or hangs, and whatever it
// captured is valid UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "autodesk/callback_listener.h"
#include "common/text.h"
#include "fuzz_check.h"

namespace {

// Sends everything, half-closes, and reads the answer until the listener closes.
std::string exchange(unsigned short port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_captured(ferntide::parse_callback_query(bytes));

  ferntide::CallbackListener listener("127.0.0.1", 0, "/");
  std::string response;
  std::thread client([&] { response = exchange(listener.port(), bytes); });
  const auto capture = listener.wait(std::chrono::seconds(20));
  client.join();

  // The client half-closes at once, so the listener never waits out its limit.
  FUZZ_CHECK(capture.has_value());
  if (capture->captured) check_captured(*capture);
  if (!response.empty()) {
    const std::string_view status = std::string_view(response).substr(0, 12);
    const bool known = status == "HTTP/1.0 200" || status == "HTTP/1.0 400" ||
                       status == "HTTP/1.0 404" || status == "HTTP/1.0 501";
    FUZZ_CHECK(known);
    FUZZ_CHECK((status == "HTTP/1.0 200") == capture->captured);
  }
  return 0;
}
