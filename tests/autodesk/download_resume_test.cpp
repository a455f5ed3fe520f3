// Downloads that break off keep what arrived beside the destination, and the next download of
// the same object fetches only the byte ranges still missing; against the emulator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/aps_parts.h"
#include "autodesk/token_store.h"
#include "autodesk/transfer_resume.h"
#include "common/atomic_file.h"
#include "common/call_stop.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kCut = 40000;

class DownloadResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APS_API_ORIGIN", emulator.origin());
    auto store = std::make_shared<MemoryTokenStore>();
    store->save(testing::emulator_token_record(emulator, "resume-test-client").to_json());
    auth = std::make_unique<AuthSessionService>(
        "resume-test-client", "http://localhost:1/", "data:read data:write data:create", store,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    // Repetitions without waits: a cut that stays runs out of tries at once.
    RetryPolicy retry;
    retry.sleep = [](std::chrono::milliseconds) {};
    ApsSession::TransferOptions one;
    one.connections = 1;
    client = std::make_unique<testing::ApsParts>(
        *auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), one, retry);
    ApsSession::TransferOptions four;
    four.connections = 4;
    parallel = std::make_unique<testing::ApsParts>(
        *auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), four, retry);
    parallel = parallel->ranged_from(1);

    first = upload("First.ifc", 1);
    second = upload("Second.ifc", 2);
  }

  // An object of 300,000 bytes whose bytes differ from place to place; its storage id.
  std::string upload(const std::string& name, int salt) {
    const Json existing = emulator.item("Tower Architecture.ifc");
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(i * 7 + i / 251 + static_cast<std::size_t>(salt) * 13);
    }
    const fs::path local = dir.path() / name;
    testing::write_file(local, bytes);
    client->uploads.upload_file_to_folder(existing.at("project_id").get<std::string>(),
                                  existing.at("folder_id").get<std::string>(), local, name);
    contents[name] = bytes;
    return emulator.item(name)["versions"][0]["storage_id"].get<std::string>();
  }

  // The first signed transfer breaks off after kCut bytes, and every try after it at once.
  void cut_for_good(const std::string& route) {
    emulator.add_fault({{"path", route}, {"cut_after", kCut}});
    emulator.add_fault({{"path", route}, {"count", nullptr}, {"cut_after", 0}});
  }

  // Bytes the record says the partial holds.
  static std::int64_t recorded_bytes(const fs::path& destination) {
    const Json record = Json::parse(testing::read_file(resumable_record(destination)));
    std::int64_t total = 0;
    for (const Json& r : record.at("ranges")) total += r[1].get<std::int64_t>() - r[0].get<std::int64_t>();
    return total;
  }

  // The Range headers of the signed transfers so far: their byte counts (none: whole object).
  std::vector<std::int64_t> asked_bytes(const std::string& route) {
    std::vector<std::int64_t> asked;
    for (const Json& r : emulator.requests_to(route, "GET")) {
      const Json& headers = r.at("headers");
      if (!headers.contains("range")) {
        asked.push_back(-1);
        continue;
      }
      const std::string range = headers.at("range").get<std::string>().substr(6);
      const auto dash = range.find('-');
      asked.push_back(std::stoll(range.substr(dash + 1)) - std::stoll(range.substr(0, dash)) + 1);
    }
    return asked;
  }

  testing::TempDir dir;    // the uploaded files
  testing::TempDir cache;  // the downloads
  testing::EmulatorProcess emulator;
  testing::ScopedEnv env;
  std::unique_ptr<AuthSessionService> auth;
  std::unique_ptr<testing::ApsParts> client, parallel;
  std::string first, second;
  std::map<std::string, std::string> contents;
};

struct ResumeCase {
  const char* name;
  bool parallel;
  const char* answer;  // download_answer
  const char* route;   // of the signed transfers
  bool resumable;      // the answer names the object's SHA-1
};

