// Hands the connector the real dialogs: progress window, prompt, browse and settings windows.
#include "ui/qt_ui.h"

#include "ui/browse_dialog.h"
#include "ui/message_dialogs.h"
#include "ui/progress_dialog.h"
#include "ui/settings_dialog.h"

namespace ferntide::ui {

std::unique_ptr<ProgressScope> QtUi::progress_dialog(const std::string& title) {
  return ui::progress_dialog(title);
}

std::optional<std::string> QtUi::prompt_for_filename(const std::string& title,
                                                     const std::string& label,
                                                     const std::string& default_text) {
  return ui::prompt_for_filename(title, label, default_text);
}

BrowseSelection QtUi::browse(AuthSessionService& auth, ApsClient& aps, BrowseMode mode) {
  BrowseDialog dialog(auth, aps, mode);
  return dialog.run();
}

void QtUi::open_settings(SettingsActions& actions) {
  SettingsDialog dialog(actions);
  dialog.run();
}

}  // namespace ferntide::ui
