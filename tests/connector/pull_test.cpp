// pull_ifcfed and pull_models against the local APS service: the cache, per-entry failures,
// cut downloads, progress windows and the stderr lines.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "common/atomic_file.h"
#include "connector/connector.h"
#include "connector/names.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/recording_ui.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using testing::EmulatorProcess;

const char* const HUB = "b.hub-p";
const char* const PROJECT = "b.project-p";
const char* const CLIENT_ID = "pull-test-client";

Json item(const std::string& id, const std::string& name, Json versions, bool hidden = false) {
  return {{"name", name}, {"id", id}, {"hidden", hidden}, {"versions", std::move(versions)}};
}

Json seed() {
  return testing::one_folder_seed(
      HUB, PROJECT,
      {item("urn:i:site", "Site.ifcfed",
            {{{"text", "site v1"}}, {{"text", "site v2"}, {"user", "Grace Hopper"}}}),
       item("urn:i:plan", "plan.IFCFED", {{{"text", "plan"}}}),
       item("urn:i:tower", "tower.ifc", {{{"text", "tower"}, {"user", "Ada Lovelace"}}}),
       item("urn:i:big", "big.rdb", {{{"size", 3 * 1048576}}}),
       item("urn:i:gone", "gone.ifc", {{{"text", "gone"}}}, true),
       // Items shown without the extension that their files have.
       item("urn:i:yard", "Yard", {{{"text", "yard"}, {"name", "Yard.ifcfed"}}}),
       item("urn:i:deck", "Deck", {{{"text", "deck"}, {"name", "Deck.IFC"}}})});
}

Json model(const std::string& item_id) {
  return {{"source",
           {{"connector", "autodesk"},
            {"hub_id", HUB},
            {"project_id", PROJECT},
            {"item_id", item_id}}}};
}

class PullTest : public ::testing::Test {
 protected:
  PullTest() : emulator_(testing::seeded(seed_dir_, seed())) {
    testing::sign_in_to_emulator(dirs_, emulator_, KEYRING_SERVICE, CLIENT_ID);
    connector_ = std::make_unique<AutodeskConnector>(ui_);
  }

  Json call(const std::string& method, const Json& params) {
    return connector_->handlers().at(method)(params);
  }

  int signed_downloads() {
    int n = 0;
    for (const Json& r : emulator_.requests()) {
      if (r["path"].get<std::string>().starts_with("/__signed/download/")) ++n;
    }
    return n;
  }

  static std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    // What an interrupted download keeps for the next one to resume is not a cached file.
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!is_resumable_name(e.path().filename().string())) {
        names.push_back(e.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::IsolatedUserDirs dirs_;
  testing::TempDir seed_dir_;
  EmulatorProcess emulator_;
  testing::RecordingUi ui_;
  std::unique_ptr<AutodeskConnector> connector_;
};

TEST_F(PullTest, BatchGivesNullForEachBadEntryAndGoesOn) {
  Json bad_connector = model("urn:i:tower");
  bad_connector["source"]["connector"] = "Autodesk";
  Json blank_project = model("urn:i:tower");
  blank_project["source"]["project_id"] = "   ";
  Json no_hub = model("urn:i:big");
  no_hub["source"].erase("hub_id");

  ::testing::internal::CaptureStderr();
  const Json results =
      call("pull_models", Json::array({model("urn:i:tower"), 5, bad_connector, blank_project,
                                       model("urn:i:gone"), Json{{"source", "x"}}, no_hub}));
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(results.size(), 7u);
  EXPECT_TRUE(results[0].is_object());
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(results[i].is_null()) << i;
  EXPECT_TRUE(results[6].is_object());
  EXPECT_EQ(testing::read_file(results[0]["path"].get<std::string>()), "tower");
  EXPECT_EQ(fs::file_size(results[6]["path"].get<std::string>()), 3u * 1048576);
  EXPECT_EQ(err,
            "pull_models[1] skipped: Each model entry must be an object.\n"
            "pull_models[2] skipped: Source connector is not 'autodesk'.\n"
            "pull_models[3] skipped: Missing required string field 'project_id'.\n"
            "Autodesk item 'urn:i:gone' is hidden/deleted; returning null.\n"
            "pull_models[5] skipped: Each model entry must have a 'source' object.\n");

  ASSERT_EQ(ui_.windows.size(), 1u);
  EXPECT_EQ(ui_.windows[0]->title, "Downloading models");
  EXPECT_TRUE(ui_.windows[0]->closed);
  const auto& reports = ui_.windows[0]->reports;
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().message, "Downloading tower.ifc (1/7)");
  EXPECT_EQ(reports.front().detail, "100%, 5 B / 5 B");
  EXPECT_EQ(reports.back().message, "Downloading big.rdb (7/7)");
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(reports.back().detail, "100%, 3.0 MB / 3.0 MB");
}

