// Token values never leave the credential store: after a browser sign-in, a refresh, pulls and
// failures, no token appears on standard error, in an answer, or in any file under the
// configuration and cache directories.
#include <gtest/gtest.h>

#include <unistd.h>

#include "connector_under_test.h"
#include "support/net.h"

namespace ferntide {
namespace {

using namespace reliability;

class Secrets : public ConnectorUnderTest {
 protected:
  Secrets() {
    store().delete_entry();  // the first pull signs in through the browser
    extra_env_["BROWSER"] =
        (fs::path(FERNTIDE_TEST_DIR).parent_path() / "support" / "follow-redirect-browser")
            .string();
    testing::write_file(
        dirs_.path() / "config" / "ferntide-autodesk" / "settings.json",
        "{\n  \"callback_port\": " + std::to_string(callback_port_.port()) + "\n}\n");
  }

  // Every token value the store has held so far.
  void remember_tokens() {
    const auto record = store().load();
    ASSERT_TRUE(record);
    secrets_.insert(record->at("access_token").get<std::string>());
    secrets_.insert(record->at("refresh_token").get<std::string>());
  }

  Json remember(Json answer) {
    answers_ += answer.dump() + "\n";
    return answer;
  }

  // Held for the connector's sign-in listener from before the settings name it.
  testing::ReservedPort callback_port_;
  std::set<std::string> secrets_;
  std::string answers_;
};

TEST_F(Secrets, NoTokenValueInStandardErrorAnswersOrFiles) {
  // Sign-in through the browser, then the pull.
  ASSERT_TRUE(remember(pull_ifcfed()).contains("result")) << answers_ << process_->err();
  remember_tokens();

  // Access stamp expired: the next call refreshes.
  StoredToken record = StoredToken::from_json(*store().load());
  record.access_token_expires_at_utc = stamp(-std::chrono::hours(1));
  store().save(record.to_json());
  ASSERT_TRUE(
      remember(call("pull_models", Json::array({model("urn:r:small")})))["result"][0].is_object())
      << answers_;
  remember_tokens();
  ASSERT_EQ(secrets_.size(), 4u) << "the refresh did not give new tokens";

  // Failures along the way: refused calls, a refused refresh, a broken download.
  emulator_.add_fault({{"path", "/items/"}, {"status", 401}, {"body", ""}});
  remember(pull_ifcfed());
  emulator_.add_fault({{"path", "/__signed/download/"}, {"cut_after", 1000}});
  remember(call("pull_models", Json::array({model("urn:r:big")})));
  record = StoredToken::from_json(*store().load());
  record.access_token_expires_at_utc = stamp(-std::chrono::hours(1));
  store().save(record.to_json());
  // Refused twice: the refresh, and the code exchange of the browser sign-in that follows it.
  emulator_.add_fault({{"path", "/authentication/v2/token"},
                       {"status", 400},
                       {"count", 2},
                       {"body", "{\"error\":\"invalid_grant\"}"}});
  const Json refused = remember(pull_ifcfed());
  ASSERT_TRUE(refused.contains("error")) << refused;

  process_->close_stdin();
  const testing::ProcessResult end = process_->wait(std::chrono::seconds(60));
  EXPECT_EQ(end.exit_code, 0);

  for (const std::string& secret : secrets_) {
    ASSERT_GE(secret.size(), 8u);
    EXPECT_EQ(process_->err().find(secret), std::string::npos) << "a token on standard error";
    EXPECT_EQ(answers_.find(secret), std::string::npos) << "a token in an answer";
    for (const auto& e : fs::recursive_directory_iterator(dirs_.path())) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(testing::read_file(e.path()).find(secret), std::string::npos)
          << "a token in " << e.path();
    }
  }
}

}  // namespace
}  // namespace ferntide
