// The built connector against the local APS service with faults injected: broken and refused
// transfers, a token service that is down, expired signed URLs, a full disk and a viewer that
// hangs up. Each case checks the answer the viewer reads and what the cache holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <signal.h>

#include "common/atomic_file.h"
#include "connector_under_test.h"

namespace ferntide {
namespace {

using ::testing::HasSubstr;
using namespace reliability;

class FaultInjection : public ConnectorUnderTest {
 protected:
  // Logged requests of that method whose decoded path contains `path`.
  int tries_of(const Json& method, const std::string& path) {
    int n = 0;
    for (const Json& r : emulator_.requests()) {
      if (r["method"] == method &&
          percent_decode(r["path"].get<std::string>()).find(path) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  // Every call is tried four times: reads and part uploads as they are; a create after a 503,
  // which says it was not acted on, and after a 500 once a look-up found that it was not.
  static int expected_tries(const Json&, int) { return 4; }
};

// Cut halfway, then cut again before a byte on every resumption, so the tries run out.
void cut_halfway_for_good(EmulatorProcess& emulator) {
  emulator.add_fault({{"path", "/__signed/download/"}, {"cut_after", kBigSize / 2}});
  emulator.add_fault({{"path", "/__signed/download/"}, {"count", nullptr}, {"cut_after", 0}});
}

TEST_F(FaultInjection, DownloadCutHalfwayKeepsTheHalfAndTheNextPullFetchesOnlyTheRest) {
  cut_halfway_for_good(emulator_);
  const Json cut = call("pull_models", Json::array({model("urn:r:big")}));
  // The viewer gets the reason, not [null].
  ASSERT_TRUE(cut.contains("error")) << cut;
  EXPECT_THAT(process_->err(),
              HasSubstr("pull_models[0] skipped: " + cut["error"]["message"].get<std::string>()));

  // Under the cache root, only the half that arrived, under the name that waits for the next
  // pull, and its record.
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(cache_home())) {
    if (e.is_regular_file()) left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{".big.ifc.resume", ".big.ifc.resume.json"}));

  // The halfway cut, then tries to resume that brought nothing.
  EXPECT_GE(signed_downloads(), 2);
  emulator_.clear_faults();
  emulator_.clear_requests();
  const Json again = call("pull_models", Json::array({model("urn:r:big")}));
  ASSERT_TRUE(again["result"][0].is_object()) << again;
  EXPECT_EQ(fs::file_size(again["result"][0]["path"].get<std::string>()), kBigSize);
  const std::vector<Json> transfers = emulator_.requests_to("/__signed/download/", "GET");
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0]["headers"].value("range", ""),
            "bytes=" + std::to_string(kBigSize / 2) + "-" + std::to_string(kBigSize - 1));
}

TEST_F(FaultInjection, ProjectDownloadCutHalfwayKeepsTheEarlierCopyAndItsManifest) {
  const Json first = pull_ifcfed();
  ASSERT_TRUE(first.contains("result")) << first;
  const fs::path path = first["result"]["path"].get<std::string>();
  const std::string manifest = testing::read_file(cache::manifest_path(path));

  cut_halfway_for_good(emulator_);
  const Json cut = pull_ifcfed();
  ASSERT_TRUE(cut.contains("error")) << cut;
  EXPECT_EQ(cut["error"]["code"], -32603);

  // The half that arrived waits for the next pull beside them.
  EXPECT_EQ(listing(path.parent_path()),
            (std::set<std::string>{"Site.ifcfed", "Site.ifcfed.manifest", ".Site.ifcfed.resume",
                                   ".Site.ifcfed.resume.json"}));
  EXPECT_EQ(fs::file_size(path), kBigSize);
  EXPECT_EQ(testing::read_file(cache::manifest_path(path)), manifest);
}

TEST_F(FaultInjection, ServerErrorsOnEachCallOfAPullReachTheViewerAndLeaveNothingBehind) {
  // The calls one clean pull makes, as the emulator saw them.
  const Json clean = pull_ifcfed();
  ASSERT_TRUE(clean.contains("result")) << clean;
  std::vector<Json> calls;
  for (const Json& r : emulator_.requests()) calls.push_back(r);
  ASSERT_GE(calls.size(), 3u);  // item lookup, signed URL, transfer
  const fs::path dir = fs::path(clean["result"]["path"].get<std::string>()).parent_path();

  for (const Json& r : calls) {
    for (int status : {500, 503}) {
      std::string path = percent_decode(r["path"].get<std::string>());
      // A signed transfer's token differs on every pull: match its route only.
      if (path.starts_with("/__signed/download/")) path = "/__signed/download/";
      SCOPED_TRACE(r["method"].get<std::string>() + " " + path + " " + std::to_string(status));
      fs::remove_all(dir);
      emulator_.clear_requests();
      const std::string body = "Injected " + std::to_string(status) + " on the way";
      // On every try, none waited for.
      emulator_.add_fault({{"method", r["method"]},
                           {"path", path},
                           {"status", status},
                           {"count", nullptr},
                           {"retry_after", "0"},
                           {"body", body},
                           {"content_type", "text/plain"}});

      const Json answer = pull_ifcfed();
      ASSERT_TRUE(answer.contains("error")) << answer;
      EXPECT_EQ(answer["error"]["code"], -32603);
      EXPECT_EQ(answer["error"]["message"], body);
      EXPECT_TRUE(listing(dir).empty()) << "left in the cache after the failure";
      EXPECT_EQ(tries_of(r["method"], path), expected_tries(r["method"], status));

      // Once the fault is gone, the connector serves the next pull in full.
      emulator_.clear_faults();
      const Json after = pull_ifcfed();
      ASSERT_TRUE(after.contains("result")) << after;
      EXPECT_EQ(fs::file_size(after["result"]["path"].get<std::string>()), kBigSize);
    }
  }
}

// An answer that is not JSON is a failure nobody expected: the viewer gets its text without the
// JSON library's internal prefix, and standard error the same line with the thrower's stack.
TEST_F(FaultInjection, UnexpectedFailureReachesTheViewerCleanAndStandardErrorWithItsStack) {
  // On every try: a broken answer to a read is tried again before it stands.
  emulator_.add_fault({{"method", "GET"},
                       {"path", "/items/"},
                       {"status", 200},
                       {"body", "not JSON"},
                       {"content_type", "application/json"},
                       {"count", nullptr}});
  const Json answer = pull_ifcfed();
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_EQ(answer["error"]["code"], -32603);
  const std::string message = answer["error"]["message"];
  EXPECT_EQ(message,
            "The service's answer to the item read was cut off or malformed (the body is not JSON "
            "(parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
            "last read: 'no')).");

  emulator_.clear_faults();
  const Json next = pull_ifcfed();  // the diagnostic is complete once the next answer is out
  ASSERT_TRUE(next.contains("result")) << next;
  const std::string err = process_->err();
  const auto line = err.find("Handler 'pull_ifcfed' raised: " + message + "\n");
  ASSERT_NE(line, std::string::npos) << err;
  const std::string trace = err.substr(line);
  EXPECT_THAT(trace, ::testing::ContainsRegex("\n  thrown at:\n    0# [^\n]*\n    1# "));
#ifdef NDEBUG
  // An optimised build may inline the throwing function; a frame of ours still names it.
  EXPECT_THAT(trace, ::testing::ContainsRegex("\n    [0-9]+# ferntide::"));
#else
  EXPECT_THAT(trace, ::testing::ContainsRegex("\n    0# [^\n]*get_json"));
  EXPECT_THAT(trace, HasSubstr("ferntide::ApsReads::get_item"));
#endif
}

TEST_F(FaultInjection, TokenServiceDownFailsTheRefreshAndKeepsTheStoredRecord) {
  store_token(-std::chrono::hours(1), std::chrono::hours(24));  // access expired, refresh good
  const Json before = *store().load();
  emulator_.add_fault({{"path", "/authentication/v2/token"},
                       {"status", 503},
                       {"body", "token service down"},
                       {"content_type", "text/plain"}});

  const Json answer = pull_ifcfed();
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(answer["error"]["message"], "Token refresh failed: token service down");
  EXPECT_EQ(*store().load(), before);
  EXPECT_TRUE(listing(ifcfed_dir()).empty());

  // Back up: the same record refreshes, and the pull goes through.
  const Json after = pull_ifcfed();
  ASSERT_TRUE(after.contains("result")) << after;
  EXPECT_NE(store().load()->at("access_token"), before.at("access_token"));
}

TEST_F(FaultInjection, ExpiredSignedUrlIsRefusedAndNothingIsCached) {
  emulator_.set_config({{"signed_url_seconds", -1}});  // every signed URL is born expired
  const Json answer = pull_ifcfed();
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_THAT(answer["error"]["message"].get<std::string>(), HasSubstr("Request has expired"));
  EXPECT_TRUE(listing(ifcfed_dir()).empty());

  const Json models = call("pull_models", Json::array({model("urn:r:small")}));
  ASSERT_TRUE(models.contains("error")) << models;
  EXPECT_THAT(models["error"]["message"].get<std::string>(), HasSubstr("Request has expired"));
  EXPECT_THAT(process_->err(), HasSubstr("Request has expired"));
}

TEST_F(FaultInjection, FullDiskWhileDownloadingFailsThatPullOnlyAndLeavesNoPartialFile) {
  // Files the connector writes may not grow past 512 KiB; the file-size signal is ignored so
  // that a write fails with EFBIG as on a full disk, instead of ending the process.
  start({
      "/bin/bash",
      "-c",
      "trap '' XFSZ; ulimit -f 512; exec \"$0\"",
  });
  const Json answer = pull_ifcfed();
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_TRUE(listing(ifcfed_dir()).empty());

  // The connector keeps serving: a small model fits.
  const Json small = call("pull_models", Json::array({model("urn:r:small")}));
  ASSERT_TRUE(small["result"][0].is_object()) << small;
  EXPECT_EQ(testing::read_file(small["result"][0]["path"].get<std::string>()), "ISO-10303-21;\n");
}

TEST_F(FaultInjection, ViewerClosingStdinMidRequestStillGetsTheAnswerAndTheProcessEnds) {
  emulator_.add_fault({{"path", "/__signed/download/"}, {"delay_ms", 1500}});
  start();
  const Json request = {{"jsonrpc", "2.0"},
                        {"id", 7},
                        {"method", "pull_models"},
                        {"params", Json::array({model("urn:r:big")})}};
  process_->write(request.dump() + "\n");
  process_->close_stdin();

  const auto line = process_->read_line(std::chrono::seconds(90));
  ASSERT_TRUE(line) << process_->err();
  const Json answer = Json::parse(*line);
  ASSERT_TRUE(answer["result"][0].is_object()) << answer;
  EXPECT_EQ(fs::file_size(answer["result"][0]["path"].get<std::string>()), kBigSize);
  const testing::ProcessResult end = process_->wait(std::chrono::seconds(30));
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// Whether `dir` holds a temporary file of the download of `name` (hidden, ".part", named after
// it; not its manifest's) or its resumable partial, other than those in `earlier`; the earlier
// ones are added to it.
bool new_temporary_of(const fs::path& dir, const std::string& name,
                      std::set<std::string>& earlier) {
  bool found = false;
  for (const std::string& entry : listing(dir)) {
    const bool temporary = entry.starts_with(".") && entry.ends_with(".part") &&
                           entry.find(name + ".") != std::string::npos &&
                           entry.find(".manifest") == std::string::npos;
    if (temporary || entry == "." + name + ".resume") {
      found |= earlier.insert(entry).second;
    }
  }
  return found;
}

TEST_F(FaultInjection, KillDuringAPullLeavesNoDamagedProjectFileOrManifest) {
  // The seed of the kill moments, printed so that a failing run can be repeated with
  // FERNTIDE_KILL_SEED.
  const char* given = std::getenv("FERNTIDE_KILL_SEED");
  const std::uint32_t seed =
      given && *given ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device{}();
  std::cout << "kill seed " << seed << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 1000);
  // 256 KiB/s on each transfer: the 2 MiB body takes at least two seconds even over four
  // connections, so a kill within one second of the temporary file's appearance lands in it.
  emulator_.set_config({{"signed_transfer_rate", 256 * 1024}});
  const fs::path path = ifcfed_dir() / "Site.ifcfed";
  const fs::path manifest = cache::manifest_path(path);
  for (int kill = 0; kill < 8; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + " of seed " + std::to_string(seed));
    std::set<std::string> seen;
    // Each pull starts from nothing, so that every kill lands in the body: what a killed one
    // left to resume goes.
    fs::remove(resumable_sibling(path));
    fs::remove(resumable_record(path));
    new_temporary_of(path.parent_path(), "Site.ifcfed", seen);
    start();
    const Json request = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "pull_ifcfed"},
        {"params", {{"hub_id", kHub}, {"project_id", kProject}, {"item_id", "urn:r:site"}}}};
    process_->write(request.dump() + "\n");
    bool writing = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(writing = new_temporary_of(path.parent_path(), "Site.ifcfed", seen)) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    process_->stop(SIGKILL);

    // The kill landed while the body was being written, and nothing took the project file's
    // name.
    EXPECT_TRUE(writing) << "no temporary file of the pull appeared; " << process_->err();
    EXPECT_FALSE(fs::exists(path)) << "the kill came after the download";
    EXPECT_FALSE(fs::exists(manifest));
  }

  // The next pull is whole, with its manifest, whatever the killed ones left.
  emulator_.set_config({{"signed_transfer_rate", 0}});
  start();
  const Json answer = pull_ifcfed();
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kBigSize));
  const Json written = Json::parse(testing::read_file(manifest));
  EXPECT_EQ(written["item_id"], "urn:r:site");
  EXPECT_EQ(written["display_name"], "Site.ifcfed");
}

