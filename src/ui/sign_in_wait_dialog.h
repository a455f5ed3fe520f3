// The window shown while the sign-in waits for the browser's redirect: it says so, offers the
// sign-in address to copy (in case no browser opened), and lets the user give up at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "autodesk/callback_listener.h"
#include "ui/base_dialog.h"

class QLineEdit;
class QPushButton;

namespace ferntide::ui {

// "Cancel", Escape and the close button cancel; the waiting code closes it when the redirect
// has come (or the wait has ended otherwise).
class SignInWaitDialog : public BaseDialog {
  Q_OBJECT

 public:
  explicit SignInWaitDialog(const QString& url);

  // Runs the window modally until it closes; true when the user cancelled.
  bool run();

  void reject() override;

  // The sign-in address, read-only and selectable.
  QLineEdit* address;
  QPushButton* copy_button;
  QPushButton* cancel_button;

 private:
  bool cancelled_ = false;
};

// Waits on `listener` (on a thread of its own) while the window runs on this one. The redirect,
// a failure or the end of `limit` closes the window; the user's Cancel ends the wait at once
// with a capture marked cancelled.
std::optional<CallbackCapture> wait_for_sign_in(CallbackListener& listener, const std::string& url,
                                                std::chrono::steady_clock::duration limit);

}  // namespace ferntide::ui
