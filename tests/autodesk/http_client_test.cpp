// The HTTPS client layer: the APS API origin rule, form encoding, transport failures.
#include "autodesk/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/algorithm/string/predicate.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ApiOrigin, DefaultsToTheApsServiceAndAcceptsSafeOverrides) {
  testing::ScopedEnv env;
  env.set("APS_API_ORIGIN", std::nullopt);
  EXPECT_EQ(api_origin(), "https://developer.api.autodesk.com");
  env.set("APS_API_ORIGIN", "");
  EXPECT_EQ(api_origin(), "https://developer.api.autodesk.com");

  const std::pair<const char*, const char*> accepted[] = {
      {"https://aps.example.com", "https://aps.example.com"},
      {"https://aps.example.com:8443/", "https://aps.example.com:8443"},
      {"http://127.0.0.1:5123", "http://127.0.0.1:5123"},
      {"http://localhost:5123/", "http://localhost:5123"},
      {"HTTP://LocalHost:80", "HTTP://LocalHost:80"},
      {"http://[::1]:9000", "http://[::1]:9000"},
  };
  for (const auto& [value, expected] : accepted) {
    env.set("APS_API_ORIGIN", value);
    EXPECT_EQ(api_origin(), expected) << value;
  }
}

TEST(ApiOrigin, RefusesOverridesThatWouldSendTokensInClearTextOrElsewhere) {
  testing::ScopedEnv env;
  const char* refused[] = {
      "http://aps.example.com",         // clear text over a network
      "http://192.168.1.10:8080",       // clear text, not loopback
      "http://127.0.0.1.evil.example",  // looks like loopback, is not
      "http://localhost.example.com",    "ftp://localhost",
      "developer.api.autodesk.com",  // no scheme
      "https://user:pw@aps.example.com", "https://aps.example.com/some/path",
      "https://aps.example.com/?x=1",    "not a url",
  };
  for (const char* value : refused) {
    env.set("APS_API_ORIGIN", value);
    try {
      api_origin();
      ADD_FAILURE() << "accepted " << value;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      EXPECT_THAT(e.message, HasSubstr("APS_API_ORIGIN must be an https origin")) << value;
    }
  }
}