// Regular files under `root` with their sizes.
std::map<std::string, std::uintmax_t> files_under(const fs::path& root) {
  std::map<std::string, std::uintmax_t> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file()) files[e.path().string()] = e.file_size();
  }
  return files;
}

class PushFaults : public FaultInjection {
 protected:
  PushFaults() {
    local_ = seed_dir_.path() / "upload" / "small.ifc";
    fs::create_directories(local_.parent_path());
    testing::write_file(local_, std::string(300 * 1024, 'm'));
  }
  Json push() {
    return call("push_model", {{"path", local_.string()},
                               {"source",
                                {{"connector", "autodesk"},
                                 {"hub_id", kHub},
                                 {"project_id", kProject},
                                 {"item_id", "urn:r:small"}}}});
  }
  fs::path local_;
};

TEST_F(PushFaults, ServerErrorsOnEachCallOfAPushReachTheViewerAndCacheNothing) {
  const Json clean = push();
  ASSERT_TRUE(clean.contains("result")) << clean << process_->err();
  std::vector<Json> calls;
  for (const Json& r : emulator_.requests()) calls.push_back(r);
  ASSERT_GE(calls.size(), 4u);  // item, storage, signed URLs, parts, completion, version

  for (const Json& r : calls) {
    std::string path = percent_decode(r["path"].get<std::string>());
    // Signed transfers carry a fresh token in their path on every push: match the route only.
    if (path.starts_with("/__signed/upload/")) path = "/__signed/upload/";
    // So does the storage object each push creates.
    if (path.ends_with("/signeds3upload")) path = "/signeds3upload";
    for (int status : {500, 503}) {
      SCOPED_TRACE(r["method"].get<std::string>() + " " + path + " " + std::to_string(status));
      // Besides the record that lets the next push resume, the cache gains nothing.
      const auto without_records = [&] {
        auto files = files_under(cache_home());
        std::erase_if(files, [](const auto& file) {
          return file.first.find("/ferntide-autodesk/uploads/") != std::string::npos;
        });
        return files;
      };
      const auto cached = without_records();
      const std::string body = "Injected " + std::to_string(status) + " in a push";
      emulator_.clear_requests();
      // On every try, none waited for.
      emulator_.add_fault({{"method", r["method"]},
                           {"path", path},
                           {"status", status},
                           {"count", nullptr},
                           {"retry_after", "0"},
                           {"body", body},
                           {"content_type", "text/plain"}});
      const Json answer = push();
      ASSERT_TRUE(answer.contains("error")) << answer;
      EXPECT_EQ(answer["error"]["code"], -32603);
      EXPECT_THAT(answer["error"]["message"].get<std::string>(), HasSubstr(body));
      EXPECT_EQ(tries_of(r["method"], path), expected_tries(r["method"], status));
      EXPECT_EQ(without_records(), cached);
      EXPECT_EQ(fs::file_size(local_), 300u * 1024);
      emulator_.clear_faults();
    }
  }
  const Json after = push();
  ASSERT_TRUE(after.contains("result")) << after;
}

TEST_F(PushFaults, FullDiskWhileCachingAPushFailsItAndLeavesNoPartialCopy) {
  start({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\""});
  const Json answer = push();
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_EQ(answer["error"]["code"], -32603);
  for (const auto& [path, size] : files_under(cache_home())) {
    // The record of the stored upload stays, for the next push to make only the version.
    if (path.find("/ferntide-autodesk/uploads/") != std::string::npos) continue;
    EXPECT_EQ(size, 300u * 1024) << "partial copy " << path;
  }
  EXPECT_EQ(fs::file_size(local_), 300u * 1024);
}

}  // namespace
}  // namespace ferntide
