// push_ifcfed and push_model: the local checks, and pushes against the local APS service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "autodesk/token_store.h"
#include "cache/cache.h"
#include "common/atomic_file.h"
#include "connector/connector.h"
#include "connector/failure_alert.h"
#include "connector/names.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/recording_ui.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

Json manifest_for(const std::string& item_id) {
  return {{"connector", "autodesk"},
          {"hub_id", "hub"},
          {"project_id", "project"},
          {"item_id", item_id}};
}

struct CheckCase {
  std::string name;
  std::string method;
  std::function<Json(const fs::path& dir)> params;
  int code;
  std::string message;
};

// Every refusal here comes before any cloud call: without a service to answer, a lookup would
// fail with another message, and no progress window may have opened.
TEST(PushChecks, RefuseBadRequestsBeforeAnyCloudCallOrWindow) {
  testing::IsolatedUserDirs dirs;
  dirs.env().set("APS_CLIENT_ID", "test-client");
  // Nothing listens here: a request that got as far as the network would fail differently.
  dirs.env().set("APS_API_ORIGIN", "http://127.0.0.1:9");
  const fs::path dir = dirs.home();
  testing::write_file(dir / "Plan.IFCFED", "project");
  testing::write_file(dir / "plan.ifc", "model");

  const std::vector<CheckCase> cases = {
      {"params not an object", "push_ifcfed", [](const fs::path&) { return Json::array(); }, -32602,
       "'params' must be a JSON object."},
      {"blank path", "push_model",
       [](const fs::path&) {
         return Json{{"path", " \t"}};
       },
       -32602, "Missing required string field 'path'."},
      {"missing local file", "push_ifcfed",
       [](const fs::path& d) {
         return Json{{"path", (d / "gone.ifcfed").string()}, {"manifest", manifest_for("i")}};
       },
       -32602, "Local file '" + (dir / "gone.ifcfed").string() + "' does not exist."},
      {"missing file shown in normal form", "push_model",
       [](const fs::path& d) {
         return Json{{"path", d.string() + "//./gone.ifc"}, {"source", manifest_for("i")}};
       },
       -32602, "Local file '" + (dir / "gone.ifc").string() + "' does not exist."},
      {"project name test", "push_ifcfed",
       [](const fs::path& d) {
         return Json{{"path", (d / "plan.ifc").string()}, {"manifest", manifest_for("i")}};
       },
       -32602, "push_ifcfed expects an .ifcfed file."},
      {"no manifest", "push_ifcfed",
       [](const fs::path& d) {
         return Json{{"path", (d / "Plan.IFCFED").string()}};
       },
       -32602, "'manifest' must be a JSON object."},
      {"manifest without connector", "push_ifcfed",
       [](const fs::path& d) {
         Json manifest = manifest_for("i");
         manifest.erase("connector");
         return Json{{"path", (d / "Plan.IFCFED").string()}, {"manifest", manifest}};
       },
       -32602, "Manifest connector is not 'autodesk'."},
      {"source of another connector", "push_model",
       [](const fs::path& d) {
         Json source = manifest_for("i");
         source["connector"] = "other";
         return Json{{"path", (d / "plan.ifc").string()}, {"source", source}};
       },
       -32602, "Source connector is not 'autodesk'."},
      {"source not an object", "push_model",
       [](const fs::path& d) {
         return Json{{"path", (d / "plan.ifc").string()}, {"source", "x"}};
       },
       -32602, "'source' must be a JSON object."},
      {"source without hub_id", "push_model",
       [](const fs::path& d) {
         Json source = manifest_for("i");
         source.erase("hub_id");
         return Json{{"path", (d / "plan.ifc").string()}, {"source", source}};
       },
       -32602, "Missing required string field 'hub_id'."},
      {"manifest with blank item_id", "push_ifcfed",
       [](const fs::path& d) {
         return Json{{"path", (d / "Plan.IFCFED").string()}, {"manifest", manifest_for("  ")}};
       },
       -32602, "Missing required string field 'item_id'."},
  };

  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingUi ui;
    AutodeskConnector connector(ui);
    try {
      connector.handlers().at(c.method)(c.params(dir));
      ADD_FAILURE() << "accepted";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.message);
    }
    EXPECT_TRUE(ui.windows.empty());
  }
  // The local files are as they were.
  EXPECT_EQ(testing::read_file(dir / "Plan.IFCFED"), "project");
  EXPECT_EQ(testing::read_file(dir / "plan.ifc"), "model");
}

// The connector against the emulator with its sample seed, signed in through a stored token.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::sign_in_to_emulator(dirs, emulator, KEYRING_SERVICE, "push-test-client");
    connector = std::make_unique<AutodeskConnector>(ui);

    const Json project = emulator.item("Harbour Tower.ifcfed");
    project_id = project.at("project_id").get<std::string>();
    hub_id = emulator.state()["projects"][0]["hub_id"].get<std::string>();
    emulator.clear_requests();
  }

  Json reference(const std::string& item_id) {
    return {{"connector", "autodesk"},
            {"hub_id", hub_id},
            {"project_id", project_id},
            {"item_id", item_id}};
  }

  // The cache as a pull of "Harbour Tower.ifcfed" leaves it: the project file holding `content`
  // and its manifest.
  struct PulledProject {
    fs::path dir, cached;
    Json manifest;
    std::string manifest_text;
  };
  PulledProject cache_pulled_project(const std::string& content) {
    const std::string item_id = emulator.item("Harbour Tower.ifcfed")["id"].get<std::string>();
    PulledProject pulled;
    pulled.dir = cache::prepare_sole_child_dir(cache::ifcfed_dir(project_id, item_id));
    pulled.cached = pulled.dir / "Harbour Tower.ifcfed";
    testing::write_file(pulled.cached, content);
    pulled.manifest = reference(item_id);
    pulled.manifest["display_name"] = "Harbour Tower.ifcfed";
    cache::write_manifest(pulled.cached, pulled.manifest);
    pulled.manifest_text = testing::read_file(cache::manifest_path(pulled.cached));
    return pulled;
  }

  std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Non-admin requests sent, as "METHOD path" without the ids.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const Json& r : emulator.requests()) {
      std::string path = r["path"].get<std::string>();
      for (const char* kind : {"/items", "/storage", "/versions", "/signeds3upload",
                               "/__signed/upload", "/contents"}) {
        if (path.find(kind) != std::string::npos) {
          path = kind;
          break;
        }
      }
      out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  testing::IsolatedUserDirs dirs;
  testing::EmulatorProcess emulator;
  testing::RecordingUi ui;
  std::unique_ptr<AutodeskConnector> connector;
  std::string hub_id, project_id;
};

