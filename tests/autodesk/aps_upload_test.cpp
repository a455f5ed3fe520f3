// The client's uploads: whole uploads against the local APS service with its request log and
// injected faults, and how a file is cut into parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/aps_parts.h"
#include "autodesk/token_store.h"
#include "common/call_stop.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t PART = 5242880;

struct ReportCall {
  std::string name;
  std::optional<int> percent;
  std::optional<std::int64_t> done, total;
  bool operator==(const ReportCall&) const = default;
};

void PrintTo(const ReportCall& r, std::ostream* os) {
  *os << r.name << " " << (r.percent ? std::to_string(*r.percent) : "none") << " "
      << (r.done ? std::to_string(*r.done) : "none") << "/"
      << (r.total ? std::to_string(*r.total) : "none");
}

// A file of `size` bytes whose content tells the parts apart.
void write_sized_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 16, '\0');
  std::uint64_t written = 0;
  while (written < size) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>((written + i) * 7 / PART + (written + i) % 251);
    }
    const auto n = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Integer part of done / total * 100, at most 100; 100 for an empty file.
int percent_of(std::int64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  return std::min(100, static_cast<int>(static_cast<double>(done) /
                                        static_cast<double>(total) * 100.0));
}

// Reports while the parts go (how many depends on the machine's pace): the bytes never going
// back, each percent that of its bytes, the last at the file's size and 100 percent.
void expect_progress_goes_forward(const std::vector<ReportCall>& reports, std::uint64_t size) {
  ASSERT_FALSE(reports.empty());
  std::int64_t previous_done = 0;
  for (const ReportCall& r : reports) {
    ASSERT_TRUE(r.done && r.percent);
    EXPECT_GE(*r.done, previous_done);
    EXPECT_EQ(*r.percent, percent_of(*r.done, size));
    EXPECT_EQ(r.total, static_cast<std::int64_t>(size));
    previous_done = *r.done;
  }
  EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(size));
  EXPECT_EQ(reports.back().percent, 100);
}

// The emulator with its sample seed, and a client signed in with an emulator token.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APS_API_ORIGIN", emulator.origin());
    auto store = std::make_shared<MemoryTokenStore>();
    store->save(testing::emulator_token_record(emulator, "upload-test-client").to_json());
    auth = std::make_unique<AuthSessionService>(
        "upload-test-client", "http://localhost:1/", "data:read data:write data:create", store,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    client = std::make_unique<testing::ApsParts>(*auth,
                                         std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT));

    const Json existing = emulator.item("Tower Architecture.ifc");
    project_id = existing.at("project_id").get<std::string>();
    folder_id = existing.at("folder_id").get<std::string>();
    existing_item_id = existing.at("id").get<std::string>();
    emulator.clear_requests();
  }

  Json upload(const fs::path& local, const std::optional<std::string>& display_name = {},
              testing::ApsParts* with = nullptr) {
    return (with ? *with : *client).uploads.upload_file_to_folder(
        project_id, folder_id, local, display_name,
        [this](const TransferReport& report) {
          reports.push_back({report.name, report.percent, report.done, report.total});
        })
        .to_json();
  }

  // A client of its own: `connections` parts at once (the fixture's sends the default 4).
  std::unique_ptr<testing::ApsParts> client_with(int connections,
                                         std::shared_ptr<HttpTransport> transport = nullptr,
                                         ApsSession::TransferOptions options = {}) {
    if (!transport) transport = std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT);
    options.connections = connections;
    return std::make_unique<testing::ApsParts>(*auth, std::move(transport), std::move(options));
  }

  Json requests_to(const std::string& fragment, const std::string& method = "") {
    return emulator.requests_to(fragment, method);
  }

  std::vector<std::uint64_t> put_sizes() {
    std::vector<std::uint64_t> sizes;
    for (const Json& put : requests_to("/__signed/upload/", "PUT")) {
      sizes.push_back(put["body_size"].get<std::uint64_t>());
    }
    return sizes;
  }

  // The stored versions of the item, oldest first.
  Json versions_of(const std::string& item_id) {
    const Json state = emulator.state();
    for (const Json& item : state["items"]) {
      if (item["id"] == item_id) return item["versions"];
    }
    return nullptr;
  }

  testing::TempDir dir;
  testing::EmulatorProcess emulator;
  testing::ScopedEnv env;
  std::unique_ptr<AuthSessionService> auth;
  std::unique_ptr<testing::ApsParts> client;
  std::string project_id, folder_id, existing_item_id;
  std::vector<ReportCall> reports;
};

TEST_F(UploadTest, EmptyFileGoesAsOneEmptyPartAndBecomesANewItem) {
  const fs::path local = dir.path() / "empty.ifc";
  write_sized_file(local, 0);

  const Json record = upload(local);

  const Json urls = requests_to("/signeds3upload", "GET");
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0]["query"], "minutesExpiration=10&firstPart=1&parts=1");
  EXPECT_EQ(urls[0]["headers"]["authorization"], "Bearer <redacted>");
  EXPECT_EQ(put_sizes(), std::vector<std::uint64_t>{0});
  // However often the window was served, it showed the one figure.
  ASSERT_FALSE(reports.empty());
  for (const ReportCall& r : reports) EXPECT_EQ(r, (ReportCall{"empty.ifc", 100, 0, 0}));
  EXPECT_EQ(requests_to("/signeds3upload", "POST").size(), 1u);
  EXPECT_EQ(requests_to("/items", "POST").size(), 1u);
  EXPECT_TRUE(requests_to("/versions", "POST").empty());

  EXPECT_NE(record["item_id"], existing_item_id);
  EXPECT_EQ(record["display_name"], "empty.ifc");
  EXPECT_EQ(record["version_number"], 1);
  const Json versions = versions_of(record["item_id"].get<std::string>());
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["id"], record["version_id"]);
  EXPECT_EQ(versions[0]["size"], 0);
}

