#include "rpc/json_rpc_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/error.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

// A named frame for the stack trace to show, two calls below the handler.
[[gnu::noinline]] void set_disk_on_fire() { throw std::runtime_error("disk on fire"); }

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
  table["crash"] = [](const std::optional<Json>&) -> Json {
    set_disk_on_fire();
    return nullptr;
  };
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

// The gate's refusal is answered as a thrown one would be, without calling the handler; a method
// it lets through, and one the table lacks, are answered as without a gate.
TEST(JsonRpcHost, GateRefusesBeforeTheHandlerRuns) {
  int calls = 0;
  std::vector<std::string> asked;
  Gate gate = [&asked](std::string_view method) -> std::optional<RpcError> {
    asked.emplace_back(method);
    if (method == "echo") return std::nullopt;
    return RpcError(JSONRPC_INVALID_PARAMS, "With data", Json{{"field", "x"}, {"n", {1}}});
  };
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc_fail_data\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"unicode\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"echo\",\"params\":[5]}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"absent\"}\n";
  std::istringstream in(input);
  std::ostringstream out, err;
  JsonRpcHost host(test_handlers(&calls), in, out, err, gate);
  EXPECT_EQ(host.run(), 0);
  const std::string refused =
      ",\"error\":{\"code\":-32602,\"message\":\"With data\",\"data\":{\"field\":\"x\",\"n\":[1]}}}\n";
  EXPECT_EQ(out.str(), "{\"jsonrpc\":\"2.0\",\"id\":1" + refused +
                           "{\"jsonrpc\":\"2.0\",\"id\":2" + refused +
                           "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":[5]}\n"
                           "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32601,"
                           "\"message\":\"Unknown method 'absent'\"}}\n");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"rpc_fail_data", "unicode", "echo"}));
  EXPECT_EQ(err.str(), "");
  // Without a gate the same thrown refusal reads the same.
  EXPECT_EQ(run_host("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc_fail_data\"}\n").out,
            "{\"jsonrpc\":\"2.0\",\"id\":1" + refused);
}

// Output that keeps what had been flushed at each flush.
class FlushRecorder : public std::stringbuf {
 public:
  std::string flushed;

 protected:
  int sync() override {
    flushed = str();
    return 0;
  }
};

// Answers may wait in the buffer while more input is at hand, but a handler (which may take
// minutes or open a window) starts only once the earlier answers are out, and nothing is left
// unflushed when the input ends.
TEST(JsonRpcHost, EarlierAnswersAreFlushedBeforeAHandlerRunsAndAtTheEnd) {
  FlushRecorder recorder;
  std::string seen_by_handler;
  HandlerTable table = test_handlers();
  table["look"] = [&](const std::optional<Json>&) -> Json {
    seen_by_handler = recorder.flushed;
    return "looked";
  };
  const std::string refused = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"absent\"}\n";
  std::istringstream in(refused + "not json\n" +
                        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"look\"}\n" + refused);
  std::ostream out(&recorder);
  std::ostringstream err;
  JsonRpcHost host(std::move(table), in, out, err);
  EXPECT_EQ(host.run(), 0);
  const std::string unknown =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Unknown method "
      "'absent'\"}}\n";
  const std::string earlier =
      unknown +
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: "
      "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last "
      "read: 'no'\"}}\n";
  EXPECT_EQ(seen_by_handler, earlier);
  EXPECT_EQ(recorder.flushed, earlier + "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"looked\"}\n" + unknown);
}

TEST(JsonRpcHost, UnexpectedFailureShowsTheThrowersStack) {
  HostRun run = run_host("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"crash\"}\n");
  EXPECT_EQ(run.out,
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32603,\"message\":\"disk on fire\"}}\n");
  EXPECT_EQ(run.err.rfind("Handler 'crash' raised: disk on fire\n  exception type: std::runtime_error\n"
                          "  thrown at:\n    0# ", 0),
            0u)
      << run.err;
  // The frames name the function that threw and the host that caught it, in that order (the
  // symbol table names them in an optimised build too).
  const auto thrower = run.err.find("set_disk_on_fire()");
  const auto host = run.err.find("ferntide::JsonRpcHost::handle_line");
  ASSERT_NE(thrower, std::string::npos) << run.err;
  ASSERT_NE(host, std::string::npos) << run.err;
  EXPECT_LT(thrower, host);
}

// Each kind of failure of the JSON library, raised by the library itself inside a handler.
TEST(JsonRpcHost, JsonLibraryFailuresReachTheViewerWithoutTheLibrarysPrefix) {
  struct Case {
    const char* kind;
    std::function<void()> fail;
    std::string message;
  } cases[] = {
      {"parse_error", [] { [[maybe_unused]] Json j = Json::parse("{"); },
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected end "
       "of input; expected string literal"},
      {"invalid_iterator",
       [] {
         Json a = {1, 2}, b = {1};
         a.erase(b.begin());
       },
       "iterator does not fit current value"},
      {"type_error", [] { [[maybe_unused]] auto s = Json(1).get<std::string>(); }, "type must be string, but is number"},
      {"out_of_range", [] { [[maybe_unused]] Json j = Json::array().at(3); }, "array index 3 is out of range"},
      {"other_error",
       [] { [[maybe_unused]] Json j = Json{{"a", 1}}.patch(Json::parse(R"([{"op":"test","path":"/a","value":2}])")); },
       "unsuccessful: {\"op\":\"test\",\"path\":\"/a\",\"value\":2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    HandlerTable table;
    table["json"] = [&c](const std::optional<Json>&) -> Json {
      c.fail();
      return "did not fail";
    };
    HostRun run = run_host("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"json\"}\n", table);
    Json response = Json::parse(run.out);
    EXPECT_EQ(response["error"]["code"], JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(response["error"]["message"], c.message);
    EXPECT_EQ(run.err.rfind("Handler 'json' raised: " + c.message + "\n", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("[json.exception."), std::string::npos) << run.err;
  }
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
  // The run ends with the reason, which the program entry writes as its one line; the host
  // itself adds nothing, since there is nobody left to answer.
  try {
    host.run();
    ADD_FAILURE() << "the run went on without its output";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Cannot write to standard output");
  }
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace ferntide