// Pushes a local model to the seeded "Tower Architecture.ifc" item, then checks the new version,
// the result, the cached copy, the progress window and the exact request order.
TEST_F(PushTest, PushModelAddsAVersionAndCachesItUnderTheItemsName) {
  const Json item = emulator.item("Tower Architecture.ifc");
  const std::string item_id = item["id"].get<std::string>();
  const fs::path local = dirs.home() / "edited tower.ifc";
  // The content is 21 bytes: "ISO-10303-21;" is 13, " edited" is 7 and the newline is 1. That is
  // the figure the progress detail below must show.
  testing::write_file(local, "ISO-10303-21; edited\n");

  const Json result =
      connector->push_model(Json{{"path", local.string()}, {"source", reference(item_id)}});

  const Json stored = emulator.item("Tower Architecture.ifc");
  // The seed gives this item three versions, as a later test also checks, so this push makes the
  // fourth.
  ASSERT_EQ(stored["versions"].size(), 4u);
  // Index 3 is the new, fourth version; its id names the cache folder that is checked below.
  const std::string version_id = stored["versions"][3]["id"].get<std::string>();
  EXPECT_EQ(result["source"].dump(), reference(item_id).dump());
  EXPECT_EQ(result["metadata"]["revision"], "v4");
  EXPECT_TRUE(result["metadata"].contains("date"));
  // The result holds only two keys, source and metadata, and no path.
  EXPECT_EQ(result.size(), 2u);
  const fs::path dir = cache::model_dir(project_id, item_id, version_id);
  // The cached copy takes the item's name, not the local name "edited tower.ifc".
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"Tower Architecture.ifc"});
  EXPECT_EQ(testing::read_file(dir / "Tower Architecture.ifc"), "ISO-10303-21; edited\n");
  // The push leaves the local file as it was.
  EXPECT_EQ(testing::read_file(local), "ISO-10303-21; edited\n");
  // Nothing is left beside the version directories.
  EXPECT_EQ(files_in(dir.parent_path()), std::vector<std::string>{dir.filename().string()});

  // Only the upload ran inside the window, which reported the local name and closed.
  ASSERT_EQ(ui.windows.size(), 1u);
  EXPECT_EQ(ui.windows[0]->title, "Uploading model");
  EXPECT_TRUE(ui.windows[0]->closed);
  // However often the window was served while the part went, it showed the one figure, with
  // the step under way; then the cached copy was saved.
  const auto& reports = ui.windows[0]->reports;
  // There must be at least one upload report plus the final report about saving the cached copy.
  ASSERT_GE(reports.size(), 2u);
  // This loop checks every report but the last; the last report is checked on its own below.
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    const auto& report = reports[i];
    EXPECT_EQ(report.phase, "upload");
    EXPECT_TRUE(report.message == "Uploading edited tower.ifc" ||
                report.message == "Finishing the upload of edited tower.ifc" ||
                report.message == "Creating the version of edited tower.ifc")
        << report.message;
    // Every upload report carries the same figure: 21 of 21 bytes, which is 100 percent.
    EXPECT_EQ(report.percent, 100);
    EXPECT_EQ(report.detail, "100%, 21 B / 21 B");
  }
  EXPECT_EQ(reports.back().message, "Saving the cached copy of edited tower.ifc");
  // The request order the push must keep. The item lookup comes first and POST /versions comes
  // last, after the upload has been completed and the contents read.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /items", "POST /storage", "GET /signeds3upload",
                                               "PUT /__signed/upload", "POST /signeds3upload",
                                               "GET /contents", "POST /versions"}));
}

// Pushes the cached project file itself, whose manifest already names the seeded item, and checks
// that the same file is rewritten in place.
TEST_F(PushTest, PushingThePulledProjectPathRewritesItInPlace) {
  const std::string item_id = emulator.item("Harbour Tower.ifcfed")["id"].get<std::string>();
  // The cache as a pull leaves it: the project file, its manifest and a file of the host.
  const fs::path dir = cache::prepare_sole_child_dir(cache::ifcfed_dir(project_id, item_id));
  const fs::path pulled = dir / "Harbour Tower.ifcfed";
  testing::write_file(pulled, "{\"format\": \"ifcfed\", \"edited\": true}\n");
  // This file was not written by the cache. The check below shows that after the push the folder
  // holds only the project file and its manifest.
  testing::write_file(dir / "host-notes.txt", "scratch");
  Json manifest = reference(item_id);
  manifest["display_name"] = "Harbour Tower.ifcfed";
  cache::write_manifest(pulled, manifest);

  // Source and destination are the same path here.
  const Json result =
      connector->push_ifcfed(Json{{"path", pulled.string()}, {"manifest", manifest}});

  // The result gives only the cached path, which here is the pulled path unchanged.
  EXPECT_EQ(result.dump(), Json({{"path", pulled.string()}}).dump());
  // host-notes.txt is gone; the folder holds just the two files the cache keeps.
  EXPECT_EQ(files_in(dir),
            (std::vector<std::string>{"Harbour Tower.ifcfed", "Harbour Tower.ifcfed.manifest"}));
  EXPECT_EQ(testing::read_file(pulled), "{\"format\": \"ifcfed\", \"edited\": true}\n");
  EXPECT_EQ(cache::read_manifest(pulled)->dump(), manifest.dump());
  const Json stored = emulator.item("Harbour Tower.ifcfed");
  // The seed gives this item two versions, so the push makes the third.
  ASSERT_EQ(stored["versions"].size(), 3u);
  // The new version's size equals the bytes on disk, so the upload was read from the file in
  // place.
  EXPECT_EQ(stored["versions"][2]["size"], testing::read_file(pulled).size());
  ASSERT_EQ(ui.windows.size(), 1u);
  EXPECT_EQ(ui.windows[0]->title, "Uploading project");
}

