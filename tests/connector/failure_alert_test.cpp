// What the dialogs' alerts say about a failure: the plain sentence chosen by the kind of failure
// the core reports, then the failure's own text, safe to show.
#include "connector/failure_alert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "autodesk/aps_session.h"
#include "autodesk/auth_session.h"
#include "autodesk/http_client.h"
#include "common/error.h"
#include "autodesk/token_store.h"
#include "common/atomic_file.h"
#include "connector/ui_port.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

std::exception_ptr failure_of(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// What the cloud client throws for an answer of the service with this status and body.
std::function<void()> answered(long status, std::string body) {
  return [status, body] { throw_for_status(HttpResponse{status, {}, body}); };
}

const std::string kNoConnection =
    "Can't reach Autodesk. Check your internet connection and try again.";
const std::string kBusy =
    "Autodesk is busy or unavailable at the moment. Wait a few minutes and try again.";
const std::string kSignedOut = "Your Autodesk sign-in is no longer valid. Sign in again.";
const std::string kForbidden =
    "Your Autodesk account has no permission for this. Ask the project's administrator for "
    "access.";
const std::string kNotFound =
    "Autodesk can't find this item; it may have been moved or deleted. Reopen the folder and try "
    "again.";
const std::string kExists = "An item with this name already exists there. Choose another name.";
const std::string kLocked = "The item is locked, perhaps by someone editing it. Try again later.";
const std::string kDiskFull = "The disk is full. Free some space and try again.";
const std::string kOther =
    "Something went wrong. Try again; if it keeps failing, the details below may help.";

TEST(FailureAlert, OpensWithThePlainSentenceOfTheFailuresKindThenItsOwnText) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string sentence;
    std::string text;
  };
  const Case cases[] = {
      {"no connection (curl)",
       [] { throw TransportError("GET https://aps/x failed: Could not resolve host: aps"); },
       kNoConnection, "GET https://aps/x failed: Could not resolve host: aps"},
      {"no connection (cloud call)",
       [] { throw transport_failure(TransportError("GET https://aps/x failed: timed out")); },
       kNoConnection, "GET https://aps/x failed: timed out"},
      {"a proxy that wants a sign-in names itself",
       [] {
         throw transport_failure(TransportError("The proxy at office:3128 asks for a sign-in.",
                                                TransportFailure::other,
                                                FailureKind::proxy_sign_in));
       },
       "The network's proxy asks for a sign-in before it lets this program through.",
       "The proxy at office:3128 asks for a sign-in."},
      {"429", answered(429, "slow down"), kBusy, "slow down"},
      {"500", answered(500, ""), kBusy, "HTTP 500"},
      {"503", answered(503, " busy \n"), kBusy, "busy"},
      {"401", answered(401, "token expired"), kSignedOut, "token expired"},
      {"403", answered(403, "no access"), kForbidden, "no access"},
      {"404", answered(404, "gone"), kNotFound, "gone"},
      {"409", answered(409, "exists"), kExists, "exists"},
      {"423", answered(423, "locked"), kLocked, "locked"},
      {"400 is no kind of its own", answered(400, "bad"), kOther, "bad"},
      {"the service's own message out of a raw JSON answer",
       answered(409, R"({"errors":[{"id":"e1","status":"409","detail":"Name taken."}]})"),
       kExists, "Name taken."},
      {"a failure of the program", [] { throw std::runtime_error("odd"); }, kOther, "odd"},
      {"a control character of the text is written out",
       [] { throw RpcError(JSONRPC_INTERNAL_ERROR, "two\nlines\x1b[0m"); }, kOther,
       "two\\nlines\\x1B[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_alert_text(failure_of(c.fail)), c.sentence + "\n\n" + c.text);
  }
}

// One emulator for the tests below, which drive each failure from what really happens.
class FailureAlertFromBehaviour : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::SuiteEmulator::start(); }
  static void TearDownTestSuite() { testing::SuiteEmulator::stop(); }
  static testing::EmulatorProcess& emulator() { return testing::SuiteEmulator::get(); }
  FailureAlertFromBehaviour() {
    emulator().reset();
    env_.set("APS_API_ORIGIN", emulator().origin());
    env_.set("BROWSER", (std::filesystem::path(FERNTIDE_TEST_DIR) / ".." / "support" /
                         "follow-redirect-browser")
                            .string());
    env_.set("FERNTIDE_TEST_BROWSER_MODE", "follow");
  }
  std::unique_ptr<AuthSessionService> session() {
    return std::make_unique<AuthSessionService>(
        "alert-test-client", "http://localhost:" + std::to_string(port_.port()) + "/",
        "data:read data:write data:create", store_,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
  }

  testing::ScopedEnv env_;
  testing::ReservedPort port_;
  std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
};

