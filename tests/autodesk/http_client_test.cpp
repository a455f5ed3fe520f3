// The HTTPS client layer: the APS API origin rule, form encoding, transport failures.
#include "autodesk/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/rpc_error.h"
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
  EXPECT_EQ(with_query("https://h/p", {{"filter[type]", "items"}}),
            "https://h/p?filter%5Btype%5D=items");
  EXPECT_EQ(with_query("https://h/p?a=1", {{"b", "2"}}), "https://h/p?a=1&b=2");
  EXPECT_EQ(with_query("https://h/p", {}), "https://h/p");
}

// A loopback port with nothing listening on it.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, TransportFailureRaisesWithCurlsMessageAndNoQuery) {
  HttpClient client(std::chrono::seconds(5));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(unused_port()) + "/object?X-Signature=secret";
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

}  // namespace
}  // namespace ferntide
