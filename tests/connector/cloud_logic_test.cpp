// The connector's own decisions over a fake cloud: the order a batch settles its entries in,
// an error at a chosen step of one entry, what the cache keeps, which downloads take turns, and
// what a push leaves when its create fails. (The emulator tests cover the real client.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "autodesk/aps_session.h"
#include "autodesk/token_store.h"
#include "cache/cache.h"
#include "common/error.h"
#include "connector/connector.h"
#include "connector/failure_alert.h"
#include "settings/settings.h"
#include "support/fake_cloud.h"
#include "support/recording_ui.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloud;
using Step = FakeCloud::Step;

const char* const HUB = "b.hub";
const char* const PROJECT = "b.project";

Json ref_of(const std::string& item_id) {
  return {{"connector", "autodesk"}, {"hub_id", HUB}, {"project_id", PROJECT},
          {"item_id", item_id}};
}

Json models(const std::vector<std::string>& item_ids) {
  Json entries = Json::array();
  for (const std::string& id : item_ids) entries.push_back({{"source", ref_of(id)}});
  return entries;
}

std::string storage(const std::string& item_id, int version = 1) {
  return FakeCloud::storage_of(item_id, version);
}

template <class Error>
std::exception_ptr failure(const std::string& message, FailureKind kind) {
  Error error(JSONRPC_INTERNAL_ERROR, message);
  error.kind = kind;
  return std::make_exception_ptr(error);
}

// Files in `dir`, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CloudLogicTest : public ::testing::Test {
 protected:
  // The connector's session holds a connection of `cloud_`, which the test keeps and steers.
  explicit CloudLogicTest(int connections = 3) : cloud_(connections) {
    settings::save_client_id("fake-cloud-client");
    connector_ = std::make_unique<AutodeskConnector>(ui_, [this](const SessionConfig& config) {
      CloudSession session;
      session.auth = std::make_unique<AuthSessionService>(
          config.client_id, config.callback_url, config.scope,
          std::make_shared<MemoryTokenStore>(),
          std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
      session.cloud = cloud_.another();
      return session;
    });
    cloud_.put(PROJECT, "a", "a.ifc", "model a");
    cloud_.put(PROJECT, "b", "b.ifc", "model b");
    cloud_.put(PROJECT, "c", "c.ifc", "model c");
  }

  Json call(const std::string& method, const Json& params) {
    return connector_->handlers().at(method)(params);
  }

  testing::IsolatedUserDirs dirs_;
  testing::RecordingUi ui_;
  FakeCloud cloud_;
  std::unique_ptr<AutodeskConnector> connector_;
};

TEST_F(CloudLogicTest, ABatchSettlesItsEntriesInTheirOrderWhateverOrderTheyEndIn) {
  // The first entry's download ends only after the other two ended.
  cloud_.hold(Step::download, storage("a"));
  std::thread last([this] {
    cloud_.wait_for("download " + storage("b") + " end");
    cloud_.wait_for("download " + storage("c") + " end");
    cloud_.let_go(Step::download, storage("a"));
  });
  const Json results = call("pull_models", models({"a", "b", "c"}));
  last.join();

  ASSERT_EQ(results.size(), 3u);
  const char* const expected[] = {"model a", "model b", "model c"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i].is_object()) << results.dump();
    EXPECT_EQ(testing::read_file(results[i]["path"].get<std::string>()), expected[i]);
  }
  const std::vector<std::string> log = cloud_.log();
  const auto at = [&log](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  EXPECT_GT(at("download " + storage("a") + " end"), at("download " + storage("c") + " end"));
}

