// The object behind the host protocol: its nine methods are the method table.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "autodesk/aps_session.h"
#include "autodesk/auth_session.h"
#include "common/handler_table.h"
#include "common/json.h"
#include "connector/cloud.h"
#include "connector/model_batch.h"
#include "connector/served_call.h"
#include "connector/ui_port.h"

namespace ferntide {

// What a session pair is built from: the settings in effect when it is (re)built.
struct SessionConfig {
  std::string client_id;
  std::string callback_url;
  std::string scope;
  // The file that guards the token record among the connectors of all viewer windows.
  std::filesystem::path lock_file;
  // Parts or ranges one transfer moves at once.
  int parallel_connections = ApsSession::TransferOptions{}.connections;
};

// The sign-in session and the cloud client that uses it. The client is declared last, so that
// it goes before the session it points at.
struct CloudSession {
  std::unique_ptr<AuthSessionService> auth;
  std::unique_ptr<Cloud> cloud;
};

// Builds the session pair for a configuration: where the connector meets the outside world.
using SessionFactory = std::function<CloudSession(const SessionConfig& config)>;

// The program's pair: the OS credential store, libcurl transports with these time-outs of
// every network wait, the system clock.
struct SystemSessions {
  std::chrono::seconds sign_in_timeout = AuthSessionService::HTTP_TIMEOUT;
  std::chrono::seconds cloud_timeout = ApsSession::HTTP_TIMEOUT;

  CloudSession operator()(const SessionConfig& config) const;
};

class AutodeskConnector {
 public:
  explicit AutodeskConnector(ConnectorUi& ui, SessionFactory make_session = SystemSessions{});

  // A fresh table bound to this instance.
  HandlerTable handlers();
  // The host's check before a handler: cloud methods are refused while no client id is set.
  Gate gate();

  // Rebuilds the session pair from the current settings; no network traffic.
  void reload_credentials();

  Json pull_ifcfed(const std::optional<Json>& params);
  Json pull_models(const std::optional<Json>& params);
  Json push_ifcfed(const std::optional<Json>& params);
  Json push_model(const std::optional<Json>& params);
  Json pull_ifcfed_interactive(const std::optional<Json>& params);
  Json pull_models_interactive(const std::optional<Json>& params);
  Json push_ifcfed_interactive(const std::optional<Json>& params);
  Json push_model_interactive(const std::optional<Json>& params);
  Json open_settings(const std::optional<Json>& params);

 private:
  // The session gate every cloud method passes first.
  // The refusal of a cloud method while no client id is set; none once a session exists.
  std::optional<RpcError> session_refusal() const;
  std::pair<AuthSessionService&, Cloud&> require_cloud();

  // Each call runs on a thread of its own while the thread that took it serves its windows;
  // ui_ is the served UI, whose dialogs open on that thread.
  CallServer server_;
  ConnectorUi& ui_;
  const SessionFactory make_session_;
  // Both present, or both null while no client id is configured.
  CloudSession session_;
  // The model batches' connections, made from session_.cloud; they go before it.
  BatchClients batch_clients_;
};

}  // namespace ferntide
