// What the dialogs' alerts say about a failure: the plain sentence chosen by the kind of failure
// the core reports, then the failure's own text, safe to show.
#include "connector/failure_alert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "autodesk/aps_client.h"
#include "autodesk/auth_session.h"
#include "autodesk/http_client.h"
#include "common/error.h"
#include "connector/ui_port.h"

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
      {"429", answered(429, "slow down"), kBusy, "slow down"},
      {"500", answered(500, ""), kBusy, "HTTP 500"},
      {"503", answered(503, " busy \n"), kBusy, "busy"},
      {"401", answered(401, "token expired"), kSignedOut, "token expired"},
      {"refused refresh",
       [] {
         RefreshRefused refused(JSONRPC_INTERNAL_ERROR, "Token refresh failed: invalid_grant");
         refused.kind = FailureKind::signed_out;
         throw refused;
       },
       kSignedOut, "Token refresh failed: invalid_grant"},
      {"403", answered(403, "no access"), kForbidden, "no access"},
      {"404", answered(404, "gone"), kNotFound, "gone"},
      {"409", answered(409, "exists"), kExists, "exists"},
      {"423", answered(423, "locked"), kLocked, "locked"},
      {"disk full",
       [] {
         throw std::filesystem::filesystem_error(
             "write", std::filesystem::path("/cache/a.ifc"),
             std::make_error_code(std::errc::no_space_on_device));
       },
       kDiskFull,
       std::filesystem::filesystem_error("write", std::filesystem::path("/cache/a.ifc"),
                                         std::make_error_code(std::errc::no_space_on_device))
           .what()},
      {"400 is no kind of its own", answered(400, "bad"), kOther, "bad"},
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

TEST(FailureAlert, ACancelByTheUserNeedsNone) {
  EXPECT_EQ(failure_alert_text(failure_of(
                [] { throw SignInCancelled(JSONRPC_INTERNAL_ERROR, SIGN_IN_CANCELLED_MESSAGE); })),
            std::nullopt);
  EXPECT_EQ(failure_alert_text(failure_of([] { throw cancelled_by_user(); })), std::nullopt);
}

}  // namespace
}  // namespace ferntide