TEST_F(UploadTest, PartsFollowThePlanInBatchesOfFive) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> queries;  // of the URL requests, uploadKey value masked
    std::vector<std::uint64_t> puts;
  };
  const std::vector<Case> cases = {
      {PART, {"minutesExpiration=10&firstPart=1&parts=1"}, {PART}},
      {PART + 1, {"minutesExpiration=10&firstPart=1&parts=2"}, {PART, 1}},
      {5 * PART + 1,
       {"minutesExpiration=10&firstPart=1&parts=5",
        "minutesExpiration=10&firstPart=6&parts=1&uploadKey=KEY"},
       {PART, PART, PART, PART, PART, 1}},
  };
  for (int connections : {1, 4}) {
  const auto sender = client_with(connections);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(connections) + " at once");
    emulator.clear_requests();
    reports.clear();
    const fs::path local = dir.path() / ("parts-" + std::to_string(c.size) + ".bin");
    write_sized_file(local, c.size);

    const Json record = upload(local, "Tower Architecture.ifc", sender.get());

    std::vector<std::string> queries;
    std::string first_key;
    for (const Json& r : requests_to("/signeds3upload", "GET")) {
      std::string query = r["query"].get<std::string>();
      const auto key = query.find("&uploadKey=");
      if (key != std::string::npos) query = query.substr(0, key) + "&uploadKey=KEY";
      queries.push_back(query);
    }
    EXPECT_EQ(queries, c.queries);
    std::vector<std::uint64_t> sizes = put_sizes();
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, c.puts);
    for (const ReportCall& r : reports) EXPECT_EQ(r.name, local.filename().string());
    expect_progress_goes_forward(reports, c.size);
    for (const Json& put : requests_to("/__signed/upload/", "PUT")) {
      EXPECT_FALSE(put["headers"].contains("authorization"));
      EXPECT_EQ(put["headers"]["content-type"], "application/octet-stream");
    }
    const Json complete = requests_to("/signeds3upload", "POST");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["status"], 200);  // the emulator accepts only one upload session
    EXPECT_EQ(complete[0]["headers"]["content-type"], "application/json");

    // A new version of the existing item, whose stored object holds the whole file.
    EXPECT_EQ(record["item_id"], existing_item_id);
    EXPECT_EQ(record["display_name"], "Tower Architecture.ifc");
    const Json versions = versions_of(existing_item_id);
    EXPECT_EQ(versions.back()["id"], record["version_id"]);
    EXPECT_EQ(versions.back()["size"], c.size);
    EXPECT_EQ(record["version_number"], versions.back()["number"]);
  }
  }
}

TEST_F(UploadTest, AnswersWithFewerOrMoreUrlsThanAskedForStillSendEachPartOnce) {
  const fs::path local = dir.path() / "six-parts.ifc";
  write_sized_file(local, 5 * PART + 1);
  const std::string content = testing::read_file(local);
  struct Case {
    std::string name;
    int urls_delta;                    // of the first answer only
    std::vector<std::string> queries;  // of the URL requests, uploadKey value masked
  };
  const std::vector<Case> cases = {
      // Three URLs for five parts: the next batch starts at part 4, under the first key.
      {"two fewer",
       -2,
       {"minutesExpiration=10&firstPart=1&parts=5",
        "minutesExpiration=10&firstPart=4&parts=3&uploadKey=KEY"}},
      // Six URLs: the sixth part goes without a second request.
      {"one more", 1, {"minutesExpiration=10&firstPart=1&parts=5"}},
      // Seven URLs: the seventh stays unused.
      {"two more", 2, {"minutesExpiration=10&firstPart=1&parts=5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator.clear_requests();
    reports.clear();
    emulator.add_fault(
        {{"method", "GET"}, {"path", "/signeds3upload"}, {"urls_delta", c.urls_delta}});

    const Json record = upload(local, "extra-and-missing-" + c.name + ".ifc");

    std::vector<std::string> queries;
    for (const Json& r : requests_to("/signeds3upload", "GET")) {
      std::string query = r["query"].get<std::string>();
      const auto key = query.find("&uploadKey=");
      if (key != std::string::npos) {
        EXPECT_GT(query.size(), key + 11) << "blank uploadKey";
        query = query.substr(0, key) + "&uploadKey=KEY";
      }
      queries.push_back(query);
    }
    EXPECT_EQ(queries, c.queries);
    // Each part once, each to a URL of its own.
    std::vector<std::uint64_t> sizes = put_sizes();
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{PART, PART, PART, PART, PART, 1}));
    std::set<std::string> put_paths;
    for (const Json& put : requests_to("/__signed/upload/", "PUT")) {
      EXPECT_EQ(put["status"], 200);
      put_paths.insert(put["path"].get<std::string>());
    }
    EXPECT_EQ(put_paths.size(), 6u);
    expect_progress_goes_forward(reports, 5 * PART + 1);
    const Json complete = requests_to("/signeds3upload", "POST");
    ASSERT_EQ(complete.size(), 1u);
    ASSERT_EQ(complete[0]["status"], 200);

    // The object the service assembled from the parts of one upload key is the file.
    const Json versions = versions_of(record["item_id"].get<std::string>());
    ASSERT_EQ(versions.size(), 1u);
    const fs::path fetched = dir.path() / ("fetched-" + std::to_string(c.urls_delta));
    client->downloads.download_storage_to_file(versions[0]["storage_id"].get<std::string>(), fetched);
    EXPECT_TRUE(testing::read_file(fetched) == content) << "the stored object differs";
  }
}