// A sign-in the user declined in the browser (the service redirects with access_denied), a
// refresh token the service refuses and a disk that
// fills while a record is written: each alert opens with its plain sentence, shows neither the
// OAuth code nor a cache path, and keeps the raw text whole for "Copy Details".
TEST_F(FailureAlertFromBehaviour, RealFailuresGetThePlainSentenceOfTheirKind) {
  testing::TempDir dir;
  const std::filesystem::path record = dir.path() / "9f86d081884c7d65" / "record.json";
  std::filesystem::create_directories(record.parent_path());
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string message;
    std::string details;
  };
  const Case cases[] = {
      {"declined sign-in",
       [&] {
         emulator().set_config({{"authorize_error", "access_denied"}});
         session()->login_interactive();
       },
       "Access to Autodesk was not allowed in the browser. Sign in again and choose to allow "
       "access; if your account is refused, ask your administrator.",
       "Autodesk returned OAuth error 'access_denied'."},
      {"refused refresh",
       [&] {
         const Json issued = emulator().issue_token("alert-test-client");
         const std::string refresh_token = issued["refresh_token"].get<std::string>();
         emulator().revoke_tokens(refresh_token);
         StoredToken token;
         token.client_id = "alert-test-client";
         token.refresh_token = refresh_token;
         session()->refresh(token);
       },
       kSignedOut + "\n\nToken refresh failed: The refresh token is invalid or expired.",
       "Token refresh failed: "
       "{\"error\":\"invalid_grant\",\"error_description\":\"The refresh token is invalid or expired.\"}"},
      {"disk full",
       [&] {
         testing::DiskRoom full(10);
         write_file_atomically(record, std::string(100, 'r'));
       },
       kDiskFull + "\n\nNo space left on device", "9f86d081884c7d65/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator().set_config({{"authorize_error", ""}});
    const std::exception_ptr failure = failure_of(c.fail);
    ASSERT_TRUE(failure);
    const std::optional<FailureAlert> alert = failure_alert(failure);
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->message, c.message);
    // The raw text is kept whole: with the service's answer, or with the file's path.
    EXPECT_THAT(alert->details, ::testing::HasSubstr(c.details));
    EXPECT_EQ(alert->message.find("access_denied"), std::string::npos);
    EXPECT_EQ(alert->message.find("9f86d081884c7d65"), std::string::npos);
  }
}

TEST(ServiceMessage, TakesTheServicesOwnWordsOutOfARawAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"errors":[{"status":"409","title":"Conflict","detail":"Name taken."}]})", "Name taken."},
      {R"({"errors":[{"status":"423","title":"Locked"}]})", "Locked"},
      {R"({"errors":[{"id":"x"},{"detail":"The second error."}]})", "The second error."},
      {R"({"developerMessage":"No access to the api product","errorCode":"AUTH-001"})",
       "No access to the api product"},
      {R"({"reason":"Bucket not found"})", "Bucket not found"},
      {R"(Token refresh failed: {"error":"invalid_grant","error_description":"Expired."})",
       "Token refresh failed: Expired."},
      {R"({"detail":"  padded  "})", "padded"},
      // Nothing to take out: the text stays as it is.
      {"busy", "busy"},
      {R"({"errors":[{"id":"x"}]})", R"({"errors":[{"id":"x"}]})"},
      {R"({"detail": 42})", R"({"detail": 42})"},
      {"{not json", "{not json"},
      {"[1,2]", "[1,2]"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(service_message(text), expected);
  }
}

TEST(FailureAlert, ACancelByTheUserNeedsNone) {
  EXPECT_EQ(failure_alert_text(failure_of(
                [] { throw SignInCancelled(JSONRPC_INTERNAL_ERROR, SIGN_IN_CANCELLED_MESSAGE); })),
            std::nullopt);
  EXPECT_EQ(failure_alert_text(failure_of([] { throw cancelled_by_user(); })), std::nullopt);
}

}  // namespace
}  // namespace ferntide
