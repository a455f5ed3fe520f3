// Two connectors (two viewer windows) pulling the same version at once: neither removes the
// other's download, and both end with the whole file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "reliability/connector_under_test.h"

namespace ferntide::reliability {
namespace {

class TwoConnectorsTest : public ConnectorUnderTest {
 protected:
  std::unique_ptr<testing::ChildProcess> connector_process() {
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{connector()},
                                                   process_env());
  }

  static void send(testing::ChildProcess& process, const std::string& method, const Json& params) {
    process.write(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}
                      .dump() +
                  "\n");
  }

  static Json answer(testing::ChildProcess& process) {
    const auto line = process.read_line(std::chrono::seconds(90));
    if (!line) {
      ADD_FAILURE() << "no answer; stderr: " << process.err();
      return nullptr;
    }
    return Json::parse(*line);
  }

  // A download's bytes go to its resumable partial (".name.resume"), or, when another process
  // holds that, to a temporary of its own (".name.random.part").
  static bool in_flight(const std::string& name) {
    return name.starts_with(".") && (name.ends_with(".part") || name.ends_with(".resume"));
  }

  // Whether a file of a download in flight appears in `folder` within the time.
  static bool download_started(const fs::path& folder) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& name : listing(folder)) {
        if (in_flight(name)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  fs::path model_dir(const std::string& item_id) {
    testing::ScopedEnv scoped;
    scoped.set("XDG_CACHE_HOME", cache_home().string());
    const std::string version =
        emulator_.item(item_id == "urn:r:big" ? "big.ifc" : "Site.ifcfed")["versions"][0]["id"];
    return cache::model_dir(kProject, item_id, version);
  }
};

// The bytes of an object that the seed gives only a size: the emulator's alphabet, begun again
// at every 64 KiB.
std::string seeded_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 65536 % 26);
  return bytes;
}

struct Pull {
  std::string name, method;
  Json params;
};

TEST_F(TwoConnectorsTest, TwoConnectorsPullingOneVersionAtOnceBothGetTheWholeFile) {
  // Slow enough that the second pull starts while the first one's bytes still come: eight
  // seconds for the 2 MiB, for a second connector that starts slowly on a loaded machine.
  emulator_.set_config({{"signed_transfer_rate", 256 * 1024}});
  const Json ifcfed = {{"hub_id", kHub}, {"project_id", kProject}, {"item_id", "urn:r:site"}};
  const std::vector<Pull> pulls = {
      {"project file", "pull_ifcfed", ifcfed},
      {"model", "pull_models", Json::array({model("urn:r:big")})},
  };
  for (const Pull& pull : pulls) {
    SCOPED_TRACE(pull.name);
    const fs::path folder =
        pull.method == "pull_ifcfed" ? ifcfed_dir() : model_dir("urn:r:big");
    fs::create_directories(folder);
    auto first = connector_process();
    auto second = connector_process();
    send(*first, pull.method, pull.params);
    ASSERT_TRUE(download_started(folder)) << "stderr: " << first->err();
    send(*second, pull.method, pull.params);
    const Json answers[] = {answer(*first), answer(*second)};
    for (const Json& a : answers) {
      ASSERT_TRUE(a.contains("result")) << a.dump();
      const Json& result = pull.method == "pull_ifcfed" ? a["result"] : a["result"][0];
      ASSERT_TRUE(result.is_object()) << a.dump();
      const fs::path path = result["path"].get<std::string>();
      EXPECT_EQ(path.parent_path(), folder);
      EXPECT_TRUE(testing::read_file(path) == seeded_bytes(kBigSize)) << path << " differs";
    }
    first->stop();
    const testing::ProcessResult second_ended = second->stop();
    // The pulls overlapped: the second one met the first one's download under way (after it,
    // it would have found the finished file).
    EXPECT_THAT(second_ended.err, ::testing::HasSubstr("Another connector is downloading into"));
    // Only finished files are left: no download of either process stays behind, nor the
    // record of one.
    for (const std::string& name : listing(folder)) {
      EXPECT_FALSE(in_flight(name) || name.ends_with(".resume.json")) << name;
    }
  }
}

}  // namespace
}  // namespace ferntide::reliability
