// Faults on the wire between the client and the service: answers that arrive broken, bodies
// whose length disagrees with their Content-Length, and transfers that stall. Reads try again,
// downloads finish what the body promised, and what fails in the end names its request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

class WireFaultsTest : public ::testing::Test {
 public:  // the table of reads below runs against the fixture
  void SetUp() override {
    env.set("APS_API_ORIGIN", emulator.origin());
    auto store = std::make_shared<MemoryTokenStore>();
    store->save(testing::emulator_token_record(emulator, "wire-faults-client").to_json());
    auth = std::make_unique<AuthSessionService>(
        "wire-faults-client", "http://localhost:1/", "data:read data:write data:create", store,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    client = client_with(ApsSession::HTTP_TIMEOUT);
    const Json existing = emulator.item("Tower Architecture.ifc");
    project_id = existing.at("project_id").get<std::string>();
    folder_id = existing.at("folder_id").get<std::string>();
    item_id = existing.at("id").get<std::string>();
    storage_id = client->reads.get_item(project_id, item_id).storage_id.value();
    expected = testing::read_file(testing::EmulatorProcess::sample_seed().parent_path() /
                                  "sample-files" / "tower-architecture.ifc");
    emulator.clear_requests();
  }

  void TearDown() override {
    // A request held by a fault goes on, so that the emulator stops at once.
    emulator.clear_faults();
  }

  // A client whose repetitions wait for nothing, with `timeout` for every network wait.
  std::unique_ptr<testing::ApsParts> client_with(std::chrono::seconds timeout) {
    RetryPolicy retry;
    retry.sleep = [](std::chrono::milliseconds) {};
    return std::make_unique<testing::ApsParts>(*auth, std::make_shared<CurlTransport>(timeout), retry);
  }

  std::size_t count_requests(const std::string& method, const std::string& fragment) {
    return emulator.requests_to(fragment, method).size();
  }

  testing::TempDir dir;
  testing::EmulatorProcess emulator;
  testing::ScopedEnv env;
  std::unique_ptr<AuthSessionService> auth;
  std::unique_ptr<testing::ApsParts> client;
  std::string project_id, folder_id, item_id, storage_id, expected;
};

// One read of each kind that is safe to repeat, and what it must bring.
struct Read {
  std::string name;
  std::string method, path;  // the request that gets the fault
  std::function<void(WireFaultsTest&)> run;
};

std::vector<Read> reads() {
  return {
      {"item read", "GET", "/items/",
       [](WireFaultsTest& t) {
         EXPECT_EQ(t.client->reads.get_item(t.project_id, t.item_id).storage_id, t.storage_id);
       }},
      {"folder listing", "GET", "/contents",
       [](WireFaultsTest& t) {
         const auto entries = t.client->reads.list_folder_contents(t.project_id, t.folder_id);
         bool found = false;
         for (const EntryRecord& entry : entries) found = found || entry.id == t.item_id;
         EXPECT_TRUE(found);
       }},
      {"download URL request", "GET", "/signeds3download",
       [](WireFaultsTest& t) {
         const fs::path target = t.dir.path() / "download.ifc";
         t.client->downloads.download_storage_to_file(t.storage_id, target);
         EXPECT_TRUE(testing::read_file(target) == t.expected);
       }},
      {"upload URL request", "GET", "/signeds3upload",
       [](WireFaultsTest& t) {
         const fs::path local = t.dir.path() / "upload.ifc";
         testing::write_file(local, "uploaded through a broken answer");
         const VersionRecord made =
             t.client->uploads.upload_file_to_folder(t.project_id, t.folder_id, local, "Upload.ifc");
         EXPECT_EQ(made.display_name, "Upload.ifc");
         EXPECT_TRUE(made.version_id.is_string());
       }},
  };
}

// Answers that arrive whole by their length, with a 2xx, and cannot be used.
struct Broken {
  std::string name;
  Json effect;
};

const std::vector<Broken> broken_answers = {
    {"cut off", {{"truncate", 30}}},
    {"a gateway's cut-off JSON", {{"status", 200}, {"body", "{\"data\": {\"type\""},
                                  {"content_type", "application/json"}}},
    {"not JSON", {{"status", 200}, {"body", "<html>upstream busy</html>"},
                  {"content_type", "text/html"}}},
};

TEST_F(WireFaultsTest, AReadSafeToRepeatTriesAgainAfterABrokenAnswer) {
  for (const Read& read : reads()) {
    for (const Broken& broken : broken_answers) {
      SCOPED_TRACE(read.name + ", " + broken.name);
      emulator.clear_requests();
      Json fault = broken.effect;
      fault["method"] = read.method;
      fault["path"] = read.path;
      emulator.add_fault(fault);
      ASSERT_NO_THROW(read.run(*this));
      // The broken answer and the good one: the fault is spent by the first.
      EXPECT_EQ(count_requests(read.method, read.path), 2u);
      emulator.clear_faults();
    }
  }
}

// A 2xx without a member the read needs is as broken as one that does not parse.
TEST_F(WireFaultsTest, AnAnswerWithoutWhatTheReadNeedsIsTriedAgain) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"item read", {{"method", "GET"}, {"path", "/items/"}, {"omit", {"data"}}}},
      {"download URL request",
       {{"method", "GET"}, {"path", "/signeds3download"}, {"omit", {"url"}}}},
      {"upload URL request", {{"method", "GET"}, {"path", "/signeds3upload"}, {"omit", {"urls"}}}},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    emulator.clear_requests();
    emulator.add_fault(fault);
    for (const Read& read : reads()) {
      if (read.name == name) {
        ASSERT_NO_THROW(read.run(*this));
      }
    }
    EXPECT_EQ(count_requests("GET", fault["path"]), 2u);
    emulator.clear_faults();
  }
}

