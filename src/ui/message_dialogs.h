// The three small message dialogs: a file-name prompt, a yes/no question and an alert.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>

#include "ui/base_dialog.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace ferntide::ui {

// Asks for one line of text; returns it without surrounding white space, or none
// when nothing is left or the user cancels.
std::optional<std::string> prompt_for_filename(const std::string& title, const std::string& label,
                                               const std::string& default_text);
// The same with a line above the label that says where the file goes: "Saves into: " and the
// names of `location` joined by " › ", shortened in the middle when too long.
std::optional<std::string> prompt_for_filename_in(const std::string& title,
                                                  const std::string& label,
                                                  const std::string& default_text,
                                                  const std::vector<std::string>& location);

// Asks a yes/no question; true only when the user accepts.
bool confirm(const std::string& title, const std::string& message);

// Shows a failure with a single "OK" button; returns however the dialog is closed. `details`,
// when given, is the failure's whole raw text, which "Copy Details" adds to what is shown.
void show_error(const std::string& title, const std::string& message,
                const std::string& details = {});

// The alert of `failure` (failure_alert): nothing when the user cancelled it.
void show_failure(const std::string& title, std::exception_ptr failure);

// The request the connector is handling, which "Copy Details" names; empty between requests.
void set_current_request(const std::string& method);

// "OK" (the default button, so also Return) accepts; "Cancel", Escape and the close button
// decline.
class FilenamePrompt : public BaseDialog {
  Q_OBJECT

 public:
  // A non-empty `location` adds the line that says where the file goes.
  FilenamePrompt(const QString& title, const QString& label, const QString& default_text,
                 const QString& location = {});
  std::optional<std::string> run();
  void confirm();

  QLineEdit* entry;
  // Null without a location.
  QLabel* location_label = nullptr;
  std::optional<std::string> result;
};

// "Yes" (the default button, so also Return) accepts; "No", Escape and the close button decline.
class ConfirmDialog : public BaseDialog {
  Q_OBJECT

 public:
  ConfirmDialog(const QString& title, const QString& message);
  std::optional<bool> run();
  void confirm();

  std::optional<bool> result;
};

// "OK", Return, Escape and the close button all close it. The message's first paragraph, its
// plain sentence, stands on its own; the rest, the failure's own text, is in a box below it that
// can be selected and scrolls inside the fixed window. "Copy Details" puts everything a support
// request needs on the clipboard.
class AlertDialog : public BaseDialog {
  Q_OBJECT

 public:
  AlertDialog(const QString& title, const QString& message, const QString& details = {});
  void run();

  // The whole message, as it was given.
  const QString& message() const { return message_; }
  // What "Copy Details" puts on the clipboard: the request, what failed (the title), the
  // message, the service's raw answer when there is one, and when the alert came up.
  QString copied_details() const;

  QLabel* sentence;
  // Null when the message is one short paragraph.
  QPlainTextEdit* details_box = nullptr;

 private:
  QString message_;
  QString raw_;
  QString request_;
  QDateTime shown_at_;
};

}  // namespace ferntide::ui
