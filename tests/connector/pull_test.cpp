// pull_ifcfed and pull_models against the local APS service: the cache, per-entry failures,
// cut downloads, progress windows and the stderr lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <future>
#include <thread>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "autodesk/token_store.h"
#include "cache/cache.h"
#include "common/atomic_file.h"
#include "connector/aps_cloud.h"
#include "connector/connector.h"
#include "connector/model_batch.h"
#include "connector/names.h"
#include "common/atomic_file.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "settings/settings.h"
#include "support/net.h"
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
  PullTest() : PullTest(seed()) {}
  explicit PullTest(const Json& seeded) : emulator_(testing::seeded(seed_dir_, seeded)) {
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

  // Revokes every token of the stored record, the refresh token too, so that only a browser
  // sign-in can go on: `browser` runs it, and its redirect comes to the port `callback` holds.
  void leave_only_a_browser_sign_in(const testing::ReservedPort& callback,
                                    const std::string& browser) {
    settings::save_callback_port(callback.port());
    emulator_.register_redirect_uris(
        CLIENT_ID, {"http://localhost:" + std::to_string(callback.port()) + "/"});
    dirs_.env().set("BROWSER", browser);
    const std::optional<Json> record = KeyringTokenStore(KEYRING_SERVICE, CLIENT_ID).load();
    ASSERT_TRUE(record);
    emulator_.revoke_tokens(StoredToken::from_json(*record).refresh_token);
    emulator_.revoke_tokens();
  }

  // Every model of the seeded folder, as pull_models takes them.
  static Json six_models() {
    return Json::array({model("urn:i:site"), model("urn:i:plan"), model("urn:i:tower"),
                        model("urn:i:yard"), model("urn:i:deck"), model("urn:i:big")});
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

// Names of any length the service allows: 255 bytes (the most a Linux or macOS file name holds,
// so that no temporary beside it would fit), in ASCII and in two-byte characters, and beyond.
const std::string kLongAscii = std::string(251, 'a') + ".ifc";
const std::string kLongTwoByte = []() {
  std::string name;
  for (int i = 0; i < 125; ++i) name += "\u00e9";
  return name + "x.ifc";
}();
const std::string kLongProject = std::string(248, 'p') + ".ifcfed";
const std::string kBeyond = std::string(296, 'b') + ".ifc";

class LongNamePullTest : public PullTest {
 protected:
  LongNamePullTest() : PullTest(testing::one_folder_seed(
                           HUB, PROJECT,
                           {item("urn:i:ascii", kLongAscii, {{{"size", 300000}}}),
                            item("urn:i:two", kLongTwoByte, {{{"text", "two-byte"}}}),
                            item("urn:i:project", kLongProject, {{{"text", "project"}}}),
                            item("urn:i:beyond", kBeyond, {{{"text", "beyond"}}})})) {}

  // The cached file lies under a name that leaves room for its temporaries, keeps the
  // extension, and is a name of its own.
  static void expect_disk_name(const fs::path& path, const std::string& extension) {
    const std::string name = path.filename().string();
    EXPECT_LE(name.size() + 36, 255u) << name;
    EXPECT_TRUE(name.ends_with(extension)) << name;
    EXPECT_LE(temporary_sibling(resumable_record(path)).filename().string().size(), 255u);
  }
};

TEST_F(LongNamePullTest, ModelsAndProjectsOfLongNamesArePulledResumedAndNamedInFull) {
  ASSERT_EQ(kLongAscii.size(), 255u);
  ASSERT_EQ(kLongTwoByte.size(), 255u);
  ASSERT_EQ(kLongProject.size(), 255u);
  ::testing::internal::CaptureStderr();
  const Json pulled =
      call("pull_models", Json::array({model("urn:i:two"), model("urn:i:beyond")}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  ASSERT_TRUE(pulled[0].is_object());
  ASSERT_TRUE(pulled[1].is_object());
  EXPECT_EQ(testing::read_file(pulled[0]["path"].get<std::string>()), "two-byte");
  EXPECT_EQ(testing::read_file(pulled[1]["path"].get<std::string>()), "beyond");
  expect_disk_name(pulled[0]["path"].get<std::string>(), ".ifc");
  expect_disk_name(pulled[1]["path"].get<std::string>(), ".ifc");
  EXPECT_NE(fs::path(pulled[0]["path"].get<std::string>()).filename(),
            fs::path(pulled[1]["path"].get<std::string>()).filename());
  // The window names the model as the service does.
  bool named = false;
  for (const auto& report : ui_.windows.back()->reports) {
    named = named || report.message == "Downloading " + kLongTwoByte + " (1/2)";
  }
  EXPECT_TRUE(named);

  // A cut download of a long name keeps its partial and record, and the next pull continues.
  emulator_.add_fault({{"path", "/__signed/download/"}, {"cut_after", 100000}});
  emulator_.add_fault({{"path", "/__signed/download/"}, {"count", nullptr}, {"cut_after", 0}});
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(call("pull_models", Json::array({model("urn:i:ascii")})), RpcError);
  const std::string cut_err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cut_err.starts_with("pull_models[0] skipped: ")) << cut_err;
  EXPECT_EQ(cut_err.find("too long"), std::string::npos) << cut_err;
  emulator_.clear_faults();
  emulator_.clear_requests();
  const Json resumed = call("pull_models", Json::array({model("urn:i:ascii")}));
  ASSERT_TRUE(resumed[0].is_object());
  const fs::path ascii = resumed[0]["path"].get<std::string>();
  EXPECT_EQ(fs::file_size(ascii), 300000u);
  expect_disk_name(ascii, ".ifc");
  const Json transfers = emulator_.requests_to("/__signed/download/", "GET");
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_TRUE(transfers[0]["headers"].contains("range")) << transfers.dump();

  // A project file: the manifest keeps the name in full.
  const Json project = call("pull_ifcfed", {{"hub_id", HUB}, {"project_id", PROJECT},
                                            {"item_id", "urn:i:project"}});
  const fs::path path = project["path"].get<std::string>();
  EXPECT_EQ(testing::read_file(path), "project");
  expect_disk_name(path, ".ifcfed");
  EXPECT_EQ(cache::read_manifest(path)->at("display_name"), kLongProject);
}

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
  // The two downloads move side by side: each report names one of them, or says what comes
  // before any byte moved, and the bar shows the batch's bytes without going back once every
  // entry is looked up.
  int shown = 0;
  for (const auto& report : reports) {
    SCOPED_TRACE(report.message);
    if (report.message == "Signing in" || report.message.starts_with("Looking up the models (")) {
      EXPECT_EQ(report.percent, std::nullopt);
      continue;
    }
    // Every entry looked up and no byte moved yet: the bar, if shown, is empty.
    if (report.message == "Downloading models") {
      EXPECT_TRUE(report.percent == std::nullopt || report.percent == 0);
      continue;
    }
    EXPECT_TRUE(report.message == "Downloading tower.ifc (1/7)" ||
                report.message == "Downloading big.rdb (7/7)");
    if (!report.percent) continue;
    EXPECT_GE(*report.percent, shown);
    shown = *report.percent;
  }
  // Once both are in, the one named is the last that moved, and the bar is full.
  EXPECT_EQ(reports.back().message, "Downloading big.rdb (7/7)");
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(reports.back().detail, "100%, 3.0 MB / 3.0 MB");
}

TEST_F(PullTest, ASecondPullOfTheSameVersionIsACacheHit) {
  const Json first = call("pull_models", Json::array({model("urn:i:site")}));
  ASSERT_TRUE(first[0].is_object());
  EXPECT_EQ(ui_.windows.back()->reports.back().message, "Downloading Site.ifcfed (1/1)");
  EXPECT_EQ(ui_.windows.back()->reports.back().detail, "100%, 7 B / 7 B");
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
  // Nothing moved: the window said what came before any byte, and showed no bar.
  for (const auto& report : ui_.windows.back()->reports) {
    EXPECT_TRUE(report.message == "Signing in" ||
                report.message.starts_with("Looking up the models (") ||
                report.message == "Downloading models")
        << report.message;
    EXPECT_EQ(report.percent, std::nullopt);
  }
}

TEST_F(PullTest, ACutDownloadLeavesNothingThatPassesForTheCachedFile) {
  // Every try is cut before it brings enough to count as progress, so the tries run out.
  emulator_.add_fault({{"path", "/__signed/download/"}, {"count", nullptr}, {"cut_after", 100000}});
  ::testing::internal::CaptureStderr();
  std::string reason;
  try {
    call("pull_models", Json::array({model("urn:i:big")}));
    ADD_FAILURE() << "the pull succeeded";
  } catch (const RpcError& e) {
    reason = e.message;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The viewer gets the reason that stderr gets, not a list of nulls.
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(err.starts_with("pull_models[0] skipped: " + reason + "\n")) << err;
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
  ASSERT_FALSE(ui_.windows[0]->reports.empty());
  // The look-up (unless the download followed before the window was served), then the
  // download, never back.
  bool downloading = false;
  for (const auto& report : ui_.windows[0]->reports) {
    if (!downloading && report.message == "Looking up the project") continue;
    downloading = true;
    EXPECT_EQ(report.message, "Downloading Site.ifcfed");
  }
  EXPECT_TRUE(downloading);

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
  // On every try: an answer that cannot serve is tried again before it stands.
  emulator_.add_fault(
      {{"path", "/signeds3download"},
       {"status", 200},
       {"body", {{"status", "chunked"}, {"urls", {{"0-2", unused}, {"5-6", unused}}}, {"size", 7}}},
       {"count", nullptr}});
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
  // Every try: a stall gets one more try before the pull fails.
  emulator_.add_fault({{"path", "/items/urn:i:site"}, {"delay_ms", 8000}, {"count", nullptr}});
  try {
    connector.handlers().at("pull_ifcfed")(params);
    ADD_FAILURE() << "the hung request did not fail";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_NE(e.message.find("GET "), std::string::npos) << e.message;
  }
  const fs::path dir = cache::ifcfed_dir(PROJECT, "urn:i:site");
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir)) << "left in the cache after the failure";

  emulator_.clear_faults();
  const Json after = connector.handlers().at("pull_ifcfed")(params);
  EXPECT_EQ(testing::read_file(after["path"].get<std::string>()), "site v2");
}

// Waits until `done` holds, asking again every 20 ms; fails the test after a minute.
void wait_for(const std::function<bool()>& done, const std::string& what) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "waited in vain for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(PullTest, ABatchRunsItsEntriesSideBySideAndAnswersInTheirOrder) {
  // The first entry's look-up is held until the others are in the cache.
  emulator_.add_fault({{"path", "/items/urn:i:site"}, {"hold", true}});
  const Json entries = Json::array({model("urn:i:site"), model("urn:i:nowhere"),
                                    model("urn:i:gone"), model("urn:i:tower"),
                                    model("urn:i:tower"), model("urn:i:big"), 7});
  ::testing::internal::CaptureStderr();
  auto pulled = std::async(std::launch::async, [&] { return call("pull_models", entries); });
  testing::HoldWatcher watcher(emulator_);  // after `pulled`: its end lets the look-up go first
  emulator_.wait_until_held(1);
  // tower.ifc (asked twice, fetched once) and big.rdb arrive while the first entry waits.
  wait_for([&] { return signed_downloads() == 2; }, "the later entries' downloads");
  emulator_.release();
  const Json results = pulled.get();
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(testing::read_file(results[0].at("path").get<std::string>()), "site v2");
  EXPECT_EQ(results[0].at("metadata").at("revision"), "v2");
  EXPECT_TRUE(results[1].is_null());
  EXPECT_TRUE(results[2].is_null());
  EXPECT_EQ(testing::read_file(results[3].at("path").get<std::string>()), "tower");
  EXPECT_EQ(results[4], results[3]);
  EXPECT_EQ(fs::file_size(results[5].at("path").get<std::string>()), 3u * 1048576);
  EXPECT_TRUE(results[6].is_null());
  EXPECT_EQ(signed_downloads(), 3);
  const std::string tower_version = emulator_.item("tower.ifc")["versions"][0]["id"];
  EXPECT_EQ(listing(cache::model_dir(PROJECT, "urn:i:tower", tower_version)),
            std::vector<std::string>{"tower.ifc"});

  // One line per left-out entry, whole and in the order of the entries.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < err.size();) {
    const std::size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << err;
    lines.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_TRUE(lines[0].starts_with("pull_models[1] skipped: ")) << lines[0];
  EXPECT_EQ(lines[1], "Autodesk item 'urn:i:gone' is hidden/deleted; returning null.");
  EXPECT_EQ(lines[2], "pull_models[6] skipped: Each model entry must be an object.");
}

