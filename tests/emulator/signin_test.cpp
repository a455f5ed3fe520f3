// Signing in against the emulator: the authorize redirect, the PKCE code exchange, refresh
// rotation, and the bearer check in front of the APS calls.
#include <gtest/gtest.h>

#include <map>

#include "api.h"

namespace ferntide::testing {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kRedirect = "http://localhost:8080/";
const std::string kClient = "my-client";
const std::string kVerifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz._~";

std::string form(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += encode(name);
    out += '=';
    out += encode(value);
  }
  return out;
}

std::map<std::string, std::string> query_of(const std::string& location) {
  std::map<std::string, std::string> query;
  auto question = location.find('?');
  if (question == std::string::npos) return query;
  httplib::Params params;
  std::string rest = location.substr(question + 1);
  std::size_t start = 0;
  while (start < rest.size()) {
    auto end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(start, end - start);
    auto eq = pair.find('=');
    query.emplace(httplib::detail::decode_url(pair.substr(0, eq), true),
                  httplib::detail::decode_url(pair.substr(eq + 1), true));
    start = end + 1;
  }
  return query;
}

Params authorize_params(const std::string& challenge) {
  return {{"response_type", "code"},     {"client_id", kClient},
          {"redirect_uri", kRedirect},   {"scope", "data:read data:write data:create"},
          {"code_challenge", challenge}, {"code_challenge_method", "S256"},
          {"state", "state-1"}};
}

Params with(Params params, const std::string& name, const std::optional<std::string>& value) {
  std::erase_if(params, [&](const auto& p) { return p.first == name; });
  if (value) params.emplace_back(name, *value);
  return params;
}

class SignInTest : public ::testing::Test {
 protected:
  httplib::Result authorize(const Params& params) {
    return api.client().Get("/authentication/v2/authorize?" + form(params));
  }

  // A fresh authorization code for kClient, kRedirect and kVerifier.
  std::string code() {
    auto res = authorize(authorize_params(challenge_of(kVerifier)));
    EXPECT_EQ(res->status, 302);
    return query_of(res->get_header_value("Location"))["code"];
  }

  std::pair<int, Json> token(const Params& fields) {
    auto res = api.client().Post("/authentication/v2/token", form(fields),
                                 "application/x-www-form-urlencoded");
    return {res->status, Json::parse(res->body)};
  }

  Params exchange(const std::string& code) {
    return {{"client_id", kClient},
            {"grant_type", "authorization_code"},
            {"code", code},
            {"code_verifier", kVerifier},
            {"redirect_uri", kRedirect}};
  }

  EmulatorProcess emulator;
  Api api{emulator};
};

TEST_F(SignInTest, CodeExchangeWithPkceGivesTokensThatOpenTheApi) {
  auto res = authorize(authorize_params(challenge_of(kVerifier)));
  ASSERT_EQ(res->status, 302);
  std::string location = res->get_header_value("Location");
  EXPECT_EQ(location.rfind(kRedirect + "?", 0), 0u) << location;
  auto query = query_of(location);
  EXPECT_EQ(query["state"], "state-1");
  ASSERT_FALSE(query["code"].empty());

  auto [status, answer] = token(exchange(query["code"]));
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["token_type"], "Bearer");
  EXPECT_EQ(answer["expires_in"], 3599);
  EXPECT_EQ(answer["refresh_token_expires_in"], 1296000);
  ASSERT_TRUE(answer["refresh_token"].is_string());

  api.token = answer["access_token"];
  Json hubs = api.get_json("/project/v1/hubs");
  ASSERT_EQ(hubs["data"].size(), 1u);
  EXPECT_EQ(hubs["data"][0]["id"], kHubId);

  // A code works once.
  auto [again, error] = token(exchange(query["code"]));
  EXPECT_EQ(again, 400);
  EXPECT_EQ(error["error"], "invalid_grant");
}

