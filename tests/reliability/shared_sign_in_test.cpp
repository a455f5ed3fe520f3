// Two viewer windows, one sign-in: two connector processes share the stored record in the one
// Secret Service and refresh it at the same moment, while the service takes each refresh token
// only once.
#include <gtest/gtest.h>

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
  // Each refresh takes a while at the service, so both connectors have read the expired record
  // before either has stored a new one.
  emulator_.add_fault(
      {{"path", "/authentication/v2/token"}, {"delay_ms", 400}, {"count", nullptr}});

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    store_token(-std::chrono::hours(1), std::chrono::hours(24));  // access expired, refresh good
    emulator_.clear_requests();

    const Json request = {
        {"jsonrpc", "2.0"},
        {"id", round},
        {"method", "pull_ifcfed"},
        {"params", {{"hub_id", kHub}, {"project_id", kProject}, {"item_id", "urn:r:site"}}}};
    first->write(request.dump() + "\n");
    second->write(request.dump() + "\n");
    for (auto* connector : {first.get(), second.get()}) {
      const auto line = connector->read_line(std::chrono::seconds(90));
      ASSERT_TRUE(line) << connector->err();
      const Json answer = Json::parse(*line);
      EXPECT_TRUE(answer.contains("result")) << answer;
    }
    EXPECT_EQ(refresh_requests(), 1);
  }

  const fs::path lock = dirs_.path() / "config" / "ferntide-autodesk" / "token.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ferntide
