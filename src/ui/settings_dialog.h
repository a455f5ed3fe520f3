// The connector's settings window: the APS client id, the callback port, the environment
// override, and forgetting the stored sign-in.
#pragma once

#include <optional>
#include <string>

#include "connector/settings_actions.h"
#include <QString>

#include "ui/base_dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace ferntide::ui {

// Amber of the override warning in the dark appearance ("#b45309" would be the light one's).
inline constexpr const char* WARNING_AMBER = "#f59e0b";

// Return saves ("Save" is the default button; a focused other button is pressed instead), Escape
// closes without saving. The port is checked as it is typed: what is wrong shows under it, and
// "Save" is enabled only for a valid one. The connections per transfer are checked alike.
class SettingsDialog : public BaseDialog {
  Q_OBJECT

 public:
  // Builds the window, hidden, with the settings as `actions` reads them now.
  explicit SettingsDialog(SettingsActions& actions);

  // Shows the dialog modally until it is closed.
  void run();

  // "Save": port first, then the connections per transfer, then the client id, then the session
  // pair is rebuilt; the window closes only when all of that worked.
  void save();
  // "Sign Out": forgets the stored token record of the client id in effect, after asking.
  void sign_out();

  SettingsActions& actions;
  QLineEdit* client_id_entry;
  QLineEdit* callback_port_entry;
  // How many parts or ranges one transfer moves at once, 1 to 16.
  QLineEdit* connections_entry;
  int stored_connections_;  // as the window opened with it
  QLabel* status_label;
  QPushButton* signout_button;
  QPushButton* close_button;
  QPushButton* save_button;
  // Under the port entry: what is wrong with the port typed; hidden while it is valid.
  QLabel* port_error;
  // Under the connections entry, in the same way.
  QLabel* connections_error;
  // Present only while APS_CLIENT_ID overrides the stored id.
  QLabel* override_warning = nullptr;

 protected:
};

// The port text read as an optional sign and base-10 digits; none for anything else.
std::optional<long long> parse_port_text(const std::string& text);

// What is wrong with a port text (surrounding white space ignored): empty when it is a port
// from 1 to 65535.
QString port_problem(const QString& text);
// The same for the connections per transfer: empty for a count from 1 to 16.
QString connections_problem(const QString& text);

}  // namespace ferntide::ui
