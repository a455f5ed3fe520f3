// Runs the built connector as the viewer does: lines in on stdin, lines out on stdout.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "common/json.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using testing::EnvChanges;
using testing::ProcessResult;

std::string connector_path() {
  return (fs::path(FERNTIDE_BUILD_DIR_PATH) / "ferntide-autodesk-connector").string();
}

class ConnectorProcess : public ::testing::Test {
 protected:
  EnvChanges env() const {
    return {{"HOME", (dir.path() / "home").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
            {"APS_CLIENT_ID", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"}};
  }
  ProcessResult run(const std::string& input, EnvChanges extra = {},
                    const std::vector<std::string>& arguments = {}) {
    EnvChanges all = env();
    for (auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> argv = {connector_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing::run_process(argv, input, all);
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  testing::TempDir dir;
};

const char* const kCloudMethods[] = {
    "pull_ifcfed",          "pull_models",
    "push_ifcfed",          "push_model",
    "pull_ifcfed_interactive", "pull_models_interactive",
    "push_ifcfed_interactive", "push_model_interactive",
};

TEST_F(ConnectorProcess, EveryCloudMethodIsGatedWithoutAClientIdWhateverItsParameters) {
  const char* const params[] = {"", ",\"params\":null", ",\"params\":[]", ",\"params\":{}",
                                ",\"params\":[5,{\"bad\":true}]", ",\"params\":{\"path\":\"x\"}"};
  std::string input;
  int id = 0;
  for (const char* method : kCloudMethods) {
    for (const char* p : params) {
      input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id) + ",\"method\":\"" + method +
               "\"" + p + "}\n";
    }
  }
  for (const char* blank_env : {"", "  \t "}) {
    ProcessResult result = run(input, {{"APS_CLIENT_ID", std::string(blank_env)}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto out = lines(result.out);
    ASSERT_EQ(out.size(), static_cast<size_t>(id));
    for (int i = 0; i < id; ++i) {
      EXPECT_EQ(out[i], "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i + 1) +
                            ",\"error\":{\"code\":-32603,\"message\":\"Autodesk client id is not "
                            "configured. Open the connector settings to set it.\"}}");
    }
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ConnectorProcess, ProtocolOverRealPipes) {
  const std::string input =
      "\n   \n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"ü-1\",\"method\":\"nope\"}\r\n"
      "[]\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"also_nope\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":{\"é\":[1]},\"method\":\"pull_models\",\"params\":7}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"pull_ifcfed\"}";  // no final line feed
  ProcessResult result = run(input);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "{\"jsonrpc\":\"2.0\",\"id\":\"ü-1\",\"error\":{\"code\":-32601,\"message\":\"Unknown "
            "method 'nope'\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Request must "
            "be a JSON object\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Unknown "
            "method 'also_nope'\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":{\"é\":[1]},\"error\":{\"code\":-32602,\"message\":\"'params' "
            "must be a JSON object or array\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32603,\"message\":\"Autodesk client "
            "id is not configured. Open the connector settings to set it.\"}}\n");
}

TEST_F(ConnectorProcess, OddSettingsMembersAndOddRequestsOverRealPipes) {
  // Members deeper than the reader goes, or holding a lone surrogate, do not hide the client
  // id: the cloud methods pass the gate and reach their parameter checks.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  testing::write_file(dir.path() / "config" / "ferntide-autodesk" / "settings.json",
                      "{\"layout\": " + deep + ", \"note\": \"\\ud800\", \"client_id\": \"my-app\"}\n");
  ProcessResult result = run(
      "{\"jsonrpc\":\"2.0\",\"id\":123456789012345678901234567890,\"method\":\"pull_models\","
      "\"params\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"\\udc00\",\"method\":\"\\ud800\"}\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "{\"jsonrpc\":\"2.0\",\"id\":123456789012345678901234567890,\"error\":{\"code\":-32602,"
            "\"message\":\"'params' must be a JSON array.\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"\\udc00\",\"error\":{\"code\":-32601,\"message\":\"Unknown "
            "method '\\ud800'\"}}\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(ConnectorProcess, AnsweredLineByLineBeforeTheInputEnds) {
  testing::ChildProcess child({connector_path()}, env());
  for (int i = 1; i <= 3; ++i) {
    child.write("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"x\"}\n");
    auto line = child.read_line();
    ASSERT_TRUE(line) << child.err();
    EXPECT_EQ(Json::parse(*line)["id"], i);
  }
  child.close_stdin();
  ProcessResult end = child.wait();
  EXPECT_EQ(end.exit_code, 0);
}

TEST_F(ConnectorProcess, AViewerThatGoesAwayEndsItWithItsReasonNotBySignal) {
  testing::ChildProcess child({connector_path()}, env());
  child.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n");
  ASSERT_TRUE(child.read_line()) << child.err();  // serving
  child.close_stdout();
  child.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"x\"}\n");
  ProcessResult end = child.wait();
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.term_signal, 0) << "ended by signal " << end.term_signal;
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_EQ(end.err, "The connector stopped: Cannot write to standard output\n");
}

// A signed-in connector holds tokens in memory: an abort must not write them into a core file,
// even where the user allows core files.
TEST_F(ConnectorProcess, AnAbortWritesNoCoreFileWhereCoreFilesAreAllowed) {
  auto core_files = [](const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      count += entry.path().filename().string().rfind("core", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  // Whether this machine writes core files into the working folder at all.
  const fs::path control = dir.path() / "control";
  fs::create_directories(control);
  testing::run_process(
      {"/bin/sh", "-c", "cd \"$1\" && ulimit -c unlimited && kill -ABRT $$", "sh", control.string()},
      "");
  if (core_files(control) == 0) GTEST_SKIP() << "this machine writes no core files here";

  const fs::path folder = dir.path() / "run";
  fs::create_directories(folder);
  testing::ChildProcess child({"/bin/sh", "-c", "cd \"$1\" && ulimit -c unlimited && exec \"$2\"",
                               "sh", folder.string(), connector_path()},
                              env());
  child.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n");
  ASSERT_TRUE(child.read_line()) << child.err();  // started and serving
  const ProcessResult end = child.stop(SIGABRT);
  EXPECT_EQ(end.term_signal, SIGABRT);
  EXPECT_EQ(core_files(folder), 0);
}

#ifdef __linux__
// The kernel gives the /proc files of a process that is not dumpable to root. The processes run
// as a user other than root (nobody, when this test runs as root), so that the owner says it.
TEST_F(ConnectorProcess, TheRunningConnectorIsNotDumpable) {
  std::vector<std::string> as_user;
  uid_t user = ::geteuid();
  const fs::path home = dir.path() / "user";
  fs::create_directories(home);
  if (user == 0) {
    user = 65534;
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const EnvChanges env = {{"HOME", (home / "home").string()},
                          {"XDG_CONFIG_HOME", (home / "config").string()},
                          {"XDG_CACHE_HOME", (home / "cache").string()},
                          {"APS_CLIENT_ID", std::nullopt},
                          {"QT_QPA_PLATFORM", "offscreen"}};
  const auto owner_of_memory = [](pid_t pid) {
    struct stat st {};
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    return ::stat(mem.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
  };
  struct Case {
    const char* what;
    std::string program;
    long owner;
  };
  // The control: a process that keeps the default is its user's own.
  const Case cases[] = {{"a process that keeps the default", "/bin/cat", static_cast<long>(user)},
                        {"the connector", connector_path(), 0L}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = as_user;
    argv.push_back(c.program);
    testing::ChildProcess child(argv, env);
    child.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n");
    // Serving: the answer (the connector's) or the echo (cat's) came back.
    ASSERT_TRUE(child.read_line()) << child.err();
    EXPECT_EQ(owner_of_memory(child.pid()), c.owner);
    child.close_stdin();
    EXPECT_EQ(child.wait().exit_code, 0) << child.err();
  }
}
#endif

TEST_F(ConnectorProcess, EmptyInputEndsWithStatusZero) {
  ProcessResult result = run("");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
}

TEST_F(ConnectorProcess, StartUpFailuresEndWithOneLineAndNoInputRead) {
  struct Case {
    const char* what;
    EnvChanges env;
  };
  testing::write_file(dir.path() / "config-is-a-file", "x");
  const Case cases[] = {
      {"no display", {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}}},
      {"display that cannot be opened",
       {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", std::nullopt}}},
      {"configuration directory cannot be created",
       {{"XDG_CONFIG_HOME", (dir.path() / "config-is-a-file").string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult result = run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n", c.env);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(result.term_signal, 0) << "ended by a signal, not an exit";
    EXPECT_EQ(result.out, "");
    auto err = lines(result.err);
    ASSERT_EQ(err.size(), 1u) << result.err;
    EXPECT_EQ(err[0].rfind("Start-up failed: ", 0), 0u) << err[0];
  }
}

// Without a display the GUI root cannot start, so an answer here shows it was never created.
TEST_F(ConnectorProcess, VersionAndHelpAnswerWithoutStartingOrReadingInput) {
  const EnvChanges no_display = {{"QT_QPA_PLATFORM", std::nullopt},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt}};
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n";

  ProcessResult version = run(request, no_display, {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string("ferntide-autodesk-connector ") + FERNTIDE_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  ProcessResult help = run(request, no_display, {"--help", "--version"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: ferntide-autodesk-connector [--version | --help]\n", 0), 0u)
      << help.out;
  EXPECT_EQ(help.out.find("jsonrpc"), std::string::npos) << "the request line was served";
  EXPECT_EQ(help.err, "");
}

TEST_F(ConnectorProcess, OtherArgumentsAreIgnoredAndTheProtocolIsServed) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {"--verbose"}, {"-v"}, {"--VERSION"}, {"", "--version"}, {"serve", "--help"}};
  for (const auto& arguments : argument_lists) {
    SCOPED_TRACE(arguments.front());
    ProcessResult result = run("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"nope\"}\n", {}, arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Unknown "
              "method 'nope'\"}}\n");
  }
}

}  // namespace
}  // namespace ferntide
