// Layouts and answers of the prompt, the question and the alert.
#include "ui/message_dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <QVBoxLayout>

#include "common/text.h"
#include "connector/failure_alert.h"
#include "ui/widgets.h"

namespace ferntide::ui {

namespace {

constexpr int kWidth = 440;
constexpr int kEdge = 20;
constexpr int kWrapWidth = 380;
// A sentence longer than this many lines would squeeze the box below it out of the window: it
// goes into the box instead.
constexpr int kSentenceLines = 3;

QString& current_request() {
  static QString method;
  return method;
}

// A message belongs to the dialog it is asked from, if one is running: the window manager then
// keeps it above that window and gives it no minimise or maximise button of its own.
QWidget* running_window() { return QApplication::activeModalWidget(); }

// The question: the message, and under it the buttons at the right edge. The message is wrapped
// at a fixed width inside a window that never grows: a long text is clipped rather than pushing
// the buttons out of the window.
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

AlertDialog::AlertDialog(const QString& title, const QString& message, const QString& details)
    : BaseDialog(title, QSize(kWidth, 180), /*resizable=*/false, running_window()),
      message_(message),
      raw_(details),
      request_(current_request()),
      shown_at_(QDateTime::currentDateTimeUtc()) {
  setObjectName(QStringLiteral("alert_dialog"));
  const qsizetype gap = message.indexOf(QStringLiteral("\n\n"));
  QString first = gap < 0 ? message : message.left(gap);
  QString rest = gap < 0 ? QString() : message.mid(gap + 2);
  const int first_height =
      fontMetrics().boundingRect(QRect(0, 0, kWrapWidth, 100000), Qt::TextWordWrap, first).height();
  if (first_height > kSentenceLines * fontMetrics().lineSpacing()) {
    rest = message;
    first.clear();
  }

  auto* layout = column_layout(this, kEdge);
  sentence = wrapped_label(first, "sentence", kWidth - 2 * kEdge, kWrapWidth, this);
  sentence->setTextInteractionFlags(Qt::TextSelectableByMouse);
  sentence->setVisible(!first.isEmpty());
  layout->addWidget(sentence);
  if (!rest.isEmpty()) {
    if (!first.isEmpty()) layout->addSpacing(8);
    details_box = new QPlainTextEdit(rest, this);
    details_box->setObjectName(QStringLiteral("details"));
    details_box->setReadOnly(true);
    details_box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A raw answer may be one long token with no space to break at.
    details_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    details_box->setMinimumHeight(fontMetrics().lineSpacing() + 12);
    details_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    layout->addWidget(details_box, 1);
  } else {
    layout->addStretch(1);
  }
  layout->addSpacing(12);
  auto* copy = make_button(QStringLiteral("Copy Details"), "copy_details", ButtonStyle::outlined,
                           this);
  auto* ok = make_button(QStringLiteral("OK"), "ok", ButtonStyle::filled, this);
  ok->setDefault(true);
  layout->addLayout(button_row({ok}, copy));
  connect(copy, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(copied_details()); });
  connect(ok, &QPushButton::clicked, this, &AlertDialog::accept);
  ok->setFocus(Qt::OtherFocusReason);
}

QString AlertDialog::copied_details() const {
  QString text;
  if (!request_.isEmpty()) text += QStringLiteral("Request: ") + request_ + QLatin1Char('\n');
  text += QStringLiteral("What failed: ") + windowTitle() + QLatin1Char('\n');
  text += message_ + QLatin1Char('\n');
  if (!raw_.isEmpty() && !message_.contains(raw_)) {
    text += QStringLiteral("Service's answer: ") + raw_ + QLatin1Char('\n');
  }
  text += QStringLiteral("Time: ") + shown_at_.toString(Qt::ISODate);
  return text;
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

void show_error(const std::string& title, const std::string& message,
                const std::string& details) {
  AlertDialog dialog(q(title), q(message), q(details));
  dialog.run();
}

void show_failure(const std::string& title, std::exception_ptr failure) {
  if (const std::optional<FailureAlert> alert = failure_alert(failure)) {
    show_error(title, alert->message, alert->details);
  }
}

void set_current_request(const std::string& method) { current_request() = q(method); }

}  // namespace ferntide::ui