TEST_F(DownloadResumeTest, ACutDownloadKeepsWhatArrivedAndTheNextFetchesOnlyTheRest) {
  const ResumeCase cases[] = {
      {"one stream", false, "complete", "/__signed/download/", true},
      {"ranges over four connections", true, "complete", "/__signed/download/", true},
      {"the storage service's own URL", false, "fallback", "/oss/v2/signedresources/", true},
      {"chunks, which name no SHA-1", false, "chunked", "/__signed/download/", false},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ApsParts& aps = c.parallel ? *parallel : *client;
    emulator.reset();
    emulator.set_config({{"download_answer", c.answer}, {"download_chunk_size", 100000}});
    const fs::path folder = cache.path() / c.name;
    fs::create_directories(folder);
    const fs::path destination = folder / "First.ifc";

    cut_for_good(c.route);
    EXPECT_THROW(aps.downloads.download_storage_to_file(first, destination), RpcError);
    EXPECT_FALSE(fs::exists(destination));
    emulator.clear_faults();
    emulator.clear_requests();
    std::int64_t kept = 0;
    if (c.resumable) {
      ASSERT_TRUE(fs::exists(resumable_sibling(destination)));
      struct stat info {};
      ASSERT_EQ(::stat(resumable_record(destination).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      kept = recorded_bytes(destination);
      EXPECT_GE(kept, kCut);
    } else {
      EXPECT_FALSE(fs::exists(resumable_sibling(destination)));
    }

    aps.downloads.download_storage_to_file(first, destination);
    EXPECT_EQ(testing::read_file(destination), contents["First.ifc"]);
    // Only the missing bytes were asked for, none twice.
    std::int64_t asked = 0;
    // A request without a Range header brings its whole URL: a chunk, or the object.
    for (std::int64_t n : asked_bytes(c.route)) asked += n >= 0 ? n : c.resumable ? 300000 : 100000;
    EXPECT_EQ(asked, 300000 - kept);
    EXPECT_FALSE(fs::exists(resumable_sibling(destination)));
    EXPECT_FALSE(fs::exists(resumable_record(destination)));
  }
}

TEST_F(DownloadResumeTest, APartialOfAnotherObjectIsFetchedAnew) {
  // The same destination, now for an object of the same size and other bytes: the version the
  // partial came from was replaced in the cloud.
  const fs::path destination = cache.path() / "Model.ifc";
  cut_for_good("/__signed/download/");
  EXPECT_THROW(client->downloads.download_storage_to_file(first, destination), RpcError);
  ASSERT_GE(recorded_bytes(destination), kCut);
  emulator.clear_faults();
  emulator.clear_requests();

  client->downloads.download_storage_to_file(second, destination);
  EXPECT_EQ(testing::read_file(destination), contents["Second.ifc"]);
  EXPECT_EQ(asked_bytes("/__signed/download/"), std::vector<std::int64_t>{-1});
}

TEST_F(DownloadResumeTest, ADownloadItsCallerStopsKeepsNothing) {
  const fs::path destination = cache.path() / "First.ifc";
  cut_for_good("/__signed/download/");
  EXPECT_THROW(client->downloads.download_storage_to_file(first, destination), RpcError);
  ASSERT_TRUE(fs::exists(resumable_sibling(destination)));
  emulator.clear_faults();

  // The first report of the resumed download (what is already there) meets the Cancel: the
  // call's stop.
  CallStop stop;
  client->session.use_stop(&stop);
  std::vector<std::int64_t> reported;
  const ApsProgress cancel = [&](const TransferReport& report) {
    reported.push_back(report.done.value_or(-1));
    stop.stop(std::make_exception_ptr(RpcError(JSONRPC_INTERNAL_ERROR, "Cancelled by the user.")));
  };
  EXPECT_THROW(client->downloads.download_storage_to_file(first, destination, cancel), RpcError);
  client->session.use_stop(nullptr);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_GE(reported[0], kCut);
  EXPECT_FALSE(fs::exists(resumable_sibling(destination)));
  EXPECT_FALSE(fs::exists(resumable_record(destination)));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(DownloadResumeTest, APartialThatAnotherDownloadHoldsIsLeftToIt) {
  const fs::path destination = cache.path() / "First.ifc";
  cut_for_good("/__signed/download/");
  EXPECT_THROW(client->downloads.download_storage_to_file(first, destination), RpcError);
  emulator.clear_faults();
  const std::string partial = testing::read_file(resumable_sibling(destination));
  const std::string record = testing::read_file(resumable_record(destination));

  // Held as a connector that resumes it holds it.
  TemporaryFile held(resumable_sibling(destination), TemporaryFile::Resume{});
  ASSERT_FALSE(held.held_elsewhere());
  emulator.clear_requests();
  client->downloads.download_storage_to_file(first, destination);
  EXPECT_EQ(testing::read_file(destination), contents["First.ifc"]);
  EXPECT_EQ(asked_bytes("/__signed/download/"), std::vector<std::int64_t>{-1});
  EXPECT_EQ(testing::read_file(resumable_sibling(destination)), partial);
  EXPECT_EQ(testing::read_file(resumable_record(destination)), record);
}

TEST(DownloadResumeRecord, WhatLandsIsRecordedByTheDownloadsOwnThreadNotByTheWriter) {
  testing::TempDir dir;
  const fs::path destination = dir.path() / "object.bin";
  DownloadResume resume(destination, 1000, std::string(40, 'a'));
  std::optional<TemporaryFile> file;
  ASSERT_TRUE(resume.attach(file));
  const auto recorded_ranges = [&] {
    return Json::parse(testing::read_file(resumable_record(destination))).at("ranges");
  };
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // A worker's write callback only notes what landed, however long since the last record.
  resume.landed(0, 100);
  EXPECT_EQ(recorded_ranges(), Json::array());
  // The thread that runs the download writes it when a second has passed.
  resume.save_if_due(later);
  EXPECT_EQ(recorded_ranges(), Json::parse("[[0, 100]]"));
  resume.landed(100, 50);
  resume.save_if_due(later);
  EXPECT_EQ(recorded_ranges(), Json::parse("[[0, 100]]"));
  resume.save_if_due(later + std::chrono::seconds(1));
  EXPECT_EQ(recorded_ranges(), Json::parse("[[0, 150]]"));
  resume.discard();
}

// The records of interrupted transfers never go through a link planted at their names: the
// link is replaced by a record of the user's alone, its target keeps its content and mode, and
// what a link points at is not taken for an earlier record.
constexpr fs::perms kReadableByAll = fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read;

fs::path planted_victim(const fs::path& dir, const std::string& content) {
  const fs::path victim = dir / "victim";
  testing::write_file(victim, content);
  fs::permissions(victim, kReadableByAll);
  return victim;
}

void expect_record_in_place_of_the_link(const fs::path& record, const fs::path& victim,
                                        const std::string& victim_content) {
  EXPECT_EQ(testing::read_file(victim), victim_content);
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, kReadableByAll);
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(TransferRecords, ThePartialDownloadsRecordNeverGoesThroughALink) {
  testing::TempDir cache;
  const fs::path destination = cache.path() / "Model.ifc";
  const std::string sha1(40, 'a');
  // What the link points at claims the whole object is in the partial; it must not be believed.
  const std::string claim = R"({"size":10,"sha1":")" + sha1 + R"(","ranges":[[0,10]]})";
  const fs::path victim = planted_victim(cache.path(), claim);
  testing::write_file(resumable_sibling(destination), "0123456789");
  fs::create_symlink(victim, resumable_record(destination));

  DownloadResume resume(destination, 10, sha1);
  std::optional<TemporaryFile> file;
  ASSERT_TRUE(resume.attach(file));
  EXPECT_EQ(resume.present_bytes(), 0);
  resume.landed(0, 4);
  resume.keep_what_arrived();
  expect_record_in_place_of_the_link(resumable_record(destination), victim, claim);
  EXPECT_EQ(Json::parse(testing::read_file(resumable_record(destination))).at("ranges"),
            Json::parse("[[0,4]]"));
}

TEST(TransferRecords, AnUploadRecordNeverGoesThroughALink) {
  testing::TempDir dir;
  const fs::path local = dir.path() / "Model.ifc";
  testing::write_file(local, std::string(1000, 'x'));
  const fs::path folder = dir.path() / "uploads";
  const Json answer = {{"uploadKey", "the-upload-key"},
                       {"uploadExpiration", "2999-01-01T00:00:00Z"}};
  fs::path record;
  std::string written;
  {
    UploadResume resume(folder, local, "project/folder/Model.ifc");
    resume.begin("urn:adsk.objects:os.object:bucket/object", 5 << 20);
    resume.urls_answered(answer);
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".json") record = entry.path();
    }
    ASSERT_FALSE(record.empty());
    written = testing::read_file(record);
    ASSERT_NE(written.find("the-upload-key"), std::string::npos);

    // Planted while the push runs: the next save replaces the link.
    const fs::path victim = planted_victim(dir.path(), "not a record");
    fs::remove(record);
    fs::create_symlink(victim, record);
    resume.part_done(1);
    expect_record_in_place_of_the_link(record, victim, "not a record");
    written = testing::read_file(record);
    EXPECT_NE(written.find("the-upload-key"), std::string::npos);
  }
  // A link to a record that matches in every way is not an earlier record of this push.
  const fs::path copy = dir.path() / "copied-record";
  testing::write_file(copy, written);
  fs::remove(record);
  fs::create_symlink(copy, record);
  {
    UploadResume again(folder, local, "project/folder/Model.ifc");
    EXPECT_FALSE(again.earlier().has_value());
  }
  fs::remove(record);
  testing::write_file(record, written);
  UploadResume regular(folder, local, "project/folder/Model.ifc");
  EXPECT_TRUE(regular.earlier().has_value());
}

}  // namespace
}  // namespace ferntide
