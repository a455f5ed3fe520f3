// The sign-in redirect listener, driven by a raw socket client: what it answers, what it captures,
// and that hostile or broken requests neither crash nor hang it.
#include "autodesk/callback_listener.h"
#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <system_error>

namespace ferntide {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ferntide::testing::connect_to;

int connect_to_v6(unsigned short port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// This process's socket descriptors whose local port is `port`.
std::vector<int> sockets_on_port(unsigned short port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    unsigned short bound = 0;
    if (local.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) {
      bound = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    if (bound == port) out.push_back(fd);
  }
  return out;
}

// Sends `request` (ignoring a peer that stops reading) and returns all bytes until the listener
// closes the connection.
std::string exchange(unsigned short port, const std::string& request, bool close_after_send) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (close_after_send) {
    ::close(fd);
    return "";
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

struct Served {
  std::optional<CallbackCapture> capture;
  std::string reply;
};

Served serve(const std::string& request, const std::string& path = "/",
             bool close_after_send = false) {
  CallbackListener listener("127.0.0.1", 0, path, "s1");
  const unsigned short port = listener.port();
  auto client =
      std::async(std::launch::async, [=] { return exchange(port, request, close_after_send); });
  Served out;
  out.capture = listener.wait(60s);
  out.reply = client.get();
  return out;
}

TEST(CallbackListener, RedirectOnThePathGetsTheExactPageAndCapturesTheQuery) {
  const Served s = serve("GET /?state=s1&code=abc%2Bdef&scope=x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(s.capture);
  EXPECT_TRUE(s.capture->captured);
  EXPECT_EQ(s.capture->state, "s1");
  EXPECT_EQ(s.capture->code, "abc+def");
  EXPECT_EQ(s.capture->error, "");
  EXPECT_THAT(s.reply, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(s.reply, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(s.reply, HasSubstr("Content-Length: 86\r\n"));
  const std::string page =
      "<html><body><h2>Authentication complete. You can close this window.</h2></body></html>";
  ASSERT_EQ(page.size(), 86u);
  EXPECT_EQ(s.reply.substr(s.reply.find("\r\n\r\n") + 4), page);
}

TEST(CallbackListener, AnswersEveryOtherRequestWithAnErrorStatusAndWaitsOnForTheRedirect) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;  // nullptr: no answer at all
  };
  const Case cases[] = {
      {"other path", "GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
      {"path is compared undecoded", "GET /%63b?code=c&state=s HTTP/1.1\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n"},
      {"path is case-sensitive", "GET /CB?code=c&state=s HTTP/1.1\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n"},
      {"post", "POST /cb HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.0 501 Not Implemented\r\n"},
      {"unknown method", "BREW /cb HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n"},
      {"garbage bytes", std::string("\x00\x01\x02\xff garbage\r\n\r\n", 17),
       "HTTP/1.0 400 Bad Request\r\n"},
      {"no version", "GET /cb\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
      {"endless header line", "GET /cb HTTP/1.1\r\nX-Long: " + std::string(200000, 'a'),
       "HTTP/1.0 400 Bad Request\r\n"},
      {"closed without a request", "", nullptr},
      {"partial request, then hung up", "GET /cb?code=c&st", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackListener listener("127.0.0.1", 0, "/cb", "s");
    const unsigned short port = listener.port();
    auto client = std::async(std::launch::async, [&] {
      const std::string reply = exchange(port, c.request, /*close_after_send=*/!c.status_line);
      // The redirect that comes after it is still received.
      exchange(port, "GET /cb?code=real&state=s HTTP/1.1\r\n\r\n", false);
      return reply;
    });
    const auto capture = listener.wait(60s);
    const std::string reply = client.get();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->code, "real");
    if (c.status_line) {
      EXPECT_THAT(reply, StartsWith(c.status_line));
      EXPECT_THAT(reply, Not(HasSubstr("Authentication complete")));
    }
  }
}

// What a hostile local page (an <img> pointed at the port) or a stale tab can send: none of it
// carries this sign-in's state, so none of it ends or steers the wait.
TEST(CallbackListener, RequestsWithoutTheExpectedStateAreTurnedAwayAndTheWaitGoesOn) {
  const std::string stray[] = {
      "GET /?error=access_denied HTTP/1.1\r\n\r\n",
      "GET /?state=0&code=x HTTP/1.1\r\n\r\n",
      "GET /?code=x HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET /?error=x%0Aforged&state=wrong HTTP/1.1\r\n\r\n",
      "GET /?state=S&code=x HTTP/1.1\r\n\r\n",     // compared exactly
      "GET /?state=sx&code=x HTTP/1.1\r\n\r\n",
      "GET /?state=x&state=s&code=x HTTP/1.1\r\n\r\n",  // the first value counts
  };
  CallbackListener listener("127.0.0.1", 0, "/", "s");
  const unsigned short port = listener.port();
  auto client = std::async(std::launch::async, [&] {
    std::vector<std::string> replies;
    for (const std::string& request : stray) replies.push_back(exchange(port, request, false));
    replies.push_back(exchange(port, "GET /?code=real&state=s HTTP/1.1\r\n\r\n", false));
    return replies;
  });
  const auto capture = listener.wait(60s);
  const std::vector<std::string> replies = client.get();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->code, "real");
  EXPECT_EQ(capture->error, "");
  ASSERT_EQ(replies.size(), std::size(stray) + 1);
  for (size_t i = 0; i < std::size(stray); ++i) {
    SCOPED_TRACE(stray[i]);
    EXPECT_THAT(replies[i], StartsWith("HTTP/1.0 400 Bad Request\r\n"));
    EXPECT_EQ(replies[i].substr(replies[i].find("\r\n\r\n") + 4), UNEXPECTED_PAGE);
  }
  EXPECT_THAT(replies.back(), HasSubstr("Authentication complete"));
}

// The redirect with the right state ends the wait whatever else it carries: an error from the
// service is the sign-in's answer.
TEST(CallbackListener, AnErrorWithTheExpectedStateIsTheRedirect) {
  const Served s = serve("GET /?error=access_denied&state=s1 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(s.capture);
  EXPECT_EQ(s.capture->error, "access_denied");
  EXPECT_THAT(s.reply, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(s.reply, HasSubstr("Authentication complete"));
}

TEST(CallbackListener, IdleConnectionsAndOtherRequestsDoNotHoldUpTheRedirect) {
  CallbackListener listener("127.0.0.1", 0, "/", "s");
  const unsigned short port = listener.port();
  // A browser's speculative connections, and more of them than are served at once.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connect_to(port));
  auto client = std::async(std::launch::async, [=] {
    const std::string favicon = exchange(port, "GET /favicon.ico HTTP/1.1\r\n\r\n", false);
    return std::pair(favicon, exchange(port, "GET /?code=c&state=s HTTP/1.1\r\n\r\n", false));
  });
  const auto capture = listener.wait(60s);
  const auto [favicon, redirect] = client.get();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->code, "c");
  EXPECT_THAT(favicon, StartsWith("HTTP/1.0 404 Not Found\r\n"));
  EXPECT_THAT(redirect, StartsWith("HTTP/1.0 200 OK\r\n"));
  // Once the redirect is in, the listener lets go of every idle connection and of the port.
  for (const int fd : idle) {
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_EQ(connect_to(port), -1);
}

TEST(CallbackListener, ListensOnEveryAddressGivenOnOnePort) {
  CallbackListener listener(std::vector<std::string>{"127.0.0.1", "::1"}, 0, "/", "s");
  const unsigned short port = listener.port();
  const int probe = connect_to_v6(port);  // opened and closed without a request: harmless
  if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
  ::close(probe);
  auto client = std::async(std::launch::async, [=] {
    const int fd = connect_to_v6(port);
    const std::string request = "GET /?code=six&state=s HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    ::close(fd);
    return reply;
  });
  const auto capture = listener.wait(60s);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->code, "six");
  EXPECT_THAT(client.get(), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(connect_to(port), -1);
  EXPECT_EQ(connect_to_v6(port), -1);
}

TEST(CallbackListener, ItsDescriptorsAreClosedOnExec) {
  CallbackListener listener(std::vector<std::string>{"127.0.0.1", "::1"}, 0, "/", "s");
  const std::vector<int> fds = sockets_on_port(listener.port());
  ASSERT_FALSE(fds.empty());
  for (const int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
}

TEST(CallbackListener, SilentClientOrNoClientEndsInTimeOutNotAHang) {
  {
    CallbackListener listener("127.0.0.1", 0, "/", "s");
    const int fd = connect_to(listener.port());  // connects and says nothing
    ASSERT_GE(fd, 0);
    EXPECT_EQ(listener.wait(200ms), std::nullopt);
    // The listener has let go of the connection.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  {
    CallbackListener listener("127.0.0.1", 0, "/", "s");
    const unsigned short port = listener.port();
    EXPECT_EQ(listener.wait(200ms), std::nullopt);
    EXPECT_EQ(connect_to(port), -1);  // closed: the redirect finds no listener
  }
}

TEST(CallbackListener, ClosesAfterTheRedirectAndTheSamePortBindsAgainAtOnce) {
  CallbackListener first("127.0.0.1", 0, "/", "a");
  const unsigned short port = first.port();
  auto client = std::async(std::launch::async, [=] {
    return exchange(port, "GET /?code=1&state=a HTTP/1.1\r\n\r\n", false);
  });
  ASSERT_TRUE(first.wait(60s));
  EXPECT_THAT(client.get(), StartsWith("HTTP/1.0 200"));
  EXPECT_EQ(connect_to(port), -1);

  // A second sign-in right after, on the same port, while the first connection may linger.
  CallbackListener second("127.0.0.1", port, "/", "b");
  auto again = std::async(std::launch::async, [=] {
    return exchange(port, "GET /?code=2&state=b HTTP/1.1\r\n\r\n", false);
  });
  const auto capture = second.wait(60s);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->code, "2");
  again.get();
}

TEST(CallbackListener, BindFailureNamesTheAddressPortAndReason) {
  struct Case {
    int family;
    const char* shown;
    const char* other;
  };
  for (const Case c : {Case{AF_INET, "127.0.0.1", "[::1]"}, Case{AF_INET6, "[::1]", "127.0.0.1"}}) {
    SCOPED_TRACE(c.shown);
    // Another process may hold the port chosen here on the other address; then it is tried
    // again with another port.
    bool named_ours = false;
    for (int attempt = 0; attempt < 20 && !named_ours; ++attempt) {
      // Someone else listens on the port of one of the two addresses already.
      const int fd = ::socket(c.family, SOCK_STREAM, 0);
      sockaddr_storage storage{};
      socklen_t len;
      if (c.family == AF_INET) {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *addr;
      } else {
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        addr->sin6_addr = in6addr_loopback;
        len = sizeof *addr;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        ::close(fd);
        GTEST_SKIP() << "cannot bind " << c.shown;
      }
      ASSERT_EQ(::listen(fd, 1), 0);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
      const unsigned short port = ntohs(c.family == AF_INET
                                            ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
      // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chained string sums here.
      const auto message = [port](const char* address) {
        std::string text = "Cannot listen on ";
        text += address;
        text += ':';
        text += std::to_string(port);
        text += " for the sign-in redirect: Address already in use";
        return text;
      };
      try {
        CallbackListener listener(std::vector<std::string>{"127.0.0.1", "::1"}, port, "/", "s");
        ADD_FAILURE() << "bound a port in use";
        named_ours = true;
      } catch (const std::system_error& e) {
        const std::string what = e.what();
        if (what != message(c.other)) {
          EXPECT_EQ(what, message(c.shown));
          named_ours = true;
        }
      }
      ::close(fd);
    }
    EXPECT_TRUE(named_ours) << "the other address's port was in use at every try";
  }
}

TEST(CallbackQuery, DecodesLikeAFormAndKeepsTheFirstValue) {
  struct Case {
    const char* query;
    const char* state;
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"state=a+b&code=%41%2f", "a b", "A/", ""},
      {"state=first&state=second&code=c", "first", "c", ""},
      {"state=&state=kept", "kept", "", ""},  // an empty value is dropped
      {"code&state=s", "s", "", ""},          // so is a name without "="
      {"error=access_denied&state=x", "x", "", "access_denied"},
      {"code=%C3%A9t%C3%A9", "", "\xC3\xA9t\xC3\xA9", ""},
      {"code=%FF%FEx", "", "\xEF\xBF\xBD\xEF\xBF\xBDx", ""},  // invalid UTF-8 as U+FFFD
      {"code=100%25&state=%zz", "%zz", "100%", ""},
      {"code=%%41%4&state=%", "%", "%A%4", ""},
      {"code=a%2Bb+c%20d", "", "a+b c d", ""},
      {"c%6Fde=renamed", "", "renamed", ""},
      {"", "", "", ""},
      {"&&=x&code=a=b", "", "a=b", ""},
  };
  for (const auto& c : cases) {
    const CallbackCapture got = parse_callback_query(c.query);
    EXPECT_EQ(got.state, c.state) << c.query;
    EXPECT_EQ(got.code, c.code) << c.query;
    EXPECT_EQ(got.error, c.error) << c.query;
  }
}

}  // namespace
}  // namespace ferntide