TEST(FormEncode, KeepsUnreservedBytesAndEscapesTheRest) {
  EXPECT_EQ(
      form_encode({{"scope", "data:read data:write"}, {"redirect_uri", "http://localhost:8080/"}}),
      "scope=data%3Aread+data%3Awrite&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2F");
  EXPECT_EQ(form_encode_component("aZ09_.-~"), "aZ09_.-~");
  EXPECT_EQ(form_encode_component("a&b=c+d%"), "a%26b%3Dc%2Bd%25");
  EXPECT_EQ(form_encode_component("\xC3\xA9"), "%C3%A9");  // é as UTF-8 bytes
  // Sub-delimiters that a form could carry as they are are escaped all the same.
  EXPECT_EQ(form_encode_component(" *'!();@$,/?\x7F"), "+%2A%27%21%28%29%3B%40%24%2C%2F%3F%7F");
  EXPECT_EQ(form_encode_component(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(with_query("https://h/p", {{"filter[type]", "items"}}),
            "https://h/p?filter%5Btype%5D=items");
  EXPECT_EQ(with_query("https://h/p?a=1", {{"b", "2"}}), "https://h/p?a=1&b=2");
  EXPECT_EQ(with_query("https://h/p", {}), "https://h/p");
}

TEST(HttpClient, TransportFailureRaisesWithCurlsMessageAndNoQuery) {
  HttpClient client(std::make_shared<CurlTransport>(std::chrono::seconds(5)));
  const testing::ReservedPort nobody;  // held, never listening
  const std::string url =
      "http://127.0.0.1:" + std::to_string(nobody.port()) + "/object?X-Signature=secret";
  try {
    client.get(url);
    FAIL() << "expected a transport failure";
  } catch (const TransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("GET http://127.0.0.1:"));
    EXPECT_THAT(e.what(), HasSubstr("Couldn't connect"));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
  }
  // The same client still works for the next call (here: fails the same way, no crash).
  EXPECT_THROW(client.post_form(url, {{"a", "b"}}), TransportError);
}

// What would let a reader of a message use a signed URL is left out of it: the query and its
// values, as sent or decoded, and the id of a signed resource.
TEST(SignedUrlText, MessagesKeepNoCredentialOfASignedUrl) {
  struct Case {
    const char* url;
    const char* shown;  // url_for_message
    const char* text;   // a text about it, as an object store may answer
    const char* kept;   // the same without_signed_parts
  };
  const Case cases[] = {
      {"https://s3.example/b/k?X-Amz-Signature=abcdef0123456789&X-Amz-Expires=60",
       "https://s3.example/b/k",
       "<SignatureProvided>abcdef0123456789</SignatureProvided><Expires>60</Expires>",
       "<SignatureProvided>\u2026</SignatureProvided><Expires>60</Expires>"},
      {"https://s3.example/b/k?X-Amz-Signature=abcdef0123456789&X-Amz-Expires=60",
       "https://s3.example/b/k",
       "GET /b/k?X-Amz-Signature=abcdef0123456789&X-Amz-Expires=60 refused",
       "GET /b/k?\u2026 refused"},
      {"https://s3.example/b/k?X-Amz-Credential=AKIA%2F20260101%2Fus&x=1",
       "https://s3.example/b/k",
       "credential AKIA/20260101/us or AKIA%2F20260101%2Fus",
       "credential \u2026 or \u2026"},
      {"https://developer.api.autodesk.com/oss/v2/signedresources/0a1b2c3d-4e5f?region=US",
       "https://developer.api.autodesk.com/oss/v2/signedresources/\u2026",
       "No resource 0a1b2c3d-4e5f in US",
       "No resource \u2026 in US"},
      {"https://s3.example/b/k#fragment", "https://s3.example/b/k", "Access Denied",
       "Access Denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_for_message(c.url), c.shown);
    EXPECT_EQ(without_signed_parts(c.text, c.url), c.kept);
  }
}

// The client against the emulator: statuses, headers, bodies and streams as they travel.
class HttpClientWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::SuiteEmulator::start(); }
  static void TearDownTestSuite() { testing::SuiteEmulator::stop(); }
  static testing::EmulatorProcess& emulator() { return testing::SuiteEmulator::get(); }
  HttpClientWire() { emulator().reset(); }
  std::string bearer() {
    return "Bearer " + emulator().issue_token()["access_token"].get<std::string>();
  }
  HttpClient client_{std::make_shared<CurlTransport>(std::chrono::seconds(30))};
};

TEST_F(HttpClientWire, RedirectsComeBackAsResponsesAndAreNotFollowed) {
  const std::string url = with_query(emulator().origin() + "/authentication/v2/authorize",
                                     {{"response_type", "code"},
                                      {"client_id", "c"},
                                      {"redirect_uri", "http://127.0.0.1:9/"},
                                      {"code_challenge", "x"},
                                      {"code_challenge_method", "S256"},
                                      {"state", "s"}});
  const HttpResponse r = client_.get(url);
  EXPECT_EQ(r.status, 302);
  const auto location = r.header("location");
  ASSERT_TRUE(location);
  EXPECT_THAT(*location, ::testing::StartsWith("http://127.0.0.1:9/?code="));
  // Only the authorize request reached a server: nothing went to 127.0.0.1:9.
  EXPECT_EQ(emulator().requests().size(), 1u);
}

TEST_F(HttpClientWire, ItsConnectionsAreClosedOnExec) {
  // A program started meanwhile (the browser at sign-in) must not hold them open.
  ASSERT_EQ(client_.get(emulator().origin() + "/project/v1/hubs", {{"Authorization", bearer()}})
                .status,
            200);
  std::vector<int> to_emulator;  // the client keeps its connection for the next call
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == emulator().port()) {
      to_emulator.push_back(fd);
    }
  }
  ASSERT_FALSE(to_emulator.empty());
  for (const int fd : to_emulator) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Reading the log waits until the emulator has logged the call, so that it cannot land in the
  // log of the next test.
  EXPECT_EQ(emulator().requests().size(), 1u);
}

