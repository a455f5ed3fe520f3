#include "connector/connector.h"

#include "connector/aps_cloud.h"
#include "connector/names.h"
#include "common/error.h"
#include "settings/settings.h"

namespace ferntide {

CloudSession SystemSessions::operator()(const SessionConfig& config) const {
  CloudSession session;
  session.auth = std::make_unique<AuthSessionService>(
      config.client_id, config.callback_url, config.scope,
      make_os_token_store(KEYRING_SERVICE, config.client_id, config.lock_file),
      std::make_shared<CurlTransport>(sign_in_timeout));
  ApsSession::TransferOptions transfers;
  transfers.connections = config.parallel_connections;
  session.cloud = std::make_unique<ApsCloud>(
      *session.auth, std::make_shared<CurlTransport>(cloud_timeout), std::move(transfers));
  return session;
}

AutodeskConnector::AutodeskConnector(ConnectorUi& ui, SessionFactory make_session)
    : server_(ui), ui_(server_.ui()), make_session_(std::move(make_session)) {
  reload_credentials();
}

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
    handlers.emplace(name, [this, name, method](const std::optional<Json>& params) {
      // Each call may start one browser sign-in, whatever an earlier call's came to.
      if (session_.auth) session_.auth->begin_call();
      ui_.request_started(name);
      // The call's one stop: its windows' Cancel sets it, and every wait of the call sees it.
      CallStop stop;
      return server_.run(stop, [&] {
        if (session_.cloud) session_.cloud->use_stop(&stop);
        // The settings may rebuild the session meanwhile: the one in place at the end lets go.
        struct Release {
          CloudSession& session;
          ~Release() {
            if (session.cloud) session.cloud->use_stop(nullptr);
          }
        } release{session_};
        return (this->*method)(params);
      });
    });
  }
  return handlers;
}

Gate AutodeskConnector::gate() {
  return [this](std::string_view method) -> std::optional<RpcError> {
    // Settings are where the client id is set: they open without one.
    if (method == "open_settings") return std::nullopt;
    return session_refusal();
  };
}

void AutodeskConnector::reload_credentials() {
  const std::string client_id = settings::load_client_id();
  CloudSession fresh;
  if (!client_id.empty()) {
    const std::string callback_url =
        "http://localhost:" + std::to_string(settings::stored_callback_port()) + "/";
    // The connectors of all viewer windows share the record, and its lock, in the config folder.
    fresh = make_session_({client_id, callback_url, DEFAULT_SCOPE,
                           settings::config_root() / "token.lock",
                           settings::stored_parallel_connections()});
    // The sign-in's wait for the browser is shown, and can be cancelled, in the UI.
    if (fresh.auth) {
      fresh.auth->set_redirect_wait([&ui = ui_](CallbackListener& listener, const std::string& url,
                                                std::chrono::steady_clock::duration limit) {
        return ui.wait_for_sign_in(listener, url, limit);
      });
    }
  }
  // Drop the old clients before the session they point at.
  batch_clients_.clear();
  session_.cloud.reset();
  session_ = std::move(fresh);
}

std::optional<RpcError> AutodeskConnector::session_refusal() const {
  if (session_.auth && session_.cloud) return std::nullopt;
  return RpcError(JSONRPC_INTERNAL_ERROR,
                  "Autodesk client id is not configured. Open the connector settings to set it.");
}

std::pair<AuthSessionService&, Cloud&> AutodeskConnector::require_cloud() {
  if (std::optional<RpcError> refusal = session_refusal()) throw std::move(*refusal);
  return {*session_.auth, *session_.cloud};
}

}  // namespace ferntide