TEST_F(PullTest, ASecondPullOfTheSameVersionIsACacheHit) {
  const Json first = call("pull_models", Json::array({model("urn:i:site")}));
  ASSERT_TRUE(first[0].is_object());
  EXPECT_EQ(first[0]["metadata"]["revision"], "v2");
  EXPECT_EQ(first[0]["metadata"]["author"], "Grace Hopper");
  EXPECT_TRUE(first[0]["metadata"]["date"].is_string());
  const fs::path path = first[0]["path"].get<std::string>();
  EXPECT_EQ(
      path.parent_path(),
      cache::model_dir(PROJECT, "urn:i:site", emulator_.item("Site.ifcfed")["versions"][1]["id"]));

  emulator_.clear_requests();
  // The same model twice: both hits, same path, same metadata, no transfer at all.
  const Json again = call("pull_models", Json::array({model("urn:i:site"), model("urn:i:site")}));
  EXPECT_EQ(again[0], first[0]);
  EXPECT_EQ(again[1], first[0]);
  EXPECT_EQ(signed_downloads(), 0);
  for (const Json& r : emulator_.requests()) {
    EXPECT_FALSE(r["path"].get<std::string>().ends_with("/signeds3download")) << r.dump();
  }
  EXPECT_TRUE(ui_.windows.back()->reports.empty());
}

TEST_F(PullTest, ACutDownloadLeavesNothingThatPassesForTheCachedFile) {
  // Every try is cut before it brings enough to count as progress, so the tries run out.
  emulator_.add_fault({{"path", "/__signed/download/"}, {"count", nullptr}, {"cut_after", 100000}});
  ::testing::internal::CaptureStderr();
  const Json cut = call("pull_models", Json::array({model("urn:i:big")}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cut[0].is_null());
  EXPECT_TRUE(err.starts_with("pull_models[0] skipped: ")) << err;
  const std::string version = emulator_.item("big.rdb")["versions"][0]["id"];
  const fs::path dir = cache::model_dir(PROJECT, "urn:i:big", version);
  EXPECT_FALSE(fs::exists(dir / "big.rdb"));
  if (fs::exists(dir)) {
    EXPECT_TRUE(listing(dir).empty());
  }

  emulator_.clear_faults();
  emulator_.clear_requests();
  const Json retry = call("pull_models", Json::array({model("urn:i:big")}));
  ASSERT_TRUE(retry[0].is_object());
  EXPECT_EQ(signed_downloads(), 1);
  EXPECT_EQ(fs::file_size(dir / "big.rdb"), 3u * 1048576);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"big.rdb"});
}

TEST_F(PullTest, EmptyBatchOpensAndClosesTheWindow) {
  EXPECT_EQ(call("pull_models", Json::array()), Json::array());
  ASSERT_EQ(ui_.windows.size(), 1u);
  EXPECT_TRUE(ui_.windows[0]->closed);
  try {
    call("pull_models", Json::object());
    ADD_FAILURE();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INVALID_PARAMS);
    EXPECT_EQ(e.message, "'params' must be a JSON array.");
  }
}

TEST_F(PullTest, ProjectPullDownloadsEveryTimeAndWritesTheManifest) {
  const Json params = {
      {"hub_id", HUB}, {"project_id", PROJECT}, {"item_id", "urn:i:site"}, {"display_name", ""}};
  const Json first = call("pull_ifcfed", params);
  const fs::path path = first["path"].get<std::string>();
  EXPECT_EQ(path, cache::ifcfed_dir(PROJECT, "urn:i:site") / "Site.ifcfed");
  EXPECT_EQ(testing::read_file(path), "site v2");
  EXPECT_EQ(
      testing::read_file(cache::manifest_path(path)),
      "{\n  \"connector\": \"autodesk\",\n  \"hub_id\": \"b.hub-p\",\n  \"project_id\": "
      "\"b.project-p\",\n  \"item_id\": \"urn:i:site\",\n  \"display_name\": \"Site.ifcfed\"\n}\n");
  ASSERT_EQ(ui_.windows.size(), 1u);
  EXPECT_EQ(ui_.windows[0]->title, "Downloading project");
  EXPECT_TRUE(ui_.windows[0]->closed);
  ASSERT_EQ(ui_.windows[0]->reports.size(), 1u);
  EXPECT_EQ(ui_.windows[0]->reports[0].message, "Downloading Site.ifcfed");

  emulator_.clear_requests();
  testing::write_file(path.parent_path() / "viewer-notes.txt", "left by the host");
  EXPECT_EQ(call("pull_ifcfed", params), first);
  EXPECT_EQ(signed_downloads(), 1);
  EXPECT_EQ(listing(path.parent_path()),
            (std::vector<std::string>{"Site.ifcfed", "Site.ifcfed.manifest"}));
}