// A UI whose progress windows throw the user's cancel from the first report after `cancel`.
class CancellableUi : public testing::RecordingUi {
 public:
  std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) override {
    return std::make_unique<Scope>(RecordingUi::progress_dialog(title), cancel);
  }
  std::atomic<bool> cancel{false};

 private:
  class Scope : public ProgressScope {
   public:
    Scope(std::unique_ptr<ProgressScope> inner, const std::atomic<bool>& cancel)
        : inner_(std::move(inner)), cancel_(cancel) {}
    void report(const std::string& phase, const std::string& message, std::optional<int> percent,
                std::optional<std::string> detail) override {
      inner_->report(phase, message, percent, std::move(detail));
      if (cancel_) throw cancelled_by_user();
    }

   private:
    std::unique_ptr<ProgressScope> inner_;
    const std::atomic<bool>& cancel_;
  };
};

TEST_F(PullTest, ACancelEndsTheWholeBatchWithNoPartialFileAndKeepsWhatWasCached) {
  const fs::path earlier = call("pull_models", Json::array({model("urn:i:tower")}))[0]
                               .at("path")
                               .get<std::string>();
  emulator_.clear_requests();
  CancellableUi cancelling;
  AutodeskConnector connector(cancelling);
  // big.rdb comes slowly; site's look-up waits until released.
  emulator_.set_config({{"signed_transfer_rate", 524288}});
  emulator_.add_fault({{"path", "/items/urn:i:site"}, {"hold", true}, {"count", nullptr}});
  const std::string big_version = emulator_.item("big.rdb")["versions"][0]["id"];
  const fs::path big_dir = cache::model_dir(PROJECT, "urn:i:big", big_version);
  const Json entries =
      Json::array({model("urn:i:tower"), model("urn:i:big"), model("urn:i:site")});
  auto pulled = std::async(std::launch::async, [&] {
    return connector.handlers().at("pull_models")(entries);
  });
  // Declared after `pulled`, whose end waits for the batch: on any way out of the test the
  // watcher lets the held look-up go first.
  testing::HoldWatcher watcher(emulator_);
  emulator_.wait_until_held(1);
  wait_for([&] { return fs::is_directory(big_dir) && !fs::is_empty(big_dir); },
           "big.rdb's partial file");
  cancelling.cancel = true;
  try {
    pulled.get();
    ADD_FAILURE() << "the batch was not cancelled";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "Cancelled by the user.");
  }
  EXPECT_TRUE(watcher.done()) << "the batch waited for site's held look-up after Cancel";

  EXPECT_EQ(testing::read_file(earlier), "tower");
  for (const auto& e : fs::recursive_directory_iterator(cache::cache_root())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path(), earlier) << "left in the cache";
  }
  // Only big.rdb's download had begun; site's never did.
  EXPECT_EQ(emulator_.requests_to("/signeds3download").size(), 1u);

  // Nothing of the cancelled batch stands in the way of the next one.
  emulator_.set_config({{"signed_transfer_rate", 0}});
  cancelling.cancel = false;
  const Json again = connector.handlers().at("pull_models")(entries);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].at("path"), earlier.string());
  EXPECT_EQ(fs::file_size(again[1].at("path").get<std::string>()), 3u * 1048576);
  EXPECT_EQ(testing::read_file(again[2].at("path").get<std::string>()), "site v2");
}

