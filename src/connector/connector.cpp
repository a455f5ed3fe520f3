#include "connector/connector.h"

#include "connector/names.h"
#include "common/error.h"
#include "settings/settings.h"

namespace ferntide {

AutodeskConnector::AutodeskConnector(ConnectorUi& ui) : ui_(ui) { reload_credentials(); }

HandlerTable AutodeskConnector::handlers() {
  using Method = Json (AutodeskConnector::*)(const std::optional<Json>&);
  const std::pair<const char*, Method> table[] = {
      {"pull_ifcfed", &AutodeskConnector::pull_ifcfed},
      {"pull_models", &AutodeskConnector::pull_models},
      {"push_ifcfed", &AutodeskConnector::push_ifcfed},
      {"push_model", &AutodeskConnector::push_model},
      {"pull_ifcfed_interactive", &AutodeskConnector::pull_ifcfed_interactive},
      {"pull_models_interactive", &AutodeskConnector::pull_models_interactive},
      {"push_ifcfed_interactive", &AutodeskConnector::push_ifcfed_interactive},
      {"push_model_interactive", &AutodeskConnector::push_model_interactive},
      {"open_settings", &AutodeskConnector::open_settings},
  };
  HandlerTable handlers;
  for (const auto& [name, method] : table) {
    handlers.emplace(name, [this, method](const std::optional<Json>& params) {
      return (this->*method)(params);
    });
  }
  return handlers;
}

void AutodeskConnector::reload_credentials() {
  const std::string client_id = settings::load_client_id();
  if (client_id.empty()) {
    aps.reset();
    auth.reset();
    return;
  }
  auto store = std::make_shared<KeyringTokenStore>(KEYRING_SERVICE, client_id);
  const std::string callback_url =
      "http://localhost:" + std::to_string(settings::stored_callback_port()) + "/";
  // The connectors of all viewer windows share the record, and its lock, in the config folder.
  auto new_auth = std::make_unique<AuthSessionService>(client_id, callback_url, DEFAULT_SCOPE,
                                                       store, DEFAULT_REDIRECT_WAIT,
                                                       settings::config_root() / "token.lock");
  auto new_aps = std::make_unique<ApsClient>(*new_auth);
  // Drop the old client before the session it points at.
  aps = std::move(new_aps);
  auth = std::move(new_auth);
}

std::pair<AuthSessionService&, ApsClient&> AutodeskConnector::require_aps() {
  if (!auth || !aps) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Autodesk client id is not configured. Open the connector settings to set it.");
  }
  return {*auth, *aps};
}

}  // namespace ferntide
