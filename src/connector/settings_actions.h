// What the settings window reads and changes, apart from how: the settings file, the
// environment, the connector's session pair and the OS credential store stand behind it.
#pragma once

#include <cstdint>
#include <string>

#include "common/parallel_connections.h"

namespace ferntide {

class AutodeskConnector;

class SettingsActions {
 public:
  // The settings as the window shows them, read once when it is built.
  struct Shown {
    std::string env_client_id;     // APS_CLIENT_ID trimmed, empty when unset
    std::string stored_client_id;  // from the settings file, the environment playing no part
    int callback_port = 0;         // the stored one
    int default_callback_port = 0;
    int parallel_connections = DEFAULT_PARALLEL_CONNECTIONS;  // the stored one

    // The environment's id when it is not empty, otherwise the stored one; empty for none.
    const std::string& client_id_in_effect() const {
      return env_client_id.empty() ? stored_client_id : env_client_id;
    }
  };

  virtual ~SettingsActions() = default;

  virtual Shown read() = 0;
  // Throws std::invalid_argument, storing nothing, for a port outside 1 to 65535.
  virtual void save_callback_port(std::int64_t port) = 0;
  // Throws std::invalid_argument, storing nothing, for a count outside 1 to 16.
  virtual void save_parallel_connections(std::int64_t count) = 0;
  // An empty id is stored as empty, which means none.
  virtual void save_client_id(const std::string& client_id) = 0;
  // Rebuilds the session pair from the settings now in effect, or drops it when no client id is
  // in effect.
  virtual void reload_credentials() = 0;
  // The client id in effect at this moment, read afresh.
  virtual std::string client_id_in_effect() = 0;
  // Forgets the stored sign-in of `client_id`; a record that does not exist counts as forgotten.
  // Throws RpcError when no credential store can be used.
  virtual void forget_sign_in(const std::string& client_id) = 0;
};

// The connector's own: the settings store, the session pair of `connector` and the token record
// in the OS credential store.
class ConnectorSettingsActions : public SettingsActions {
 public:
  explicit ConnectorSettingsActions(AutodeskConnector& connector) : connector_(connector) {}

  Shown read() override;
  void save_callback_port(std::int64_t port) override;
  void save_parallel_connections(std::int64_t count) override;
  void save_client_id(const std::string& client_id) override;
  void reload_credentials() override;
  std::string client_id_in_effect() override;
  void forget_sign_in(const std::string& client_id) override;

 private:
  AutodeskConnector& connector_;
};

}  // namespace ferntide
