// Settings actions for the settings window's tests that need no settings file, session pair or
// credential store: it answers with the settings it is given, records what it is asked in
// order, and fails where the test says.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connector/settings_actions.h"

namespace ferntide::ui::testing {

class RecordingSettingsActions : public SettingsActions {
 public:
  explicit RecordingSettingsActions(Shown shown) : shown(std::move(shown)) {}

  Shown read() override { return shown; }
  void save_callback_port(std::int64_t port) override {
    calls.push_back("save_callback_port " + std::to_string(port));
    if (fail_on == "save_callback_port") failure();
  }
  void save_parallel_connections(std::int64_t count) override {
    calls.push_back("save_parallel_connections " + std::to_string(count));
    if (fail_on == "save_parallel_connections") failure();
  }
  void save_client_id(const std::string& client_id) override {
    calls.push_back("save_client_id " + client_id);
    if (fail_on == "save_client_id") failure();
  }
  void reload_credentials() override {
    calls.push_back("reload_credentials");
    if (fail_on == "reload_credentials") failure();
  }
  std::string client_id_in_effect() override { return shown.client_id_in_effect(); }
  void forget_sign_in(const std::string& client_id) override {
    calls.push_back("forget_sign_in " + client_id);
    if (fail_on == "forget_sign_in") failure();
  }

  Shown shown;
  std::vector<std::string> calls;
  // The action that fails, by `failure`.
  std::string fail_on;
  std::function<void()> failure;
};

}  // namespace ferntide::ui::testing