TEST_F(SignInTest, CodeExchangeRefusesWhatDoesNotMatchTheAuthorization) {
  struct Case {
    const char* name;
    const char* field;
    std::optional<std::string> value;
    const char* error;
  };
  const Case cases[] = {
      {"wrong verifier", "code_verifier", std::string(kVerifier).replace(0, 1, "W"),
       "invalid_grant"},
      {"other redirect", "redirect_uri", "http://localhost:9090/", "invalid_grant"},
      {"other client", "client_id", "another-client", "invalid_grant"},
      {"short verifier", "code_verifier", "short", "invalid_request"},
      {"no verifier", "code_verifier", std::nullopt, "invalid_request"},
      {"no grant type", "grant_type", std::nullopt, "invalid_request"},
      {"unknown grant", "grant_type", "password", "unsupported_grant_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, answer] = token(with(exchange(code()), c.field, c.value));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_TRUE(answer["error_description"].is_string());
  }

  // A failed presentation spends the code too.
  std::string spent = code();
  token(with(exchange(spent), "code_verifier", std::string(kVerifier).replace(0, 1, "W")));
  EXPECT_EQ(token(exchange(spent)).second["error"], "invalid_grant");
}

TEST_F(SignInTest, AuthorizeRedirectsErrorsOnlyToAUsableRedirectUri) {
  const Params good = authorize_params(challenge_of(kVerifier));
  struct Case {
    const char* name;
    Params params;
    std::optional<std::string> redirected_error;  // nullopt: 400 without redirect
  };
  const Case cases[] = {
      {"implicit flow", with(good, "response_type", "token"), "unsupported_response_type"},
      {"plain challenge", with(good, "code_challenge_method", "plain"), "invalid_request"},
      {"no challenge", with(good, "code_challenge", std::nullopt), "invalid_request"},
      {"no client id", with(good, "client_id", ""), std::nullopt},
      {"no redirect uri", with(good, "redirect_uri", std::nullopt), std::nullopt},
      {"redirect uri not http", with(good, "redirect_uri", "javascript:alert(1)"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = authorize(c.params);
    if (c.redirected_error) {
      ASSERT_EQ(res->status, 302);
      auto query = query_of(res->get_header_value("Location"));
      EXPECT_EQ(query["error"], *c.redirected_error);
      EXPECT_EQ(query["state"], "state-1");
      EXPECT_EQ(query.count("code"), 0u);
    } else {
      EXPECT_EQ(res->status, 400);
      EXPECT_FALSE(res->has_header("Location"));
    }
  }

  // The user's refusal, switched on through the admin endpoint.
  emulator.set_config({{"authorize_error", "access_denied"}});
  auto denied = authorize(good);
  ASSERT_EQ(denied->status, 302);
  EXPECT_EQ(query_of(denied->get_header_value("Location"))["error"], "access_denied");
}

TEST_F(SignInTest, ARegisteredClientTakesOnlyItsOwnCallbackUrls) {
  emulator.register_redirect_uris(kClient, {kRedirect, "http://127.0.0.1:9000/cb"});
  const Params good = authorize_params(challenge_of(kVerifier));
  struct Case {
    const char* redirect_uri;
    bool registered;
  };
  const Case cases[] = {
      {"http://localhost:8080/", true},
      {"http://127.0.0.1:9000/cb", true},
      {"http://localhost:8081/", false},  // the connector set to another port
      {"http://localhost:8080", false},   // compared exactly
      {"http://127.0.0.1:8080/", false},
      {"http://localhost:8080/?next=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect_uri);
    auto res = authorize(with(good, "redirect_uri", c.redirect_uri));
    if (c.registered) {
      ASSERT_EQ(res->status, 302);
      EXPECT_EQ(res->get_header_value("Location").rfind(std::string(c.redirect_uri) + "?", 0), 0u);
    } else {
      // Shown on the sign-in page, never sent to the unregistered address.
      EXPECT_EQ(res->status, 400);
      EXPECT_FALSE(res->has_header("Location"));
      EXPECT_EQ(Json::parse(res->body)["error"], "invalid_request");
    }
  }

  // Other client ids are not bound by that registration.
  auto other = authorize(with(with(good, "client_id", "another-client"), "redirect_uri",
                              "http://localhost:8081/"));
  EXPECT_EQ(other->status, 302);

  // The code exchange checks the registration too: one taken back after the redirect fails.
  const std::string issued = code();
  emulator.register_redirect_uris(kClient, {"http://127.0.0.1:9000/cb"});
  auto [status, answer] = token(exchange(issued));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["error"], "invalid_grant");

  // An empty registration takes any redirect URI again.
  emulator.register_redirect_uris(kClient, {});
  EXPECT_EQ(authorize(with(good, "redirect_uri", "http://localhost:8081/"))->status, 302);
}

TEST_F(SignInTest, RefreshRotatesTheRefreshToken) {
  Json first = token(exchange(code())).second;
  Params refresh = {{"client_id", kClient},
                    {"grant_type", "refresh_token"},
                    {"refresh_token", first["refresh_token"]},
                    {"scope", "data:read data:write data:create"}};
  auto [status, second] = token(refresh);
  ASSERT_EQ(status, 200) << second.dump();
  EXPECT_NE(second["refresh_token"], first["refresh_token"]);
  EXPECT_NE(second["access_token"], first["access_token"]);
  api.token = second["access_token"];
  EXPECT_NO_THROW(api.get_json("/project/v1/hubs"));

  // The old refresh token is spent; the new one belongs to its client only.
  EXPECT_EQ(token(refresh).second["error"], "invalid_grant");
  EXPECT_EQ(token(with(with(refresh, "refresh_token", second["refresh_token"].get<std::string>()),
                       "client_id", "another-client"))
                .second["error"],
            "invalid_grant");

  // Lifetimes of the next tokens come from the admin switches; null omits the member.
  emulator.set_config({{"expires_in", 120}, {"refresh_token_expires_in", nullptr}});
  Json third = token(exchange(code())).second;
  EXPECT_EQ(third["expires_in"], 120);
  EXPECT_FALSE(third.contains("refresh_token_expires_in"));
}

TEST_F(SignInTest, BearerCallsNeedALiveToken) {
  std::string live = emulator.issue_token()["access_token"];
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    int status;
  };
  const Case cases[] = {
      {"no header", std::nullopt, 401},
      {"unknown token", "Bearer not-a-token", 401},
      {"basic scheme", "Basic " + live, 401},
      {"live token", "Bearer " + live, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    auto res = api.client().Get("/project/v1/hubs", headers);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_TRUE(Json::parse(res->body).contains("developerMessage"));
    }
  }

  // A token expires by its lifetime or through the admin endpoint.
  emulator.set_config({{"expires_in", 0}});
  api.token = emulator.issue_token()["access_token"];
  EXPECT_EQ(api.get("/project/v1/hubs")->status, 401);
  api.token = live;
  emulator.expire_tokens(live);
  EXPECT_EQ(api.get("/project/v1/hubs")->status, 401);

  // Revoked before its time: the same 401 as for a token the service does not know, and a
  // revoked refresh token answers like a spent one.
  emulator.set_config({{"expires_in", 3599}});
  const Json issued = emulator.issue_token();
  const std::string access = issued["access_token"], refresh = issued["refresh_token"];
  api.token = access;
  ASSERT_EQ(api.get("/project/v1/hubs")->status, 200);
  emulator.revoke_tokens(access);
  auto refused = api.get("/project/v1/hubs");
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(Json::parse(refused->body)["developerMessage"],
            "The access token provided is invalid.");
  emulator.revoke_tokens(refresh);
  EXPECT_EQ(token({{"client_id", "emulator-test-client"},
                   {"grant_type", "refresh_token"},
                   {"refresh_token", refresh},
                   {"scope", "data:read data:write data:create"}})
                .second["error"],
            "invalid_grant");
}

TEST(SignInSeedTest, ClientIdsAndCallbackUrlsListedInTheSeedAreTheOnlyOnesAccepted) {
  TempDir dir;
  write_file(dir.path() / "seed.json",
             R"({"client_ids": ["registered-app"],
                 "redirect_uris": {"registered-app": ["http://localhost:8080/"]}, "hubs": []})");
  EmulatorProcess emulator({.seed = dir.path() / "seed.json", .data_dir = {}});
  httplib::Client client("127.0.0.1", emulator.port());
  auto request = [&](const std::string& client_id, const std::string& redirect_uri) {
    Params params = with(with(authorize_params(challenge_of(kVerifier)), "client_id", client_id),
                         "redirect_uri", redirect_uri);
    return client.Get("/authentication/v2/authorize?" + form(params))->status;
  };
  EXPECT_EQ(request("registered-app", "http://localhost:8080/"), 302);
  EXPECT_EQ(request("registered-app", "http://localhost:9090/"), 400);
  EXPECT_EQ(request("my-client", "http://localhost:8080/"), 400);
}

}  // namespace
}  // namespace ferntide::testing
