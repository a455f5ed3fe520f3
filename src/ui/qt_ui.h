// The Qt implementation of what the connector needs from the dialogs.
#pragma once

#include "connector/ui_port.h"

namespace ferntide::ui {

class QtUi : public ConnectorUi {
 public:
  std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) override;
  std::optional<std::string> prompt_for_filename(const std::string& title, const std::string& label,
                                                 const std::string& default_text) override;
  BrowseSelection browse(AuthSessionService& auth, ApsClient& aps, BrowseMode mode) override;
  void open_settings(SettingsActions& actions) override;
};

}  // namespace ferntide::ui