// A manifest that names an existing item but a display name the folder lacks leads to a new item.
// The cache then follows the new item's id.
TEST_F(PushTest, AManifestNameThatTheFolderLacksMakesANewItemThatTheCacheFollows) {
  const std::string old_item = emulator.item("Harbour Tower.ifcfed")["id"].get<std::string>();
  Json manifest = reference(old_item);
  // The folder has no item of this name, so the push does not go to old_item even though the
  // manifest names it.
  manifest["display_name"] = "Harbour Tower Renamed.ifcfed";
  // A relative path is the connector's working directory's.
  const fs::path work = dirs.home() / "work";
  fs::create_directories(work);
  testing::write_file(work / "local.IFCFED", "renamed project");
  // The process's working directory changes so that the relative path resolves under work. It must
  // be restored for the tests that follow.
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  Json result;
  try {
    result = connector->push_ifcfed(Json{{"path", "local.IFCFED"}, {"manifest", manifest}});
  } catch (...) {
    fs::current_path(previous);
    throw;
  }
  fs::current_path(previous);

  const Json created = emulator.item("Harbour Tower Renamed.ifcfed");
  const std::string new_item = created["id"].get<std::string>();
  EXPECT_NE(new_item, old_item);
  // A new item starts with just this one version.
  EXPECT_EQ(created["versions"].size(), 1u);
  const fs::path cached = cache::ifcfed_dir(project_id, new_item) / "Harbour Tower Renamed.ifcfed";
  // The result points at the cache under the new item's id, not at the local file.
  EXPECT_EQ(result["path"], cached.string());
  EXPECT_EQ(testing::read_file(cached), "renamed project");
  Json expected = reference(new_item);
  expected["display_name"] = "Harbour Tower Renamed.ifcfed";
  // The cached manifest now names the new item, so a later push of the cached file goes there.
  EXPECT_EQ(cache::read_manifest(cached)->dump(), expected.dump());
  // The item the manifest named is untouched and keeps its two seeded versions.
  EXPECT_EQ(emulator.item("Harbour Tower.ifcfed")["versions"].size(), 2u);
}