TEST_F(HttpClientWire, SendsFormsJsonAndHeadersAndReturnsErrorBodies) {
  const HttpResponse form = client_.post_form(emulator().origin() + "/authentication/v2/token",
                                              {{"client_id", "c"}, {"grant_type", "nonsense"}});
  EXPECT_EQ(form.status, 400);
  EXPECT_EQ(Json::parse(form.body)["error"], "unsupported_grant_type");

  const Json document = {{"jsonapi", {{"version", "1.0"}}}, {"data", {{"type", "objects"}}}};
  const HttpResponse json = client_.send(
      "POST", emulator().origin() + "/data/v1/projects/no-such-project/storage",
      {{"Authorization", bearer()}, {"X-Trace", "t1"}}, document.dump(), "application/vnd.api+json");
  EXPECT_GE(json.status, 400);

  const Json log = emulator().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(log[0]["body_size"],
            form_encode({{"client_id", "c"}, {"grant_type", "nonsense"}}).size());
  EXPECT_EQ(log[1]["headers"]["content-type"], "application/vnd.api+json");
  EXPECT_EQ(log[1]["headers"]["x-trace"], "t1");
  EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer <redacted>");
  EXPECT_EQ(log[1]["body_size"], document.dump().size());
  EXPECT_FALSE(log[1]["headers"].contains("expect"));

  // A GET carries no body at all (curl would send one after a POST on the same handle); a
  // DELETE with an empty body and no type sends neither.
  emulator().clear_requests();
  EXPECT_EQ(client_.get(emulator().origin() + "/project/v1/hubs", {{"Authorization", bearer()}})
                .status,
            200);
  client_.send("DELETE", emulator().origin() + "/project/v1/hubs", {}, "", "");
  const Json bodiless = emulator().requests();
  ASSERT_EQ(bodiless.size(), 2u);
  const char* methods[] = {"GET", "DELETE"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(bodiless[i]["method"], methods[i]);
    EXPECT_EQ(bodiless[i]["body_size"], 0);
    EXPECT_FALSE(bodiless[i]["headers"].contains("content-type"));
    EXPECT_FALSE(bodiless[i]["headers"].contains("transfer-encoding"));
    EXPECT_EQ(bodiless[i]["headers"].value("content-length", "0"), "0");
  }
}

TEST_F(HttpClientWire, StreamedGetHandsOverTheHeadBeforeThePieces) {
  const std::string url = emulator().origin() + "/project/v1/hubs";
  const HttpFields auth = {{"Authorization", bearer()}};
  const HttpResponse whole = client_.get(url, auth);
  ASSERT_EQ(whole.status, 200);

  std::vector<std::string> events;
  std::string streamed;
  std::optional<std::int64_t> announced;
  const HttpResponse head =
      client_.get_streamed(url, auth,
                           {[&](const HttpResponse& h) {
                              events.push_back("head " + std::to_string(h.status));
                              announced = h.content_length();
                            },
                            [&](std::string_view piece) {
                              if (events.back() != "piece") events.push_back("piece");
                              streamed.append(piece);
                            },
                            nullptr});
  EXPECT_EQ(head.status, 200);
  EXPECT_THAT(events, ::testing::ElementsAre("head 200", "piece"));
  EXPECT_EQ(streamed, whole.body);
  EXPECT_EQ(head.body, "");
  if (announced) {
    EXPECT_EQ(*announced, static_cast<std::int64_t>(whole.body.size()));
  }

  // An error status is not streamed: its body comes back for the message.
  events.clear();
  const HttpResponse denied =
      client_.get_streamed(url, {{"Authorization", "Bearer wrong"}},
                           {[&](const HttpResponse&) { events.push_back("head"); },
                            [&](std::string_view) { events.push_back("piece"); },
                            nullptr});
  EXPECT_EQ(denied.status, 401);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(denied.body.empty());
}

