// The built connector as the viewer runs it, against the local APS service with a seed of its
// own and an emulator token in the test Secret Service; shared by the reliability tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "autodesk/token_store.h"
#include "cache/cache.h"
#include "common/json.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide::reliability {

namespace fs = std::filesystem;
using testing::EmulatorProcess;

inline constexpr const char* kHub = "b.hub-r";
inline constexpr const char* kProject = "b.project-r";
inline constexpr std::int64_t kBigSize = 2 * 1048576;

inline Json seed() {
  auto item = [](const char* id, const char* name, Json version) {
    return Json{{"id", id}, {"name", name}, {"versions", Json::array({std::move(version)})}};
  };
  return testing::one_folder_seed(kHub, kProject,
                                  {item("urn:r:site", "Site.ifcfed", {{"size", kBigSize}}),
                                   item("urn:r:small", "small.ifc", {{"text", "ISO-10303-21;\n"}}),
                                   item("urn:r:big", "big.ifc", {{"size", kBigSize}})});
}

inline std::string stamp(std::chrono::seconds from_now) {
  return format_utc_stamp(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() + from_now));
}

// The request log keeps paths as sent; faults match the decoded path.
inline std::string percent_decode(const std::string& text) {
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

inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

class ConnectorUnderTest : public ::testing::Test {
 protected:
  ConnectorUnderTest() : emulator_(options()) {
    store_token(std::chrono::hours(1), std::chrono::hours(24));
  }

  EmulatorProcess::Options options() {
    testing::write_file(seed_dir_.path() / "seed.json", seed().dump());
    EmulatorProcess::Options o;
    o.seed = seed_dir_.path() / "seed.json";
    return o;
  }

  KeyringTokenStore store() const { return KeyringTokenStore("ferntide-autodesk", client_id_); }

  // A token of the emulator in the test Secret Service, so that no browser sign-in runs.
  void store_token(std::chrono::seconds access_left, std::chrono::seconds refresh_left) {
    store().save(
        testing::emulator_token_record(emulator_, client_id_, access_left, refresh_left).to_json());
  }

  testing::EnvChanges env() const {
    return {{"HOME", (dirs_.path() / "home").string()},
            {"XDG_CONFIG_HOME", (dirs_.path() / "config").string()},
            {"XDG_CACHE_HOME", cache_home().string()},
            {"APS_CLIENT_ID", client_id_},
            {"APS_API_ORIGIN", emulator_.origin()},
            {"BROWSER", "/bin/false"},  // no case here may open a browser
            {"QT_QPA_PLATFORM", "offscreen"}};
  }
  // env() with the test's own changes on top.
  testing::EnvChanges process_env() const {
    testing::EnvChanges all = env();
    for (const auto& [name, value] : extra_env_) all[name] = value;
    return all;
  }

  fs::path cache_home() const { return dirs_.path() / "cache"; }

  static std::string connector() {
    return (fs::path(FERNTIDE_BUILD_DIR_PATH) / "ferntide-autodesk-connector").string();
  }

  void start(std::vector<std::string> prefix = {}) {
    prefix.push_back(connector());
    process_ = std::make_unique<testing::ChildProcess>(prefix, process_env());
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

  // The test's own sign-in record: tests run in parallel against the one Secret Service.
  const std::string client_id_ =
      std::string("reliability-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  testing::TempDir seed_dir_;
  testing::TempDir dirs_;
  EmulatorProcess emulator_;
  std::unique_ptr<testing::ChildProcess> process_;
  int id_ = 0;
  testing::EnvChanges extra_env_;
};

}  // namespace ferntide::reliability