// A name of 255 bytes, which no temporary beside it would fit: the cached copy lies under a
// shorter name and the manifest keeps the name in full, so the next push of the cached file goes
// to the same item.
TEST_F(PushTest, AProjectOfALongNameIsPushedCachedAndPushedAgainFromTheCache) {
  std::string long_name;
  // 80 euro signs of three bytes each make 240 bytes. The 15 bytes of "abcdefgh.ifcfed" bring the
  // total to 255, checked on the next line.
  for (int i = 0; i < 80; ++i) long_name += "\u20ac";  // three bytes each
  long_name += "abcdefgh.ifcfed";
  ASSERT_EQ(long_name.size(), 255u);
  // The manifest names the existing project item but a display name the folder lacks, so the push
  // creates an item under the long name.
  Json manifest = reference(emulator.item("Harbour Tower.ifcfed")["id"].get<std::string>());
  manifest["display_name"] = long_name;
  const fs::path local = dirs.home() / "local.ifcfed";
  testing::write_file(local, "long project");
  ::testing::internal::CaptureStderr();
  const Json first = connector->push_ifcfed(Json{{"path", local.string()}, {"manifest", manifest}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::string item_id = emulator.item(long_name)["id"].get<std::string>();
  const fs::path cached = first["path"].get<std::string>();
  EXPECT_EQ(cached.parent_path(), cache::ifcfed_dir(project_id, item_id));
  // The cached name leaves at least 36 bytes under the 255-byte limit, yet it still ends with the
  // extension.
  EXPECT_LE(cached.filename().string().size() + 36, 255u);
  EXPECT_TRUE(cached.filename().string().ends_with(".ifcfed"));
  EXPECT_EQ(testing::read_file(cached), "long project");
  // The full name survives only in the manifest.
  EXPECT_EQ(cache::read_manifest(cached)->at("display_name"), long_name);
  // Exactly the file and its manifest are present, with no temporary beside them.
  EXPECT_EQ(files_in(cached.parent_path()),
            (std::vector<std::string>{cached.filename().string(),
                                      cached.filename().string() + ".manifest"}));

  testing::write_file(cached, "long project, edited");
  // The second push uses the manifest read back from the cache, so the long name must round-trip
  // through it.
  const Json second = connector->push_ifcfed(
      Json{{"path", cached.string()}, {"manifest", *cache::read_manifest(cached)}});
  EXPECT_EQ(second["path"], cached.string());
  // The item now has two versions: the second push went to the same item rather than making
  // another.
  EXPECT_EQ(emulator.item(long_name)["versions"].size(), 2u);
  EXPECT_EQ(testing::read_file(cached), "long project, edited");
}

TEST_F(PushTest, ADeletedItemIsRefusedBeforeAnythingIsSent) {
  const std::string item_id = emulator.item("Tower Structure.ifc")["id"].get<std::string>();
  // Marks the item deleted in the emulator. The requests are then cleared so that calls() sees
  // only the push.
  emulator.set_item_hidden(item_id);
  emulator.clear_requests();
  const fs::path local = dirs.home() / "structure.ifc";
  testing::write_file(local, "model");

  try {
    connector->push_model(Json{{"path", local.string()}, {"source", reference(item_id)}});
    ADD_FAILURE() << "pushed to a deleted item";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message, "Autodesk item '" + item_id + "' has been deleted.");
  }
  // Only one lookup is sent: the refusal comes from the item's answer, before any storage or
  // upload request.
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /items"});
  EXPECT_TRUE(ui.windows.empty());
  // The push does not create the models cache folder.
  EXPECT_FALSE(fs::exists(cache::cache_root() / "models"));
}

// Files this process writes may not grow past `bytes` while it lives: a write beyond fails with
// EFBIG, as on a full disk (the file-size signal is ignored so that the process goes on).
class FileSizeLimit {
 public:
  // Only the soft limit, rlim_cur, is lowered and the hard limit is kept, so the destructor can
  // raise the soft limit back.
  explicit FileSizeLimit(rlim_t bytes) {
    // The limits are saved first, so the destructor restores them exactly as they were.
    getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ is ignored before the limit falls. Its default action ends the process; when it is
    // ignored, the oversized write returns EFBIG instead.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is restored before the handler, the reverse of the constructor's order. This way no
  // write in between can raise SIGXFSZ under its default action.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  // The limits in force before the constructor ran, restored as a whole.
  rlimit saved_{};
  // The SIGXFSZ disposition in force before, as std::signal returned it.
  void (*previous_handler_)(int) = nullptr;
};

// Checks that a push whose cache write fails leaves no new version, the earlier cached copy and
// manifest unchanged, and no leftovers.
TEST_F(PushTest, AFailureWhileCachingLeavesTheEarlierCopyAndManifest) {
  // The earlier copy is written before the limit is set, so it is not affected by it.
  const auto [dir, cached, manifest, manifest_text] = cache_pulled_project("pulled content");

  const fs::path local = dirs.home() / "elsewhere.ifcfed";
  testing::write_file(local, "pushed content, longer than the disk allows");
  {
    // The copy into the cache fails on the "full disk"; the upload, which only reads, does not.
    FileSizeLimit full_disk(16);
    // "pushed content, longer than the disk allows" is 43 bytes, past the 16-byte limit. The limit
    // is lifted when this block ends, before the checks below read files.
    EXPECT_THROW(connector->push_ifcfed(Json{{"path", local.string()}, {"manifest", manifest}}),
                 fs::filesystem_error);
  }

  // The copy failed before the commit point: no version was made, the cache still holds what
  // it held, and no scraps.
  EXPECT_EQ(emulator.item("Harbour Tower.ifcfed")["versions"].size(), 2u);
  // The item still has its two seeded versions.
  EXPECT_EQ(testing::read_file(cached), "pulled content");
  EXPECT_EQ(testing::read_file(cache::manifest_path(cached)), manifest_text);
  // The items' parent folder holds only this item's folder, with nothing left beside it.
  EXPECT_EQ(files_in(dir.parent_path()), std::vector<std::string>{dir.filename().string()});
}

// A progress window whose Cancel is pressed at its first report: the report throws, as the
// real window's does.
class CancellingUi : public testing::RecordingUi {
 public:
  // Wraps the recording window, so ui windows still record the title, the reports and the close.
  std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) override {
    return std::make_unique<Cancelling>(RecordingUi::progress_dialog(title));
  }

 private:
  class Cancelling : public ProgressScope {
   public:
    explicit Cancelling(std::unique_ptr<ProgressScope> inner) : inner_(std::move(inner)) {}
    void report(const std::string& phase, const std::string& message, std::optional<int> percent,
                std::optional<std::string> detail) override {
      // The report is forwarded first, so it is recorded before the throw.
      inner_->report(phase, message, percent, std::move(detail));
      // Each report throws, so the first report the push makes ends it with this error.
      throw RpcError(JSONRPC_INTERNAL_ERROR, "Cancelled by the user.");
    }

   private:
    // Owns the recording window it wraps.
    std::unique_ptr<ProgressScope> inner_;
  };
};

// Content that tells each byte's place apart, over several parts.
std::string parts_content(std::size_t size) {
  std::string content(size, '\0');
  // Byte i is i*31/4096 + i%253, truncated to char. For example, i = 0 gives 0 and i = 4096 gives
  // 31 + 48 = 79. The first term rises by one about every 132 bytes, so a span written at the
  // wrong offset shows up when the bytes are compared.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 / 4096 + i % 253);
  return content;
}

TEST_F(PushTest, AManyPartPushCachesExactlyTheBytesItSent) {
  const std::string item_id = emulator.item("Tower Architecture.ifc")["id"].get<std::string>();
  const fs::path local = dirs.home() / "large tower.ifc";
  // 5242880 is 5 MiB, so the content is three whole 5 MiB spans plus 4097 bytes: 15,732,737 bytes
  // in all.
  const std::string content = parts_content(3 * 5242880 + 4097);
  testing::write_file(local, content);

  connector->push_model(Json{{"path", local.string()}, {"source", reference(item_id)}});

  const Json stored = emulator.item("Tower Architecture.ifc");
  ASSERT_EQ(stored["versions"].size(), 4u);
  // The stored size is the full byte count, so every span reached the service.
  EXPECT_EQ(stored["versions"][3]["size"], content.size());
  const fs::path dir =
      cache::model_dir(project_id, item_id, stored["versions"][3]["id"].get<std::string>());
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"Tower Architecture.ifc"});
  // The comparison uses == inside EXPECT_TRUE so that a mismatch does not print some 15 MB of
  // bytes.
  EXPECT_TRUE(testing::read_file(dir / "Tower Architecture.ifc") == content)
      << "the cached copy differs from the file";
  // The items' parent folder holds nothing beside the new version's folder.
  EXPECT_EQ(files_in(dir.parent_path()), std::vector<std::string>{dir.filename().string()});
}

