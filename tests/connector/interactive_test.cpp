// The interactive methods against the local APS service, with a scripted UI standing in for the
// browse dialog, the file-name prompt and the settings window.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "autodesk/token_store.h"
#include "cache/cache.h"
#include "connector/recent_models.h"
#include "connector/cloud_browser.h"
#include "connector/connector.h"
#include "connector/names.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/scripted_ui.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using testing::EmulatorProcess;
using testing::IsolatedUserDirs;
using testing::ScriptedUi;

// A connector whose client id has a stored, fresh sign-in at the local service; the stored
// record is removed again at the end.
class InteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    client_id_ = std::string("interactive-") + info->name();
    dirs_.env().set("APS_API_ORIGIN", emulator_.origin());
    dirs_.env().set("APS_CLIENT_ID", client_id_);
    store().save(testing::emulator_token_record(emulator_, client_id_).to_json());
    connector_ = std::make_unique<AutodeskConnector>(ui_);
  }
  void TearDown() override { store().delete_entry(); }

  KeyringTokenStore store() const { return KeyringTokenStore(KEYRING_SERVICE, client_id_); }
  Json call(const std::string& method, const std::optional<Json>& params = std::nullopt) {
    return connector_->handlers().at(method)(params);
  }
  // Requests of one kind that reached the service: method and a path fragment.
  std::size_t requests_to(const std::string& method, const std::string& fragment) {
    return emulator_.requests_to(fragment, method).size();
  }
  Json item_named(const std::string& name) {
    Json found;
    const Json state = emulator_.state();
    for (const Json& item : state.at("items")) {
      if (item.at("display_name") == name) found = item;
    }
    return found;
  }

  IsolatedUserDirs dirs_;
  EmulatorProcess emulator_;
  std::string client_id_;
  ScriptedUi ui_;
  std::unique_ptr<AutodeskConnector> connector_;
};

void expect_rpc_error(const std::function<void()>& call, int code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, message);
  }
}

TEST(InteractiveGate, CloudMethodsNeedAClientIdBeforeAnyWindowButSettingsOpenWithout) {
  IsolatedUserDirs dirs;
  ScriptedUi ui;
  ui.pick = ScriptedUi::Pick{{"Plans"}, {}};
  AutodeskConnector connector(ui);
  for (const char* method : {"pull_ifcfed_interactive", "pull_models_interactive",
                             "push_ifcfed_interactive", "push_model_interactive"}) {
    SCOPED_TRACE(method);
    expect_rpc_error([&] { connector.handlers().at(method)(Json::array()); }, -32603,
                     "Autodesk client id is not configured. Open the connector settings to set "
                     "it.");
  }
  EXPECT_TRUE(ui.modes.empty());
  EXPECT_TRUE(ui.windows.empty());
  for (const std::optional<Json>& params : {std::optional<Json>(), std::optional<Json>(42),
                                            std::optional<Json>(Json{{"x", 1}})}) {
    EXPECT_EQ(connector.handlers().at("open_settings")(params), Json::object());
  }
  EXPECT_EQ(ui.settings_opened, 3);
}

TEST_F(InteractiveTest, PullProjectDownloadsThePickedFileWithItsManifestAndIgnoresParams) {
  ui_.pick = ScriptedUi::Pick{{"Project Files"}, {"Harbour Tower.ifcfed"}};
  const Json item = item_named("Harbour Tower.ifcfed");
  for (const std::optional<Json>& params :
       {std::optional<Json>(), std::optional<Json>(Json::array({1})), std::optional<Json>(7)}) {
    const Json result = call("pull_ifcfed_interactive", params);
    ASSERT_EQ(result.size(), 1u);
    const fs::path path = result.at("path").get<std::string>();
    EXPECT_EQ(path.parent_path(), cache::ifcfed_dir(item.at("project_id"), item.at("id")));
    EXPECT_EQ(path.filename(), "Harbour Tower.ifcfed");
    EXPECT_NE(testing::read_file(path).find("Haustechnik"), std::string::npos)
        << "the current (second) version";
    const Json manifest = *cache::read_manifest(path);
    EXPECT_EQ(manifest.at("item_id"), item.at("id"));
    EXPECT_EQ(manifest.at("display_name"), "Harbour Tower.ifcfed");
  }
  ASSERT_EQ(ui_.modes.size(), 3u);
  EXPECT_EQ(ui_.modes[0], BrowseMode::ifcfed);
  ASSERT_EQ(ui_.windows.size(), 3u);
  EXPECT_EQ(ui_.windows[0]->title, "Downloading project");
  EXPECT_TRUE(ui_.windows[0]->closed);
  EXPECT_EQ(ui_.windows_at_browse[0], 0u) << "the picker comes before the progress window";
  ASSERT_FALSE(ui_.windows[0]->reports.empty());
  EXPECT_EQ(ui_.windows[0]->reports.back().message, "Downloading Harbour Tower.ifcfed");
}

