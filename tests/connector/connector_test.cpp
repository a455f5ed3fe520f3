#include "connector/connector.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "settings/settings.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

class ConnectorTest : public ::testing::Test {
 protected:
  testing::IsolatedUserDirs dirs;
  NullUi ui;
};

TEST_F(ConnectorTest, MethodTableHasTheNineMethods) {
  AutodeskConnector connector(ui);
  std::vector<std::string> names;
  for (const auto& [name, handler] : connector.handlers()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "open_settings", "pull_ifcfed", "pull_ifcfed_interactive", "pull_models",
                       "pull_models_interactive", "push_ifcfed", "push_ifcfed_interactive",
                       "push_model", "push_model_interactive"}));
}

TEST_F(ConnectorTest, PairIsBuiltFromTheSettingsAndDroppedWithoutAClientId) {
  AutodeskConnector unconfigured(ui);
  EXPECT_EQ(unconfigured.auth, nullptr);
  EXPECT_EQ(unconfigured.aps, nullptr);

  settings::save_client_id("stored-id");
  settings::save_callback_port(9123);
  AutodeskConnector connector(ui);
  ASSERT_NE(connector.auth, nullptr);
  ASSERT_NE(connector.aps, nullptr);
  EXPECT_EQ(connector.auth->client_id, "stored-id");
  EXPECT_EQ(connector.auth->callback_url, "http://localhost:9123/");
  EXPECT_EQ(connector.auth->scope, "data:read data:write data:create");
  EXPECT_EQ(&connector.aps->auth, connector.auth.get());

  // The environment wins over a stored id; a damaged port falls back to 8080.
  dirs.env().set("APS_CLIENT_ID", " env-id ");
  testing::write_file(settings::settings_path(), "{\"client_id\": \"stored-id\", \"callback_port\": 70000}");
  connector.reload_credentials();
  EXPECT_EQ(connector.auth->client_id, "env-id");
  EXPECT_EQ(connector.auth->callback_url, "http://localhost:8080/");

  dirs.env().set("APS_CLIENT_ID", std::nullopt);
  settings::save_client_id("");
  connector.reload_credentials();
  EXPECT_EQ(connector.auth, nullptr);
  EXPECT_EQ(connector.aps, nullptr);
  try {
    connector.handlers().at("pull_models")(Json::array());
    ADD_FAILURE() << "the gate let a cloud method through";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message, "Autodesk client id is not configured. Open the connector settings to set it.");
  }
}

}  // namespace
}  // namespace ferntide