// Broken on every try: the policy's four tries, then a text that names the read.
TEST_F(WireFaultsTest, AReadBrokenOnEveryTryFailsNamingTheRequest) {
  for (const Read& read : reads()) {
    SCOPED_TRACE(read.name);
    emulator.clear_requests();
    emulator.add_fault(
        {{"method", read.method}, {"path", read.path}, {"truncate", 30}, {"count", nullptr}});
    try {
      read.run(*this);
      ADD_FAILURE() << "the read succeeded";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      const std::string lead = "The service's answer to the " + read.name +
                               " was cut off or malformed (the body is not JSON (";
      EXPECT_EQ(text.substr(0, lead.size()), lead);
      EXPECT_TRUE(text.ends_with(").")) << text;
    }
    EXPECT_EQ(count_requests(read.method, read.path), 4u);
    emulator.clear_faults();
  }
}

// The object's body with a Content-Length that disagrees with it: more announced than sent (the
// connection closes after the last byte), or less (the body ends early).
TEST_F(WireFaultsTest, ADownloadFinishesWhatTheBodyPromised) {
  struct Case {
    std::string name;
    Json effect;
    std::size_t requests;  // to the signed URL
    bool resumed;          // the second asks for the last 100 bytes by range
  };
  const std::vector<Case> cases = {
      {"length past the object's end", {{"length_delta", 100}}, 1, false},
      {"length short of the object", {{"length_delta", -100}}, 2, true},
      // A whole answer by its own length, 100 bytes short of the object.
      {"body short of the object",
       {{"status", 200},
        {"body", expected.substr(0, expected.size() - 100)},
        {"content_type", "application/octet-stream"}},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator.clear_requests();
    Json fault = c.effect;
    fault["method"] = "GET";
    fault["path"] = "/__signed/download/";
    emulator.add_fault(fault);
    const fs::path target = dir.path() / "download.ifc";
    ASSERT_NO_THROW(client->downloads.download_storage_to_file(storage_id, target));
    EXPECT_TRUE(testing::read_file(target) == expected) << "the file differs";
    const std::vector<Json> fetched = emulator.requests_to("/__signed/download/", "GET");
    ASSERT_EQ(fetched.size(), c.requests);
    if (c.resumed) {
      EXPECT_EQ(fetched[1]["headers"]["range"],
                "bytes=" + std::to_string(expected.size() - 100) + "-" +
                    std::to_string(expected.size() - 1));
    }
    emulator.clear_faults();
  }
}

// A request that stops moving for the whole time-out gets one more try on a fresh connection:
// a read before its answer, a download from the byte it reached.
TEST_F(WireFaultsTest, AStallIsOneMoreTryNotTheEnd) {
  const auto impatient = client_with(std::chrono::seconds(2));
  {
    SCOPED_TRACE("item read");
    emulator.add_fault({{"method", "GET"}, {"path", "/items/"}, {"hold", true}});
    EXPECT_EQ(impatient->reads.get_item(project_id, item_id).storage_id, storage_id);
    emulator.clear_faults();
  }
  {
    SCOPED_TRACE("download");
    emulator.clear_requests();
    emulator.add_fault({{"method", "GET"}, {"path", "/__signed/download/"}, {"hold_after", 200}});
    const fs::path target = dir.path() / "stalled.ifc";
    ASSERT_NO_THROW(impatient->downloads.download_storage_to_file(storage_id, target));
    EXPECT_TRUE(testing::read_file(target) == expected) << "the file differs";
    emulator.clear_faults();
    const std::vector<Json> fetched = emulator.requests_to("/__signed/download/", "GET");
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[1]["headers"]["range"],
              "bytes=200-" + std::to_string(expected.size() - 1));
  }
}

}  // namespace
}  // namespace ferntide