TEST_F(PullTest, ACancelBeforeTheFirstByteOfABatchsDownloadsIsAnsweredAtOnce) {
  CancellableUi cancelling;
  AutodeskConnector connector(cancelling);
  // Every signed download holds its answer until released: no byte of any entry moves.
  emulator_.add_fault({{"path", "/__signed/download/"}, {"hold", true}, {"count", nullptr}});
  const Json entries =
      Json::array({model("urn:i:tower"), model("urn:i:big"), model("urn:i:site")});
  auto pulled = std::async(std::launch::async, [&] {
    return connector.handlers().at("pull_models")(entries);
  });
  emulator_.wait_until_held(1);
  const auto pressed = std::chrono::steady_clock::now();
  cancelling.cancel = true;
  // Generous: a batch that waits for the held answers is held until they are let go below.
  const bool answered = pulled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - pressed;
  emulator_.clear_faults();
  EXPECT_TRUE(answered) << "Cancel waited for the held downloads";
  std::printf("Cancel before the first byte of a batch answered after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  try {
    pulled.get();
    ADD_FAILURE() << "the batch was not cancelled";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "Cancelled by the user.");
  }
  // Nothing of the cancelled downloads stays in the cache, nor kept for resuming.
  for (const auto& e : fs::recursive_directory_iterator(cache::cache_root())) {
    EXPECT_FALSE(e.is_regular_file()) << e.path() << " left in the cache";
  }
}

