// Two viewer windows, one sign-in: two connector processes share the stored record in the one
// Secret Service and refresh it at the same moment, while the service takes each refresh token
// only once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "connector_under_test.h"

namespace ferntide {
namespace {

using namespace reliability;

class SharedSignIn : public ConnectorUnderTest {
 protected:
  // A connector of its own window: the same configuration folder and credential store as the
  // other, a cache of its own so that only the sign-in is shared.
  std::unique_ptr<testing::ChildProcess> window(const std::string& name) {
    testing::EnvChanges env = process_env();
    env["XDG_CACHE_HOME"] = (dirs_.path() / ("cache-" + name)).string();
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{connector()}, env);
  }

  // Whether process `pid` has `file` open.
  static bool has_open(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code gone;  // the descriptor may close meanwhile
      if (fs::read_symlink(fd.path(), gone) == file) return true;
    }
    return false;
  }

  int refresh_requests() {
    int n = 0;
    for (const Json& r : emulator_.requests()) {
      n += r["method"] == "POST" && r["path"] == "/authentication/v2/token";
    }
    return n;
  }
};

TEST_F(SharedSignIn, TwoConnectorsRefreshingTheSameExpiredRecordAtOnceBothSucceedWithOneRefresh) {
  auto first = window("first");
  auto second = window("second");
  const fs::path lock = dirs_.path() / "config" / "ferntide-autodesk" / "token.lock";

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    store_token(-std::chrono::hours(1), std::chrono::hours(24));  // access expired, refresh good
    emulator_.clear_requests();
    // The first refresh waits at the service until both connectors are at the lock: one
    // refreshing under it, the other waiting for it with the expired record read.
    emulator_.add_fault({{"path", "/authentication/v2/token"}, {"hold", true}});

    const Json request = {
        {"jsonrpc", "2.0"},
        {"id", round},
        {"method", "pull_ifcfed"},
        {"params", {{"hub_id", kHub}, {"project_id", kProject}, {"item_id", "urn:r:site"}}}};
    first->write(request.dump() + "\n");
    second->write(request.dump() + "\n");
    emulator_.wait_until_held(1);
    const fs::path held_lock = fs::weakly_canonical(lock);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool both = false;
    while (!(both = has_open(first->pid(), held_lock) && has_open(second->pid(), held_lock)) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(both) << "the two refreshes did not overlap";
    emulator_.release();
    for (auto* connector : {first.get(), second.get()}) {
      const auto line = connector->read_line(std::chrono::seconds(90));
      ASSERT_TRUE(line) << connector->err();
      const Json answer = Json::parse(*line);
      EXPECT_TRUE(answer.contains("result")) << answer;
    }
    EXPECT_EQ(refresh_requests(), 1);
  }

  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ferntide