TEST_F(InteractiveTest, CancellingThePickerFailsEveryCloudMethodAndLeavesNoTrace) {
  const fs::path local = dirs_.home() / "Site.ifcfed";
  testing::write_file(local, "project");
  for (const char* method : {"pull_ifcfed_interactive", "pull_models_interactive",
                             "push_ifcfed_interactive", "push_model_interactive"}) {
    SCOPED_TRACE(method);
    expect_rpc_error([&] { call(method, Json{{"path", local.string()}}); }, -32603,
                     "User cancelled the Autodesk picker.");
  }
  EXPECT_TRUE(ui_.windows.empty());
  EXPECT_TRUE(ui_.prompts.empty());
  EXPECT_EQ(requests_to("POST", "/"), 0) << "nothing was uploaded";
  EXPECT_FALSE(fs::exists(cache::cache_root() / "ifcfed"));
}

TEST_F(InteractiveTest, PullModelsLeavesOutAFailedModelWithOneLineAndReusesTheCache) {
  ui_.pick = ScriptedUi::Pick{
      {"Project Files"},
      {"Architecture/Façade Études.ifc", "Architecture/Tower Architecture.ifc",
       "Structure/Tower Structure.rdb"}};
  const Json tower = item_named("Tower Architecture.ifc");
  // The second model is deleted between the pick and its download.
  ui_.after_pick = [&] { emulator_.set_item_hidden(tower.at("id"), true); };

  ::testing::internal::CaptureStderr();
  const Json first = call("pull_models_interactive");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "pull_models_interactive[1] skipped: Autodesk item '" +
                     tower.at("id").get<std::string>() + "' has been deleted.\n");
  ASSERT_EQ(first.size(), 2u);
  const Json facade = item_named("Façade Études.ifc");
  const Json hub = emulator_.state().at("hubs").at(0);
  std::vector<std::string> keys;
  for (auto it = first[0].begin(); it != first[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"display_name", "source", "path", "metadata"}));
  EXPECT_EQ(first[0].at("display_name"), "Façade Études.ifc");
  EXPECT_EQ(first[0].at("source"), (Json{{"connector", "autodesk"},
                                         {"hub_id", hub.at("id")},
                                         {"project_id", facade.at("project_id")},
                                         {"item_id", facade.at("id")}}));
  const fs::path facade_path = first[0].at("path").get<std::string>();
  EXPECT_EQ(facade_path.parent_path(),
            cache::model_dir(facade.at("project_id"), facade.at("id"),
                             facade.at("versions").back().at("id")));
  EXPECT_NE(testing::read_file(facade_path).find("FILE_NAME('Façade Études.ifc')"),
            std::string::npos);
  EXPECT_EQ(first[0].at("metadata").at("revision"), "v1");
  EXPECT_EQ(first[1].at("display_name"), "Tower Structure.rdb");
  EXPECT_EQ(testing::read_file(first[1].at("path").get<std::string>()),
            "RDB sample: structural analysis results for Harbour Tower\n");
  // The two that came are offered again as recent models; the deleted one is not.
  std::vector<std::string> recent_items;
  for (const RecentModel& recent : read_recent_models(recent_models_path())) {
    recent_items.push_back(recent.item_id);
    EXPECT_EQ(recent.hub_id, hub.at("id"));
    EXPECT_EQ(recent.project_id, facade.at("project_id"));
  }
  std::sort(recent_items.begin(), recent_items.end());
  std::vector<std::string> expected_items{facade.at("id"), item_named("Tower Structure.rdb").at("id")};
  std::sort(expected_items.begin(), expected_items.end());
  EXPECT_EQ(recent_items, expected_items);

  ASSERT_EQ(ui_.windows.size(), 1u);
  EXPECT_EQ(ui_.windows[0]->title, "Downloading models");
  EXPECT_TRUE(ui_.windows[0]->closed);
  EXPECT_EQ(ui_.windows[0]->reports.back().message, "Downloading Tower Structure.rdb (3/3)");
  // The user is told which picked model did not come, and why, once the window has closed.
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].title, "Models Skipped");
  // In plain words; the item's id is kept for "Copy Details" only.
  EXPECT_EQ(ui_.alerts[0].message,
            "1 of 3 models could not be downloaded:\n\n"
            "Tower Architecture.ifc: Autodesk can't find this item; it may have been moved or "
            "deleted. Reopen the folder and try again.");
  EXPECT_EQ(ui_.alerts[0].details, "1 of 3 models could not be downloaded:\n\n"
                                   "Tower Architecture.ifc: Autodesk item '" +
                                       tower.at("id").get<std::string>() + "' has been deleted.");
  EXPECT_FALSE(ui_.alerts[0].progress_open);

  // The same versions again: found in the cache, nothing downloaded, the same paths.
  ui_.pick->entries = {"Architecture/Façade Études.ifc", "Structure/Tower Structure.rdb"};
  ui_.after_pick = nullptr;
  emulator_.clear_requests();
  ::testing::internal::CaptureStderr();
  const Json second = call("pull_models_interactive");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, first);
  EXPECT_EQ(ui_.alerts.size(), 1u) << "nothing skipped, nothing told";
  EXPECT_EQ(requests_to("GET", "/__signed/download/"), 0);
}