TEST_F(UploadTest, TheFirstUploadKeyIsKeptAndAMissingOneIsLookedForInTheNextAnswer) {
  const fs::path local = dir.path() / "six-parts.ifc";
  write_sized_file(local, 5 * PART + 1);

  // Only the first answer lacks the key: the second request goes without one.
  emulator.add_fault({{"method", "GET"}, {"path", "/signeds3upload"}, {"omit", {"uploadKey"}}});
  upload(local);
  const Json urls = requests_to("/signeds3upload", "GET");
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1]["query"], "minutesExpiration=10&firstPart=6&parts=1");
  EXPECT_EQ(requests_to("/signeds3upload", "POST").size(), 1u);

  // No answer has one: every part goes, then the upload fails without a completion.
  emulator.clear_requests();
  emulator.add_fault({{"method", "GET"},
                      {"path", "/signeds3upload"},
                      {"omit", {"uploadKey"}},
                      {"count", nullptr}});
  try {
    upload(local);
    ADD_FAILURE() << "uploaded without an upload key";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message, "Upload did not return an upload key.");
  }
  EXPECT_EQ(put_sizes().size(), 6u);
  EXPECT_TRUE(requests_to("/signeds3upload", "POST").empty());
  EXPECT_TRUE(requests_to("/items", "POST").empty());
  EXPECT_TRUE(requests_to("/versions", "POST").empty());
}

// Every try gets the fault: a broken answer is tried again first, and what stands at the end
// names the request.
TEST_F(UploadTest, AnswersWithoutWhatTheUploadNeedsFailItWithTheirMessages) {
  const fs::path local = dir.path() / "model.ifc";
  write_sized_file(local, 1000);
  RetryPolicy no_wait;
  no_wait.sleep = [](std::chrono::milliseconds) {};
  testing::ApsParts patient(*auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), no_wait);
  struct Case {
    std::string name;
    Json fault;
    std::string message;
  };
  const std::string no_urls =
      "The service's answer to the upload URL request was cut off or malformed (it lists no "
      "upload URLs).";
  const std::vector<Case> cases = {
      {"no urls", {{"method", "GET"}, {"path", "/signeds3upload"}, {"omit", {"urls"}}}, no_urls},
      {"empty urls",
       {{"method", "GET"},
        {"path", "/signeds3upload"},
        {"status", 200},
        {"body", R"({"uploadKey": "k", "urls": []})"}},
       no_urls},
      {"no storage id",
       {{"method", "POST"}, {"path", "/storage"}, {"omit", {"data.id"}}},
       "The service's answer to the storage create was cut off or malformed (missing member "
       "'data.id')."},
      {"part refused",
       {{"method", "PUT"},
        {"path", "/__signed/upload/"},
        {"status", 403},
        {"content_type", "application/xml"},
        {"body", "\n <Error><Code>AccessDenied</Code></Error>\n"}},
       "<Error><Code>AccessDenied</Code></Error>"},
      {"completion refused with an empty body",
       {{"method", "POST"}, {"path", "/signeds3upload"}, {"status", 409}, {"body", ""}},
       "The service refused to complete the upload: it answered with status 409 and no reason."},
      {"completion refused with a reason",
       {{"method", "POST"},
        {"path", "/signeds3upload"},
        {"status", 400},
        {"body", R"({"reason":"Invalid uploadKey"})"}},
       "The service refused to complete the upload: Invalid uploadKey."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator.clear_faults();
    emulator.clear_requests();
    Json fault = c.fault;
    fault["count"] = nullptr;
    emulator.add_fault(fault);
    try {
      upload(local, {}, &patient);
      ADD_FAILURE() << "uploaded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Nothing refers to a stored object that did not complete.
    EXPECT_TRUE(requests_to("/items", "POST").empty());
    EXPECT_TRUE(requests_to("/versions", "POST").empty());
  }
  EXPECT_EQ(testing::read_file(local).size(), 1000u);
}

TEST_F(UploadTest, TheSameNameIsFoundByUnicodeLowerCasingNotByFolding) {
  const fs::path local = dir.path() / "local name.bin";
  write_sized_file(local, 10);

  // Differs only in case from the seeded item: a new version of it, under the name sent.
  const Json version = upload(local, "TOWER architecture.IFC");
  EXPECT_EQ(version["item_id"], existing_item_id);
  EXPECT_EQ(version["display_name"], "TOWER architecture.IFC");
  EXPECT_EQ(requests_to("/versions", "POST").size(), 1u);
  const Json listing = requests_to("/folders/", "GET");
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing[0]["query"], "filter%5Btype%5D=items&page%5Blimit%5D=200");

  // straße and STRASSE fold alike but do not lower-case alike: two items.
  const Json first = upload(local, "Straße.ifc");
  const Json second = upload(local, "STRASSE.ifc");
  EXPECT_NE(first["item_id"], existing_item_id);
  EXPECT_NE(second["item_id"], first["item_id"]);
  EXPECT_EQ(second["version_number"], 1);
  // Lower-casing does match straße with STRAßE.
  const Json third = upload(local, "STRAßE.IFC");
  EXPECT_EQ(third["item_id"], first["item_id"]);
  EXPECT_EQ(versions_of(first["item_id"].get<std::string>()).size(), 2u);
}

