// The settings window's layout, saving with its port check, and signing out.
#include "ui/settings_dialog.h"

#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "common/diagnostics.h"
#include "common/error.h"
#include "common/stack_trace.h"
#include "common/text.h"
#include "connector/failure_alert.h"
#include "ui/message_dialogs.h"
#include "ui/widgets.h"

namespace ferntide::ui {

namespace {

constexpr int kEdge = 24;
constexpr int kWidth = 520;
constexpr int kColumn = kWidth - 2 * kEdge;
constexpr int kWrapWidth = 460;

QString status_for(const std::string& client_id) {
  return client_id.empty() ? QStringLiteral("No client id configured.")
                           : QStringLiteral("Signed in as %1").arg(q(client_id));
}

// A failure the dialog does not handle stops the action where it happened; it must not unwind
// through the toolkit's event loop, so it ends here, on standard error.
template <class Action>
void reported(const char* action, Action&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    diag_failure(std::string("Settings ") + action + " failed: ", e);
  }
}

}  // namespace

std::optional<long long> parse_port_text(const std::string& text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  const std::optional<std::uint64_t> value = decimal_digits(digits);
  // Too many digits for any number: certainly not a port.
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
    return std::nullopt;
  }
  const auto magnitude = static_cast<long long>(*value);
  return negative ? -magnitude : magnitude;
}

QString port_problem(const QString& text) {
  const std::optional<long long> port = parse_port_text(trim_unicode(text.toStdString()));
  if (port && *port >= 1 && *port <= 65535) return {};
  return QStringLiteral("Callback port must be a number between 1 and 65535.");
}

SettingsDialog::SettingsDialog(SettingsActions& actions)
    : BaseDialog(QStringLiteral("Autodesk Connector Settings"), QSize(kWidth, 400),
                 /*resizable=*/false),
      actions(actions) {
  setObjectName(QStringLiteral("settings_dialog"));
  style_disabled_buttons(*this);
  const SettingsActions::Shown shown = actions.read();
  const std::string& env_id = shown.env_client_id;
  const std::string& in_effect = shown.client_id_in_effect();

  auto* layout = column_layout(this, kEdge);

  auto* heading = plain_label(QStringLiteral("Autodesk Platform Services"), "heading", this);
  QFont bold = heading->font();
  bold.setBold(true);
  bold.setPointSize(14);
  heading->setFont(bold);
  layout->addWidget(heading);
  layout->addSpacing(2);
  layout->addWidget(wrapped_label(
      QStringLiteral("The connector signs in to Autodesk using a PKCE flow. The client id below "
                     "comes from your APS application."),
      "explanation", kColumn, kWrapWidth, this));
  layout->addSpacing(16);

  layout->addWidget(plain_label(QStringLiteral("APS client id"), "client_id_label", this));
  layout->addSpacing(6);
  client_id_entry = new QLineEdit(q(shown.stored_client_id), this);
  client_id_entry->setObjectName(QStringLiteral("client_id_entry"));
  client_id_entry->setPlaceholderText(QStringLiteral("Paste your APS client id"));
  layout->addWidget(client_id_entry);
  layout->addSpacing(8);

  if (!env_id.empty()) {
    override_warning = wrapped_label(
        QStringLiteral("APS_CLIENT_ID environment variable is set (%1) and overrides the saved "
                       "value.")
            .arg(q(env_id)),
        "override_warning", kColumn, kWrapWidth, this);
    override_warning->setStyleSheet(QStringLiteral("color: %1;").arg(WARNING_AMBER));
    layout->addWidget(override_warning);
    layout->addSpacing(8);
  }

  layout->addWidget(plain_label(QStringLiteral("OAuth callback port"), "port_label", this));
  layout->addSpacing(6);
  callback_port_entry = new QLineEdit(QString::number(shown.callback_port), this);
  callback_port_entry->setObjectName(QStringLiteral("callback_port_entry"));
  callback_port_entry->setPlaceholderText(QString::number(shown.default_callback_port));
  layout->addWidget(callback_port_entry);
  port_error = plain_label(QString(), "port_error", this);
  port_error->setStyleSheet(QStringLiteral("color: %1;").arg(WARNING_AMBER));
  port_error->setWordWrap(true);
  port_error->hide();
  layout->addSpacing(4);
  layout->addWidget(port_error);
  layout->addSpacing(4);

  status_label = wrapped_label(status_for(in_effect), "status", kColumn, kWrapWidth, this);
  layout->addWidget(status_label);
  layout->addSpacing(16);

  signout_button = make_button(QStringLiteral("Sign Out"), "sign_out", ButtonStyle::outlined, this);
  signout_button->setEnabled(!in_effect.empty());
  close_button = make_button(QStringLiteral("Close"), "close", ButtonStyle::outlined, this);
  save_button = make_button(QStringLiteral("Save"), "save", ButtonStyle::filled, this);
  save_button->setDefault(true);
  set_return_action(save_button);
  layout->addLayout(button_row({close_button, save_button}, signout_button));
  layout->addStretch(1);

  connect(signout_button, &QPushButton::clicked, this,
          [this] { reported("sign-out", [this] { sign_out(); }); });
  connect(save_button, &QPushButton::clicked, this,
          [this] { reported("save", [this] { save(); }); });
  connect(close_button, &QPushButton::clicked, this, &SettingsDialog::reject);
  const auto check_port = [this] {
    const QString problem = port_problem(callback_port_entry->text());
    port_error->setText(problem);
    port_error->setVisible(!problem.isEmpty());
    save_button->setEnabled(problem.isEmpty());
  };
  connect(callback_port_entry, &QLineEdit::textChanged, this, check_port);
  check_port();

  // No entry takes the keyboard focus when the window opens: the window holds it, without
  // being a Tab stop of its own, so the first Tab reaches the client id entry.
  setFocus();
}

void SettingsDialog::run() {
  setFocus();
  run_modal();
}

void SettingsDialog::save() {
  const std::string client_id = trim_unicode(client_id_entry->text().toStdString());
  const std::string port_text = trim_unicode(callback_port_entry->text().toStdString());

  bool port_saved = false;
  if (const std::optional<long long> port = parse_port_text(port_text)) {
    try {
      actions.save_callback_port(*port);
      port_saved = true;
    } catch (const std::invalid_argument&) {
      // Out of range: the same alert as text that is no number.
    }
  }
  if (!port_saved) {
    show_error("Invalid Callback Port", "Callback port must be a number between 1 and 65535.");
    return;
  }

  actions.save_client_id(client_id);

  try {
    actions.reload_credentials();
  } catch (const std::exception&) {
    show_error("Reload Failed", failure_alert_text(std::current_exception()).value_or(""));
    return;
  }
  accept();
}

void SettingsDialog::sign_out() {
  // The id in effect now, read afresh; the entry's text plays no part.
  const std::string client_id = actions.client_id_in_effect();
  if (client_id.empty()) return;
  if (!confirm("Sign Out", "Forget the stored Autodesk session for " + client_id + "?")) return;

  try {
    actions.forget_sign_in(client_id);
  } catch (const RpcError&) {
    show_error("Sign Out Failed", failure_alert_text(std::current_exception()).value_or(""));
    return;
  }
  status_label->setText(QStringLiteral("Signed out. Next operation will prompt for sign-in."));
  signout_button->setEnabled(false);
}

}  // namespace ferntide::ui