TEST_F(HttpClientWire, CallbackFailureLeavesTheCallUnchangedAndTheClientUsable) {
  const std::string url = emulator().origin() + "/project/v1/hubs";
  const HttpFields auth = {{"Authorization", bearer()}};
  struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(
      client_.get_streamed(url, auth, {nullptr, [](std::string_view) { throw Stop("disk full"); }, nullptr}),
      Stop);
  EXPECT_EQ(client_.get(url, auth).status, 200);
}

TEST_F(HttpClientWire, APutWithProgressSendsItsWholeBodyWithItsLengthAndHandsItBack) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
  std::string body = content;
  std::uint64_t last_sent = 0;
  const HttpResponse r = client_.put_body(emulator().origin() + "/range-target", {}, body,
                                          [&](std::uint64_t sent) { last_sent = sent; });
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(last_sent, 200000u);
  EXPECT_TRUE(body == content);
  // (An aborted download of the test before may still land in the log: look at PUTs only.)
  Json puts = Json::array();
  for (const auto& entry : emulator().requests()) {
    if (entry["method"] == "PUT") puts.push_back(entry);
  }
  ASSERT_EQ(puts.size(), 1u) << puts.dump();
  EXPECT_EQ(puts[0]["headers"]["content-length"], "200000");
  EXPECT_EQ(puts[0]["body_size"], 200000);
}

// A loopback server on a thread of its own. Its first connection is answered as `Stall` says and
// then held open without another byte either way until the server ends; later connections get
// 200 "served".
class StallingServer {
 public:
  enum class Stall {
    body,        // the head and 100 of the 1000 body bytes it announces
    upload,      // reads the head and the first 64 KiB of the request body, then no more
  };
  explicit StallingServer(Stall stall) : stall_(stall) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("StallingServer: cannot listen");
    }
    origin_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(listener_);
    for (const int fd : connections_) ::close(fd);
  }
  const std::string& origin() const { return origin_; }

 private:
  static void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads until the end of the head and then until `at_least` bytes in all arrived.
  static void read_head(int fd, std::size_t at_least = 0) {
    std::string got;
    char buffer[16384];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < at_least) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void serve() {
    for (int n = 0;; ++n) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.push_back(fd);
      if (n > 0) {
        read_head(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nserved");
      } else if (stall_ == Stall::body) {
        read_head(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'b'));
      } else {
        read_head(fd, 64 * 1024);
      }
    }
  }

  Stall stall_;
  int listener_ = -1;
  std::string origin_;
  std::vector<int> connections_;  // held open until the end, on the server's thread
  std::thread thread_;
};

// A transfer that stops moving mid-way without the connection closing ends once nothing moved
// for the transport's time-out, with a message that says so, and the next request is served.
TEST(HttpClient, ATransferThatStallsMidWayEndsAtTheLowSpeedLimitAndTheNextIsServed) {
  HttpClient client(std::make_shared<CurlTransport>(std::chrono::seconds(2)));
  const std::string stalled =
      "failed: nothing arrived for too long (Operation too slow. Less than 1 bytes/sec "
      "transferred the last 2 seconds).";
  {
    SCOPED_TRACE("download body");
    StallingServer server(StallingServer::Stall::body);
    std::string received;
    try {
      client.get_streamed(server.origin() + "/object?X-Signature=secret", {},
                          {nullptr, [&](std::string_view piece) { received.append(piece); },
                           nullptr});
      ADD_FAILURE() << "the stalled download ended as a success";
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()), "The request GET " + server.origin() + "/object " + stalled);
    }
    EXPECT_EQ(received, std::string(100, 'b'));
    EXPECT_EQ(client.get(server.origin() + "/next").body, "served");
  }
  {
    SCOPED_TRACE("part upload");
    StallingServer server(StallingServer::Stall::upload);
    // Far more than the socket buffers of both ends hold, so the sending stops.
    std::string part(32 << 20, 'p');
    // A part replaces itself: the stall gets one more try, on a connection of its own.
    const HttpResponse repeated =
        client.put_body(server.origin() + "/part?X-Signature=secret", {}, part, {});
    EXPECT_EQ(repeated.status, 200);
    EXPECT_EQ(repeated.body, "served");
    EXPECT_EQ(part.size(), std::size_t{32} << 20);
  }
}

