// Hands the connector the real dialogs: progress window, prompt, browse and settings windows.
#include "ui/qt_ui.h"

#include "ui/browse_dialog.h"
#include "ui/message_dialogs.h"
#include "ui/progress_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/sign_in_wait_dialog.h"

namespace ferntide::ui {

// The returned scope owns the window, which is already shown when this returns, has no Cancel
// button and closes when the scope is destroyed.
std::unique_ptr<ProgressScope> QtUi::progress_dialog(const std::string& title) {
  return ui::progress_dialog(title);
}

// The window is cancellable: Cancel, Escape or the close button make the next report or serve
// throw cancelled_by_user(), unless stop_on_cancel() was given a stop, which is then set at once.
std::unique_ptr<ProgressScope> QtUi::transfer_dialog(const std::string& title) {
  return ui::transfer_dialog(title);
}

// Returns the entered text without surrounding white space, or none when nothing is left or the
// user cancels.
std::optional<std::string> QtUi::prompt_for_filename(const std::string& title,
                                                     const std::string& label,
                                                     const std::string& default_text) {
  return ui::prompt_for_filename(title, label, default_text);
}

std::optional<std::string> QtUi::prompt_for_filename_in(const std::string& title,
                                                        const std::string& label,
                                                        const std::string& default_text,
                                                        const std::vector<std::string>& location) {
  return ui::prompt_for_filename_in(title, label, default_text, location);
}

BrowseSelection QtUi::browse(CloudBrowser& cloud, BrowseMode mode) {
  BrowseDialog dialog(cloud, mode);
  return dialog.run();
}

// No details are passed, so "Copy Details" has no raw service answer to add.
void QtUi::show_error(const std::string& title, const std::string& message) {
  ui::show_error(title, message);
}

void QtUi::show_failure(const std::string& title, const std::string& message,
                        const std::string& details) {
  // `details` becomes the raw text that "Copy Details" adds after the message.
  ui::show_error(title, message, details);
}

// Alerts shown from now on name this method in what "Copy Details" copies.
void QtUi::request_started(const std::string& method) { set_current_request(method); }

void QtUi::open_settings(SettingsActions& actions) {
  SettingsDialog dialog(actions);
  dialog.run();
}

std::optional<CallbackCapture> QtUi::wait_for_sign_in(CallbackListener& listener,
                                                      const std::string& url,
                                                      std::chrono::steady_clock::duration limit) {
  return ui::wait_for_sign_in(listener, url, limit);
}

}  // namespace ferntide::ui