TEST_F(PullTest, ATokenRefusedToEveryWorkerOfABatchIsReplacedOnce) {
  // The stored token's stamp still says valid, but the service refuses it from now on.
  emulator_.revoke_tokens();
  emulator_.clear_requests();
  const Json entries = six_models();
  ::testing::internal::CaptureStderr();
  const Json results = call("pull_models", entries);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (const Json& result : results) EXPECT_TRUE(result.is_object()) << results.dump();
  EXPECT_EQ(emulator_.requests_to("/authentication/v2/token").size(), 1u);
}

// Records on which thread each sign-in waited for the browser.
class SignInThreadUi : public testing::RecordingUi {
 public:
  std::optional<CallbackCapture> wait_for_sign_in(
      CallbackListener& listener, const std::string& url,
      std::chrono::steady_clock::duration limit) override {
    {
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
    return listener.wait(limit);
  }
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

TEST_F(PullTest, ASignInThatEndsMidBatchRunsThroughTheBrowserOnceOnTheCallingThread) {
  // Every token of the stored record, the refresh token too, is revoked: the workers' requests
  // are refused and so is the refresh, so only a browser sign-in can go on.
  testing::ReservedPort callback;
  ASSERT_NO_FATAL_FAILURE(leave_only_a_browser_sign_in(
      callback,
      (fs::path(FERNTIDE_TEST_DIR) / ".." / "support" / "follow-redirect-browser").string()));

  SignInThreadUi ui;
  AutodeskConnector connector(ui);
  const Json entries = six_models();
  ::testing::internal::CaptureStderr();
  const Json results = connector.handlers().at("pull_models")(entries);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(results.size(), entries.size());
  for (const Json& result : results) EXPECT_TRUE(result.is_object()) << results.dump();
  EXPECT_EQ(testing::read_file(results[2].at("path").get<std::string>()), "tower");
  // One sign-in, on the thread that serves the viewer, never on a worker's.
  EXPECT_EQ(ui.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace ferntide

namespace ferntide {
namespace {

// Counts the sign-ins that waited for the browser; each ends as one the user never finished.
class UnfinishedSignInUi : public testing::RecordingUi {
 public:
  std::optional<CallbackCapture> wait_for_sign_in(CallbackListener&, const std::string&,
                                                  std::chrono::steady_clock::duration) override {
    ++sign_ins;
    return std::nullopt;
  }
  int sign_ins = 0;
};

TEST_F(PullTest, ABrowserSignInThatFailedStartsNoOtherInTheSameCall) {
  // Every token of the stored record is revoked: only a browser sign-in could go on.
  testing::ReservedPort callback;
  ASSERT_NO_FATAL_FAILURE(leave_only_a_browser_sign_in(callback, "true"));

  UnfinishedSignInUi ui;
  AutodeskConnector connector(ui);
  const Json entries = six_models();
  ::testing::internal::CaptureStderr();
  try {
    connector.handlers().at("pull_models")(entries);
    ADD_FAILURE() << "the pull succeeded";
  } catch (const RpcError& e) {
    // No entry brought a model: the viewer is told why.
    EXPECT_EQ(e.message, "None of the " + std::to_string(entries.size()) +
                             " models could be pulled: Autodesk sign-in timed out.");
  }
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // One browser sign-in for the call; every entry is settled with how it ended.
  EXPECT_EQ(ui.sign_ins, 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_NE(stderr_text.find("pull_models[" + std::to_string(i) +
                               "] skipped: Autodesk sign-in timed out."),
              std::string::npos)
        << stderr_text;
  }
  // The next call may sign in again.
  ::testing::internal::CaptureStderr();
  try {
    connector.handlers().at("pull_models")(Json::array({model("urn:i:site")}));
    ADD_FAILURE() << "the pull succeeded";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "Autodesk sign-in timed out.");
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ui.sign_ins, 2);
}

}  // namespace
}  // namespace ferntide

namespace ferntide {
namespace {

TEST(BatchClients, AClientMadeWhereAnEarlierOneWasGetsWorkersOfItsOwn) {
  auto store = std::make_shared<MemoryTokenStore>();
  AuthSessionService auth(CLIENT_ID, "http://localhost:1/", "data:read", store,
                          std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
  auto options_of = [](int connections) {
    ApsSession::TransferOptions options;
    options.connections = connections;
    return options;
  };
  BatchClients clients;
  std::optional<ApsCloud> aps;
  aps.emplace(auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), options_of(2));
  const ApsCloud* earlier = &*aps;
  ASSERT_EQ(clients.take(*aps, 2).size(), 2u);
  aps.reset();
  aps.emplace(auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), options_of(3));
  // The case that matters: the same address, another client.
  ASSERT_EQ(&*aps, earlier);
  const std::vector<Cloud*> taken = clients.take(*aps, 3);
  ASSERT_EQ(taken.size(), 3u);
  for (Cloud* client : taken) EXPECT_EQ(client->connections(), 3);
}

}  // namespace
}  // namespace ferntide

namespace ferntide {
namespace {

// A UI whose progress windows act as the real one does: Cancel, once pressed, is seen the next
// time the window is served (its events processed), and sets the call's stop. Counts how often
// its windows were served.
class PressingUi : public testing::RecordingUi {
 public:
  std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) override {
    return std::make_unique<Scope>(RecordingUi::progress_dialog(title), *this);
  }
  std::atomic<bool> press{false};
  std::atomic<int> served{0};

 private:
  class Scope : public ProgressScope {
   public:
    Scope(std::unique_ptr<ProgressScope> inner, PressingUi& ui)
        : inner_(std::move(inner)), ui_(ui) {}
    void report(const std::string& phase, const std::string& message, std::optional<int> percent,
                std::optional<std::string> detail) override {
      inner_->report(phase, message, percent, std::move(detail));
      serve();
    }
    void serve() override {
      ++ui_.served;
      if (ui_.press && stop_) stop_->stop(std::make_exception_ptr(cancelled_by_user()));
    }
    void stop_on_cancel(CallStop* stop) override { stop_ = stop; }

   private:
    std::unique_ptr<ProgressScope> inner_;
    PressingUi& ui_;
    CallStop* stop_ = nullptr;
  };
};

// Cancel in each phase where the service holds its answer: the window is served meanwhile and
// Cancel ends the call at once, whether the calling thread waits on one request or on a
// transfer.
TEST_F(PullTest, CancelIsAnsweredInEveryPhaseWhileTheServiceHoldsItsAnswer) {
  const fs::path local = dirs_.home() / "tower edited.ifc";
  testing::write_file(local, std::string(3 * 1048576, 'e'));
  const Json push = {{"path", local.string()}, {"source", model("urn:i:tower")["source"]}};
  struct Case {
    const char* phase;
    const char* method;
    Json params;
    Json fault;
  };
  const Case cases[] = {
      {"the item look-up of a pull", "pull_ifcfed", model("urn:i:site")["source"],
       {{"path", "/items/urn:i:site"}}},
      {"the first byte of a pull", "pull_ifcfed", model("urn:i:site")["source"],
       {{"path", "/__signed/download/"}}},
      {"the first byte of an upload part", "push_model", push,
       {{"method", "PUT"}, {"path", "/__signed/upload/"}}},
      {"the completion of an upload", "push_model", push,
       {{"method", "POST"}, {"path", "/signeds3upload"}}},
      {"the version create", "push_model", push, {{"method", "POST"}, {"path", "/versions"}}},
      {"a batch before its first byte", "pull_models",
       Json::array({model("urn:i:tower"), model("urn:i:big"), model("urn:i:plan")}),
       {{"path", "/__signed/download/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    emulator_.reset();
    Json fault = c.fault;
    fault["hold"] = true;
    fault["count"] = nullptr;
    emulator_.add_fault(fault);
    PressingUi ui;
    AutodeskConnector connector(ui);
    auto called = std::async(std::launch::async,
                             [&] { return connector.handlers().at(c.method)(c.params); });
    // Declared after `called`, whose end waits for the call: on any way out the watcher lets
    // the held request go first.
    testing::HoldWatcher watcher(emulator_);
    emulator_.wait_until_held(1);
    // The window is served while the calling thread waits on the held answer.
    const int served = ui.served;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ui.served < served + 3 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(ui.served, served + 3) << "the window went unserved while the answer was held";
    const auto pressed = std::chrono::steady_clock::now();
    ui.press = true;
    // Generous: a call that waits for the held answer waits until the watcher lets it go.
    const bool answered = called.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - pressed);
    EXPECT_TRUE(answered) << "Cancel waited for the held answer";
    std::printf("Cancel during %s answered after %lld ms\n", c.phase,
                static_cast<long long>(took.count()));
    try {
      called.get();
      ADD_FAILURE() << "not cancelled";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.message, "Cancelled by the user.");
    }
    EXPECT_TRUE(watcher.done()) << "the call waited for the held request";
  }
}

}  // namespace
}  // namespace ferntide

namespace ferntide {
namespace {

// One percentage over the whole batch: with one connection the entries come one after another,
// yet the bar counts every entry's bytes from the first, never goes back, and is full only at
// the end; the first line names the entry under way by its place.
TEST_F(PullTest, ABatchShowsOnePercentageOverAllItsEntriesFromTheFirstByte) {
  settings::save_parallel_connections(1);
  testing::RecordingUi ui;
  AutodeskConnector connector(ui);
  const Json entries =
      Json::array({model("urn:i:tower"), model("urn:i:big"), model("urn:i:site")});
  const Json results = connector.handlers().at("pull_models")(entries);
  ASSERT_EQ(results.size(), 3u);
  for (const Json& result : results) ASSERT_TRUE(result.is_object()) << results.dump();

  const auto& reports = ui.windows.at(0)->reports;
  ASSERT_FALSE(reports.empty());
  const std::string whole = " / 3.0 MB";  // big.rdb's 3 MiB, tower's 5 B and site's 7 B
  const std::vector<std::string> under_way = {"Downloading tower.ifc (1/3)",
                                              "Downloading big.rdb (2/3)",
                                              "Downloading Site.ifcfed (3/3)"};
  int shown = 0;
  for (const auto& report : reports) {
    SCOPED_TRACE(report.message + " | " + report.detail.value_or(""));
    if (report.message.starts_with("Downloading ") && report.message != "Downloading models") {
      EXPECT_NE(std::find(under_way.begin(), under_way.end(), report.message), under_way.end());
      // Every entry was looked up before the first byte: the bar knows the whole batch.
      ASSERT_TRUE(report.percent.has_value());
      EXPECT_NE(report.detail.value_or("").find(whole), std::string::npos);
    }
    // Full only at the end: once the bar is full, nothing but the last entry is named.
    if (shown == 100) {
      EXPECT_EQ(report.message, "Downloading Site.ifcfed (3/3)");
    }
    if (!report.percent) continue;
    EXPECT_GE(*report.percent, shown);
    shown = *report.percent;
  }
  EXPECT_EQ(reports.back().percent, 100);
  EXPECT_EQ(reports.back().message, "Downloading Site.ifcfed (3/3)");
}

}  // namespace
}  // namespace ferntide

namespace ferntide {
namespace {

// A UI whose windows note when each report came and what it showed.
class TimedUi : public testing::RecordingUi {
 public:
  std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) override {
    return std::make_unique<Scope>(*this);
  }
  struct Shown {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Shown> shown;

 private:
  class Scope : public ProgressScope {
   public:
    explicit Scope(TimedUi& ui) : ui_(ui) {}
    void report(const std::string&, const std::string& message, std::optional<int>,
                std::optional<std::string> detail) override {
      std::lock_guard lock(ui_.mutex);
      ui_.shown.push_back({std::chrono::steady_clock::now(), message + " | " + detail.value_or("")});
    }

   private:
    TimedUi& ui_;
  };
};

// While the service holds the look-up, the window still changes at least once a second: it
// says what it waits for and for how long.
TEST_F(PullTest, AWindowThroughAHeldLookUpChangesEverySecond) {
  emulator_.add_fault({{"path", "/items/urn:i:site"}, {"hold", true}});
  TimedUi ui;
  AutodeskConnector connector(ui);
  auto pulled = std::async(std::launch::async, [&] {
    return connector.handlers().at("pull_ifcfed")(model("urn:i:site")["source"]);
  });
  testing::HoldWatcher watcher(emulator_);
  emulator_.wait_until_held(1);
  const std::string third = "Looking up the project | waiting 3 s";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(ui.mutex);
    for (const auto& s : ui.shown) seen = seen || s.text == third;
  }
  const auto released = std::chrono::steady_clock::now();
  emulator_.release();
  EXPECT_TRUE(seen) << "the window never said how long it had waited";
  pulled.get();
  std::lock_guard lock(ui.mutex);
  // The longest stretch without a visible change while the look-up was held.
  std::chrono::steady_clock::duration longest{};
  std::optional<TimedUi::Shown> last_change;
  for (const auto& s : ui.shown) {
    if (!s.text.starts_with("Looking up the project")) continue;
    if (last_change && s.text == last_change->text) continue;
    if (last_change) longest = std::max(longest, s.at - last_change->at);
    last_change = s;
  }
  // Up to the release, too.
  if (last_change) longest = std::max(longest, released - last_change->at);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  std::printf("Longest still stretch through a held look-up: %lld ms\n", static_cast<long long>(ms));
  // Generous against a loaded machine; the goal of one second is the bench's to measure.
  EXPECT_LE(ms, 2000);
}

}  // namespace
}  // namespace ferntide
