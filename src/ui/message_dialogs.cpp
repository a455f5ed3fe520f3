// Layouts and answers of the prompt, the question and the alert.
#include "ui/message_dialogs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/text.h"
#include "ui/widgets.h"

namespace ferntide::ui {

namespace {

constexpr int kWidth = 440;
constexpr int kEdge = 20;
constexpr int kWrapWidth = 380;

// A message belongs to the dialog it is asked from, if one is running: the window manager then
// keeps it above that window and gives it no minimise or maximise button of its own.
QWidget* running_window() { return QApplication::activeModalWidget(); }

// The question and the alert: the message, and under it the buttons at the right edge. The
// message is wrapped at a fixed width inside a window that never grows: a long raw error text
// is clipped rather than pushing the buttons out of the window.
void lay_out_message(BaseDialog* dialog, const QString& message,
                     std::initializer_list<QPushButton*> buttons) {
  auto* layout = column_layout(dialog, kEdge);
  QLabel* label = wrapped_label(message, "message", kWidth - 2 * kEdge, kWrapWidth, dialog);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  layout->addWidget(label, 1);
  layout->addSpacing(20);
  layout->addLayout(button_row(buttons));
}

}  // namespace

FilenamePrompt::FilenamePrompt(const QString& title, const QString& label_text,
                               const QString& default_text, const QString& location)
    : BaseDialog(title, QSize(kWidth, location.isEmpty() ? 170 : 196), /*resizable=*/false,
                 running_window()) {
  setObjectName(QStringLiteral("filename_prompt"));
  auto* layout = column_layout(this, kEdge);
  if (!location.isEmpty()) {
    const QString text = QStringLiteral("Saves into: ") + location;
    location_label = plain_label(
        elide_name(text, fontMetrics(), kWidth - 2 * kEdge), "location", this);
    location_label->setToolTip(text);
    layout->addWidget(location_label);
    layout->addSpacing(8);
  }
  layout->addWidget(plain_label(label_text, "label", this));
  layout->addSpacing(8);
  entry = new QLineEdit(default_text, this);
  entry->setObjectName(QStringLiteral("entry"));
  layout->addWidget(entry);
  layout->addSpacing(16);
  auto* cancel = make_button(QStringLiteral("Cancel"), "cancel", ButtonStyle::outlined, this);
  auto* ok = make_button(QStringLiteral("OK"), "ok", ButtonStyle::filled, this);
  ok->setDefault(true);
  layout->addLayout(button_row({cancel, ok}));
  layout->addStretch(1);
  connect(cancel, &QPushButton::clicked, this, &FilenamePrompt::reject);
  connect(ok, &QPushButton::clicked, this, &FilenamePrompt::confirm);
  entry->selectAll();
  entry->setFocus(Qt::OtherFocusReason);
}

std::optional<std::string> FilenamePrompt::run() {
  run_modal();
  return result;
}

void FilenamePrompt::confirm() {
  std::string text = trim_unicode(entry->text().toStdString());
  result = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  accept();
}

ConfirmDialog::ConfirmDialog(const QString& title, const QString& message)
    : BaseDialog(title, QSize(kWidth, 180), /*resizable=*/false, running_window()) {
  setObjectName(QStringLiteral("confirm_dialog"));
  auto* no = make_button(QStringLiteral("No"), "no", ButtonStyle::outlined, this);
  auto* yes = make_button(QStringLiteral("Yes"), "yes", ButtonStyle::filled, this);
  yes->setDefault(true);
  lay_out_message(this, message, {no, yes});
  connect(no, &QPushButton::clicked, this, &ConfirmDialog::reject);
  connect(yes, &QPushButton::clicked, this, &ConfirmDialog::confirm);
  // The focus ring marks what the keyboard answers: Return answers "Yes", so the ring sits
  // there too, never on "No" while Return says yes.
  yes->setFocus(Qt::OtherFocusReason);
}

std::optional<bool> ConfirmDialog::run() {
  run_modal();
  return result;
}

void ConfirmDialog::confirm() {
  result = true;
  accept();
}

AlertDialog::AlertDialog(const QString& title, const QString& message)
    : BaseDialog(title, QSize(kWidth, 180), /*resizable=*/false, running_window()) {
  setObjectName(QStringLiteral("alert_dialog"));
  auto* ok = make_button(QStringLiteral("OK"), "ok", ButtonStyle::filled, this);
  ok->setDefault(true);
  lay_out_message(this, message, {ok});
  connect(ok, &QPushButton::clicked, this, &AlertDialog::accept);
}

void AlertDialog::run() { run_modal(); }

std::optional<std::string> prompt_for_filename(const std::string& title, const std::string& label,
                                               const std::string& default_text) {
  FilenamePrompt dialog(q(title), q(label), q(default_text));
  return dialog.run();
}

std::optional<std::string> prompt_for_filename_in(const std::string& title,
                                                  const std::string& label,
                                                  const std::string& default_text,
                                                  const std::vector<std::string>& location) {
  QStringList names;
  for (const std::string& name : location) names << q(name);
  FilenamePrompt dialog(q(title), q(label), q(default_text),
                        names.join(QStringLiteral(" \u203a ")));
  return dialog.run();
}

bool confirm(const std::string& title, const std::string& message) {
  ConfirmDialog dialog(q(title), q(message));
  return dialog.run() == std::optional<bool>(true);
}

void show_error(const std::string& title, const std::string& message) {
  AlertDialog dialog(q(title), q(message));
  dialog.run();
}

}  // namespace ferntide::ui
