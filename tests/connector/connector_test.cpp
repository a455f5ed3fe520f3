#include "connector/connector.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "settings/settings.h"
#include "support/session_recorder.h"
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
  testing::SessionRecorder sessions;
  AutodeskConnector unconfigured(ui, sessions.factory());
  EXPECT_TRUE(sessions.built.empty());

  settings::save_client_id("stored-id");
  settings::save_callback_port(9123);
  AutodeskConnector connector(ui, sessions.factory());
  ASSERT_EQ(sessions.built.size(), 1u);
  EXPECT_EQ(sessions.built[0].client_id, "stored-id");
  EXPECT_EQ(sessions.built[0].callback_url, "http://localhost:9123/");
  EXPECT_EQ(sessions.built[0].scope, "data:read data:write data:create");
  EXPECT_EQ(sessions.built[0].lock_file, settings::config_root() / "token.lock");
  EXPECT_EQ(sessions.built[0].parallel_connections, settings::DEFAULT_PARALLEL_CONNECTIONS);
  EXPECT_TRUE(sessions.holds_last());

  // The environment wins over a stored id; a damaged port falls back to 8080.
  dirs.env().set("APS_CLIENT_ID", " env-id ");
  testing::write_file(settings::settings_path(), "{\"client_id\": \"stored-id\", \"callback_port\": 70000}");
  connector.reload_credentials();
  ASSERT_EQ(sessions.built.size(), 2u);
  EXPECT_EQ(sessions.built[1].client_id, "env-id");
  EXPECT_EQ(sessions.built[1].callback_url, "http://localhost:8080/");
  EXPECT_TRUE(sessions.holds_last());
  // The number of connections a transfer uses comes from the settings, read tolerantly.
  testing::write_file(settings::settings_path(), "{\"parallel_connections\": \" 9 \"}");
  connector.reload_credentials();
  ASSERT_EQ(sessions.built.size(), 3u);
  EXPECT_EQ(sessions.built[2].parallel_connections, 9);
  testing::write_file(settings::settings_path(), "{\"parallel_connections\": 40}");
  connector.reload_credentials();
  ASSERT_EQ(sessions.built.size(), 4u);
  EXPECT_EQ(sessions.built[3].parallel_connections, 4);

  dirs.env().set("APS_CLIENT_ID", std::nullopt);
  settings::save_client_id("");
  connector.reload_credentials();
  EXPECT_EQ(sessions.built.size(), 4u);
  EXPECT_FALSE(sessions.holds_last()) << "the pair is dropped";
  try {
    connector.handlers().at("pull_models")(Json::array());
    ADD_FAILURE() << "the gate let a cloud method through";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message, "Autodesk client id is not configured. Open the connector settings to set it.");
  }
  // The host asks the gate first: every method but the settings is refused with the same words.
  const Gate gate = connector.gate();
  for (const auto& [name, handler] : connector.handlers()) {
    SCOPED_TRACE(name);
    const std::optional<RpcError> refusal = gate(name);
    if (name == "open_settings") {
      EXPECT_FALSE(refusal);
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(refusal->message,
              "Autodesk client id is not configured. Open the connector settings to set it.");
  }
  // With a client id again, nothing is refused.
  settings::save_client_id("abc");
  connector.reload_credentials();
  for (const auto& [name, handler] : connector.handlers()) EXPECT_FALSE(gate(name)) << name;
}

}  // namespace
}  // namespace ferntide