// A file named on macOS arrives decomposed; the item of the same name, composed, gets its new
// version under its own spelling instead of a second item that looks the same.
TEST_F(UploadTest, ADecomposedNameIsTheComposedItemsNameAndKeepsItsSpelling) {
  const fs::path local = dir.path() / "local name.bin";
  write_sized_file(local, 10);
  const std::string composed = "Fa\u00e7ade.ifc", decomposed = "Fac\u0327ade.ifc";
  const Json first = upload(local, composed);
  const Json second = upload(local, decomposed);
  EXPECT_EQ(second["item_id"], first["item_id"]);
  EXPECT_EQ(second["display_name"], composed);
  EXPECT_EQ(second["version_number"], 2);
  EXPECT_EQ(requests_to("/items", "POST").size(), 1u);
  EXPECT_EQ(requests_to("/versions", "POST").size(), 1u);
  const Json versions = versions_of(first["item_id"].get<std::string>());
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1]["name"], composed);
}

// One part at a time, where the file is read part by part as it is sent.
TEST_F(UploadTest, AFileThatChangesSizeDuringTheUploadKeepsToThePlan) {
  const auto sequential = client_with(1);
  struct Case {
    std::string name;
    std::uint64_t after_first_part;  // the file's new size once the first part is sent
    std::vector<std::uint64_t> puts;
    int last_percent;
  };
  const std::vector<Case> cases = {
      // Three parts planned; the file ends after the first: no further part and no further URLs.
      {"shrunk", PART, {PART}, 41},
      // Grown: still three parts, each full, and the percent stops at 100.
      {"grown", 8 * PART, {PART, PART, PART}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator.clear_requests();
    const fs::path local = dir.path() / (c.name + ".ifc");
    write_sized_file(local, 12 * 1024 * 1024);
    std::vector<int> percents;
    const Json record = sequential->uploads.upload_file_to_folder(
        project_id, folder_id, local, std::nullopt,
        [&](const TransferReport& report) {
          if (percents.empty()) fs::resize_file(local, c.after_first_part);
          percents.push_back(report.percent.value_or(-1));
        })
            .to_json();
    EXPECT_EQ(put_sizes(), c.puts);
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), c.last_percent);
    const Json urls = requests_to("/signeds3upload", "GET");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0]["query"], "minutesExpiration=10&firstPart=1&parts=3");
    std::uint64_t sent = 0;
    for (std::uint64_t n : c.puts) sent += n;
    EXPECT_EQ(versions_of(record["item_id"].get<std::string>())[0]["size"], sent);
  }
}

// Parts in flight at once are read before any of them is answered. The file shrinks while the
// store holds the first four: what they carry is no state of the file any more.
TEST_F(UploadTest, AFileThatShrinksDuringAParallelUploadFailsAndCompletesNothing) {
  const fs::path local = dir.path() / "shrinks.ifc";
  write_sized_file(local, 6 * PART);
  emulator.add_fault(
      {{"method", "PUT"}, {"path", "/__signed/upload/"}, {"count", 4}, {"hold", true}});
  auto shrink = std::async(std::launch::async, [&] {
    try {
      emulator.wait_until_held(4);
      fs::resize_file(local, PART + 1);
    } catch (...) {
      emulator.release();
      throw;
    }
    emulator.release();
  });
  try {
    upload(local, "shrinks.ifc");
    ADD_FAILURE() << "uploaded";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message, "Local file '" + local.string() + "' changed while it was uploaded.");
  }
  shrink.get();
  EXPECT_EQ(put_sizes(), std::vector<std::uint64_t>(4, PART));
  EXPECT_TRUE(requests_to("/signeds3upload", "POST").empty());
  EXPECT_TRUE(requests_to("/items", "POST").empty());
  EXPECT_TRUE(requests_to("/versions", "POST").empty());
}

TEST_F(UploadTest, AbbreviatedCreateAnswersAreCompletedByReadingBackOrKeptWhenThatFails) {
  emulator.set_config({{"create_answers", "abbreviated"}});
  // Reads fail on every try, with no wait between them.
  const Json read_version_fails = {{"method", "GET"},  {"path", "/versions/"},
                                   {"status", 503},    {"body", "busy"},
                                   {"count", nullptr}, {"retry_after", "0"}};
  const Json read_item_fails = {{"method", "GET"},  {"path", "/items/"},
                                {"status", 503},    {"body", "busy"},
                                {"count", nullptr}, {"retry_after", "0"}};
  const Json no_version = {{"method", "POST"}, {"path", "/items"}, {"omit", {"included"}}};
  struct Case {
    std::string name, display_name;
    std::vector<Json> faults;
    // What the record holds beyond its ids: everything the version says, or only what the
    // create answer gave (for a new item its defaults, and version "1" when none was named).
    bool complete;
    bool provisional_id = false;
  };
  const std::vector<Case> cases = {
      {"new item", "Fresh 1.ifc", {}, true},
      {"new item, read fails", "Fresh 2.ifc", {read_version_fails}, false},
      {"new item naming no version", "Fresh 3.ifc", {no_version}, true},
      {"new item naming no version, read fails",
       "Fresh 4.ifc",
       {no_version, read_item_fails},
       false,
       true},
      {"new version", "Tower Architecture.ifc", {}, true},
      {"new version, read fails", "Tower Architecture.ifc", {read_version_fails}, false},
  };
  const fs::path local = dir.path() / "local.ifc";
  write_sized_file(local, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Json& fault : c.faults) emulator.add_fault(fault);
    ::testing::internal::CaptureStderr();
    const Json record = upload(local, c.display_name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    emulator.clear_faults();

    const bool new_item = c.display_name != "Tower Architecture.ifc";
    const Json versions = versions_of(record["item_id"].get<std::string>());
    const Json& version = versions.back();
    Json expected = {{"item_id", record["item_id"]},
                     {"version_id", c.provisional_id ? Json("1") : version["id"]},
                     {"display_name", c.display_name},
                     {"version_number", version["number"]},
                     {"last_modified_time_utc", version["create_time"]},
                     {"last_modified_user_name", version["user_name"]}};
    if (!c.complete) {
      expected["version_number"] = new_item ? Json(1) : Json(nullptr);
      expected["last_modified_time_utc"] = nullptr;
      expected["last_modified_user_name"] = nullptr;
    }
    EXPECT_EQ(record.dump(), expected.dump());
    EXPECT_EQ(new_item, record["item_id"] != existing_item_id);
    EXPECT_EQ(err.find(" failed: busy\n") != std::string::npos, !c.complete) << err;
  }
}

