// The Qt implementation of what the connector needs from the dialogs.
#pragma once

#include "connector/ui_port.h"

namespace ferntide::ui {

class QtUi : public ConnectorUi {
 public:
  std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) override;
  std::unique_ptr<ProgressScope> transfer_dialog(const std::string& title) override;
  std::optional<std::string> prompt_for_filename(const std::string& title, const std::string& label,
                                                 const std::string& default_text) override;
  std::optional<std::string> prompt_for_filename_in(
      const std::string& title, const std::string& label, const std::string& default_text,
      const std::vector<std::string>& location) override;
  BrowseSelection browse(CloudBrowser& cloud, BrowseMode mode) override;
  void show_error(const std::string& title, const std::string& message) override;
  void show_failure(const std::string& title, const std::string& message,
                    const std::string& details) override;
  void request_started(const std::string& method) override;
  void open_settings(SettingsActions& actions) override;
  std::optional<CallbackCapture> wait_for_sign_in(CallbackListener& listener, const std::string& url,
                                                  std::chrono::steady_clock::duration limit) override;
};

}  // namespace ferntide::ui
