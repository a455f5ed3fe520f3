// End to end as the viewer and a user meet the connector: the built executable is asked for
// pull_models_interactive, a real X input tool (xdotool) types through the browse dialog under
// Xvfb, and the test reads the answer line the viewer would get.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "autodesk/token_store.h"
#include "common/json.h"
#include "connector/names.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using testing::run_process;

// One xdotool command; its output without the final line end.
std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::ProcessResult r = run_process(argv, "", {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << "xdotool " << args.front() << ": " << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Keys go to the focused window through XTEST, as from a keyboard; the window takes them in
// order.
void press(const std::string& keys) { xdotool({"key", keys}); }

// The answered GETs of the service whose path ends with `suffix`.
std::size_t listings(testing::EmulatorProcess& emulator, const std::string& suffix) {
  std::size_t n = 0;
  for (const Json& r : emulator.requests()) {
    n += r["method"] == "GET" && r["path"].get<std::string>().ends_with(suffix);
  }
  return n;
}

// Waits until the service has answered `count` listings whose path ends in `suffix`.
void wait_for_listings(testing::EmulatorProcess& emulator, const std::string& suffix,
                       std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (listings(emulator, suffix) < count) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "no listing of *" << suffix;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A key that starts a listing in the background: the next key waits until the service has
// answered it, so that it finds the rows the listing brought.
void press_and_wait_for_listing(testing::EmulatorProcess& emulator, const std::string& keys,
                                const std::string& suffix) {
  const std::size_t before = listings(emulator, suffix);
  press(keys);
  wait_for_listings(emulator, suffix, before + 1);
}

TEST(PullModelsByKeyboard, TheUserPicksTwoModelsAndTheViewerGetsTheirReferences) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testing::IsolatedUserDirs dirs;
  testing::EmulatorProcess emulator;
  const std::string client_id = "e2e-keyboard-client";
  dirs.env().set("APS_API_ORIGIN", emulator.origin());
  dirs.env().set("APS_CLIENT_ID", client_id);
  dirs.env().set("QT_QPA_PLATFORM", "xcb");

  // Signed in already: the dialog lists the hubs as soon as it shows.
  const KeyringTokenStore store(KEYRING_SERVICE, client_id);
  store.save(testing::emulator_token_record(emulator, client_id).to_json());

  const fs::path exe = fs::path(std::getenv("FERNTIDE_BUILD_DIR")) / "ferntide-autodesk-connector";
  testing::ChildProcess connector({exe.string()});
  connector.write(R"({"jsonrpc": "2.0", "id": 7, "method": "pull_models_interactive"})" "\n");

  const std::string window =
      xdotool({"search", "--sync", "--onlyvisible", "--name", "^Add Model From Autodesk$"});
  ASSERT_FALSE(window.empty());
  xdotool({"windowfocus", "--sync", window});

  // The hubs listed, the focus moves to the hub menu, the first choice to make.
  wait_for_listings(emulator, "/hubs", 1);
  press_and_wait_for_listing(emulator, "Down", "/projects");  // the first hub: its projects
  press("Tab");  // the project list
  // Nothing chosen yet: its first row, "Harbour Tower"; its top folders load.
  press_and_wait_for_listing(emulator, "Down", "/topFolders");
  press("Tab");   // the filter
  press("Tab");   // the folder list
  press("Down");  // nothing chosen yet: its first row, "Plans"
  press("Down");  // "Project Files"
  press_and_wait_for_listing(emulator, "Right", "/contents");  // expand it: its contents load
  press("Down");                                                // "Architecture" (folders first)
  press_and_wait_for_listing(emulator, "Right", "/contents");  // expand it
  press("Down");        // "Archive"
  press("Down");        // "Façade Études.ifc"
  press("shift+Down");  // and "Tower Architecture.ifc"
  press("Return");      // "Add", the default button

  const std::optional<std::string> line = connector.read_line(std::chrono::seconds(120));
  ASSERT_TRUE(line.has_value()) << "no answer; connector stderr:\n" << connector.err();
  const Json answer = Json::parse(*line);
  EXPECT_EQ(answer.at("id"), 7);
  ASSERT_TRUE(answer.contains("result")) << *line;
  const Json& models = answer.at("result");
  ASSERT_EQ(models.size(), 2u) << *line;
  EXPECT_EQ(models[0].at("display_name"), "Façade Études.ifc");
  EXPECT_EQ(models[1].at("display_name"), "Tower Architecture.ifc");
  EXPECT_EQ(models[1].at("source").at("item_id"), emulator.item("Tower Architecture.ifc").at("id"));
  EXPECT_EQ(models[1].at("metadata").at("revision"), "v3");
  for (const Json& model : models) {
    EXPECT_TRUE(fs::is_regular_file(model.at("path").get<std::string>())) << model.dump();
  }

  connector.close_stdin();
  const testing::ProcessResult ended = connector.wait();
  EXPECT_EQ(ended.exit_code, 0);
  store.delete_entry();
}

}  // namespace
}  // namespace ferntide