TEST_F(PullTest, AFailedProjectPullKeepsTheLastGoodCopy) {
  const Json params = {{"hub_id", HUB}, {"project_id", PROJECT}, {"item_id", "urn:i:site"}};
  const fs::path path = call("pull_ifcfed", params)["path"].get<std::string>();
  const std::string manifest = testing::read_file(cache::manifest_path(path));

  // A byte a try: the four tries bring four of the seven bytes.
  emulator_.add_fault({{"path", "/__signed/download/"}, {"count", nullptr}, {"cut_after", 1}});
  EXPECT_THROW(call("pull_ifcfed", params), RpcError);
  emulator_.clear_faults();
  // Busy on each of the four tries, with no wait between them.
  emulator_.add_fault({{"path", "/signeds3download"},
                       {"status", 503},
                       {"count", 4},
                       {"retry_after", "0"},
                       {"body", "busy"}});
  try {
    call("pull_ifcfed", params);
    ADD_FAILURE();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "busy");
  }
  EXPECT_EQ(testing::read_file(path), "site v2");
  EXPECT_EQ(testing::read_file(cache::manifest_path(path)), manifest);
  EXPECT_EQ(listing(path.parent_path()),
            (std::vector<std::string>{"Site.ifcfed", "Site.ifcfed.manifest"}));
  EXPECT_TRUE(ui_.windows.back()->closed);
}

TEST_F(PullTest, ProjectPullTakesEverySignedDownloadAnswerForm) {
  const Json params = {{"hub_id", HUB}, {"project_id", PROJECT}, {"item_id", "urn:i:site"}};
  const std::pair<Json, int> forms[] = {
      {{{"download_answer", "complete"}}, 1},
      {{{"download_answer", "fallback"}}, 0},  // served from the storage service's own path
      {{{"download_answer", "chunked"}, {"download_chunk_size", 2}}, 4},  // "site v2": 7 bytes
  };
  for (const auto& [config, transfers] : forms) {
    SCOPED_TRACE(config.dump());
    emulator_.set_config(config);
    emulator_.clear_requests();
    const fs::path path = call("pull_ifcfed", params)["path"].get<std::string>();
    EXPECT_EQ(testing::read_file(path), "site v2");
    EXPECT_EQ(signed_downloads(), transfers);
    EXPECT_EQ(listing(path.parent_path()),
              (std::vector<std::string>{"Site.ifcfed", "Site.ifcfed.manifest"}));
  }

  // Ranges that leave a gap: nothing is fetched and the last good copy stays.
  const fs::path path = cache::ifcfed_dir(PROJECT, "urn:i:site") / "Site.ifcfed";
  const std::string manifest = testing::read_file(cache::manifest_path(path));
  const std::string unused = emulator_.origin() + "/__signed/download/0";
  emulator_.add_fault(
      {{"path", "/signeds3download"},
       {"status", 200},
       {"body", {{"status", "chunked"}, {"urls", {{"0-2", unused}, {"5-6", unused}}}, {"size", 7}}}});
  emulator_.clear_requests();
  try {
    call("pull_ifcfed", params);
    ADD_FAILURE();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "Signed download URL response leaves bytes 3-4 without a URL.");
  }
  EXPECT_EQ(signed_downloads(), 0);
  EXPECT_EQ(testing::read_file(path), "site v2");
  EXPECT_EQ(testing::read_file(cache::manifest_path(path)), manifest);
  EXPECT_EQ(listing(path.parent_path()),
            (std::vector<std::string>{"Site.ifcfed", "Site.ifcfed.manifest"}));
}