// Wraps the program's transport and every one made from it: counts the part PUTs in flight
// across them, and holds the first `gate` of them until that many are in flight at once. Parts
// sent one after another never meet there; the wait then gives up after a minute and the
// count tells.
class MeetingTransport : public HttpTransport {
 public:
  struct Meeting {
    std::mutex mutex;
    std::condition_variable all_here;
    int gate = 0, arrived = 0, in_flight = 0, most = 0;
    std::set<const HttpTransport*> senders;  // of part PUTs
  };
  explicit MeetingTransport(std::shared_ptr<Meeting> meeting)
      : meeting_(std::move(meeting)),
        inner_(std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT)) {}

  HttpResponse perform(const HttpRequest& request) override {
    if (request.method != "PUT") return inner_->perform(request);
    {
      std::unique_lock lock(meeting_->mutex);
      meeting_->senders.insert(this);
      meeting_->most = std::max(meeting_->most, ++meeting_->in_flight);
      if (++meeting_->arrived <= meeting_->gate) {
        meeting_->all_here.notify_all();
        meeting_->all_here.wait_for(lock, std::chrono::minutes(1),
                                    [this] { return meeting_->arrived >= meeting_->gate; });
      }
    }
    struct Leave {
      Meeting& meeting;
      ~Leave() {
        std::lock_guard lock(meeting.mutex);
        --meeting.in_flight;
      }
    } leave{*meeting_};
    return inner_->perform(request);
  }
  std::shared_ptr<HttpTransport> another() const override {
    return std::make_shared<MeetingTransport>(meeting_);
  }

 private:
  std::shared_ptr<Meeting> meeting_;
  std::shared_ptr<HttpTransport> inner_;
};

TEST_F(UploadTest, SixPartsWithFourInFlightLandByteForByteEachOnItsOwnUrlWithOneCompletion) {
  const fs::path local = dir.path() / "six.ifc";
  write_sized_file(local, 5 * PART + 1);
  auto meeting = std::make_shared<MeetingTransport::Meeting>();
  meeting->gate = 4;
  const auto parallel = client_with(4, std::make_shared<MeetingTransport>(meeting));

  const Json record = upload(local, "six in flight.ifc", parallel.get());

  // Four parts were in flight at once, never more, each over a connection of its own.
  EXPECT_EQ(meeting->most, 4);
  EXPECT_EQ(meeting->senders.size(), 4u);
  // The URLs came in batches of five under one key, the second asked for while parts went.
  std::vector<std::string> queries;
  for (const Json& r : requests_to("/signeds3upload", "GET")) {
    queries.push_back(r["query"].get<std::string>().substr(0, 43));
  }
  EXPECT_EQ(queries, (std::vector<std::string>{"minutesExpiration=10&firstPart=1&parts=5",
                                               "minutesExpiration=10&firstPart=6&parts=1&up"}));
  // Six PUTs to six URLs, and the completion only after the last of them.
  const Json log = emulator.requests();
  std::set<std::string> put_paths;
  std::size_t last_put = 0, completion = 0, completions = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const std::string path = log[i]["path"].get<std::string>();
    if (log[i]["method"] == "PUT" && path.find("/__signed/upload/") != std::string::npos) {
      EXPECT_EQ(log[i]["status"], 200);
      put_paths.insert(path);
      last_put = i;
    }
    if (log[i]["method"] == "POST" && path.find("/signeds3upload") != std::string::npos) {
      completion = i;
      ++completions;
    }
  }
  EXPECT_EQ(put_paths.size(), 6u);
  EXPECT_EQ(completions, 1u);
  EXPECT_GT(completion, last_put);
  expect_progress_goes_forward(reports, 5 * PART + 1);

  // Each part went to the URL listed for its number: the object assembled by number is the file.
  const Json versions = versions_of(record["item_id"].get<std::string>());
  ASSERT_EQ(versions.size(), 1u);
  const fs::path fetched = dir.path() / "six.fetched";
  client->downloads.download_storage_to_file(versions[0]["storage_id"].get<std::string>(), fetched);
  EXPECT_TRUE(testing::read_file(fetched) == testing::read_file(local)) << "the object differs";
}

