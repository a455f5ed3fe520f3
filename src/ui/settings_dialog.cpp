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
#include "common/parallel_connections.h"
#include "common/stack_trace.h"
#include "common/text.h"
#include "ui/message_dialogs.h"
#include "ui/widgets.h"

namespace ferntide::ui {

namespace {

constexpr int kEdge = 24;
constexpr int kWidth = 520;
constexpr int kColumn = kWidth - 2 * kEdge;
constexpr int kWrapWidth = 460;

QString status_for(const std::string& client_id) {
  // The id names the APS application the connector signs in through, not the person.
  return client_id.empty()
             ? QStringLiteral("No client id configured.")
             : QStringLiteral("Signs in through the APS application with client id %1 (the "
                              "application, not your Autodesk account).")
                   .arg(q(client_id));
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
  return QStringLiteral("Sign-in port must be a number between 1 and 65535.");
}

QString connections_problem(const QString& text) {
  const std::optional<long long> count = parse_port_text(trim_unicode(text.toStdString()));
  if (count && *count >= MIN_PARALLEL_CONNECTIONS && *count <= MAX_PARALLEL_CONNECTIONS) return {};
  return QStringLiteral("Connections per transfer must be a number between 1 and 16.");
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
      QStringLiteral("The connector signs you in to Autodesk in your web browser. The client id "
                     "below comes from your APS application."),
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

  // The port the browser returns to after the sign-in, and how many connections a transfer
  // uses, side by side; what is wrong with either shows under it.
  const auto field = [this](const QString& label, const char* label_name, QLineEdit* entry,
                            QLabel* error) {
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(plain_label(label, label_name, this));
    column->addSpacing(6);
    column->addWidget(entry);
    error->setStyleSheet(QStringLiteral("color: %1;").arg(WARNING_AMBER));
    error->setWordWrap(true);
    error->hide();
    column->addSpacing(4);
    column->addWidget(error);
    column->addStretch(1);
    return column;
  };
  callback_port_entry = new QLineEdit(QString::number(shown.callback_port), this);
  callback_port_entry->setObjectName(QStringLiteral("callback_port_entry"));
  callback_port_entry->setPlaceholderText(QString::number(shown.default_callback_port));
  callback_port_entry->setToolTip(
      QStringLiteral("The browser hands the sign-in back to the connector on this port of your "
                     "computer."));
  port_error = plain_label(QString(), "port_error", this);
  stored_connections_ = shown.parallel_connections;
  connections_entry = new QLineEdit(QString::number(shown.parallel_connections), this);
  connections_entry->setObjectName(QStringLiteral("connections_entry"));
  connections_entry->setPlaceholderText(QString::number(DEFAULT_PARALLEL_CONNECTIONS));
  connections_entry->setToolTip(
      QStringLiteral("How many parts of one file are downloaded or uploaded at once (1 to 16)."));
  connections_error = plain_label(QString(), "connections_error", this);
  auto* fields = new QHBoxLayout;
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(16);
  fields->addLayout(field(QStringLiteral("Sign-in port"), "port_label", callback_port_entry,
                          port_error),
                    1);
  fields->addLayout(field(QStringLiteral("Connections per transfer"), "connections_label",
                          connections_entry, connections_error),
                    1);
  layout->addLayout(fields);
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
  const auto check_fields = [this] {
    const QString port = port_problem(callback_port_entry->text());
    port_error->setText(port);
    port_error->setVisible(!port.isEmpty());
    const QString connections = connections_problem(connections_entry->text());
    connections_error->setText(connections);
    connections_error->setVisible(!connections.isEmpty());
    save_button->setEnabled(port.isEmpty() && connections.isEmpty());
  };
  connect(callback_port_entry, &QLineEdit::textChanged, this, check_fields);
  connect(connections_entry, &QLineEdit::textChanged, this, check_fields);
  check_fields();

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
    show_error("Invalid Sign-In Port", "Sign-in port must be a number between 1 and 65535.");
    return;
  }
  const std::string connections_text = trim_unicode(connections_entry->text().toStdString());
  bool connections_saved = false;
  if (const std::optional<long long> count = parse_port_text(connections_text)) {
    try {
      // Written only when changed: a file that never named it keeps following the default.
      if (*count != stored_connections_) actions.save_parallel_connections(*count);
      connections_saved =
          *count >= MIN_PARALLEL_CONNECTIONS && *count <= MAX_PARALLEL_CONNECTIONS;
    } catch (const std::invalid_argument&) {
      // Out of range: the same alert as text that is no number.
    }
  }
  if (!connections_saved) {
    show_error("Invalid Connections Per Transfer",
               "Connections per transfer must be a number between 1 and 16.");
    return;
  }

  actions.save_client_id(client_id);

  try {
    actions.reload_credentials();
  } catch (const std::exception&) {
    show_failure("Reload Failed", std::current_exception());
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
    show_failure("Sign Out Failed", std::current_exception());
    return;
  }
  status_label->setText(QStringLiteral("Signed out. Next operation will prompt for sign-in."));
  signout_button->setEnabled(false);
}

}  // namespace ferntide::ui