TEST_F(PullTest, ProjectPullChecksTheItemBeforeTouchingTheCache) {
  // Upper-case extension passes and keeps its exact name.
  const Json plan =
      call("pull_ifcfed", {{"hub_id", HUB}, {"project_id", PROJECT}, {"item_id", "urn:i:plan"}});
  EXPECT_EQ(fs::path(plan["path"].get<std::string>()).filename(), "plan.IFCFED");

  const fs::path tower_dir = cache::ifcfed_dir(PROJECT, "urn:i:tower");
  testing::write_file(tower_dir / "keep.txt", "x");
  const std::pair<std::string, std::string> cases[] = {
      {"urn:i:tower", "Item 'tower.ifc' is not an .ifcfed file."},
      {"urn:i:gone", "Autodesk item 'urn:i:gone' has been deleted."},
  };
  for (const auto& [id, message] : cases) {
    try {
      call("pull_ifcfed", {{"hub_id", HUB}, {"project_id", PROJECT}, {"item_id", id}});
      ADD_FAILURE() << id;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      EXPECT_EQ(e.message, message);
    }
  }
  EXPECT_EQ(listing(tower_dir), std::vector<std::string>{"keep.txt"});

  try {
    call("pull_ifcfed", {{"hub_id", HUB}, {"project_id", 5}, {"item_id", "urn:i:plan"}});
    ADD_FAILURE();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INVALID_PARAMS);
    EXPECT_EQ(e.message, "Missing required string field 'project_id'.");
  }
}

TEST_F(PullTest, FilesAreCachedUnderTheNameWithTheExtensionThatDisplayNamesLeaveOut) {
  // Versions show their names less the extension, as the service shows cloud models.
  emulator_.set_config({{"version_display_names", "stem"}});
  struct Case {
    std::string item_id, file_name, content;
  };
  const std::vector<Case> projects = {{"urn:i:site", "Site.ifcfed", "site v2"},
                                      {"urn:i:yard", "Yard.ifcfed", "yard"}};
  for (const Case& c : projects) {
    SCOPED_TRACE(c.item_id);
    const fs::path path =
        call("pull_ifcfed", {{"hub_id", HUB}, {"project_id", PROJECT}, {"item_id", c.item_id}})
            .at("path")
            .get<std::string>();
    EXPECT_EQ(path, cache::ifcfed_dir(PROJECT, c.item_id) / c.file_name);
    EXPECT_EQ(testing::read_file(path), c.content);
    EXPECT_EQ(cache::read_manifest(path)->at("display_name"), c.file_name);
  }

  const std::vector<Case> models = {{"urn:i:tower", "tower.ifc", "tower"},
                                    {"urn:i:deck", "Deck.IFC", "deck"}};
  Json entries = Json::array();
  for (const Case& c : models) entries.push_back(model(c.item_id));
  const Json results = call("pull_models", entries);
  ASSERT_EQ(results.size(), models.size());
  for (size_t i = 0; i < models.size(); ++i) {
    SCOPED_TRACE(models[i].item_id);
    const fs::path path = results[i].at("path").get<std::string>();
    EXPECT_EQ(path.filename(), models[i].file_name);
    EXPECT_EQ(testing::read_file(path), models[i].content);
  }
  EXPECT_EQ(ui_.windows.back()->reports.back().message, "Downloading Deck.IFC (2/2)");
}

// The cloud client's time-out is the connector's to set: two seconds here, against a server
// that holds its answer for eight. The pull fails naming the request, and the next one is served.
TEST_F(PullTest, HungServerEndsInTheTimeOutAndTheConnectorServesTheNextRequest) {
  connector_.reset();
  AutodeskConnector connector(ui_, SystemSessions{.sign_in_timeout = std::chrono::seconds(2),
                                                  .cloud_timeout = std::chrono::seconds(2)});
  const Json params = {{"hub_id", HUB}, {"project_id", PROJECT}, {"item_id", "urn:i:site"}};
  emulator_.add_fault({{"path", "/items/urn:i:site"}, {"delay_ms", 8000}});
  try {
    connector.handlers().at("pull_ifcfed")(params);
    ADD_FAILURE() << "the hung request did not fail";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_NE(e.message.find("GET "), std::string::npos) << e.message;
  }
  const fs::path dir = cache::ifcfed_dir(PROJECT, "urn:i:site");
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir)) << "left in the cache after the failure";

  const Json after = connector.handlers().at("pull_ifcfed")(params);
  EXPECT_EQ(testing::read_file(after["path"].get<std::string>()), "site v2");
}

}  // namespace
}  // namespace ferntide