TEST_F(UploadTest, APartFailingMidWayStopsTheUploadAndCompletesNothing) {
  const fs::path local = dir.path() / "six.ifc";
  write_sized_file(local, 5 * PART + 1);
  // The third part to arrive is refused, whichever it is; the two before it and those after it
  // are taken.
  emulator.add_fault({{"method", "PUT"}, {"path", "/__signed/upload/"}, {"count", 2}});
  emulator.add_fault({{"method", "PUT"},
                      {"path", "/__signed/upload/"},
                      {"status", 403},
                      {"content_type", "application/xml"},
                      {"body", "<Error><Code>AccessDenied</Code></Error>"}});
  try {
    upload(local, "fails midway.ifc");
    ADD_FAILURE() << "uploaded";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message, "<Error><Code>AccessDenied</Code></Error>");
  }
  std::size_t refused = 0;
  for (const Json& put : requests_to("/__signed/upload/", "PUT")) refused += put["status"] == 403;
  EXPECT_EQ(refused, 1u);
  EXPECT_TRUE(requests_to("/signeds3upload", "POST").empty());
  EXPECT_TRUE(requests_to("/items", "POST").empty());
  EXPECT_TRUE(requests_to("/versions", "POST").empty());
}

TEST_F(UploadTest, AUrlThatExpiredMeanwhileIsAskedForAgainAndThePartSentOnIt) {
  const fs::path local = dir.path() / "six.ifc";
  write_sized_file(local, 5 * PART + 1);
  // While it ticks, every reading of the clock is ten minutes on from the last: each URL is
  // found out of date by the time its part's answer arrives.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);  // minutes since the start
  auto ticking = std::make_shared<std::atomic<bool>>(true);
  ApsSession::TransferOptions options;
  options.clock = [now, ticking] {
    const std::int64_t minutes = *ticking ? now->fetch_add(10) + 10 : now->load();
    return SleepCountingClock::time_point(std::chrono::minutes(minutes));
  };
  const auto aged = client_with(4, nullptr, options);

  // The sixth part to arrive, whichever it is, is refused as the store refuses an expired URL.
  emulator.add_fault({{"method", "PUT"}, {"path", "/__signed/upload/"}, {"count", 5}});
  emulator.add_fault({{"method", "PUT"},
                      {"path", "/__signed/upload/"},
                      {"status", 403},
                      {"content_type", "application/xml"},
                      {"body",
                       "<Error><Code>AccessDenied</Code><Message>Request has "
                       "expired</Message></Error>"}});
  const Json record = upload(local, "expired meanwhile.ifc", aged.get());

  // One URL asked for again, for the refused part, under the upload's key.
  const Json urls = requests_to("/signeds3upload", "GET");
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_NE(urls[2]["query"].get<std::string>().find("&parts=1&uploadKey="), std::string::npos)
      << urls.dump();
  std::size_t refused = 0;
  for (const Json& put : requests_to("/__signed/upload/", "PUT")) refused += put["status"] == 403;
  EXPECT_EQ(refused, 1u);
  const Json versions = versions_of(record["item_id"].get<std::string>());
  ASSERT_EQ(versions.size(), 1u);
  const fs::path fetched = dir.path() / "expired.fetched";
  client->downloads.download_storage_to_file(versions[0]["storage_id"].get<std::string>(), fetched);
  EXPECT_TRUE(testing::read_file(fetched) == testing::read_file(local)) << "the object differs";

  // A URL refused before its time is refused for good, as before.
  *ticking = false;
  emulator.clear_requests();
  emulator.add_fault({{"method", "PUT"},
                      {"path", "/__signed/upload/"},
                      {"status", 403},
                      {"body", "<Error><Code>AccessDenied</Code></Error>"}});
  EXPECT_THROW(upload(local, "refused fresh.ifc", aged.get()), RpcError);
  EXPECT_EQ(requests_to("/signeds3upload", "GET").size(), 2u);
  EXPECT_TRUE(requests_to("/signeds3upload", "POST").empty());
}

// The access token runs out in the middle of a multipart upload: once while the second batch of
// part URLs is asked for, once as the completion is sent. Each time the service's 401 brings one
// refresh and the same request again, and the upload ends with one version holding the file.
TEST_F(UploadTest, ATokenThatExpiresBetweenBatchesAndBeforeTheCompletionIsRefreshedOnceEach) {
  const fs::path local = dir.path() / "six.ifc";
  write_sized_file(local, 5 * PART + 1);
  // The first batch's URLs go through; the second batch's request and the completion are held
  // until the test has expired every access token the service gave.
  emulator.add_fault({{"method", "GET"}, {"path", "/signeds3upload"}, {"count", 1}});
  emulator.add_fault({{"method", "GET"}, {"path", "/signeds3upload"}, {"hold", true}});
  emulator.add_fault({{"method", "POST"}, {"path", "/signeds3upload"}, {"hold", true}});
  auto pushed = std::async(std::launch::async, [&] { return upload(local, "expiring.ifc"); });
  testing::HoldWatcher watcher(emulator);
  for (const char* held : {"the second batch of URLs", "the completion"}) {
    SCOPED_TRACE(held);
    // The one fault left names the request to be held next: the earlier one has arrived.
    while (emulator.faults().size() > (std::string(held) == "the completion" ? 0u : 1u) &&
           pushed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An upload that already ended (failed) holds nothing: its failure shows below.
    if (pushed.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    emulator.wait_until_held(1);
    emulator.expire_tokens();
    emulator.release();
  }
  const Json record = pushed.get();
  EXPECT_TRUE(watcher.done());

  std::vector<std::string> refused;
  for (const Json& r : emulator.requests()) {
    if (r["status"] == 401) refused.push_back(r["method"].get<std::string>() + " " +
                                              r["path"].get<std::string>().substr(
                                                  r["path"].get<std::string>().rfind('/')));
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"GET /signeds3upload", "POST /signeds3upload"}));
  EXPECT_EQ(emulator.requests_to("/authentication/v2/token", "POST").size(), 2u);
  const Json completions = requests_to("/signeds3upload", "POST");
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1]["status"], 200);
  const Json versions = versions_of(record["item_id"].get<std::string>());
  ASSERT_EQ(versions.size(), 1u);
  const fs::path fetched = dir.path() / "expiring.fetched";
  client->downloads.download_storage_to_file(versions[0]["storage_id"].get<std::string>(), fetched);
  EXPECT_TRUE(testing::read_file(fetched) == testing::read_file(local)) << "the object differs";
}

