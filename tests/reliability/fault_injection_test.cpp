// The built connector against the local APS service with faults injected: broken and refused
// transfers, a token service that is down, expired signed URLs, a full disk and a viewer that
// hangs up. Each case checks the answer the viewer reads and what the cache holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "autodesk/token_store.h"
#include "cache/cache.h"
#include "common/json.h"
#include "support/emulator.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using testing::EmulatorProcess;
using ::testing::HasSubstr;

constexpr const char* kClientId = "reliability-client";
constexpr const char* kHub = "b.hub-r";
constexpr const char* kProject = "b.project-r";
constexpr std::int64_t kBigSize = 2 * 1048576;

Json seed() {
  auto item = [](const char* id, const char* name, Json version) {
    return Json{{"id", id}, {"name", name}, {"versions", Json::array({std::move(version)})}};
  };
  return {{"hubs",
           {{{"id", kHub},
             {"name", "Hub"},
             {"projects",
              {{{"id", kProject},
                {"name", "Project"},
                {"folders",
                 {{{"name", "Files"},
                   {"items",
                    {item("urn:r:site", "Site.ifcfed", {{"size", kBigSize}}),
                     item("urn:r:small", "small.ifc", {{"text", "ISO-10303-21;\n"}}),
                     item("urn:r:big", "big.ifc", {{"size", kBigSize}})}}}}}}}}}}}};
}

std::string stamp(std::chrono::seconds from_now) {
  return format_utc_stamp(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() + from_now));
}

// The request log keeps paths as sent; faults match the decoded path.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

class FaultInjection : public ::testing::Test {
 protected:
  FaultInjection() : emulator_(options()) {
    store_token(std::chrono::hours(1), std::chrono::hours(24));
  }

  EmulatorProcess::Options options() {
    testing::write_file(seed_dir_.path() / "seed.json", seed().dump());
    EmulatorProcess::Options o;
    o.seed = seed_dir_.path() / "seed.json";
    return o;
  }

  KeyringTokenStore store() const { return KeyringTokenStore("ferntide-autodesk", kClientId); }

  // A token of the emulator in the test Secret Service, so that no browser sign-in runs.
  void store_token(std::chrono::seconds access_left, std::chrono::seconds refresh_left) {
    const Json token = emulator_.issue_token(kClientId);
    const StoredToken record{kClientId,
                             token.at("access_token").get<std::string>(),
                             token.at("refresh_token").get<std::string>(),
                             stamp(access_left),
                             stamp(refresh_left),
                             "data:read data:write data:create"};
    store().save(record.to_json());
  }

  testing::EnvChanges env() const {
    return {{"HOME", (dirs_.path() / "home").string()},
            {"XDG_CONFIG_HOME", (dirs_.path() / "config").string()},
            {"XDG_CACHE_HOME", cache_home().string()},
            {"APS_CLIENT_ID", kClientId},
            {"APS_API_ORIGIN", emulator_.origin()},
            {"BROWSER", "/bin/false"},  // no case here may open a browser
            {"QT_QPA_PLATFORM", "offscreen"}};
  }

  fs::path cache_home() const { return dirs_.path() / "cache"; }

  static std::string connector() {
    return (fs::path(FERNTIDE_BUILD_DIR_PATH) / "ferntide-autodesk-connector").string();
  }

  void start(std::vector<std::string> prefix = {}) {
    prefix.push_back(connector());
    process_ = std::make_unique<testing::ChildProcess>(prefix, env());
  }

  Json call(const std::string& method, const Json& params) {
    if (!process_) start();
    const Json request = {
        {"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    process_->write(request.dump() + "\n");
    const auto line = process_->read_line(std::chrono::seconds(90));
    if (!line) {
      ADD_FAILURE() << "no answer to " << method << "; stderr: " << process_->err();
      return nullptr;
    }
    return Json::parse(*line);
  }

  Json pull_ifcfed() {
    return call("pull_ifcfed",
                {{"hub_id", kHub}, {"project_id", kProject}, {"item_id", "urn:r:site"}});
  }
  static Json model(const char* item_id) {
    return {
        {"source", {{"connector", "autodesk"}, {"project_id", kProject}, {"item_id", item_id}}}};
  }

  fs::path ifcfed_dir() const {
    testing::ScopedEnv scoped;
    scoped.set("XDG_CACHE_HOME", cache_home().string());
    return cache::ifcfed_dir(kProject, "urn:r:site");
  }

  int signed_downloads() {
    int n = 0;
    for (const Json& r : emulator_.requests()) {
      n += r["path"].get<std::string>().starts_with("/__signed/download/");
    }
    return n;
  }

  testing::TempDir seed_dir_;
  testing::TempDir dirs_;
  EmulatorProcess emulator_;
  std::unique_ptr<testing::ChildProcess> process_;
  int id_ = 0;
};

TEST_F(FaultInjection, DownloadCutHalfwayLeavesNothingCachedAndTheNextPullDownloadsAgain) {
  emulator_.add_fault({{"path", "/__signed/download/"}, {"cut_after", kBigSize / 2}});
  const Json cut = call("pull_models", Json::array({model("urn:r:big")}));
  EXPECT_EQ(cut["result"], Json::array({nullptr}));
  EXPECT_THAT(process_->err(), HasSubstr("pull_models[0] skipped: "));

  // Nothing under the cache root is a file of the model, whole or in part.
  for (const auto& e : fs::recursive_directory_iterator(cache_home())) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }

  const Json again = call("pull_models", Json::array({model("urn:r:big")}));
  ASSERT_TRUE(again["result"][0].is_object()) << again;
  EXPECT_EQ(fs::file_size(again["result"][0]["path"].get<std::string>()), kBigSize);
  EXPECT_EQ(signed_downloads(), 2);
}

TEST_F(FaultInjection, ProjectDownloadCutHalfwayKeepsTheEarlierCopyAndItsManifest) {
  const Json first = pull_ifcfed();
  ASSERT_TRUE(first.contains("result")) << first;
  const fs::path path = first["result"]["path"].get<std::string>();
  const std::string manifest = testing::read_file(cache::manifest_path(path));

  emulator_.add_fault({{"path", "/__signed/download/"}, {"cut_after", kBigSize / 2}});
  const Json cut = pull_ifcfed();
  ASSERT_TRUE(cut.contains("error")) << cut;
  EXPECT_EQ(cut["error"]["code"], -32603);

  EXPECT_EQ(listing(path.parent_path()),
            (std::set<std::string>{"Site.ifcfed", "Site.ifcfed.manifest"}));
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
      emulator_.add_fault({{"method", r["method"]},
                           {"path", path},
                           {"status", status},
                           {"body", body},
                           {"content_type", "text/plain"}});

      const Json answer = pull_ifcfed();
      ASSERT_TRUE(answer.contains("error")) << answer;
      EXPECT_EQ(answer["error"]["code"], -32603);
      EXPECT_EQ(answer["error"]["message"], body);
      EXPECT_TRUE(listing(dir).empty()) << "left in the cache after the failure";

      // The fault is spent: the connector serves the next pull in full.
      const Json after = pull_ifcfed();
      ASSERT_TRUE(after.contains("result")) << after;
      EXPECT_EQ(fs::file_size(after["result"]["path"].get<std::string>()), kBigSize);
    }
  }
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
  EXPECT_EQ(models["result"], Json::array({nullptr}));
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

}  // namespace
}  // namespace ferntide
