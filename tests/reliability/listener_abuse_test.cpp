// The sign-in redirect listener under the clients a real desktop produces or an attacker could:
// none of them ends or holds up the sign-in, a wait without the redirect ends within its limit,
// and the port is free for the next sign-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "autodesk/auth_session.h"
#include "autodesk/callback_listener.h"
#include "common/error.h"
#include "support/net.h"

namespace ferntide {
namespace {

using namespace std::chrono_literals;
using ferntide::testing::ReservedPort;
// Each client is started beside the sign-in and connects once its listener is bound.
const auto connect_to = [](unsigned short port) {
  return ferntide::testing::connect_when_listening(port);
};

void send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the listener answered and closed first
    sent += static_cast<size_t>(n);
  }
}

// What the viewer would be shown: the session's failure text, or the code on success.
std::string sign_in_outcome(unsigned short port, const std::function<void(unsigned short)>& client,
                            std::chrono::seconds wait = 3s) {
  AuthSessionService session("abuse-client", "http://localhost:" + std::to_string(port) + "/",
                             "data:read", nullptr, nullptr, AuthSessionService::system_clock_now,
                             wait);
  auto browser = std::async(std::launch::async, [&] { client(port); });
  std::string outcome;
  try {
    outcome = "code " + session.wait_for_callback("localhost", port, "/", "the-state");
  } catch (const RpcError& e) {
    outcome = e.message;
  }
  browser.get();
  return outcome;
}

// The port binds again at once: nothing of the abused listener holds it.
void expect_port_free(unsigned short port) {
  EXPECT_NO_THROW(CallbackListener("127.0.0.1", port, "/", "s"))
      << "port " << port << " still taken";
}

void read_to_end(int fd) {
  char buffer[512];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// The browser's redirect to the listener, with code `code` and the expected state.
void redirect(unsigned short port, const std::string& code) {
  const int fd = connect_to(port);
  send_all(fd, "GET /?code=" + code + "&state=the-state HTTP/1.1\r\n\r\n");
  read_to_end(fd);
  ::close(fd);
}

// Said by a hostile client once its connection is open and its first bytes are sent: the
// listener meets it before any connection made after that.
using Started = std::function<void()>;

TEST(ListenerAbuse, HostileClientsNeitherEndNorHoldUpTheSignInAndFreeThePort) {
  struct Case {
    const char* name;
    std::function<void(unsigned short, const Started&)> client;
  };
  const Case cases[] = {
      {"idle preconnect that never sends",
       [](unsigned short port, const Started& started) {
         const int fd = connect_to(port);
         started();
         std::this_thread::sleep_for(4s);
         ::close(fd);
       }},
      {"twenty idle connections",
       [](unsigned short port, const Started& started) {
         std::vector<int> fds;
         for (int i = 0; i < 20; ++i) fds.push_back(connect_to(port));
         started();
         std::this_thread::sleep_for(4s);
         for (const int fd : fds) ::close(fd);
       }},
      {"one byte every second",
       [](unsigned short port, const Started& started) {
         const int fd = connect_to(port);
         const std::string request = "GET /?code=c&state=the-state HTTP/1.1\r\n\r\n";
         for (size_t i = 0; i < 5 && i < request.size(); ++i) {
           send_all(fd, request.substr(i, 1));
           if (i == 0) started();
           std::this_thread::sleep_for(1s);
         }
         ::close(fd);
       }},
      {"64 KiB header line",
       [](unsigned short port, const Started& started) {
         const int fd = connect_to(port);
         send_all(fd, "GET /?code=c&state=the-state HTTP/1.1\r\nX-Big: ");
         started();
         send_all(fd, std::string(64 * 1024, 'x') + "\r\n\r\n");
         read_to_end(fd);
         ::close(fd);
       }},
      {"request for /favicon.ico",
       [](unsigned short port, const Started& started) {
         const int fd = connect_to(port);
         send_all(fd, "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n");
         started();
         read_to_end(fd);
         ::close(fd);
       }},
      {"garbage bytes",
       [](unsigned short port, const Started& started) {
         const int fd = connect_to(port);
         send_all(fd, std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15));
         started();
         read_to_end(fd);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Alone, the client captures nothing: the sign-in ends at its time limit.
    const ReservedPort alone;
    EXPECT_EQ(sign_in_outcome(alone.port(), [&](unsigned short p) { c.client(p, [] {}); }),
              "Autodesk sign-in timed out.");
    expect_port_free(alone.port());
    // Beside the browser's redirect, which comes once the hostile client has started, it holds
    // nothing up.
    const ReservedPort beside;
    const unsigned short port = beside.port();
    EXPECT_EQ(sign_in_outcome(port,
                              [&](unsigned short p) {
                                std::promise<void> first;
                                std::once_flag once;
                                const Started started = [&] {
                                  std::call_once(once, [&] { first.set_value(); });
                                };
                                auto hostile = std::async(std::launch::async, [&] {
                                  c.client(p, started);
                                  started();  // a client that could not connect
                                });
                                first.get_future().wait();
                                redirect(p, "real");
                                hostile.get();
                              }),
              "code real");
    expect_port_free(port);
  }
}

TEST(ListenerAbuse, SecondSignInRightAfterTheFirstBindsTheSamePortAndSucceeds) {
  const ReservedPort reserved;
  const unsigned short port = reserved.port();
  auto redirect_with = [](const char* code) {
    return [code](unsigned short port) { redirect(port, code); };
  };
  EXPECT_EQ(sign_in_outcome(port, redirect_with("first")), "code first");
  EXPECT_EQ(sign_in_outcome(port, redirect_with("second")), "code second");
  expect_port_free(port);
}

}  // namespace
}  // namespace ferntide