TEST_F(InteractiveTest, PullModelsFetchesThePickedModelsSideBySideAndAnswersInPickOrder) {
  ui_.pick = ScriptedUi::Pick{
      {"Project Files"},
      {"Architecture/Façade Études.ifc", "Architecture/Tower Architecture.ifc",
       "Structure/Tower Structure.rdb"}};
  const Json facade = item_named("Façade Études.ifc");
  const Json tower = item_named("Tower Architecture.ifc");
  ui_.after_pick = [&] { emulator_.set_item_hidden(tower.at("id"), true); };
  // The first pick's look-up waits until the last one is downloaded.
  emulator_.add_fault(
      {{"path", "/items/" + facade.at("id").get<std::string>()}, {"hold", true}});

  ::testing::internal::CaptureStderr();
  auto pulled = std::async(std::launch::async, [&] { return call("pull_models_interactive"); });
  testing::HoldWatcher watcher(emulator_);  // after `pulled`: its end lets the look-up go first
  emulator_.wait_until_held(1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (requests_to("GET", "/__signed/download/") < 1 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(requests_to("GET", "/__signed/download/"), 1u) << "the last pick waited";
  emulator_.release();
  const Json models = pulled.get();
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].at("display_name"), "Façade Études.ifc");
  EXPECT_EQ(models[1].at("display_name"), "Tower Structure.rdb");
  EXPECT_EQ(err, "pull_models_interactive[1] skipped: Autodesk item '" +
                     tower.at("id").get<std::string>() + "' has been deleted.\n");
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_FALSE(ui_.alerts[0].progress_open);
}

TEST_F(InteractiveTest, PullModelsGivesAnEmptyArrayWhenEveryModelFails) {
  ui_.pick = ScriptedUi::Pick{{"Project Files", "Structure"}, {"Tower Structure.ifc"}};
  emulator_.add_fault({{"path", "/items/"},
                       {"status", 503},
                       {"count", nullptr},
                       {"retry_after", "0"},
                       {"body", " busy \n"}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("pull_models_interactive"), Json::array());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pull_models_interactive[0] skipped: busy\n");
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].message,
            "1 of 1 model could not be downloaded:\n\nTower Structure.ifc: Autodesk is busy or "
            "unavailable at the moment. Wait a few minutes and try again.");
  EXPECT_EQ(ui_.alerts[0].details,
            "1 of 1 model could not be downloaded:\n\nTower Structure.ifc: busy");
}

