// The settings window through real widgets: its texts, the environment override, saving with
// the port check and the session rebuild, and signing out against the test Secret Service.
#include "ui/settings_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "alert_spy.h"
#include "autodesk/token_store.h"
#include "connector/connector.h"
#include "connector/names.h"
#include "connector/settings_actions.h"
#include "dialog_driver.h"
#include "fake_settings.h"
#include "settings/settings.h"
#include "support/session_recorder.h"
#include "support/subprocess.h"
#include "support/test_env.h"
#include "ui/gui_root.h"
#include "ui/qt_ui.h"

namespace ferntide::ui {
namespace {

using testing::AlertSpy;
using testing::when_shown;

class SettingsDialogTest : public ::testing::Test {
 protected:
  // Runs ensure_tk_app once for the whole suite, before any fixture or dialog is built.
  static void SetUpTestSuite() { ensure_tk_app(); }
  void SetUp() override {
    // The prefix holds the running test's name, e.g.
    // "settings-NothingConfiguredShowsPlaceholdersAndDisablesSignOut-", so id("stored") differs
    // from one test to the next.
    prefix_ = std::string("settings-") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
  }
  void TearDown() override {
    // Removes both records that remember() can write, whether or not this test saved or already
    // forgot them, so the shared Secret Service does not keep this test's entries.
    for (const char* id : {"stored", "env"}) forget(id);
  }

  // Client ids unique to the test, so that records in the shared Secret Service never clash.
  std::string id(const std::string& name) const { return prefix_ + name; }
  // The store is keyed by KEYRING_SERVICE and the prefixed id, the same record whose removal the
  // sign-out test below checks.
  KeyringTokenStore store_for(const std::string& name) const {
    return KeyringTokenStore(KEYRING_SERVICE, id(name));
  }
  void remember(const std::string& name) {
    // A minimal token record: remembered() checks only that it is there, not what it holds.
    store_for(name).save(Json{{"client_id", id(name)}, {"access_token", "a"}});
  }
  void forget(const std::string& name) { store_for(name).delete_entry(); }
  // True while load() finds a record for the id; used to see which records a sign-out removed.
  bool remembered(const std::string& name) const { return store_for(name).load().has_value(); }