// Checks that a push stopped part-way, by a cancel in the window or a refused part, makes no
// version or item and leaves the earlier cache untouched.
TEST_F(PushTest, APushThatStopsMidWayCompletesNothingAndKeepsTheEarlierCopy) {
  const auto [dir, cached, manifest, manifest_text] = cache_pulled_project("pulled content");
  const fs::path local = dirs.home() / "edited.ifcfed";
  // 6 * 5242880 + 1 is 31,457,281 bytes: six full 5 MiB spans and one byte more.
  testing::write_file(local, parts_content(6 * 5242880 + 1));

  struct Case {
    std::string name;
    bool cancel;  // else a part is refused
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cancelled in the window", true, "Cancelled by the user."},
      {"a part refused", false, "<Error><Code>AccessDenied</Code></Error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and faults are reset for each case, so the second case sees neither the first
    // case's calls nor its fault.
    emulator.clear_requests();
    emulator.clear_faults();
    // Built for both cases but used only when c.cancel is set.
    CancellingUi cancelling;
    if (!c.cancel) {
      // Every PUT to the signed upload path answers 403 with this body, which the connector passes
      // on as its error message.
      emulator.add_fault({{"method", "PUT"},
                          {"path", "/__signed/upload/"},
                          {"status", 403},
                          {"body", "<Error><Code>AccessDenied</Code></Error>"},
                          {"count", nullptr}});
    }
    // The cast gives both branches of ?: the same type. The refused-part case uses the fixture's
    // plain recording UI.
    AutodeskConnector pushing(c.cancel ? static_cast<ConnectorUi&>(cancelling) : ui);
    try {
      pushing.push_ifcfed(Json{{"path", local.string()}, {"manifest", manifest}});
      ADD_FAILURE() << "pushed";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      EXPECT_EQ(e.message, c.message);
    }
    // Nothing completed or created in the cloud; the cache as it was, without scraps.
    for (const std::string& call : calls()) {
      EXPECT_NE(call, "POST /signeds3upload");
      EXPECT_NE(call, "POST /versions");
      EXPECT_NE(call, "POST /items");
    }
    // The item still has its two seeded versions.
    EXPECT_EQ(emulator.item("Harbour Tower.ifcfed")["versions"].size(), 2u);
    EXPECT_EQ(testing::read_file(cached), "pulled content");
    EXPECT_EQ(testing::read_file(cache::manifest_path(cached)), manifest_text);
    EXPECT_EQ(files_in(dir.parent_path()), std::vector<std::string>{dir.filename().string()});
  }
}

// Service answers in the shapes that the documents show beyond the emulator's defaults: names
// without their extension, abbreviated create answers, and a personal hub beside a BIM 360 one.
class PushShapesTest : public ::testing::Test {
 protected:
  // The ids the seed below uses; the tests refer to hubs and projects through these constants.
  static constexpr const char* HUB = "b.hub-s";
  static constexpr const char* PROJECT = "b.project-s";
  static constexpr const char* PERSONAL_HUB = "a.cGVyc29uYWwtaHVi";
  static constexpr const char* PERSONAL_PROJECT = "a.cGVyc29uYWwtcHJvamVjdA";
  // The client id stored by the sign-in in the constructor.
  static constexpr const char* CLIENT_ID = "push-shapes-client";

  // Builds an item with a single version, given as that version's fields.
  static Json item(const std::string& id, const std::string& name, Json version) {
    return {{"id", id}, {"name", name}, {"versions", Json::array({std::move(version)})}};
  }
  // The seed holds five items in all: three in the first hub's project and two in the personal
  // hub's project. The personal-hub test counts from this five.
  static Json seed() {
    return {{"hubs",
             {{{"id", HUB},
               {"name", "BIM 360 hub"},
               {"projects",
                {{{"id", PROJECT},
                  {"name", "Project"},
                  {"folders",
                   {{{"name", "Files"},
                     {"items",
                      {item("urn:i:tower", "Tower.ifc", {{"text", "tower v1"}}),
                       // An item shown without the extension that its file has.
                       item("urn:i:deck", "Deck", {{"text", "deck v1"}, {"name", "Deck.ifc"}}),
                       item("urn:i:site", "Site.ifcfed", {{"text", "site v1"}})}}}}}}}}},
              {{"id", PERSONAL_HUB},
               {"name", "Personal hub"},
               {"extension_type", "hubs:autodesk.core:Hub"},
               {"projects",
                {{{"id", PERSONAL_PROJECT},
                  {"name", "Sketches"},
                  {"folders",
                   {{{"name", "Files"},
                     {"items",
                      {item("urn:p:plan", "Plan.ifc", {{"text", "plan v1"}}),
                       item("urn:p:yard", "Yard.ifcfed", {{"text", "yard v1"}})}}}}}}}}}}}};
  }

  // seed_dir is declared before emulator, so it exists when the emulator is built from it in this
  // list. The sign-in and the connector follow in the body, as in PushTest::SetUp.
  PushShapesTest() : emulator(testing::seeded(seed_dir, seed())) {
    testing::sign_in_to_emulator(dirs, emulator, KEYRING_SERVICE, CLIENT_ID);
    connector = std::make_unique<AutodeskConnector>(ui);
  }

  // Static, unlike PushTest's version, because hub and project are passed in.
  static Json reference(const std::string& hub, const std::string& project,
                        const std::string& item_id) {
    return {
        {"connector", "autodesk"}, {"hub_id", hub}, {"project_id", project}, {"item_id", item_id}};
  }

  // The emulator's items, by id.
  Json stored(const std::string& item_id) {
    // Reads the whole state on each call, so it sees what earlier pushes changed; an id not found
    // gives a null Json.
    const Json state = emulator.state();
    for (const Json& item : state["items"]) {
      if (item["id"] == item_id) return item;
    }
    return nullptr;
  }
  // Counts the items in the state's flat "items" list.
  size_t item_count() { return emulator.state()["items"].size(); }

  testing::IsolatedUserDirs dirs;
  // Holds the seed that the emulator starts from; it must outlive the emulator's start.
  testing::TempDir seed_dir;
  testing::EmulatorProcess emulator;
  testing::RecordingUi ui;
  std::unique_ptr<AutodeskConnector> connector;
};

TEST_F(PushShapesTest, AModelWhoseShownNamesLackTheExtensionGetsANewVersionUnderItsFileName) {
  struct Case {
    // display_names is the emulator's version_display_names setting. file_name is the local file's
    // name, which the new version must get.
    std::string name, display_names, item_id, file_name;
  };
  const std::vector<Case> cases = {
      // The documented cloud model: the tip shows "Tower" for "Tower.ifc".
      {"tip display name without extension", "stem", "urn:i:tower", "Tower.ifc"},
      {"item and tip display names without extension", "stem", "urn:i:deck", "Deck.ifc"},
      // The tip shows its file name, the item does not: matched through the tip.
      {"item display name without extension", "name", "urn:i:deck", "Deck.ifc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches how the emulator shows names before each case.
    emulator.set_config({{"version_display_names", c.display_names}});
    // The counts are taken before each push, so each case checks its own increase whatever earlier
    // cases added.
    const size_t items = item_count();
    const size_t versions = stored(c.item_id)["versions"].size();
    const fs::path local = dirs.home() / c.file_name;
    testing::write_file(local, "pushed " + c.name);

    const Json result = connector->push_model(
        Json{{"path", local.string()}, {"source", reference(HUB, PROJECT, c.item_id)}});

    EXPECT_EQ(item_count(), items) << "no second item beside the first";
    const Json item = stored(c.item_id);
    ASSERT_EQ(item["versions"].size(), versions + 1);
    const Json& version = item["versions"].back();
    // The new version takes the file's name with its extension, even when the names shown lack it.
    EXPECT_EQ(version["name"], c.file_name);
    EXPECT_EQ(result["source"]["item_id"], c.item_id);
    // The revision is "v" plus the new count. In the first case, urn:i:tower has one seeded
    // version, which gives "v2".
    EXPECT_EQ(result["metadata"]["revision"], "v" + std::to_string(versions + 1));
    const fs::path cached = cache::model_dir(PROJECT, c.item_id, version["id"]) / c.file_name;
    EXPECT_EQ(testing::read_file(cached), "pushed " + c.name);
  }
}

TEST_F(PushShapesTest, AnAbbreviatedVersionAnswerIsCompletedByReadingTheVersionBack) {
  // The emulator's create answers now leave fields out, so the metadata checked below can only
  // come from reading the version back.
  emulator.set_config({{"create_answers", "abbreviated"}});
  const fs::path local = dirs.home() / "tower.ifc";
  testing::write_file(local, "tower v2");
  const Json result = connector->push_model(
      Json{{"path", local.string()}, {"source", reference(HUB, PROJECT, "urn:i:tower")}});
  const Json version = stored("urn:i:tower")["versions"].back();
  // Revision, date and author all match the stored version's fields.
  EXPECT_EQ(result["metadata"], (Json{{"revision", "v2"},
                                      {"date", version["create_time"]},
                                      {"author", version["user_name"]}}));
  EXPECT_EQ(
      testing::read_file(cache::model_dir(PROJECT, "urn:i:tower", version["id"]) / "Tower.ifc"),
      "tower v2");

  // When the read fails, the push still stands with what the answer said: the version's id.
  emulator.add_fault({{"method", "GET"},
                      {"path", "/versions/"},
                      {"status", 500},
                      {"count", 4},  // every try of the read
                      {"retry_after", "0"},
                      {"body", "read failed"}});
  testing::write_file(local, "tower v3");
  ::testing::internal::CaptureStderr();
  const Json fallback = connector->push_model(
      Json{{"path", local.string()}, {"source", reference(HUB, PROJECT, "urn:i:tower")}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const Json third = stored("urn:i:tower")["versions"].back();
  // The third version exists even though reading it back failed.
  EXPECT_EQ(third["number"], 3);
  // With every read failing, the metadata is empty, but the push stands and the cached copy below
  // is still written.
  EXPECT_EQ(fallback["metadata"], Json::object());
  EXPECT_EQ(fallback["source"]["item_id"], "urn:i:tower");
  // The failure appears only on stderr, naming the version id and the answer's body.
  EXPECT_EQ(err,
            "Reading back version '" + third["id"].get<std::string>() + "' failed: read failed\n");
  EXPECT_EQ(testing::read_file(cache::model_dir(PROJECT, "urn:i:tower", third["id"]) / "Tower.ifc"),
            "tower v3");
}

// Checks that a personal hub takes both new versions and a new item, as described in the test's
// name.
TEST_F(PushShapesTest, APersonalHubTakesNewVersionsAndItemsOfTheCoreTypes) {
  const fs::path model = dirs.home() / "plan.ifc";
  testing::write_file(model, "plan v2");
  const Json pushed = connector->push_model(
      Json{{"path", model.string()},
           {"source", reference(PERSONAL_HUB, PERSONAL_PROJECT, "urn:p:plan")}});
  // The seeded plan had one version, so this push gives v2.
  EXPECT_EQ(pushed["metadata"]["revision"], "v2");
  EXPECT_EQ(stored("urn:p:plan")["versions"].size(), 2u);

  const fs::path project = dirs.home() / "yard.ifcfed";
  testing::write_file(project, "yard v2");
  Json manifest = reference(PERSONAL_HUB, PERSONAL_PROJECT, "urn:p:yard");
  // The first name is the item's own; the second matches no item in the folder.
  for (const std::string name : {"Yard.ifcfed", "Yard copy.ifcfed"}) {
    SCOPED_TRACE(name);
    manifest["display_name"] = name;
    // push_ifcfed returns the cached path, whose file name is the display name.
    const fs::path cached =
        connector->push_ifcfed(Json{{"path", project.string()}, {"manifest", manifest}})["path"]
            .get<std::string>();
    EXPECT_EQ(cached.filename(), name);
    EXPECT_EQ(testing::read_file(cached), "yard v2");
  }
  // Yard.ifcfed got one version over its seeded one; the push under the other name went elsewhere.
  EXPECT_EQ(stored("urn:p:yard")["versions"].size(), 2u);
  // Five seeded items plus the one made for "Yard copy.ifcfed" make six.
  EXPECT_EQ(item_count(), 6u) << "one new item, Yard copy.ifcfed";
}

// A file system of `size` (tmpfs) mounted at `dir` while the object lives, where this process may
// mount; the directory's content is hidden meanwhile.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + size + ",mode=0700";
    // mount returns 0 on success. When it fails, for example without the right to mount, mounted_
    // stays false and the destructor does nothing.
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH detaches at once even if files under dir are still open. Only a mount this object
    // made is removed.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // The class is not copyable, since two copies would both unmount the same dir.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(PushTest, ACacheThatCannotHoldTheCopyFailsThePushBeforeAnyVersionIsMade) {
  const std::string item_id = emulator.item("Tower Architecture.ifc")["id"].get<std::string>();
  const fs::path local = dirs.home() / "large tower.ifc";
  // 3 << 20 is 3,145,728 bytes (3 MiB), which the message below gives as 3.0 MB.
  testing::write_file(local, parts_content(3 << 20));
  // The cache on a disk of 2 MiB: the 3 MiB copy cannot be written whole.
  SmallDisk disk(dirs.cache_home(), "2m");
  // The test is skipped, not failed, where mounting is refused. The mount hides anything already
  // in cache_home while it lasts.
  if (!disk.mounted()) GTEST_SKIP() << "this process cannot mount a tmpfs";

  try {
    connector->push_model(Json{{"path", local.string()}, {"source", reference(item_id)}});
    ADD_FAILURE() << "pushed";
  } catch (const fs::filesystem_error& e) {
    // The folder and the room needed, not the hidden temporary file.
    EXPECT_EQ(std::string(e.what()), "Not enough disk space in '" + cache::models_root().string() +
                                         "': 'Tower Architecture.ifc' needs 3.0 MB.");
  }
  // The item still has its three seeded versions, so the lack of room stopped the push before any
  // version was made.
  EXPECT_EQ(emulator.item("Tower Architecture.ifc")["versions"].size(), 3u);
  for (const std::string& call : calls()) {
    EXPECT_NE(call, "POST /versions");
    EXPECT_NE(call, "POST /items");
  }
  // No folder is left from the copy that failed.
  EXPECT_TRUE(files_in(cache::models_root()).empty());
}

TEST_F(PushTest, ACacheThatCannotHoldAPulledProjectNamesItsFolderAndKeepsTheEarlierCopy) {
  // A 3 MiB version of the project, then the earlier copy on a disk of 2 MiB.
  const fs::path local = dirs.home() / "Harbour Tower.ifcfed";
  testing::write_file(local, parts_content(3 << 20));
  const std::string item_id = emulator.item("Harbour Tower.ifcfed")["id"].get<std::string>();
  Json manifest = reference(item_id);
  // This push runs before the mount, on the real cache, so the item's newest version is the 3 MiB
  // one the pull below must fetch.
  connector->push_ifcfed(Json{{"path", local.string()}, {"manifest", manifest}});
  SmallDisk disk(dirs.cache_home(), "2m");
  if (!disk.mounted()) GTEST_SKIP() << "this process cannot mount a tmpfs";
  // The earlier copy is written onto the 2 MiB tmpfs; the failed pull must keep it.
  const auto [dir, cached, pulled_manifest, manifest_text] = cache_pulled_project("pulled content");

  try {
    connector->pull_ifcfed(Json{{"hub_id", hub_id}, {"project_id", project_id}, {"item_id", item_id}});
    ADD_FAILURE() << "pulled";
  } catch (const fs::filesystem_error& e) {
    // The message names the item's own cache folder, whereas the push test above names the models
    // root.
    EXPECT_EQ(std::string(e.what()), "Not enough disk space in '" + dir.string() +
                                         "': 'Harbour Tower.ifcfed' needs 3.0 MB.");
  }
  EXPECT_EQ(testing::read_file(cached), "pulled content");
  EXPECT_EQ(testing::read_file(cache::manifest_path(cached)), manifest_text);
  // Only the earlier file and its manifest remain in the folder.
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"Harbour Tower.ifcfed",
                                                     "Harbour Tower.ifcfed.manifest"}));
}

