// Starting the emulator: bad command lines and seeds end it with a reason on stderr, and a seed
// gives the same ids on every fresh start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api.h"
#include "support/subprocess.h"

namespace ferntide::testing {
namespace {

std::string emulator_binary() {
  const char* dir = std::getenv("FERNTIDE_BUILD_DIR");
  return std::string(dir && *dir ? dir : FERNTIDE_BUILD_DIR_PATH) + "/aps-emulator";
}

TEST(EmulatorStartupTest, BadCommandLinesAndSeedsStopItWithAReason) {
  TempDir dir;
  write_file(dir.path() / "not-json.json", "{hubs: [");
  write_file(dir.path() / "nameless.json", R"({"hubs": [{"name": "H", "projects": [
      {"name": "P", "folders": [{"items": []}]}]}]})");
  write_file(dir.path() / "no-content.json", R"({"hubs": [{"name": "H", "projects": [
      {"name": "P", "folders": [{"name": "F", "items": [{"name": "a.ifc", "versions": [{}]}]}]}]}]})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  const std::string data = (dir.path() / "data").string();
  const Case cases[] = {
      {"no data directory", {"--port", "0"}, 2, "usage: aps-emulator"},
      {"unknown option", {"--port", "0", "--data", data, "--verbose", "1"}, 2, "usage"},
      {"port out of range", {"--port", "70000", "--data", data}, 2, "--port"},
      {"seed not JSON",
       {"--port", "0", "--data", data + "1", "--seed", (dir.path() / "not-json.json").string()},
       1,
       "parse"},
      {"folder without name",
       {"--port", "0", "--data", data + "2", "--seed", (dir.path() / "nameless.json").string()},
       1,
       "folder without a name"},
      {"version without content",
       {"--port", "0", "--data", data + "3", "--seed", (dir.path() / "no-content.json").string()},
       1,
       "needs \"text\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {emulator_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult result = run_process(argv, "", {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST(EmulatorStartupTest, ASeedGivesTheSameIdsOnEveryFreshStart) {
  Json first = EmulatorProcess().state();
  Json second = EmulatorProcess().state();
  EXPECT_EQ(first["folders"], second["folders"]);
  ASSERT_EQ(first["items"].size(), second["items"].size());
  for (std::size_t i = 0; i < first["items"].size(); ++i) {
    EXPECT_EQ(first["items"][i]["id"], second["items"][i]["id"]);
    // Everything but the time of each start.
    for (Json* state : {&first, &second}) {
      for (Json& version : (*state)["items"][i]["versions"]) version.erase("create_time");
    }
    EXPECT_EQ(first["items"][i]["versions"], second["items"][i]["versions"]);
  }
}

}  // namespace
}  // namespace ferntide::testing
