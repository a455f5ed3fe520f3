// The settings window's actions on the settings store, the session pair and the token record.
#include "connector/settings_actions.h"

#include "autodesk/token_store.h"
#include "connector/connector.h"
#include "connector/names.h"
#include "settings/settings.h"

namespace ferntide {

// Filled in the order Shown declares its fields: environment id, stored id, stored port, default
// port, stored connection count.
SettingsActions::Shown ConnectorSettingsActions::read() {
  return {settings::env_client_id(), settings::stored_client_id(),
          settings::stored_callback_port(), settings::DEFAULT_CALLBACK_PORT,
          settings::stored_parallel_connections()};
}

void ConnectorSettingsActions::save_parallel_connections(std::int64_t count) {
  settings::save_parallel_connections(count);
}

void ConnectorSettingsActions::save_callback_port(std::int64_t port) {
  settings::save_callback_port(port);
}

void ConnectorSettingsActions::save_client_id(const std::string& client_id) {
  settings::save_client_id(client_id);
}

// The connector rebuilds or drops its session pair.
void ConnectorSettingsActions::reload_credentials() { connector_.reload_credentials(); }

// Read from the settings now rather than from a Shown taken earlier.
std::string ConnectorSettingsActions::client_id_in_effect() { return settings::load_client_id(); }

// The record is chosen by the id passed in, not the id in effect, so a caller can forget the
// sign-in of an id it is leaving.
void ConnectorSettingsActions::forget_sign_in(const std::string& client_id) {
  make_os_token_store(KEYRING_SERVICE, client_id)->delete_entry();
}

}  // namespace ferntide