TEST(PartPlans, FiveMebibytePartsUpToTenThousandThenTheSmallestWholeMebibyteThatFits) {
  constexpr std::uint64_t MIB = 1 << 20;
  struct Case {
    std::uint64_t size, part_size, parts;
  };
  const std::vector<Case> cases = {
      {0, PART, 1},
      {1, PART, 1},
      {PART, PART, 1},
      {PART + 1, PART, 2},
      {10000 * PART, PART, 10000},
      // One byte more than 10,000 parts of 5 MiB hold: 6 MiB parts.
      {10000 * PART + 1, 6 * MIB, 8334},
      {10000 * 6 * MIB, 6 * MIB, 10000},
      {10000 * 6 * MIB + 1, 7 * MIB, 8572},
      // The largest object the store takes, 5 TiB.
      {5 * (MIB << 20), 525 * MIB, 9987},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const ApsUploads::PartPlan plan = ApsUploads::plan_parts(c.size);
    EXPECT_EQ(plan.part_size, c.part_size);
    EXPECT_EQ(plan.parts, c.parts);
  }
  // Every plan covers its file in at most 10,000 parts, none of them empty but an empty file's,
  // and one MiB less per part would not fit.
  for (std::uint64_t size = 10000 * PART - 3 * MIB; size < 10000 * 40 * MIB;
       size += 7 * 10000 * MIB + 12345) {
    const ApsUploads::PartPlan plan = ApsUploads::plan_parts(size);
    EXPECT_LE(plan.parts, 10000u) << size;
    EXPECT_GE(plan.parts * plan.part_size, size) << size;
    EXPECT_LT((plan.parts - 1) * plan.part_size, size) << size;
    EXPECT_EQ(plan.part_size % MIB, 0u) << size;
    if (plan.part_size > PART) {
      EXPECT_GT(size, 10000 * (plan.part_size - MIB)) << size;
    }
  }
}

// The exception a progress window raises when its Cancel is pressed, as far as the client knows.
struct CancelledByUser : std::runtime_error {
  CancelledByUser() : std::runtime_error("Cancelled by the user.") {}
};

TEST_F(UploadTest, AFileBeyondTenThousandPartsGoesInLargerPartsAndTheCallsStopEndsIt) {
  // Sparse: 48.8 GiB of zeros that take no disk, and parts whose bodies the emulator drops.
  const fs::path local = dir.path() / "huge.ifc";
  write_sized_file(local, 0);
  const std::uint64_t size = 10000 * PART + 1;
  fs::resize_file(local, size);
  emulator.set_config({{"discard_part_bodies", true}});

  // The window's Cancel: the call's stop, set at the first report that shows bytes.
  CallStop stop;
  client->session.use_stop(&stop);
  std::vector<ReportCall> seen;
  try {
    client->uploads.upload_file_to_folder(project_id, folder_id, local, std::nullopt,
                                  [&](const TransferReport& report) {
                                    if (report.done.value_or(0) == 0) return;
                                    seen.push_back(
                                        {report.name, report.percent, report.done, report.total});
                                    stop.stop(std::make_exception_ptr(CancelledByUser()));
                                  });
    ADD_FAILURE() << "went on after the stop";
  } catch (const CancelledByUser& e) {
    EXPECT_STREQ(e.what(), "Cancelled by the user.");
  }
  client->session.use_stop(nullptr);
  // The first report with bytes came while the first parts went, of at most four whole 6 MiB
  // parts; nothing came after the stop: no completion, and of the 10,000 parts only those the
  // four workers had started or took from their queue of five before the stop reached them.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "huge.ifc");
  EXPECT_EQ(seen[0].percent, 0);
  EXPECT_GT(seen[0].done.value_or(0), 0);
  EXPECT_LE(seen[0].done.value_or(0), 4 * (6 << 20));
  EXPECT_EQ(seen[0].total, static_cast<std::int64_t>(size));
  const Json urls = requests_to("/signeds3upload", "GET");
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls[0]["query"], "minutesExpiration=10&firstPart=1&parts=5");
  const Json puts = requests_to("/__signed/upload/", "PUT");
  EXPECT_GE(puts.size(), 1u);
  EXPECT_LE(puts.size(), 4u + ApsUploads::UPLOAD_URLS_PER_REQUEST);
  for (const Json& put : puts) {
    if (put["status"] == 200) {
      EXPECT_EQ(put["body_size"], 6 << 20);
    }
  }
  EXPECT_TRUE(requests_to("/signeds3upload", "POST").empty());
  EXPECT_TRUE(requests_to("/items", "POST").empty());
  EXPECT_TRUE(requests_to("/versions", "POST").empty());
}

