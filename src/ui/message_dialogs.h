// The three small message dialogs: a file-name prompt, a yes/no question and an alert.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/base_dialog.h"

class QLabel;
class QLineEdit;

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

// Shows a failure with a single "OK" button; returns however the dialog is closed.
void show_error(const std::string& title, const std::string& message);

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

// "OK", Return, Escape and the close button all close it.
class AlertDialog : public BaseDialog {
  Q_OBJECT

 public:
  AlertDialog(const QString& title, const QString& message);
  void run();
};

}  // namespace ferntide::ui