// A push the user asked for that the service refuses because the name is taken or the item is
// locked gets an alert in plain words with the service's own message; the viewer gets that
// message, not the raw answer.
TEST_F(InteractiveTest, APushRefusedAsTakenOrLockedIsToldInPlainWords) {
  ui_.pick = ScriptedUi::Pick{{"Project Files", "Structure"}, {}};
  const fs::path local = dirs_.home() / "local.ifc";
  testing::write_file(local, "ISO-10303-21; refused\n");
  struct Case {
    int status;
    std::string detail;
    std::string sentence;
  };
  const Case cases[] = {
      {409, "Another object with the same name already exists in this container.",
       "An item with this name already exists there. Choose another name."},
      {423, "The item is checked out by Ada Lovelace.",
       "The item is locked, perhaps by someone editing it. Try again later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string body =
        Json{{"jsonapi", {{"version", "1.0"}}},
             {"errors", Json::array({{{"id", "e-1"},
                                      {"status", std::to_string(c.status)},
                                      {"detail", c.detail},
                                      {"source", "urn:adsk.wipprod:fs.folder:co.x"}}})}}
            .dump();
    emulator_.add_fault(
        {{"method", "POST"}, {"path", "/items"}, {"status", c.status}, {"body", body}});
    ui_.prompt_answer = "Refused " + std::to_string(c.status) + ".ifc";
    const std::size_t before = ui_.alerts.size();
    expect_rpc_error([&] { call("push_model_interactive", Json{{"path", local.string()}}); },
                     -32603, c.detail);
    ASSERT_EQ(ui_.alerts.size(), before + 1);
    EXPECT_EQ(ui_.alerts.back().title, "Upload Failed");
    EXPECT_EQ(ui_.alerts.back().message, c.sentence + "\n\n" + c.detail);
    EXPECT_EQ(ui_.alerts.back().details, body);
    EXPECT_FALSE(ui_.alerts.back().progress_open);
  }
}

TEST_F(InteractiveTest, PushRequestChecksComeBeforeAnyWindow) {
  ui_.pick = ScriptedUi::Pick{{"Plans"}, {}};
  const fs::path model = dirs_.home() / "plan.ifc";
  testing::write_file(model, "model");
  struct Case {
    const char* method;
    std::optional<Json> params;
    std::string message;
  };
  const Case cases[] = {
      {"push_ifcfed_interactive", std::nullopt, "'params' must be a JSON object."},
      {"push_model_interactive", Json::array(), "'params' must be a JSON object."},
      {"push_model_interactive", Json{{"path", "  "}}, "Missing required string field 'path'."},
      {"push_ifcfed_interactive", Json{{"path", 5}}, "Missing required string field 'path'."},
      {"push_model_interactive", Json{{"path", (dirs_.home() / "gone.ifc").string()}},
       "Local file '" + (dirs_.home() / "gone.ifc").string() + "' does not exist."},
      {"push_ifcfed_interactive", Json{{"path", model.string()}},
       "push_ifcfed_interactive expects an .ifcfed file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_rpc_error([&] { call(c.method, c.params); }, -32602, c.message);
  }
  EXPECT_TRUE(ui_.modes.empty());
  EXPECT_TRUE(ui_.prompts.empty());
  EXPECT_TRUE(ui_.windows.empty());
}

TEST_F(InteractiveTest, PushProjectAppendsTheExtensionOnlyWhenMissingAndCachesWithAManifest) {
  ui_.pick = ScriptedUi::Pick{{"Plans"}, {}};
  const fs::path local = dirs_.home() / "Local Site.IfcFed";
  testing::write_file(local, "{\"format\": \"ifcfed\"}\n");
  Json plans;
  const Json state = emulator_.state();
  for (const Json& folder : state.at("folders")) {
    if (folder.at("name") == "Plans") plans = folder;
  }
  const Json hub = emulator_.state().at("hubs").at(0);

  struct Case {
    std::string typed, stored;
  };
  for (const Case& c : {Case{"Tower", "Tower.ifcfed"}, Case{"Pier.IFCFED", "Pier.IFCFED"}}) {
    SCOPED_TRACE(c.typed);
    ui_.prompt_answer = c.typed;
    const Json result = call("push_ifcfed_interactive", Json{{"path", local.string()}});
    const Json item = item_named(c.stored);
    ASSERT_FALSE(item.is_null()) << "uploaded under " << c.stored;
    EXPECT_EQ(item.at("folder_id"), plans.at("id"));
    const fs::path cached = result.at("path").get<std::string>();
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(cached, cache::ifcfed_dir(item.at("project_id"), item.at("id")) / c.stored);
    EXPECT_EQ(testing::read_file(cached), testing::read_file(local));
    EXPECT_EQ(*cache::read_manifest(cached), (Json{{"connector", "autodesk"},
                                                   {"hub_id", hub.at("id")},
                                                   {"project_id", item.at("project_id")},
                                                   {"item_id", item.at("id")},
                                                   {"display_name", c.stored}}));
  }
  ASSERT_EQ(ui_.prompts.size(), 2u);
  EXPECT_EQ(ui_.prompts[0],
            std::make_tuple(std::string("Save Project"), std::string("Save .ifcfed as:"),
                            std::string("Local Site.IfcFed")));
  EXPECT_EQ(ui_.modes, (std::vector<BrowseMode>{BrowseMode::destination,
                                                BrowseMode::destination}));
  ASSERT_EQ(ui_.windows.size(), 2u);
  EXPECT_EQ(ui_.windows[0]->title, "Uploading project");
  // The upload, the version made, then the cached copy.
  const auto& reports = ui_.windows[0]->reports;
  ASSERT_GE(reports.size(), 3u);
  // The window shows the latest of the upload's lines at each turn: each names the file as
  // the project is saved.
  for (const auto& r : reports) {
    EXPECT_TRUE(r.message.starts_with("Uploading Local Site.IfcFed") ||
                r.message == "Finishing the upload of Local Site.IfcFed" ||
                r.message == "Creating the version of Local Site.IfcFed" ||
                r.message == "Saving the cached copy of Local Site.IfcFed")
        << r.message;
  }
  EXPECT_EQ(reports[reports.size() - 2].message, "Creating the version of Local Site.IfcFed");
  EXPECT_EQ(reports.back().message, "Saving the cached copy of Local Site.IfcFed");
}

TEST_F(InteractiveTest, PushModelUsesTheTypedNameAsItIsAndCanPushItsOwnCachedCopy) {
  ui_.pick = ScriptedUi::Pick{{"Project Files", "Structure"}, {}};
  const fs::path local = dirs_.home() / "local.ifc";
  testing::write_file(local, "ISO-10303-21; pushed\n");
  ui_.prompt_answer = "Tower";
  const Json result = call("push_model_interactive", Json{{"path", local.string()}});

  const Json item = item_named("Tower");
  ASSERT_FALSE(item.is_null());
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"display_name", "path", "source", "metadata"}));
  EXPECT_EQ(result.at("display_name"), "Tower");
  const fs::path cached = result.at("path").get<std::string>();
  const fs::path dir =
      cache::model_dir(item.at("project_id"), item.at("id"), item.at("versions").back().at("id"));
  EXPECT_EQ(cached, dir / "Tower");
  EXPECT_EQ(testing::read_file(cached), "ISO-10303-21; pushed\n");
  EXPECT_FALSE(fs::exists(cache::manifest_path(cached)));
  EXPECT_EQ(result.at("source").at("item_id"), item.at("id"));
  EXPECT_EQ(result.at("metadata").at("revision"), "v1");
  EXPECT_EQ(ui_.prompts.at(0), std::make_tuple(std::string("Save Model"),
                                               std::string("Save model as:"),
                                               std::string("local.ifc")));
  EXPECT_EQ(ui_.windows.at(0)->title, "Uploading model");

  // Pushing the cached copy itself: its content is read before its directory is cleared.
  const Json again = call("push_model_interactive", Json{{"path", cached.string()}});
  EXPECT_EQ(again.at("metadata").at("revision"), "v2");
  EXPECT_EQ(testing::read_file(again.at("path").get<std::string>()), "ISO-10303-21; pushed\n");
  EXPECT_EQ(item_named("Tower").at("versions").size(), 2u);
}