TEST_F(HttpClientWire, ASilentServerEndsTheCallAfterTheTimeOut) {
  // Every try: a stall gets one more try on a fresh connection before the call ends.
  emulator().add_fault({{"path", "/project/v1/hubs"}, {"delay_ms", 4000}, {"count", nullptr}});
  HttpClient impatient(std::make_shared<CurlTransport>(std::chrono::seconds(1)));
  try {
    impatient.get(emulator().origin() + "/project/v1/hubs");
    FAIL() << "expected a time-out";
  } catch (const TransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("The request GET " + emulator().origin() +
                                    "/project/v1/hubs failed: nothing arrived for too long ("));
  }
}

// Which proxy a request takes, from the environment as the desktop's own programs read it.
TEST(ProxyChoice, FollowsTheEnvironmentByScheme_InEitherCase_AndHonoursNoProxy) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    std::optional<std::string> host_port;  // nullopt: direct
  };
  const Case cases[] = {
      {"nothing set", {}, "https://aps.example.com/x", std::nullopt},
      {"https by https_proxy", {{"https_proxy", "http://p1:3128"}, {"http_proxy", "http://p2:8080"}},
       "https://aps.example.com/x", "p1:3128"},
      {"http by http_proxy", {{"https_proxy", "http://p1:3128"}, {"http_proxy", "http://p2:8080"}},
       "http://127.0.0.1:5000/x", "p2:8080"},
      {"upper case", {{"HTTPS_PROXY", "http://P3:3128"}}, "https://aps.example.com/x", "P3:3128"},
      {"upper case http", {{"HTTP_PROXY", "p4:81"}}, "http://h/x", "p4:81"},
      {"all_proxy last", {{"ALL_PROXY", "http://p5:9"}}, "https://aps.example.com/x", "p5:9"},
      {"no port is 1080", {{"https_proxy", "http://user:pw@office"}}, "https://a.b/x", "office:1080"},
      {"no_proxy names the host", {{"https_proxy", "http://p:1"}, {"no_proxy", "aps.example.com"}},
       "https://aps.example.com/x", std::nullopt},
      {"no_proxy names a parent", {{"https_proxy", "http://p:1"}, {"no_proxy", "x.org, .example.com"}},
       "https://aps.EXAMPLE.com/x", std::nullopt},
      {"no_proxy names a look-alike", {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
       "https://notexample.com/x", "p:1"},
      {"NO_PROXY star", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, "https://a.b/x",
       std::nullopt},
      {"no_proxy IPv6", {{"http_proxy", "http://p:1"}, {"no_proxy", "[::1]"}}, "http://[::1]:80/x",
       std::nullopt},
  };
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    for (const char* name : names) env.set(name, std::nullopt);
    for (const auto& [name, value] : c.env) env.set(name, value);
    const std::optional<ProxyChoice> chosen = proxy_for(c.url);
    if (!c.host_port) {
      EXPECT_FALSE(chosen) << c.what;
    } else {
      ASSERT_TRUE(chosen) << c.what;
      EXPECT_EQ(chosen->host_port, *c.host_port) << c.what;
    }
  }
}

// A proxy on loopback that asks for a sign-in by Basic or Digest before it answers; a request
// that reaches it in proxy form ("GET http://…") with accepted credentials is answered by the
// proxy itself, naming the target, and one in origin form ("GET /…") is answered as a direct one.
class SignInProxy {
 public:
  enum class Scheme { basic, digest };
  SignInProxy(Scheme scheme, std::string user, std::string password)
      : scheme_(scheme), user_(std::move(user)), password_(std::move(password)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("SignInProxy: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SignInProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
    for (const int fd : connections_) ::close(fd);
  }
  unsigned short port() const { return port_; }
  // The request lines it saw with accepted credentials.
  std::vector<std::string> admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
  }