// The names in `dir` that a write in progress goes through (temporaries) or that a download
// resumes from: none may be left by a failed write that the next try would not take up.
std::vector<std::string> scraps_in(const fs::path& dir) {
  std::vector<std::string> scraps;
  // A missing dir has no scraps, and recursive_directory_iterator would throw on it.
  if (!fs::exists(dir)) return scraps;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // is_temporary_name and is_resumable_name decide which names count as scraps.
    if (is_temporary_name(name) || is_resumable_name(name)) scraps.push_back(name);
  }
  return scraps;
}

// The alert a failure gets, from inside its catch block.
std::string alert_of_current_failure() {
  // std::current_exception is the failure being handled only inside a catch block; outside one it
  // is null.
  const std::optional<FailureAlert> alert = failure_alert(std::current_exception());
  // Returns "(none)" when the failure gets no alert, so a mismatch shows that case plainly.
  return alert ? alert->message : "(none)";
}

// A disk that another program fills while a pull or a push writes the cache (the seam under the
// cache's writes fails with ENOSPC once the room given is spent, at the first byte or mid-way):
// the "Not enough disk space" failure with the disk-full alert, no version made by a push, the
// earlier copy and its manifest whole, and nothing half-written left; with room again, the same
// pull goes through.
TEST_F(PushTest, ADiskThatFillsDuringAPullOrAPushGivesTheDiskFullAlertAndKeepsTheEarlierCopy) {
  // Despite its name, project_id_ holds the project item's id; the fixture's project_id is the
  // project itself.
  const std::string project_id_ = emulator.item("Harbour Tower.ifcfed")["id"].get<std::string>();
  const std::string model_id = emulator.item("Tower Architecture.ifc")["id"].get<std::string>();
  // 300,000 bytes, more than the 100,000 bytes of room in the mid-way cases, so every write fails
  // either at the start or part-way.
  const std::string large = parts_content(300000);
  const fs::path local_model = dirs.home() / "tower.ifc";
  const fs::path local_project = dirs.home() / "Harbour Tower.ifcfed";
  testing::write_file(local_model, large);
  testing::write_file(local_project, large);
  // The project's newest version is the large one, for the pulls.
  connector->push_ifcfed(Json{{"path", local_project.string()}, {"manifest", reference(project_id_)}});

  enum class Action { push_model, push_project, pull_project };
  struct Case {
    const char* what;
    Action action;
    std::uint64_t room;
  };
  const Case cases[] = {
      {"push of a model, no room at all", Action::push_model, 0},
      {"push of a model, full mid-way", Action::push_model, 100000},
      {"push of a project over its earlier copy, no room", Action::push_project, 0},
      {"push of a project over its earlier copy, full mid-way", Action::push_project, 100000},
      {"pull of a project over its earlier copy, no room", Action::pull_project, 0},
      {"pull of a project over its earlier copy, full mid-way", Action::pull_project, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty cache and a fresh earlier copy.
    fs::remove_all(cache::cache_root());
    const auto [dir, cached, manifest, manifest_text] = cache_pulled_project("pulled content");
    // Counts taken before the action, so the checks below show that no version was made.
    const std::size_t model_versions = emulator.item("Tower Architecture.ifc")["versions"].size();
    const std::size_t project_versions = emulator.item("Harbour Tower.ifcfed")["versions"].size();
    {
      // The room limit lasts until the end of this block; the checks below run with room again.
      testing::DiskRoom full(c.room);
      try {
        switch (c.action) {
          case Action::push_model:
            connector->push_model(
                Json{{"path", local_model.string()}, {"source", reference(model_id)}});
            break;
          case Action::push_project:
            connector->push_ifcfed(Json{{"path", local_project.string()}, {"manifest", manifest}});
            break;
          case Action::pull_project:
            connector->pull_ifcfed(
                Json{{"hub_id", hub_id}, {"project_id", project_id}, {"item_id", project_id_}});
            break;
        }
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Not enough disk space in '"));
        // The alert is fixed advice followed by the system's text for ENOSPC.
        EXPECT_EQ(alert_of_current_failure(),
                  "The disk is full. Free some space and try again.\n\nNo space left on device");
      }
    }
    EXPECT_EQ(emulator.item("Tower Architecture.ifc")["versions"].size(), model_versions);
    EXPECT_EQ(emulator.item("Harbour Tower.ifcfed")["versions"].size(), project_versions);
    EXPECT_EQ(testing::read_file(cached), "pulled content");
    EXPECT_EQ(testing::read_file(cache::manifest_path(cached)), manifest_text);
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"Harbour Tower.ifcfed",
                                                       "Harbour Tower.ifcfed.manifest"}));
    // Nothing a write goes through or a download resumes from is left anywhere under the cache.
    EXPECT_EQ(scraps_in(cache::cache_root()), std::vector<std::string>{});
    // The models root exists only if a model push got as far as making it; if it exists, it must
    // be empty.
    if (fs::exists(cache::models_root())) {
      EXPECT_EQ(files_in(cache::models_root()), std::vector<std::string>{});
    }
  }

  // With room again the pull takes the newest version whole.
  const fs::path pulled = connector->pull_ifcfed(Json{{"hub_id", hub_id}, {"project_id", project_id},
                                                      {"item_id", project_id_}})["path"]
                              .get<std::string>();
  // The pulled file holds all 300,000 bytes, so the earlier failed pulls left nothing the pull
  // took up by mistake.
  EXPECT_EQ(testing::read_file(pulled), large);
}

}  // namespace
}  // namespace ferntide
