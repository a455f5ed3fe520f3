// The object behind the host protocol: its nine methods are the method table.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "autodesk/aps_client.h"
#include "autodesk/auth_session.h"
#include "common/handler_table.h"
#include "common/json.h"
#include "connector/ui_port.h"

namespace ferntide {

class AutodeskConnector {
 public:
  explicit AutodeskConnector(ConnectorUi& ui);

  // A fresh table bound to this instance.
  HandlerTable handlers();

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

  // The session pair: both present or both null.
  std::unique_ptr<AuthSessionService> auth;
  std::unique_ptr<ApsClient> aps;

 private:
  // The session gate every cloud method passes first.
  std::pair<AuthSessionService&, ApsClient&> require_aps();

  ConnectorUi& ui_;
};

}  // namespace ferntide
