// Faults put on the wire by a forward proxy between the client and the service, each on the
// request it names (the Nth matching one), so that no case depends on chance: creates make one
// version whatever happens to their answer, reads try again, downloads bring the right bytes,
// and what fails says so in a sentence.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/aps_parts.h"
#include "autodesk/token_store.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/fault_proxy.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

class ProxyFaultsTest : public ::testing::Test {
 public:  // the tables of cases below run against the fixture
  void SetUp() override {
    env.set("APS_API_ORIGIN", emulator.origin());
    env.set("http_proxy", proxy.origin());
    env.set("HTTP_PROXY", std::nullopt);
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
    auto store = std::make_shared<MemoryTokenStore>();
    store->save(testing::emulator_token_record(emulator, "proxy-faults-client").to_json());
    auth = std::make_unique<AuthSessionService>(
        "proxy-faults-client", "http://localhost:1/", "data:read data:write data:create", store,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    client = client_with(ApsSession::HTTP_TIMEOUT);
    const Json existing = emulator.item("Tower Architecture.ifc");
    project_id = existing.at("project_id").get<std::string>();
    folder_id = existing.at("folder_id").get<std::string>();
    item_id = existing.at("id").get<std::string>();
    storage_id = client->reads.get_item(project_id, item_id).storage_id.value();
    expected = testing::read_file(testing::EmulatorProcess::sample_seed().parent_path() /
                                  "sample-files" / "tower-architecture.ifc");
    // The requests above went through the proxy: the client's connection to it is kept alive.
    ASSERT_FALSE(proxy.requests_to("/items/", "GET").empty()) << "the client bypassed the proxy";
    proxy.clear_log();
  }

  // A client whose repetitions wait for nothing.
  std::unique_ptr<testing::ApsParts> client_with(std::chrono::seconds timeout) {
    RetryPolicy retry;
    retry.sleep = [](std::chrono::milliseconds) {};
    return std::make_unique<testing::ApsParts>(*auth, std::make_shared<CurlTransport>(timeout), retry);
  }

  std::vector<Json> items_named(const std::string& name) {
    std::vector<Json> found;
    const Json state = emulator.state();
    for (const Json& item : state["items"]) {
      if (item["display_name"] == name) found.push_back(item);
    }
    return found;
  }

  testing::TempDir dir;
  testing::EmulatorProcess emulator;
  testing::FaultProxy proxy;
  testing::ScopedEnv env;
  std::unique_ptr<AuthSessionService> auth;
  std::unique_ptr<testing::ApsParts> client;
  std::string project_id, folder_id, item_id, storage_id, expected;
};

// The proxy itself: a fault placed on the Nth matching request hits that one only, and a rule
// it cannot follow is refused, not taken as no fault.
TEST_F(ProxyFaultsTest, TheProxyPlacesAFaultByPositionAndRefusesABadRule) {
  proxy.add_fault({{"method", "GET"}, {"path", "/items/"}, {"kind", "throttle"},
                   {"retry_after", 0}, {"nth", 2}});
  for (int call = 0; call < 3; ++call) client->reads.get_item(project_id, item_id);
  std::vector<Json> faults;
  for (const Json& entry : proxy.requests_to("/items/", "GET")) faults.push_back(entry["fault"]);
  EXPECT_EQ(Json(faults), Json::parse(R"([null, "throttle", null, null])"));
  EXPECT_EQ(proxy.requests_to("/items/", "GET").at(1)["status"], 429);

  for (const Json& bad : {Json{{"kind", "nonsense"}}, Json{{"kind", "lose"}, {"nth", 0}},
                          Json{{"kinds", {"lose"}}}, Json{{"kind", "gateway"}, {"status", 500}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(proxy.add_fault(bad), std::runtime_error);
  }
}

// Every fault on every create of an upload: one version more, and the record names it.
TEST_F(ProxyFaultsTest, EveryFaultOnACreateMakesOneVersionAndReportsIt) {
  struct Create {
    std::string name, path;
    bool existing_item;
  };
  const std::vector<Create> creates = {
      {"storage", "/storage", true},
      {"completion", "/signeds3upload", true},
      {"version", "/versions", true},
      {"item", "/items", false},
  };
  const std::vector<Json> faults = {
      {{"kind", "reset"}},
      {{"kind", "lose"}},
      {{"kind", "cut"}},
      {{"kind", "long_length"}},
      {{"kind", "short_length"}, {"delta", 5}},
      {{"kind", "truncated_json"}},
      {{"kind", "gateway"}, {"status", 502}},
      {{"kind", "gateway"}, {"status", 504}},
      {{"kind", "throttle"}, {"retry_after", 0}},
  };
  int round = 0;
  for (const Create& create : creates) {
    for (const Json& fault : faults) {
      const std::string label = create.name + " create, " + fault.dump();
      SCOPED_TRACE(label);
      const std::string name =
          create.existing_item ? "Tower Architecture.ifc" : "new " + std::to_string(++round) + ".ifc";
      const std::size_t before = create.existing_item ? items_named(name).at(0)["versions"].size() : 0;
      const fs::path local = dir.path() / "local.ifc";
      testing::write_file(local, "bytes of " + label);
      Json rule = fault;
      rule["method"] = "POST";
      rule["path"] = create.path;
      proxy.add_fault(rule);

      VersionRecord record;
      ASSERT_NO_THROW(record = client->uploads.upload_file_to_folder(project_id, folder_id, local, name));

      const std::vector<Json> items = items_named(name);
      ASSERT_EQ(items.size(), 1u);
      const Json& versions = items[0]["versions"];
      ASSERT_EQ(versions.size(), before + 1);
      EXPECT_EQ(record.item_id, items[0]["id"]);
      EXPECT_EQ(record.version_id, versions.back()["id"]);
      EXPECT_EQ(versions.back()["size"], ("bytes of " + label).size());
      proxy.clear_faults();
    }
  }
}

// A read that is safe to repeat, with its answer broken on the wire: one more try brings it.
TEST_F(ProxyFaultsTest, AReadSafeToRepeatTriesAgainAfterABrokenAnswer) {
  struct Read {
    std::string name, path;
    std::function<void(ProxyFaultsTest&)> run;
  };
  const std::vector<Read> reads = {
      {"item read", "/items/",
       [](ProxyFaultsTest& t) {
         EXPECT_EQ(t.client->reads.get_item(t.project_id, t.item_id).storage_id, t.storage_id);
       }},
      {"folder listing", "/contents",
       [](ProxyFaultsTest& t) {
         bool found = false;
         for (const EntryRecord& entry : t.client->reads.list_folder_contents(t.project_id, t.folder_id)) {
           found = found || entry.id == t.item_id;
         }
         EXPECT_TRUE(found);
       }},
      {"download URL request", "/signeds3download",
       [](ProxyFaultsTest& t) {
         const fs::path target = t.dir.path() / "download.ifc";
         t.client->downloads.download_storage_to_file(t.storage_id, target);
         EXPECT_TRUE(testing::read_file(target) == t.expected) << "the file differs";
       }},
  };
  const std::vector<Json> faults = {
      {{"kind", "reset"}},
      {{"kind", "lose"}},
      {{"kind", "cut"}},
      {{"kind", "long_length"}},
      {{"kind", "short_length"}, {"delta", 5}},
      {{"kind", "truncated_json"}},
      {{"kind", "gateway"}, {"status", 502}},
      {{"kind", "throttle"}, {"retry_after", 0}},
  };
  for (const Read& read : reads) {
    for (const Json& fault : faults) {
      SCOPED_TRACE(read.name + ", " + fault.dump());
      proxy.clear_log();
      Json rule = fault;
      rule["method"] = "GET";
      rule["path"] = read.path;
      proxy.add_fault(rule);
      ASSERT_NO_THROW(read.run(*this));
      // The faulted answer and the good one.
      const std::vector<Json> sent = proxy.requests_to(read.path, "GET");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0]["fault"], fault["kind"]);
      EXPECT_EQ(sent[1]["fault"], nullptr);
      proxy.clear_faults();
    }
  }
}

// The object's body under each fault: the right bytes in the end, resumed where bytes are
// missing, and never an empty range for a length past the object's end ("HTTP 416").
TEST_F(ProxyFaultsTest, ADownloadBringsTheRightBytesThroughEachFault) {
  struct Case {
    Json fault;
    std::size_t requests;  // to the signed URL
    std::optional<std::int64_t> resumed_from;
  };
  const auto size = static_cast<std::int64_t>(expected.size());
  const std::vector<Case> cases = {
      {{{"kind", "long_length"}, {"delta", 1000}}, 1, std::nullopt},
      {{{"kind", "short_length"}, {"delta", 100}}, 2, size - 100},
      {{{"kind", "cut"}, {"after", 300}}, 2, 300},
      {{{"kind", "reset"}}, 2, std::nullopt},
      {{{"kind", "lose"}}, 2, std::nullopt},
      {{{"kind", "gateway"}, {"status", 502}}, 2, std::nullopt},
      {{{"kind", "throttle"}, {"retry_after", 0}}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    proxy.clear_log();
    Json rule = c.fault;
    rule["method"] = "GET";
    rule["path"] = "/__signed/download/";
    proxy.add_fault(rule);
    const fs::path target = dir.path() / "download.ifc";
    ASSERT_NO_THROW(client->downloads.download_storage_to_file(storage_id, target));
    EXPECT_TRUE(testing::read_file(target) == expected) << "the file differs";
    EXPECT_EQ(proxy.requests_to("/__signed/download/", "GET").size(), c.requests)
        << proxy.log().dump() << "\n" << emulator.requests().dump();
    const std::vector<Json> fetched = emulator.requests_to("/__signed/download/", "GET");
    if (c.resumed_from) {
      ASSERT_FALSE(fetched.empty());
      EXPECT_EQ(fetched.back()["headers"]["range"],
                "bytes=" + std::to_string(*c.resumed_from) + "-" + std::to_string(size - 1));
    }
    emulator.clear_requests();
    proxy.clear_faults();
  }
}

// A gateway's page on every try: the policy's tries, then a sentence, not the page's HTML.
TEST_F(ProxyFaultsTest, AGatewayPageOnEveryTryFailsWithAPlainText) {
  for (const int status : {502, 504}) {
    SCOPED_TRACE(status);
    proxy.clear_log();
    proxy.add_fault({{"method", "GET"},
                     {"path", "/items/"},
                     {"kind", "gateway"},
                     {"status", status},
                     {"count", nullptr}});
    try {
      client->reads.get_item(project_id, item_id);
      ADD_FAILURE() << "the read succeeded";
    } catch (const RpcError& e) {
      const std::string reason = status == 502 ? "Bad Gateway" : "Gateway Timeout";
      EXPECT_EQ(e.message, "A gateway on the way to the service answered with status " +
                               std::to_string(status) + " (" + reason + ").");
    }
    EXPECT_EQ(proxy.requests_to("/items/", "GET").size(), 4u);
    proxy.clear_faults();
  }
}

// A connection that breaks on every try: the policy's tries, then a sentence that says what
// happened to which request, with curl's own words last.
TEST_F(ProxyFaultsTest, AConnectionBrokenOnEveryTryFailsWithAPlainText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"reset", "the connection broke"},
      {"lose", "the connection closed without an answer"},
      {"cut", "the answer was cut off"},
  };
  const std::string request = "The request GET " + emulator.origin() + "/data/v1/projects/";
  for (const auto& [kind, happened] : cases) {
    SCOPED_TRACE(kind);
    proxy.clear_log();
    proxy.add_fault({{"method", "GET"}, {"path", "/items/"}, {"kind", kind}, {"count", nullptr}});
    try {
      client->reads.get_item(project_id, item_id);
      ADD_FAILURE() << "the read succeeded";
    } catch (const RpcError& e) {
      EXPECT_TRUE(e.message.starts_with(request)) << e.message;
      EXPECT_NE(e.message.find(" failed: " + happened + " ("), std::string::npos) << e.message;
      EXPECT_TRUE(e.message.ends_with(").")) << e.message;
    }
    // The policy's four tries; libcurl sends a GET whose kept-alive connection was reset once
    // more by itself, which is harmless for a read.
    EXPECT_GE(proxy.requests_to("/items/", "GET").size(), 4u);
    EXPECT_LE(proxy.requests_to("/items/", "GET").size(), 5u);
    proxy.clear_faults();
  }
}

}  // namespace
}  // namespace ferntide

