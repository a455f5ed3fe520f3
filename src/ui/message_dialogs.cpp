// Layouts and answers of the prompt, the question and the alert.
#include "ui/message_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/text.h"

namespace ferntide::ui {

namespace {

constexpr int kEdge = 20;
constexpr int kWrapWidth = 380;

QVBoxLayout* outer_layout(QWidget* window) {
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(kEdge, kEdge, kEdge, kEdge);
  layout->setSpacing(0);
  return layout;
}

QPushButton* make_button(const QString& text, const char* name, bool outlined, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  if (outlined) button->setProperty("variant", QStringLiteral("outlined"));
  return button;
}

// The buttons stand at the right edge, in the order given.
QHBoxLayout* button_row(std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addStretch(1);
  for (QPushButton* b : buttons) row->addWidget(b);
  return row;
}

// A message is wrapped at a fixed width inside a window that never grows: a long
// raw error text is clipped rather than pushing the buttons out of the window.
QLabel* message_label(const QString& message, QWidget* parent) {
  auto* label = new QLabel(message, parent);
  label->setObjectName(QStringLiteral("message"));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setTextFormat(Qt::PlainText);
  label->setContentsMargins(0, 0, 440 - 2 * kEdge - kWrapWidth, 0);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  return label;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

FilenamePrompt::FilenamePrompt(const QString& title, const QString& label_text,
                               const QString& default_text)
    : BaseDialog(title, QSize(440, 170), /*resizable=*/false) {
  setObjectName(QStringLiteral("filename_prompt"));
  auto* layout = outer_layout(this);
  auto* label = new QLabel(label_text, this);
  label->setObjectName(QStringLiteral("label"));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(label);
  layout->addSpacing(8);
  entry = new QLineEdit(default_text, this);
  entry->setObjectName(QStringLiteral("entry"));
  layout->addWidget(entry);
  layout->addSpacing(16);
  auto* cancel = make_button(QStringLiteral("Cancel"), "cancel", true, this);
  auto* ok = make_button(QStringLiteral("OK"), "ok", false, this);
  layout->addLayout(button_row({cancel, ok}));
  layout->addStretch(1);
  connect(cancel, &QPushButton::clicked, this, &FilenamePrompt::on_close);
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
  on_close();
}

ConfirmDialog::ConfirmDialog(const QString& title, const QString& message)
    : BaseDialog(title, QSize(440, 180), /*resizable=*/false) {
  setObjectName(QStringLiteral("confirm_dialog"));
  auto* layout = outer_layout(this);
  layout->addWidget(message_label(message, this), 1);
  layout->addSpacing(20);
  auto* no = make_button(QStringLiteral("No"), "no", true, this);
  auto* yes = make_button(QStringLiteral("Yes"), "yes", false, this);
  layout->addLayout(button_row({no, yes}));
  connect(no, &QPushButton::clicked, this, &ConfirmDialog::on_close);
  connect(yes, &QPushButton::clicked, this, &ConfirmDialog::confirm);
}

std::optional<bool> ConfirmDialog::run() {
  run_modal();
  return result;
}

void ConfirmDialog::confirm() {
  result = true;
  on_close();
}

AlertDialog::AlertDialog(const QString& title, const QString& message)
    : BaseDialog(title, QSize(440, 180), /*resizable=*/false) {
  setObjectName(QStringLiteral("alert_dialog"));
  auto* layout = outer_layout(this);
  layout->addWidget(message_label(message, this), 1);
  layout->addSpacing(20);
  auto* ok = make_button(QStringLiteral("OK"), "ok", false, this);
  layout->addLayout(button_row({ok}));
  connect(ok, &QPushButton::clicked, this, &AlertDialog::on_close);
}

void AlertDialog::run() { run_modal(); }

std::optional<std::string> prompt_for_filename(const std::string& title, const std::string& label,
                                               const std::string& default_text) {
  FilenamePrompt dialog(q(title), q(label), q(default_text));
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
