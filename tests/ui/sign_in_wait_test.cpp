// The window shown while the sign-in waits for the browser: the address it offers is the one the
// browser got, the redirect closes it, and its Cancel ends the sign-in at once and frees the port.
#include "ui/sign_in_wait_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "autodesk/auth_session.h"
#include "autodesk/token_store.h"
#include "common/digest.h"
#include "common/error.h"
#include "dialog_driver.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/test_env.h"
#include "ui/gui_root.h"

namespace ferntide::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::when_shown;

const fs::path kFollowBrowser =
    fs::path(FERNTIDE_TEST_DIR) / ".." / "support" / "follow-redirect-browser";

// Sign-ins of a real session against the emulator, through a browser that writes down the
// address it was started with and then behaves as FERNTIDE_TEST_BROWSER_MODE says.
class SignInWaitTest : public ::testing::Test {
 protected:
  SignInWaitTest()
      : client_id_("wait-test-" + base64url(secure_random_bytes(9))),
        port_(reserved_port_.port()),
        store_(std::make_shared<KeyringTokenStore>("ferntide-autodesk-test", client_id_)) {
    ensure_tk_app();
    const fs::path browser = dir_.path() / "browser";
    ferntide::testing::write_file(
        browser, "#!/bin/sh\nprintf '%s' \"$1\" > \"$FERNTIDE_TEST_URL_FILE.part\"\n"
                 "mv \"$FERNTIDE_TEST_URL_FILE.part\" \"$FERNTIDE_TEST_URL_FILE\"\n"
                 "exec \"" + kFollowBrowser.string() + "\" \"$1\"\n");
    ::chmod(browser.c_str(), 0755);
    env_.set("APS_API_ORIGIN", emulator_.origin());
    env_.set("BROWSER", browser.string());
    env_.set("FERNTIDE_TEST_URL_FILE", url_file().string());
    env_.set("FERNTIDE_TEST_BROWSER_MODE", "follow");
  }
  ~SignInWaitTest() override {
    try {
      store_->delete_entry();
    } catch (...) {
    }
  }

  fs::path url_file() const { return dir_.path() / "url"; }
  std::string callback_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // A session whose sign-ins wait through the window.
  std::unique_ptr<AuthSessionService> session() {
    auto session = std::make_unique<AuthSessionService>(
        client_id_, callback_url(), "data:read data:write data:create", store_,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT),
        AuthSessionService::system_clock_now, seconds(60));
    session->set_redirect_wait(&wait_for_sign_in);
    return session;
  }

  // Runs in the window once the browser has been started: what it got, and what the window shows.
  void when_browser_started(std::function<void(SignInWaitDialog&, const std::string&)> action) {
    when_shown<SignInWaitDialog>([this, action](SignInWaitDialog& dialog) {
      const bool started = QTest::qWaitFor([this] { return fs::exists(url_file()); }, 30000);
      EXPECT_TRUE(started) << "the browser was not started";
      action(dialog, started ? ferntide::testing::read_file(url_file()) : "");
    });
  }

  ferntide::testing::TempDir dir_;
  ferntide::testing::ScopedEnv env_;
  ferntide::testing::EmulatorProcess emulator_;
  std::string client_id_;
  ferntide::testing::ReservedPort reserved_port_;
  int port_;
  std::shared_ptr<KeyringTokenStore> store_;
};

TEST_F(SignInWaitTest, TheRedirectClosesTheWindowWhichOfferedTheAddressTheBrowserGot) {
  std::string shown, opened, label;
  bool visible = false;
  when_browser_started([&](SignInWaitDialog& dialog, const std::string& url) {
    visible = dialog.isVisible();
    shown = dialog.address->text().toStdString();
    label = dialog.findChild<QLabel*>("label")->text().toStdString();
    opened = url;
    EXPECT_EQ(dialog.copy_button->text(), "Copy Address");
    dialog.copy_button->click();
    // The copy is the service's own address, for a browser the user opens by hand: the
    // browser started here got the listener's one-time address instead.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), shown);
    EXPECT_EQ(dialog.copy_button->text(), "Copied");  // the user sees that it worked
  });
  // Nothing in the test closes the window: only the redirect can.
  const StoredToken token = session()->login_interactive();

  EXPECT_FALSE(token.access_token.empty());
  EXPECT_TRUE(visible);
  EXPECT_EQ(label, "Finish signing in to Autodesk in your browser");
  EXPECT_TRUE(shown.starts_with(emulator_.origin() + "/authentication/v2/authorize?")) << shown;
  EXPECT_TRUE(opened.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/start/")) << opened;
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(SignInWaitTest, EachWayOfCancellingEndsTheSignInAtOnceAndFreesThePort) {
  // The user closed the browser's tab: no redirect will ever come.
  env_.set("FERNTIDE_TEST_BROWSER_MODE", "none");
  struct Way {
    const char* name;
    std::function<void(SignInWaitDialog&)> act;
  };
  const Way ways[] = {
      {"Cancel button", [](SignInWaitDialog& d) { d.cancel_button->click(); }},
      {"Escape", [](SignInWaitDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"close button", [](SignInWaitDialog& d) { d.close(); }},
  };
  for (const Way& way : ways) {
    fs::remove(url_file());
    when_browser_started([&way](SignInWaitDialog& dialog, const std::string&) { way.act(dialog); });
    try {
      session()->login_interactive();
      ADD_FAILURE() << way.name << ": signed in";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, -32603) << way.name;
      // Not "Autodesk sign-in timed out." after the wait's 60 seconds.
      EXPECT_EQ(e.message, "Autodesk sign-in was cancelled.") << way.name;
    }
    // The port is free again at once: a new listener binds it.
    EXPECT_NO_THROW(CallbackListener("127.0.0.1", static_cast<unsigned short>(port_), "/", "s"))
        << way.name;
    EXPECT_FALSE(store_->load().has_value()) << way.name;
  }
}

TEST(CallbackListenerCancel, EndsAWaitFromAnotherThreadAndEveryLaterWait) {
  const ferntide::testing::ReservedPort reserved;
  const int port = reserved.port();
  CallbackListener listener("127.0.0.1", static_cast<unsigned short>(port), "/", "s");
  std::optional<CallbackCapture> capture;
  std::thread waiter([&] { capture = listener.wait(minutes(5)); });
  // The wait may or may not have begun: either way it ends.
  listener.cancel();
  waiter.join();
  ASSERT_TRUE(capture.has_value());
  EXPECT_TRUE(capture->cancelled);
  EXPECT_FALSE(capture->captured);
  EXPECT_TRUE(listener.wait(minutes(5))->cancelled);
  EXPECT_NO_THROW(CallbackListener("127.0.0.1", static_cast<unsigned short>(port), "/", "s"));
}

}  // namespace
}  // namespace ferntide::ui