TEST_F(InteractiveTest, CancelledOrEmptyNamePromptUploadsNothing) {
  ui_.pick = ScriptedUi::Pick{{"Plans"}, {}};
  const fs::path local = dirs_.home() / "Site.ifcfed";
  testing::write_file(local, "project");
  emulator_.clear_requests();
  for (const std::optional<std::string>& answer :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ui_.prompt_answer = answer;
    for (const char* method : {"push_ifcfed_interactive", "push_model_interactive"}) {
      SCOPED_TRACE(method);
      expect_rpc_error([&] { call(method, Json{{"path", local.string()}}); }, -32603,
                       "User cancelled save to cloud.");
    }
  }
  EXPECT_EQ(requests_to("POST", "/"), 0);
  EXPECT_TRUE(ui_.windows.empty());
  EXPECT_FALSE(fs::exists(cache::cache_root() / "ifcfed"));
}

TEST_F(InteractiveTest, ANameThatIsNoSingleFileNameIsRefusedBeforeTheUpload) {
  ui_.pick = ScriptedUi::Pick{{"Plans"}, {}};
  const fs::path local = dirs_.home() / "plan.ifc";
  testing::write_file(local, "model");
  emulator_.clear_requests();
  const std::pair<const char*, const char*> refused[] = {
      {"..", "Cannot use '..' as a file name in the cache: the name is not a file name."},
      {"a/b.ifc", "Cannot use 'a/b.ifc' as a file name in the cache: the name holds '/'."},
  };
  for (const auto& [typed, message] : refused) {
    SCOPED_TRACE(typed);
    ui_.prompt_answer = typed;
    expect_rpc_error([&] { call("push_model_interactive", Json{{"path", local.string()}}); },
                     -32603, message);
  }
  EXPECT_EQ(requests_to("POST", "/"), 0);
}