namespace ferntide {
namespace {

// Two pushes of the same file into the same item at once: the first's version create acted on
// and its answer broken or lost, and its look-up held until the second has made its version.
// Each push answers with the version it made, and no version is made twice.
TEST_F(ProxyFaultsTest, TwoPushesOfOneFileMakeOneVersionEachAndReportTheirOwn) {
  const auto second = client_with(ApsSession::HTTP_TIMEOUT);
  const fs::path local = dir.path() / "same.ifc";
  testing::write_file(local, "the same bytes from two connectors");
  const std::vector<Json> faults = {
      {{"kind", "lose"}},
      {{"kind", "truncated_json"}},
      {{"kind", "cut"}},
      {{"kind", "gateway"}, {"status", 504}},
  };
  for (const Json& fault : faults) {
    SCOPED_TRACE(fault.dump());
    const std::size_t before = items_named("Tower Architecture.ifc").at(0)["versions"].size();
    Json rule = fault;
    rule["method"] = "POST";
    rule["path"] = "/versions";
    proxy.add_fault(rule);
    emulator.add_fault({{"method", "GET"}, {"path", "/items/"}, {"hold", true}});
    VersionRecord first_made, second_made;
    std::thread first([&] {
      EXPECT_NO_THROW(first_made = client->uploads.upload_file_to_folder(project_id, folder_id, local,
                                                                 "Tower Architecture.ifc"));
    });
    emulator.wait_until_held(1);
    EXPECT_NO_THROW(second_made = second->uploads.upload_file_to_folder(project_id, folder_id, local,
                                                                "Tower Architecture.ifc"));
    emulator.release();
    first.join();
    const Json versions = items_named("Tower Architecture.ifc").at(0)["versions"];
    ASSERT_EQ(versions.size(), before + 2) << versions.dump();
    EXPECT_EQ(first_made.version_id, versions[before]["id"]);
    EXPECT_EQ(first_made.version_number, static_cast<int>(before + 1));
    EXPECT_EQ(second_made.version_id, versions[before + 1]["id"]);
    proxy.clear_faults();
    emulator.clear_faults();
  }
}

}  // namespace
}  // namespace ferntide
