// Creates whose answer is lost: the upload looks up whether the service acted before it repeats
// anything, so that one upload makes one storage object's version and never two.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/aps_parts.h"
#include "autodesk/token_store.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

class UnclearCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APS_API_ORIGIN", emulator.origin());
    auto store = std::make_shared<MemoryTokenStore>();
    store->save(testing::emulator_token_record(emulator, "unclear-create-client").to_json());
    auth = std::make_unique<AuthSessionService>(
        "unclear-create-client", "http://localhost:1/", "data:read data:write data:create",
        store, std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    // The repetitions wait for nothing, so that a case costs no backoff.
    RetryPolicy retry;
    retry.sleep = [](std::chrono::milliseconds) {};
    client = std::make_unique<testing::ApsParts>(
        *auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), retry);
    const Json existing = emulator.item("Tower Architecture.ifc");
    project_id = existing.at("project_id").get<std::string>();
    folder_id = existing.at("folder_id").get<std::string>();
  }

  // The stored items of that display name.
  std::vector<Json> items_named(const std::string& name) {
    std::vector<Json> found;
    const Json state = emulator.state();
    for (const Json& item : state["items"]) {
      if (item["display_name"] == name) found.push_back(item);
    }
    return found;
  }

  // Logged requests of `method` whose path contains `fragment`.
  std::size_t count_requests(const std::string& method, const std::string& fragment) {
    std::size_t count = 0;
    for (const Json& r : emulator.requests()) {
      if (r["method"] == method && r["path"].get<std::string>().find(fragment) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  testing::TempDir dir;
  testing::EmulatorProcess emulator;
  testing::ScopedEnv env;
  std::unique_ptr<AuthSessionService> auth;
  std::unique_ptr<testing::ApsParts> client;
  std::string project_id, folder_id;
};

struct UnclearCase {
  std::string name;
  std::string create_path;  // the POST whose first try ends unclear
  Json effect;              // "drop": acted on, answer lost; "status": not acted on
  bool existing_item;       // a new version of an item, or a new item
  // POSTs to the path in all: 1 when the lookup found the create done, 2 when it was repeated.
  std::size_t posts;
};

TEST_F(UnclearCreateTest, AnUnclearCreateIsLookedUpAndRepeatedOnlyWhenItDidNotHappen) {
  const std::vector<UnclearCase> cases = {
      {"version made, answer dropped", "/versions", {{"drop", true}}, true, 1},
      {"version not made, 500", "/versions", {{"status", 500}}, true, 2},
      {"version not made, 502", "/versions", {{"status", 502}, {"body", "bad gateway"}}, true, 2},
      {"item made, answer dropped", "/items", {{"drop", true}}, false, 1},
      {"item not made, 504", "/items", {{"status", 504}}, false, 2},
      {"completion made, answer dropped", "/signeds3upload", {{"drop", true}}, true, 1},
      {"completion not made, 500", "/signeds3upload", {{"status", 500}}, true, 2},
      // An object that nothing refers to shows nowhere: the storage request is just repeated.
      {"storage made, answer dropped", "/storage", {{"drop", true}}, true, 2},
      {"storage not made, 500", "/storage", {{"status", 500}}, false, 2},
      // Acted on, then the connection closed before a byte of the answer. Every case below runs
      // on a connection kept alive from the cases before, where libcurl would send the same
      // request again by itself and the look-up would never run.
      {"version made, closed without an answer", "/versions", {{"lose", true}}, true, 1},
      {"item made, closed without an answer", "/items", {{"lose", true}}, false, 1},
      {"completion made, closed without an answer", "/signeds3upload", {{"lose", true}}, true, 1},
      {"storage made, closed without an answer", "/storage", {{"lose", true}}, false, 2},
      // Acted on, and the answer arrived broken: as unclear as none at all.
      {"version made, answer cut off", "/versions", {{"truncate", 25}}, true, 1},
      {"item made, answer cut off", "/items", {{"truncate", 25}}, false, 1},
      {"version made, answer without its id", "/versions", {{"omit", {"data.id"}}}, true, 1},
      {"item made, answer without its data", "/items", {{"omit", {"data"}}}, false, 1},
      {"storage made, answer cut off", "/storage", {{"truncate", 25}}, true, 2},
      {"storage made, answer without its id", "/storage", {{"omit", {"data.id"}}}, false, 2},
  };
  int round = 0;
  for (const UnclearCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name =
        c.existing_item ? "Tower Architecture.ifc" : "new " + std::to_string(++round) + ".ifc";
    const std::size_t versions_before =
        c.existing_item ? items_named(name).at(0)["versions"].size() : 0;
    const fs::path local = dir.path() / "local.ifc";
    testing::write_file(local, "bytes of " + c.name);
    emulator.clear_requests();
    Json fault = c.effect;
    fault["method"] = "POST";
    fault["path"] = c.create_path;
    emulator.add_fault(fault);

    VersionRecord record;
    ASSERT_NO_THROW(record = client->uploads.upload_file_to_folder(project_id, folder_id, local, name));

    // One item of the name, with exactly one version more, and the record names it.
    const std::vector<Json> items = items_named(name);
    ASSERT_EQ(items.size(), 1u);
    const Json& versions = items[0]["versions"];
    ASSERT_EQ(versions.size(), versions_before + 1);
    EXPECT_EQ(record.item_id, items[0]["id"]);
    EXPECT_EQ(record.version_id, versions.back()["id"]);
    EXPECT_EQ(record.display_name, name);
    EXPECT_EQ(record.version_number, static_cast<int>(versions_before + 1));
    EXPECT_EQ(versions.back()["size"], ("bytes of " + c.name).size());
    EXPECT_EQ(count_requests("POST", c.create_path), c.posts);
    emulator.clear_faults();
  }
}

// The completion's answer lost, and the look-up too early to see it done: the repetition is
// refused for the key the first try spent, and the object's details show it complete.
TEST_F(UnclearCreateTest, ACompletionRefusedForItsSpentKeyAfterALostAnswerCarriesOnWhenComplete) {
  const fs::path local = dir.path() / "local.ifc";
  testing::write_file(local, "completed once");
  const std::size_t versions_before = items_named("Tower Architecture.ifc").at(0)["versions"].size();
  emulator.add_fault({{"method", "POST"}, {"path", "/signeds3upload"}, {"lose", true}});
  emulator.add_fault({{"method", "GET"}, {"path", "/details"}, {"status", 404}, {"body", ""}});

  const VersionRecord record =
      client->uploads.upload_file_to_folder(project_id, folder_id, local, "Tower Architecture.ifc");

  const Json versions = items_named("Tower Architecture.ifc").at(0)["versions"];
  ASSERT_EQ(versions.size(), versions_before + 1);
  EXPECT_EQ(record.version_id, versions.back()["id"]);
  EXPECT_EQ(versions.back()["size"], std::string("completed once").size());
  EXPECT_EQ(count_requests("POST", "/signeds3upload"), 2u);
  EXPECT_EQ(count_requests("GET", "/details"), 2u);
}

// A create whose answers stay broken, and whose look-ups find nothing, fails naming the create
// and what was wrong with its answer.
TEST_F(UnclearCreateTest, ACreateWhoseAnswersStayBrokenFailsWithAPlainText) {
  const fs::path local = dir.path() / "local.ifc";
  testing::write_file(local, "no storage");
  emulator.add_fault(
      {{"method", "POST"}, {"path", "/storage"}, {"omit", {"data.id"}}, {"count", nullptr}});
  try {
    client->uploads.upload_file_to_folder(project_id, folder_id, local, "Tower Architecture.ifc");
    ADD_FAILURE() << "the upload succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "The service's answer to the storage create was cut off or malformed (missing "
              "member 'data.id').");
  }
  EXPECT_EQ(count_requests("POST", "/storage"), 4u);
  EXPECT_EQ(count_requests("POST", "/versions"), 0u);
}

TEST_F(UnclearCreateTest, ACreateStillUnclearAfterEveryTryFailsWithItsOwnErrorAndMakesNothing) {
  const fs::path local = dir.path() / "local.ifc";
  testing::write_file(local, "never versioned");
  const std::size_t versions_before = items_named("Tower Architecture.ifc").at(0)["versions"].size();
  emulator.add_fault({{"method", "POST"}, {"path", "/versions"}, {"status", 500},
                      {"body", "internal failure"}, {"count", nullptr}});
  try {
    client->uploads.upload_file_to_folder(project_id, folder_id, local, "Tower Architecture.ifc");
    ADD_FAILURE() << "the upload succeeded";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "internal failure");
  }
  EXPECT_EQ(items_named("Tower Architecture.ifc").at(0)["versions"].size(), versions_before);
  // Each try was looked up before the next: no try went out blind.
  EXPECT_EQ(count_requests("GET", "/items/"), count_requests("POST", "/versions"));
}

}  // namespace
}  // namespace ferntide
