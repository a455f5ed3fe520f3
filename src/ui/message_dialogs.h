// The three small message dialogs: a file-name prompt, a yes/no question and an alert.
#pragma once

#include <optional>
#include <string>

#include "ui/base_dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace ferntide::ui {

// Asks for one line of text; returns it without surrounding white space, or none
// when nothing is left or the user cancels.
std::optional<std::string> prompt_for_filename(const std::string& title, const std::string& label,
                                               const std::string& default_text);

// Asks a yes/no question; true only when the user accepts.
bool confirm(const std::string& title, const std::string& message);

// Shows a failure with a single "OK" button; returns however the dialog is closed.
void show_error(const std::string& title, const std::string& message);

class FilenamePrompt : public BaseDialog {
  Q_OBJECT

 public:
  FilenamePrompt(const QString& title, const QString& label, const QString& default_text);
  std::optional<std::string> run();
  void confirm();

  QLineEdit* entry;
  std::optional<std::string> result;

 protected:
  void on_return() override { confirm(); }
};

class ConfirmDialog : public BaseDialog {
  Q_OBJECT

 public:
  ConfirmDialog(const QString& title, const QString& message);
  std::optional<bool> run();
  void confirm();

  std::optional<bool> result;

 protected:
  void on_return() override { confirm(); }
};

class AlertDialog : public BaseDialog {
  Q_OBJECT

 public:
  AlertDialog(const QString& title, const QString& message);
  void run();

 protected:
  void on_return() override { on_close(); }
};

}  // namespace ferntide::ui
