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

// Keys go to the focused window through XTEST, as from a keyboard. The pause lets the
// connector finish the listing a key started before the next key arrives.
void press(const std::string& keys) {
  xdotool({"key", "--delay", "150", keys});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The hubs listed, the focus is on the hub menu, the first choice to make.
  press("Down");        // the first hub: its projects load
  press("Tab");         // the project list
  press("Down");        // nothing chosen yet: its first row, "Harbour Tower"; the top folders load
  press("Tab");         // the filter
  press("Tab");         // the folder list
  press("Down");        // nothing chosen yet: its first row, "Plans"
  press("Down");        // "Project Files"
  press("Right");       // expand it: its contents load
  press("Down");        // "Architecture" (folders first)
  press("Right");       // expand it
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
