// The sign-in redirect listener, driven by a raw socket client: what it answers, what it captures,
// and that hostile or broken requests neither crash nor hang it.
#include "autodesk/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <system_error>

namespace ferntide {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
  CallbackListener listener("127.0.0.1", 0, path);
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

TEST(CallbackListener, AnswersEveryOtherRequestWithAnErrorStatusAndCapturesNothing) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Served s = serve(c.request, "/cb", /*close_after_send=*/c.request.empty());
    ASSERT_TRUE(s.capture);
    EXPECT_FALSE(s.capture->captured);
    EXPECT_EQ(s.capture->code, "");
    EXPECT_EQ(s.capture->state, "");
    if (c.status_line) {
      EXPECT_THAT(s.reply, StartsWith(c.status_line));
      EXPECT_THAT(s.reply, Not(HasSubstr("Authentication complete")));
    } else {
      EXPECT_EQ(s.reply, "");
    }
  }
}

TEST(CallbackListener, PartialRequestFromAClientThatHungUpEndsTheWait) {
  const Served s = serve("GET /cb?code=c&st", "/cb", /*close_after_send=*/true);
  ASSERT_TRUE(s.capture);
  EXPECT_FALSE(s.capture->captured);
}

TEST(CallbackListener, SilentClientOrNoClientEndsInTimeOutNotAHang) {
  {
    CallbackListener listener("127.0.0.1", 0, "/");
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
    CallbackListener listener("127.0.0.1", 0, "/");
    const unsigned short port = listener.port();
    EXPECT_EQ(listener.wait(200ms), std::nullopt);
    EXPECT_EQ(connect_to(port), -1);  // closed: the redirect finds no listener
  }
}

TEST(CallbackListener, ServesOneConnectionOnlyAndTheSamePortBindsAgainAtOnce) {
  CallbackListener first("127.0.0.1", 0, "/");
  const unsigned short port = first.port();
  auto client = std::async(std::launch::async, [=] {
    return exchange(port, "GET /?code=1&state=a HTTP/1.1\r\n\r\n", false);
  });
  ASSERT_TRUE(first.wait(60s));
  EXPECT_THAT(client.get(), StartsWith("HTTP/1.0 200"));
  EXPECT_EQ(connect_to(port), -1);

  // A second sign-in right after, on the same port, while the first connection may linger.
  CallbackListener second("127.0.0.1", port, "/");
  auto again = std::async(std::launch::async, [=] {
    return exchange(port, "GET /?code=2&state=b HTTP/1.1\r\n\r\n", false);
  });
  const auto capture = second.wait(60s);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->code, "2");
  again.get();
}

TEST(CallbackListener, BindFailureNamesTheAddressPortAndReason) {
  // Someone else listens on the port already.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const unsigned short port = ntohs(addr.sin_port);
  try {
    CallbackListener listener("127.0.0.1", port, "/");
    ADD_FAILURE() << "bound a port in use";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot listen on 127.0.0.1:" + std::to_string(port) +
                                         " for the sign-in redirect: Address already in use");
  }
  ::close(fd);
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