  ferntide::testing::IsolatedUserDirs dirs_;
  NullUi ui_;
  std::string prefix_;
};

// Answers the next question with Yes or No.
void answer_confirm(bool yes, std::string* asked = nullptr) {
  // Registers the answer for the next ConfirmDialog shown, so it must be called before the click
  // or call that opens it; when asked is given, it receives "title | message" for the test to
  // compare.
  when_shown<ConfirmDialog>([yes, asked](ConfirmDialog& c) {
    if (asked != nullptr) {
      *asked = c.windowTitle().toStdString() + " | " +
               c.findChild<QLabel*>(QStringLiteral("message"))->text().toStdString();
    }
    if (yes) {
      c.confirm();
    } else {
      // Closing the confirmation without confirming is how No is given.
      c.close();
    }
  });
}

TEST_F(SettingsDialogTest, EnvironmentOverrideIsShownAndSignOutForgetsTheIdInEffect) {
  // The id and port are saved, then APS_CLIENT_ID is set with spaces around it; the dialog must
  // show the trimmed env id as the one in effect while its entry still shows the stored id.
  settings::save_client_id(id("stored"));
  settings::save_callback_port(9123);
  dirs_.env().set("APS_CLIENT_ID", "  " + id("env") + " ");
  // Both ids get a keyring record, so the sign-out below can show that only the env one goes.
  remember("stored");
  remember("env");
  ferntide::testing::SessionRecorder sessions;
  // The recorder's factory lets the test see whether a session pair is still held after sign-out.
  AutodeskConnector connector(ui_, sessions.factory());
  ConnectorSettingsActions actions(connector);

  SettingsDialog d(actions);
  EXPECT_EQ(d.windowTitle(), "Autodesk Connector Settings");
  EXPECT_EQ(d.size(), QSize(520, 400));
  EXPECT_EQ(d.minimumSize(), d.maximumSize()) << "not resizable";
  EXPECT_EQ(d.client_id_entry->text().toStdString(), id("stored"));
  EXPECT_EQ(d.client_id_entry->placeholderText(), "Paste your APS client id");
  EXPECT_EQ(d.callback_port_entry->text(), "9123");
  EXPECT_EQ(d.callback_port_entry->placeholderText(), "8080");
  // An ASSERT because the warning is only built when the variable is set (the next test sees it
  // null) and it is dereferenced below.
  ASSERT_NE(d.override_warning, nullptr);
  EXPECT_EQ(d.override_warning->text().toStdString(),
            "APS_CLIENT_ID environment variable is set (" + id("env") +
                ") and overrides the saved value.");
  // Applies the style first, so the palette read next holds the colour the warning is actually
  // drawn in.
  d.override_warning->ensurePolished();
  EXPECT_EQ(d.override_warning->palette().color(QPalette::WindowText), QColor("#f59e0b"));
  // It names the application the sign-in goes through, and says so.
  EXPECT_EQ(d.status_label->text().toStdString(),
            "Signs in through the APS application with client id " + id("env") +
                " (the application, not your Autodesk account).");
  EXPECT_EQ(d.connections_entry->text(), "4") << "nothing stored: the default";
  EXPECT_TRUE(d.signout_button->isEnabled());

  bool checked = false;
  // Checks that need the window up run in this handler while run() shows it; the final click on
  // "close" ends run(), and checked proves the handler ran at all.
  when_shown<SettingsDialog>([&](SettingsDialog& s) {
    checked = true;
    QWidget* focus = QApplication::focusWidget();
    // The window opens with the focus on neither entry.
    EXPECT_NE(focus, s.client_id_entry);
    EXPECT_NE(focus, s.callback_port_entry);
    // Return would save: "Save" is the default button.
    EXPECT_TRUE(s.save_button->isDefault());

    // "No" keeps the record.
    answer_confirm(false);
    // After No, the record stays and the button stays enabled.
    QTest::mouseClick(s.signout_button, Qt::LeftButton);
    EXPECT_TRUE(remembered("env"));
    EXPECT_TRUE(s.signout_button->isEnabled());

    std::string asked;
    answer_confirm(true, &asked);
    QTest::mouseClick(s.signout_button, Qt::LeftButton);
    EXPECT_EQ(asked, "Sign Out | Forget the stored Autodesk session for " + id("env") + "?");
    EXPECT_FALSE(remembered("env"));
    EXPECT_TRUE(remembered("stored")) << "only the id in effect is forgotten";
    EXPECT_EQ(s.status_label->text(), "Signed out. Next operation will prompt for sign-in.");
    // Once signed out, the button is disabled but the window stays open until Close is clicked.
    EXPECT_FALSE(s.signout_button->isEnabled());
    EXPECT_FALSE(s.closed());
    QTest::mouseClick(s.findChild<QPushButton*>(QStringLiteral("close")), Qt::LeftButton);
  });
  d.run();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(sessions.holds_last()) << "signing out keeps the session pair";
}

TEST_F(SettingsDialogTest, NothingConfiguredShowsPlaceholdersAndDisablesSignOut) {
  // No session factory is passed, and this test saves nothing and sets no APS_CLIENT_ID.
  AutodeskConnector connector(ui_);
  ConnectorSettingsActions actions(connector);
  SettingsDialog d(actions);
  EXPECT_EQ(d.client_id_entry->text(), "");
  // With nothing saved, the port entry holds the default 8080 as its text, not just as a
  // placeholder.
  EXPECT_EQ(d.callback_port_entry->text(), "8080");
  EXPECT_EQ(d.override_warning, nullptr);
  EXPECT_EQ(d.status_label->text(), "No client id configured.");
  EXPECT_FALSE(d.signout_button->isEnabled());
}

TEST_F(SettingsDialogTest, SignOutWithoutAStoredRecordStillSignsOut) {
  // Only the id is saved and no keyring record is written for it, so sign-out has nothing to
  // remove yet still reports success and disables the button.
  settings::save_client_id(id("stored"));
  AutodeskConnector connector(ui_);
  ConnectorSettingsActions actions(connector);
  SettingsDialog d(actions);
  d.show();
  // The answer is queued before sign_out() asks for confirmation.
  answer_confirm(true);
  d.sign_out();
  EXPECT_EQ(d.status_label->text(), "Signed out. Next operation will prompt for sign-in.");
  EXPECT_FALSE(d.signout_button->isEnabled());
}

TEST_F(SettingsDialogTest, BadPortsStoreNothingAndGoodOnesSaveThenRebuildTheSession) {
  settings::save_client_id(id("stored"));
  ferntide::testing::SessionRecorder sessions;
  AutodeskConnector connector(ui_, sessions.factory());
  ConnectorSettingsActions actions(connector);
  // Snapshot of the settings file after the id is saved; every rejected port must leave it byte
  // for byte the same.
  const std::string before = ferntide::testing::read_file(settings::settings_path());
  // Rejected forms: 0 and 65536 just outside 1 to 65535, trailing letters, a decimal, empty and
  // blank text, a number larger than 64-bit integers hold, a leading minus, a lone plus and a
  // doubled minus.
  for (const char* port : {"0", "65536", "80a", "8080.5", "", "  ", "99999999999999999999999", "-8080", "+", "--1"}) {
    SCOPED_TRACE(port);
    SettingsDialog d(actions);
    d.show();
    d.client_id_entry->setText("new-client");
    // Typed: what is wrong shows as it is typed, and Save waits for a valid port.
    d.callback_port_entry->clear();
    // keyClicks types one character at a time, so the check that runs as the text changes sees
    // every step; for "" the entry simply stays cleared.
    QTest::keyClicks(d.callback_port_entry, QString::fromUtf8(port));
    EXPECT_TRUE(d.port_error->isVisible());
    EXPECT_EQ(d.port_error->text(), "Sign-in port must be a number between 1 and 65535.");
    EXPECT_FALSE(d.save_button->isEnabled());
    AlertSpy spy;
    // With Save disabled, neither the click nor Return saves: no alert appears and the window
    // stays open.
    QTest::mouseClick(d.save_button, Qt::LeftButton);
    QTest::keyClick(d.callback_port_entry, Qt::Key_Return);
    EXPECT_TRUE(spy.alerts.empty());
    EXPECT_FALSE(d.closed());
    // Saving regardless (no button leads there now) still refuses it with the alert.
    d.save();
    ASSERT_EQ(spy.alerts.size(), 1u);
    EXPECT_EQ(spy.alerts[0].title, "Invalid Sign-In Port");
    EXPECT_EQ(spy.alerts[0].message, "Sign-in port must be a number between 1 and 65535.");
    EXPECT_FALSE(d.closed());
    EXPECT_EQ(ferntide::testing::read_file(settings::settings_path()), before);
  }

  SettingsDialog d(actions);
  d.show();
  d.client_id_entry->setText("  " + QString::fromStdString(id("saved")) + "  ");
  // "80a" first raises the error, so the valid text after it must clear it.
  d.callback_port_entry->setText("80a");
  // Spaces around the port and the id are trimmed before storing: " 8090 " is stored as 8090.
  d.callback_port_entry->setText(" 8090 ");
  EXPECT_FALSE(d.port_error->isVisible()) << "a valid port clears the message";
  EXPECT_TRUE(d.save_button->isEnabled());
  AlertSpy spy;
  // Return saves, from the entry as from anywhere else in the window.
  QTest::keyClick(d.callback_port_entry, Qt::Key_Return);
  EXPECT_TRUE(spy.alerts.empty());
  EXPECT_TRUE(d.closed());
  EXPECT_EQ(settings::stored_client_id(), id("saved"));
  EXPECT_EQ(settings::stored_callback_port(), 8090);
  EXPECT_TRUE(sessions.holds_last());
  EXPECT_EQ(sessions.built.back().client_id, id("saved"));
  EXPECT_EQ(sessions.built.back().callback_url, "http://localhost:8090/");

  // An empty id drops the session pair.
  SettingsDialog cleared(actions);
  cleared.show();
  // Clearing the id and saving stores an empty id rather than refusing it.
  cleared.client_id_entry->clear();
  QTest::mouseClick(cleared.save_button, Qt::LeftButton);
  EXPECT_TRUE(cleared.closed());
  EXPECT_EQ(settings::stored_client_id(), "");
  EXPECT_FALSE(sessions.holds_last());
}

// The connections per transfer stand beside the port and are checked as they are typed, as the
// port is; a good count is stored and read back by the next window.
TEST_F(SettingsDialogTest, ConnectionsPerTransferFrom1To16AreCheckedAndStored) {
  settings::save_client_id(id("stored"));
  ferntide::testing::SessionRecorder sessions;
  AutodeskConnector connector(ui_, sessions.factory());
  ConnectorSettingsActions actions(connector);
  // Rejected counts: 0 and 17 just outside 1 to 16, a negative, a trailing letter, empty text, a
  // decimal, and a value larger than 64-bit integers hold.
  for (const char* count : {"0", "17", "-1", "4a", "", "2.5", "99999999999999999999"}) {
    SCOPED_TRACE(count);
    SettingsDialog d(actions);
    d.show();
    // Each fresh window starts at the default 4, because nothing valid is saved inside this loop.
    ASSERT_EQ(d.connections_entry->text(), "4");
    // Beside the port, on the same line.
    EXPECT_EQ(d.connections_entry->y(), d.callback_port_entry->y());
    // geometry().right() is the port entry's last pixel column, so a greater x means the count
    // entry starts to its right.
    EXPECT_GT(d.connections_entry->x(), d.callback_port_entry->geometry().right());
    d.connections_entry->clear();
    QTest::keyClicks(d.connections_entry, QString::fromUtf8(count));
    EXPECT_TRUE(d.connections_error->isVisible());
    EXPECT_EQ(d.connections_error->text(),
              "Connections per transfer must be a number between 1 and 16.");
    // A bad count shows only its own message, not the port's.
    EXPECT_FALSE(d.port_error->isVisible());
    EXPECT_FALSE(d.save_button->isEnabled());
    AlertSpy spy;
    d.save();
    ASSERT_EQ(spy.alerts.size(), 1u);
    EXPECT_EQ(spy.alerts[0].title, "Invalid Connections Per Transfer");
    EXPECT_EQ(spy.alerts[0].message,
              "Connections per transfer must be a number between 1 and 16.");
    EXPECT_FALSE(d.closed());
  }
  // None of the rejected counts reached the file: no parallel_connections key was written.
  EXPECT_EQ(ferntide::testing::read_file(settings::settings_path()).find("parallel_connections"),
            std::string::npos);
  // Both ends of the range, with the spaces around 16 trimmed before storing.
  for (const auto& [typed, stored] : {std::pair{"1", 1}, std::pair{" 16 ", 16}}) {
    SCOPED_TRACE(typed);
    SettingsDialog d(actions);
    d.show();
    d.connections_entry->setText(QString::fromUtf8(typed));
    EXPECT_FALSE(d.connections_error->isVisible());
    ASSERT_TRUE(d.save_button->isEnabled());
    QTest::mouseClick(d.save_button, Qt::LeftButton);
    EXPECT_TRUE(d.closed());
    EXPECT_EQ(settings::stored_parallel_connections(), stored);
    // A new dialog built from the same actions reads the stored count back into its entry.
    EXPECT_EQ(SettingsDialog(actions).connections_entry->text(), QString::number(stored));
  }
}

TEST_F(SettingsDialogTest, CloseStoresNothingAndOpenSettingsAnswersAnEmptyObject) {
  settings::save_client_id(id("stored"));
  // A real QtUi, so open_settings shows the actual dialog; each when_shown handler must be
  // registered before the handler call that shows the window.
  QtUi qt_ui;
  AutodeskConnector connector(qt_ui);
  const std::string before = ferntide::testing::read_file(settings::settings_path());
  when_shown<SettingsDialog>([](SettingsDialog& s) {
    s.client_id_entry->setText("edited");
    s.callback_port_entry->setText("1234");
    QTest::mouseClick(s.close_button, Qt::LeftButton);
  });
  // open_settings answers an empty object whichever way the window ends, with an empty array as
  // params here.
  EXPECT_EQ(connector.handlers().at("open_settings")(Json::array()), Json::object());
  EXPECT_EQ(ferntide::testing::read_file(settings::settings_path()), before);

  // Escape is the window's cancel: it closes it as "Close" does, storing nothing.
  when_shown<SettingsDialog>([](SettingsDialog& s) {
    s.client_id_entry->setText("edited");
    s.callback_port_entry->setText("1234");
    QTest::keyClick(s.callback_port_entry, Qt::Key_Escape);
  });
  EXPECT_EQ(connector.handlers().at("open_settings")(Json::array()), Json::object());
  EXPECT_EQ(ferntide::testing::read_file(settings::settings_path()), before);

  when_shown<SettingsDialog>([](SettingsDialog& s) {
    s.callback_port_entry->setText("4321");
    QTest::mouseClick(s.save_button, Qt::LeftButton);
  });
  // Called with no params at all this time, and the answer is the same.
  EXPECT_EQ(connector.handlers().at("open_settings")(std::nullopt), Json::object());
  EXPECT_EQ(settings::stored_callback_port(), 4321);
  // The connections were left as shown: the file goes on following the default.
  EXPECT_EQ(ferntide::testing::read_file(settings::settings_path()).find("parallel_connections"),
            std::string::npos);
}

// The plain sentence of an alert about a failure of no particular kind, before its own text.
const std::string kSomethingWentWrong =
    "Something went wrong. Try again; if it keeps failing, the details below may help.\n\n";

TEST(SettingsDialogSaveTest, StoresThePortThenTheIdThenReloadsAndStopsAtTheStepThatFails) {
  ensure_tk_app();
  // Expected calls in order, port, then count, then id, then reload, as the "name value" strings
  // the recording actions keep.
  const std::vector<std::string> all_steps = {"save_callback_port 8091",
                                              "save_parallel_connections 6",
                                              "save_client_id new-client", "reload_credentials"};
  struct Case {
    const char* name;
    const char* fail_on;
    std::function<void()> failure;
    std::vector<std::string> alert;  // title and message; empty for none
    std::vector<std::string> calls;
    bool closes;
  };
  const Case cases[] = {
      {"every step works", "", {}, {}, all_steps, true},
      {"the session pair is refused", "reload_credentials",
       [] { throw RpcError(JSONRPC_INTERNAL_ERROR, "Client id refused."); },
       {"Reload Failed", kSomethingWentWrong + "Client id refused."}, all_steps, false},
      {"the rebuild fails otherwise", "reload_credentials",
       [] { throw std::runtime_error("lock file unreadable"); },
       {"Reload Failed", kSomethingWentWrong + "lock file unreadable"}, all_steps, false},
      // The plain sentence follows the kind of failure.
      {"the disk is full", "reload_credentials",
       [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "lock"); },
       {"Reload Failed",
        "The disk is full. Free some space and try again.\n\n" +
            std::make_error_code(std::errc::no_space_on_device).message()},
       all_steps, false},
      // Not the dialog's to handle: the action stops there, reported on standard error.
      {"the id cannot be stored", "save_client_id",
       [] { throw std::runtime_error("read-only settings folder"); }, {},
       {"save_callback_port 8091", "save_parallel_connections 6", "save_client_id new-client"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingSettingsActions actions({"", "old-client", 8080, 8080});
    // The step named by fail_on runs failure instead of succeeding; calls records every step
    // reached, including that one.
    actions.fail_on = c.fail_on;
    actions.failure = c.failure;
    SettingsDialog d(actions);
    d.show();
    // Spaces around the id and the count show trimming: the calls record "new-client" and "6".
    d.client_id_entry->setText(" new-client ");
    d.callback_port_entry->setText("8091");
    d.connections_entry->setText(" 6 ");
    AlertSpy spy;
    QTest::mouseClick(d.save_button, Qt::LeftButton);
    // A failure in reload still records all four calls; one in save_client_id stops before reload
    // is reached.
    EXPECT_EQ(actions.calls, c.calls);
    if (c.alert.empty()) {
      EXPECT_TRUE(spy.alerts.empty());
    } else {
      ASSERT_EQ(spy.alerts.size(), 1u);
      EXPECT_EQ(spy.alerts[0].title, c.alert[0]);
      EXPECT_EQ(spy.alerts[0].message, c.alert[1]);
    }
    // Only the case where every step works closes the window.
    EXPECT_EQ(d.closed(), c.closes);
  }
}

// Runs in a child process without a session bus, so without a Secret Service (see below).
TEST(DISABLED_SettingsNoBackendChild, SignOutShowsTheNoKeyringFailure) {
  ensure_tk_app();
  ferntide::testing::IsolatedUserDirs dirs;
  // Sets an id in effect, so sign-out is enabled and goes to the keyring, which has no backend in
  // this process.
  dirs.env().set("APS_CLIENT_ID", "no-backend-client");
  NullUi ui;
  AutodeskConnector connector(ui);
  ConnectorSettingsActions actions(connector);
  SettingsDialog d(actions);
  d.show();
  AlertSpy spy;
  answer_confirm(true);
  d.sign_out();
  ASSERT_EQ(spy.alerts.size(), 1u);
  EXPECT_EQ(spy.alerts[0].title, "Sign Out Failed");
  // The alert is the generic sentence followed by the store's no-keyring message.
  EXPECT_EQ(spy.alerts[0].message, kSomethingWentWrong + TokenStore::no_keyring_error().message);
  // The status still names the id and the button stays enabled, as nothing was signed out.
  EXPECT_EQ(d.status_label->text(),
            "Signs in through the APS application with client id no-backend-client (the "
            "application, not your Autodesk account).");
  EXPECT_TRUE(d.signout_button->isEnabled());
  EXPECT_FALSE(d.closed());
}

TEST(SettingsNoBackend, SignOutWithoutACredentialStoreShowsAnAlertAndChangesNothing) {
  // Re-runs this same test binary, found through /proc/self/exe, selecting only the disabled
  // child, with DBUS_SESSION_BUS_ADDRESS and DISPLAY given as nullopt so the child has no session
  // bus.
  const auto result = ferntide::testing::run_process(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=DISABLED_SettingsNoBackendChild.*"},
      "", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // A filter that matches no test also exits 0, so the summary line is what proves the child ran
  // and passed.
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace ferntide::ui

namespace ferntide::ui {
namespace {

// WCAG's contrast ratio of two colours, each first laid over the window's background.
double contrast(QColor a, QColor b) {
  const QColor window(theme::WINDOW);
  // Lays each channel over the window background by the colour's alpha, linearizes it, then
  // weights red, green and blue into relative luminance.
  const auto luminance = [&](QColor c) {
    const double alpha = c.alphaF();
    const auto channel = [&](double fg, double bg) {
      const double v = fg * alpha + bg * (1 - alpha);
      // sRGB linearization; for example white at alpha 0.5 over black gives v = 0.5, which becomes
      // about 0.214.
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF(), window.redF()) + 0.7152 * channel(c.greenF(), window.greenF()) +
           0.0722 * channel(c.blueF(), window.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // White against black gives (1 + 0.05) / (0 + 0.05) = 21; identical colours give 1, so a pixel
  // that does not change fails the 3.0 check.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Builds the dialog over recording actions, centres and shows it, and waits until its window is
// active so that focus changes and key presses act on it.
class SettingsFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_tk_app();
    d_ = std::make_unique<SettingsDialog>(actions_);
    d_->center_on_screen();
    d_->show();
    // ASSERT inside SetUp stops the test if the window never becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(d_.get()));
  }

  // The focus widget after each press of `key`, one full round.
  std::vector<QWidget*> round_of(Qt::Key key) {
    std::vector<QWidget*> stops;
    for (int i = 0; i < 20; ++i) {
      QWidget* focus = QApplication::focusWidget();
      // The round ends early if no widget has the focus.
      if (focus == nullptr) break;
      QTest::keyClick(focus, key);
      QWidget* now = QApplication::focusWidget();
      // A widget seen again closes the round and is not added, so stops holds each control once in
      // visit order; the 20 presses bound the loop. After Save, for example, Tab returns to the
      // client id entry and the forward round ends with six stops.
      if (std::find(stops.begin(), stops.end(), now) != stops.end()) break;
      stops.push_back(now);
    }
    return stops;
  }

  // Declared before d_ so it is constructed first and destroyed after the dialog built from it.
  testing::RecordingSettingsActions actions_{{"", "stored-client-id", 8080, 8080}};
  std::unique_ptr<SettingsDialog> d_;
};

TEST_F(SettingsFocusTest, TabVisitsEveryControlAndNeverTheWindowItself) {
  SettingsDialog& d = *d_;
  EXPECT_NE(QApplication::focusWidget(), d.client_id_entry) << "no entry has the focus at first";
  EXPECT_NE(QApplication::focusWidget(), d.callback_port_entry);
  const std::vector<QWidget*> in_order = {d.client_id_entry, d.callback_port_entry,
                                          d.connections_entry, d.signout_button,
                                          d.close_button, d.save_button};
  EXPECT_EQ(round_of(Qt::Key_Tab), in_order);
  // From the client id entry, where the round above ended.
  const std::vector<QWidget*> backwards = {d.save_button, d.close_button, d.signout_button,
                                           d.connections_entry, d.callback_port_entry,
                                           d.client_id_entry};
  EXPECT_EQ(round_of(Qt::Key_Backtab), backwards);
}

// What WCAG asks of a focus indicator: the pixels that change when the button takes the focus
// change with a contrast of at least 3 : 1, in a ring at least 2 px thick. Checked where the
// ring is straight, at the middle of each side.
TEST_F(SettingsFocusTest, EveryButtonShowsAClearFocusRing) {
  SettingsDialog& d = *d_;
  for (QPushButton* b : {d.signout_button, d.close_button, d.save_button}) {
    SCOPED_TRACE(b->text().toStdString());
    // Moving the focus to the client id entry first makes sure the button's plain image is
    // unfocused.
    d.client_id_entry->setFocus(Qt::TabFocusReason);
    ASSERT_FALSE(b->hasFocus());
    const QImage plain = b->grab().toImage();
    b->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(b->hasFocus());
    const QImage focused = b->grab().toImage();
    // Equal sizes mean each sampled point is the same pixel in both grabs.
    ASSERT_EQ(plain.size(), focused.size()) << "the button keeps its size";
    const int w = plain.width(), h = plain.height();
    // Depths 0 and 1 are the outer two pixels of each side, the 2 px thickness being checked.
    for (int depth = 0; depth < 2; ++depth) {
      for (const QPoint p : {QPoint(depth, h / 2), QPoint(w - 1 - depth, h / 2),
                             QPoint(w / 2, depth), QPoint(w / 2, h - 1 - depth)}) {
        EXPECT_GE(contrast(plain.pixelColor(p), focused.pixelColor(p)), 3.0)
            << "at " << p.x() << "," << p.y() << ": " << plain.pixelColor(p).name().toStdString()
            << " unfocused, " << focused.pixelColor(p).name().toStdString() << " focused";
      }
    }
  }
}

}  // namespace
}  // namespace ferntide::ui
