// One classification of every failure: what the service answered, no answer on any path, the
// local disk, and the sign-in. The kind picks an alert's sentence; whether an answer is a
// refusal (asking again cannot help) is read from the status, never from that kind.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <system_error>

#include "autodesk/aps_session.h"
#include "autodesk/http_client.h"
#include "common/error.h"
#include "connector/failure_alert.h"

namespace ferntide {
namespace {

std::exception_ptr caught(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::function<void()> answered(long status, std::string body = {}) {
  return [status, body] {
    HttpResponse response;
    response.status = status;
    response.body = body;
    throw_for_status(response);
  };
}

bool refusal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RpcError& e) {
    return is_refusal(e);
  } catch (...) {
    return false;
  }
}

TEST(FailureKind, EachFailureHasOneKindAndOnlyRefusingAnswersAreRefusals) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    FailureKind kind;
    bool refusal;
  };
  const Case cases[] = {
      {"400", answered(400, "{\"reason\": \"bad\"}"), FailureKind::other, true},
      {"401", answered(401), FailureKind::signed_out, false},
      {"403", answered(403), FailureKind::forbidden, false},
      {"404", answered(404), FailureKind::not_found, true},
      {"408", answered(408), FailureKind::other, false},
      {"409", answered(409), FailureKind::conflict, true},
      {"410", answered(410), FailureKind::other, true},
      {"423", answered(423), FailureKind::locked, false},
      {"429", answered(429), FailureKind::service_unavailable, false},
      {"500", answered(500), FailureKind::service_unavailable, false},
      {"503", answered(503), FailureKind::service_unavailable, false},
      {"a transfer's lost connection",
       [] { throw transport_failure(TransportError("GET https://s/x failed: reset")); },
       FailureKind::no_connection, false},
      {"a bare transport failure",
       [] { throw TransportError("GET https://s/x failed: could not resolve"); },
       FailureKind::no_connection, false},
      {"an error of this side without a status",
       [] { throw RpcError(JSONRPC_INTERNAL_ERROR, "Upload did not return an upload key."); },
       FailureKind::other, false},
      {"a full disk",
       [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "w"); },
       FailureKind::disk_full, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::exception_ptr failure = caught(c.fail);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure_kind(failure), c.kind);
    EXPECT_EQ(refusal(failure), c.refusal);
  }
}

TEST(FailureKind, NoAnswerIsTheSameFailureOnEveryPath) {
  // A transfer's and a request's lost connection are the one type a create tells from a
  // refusal, with the transport's words.
  const TransportError lost("PUT https://s/part failed: Connection reset by peer");
  const NoAnswerError error = transport_failure(lost);
  EXPECT_EQ(error.message, lost.what());
  EXPECT_EQ(error.kind, FailureKind::no_connection);
  EXPECT_EQ(error.status, 0);
  const std::exception_ptr thrown = caught([&] { throw transport_failure(lost); });
  EXPECT_THROW(std::rethrow_exception(thrown), NoAnswerError);
}

}  // namespace
}  // namespace ferntide