TEST_F(CloudLogicTest, AnErrorAtOneEntrysStepLeavesThatEntryNullAndTheOthersWhole) {
  struct Case {
    std::string name;
    Step step;
    std::string key;
    std::exception_ptr error;
  };
  const Case cases[] = {
      {"look-up refused", Step::get_item, "b",
       failure<RpcError>("Forbidden", FailureKind::forbidden)},
      {"look-up unanswered", Step::get_item, "b",
       failure<NoAnswerError>("Could not connect", FailureKind::no_connection)},
      {"download unanswered", Step::download, storage("b"),
       failure<NoAnswerError>("Connection reset", FailureKind::no_connection)},
      {"disk full", Step::download, storage("b"),
       std::make_exception_ptr(
           std::system_error(std::make_error_code(std::errc::no_space_on_device), "write"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache::models_root());
    cloud_.fail(c.step, c.key, c.error);
    const Json results = call("pull_models", models({"a", "b", "c"}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].is_object()) << results.dump();
    EXPECT_TRUE(results[1].is_null()) << results.dump();
    EXPECT_TRUE(results[2].is_object()) << results.dump();
  }
}

TEST_F(CloudLogicTest, ACancelAtAnyStepOfOneEntryEndsTheWholeBatch) {
  for (const Step step : {Step::get_item, Step::download}) {
    SCOPED_TRACE(step == Step::get_item ? "look-up" : "download");
    cloud_.fail(step, step == Step::get_item ? "b" : storage("b"),
                std::make_exception_ptr(RpcError(JSONRPC_INTERNAL_ERROR, USER_CANCELLED_MESSAGE)));
    try {
      call("pull_models", models({"a", "b", "c"}));
      ADD_FAILURE() << "the batch answered although an entry was cancelled";
    } catch (const RpcError& e) {
      EXPECT_TRUE(is_cancelled_by_user(e)) << e.message;
    }
  }
}

TEST_F(CloudLogicTest, AVersionIsDownloadedOnceAndANewOneAgain) {
  const Json first = call("pull_models", models({"a", "a"}));
  EXPECT_EQ(cloud_.count("download " + storage("a") + " start"), 1);
  EXPECT_EQ(first[0], first[1]);

  // Cached by an earlier call: used as it is.
  EXPECT_EQ(call("pull_models", models({"a"}))[0], first[0]);
  EXPECT_EQ(cloud_.count("download " + storage("a") + " start"), 1);

  // A new version goes into a directory of its own; the earlier one stays.
  cloud_.put(PROJECT, "a", "a.ifc", "model a, second");
  const Json second = call("pull_models", models({"a"}));
  EXPECT_EQ(cloud_.count("download " + storage("a", 2) + " start"), 1);
  EXPECT_EQ(testing::read_file(second[0]["path"].get<std::string>()), "model a, second");
  EXPECT_EQ(testing::read_file(first[0]["path"].get<std::string>()), "model a");
}

TEST_F(CloudLogicTest, ObjectsTheCloudDownloadsInRangesTakeTurnsInABatch) {
  // Large by the cloud's own rule, far below any fixed size.
  cloud_.set_ranged_from(10);
  cloud_.put(PROJECT, "big1", "big1.ifc", std::string(40, '1'));
  cloud_.put(PROJECT, "big2", "big2.ifc", std::string(40, '2'));
  cloud_.put(PROJECT, "small", "small.ifc", "s");
  // The first large download waits until the small one is done and the other large one was
  // looked up, so that the second is ready to start beside it if nothing made it wait.
  cloud_.hold(Step::download, storage("big1"));
  std::thread later([this] {
    cloud_.wait_for("download " + storage("small") + " end");
    cloud_.wait_for("get_item big2");
    cloud_.let_go(Step::download, storage("big1"));
  });
  const Json results = call("pull_models", models({"big1", "big2", "small"}));
  later.join();
  for (const Json& r : results) EXPECT_TRUE(r.is_object()) << results.dump();
  EXPECT_EQ(cloud_.count("ranges? 40"), 2);
  EXPECT_EQ(cloud_.most_ranged_at_once(), 1);
}

// What a push leaves in the cache and the cloud when one of its steps fails.
TEST_F(CloudLogicTest, APushWhoseCreateFailsLeavesTheEarlierCachedCopy) {
  cloud_.put(PROJECT, "p", "Site.ifcfed", "site one");
  const fs::path cached = call("pull_ifcfed", ref_of("p"))["path"].get<std::string>();
  const Json manifest = *cache::read_manifest(cached);
  const fs::path local = dirs_.home() / "Site.ifcfed";
  testing::write_file(local, "site two");
  const std::vector<std::string> before = listing(cached.parent_path());
  const std::vector<std::string> projects = listing(cache::ifcfeds_root());

  struct Case {
    std::string name;
    Step step;
    std::exception_ptr error;
    int versions;  // the item's versions after the push
  };
  const Case cases[] = {
      // Refused before a byte was stored: nothing made.
      {"upload refused", Step::upload, failure<RpcError>("Forbidden", FailureKind::forbidden), 1},
      // The version was made but its answer was lost: the push fails; the cache is not told of
      // a version it cannot name.
      {"create unanswered", Step::create,
       failure<NoAnswerError>("Connection reset", FailureKind::no_connection), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.fail(c.step, "Site.ifcfed", c.error);
    try {
      call("push_ifcfed", {{"path", local.string()}, {"manifest", manifest}});
      ADD_FAILURE() << "the push succeeded";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.message, failure_text(c.error));
      EXPECT_EQ(failure_kind(std::current_exception()), failure_kind(c.error));
    }
    EXPECT_EQ(cloud_.versions_of(PROJECT, "p"), c.versions);
    EXPECT_EQ(testing::read_file(cached), "site one");
    EXPECT_EQ(listing(cached.parent_path()), before);
    EXPECT_EQ(listing(cache::ifcfeds_root()), projects) << "a copy was left behind";
  }
  // The same push that goes through replaces the copy.
  EXPECT_EQ(call("push_ifcfed", {{"path", local.string()}, {"manifest", manifest}})["path"],
            cached.string());
  EXPECT_EQ(testing::read_file(cached), "site two");
}

}  // namespace
}  // namespace ferntide