 private:
  static std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 15];
    }
    return out;
  }
  static std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // The value of `key` in a Digest header's list (quoted or not), or "".
  static std::string digest_field(const std::string& header, const std::string& key) {
    std::size_t at = 0;
    while ((at = header.find(key + "=", at)) != std::string::npos) {
      if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ',') break;
      at += key.size();
    }
    if (at == std::string::npos) return {};
    at += key.size() + 1;
    if (at < header.size() && header[at] == '"') {
      // A quoted string, where a backslash escapes the next character.
      std::string value;
      for (++at; at < header.size() && header[at] != '"'; ++at) {
        if (header[at] == '\\' && at + 1 < header.size()) ++at;
        value += header[at];
      }
      return value;
    }
    return header.substr(at, header.find_first_of(", \r", at) - at);
  }
  bool accepted(const std::string& method, const std::string& authorization) const {
    if (scheme_ == Scheme::basic) return authorization == "Basic " + base64(user_ + ":" + password_);
    if (!authorization.starts_with("Digest ")) return false;
    if (digest_field(authorization, "username") != user_ ||
        digest_field(authorization, "nonce") != kNonce) {
      return false;
    }
    const std::string ha1 = md5_hex(user_ + ":" + kRealm + ":" + password_);
    const std::string ha2 = md5_hex(method + ":" + digest_field(authorization, "uri"));
    const std::string expected =
        md5_hex(ha1 + ":" + kNonce + ":" + digest_field(authorization, "nc") + ":" +
                digest_field(authorization, "cnonce") + ":" + digest_field(authorization, "qop") +
                ":" + ha2);
    return digest_field(authorization, "response") == expected;
  }
  static void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  void serve_connection(int fd) {
    std::string got;
    char buffer[8192];
    for (;;) {
      std::size_t end;
      while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head = got.substr(0, end);
      got.erase(0, end + 4);
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::string method = line.substr(0, line.find(' '));
      std::string authorization;
      std::size_t at = 0;
      while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        const std::string field = head.substr(at, head.find("\r\n", at) - at);
        const std::string name = "proxy-authorization:";
        if (field.size() > name.size() &&
            boost::algorithm::iequals(field.substr(0, name.size()), name)) {
          authorization = std::string(trim_spaces(field.substr(name.size())));
        }
      }
      const bool proxy_form = line.find(" http://") != std::string::npos || method == "CONNECT";
      std::string body;
      if (!proxy_form) {
        body = "direct: " + line;
      } else if (accepted(method, authorization) && method != "CONNECT") {
        {
          std::lock_guard lock(mutex_);
          admitted_.push_back(line);
        }
        body = "through the proxy: " + line;
      } else {
        const std::string challenge =
            scheme_ == Scheme::basic
                ? "Basic realm=\"" + std::string(kRealm) + "\""
                : "Digest realm=\"" + std::string(kRealm) + "\", nonce=\"" + kNonce +
                      "\", qop=\"auth\", algorithm=MD5";
        send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                         challenge + "\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
    }
  }
  static std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  }
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
      }
      // One at a time is enough for one client that sends one request at a time.
      serve_connection(fd);
    }
  }

  static constexpr const char* kRealm = "office";
  static constexpr const char* kNonce = "4f2a9c1e77d0b3a5";
  Scheme scheme_;
  std::string user_;
  std::string password_;
  int listener_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::string> admitted_;
  std::thread thread_;
};