TEST_F(InteractiveTest, PickedFilesKeepTheExtensionThatVersionDisplayNamesLeaveOut) {
  // Versions show their names less the extension, as the service shows cloud models.
  emulator_.set_config({{"version_display_names", "stem"}});
  ui_.pick = ScriptedUi::Pick{{"Project Files"}, {"Harbour Tower.ifcfed"}};
  const fs::path project = call("pull_ifcfed_interactive").at("path").get<std::string>();
  EXPECT_EQ(project.filename(), "Harbour Tower.ifcfed");
  EXPECT_EQ(cache::read_manifest(project)->at("display_name"), "Harbour Tower.ifcfed");

  ui_.pick = ScriptedUi::Pick{{"Project Files"},
                              {"Structure/Tower Structure.ifc", "Structure/Tower Structure.rdb"}};
  const Json models = call("pull_models_interactive");
  ASSERT_EQ(models.size(), 2u);
  for (const Json& model : models) {
    SCOPED_TRACE(model.dump());
    const std::string name = model.at("display_name");
    EXPECT_TRUE(name == "Tower Structure.ifc" || name == "Tower Structure.rdb");
    EXPECT_EQ(fs::path(model.at("path").get<std::string>()).filename(), name);
  }
  EXPECT_NE(models[0].at("display_name"), models[1].at("display_name"));
}

TEST_F(InteractiveTest, AbbreviatedCreateAnswersStillPlaceTheNewModelUnderItsVersion) {
  emulator_.set_config({{"create_answers", "abbreviated"}});
  ui_.pick = ScriptedUi::Pick{{"Project Files", "Structure"}, {}};
  const fs::path local = dirs_.home() / "local.ifc";
  testing::write_file(local, "ISO-10303-21; new\n");
  struct Case {
    std::string name;
    Json fault;  // null: none
  };
  const std::vector<Case> cases = {
      {"version in the answer", nullptr},
      // Without the version, its id comes from the new item's tip.
      {"no version in the answer",
       {{"method", "POST"}, {"path", "/items"}, {"omit", {"included"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) emulator_.add_fault(c.fault);
    ui_.prompt_answer = c.name + ".ifc";
    const Json result = call("push_model_interactive", Json{{"path", local.string()}});

    const Json item = item_named(c.name + ".ifc");
    ASSERT_FALSE(item.is_null());
    const Json& version = item.at("versions").at(0);
    EXPECT_EQ(fs::path(result.at("path").get<std::string>()),
              cache::model_dir(item.at("project_id"), item.at("id"), version.at("id")) /
                  (c.name + ".ifc"));
    EXPECT_EQ(result.at("metadata"), (Json{{"revision", "v1"},
                                           {"date", version.at("create_time")},
                                           {"author", version.at("user_name")}}));
  }
}

}  // namespace
}  // namespace ferntide
