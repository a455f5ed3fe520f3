#include "rpc/json_rpc_host.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "rpc/rpc_error.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

HandlerTable test_handlers(int* calls = nullptr) {
  HandlerTable table;
  table["echo"] = [calls](const std::optional<Json>& params) -> Json {
    if (calls) ++*calls;
    return params ? *params : Json("no params");
  };
  table["rpc_fail"] = [](const std::optional<Json>&) -> Json {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Deliberate failure");
  };
  table["rpc_fail_data"] = [](const std::optional<Json>&) -> Json {
    throw RpcError(JSONRPC_INVALID_PARAMS, "With data", Json{{"field", "x"}, {"n", {1}}});
  };
  table["crash"] = [](const std::optional<Json>&) -> Json { throw std::runtime_error("disk on fire"); };
  table["unicode"] = [](const std::optional<Json>&) -> Json {
    return Json{{"name", "Straße – 東京 🏗"}};
  };
  return table;
}

struct HostRun {
  std::string out;
  std::string err;
  int status;
};

HostRun run_host(const std::string& input, HandlerTable table = test_handlers()) {
  std::istringstream in(input);
  std::ostringstream out, err;
  JsonRpcHost host(std::move(table), in, out, err);
  int status = host.run();
  return {out.str(), err.str(), status};
}

std::string transcript(const std::string& name) {
  return testing::read_file(std::filesystem::path(FERNTIDE_TEST_DIR) / "transcripts" / name);
}

TEST(JsonRpcHost, TranscriptMatchesByteForByte) {
  // ids_and_surrogates: ids that are integers beyond 64 bits or numbers beyond the range of a
  // double come back as written; lone surrogate escapes are taken anywhere and come back as
  // escapes, so every response stays valid UTF-8.
  for (const char* name : {"protocol", "ids_and_surrogates"}) {
    SCOPED_TRACE(name);
    HostRun run = run_host(transcript(std::string(name) + ".in"));
    EXPECT_EQ(run.out, transcript(std::string(name) + ".out"));
    EXPECT_EQ(run.status, 0);
  }
}

TEST(JsonRpcHost, OnlyUnexpectedFailuresWriteDiagnostics) {
  HostRun run = run_host(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc_fail\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"crash\"}\n"
      "   \n");
  EXPECT_EQ(run.err.rfind("Handler 'crash' raised: disk on fire\n", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("rpc_fail"), std::string::npos);
}

TEST(JsonRpcHost, NotificationsAnswerOnlyFailures) {
  int calls = 0;
  HostRun run = run_host(
      "{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[1]}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"echo\"}\n",
      test_handlers(&calls));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(run.out, "");
}

TEST(JsonRpcHost, LastLineWithoutLineFeedAndCrLfAreHandled) {
  HostRun run = run_host(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\",\"params\":[1]}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"echo\",\"params\":[2]}");
  EXPECT_EQ(run.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[1]}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[2]}\n");
  EXPECT_EQ(run.status, 0);
}

TEST(JsonRpcHost, HostileInputIsAnsweredAndServingGoesOn) {
  const std::string deep_value(100000, '[');
  const std::string deep_id = "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(100000, '[') +
                              std::string(100000, ']') + ",\"method\":\"echo\"}";
  const std::string next = "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"echo\",\"params\":[]}";
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"deep unclosed value", deep_value},
      {"deep id", deep_id},
      {"invalid UTF-8 outside strings", "\xff\xfe{}"},
      {"invalid UTF-8 inside a string", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"e\xffo\"}"},
      {"lone surrogate escape beside invalid UTF-8",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\\ud800\xff\"}"},
      {"NUL byte", std::string("{\"a\":\0}", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostRun run = run_host(c.line + "\n" + next + "\n");
    std::istringstream lines(run.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    Json response = Json::parse(first);  // valid JSON, valid UTF-8
    EXPECT_TRUE(response["id"].is_null());
    EXPECT_EQ(response["error"]["code"], JSONRPC_PARSE_ERROR);
    EXPECT_EQ(response["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
    EXPECT_EQ(second, "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":[]}");
  }
}

TEST(JsonRpcHost, NestingWithinTheLimitIsServed) {
  std::string params = std::string(200, '[') + std::string(200, ']');
  HostRun run = run_host("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\",\"params\":" + params + "}\n");
  EXPECT_EQ(run.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + params + "}\n");
}

TEST(JsonRpcHost, FailedOutputEndsTheRunWithAFailure) {
  std::istringstream in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\",\"params\":[]}\n");
  std::ostringstream out, err;
  out.setstate(std::ios::badbit);
  JsonRpcHost host(test_handlers(), in, out, err);
  EXPECT_THROW(host.run(), std::exception);
  EXPECT_NE(err.str().find("Unhandled host error: "), std::string::npos);
}

}  // namespace
}  // namespace ferntide