// Through a proxy that asks for Basic or Digest: the credentials in the proxy's URL are given
// the way the proxy asks; a refused or missing sign-in ends with a sentence that names the proxy
// and never its password, also when the proxy is reached in the tunnel form (https).
TEST(HttpClientProxy, SignsInToTheProxyAsItAsksAndSaysWhenItWantsAnotherSignIn) {
  using Scheme = SignInProxy::Scheme;
  struct Case {
    const char* what;
    Scheme scheme;
    const char* credentials;  // in the proxy's URL
    const char* target_scheme;
    bool through;  // answered through the proxy; otherwise refused with 407
  };
  const Case cases[] = {
      {"basic", Scheme::basic, "office%5Cana:s3cret%21pw@", "http", true},
      {"digest", Scheme::digest, "office%5Cana:s3cret%21pw@", "http", true},
      {"basic, wrong password", Scheme::basic, "office%5Cana:wrong-pw-77@", "http", false},
      {"digest, wrong password", Scheme::digest, "office%5Cana:wrong-pw-77@", "http", false},
      {"basic, none given", Scheme::basic, "", "http", false},
      {"digest, none given", Scheme::digest, "", "http", false},
      {"tunnel, wrong password", Scheme::basic, "office%5Cana:wrong-pw-77@", "https", false},
  };
  for (const Case& c : cases) {
    SignInProxy proxy(c.scheme, "office\\ana", "s3cret!pw");
    testing::ScopedEnv env;
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY",
                             "HTTPS_PROXY"}) {
      env.set(name, std::nullopt);
    }
    const std::string proxy_url =
        "http://" + std::string(c.credentials) + "127.0.0.1:" + std::to_string(proxy.port());
    env.set("http_proxy", proxy_url);
    env.set("https_proxy", proxy_url);
    HttpClient client(std::make_shared<CurlTransport>(std::chrono::seconds(10)));
    const std::string target =
        std::string(c.target_scheme) + "://127.0.0.1:" + std::to_string(proxy.port()) + "/hubs";
    if (c.through) {
      const HttpResponse r = client.get(target);
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_EQ(r.body, "through the proxy: GET " + target + " HTTP/1.1") << c.what;
      EXPECT_EQ(proxy.admitted().size(), 1u) << c.what;
      continue;
    }
    try {
      client.get(target);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), FailureKind::proxy_sign_in) << c.what << ": " << e.what();
      EXPECT_THAT(e.what(), ::testing::StartsWith("The proxy at 127.0.0.1:" +
                                                  std::to_string(proxy.port()) +
                                                  " asks for a sign-in"))
          << c.what;
      EXPECT_THAT(e.what(), Not(HasSubstr("wrong-pw"))) << c.what;
      EXPECT_EQ(transport_failure(e).kind, FailureKind::proxy_sign_in) << c.what;
    }
    EXPECT_TRUE(proxy.admitted().empty()) << c.what;
  }
}

// no_proxy sends the request past the proxy, and a proxy that cannot be reached fails with a
// message that keeps its credentials out.
TEST(HttpClientProxy, GoesDirectForNoProxyAndKeepsCredentialsOutOfFailures) {
  SignInProxy server(SignInProxy::Scheme::basic, "ana", "pw");
  testing::ScopedEnv env;
  for (const char* name : {"all_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) {
    env.set(name, std::nullopt);
  }
  const std::string target = "http://127.0.0.1:" + std::to_string(server.port()) + "/hubs";
  env.set("http_proxy", "http://ana:pw@127.0.0.1:" + std::to_string(server.port()));
  env.set("no_proxy", "localhost,127.0.0.1");
  HttpClient client(std::make_shared<CurlTransport>(std::chrono::seconds(10)));
  EXPECT_EQ(client.get(target).body, "direct: GET /hubs HTTP/1.1");

  // Neither a proxy that nobody answers at nor one that libcurl cannot read (whose message would
  // quote it whole) lets its password into the failure.
  const unsigned short nobody = testing::free_port();
  env.set("no_proxy", std::nullopt);
  for (const std::string& proxy : {"http://ana:Xq7-secret-pw@127.0.0.1:" + std::to_string(nobody),
                                  std::string("http://ana:Xq7-secret-pw@exa mple:80")}) {
    env.set("http_proxy", proxy);
    try {
      client.get(target);
      ADD_FAILURE() << "no failure through " << proxy;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), FailureKind::no_connection) << e.what();
      EXPECT_THAT(e.what(), Not(HasSubstr("Xq7-secret-pw"))) << e.what();
    }
  }
}

}  // namespace
}  // namespace ferntide
