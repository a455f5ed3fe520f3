// The settings window's layout, saving with its port check, and signing out.
#include "ui/settings_dialog.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "autodesk/token_store.h"
#include "common/diagnostics.h"
#include "common/stack_trace.h"
#include "common/text.h"
#include "connector/connector.h"
#include "connector/names.h"
#include "common/error.h"
#include "settings/settings.h"
#include "ui/message_dialogs.h"

namespace ferntide::ui {

namespace {

// A disabled button must not look like one that can be pressed: the theme's button style
// keeps its fill and text colour otherwise.
constexpr const char* kDisabledButtons = R"(
QPushButton:disabled { background-color: #3a3d40; border-color: #3a3d40; color: #7a7f85; }
QPushButton[variant="outlined"]:disabled { background-color: transparent; border-color: #3a3d40; }
)";

constexpr int kEdge = 24;
constexpr int kWidth = 520;
constexpr int kWrapWidth = 460;

QString q(const std::string& text) { return QString::fromStdString(text); }

// A left-justified label that wraps at the given width inside the full-width column.
QLabel* wrapped_label(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setContentsMargins(0, 0, kWidth - 2 * kEdge - kWrapWidth, 0);
  return label;
}

QLabel* plain_label(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QPushButton* make_button(const QString& text, const char* name, bool outlined, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  if (outlined) button->setProperty("variant", QStringLiteral("outlined"));
  return button;
}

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
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Too many digits for any number: certainly not a port.
  if (errno == ERANGE) return std::nullopt;
  return value;
}

SettingsDialog::SettingsDialog(AutodeskConnector& connector)
    : BaseDialog(QStringLiteral("Autodesk Connector Settings"), QSize(kWidth, 400),
                 /*resizable=*/false),
      connector(connector) {
  setObjectName(QStringLiteral("settings_dialog"));
  setStyleSheet(QString::fromLatin1(kDisabledButtons));
  const std::string env_id = settings::env_client_id();
  const std::string stored_id = settings::stored_client_id();
  const int stored_port = settings::stored_callback_port();
  const std::string in_effect = env_id.empty() ? stored_id : env_id;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kEdge, kEdge, kEdge, kEdge);
  layout->setSpacing(0);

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
      "explanation", this));
  layout->addSpacing(16);

  layout->addWidget(plain_label(QStringLiteral("APS client id"), "client_id_label", this));
  layout->addSpacing(6);
  client_id_entry = new QLineEdit(q(stored_id), this);
  client_id_entry->setObjectName(QStringLiteral("client_id_entry"));
  client_id_entry->setPlaceholderText(QStringLiteral("Paste your APS client id"));
  layout->addWidget(client_id_entry);
  layout->addSpacing(8);

  if (!env_id.empty()) {
    override_warning = wrapped_label(
        QStringLiteral("APS_CLIENT_ID environment variable is set (%1) and overrides the saved "
                       "value.")
            .arg(q(env_id)),
        "override_warning", this);
    override_warning->setStyleSheet(QStringLiteral("color: %1;").arg(WARNING_AMBER));
    layout->addWidget(override_warning);
    layout->addSpacing(8);
  }

  layout->addWidget(plain_label(QStringLiteral("OAuth callback port"), "port_label", this));
  layout->addSpacing(6);
  callback_port_entry = new QLineEdit(QString::number(stored_port), this);
  callback_port_entry->setObjectName(QStringLiteral("callback_port_entry"));
  callback_port_entry->setPlaceholderText(QString::number(settings::DEFAULT_CALLBACK_PORT));
  layout->addWidget(callback_port_entry);
  layout->addSpacing(8);

  status_label = wrapped_label(status_for(in_effect), "status", this);
  layout->addWidget(status_label);
  layout->addSpacing(16);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  signout_button = make_button(QStringLiteral("Sign Out"), "sign_out", true, this);
  signout_button->setEnabled(!in_effect.empty());
  buttons->addWidget(signout_button);
  buttons->addStretch(1);
  close_button = make_button(QStringLiteral("Close"), "close", true, this);
  save_button = make_button(QStringLiteral("Save"), "save", false, this);
  buttons->addWidget(close_button);
  buttons->addWidget(save_button);
  layout->addLayout(buttons);
  layout->addStretch(1);

  connect(signout_button, &QPushButton::clicked, this,
          [this] { reported("sign-out", [this] { sign_out(); }); });
  connect(save_button, &QPushButton::clicked, this,
          [this] { reported("save", [this] { save(); }); });
  connect(close_button, &QPushButton::clicked, this, &SettingsDialog::on_close);

  // No entry takes the keyboard focus when the window opens: the window keeps it.
  setFocusPolicy(Qt::StrongFocus);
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
      settings::save_callback_port(*port);
      port_saved = true;
    } catch (const std::invalid_argument&) {
      // Out of range: the same alert as text that is no number.
    }
  }
  if (!port_saved) {
    show_error("Invalid Callback Port", "Callback port must be a number between 1 and 65535.");
    return;
  }

  settings::save_client_id(client_id);

  try {
    connector.reload_credentials();
  } catch (const RpcError& e) {
    show_error("Reload Failed", e.message);
    return;
  } catch (const std::exception& e) {
    show_error("Reload Failed", failure_message(e));
    return;
  }
  on_close();
}

void SettingsDialog::sign_out() {
  // The id in effect now, read afresh; the entry's text plays no part.
  const std::string client_id = settings::load_client_id();
  if (client_id.empty()) return;
  if (!confirm("Sign Out", "Forget the stored Autodesk session for " + client_id + "?")) return;

  try {
    make_os_token_store(KEYRING_SERVICE, client_id)->delete_entry();
  } catch (const RpcError& e) {
    show_error("Sign Out Failed", e.message);
    return;
  }
  status_label->setText(QStringLiteral("Signed out. Next operation will prompt for sign-in."));
  signout_button->setEnabled(false);
}

}  // namespace ferntide::ui