TEST_F(UploadTest, ACancelAfterTheLastPartsReportIsSeenBeforeTheCompletion) {
  // The user clicks Cancel once the window shows the part's bytes sent, while the service still
  // holds the part; its answer then comes at once: the window is asked once more before the
  // completion, and nothing is made. Held until the click, the answer leaves no report of the
  // window's pace between the click and the completion.
  const fs::path local = dir.path() / "one.ifc";
  constexpr std::int64_t kSize = 1000;
  write_sized_file(local, kSize);
  emulator.add_fault({{"method", "PUT"}, {"path", "/__signed/upload/"}, {"hold", true}});
  testing::HoldWatcher watcher(emulator);
  CallStop stop;
  client->session.use_stop(&stop);
  bool clicked = false, cancelled = false;
  try {
    client->uploads.upload_file_to_folder(project_id, folder_id, local, std::nullopt,
                                  [&](const TransferReport& report) {
                                    if (report.done.value_or(0) == 0) return;
                                    if (clicked) {
                                      if (report.done != kSize) return;
                                      cancelled = true;
                                      stop.stop(std::make_exception_ptr(CancelledByUser()));
                                      return;
                                    }
                                    if (emulator.admin("GET", "held").at("held") != 1) return;
                                    clicked = true;
                                    emulator.release();
                                  });
    ADD_FAILURE() << "completed after Cancel";
  } catch (const CancelledByUser&) {
  }
  client->session.use_stop(nullptr);
  EXPECT_TRUE(watcher.done()) << "the upload waited a minute for the held part";
  EXPECT_TRUE(clicked) << "no report showed the part's bytes while the part was held";
  EXPECT_TRUE(cancelled) << "no report showed every byte once the part was confirmed";
  EXPECT_EQ(requests_to("/__signed/upload/", "PUT").size(), 1u);
  EXPECT_TRUE(requests_to("/signeds3upload", "POST").empty());
  EXPECT_TRUE(requests_to("/items", "POST").empty());
  EXPECT_TRUE(requests_to("/versions", "POST").empty());
}

TEST_F(UploadTest, TheFiguresCountWhatTheStoreTookAndNameTheStepsAfterTheParts) {
  // Two parts, one at a time; the store holds each part before it reads it, until the window
  // has shown what curl sent of it. The small last part is sent whole while held: the figures
  // still stop short of its end until the store confirms it.
  const fs::path local = dir.path() / "two parts.ifc";
  constexpr auto kPart = static_cast<std::int64_t>(PART);
  constexpr std::int64_t kSize = kPart + 1000;
  write_sized_file(local, kSize);
  const auto sequential = client_with(1);
  emulator.add_fault(
      {{"method", "PUT"}, {"path", "/__signed/upload/"}, {"hold", true}, {"count", nullptr}});
  testing::HoldWatcher watcher(emulator);
  std::vector<TransferReport> seen, while_held;
  const Json record =
      sequential->uploads
          .upload_file_to_folder(
              project_id, folder_id, local, std::nullopt,
              [&](const TransferReport& report) {
                seen.push_back(report);
                if (report.phase != TransferPhase::transferring) return;
                // One report per held part: the first that shows bytes of it.
                const auto part = static_cast<std::size_t>(report.parts_done);
                if (while_held.size() != part || report.done.value_or(0) <= report.parts_done * kPart) {
                  return;
                }
                if (emulator.admin("GET", "held").at("held") != 1) return;
                while_held.push_back(report);
                emulator.release();
              })
          .to_json();
  EXPECT_TRUE(watcher.done()) << "a part waited a minute for its release";
  ASSERT_EQ(while_held.size(), 2u);
  const std::int64_t part_ends[] = {kPart, kSize};
  for (std::size_t i = 0; i < while_held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(while_held[i].parts, 2);
    EXPECT_LT(while_held[i].done.value_or(0), part_ends[i]) << "counted before the store took it";
    EXPECT_LT(while_held[i].percent.value_or(100), 100);
  }
  // 100 % only with both parts confirmed; then the steps after the parts, in order.
  ASSERT_GE(seen.size(), 4u);
  for (const TransferReport& report : seen) {
    if (report.percent == 100) {
      EXPECT_EQ(report.parts_done, 2);
    }
    if (report.phase == TransferPhase::starting) {
      EXPECT_EQ(report.done, 0);
    }
    if (report.phase == TransferPhase::transferring) {
      EXPECT_GT(report.done.value_or(0), 0);
    }
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
    return a.phase < b.phase;
  })) << "the phases went back";
  EXPECT_EQ(seen[seen.size() - 2].phase, TransferPhase::finishing);
  EXPECT_EQ(seen.back().phase, TransferPhase::creating);
  EXPECT_EQ(seen.back().done, kSize);
  EXPECT_EQ(versions_of(record["item_id"].get<std::string>()).size(), 1u);
}

TEST_F(UploadTest, URLsThatAreExpiredEveryTimeAreAskedForOnceMoreThenTheStoresAnswerStands) {
  // The store's own expiry (its text says so, the URL is young by our clock): fresh URLs once.
  const fs::path local = dir.path() / "late.ifc";
  write_sized_file(local, 1000);
  emulator.set_config({{"signed_url_seconds", -10}});
  try {
    upload(local, "late.ifc");
    ADD_FAILURE() << "uploaded";
  } catch (const RpcError& e) {
    EXPECT_NE(e.message.find("Request has expired"), std::string::npos) << e.message;
  }
  EXPECT_EQ(requests_to("/signeds3upload", "GET").size(), 2u);
  EXPECT_EQ(requests_to("/__signed/upload/", "PUT").size(), 2u);
  EXPECT_TRUE(requests_to("/signeds3upload", "POST").empty());
  EXPECT_TRUE(requests_to("/items", "POST").empty());
}

TEST_F(UploadTest, AMissingLocalFileSendsNothing) {
  try {
    upload(dir.path() / "gone.ifc");
    ADD_FAILURE() << "uploaded";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message, "Local file '" + (dir.path() / "gone.ifc").string() + "' does not exist.");
  }
  EXPECT_TRUE(emulator.requests().empty());
}

}  // namespace
}  // namespace ferntide
