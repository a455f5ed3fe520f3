// The browse dialog through real widgets against the local APS service and the test Secret
// Service: the modes, the hub menu, lazy folders, selection rules, alerts and cancelling; and
// against a fake cloud whose calls a test can hold: the window stays live while a listing runs,
// long names, icons.
#include "ui/browse_dialog.h"
#include "browse_parts.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QTreeWidgetItemIterator>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alert_spy.h"
#include "connector/aps_cloud.h"
#include "autodesk/auth_session.h"
#include "autodesk/token_store.h"
#include "connector/names.h"
#include "dialog_driver.h"
#include "fake_cloud.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/test_env.h"
#include "ui/gui_root.h"
#include "ui/progress_dialog.h"
#include "ui/sign_in_wait_dialog.h"
#include "ui/widgets.h"

namespace ferntide::ui {
namespace {

namespace fs = std::filesystem;
using testing::AlertSpy;
using testing::when_shown;

// The program SetUp puts in BROWSER, found beside the test directory's parent at
// support/follow-redirect-browser; with FERNTIDE_TEST_BROWSER_MODE set to "follow" it is what a
// browser sign-in opens, so the sign-in tests need no person at a browser.
const fs::path kBrowser =
    fs::path(FERNTIDE_TEST_DIR) / ".." / "support" / "follow-redirect-browser";

// Builds the one-version list an item carries in the seed: version("a.ifc") gives [{"text":
// "a.ifc"}]. The emulator fills in the rest of the version, such as the tip's size, author and
// time that the column test reads back.
Json version(const std::string& text) { return Json::array({{{"text", text}}}); }

// The listings the dialog asked for have all been shown.
void settle(const BrowseDialog& d) {
  // qWaitFor runs the event loop while it polls, so results that the listing thread posts back are
  // delivered meanwhile. An ASSERT inside a void helper returns only from the helper, so a caller
  // goes on after a timeout, with the failure already recorded.
  ASSERT_TRUE(QTest::qWaitFor([&d] { return !d.loading(); }, 30000)) << "a listing never ended";
}

// Two hubs share the name "Alpha" in two regions (the later one holds the project used below),
// and one is named like the menu's prompt.
Json browse_seed() {
  // Five files of mixed kinds and letter case: three models (".ifc", ".rdb" and an upper-case
  // ".IFCVIEW"), one project file in upper case and one plain text file, so each mode's filter and
  // its case rule can be seen in what "Plans" shows.
  Json plans_items = Json::array();
  for (const char* name : {"a.ifc", "b.rdb", "Site.IFCFED", "notes.txt", "c.IFCVIEW"}) {
    plans_items.push_back({{"name", name}, {"versions", version(name)}});
  }
  // The third hub has no "region" key, so its menu label is its bare name, which is the same as
  // the prompt's. "Second" and "Early" have no folders, and "Sub" and "Empty" have no items.
  return {
      {"hubs",
       Json::array(
           {{{"id", "b.hub-early"},
             {"name", "Alpha"},
             {"region", "EMEA"},
             {"projects", Json::array({{{"id", "b.early"}, {"name", "Early"}}})}},
            {{"id", "b.hub-late"},
             {"name", "Alpha"},
             {"region", "US"},
             {"projects",
              Json::array(
                  {{{"id", "b.harbour"},
                    {"name", "Harbour"},
                    {"folders",
                     Json::array({{{"name", "Plans"},
                                   {"items", plans_items},
                                   {"folders", Json::array({{{"name", "Sub"}}})}},
                                  {{"name", "Empty"}}})}},
                   {{"id", "b.second"}, {"name", "Second"}}})}},
            {{"id", "b.hub-prompt"},
             {"name", "Select hub"},
             {"projects", Json::array({{{"id", "b.hidden"}, {"name", "Behind The Prompt"}}})}}})}};
}

// Each test gets its own temporary directory, its own emulator process seeded from seed(), an
// environment that points the program at that emulator and at private settings, and a keyring
// entry named after the test. Over these sit an auth session, an ApsCloud and the
// SessionCloudBrowser that every dialog is built on.
class BrowseDialogTest : public ::testing::Test {
 protected:
  // The application object must exist before any widget is made; once per suite is enough because
  // every test in it shares that object.
  static void SetUpTestSuite() { ensure_tk_app(); }

  // The order of these steps matters: the seed file is written before the emulator starts from it,
  // and the environment is set before the sign-in and cloud objects below are built.
  void SetUp() override {
    // seed() is virtual and is called here, after construction, so an override such as the paging
    // fixture's bigger folder is the one used.
    const fs::path seed = dir_.path() / "seed.json";
    ferntide::testing::write_file(seed, this->seed().dump());
    emulator_ = std::make_unique<ferntide::testing::EmulatorProcess>(
        ferntide::testing::EmulatorProcess::Options{seed, {}});
    // Every APS request from the objects built below goes to this emulator, not to the real
    // service.
    env_.set("APS_API_ORIGIN", emulator_->origin());
    // The place a picker remembers goes to this test's own settings file.
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.set("BROWSER", kBrowser.string());
    env_.set("FERNTIDE_TEST_BROWSER_MODE", "follow");
    // A per-test client id gives each test its own keyring entry, so a sign-in stored by one test
    // is never seen by another.
    client_id_ = std::string("browse-") +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    store_ = std::make_shared<KeyringTokenStore>("ferntide-autodesk-test", client_id_);
    // Cleared before use: an entry left by an earlier run of the same test would make the dialog
    // start signed in.
    store_->delete_entry();
    // The redirect address uses the reserved port, so the browser flow's callback reaches this
    // process's listener.
    auth_ = std::make_unique<AuthSessionService>(
        client_id_, "http://localhost:" + std::to_string(callback_port_.port()) + "/",
        DEFAULT_SCOPE, store_,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT),
        AuthSessionService::system_clock_now, std::chrono::seconds(20));
    aps_ = std::make_unique<ApsCloud>(*auth_,
                                      std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT),
                                      ApsSession::TransferOptions{});
    cloud_ = std::make_unique<SessionCloudBrowser>(*auth_, *aps_);
  }
  // The keyring outlives the process, so the stored sign-in is removed here as well as at the
  // start.
  void TearDown() override { store_->delete_entry(); }
  // Overridden by BrowseDialogPagingTest to add a folder; any override must still contain
  // everything browse_seed() holds, since the shared tests look up its names.
  virtual Json seed() const { return browse_seed(); }

  // Saves a token record that the emulator issues for this client id, so the next dialog starts
  // signed in and never opens a browser.
  void store_token() {
    store_->save(ferntide::testing::emulator_token_record(*emulator_, client_id_).to_json());
  }

  // A fresh dialog over the shared cloud_. Nothing is listed until run(), populate_hubs_silently()
  // or a Sign In click asks for it.
  std::unique_ptr<BrowseDialog> dialog(BrowseMode mode) {
    return std::make_unique<BrowseDialog>(*cloud_, mode);
  }

  // A dialog of `mode` that is signed in, shown, with hub "Alpha (US)" and project "Harbour"
  // chosen.
  std::unique_ptr<BrowseDialog> at_project(BrowseMode mode) {
    // Without a stored token, populate_hubs_silently() would have nothing to list with and the hub
    // menu would stay disabled.
    store_token();
    auto d = dialog(mode);
    // Lists the hubs before the window shows. The live tests show this is the only listing that
    // does not run on the listing thread.
    d->populate_hubs_silently();
    d->show();
    choose_hub(*d, "Alpha (US)");
    select_project(*d, "Harbour");
    return d;
  }

  // Picks a hub the way the menu reports a user's choice, and waits for its projects.
  static void choose_hub(BrowseDialog& d, const QString& label) {
    // findText returns the first match. For "Select hub" that is the prompt at index 0, not the
    // hub of that name at index 3, which is why that hub is chosen by its index below.
    const int index = parts(d).hub_combo->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    parts(d).hub_combo->setCurrentIndex(index);
    // setCurrentIndex alone does not emit activated(), which Qt sends only for a user's choice.
    // The dialog reacts to activated(), so it is emitted by hand.
    emit parts(d).hub_combo->activated(index);
    settle(d);
  }
  static void select_project(BrowseDialog& d, const QString& name) {
    select_row(*parts(d).projects, name);
    settle(d);
  }
  static void expand(BrowseDialog& d, const QString& name) {
    // Expanding the row is what starts the lazy listing of a folder; settle then waits until its
    // rows are in.
    parts(d).tree->expandItem(row(*parts(d).tree, name));
    settle(d);
  }

  // Expects exactly one row with the text, searching the whole tree. A missing or repeated name
  // fails the test, but the first match (or null) is still returned so that the caller's own check
  // reports where.
  static QTreeWidgetItem* row(QTreeWidget& list, const QString& text) {
    const auto found = list.findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    EXPECT_EQ(found.size(), 1) << text.toStdString();
    return found.isEmpty() ? nullptr : found.first();
  }

  // A click on the row, with Ctrl to extend a selection.
  static void click_row(QTreeWidget& list, QTreeWidgetItem* item, bool extend = false) {
    // scrollToItem must come first: the rectangle of a row outside the viewport lies outside it,
    // and a click there would miss the row.
    ASSERT_NE(item, nullptr);
    list.scrollToItem(item);
    // With Ctrl the click adds to the selection where the list allows several rows
    // (ExtendedSelection); otherwise it replaces the selection.
    QTest::mouseClick(list.viewport(), Qt::LeftButton,
                      extend ? Qt::ControlModifier : Qt::NoModifier,
                      list.visualItemRect(item).center());
  }
  static void select_row(QTreeWidget& list, const QString& text) {
    click_row(list, row(list, text));
  }

  // Direct children only, in the order the view shows them after its sorting: folders first, then
  // files.
  static QStringList child_texts(QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i) texts << item->child(i)->text(0);
    return texts;
  }
  // The same for the top level of a list, for example {"Empty", "Plans"} for Harbour's folders.
  static QStringList top_texts(QTreeWidget& list) {
    QStringList texts;
    for (int i = 0; i < list.topLevelItemCount(); ++i) texts << list.topLevelItem(i)->text(0);
    return texts;
  }

  // Requests that reached the service whose path contains `fragment`.
  std::vector<Json> requests_to(const std::string& fragment) {
    return emulator_->requests_to(fragment);
  }
  // Reads the emulator's current state and returns the id of the first folder with that name;
  // names in the seed are unique, so one match is the folder meant. An unknown name throws, which
  // fails the test.
  std::string folder_id(const std::string& name) {
    const Json state = emulator_->state();
    for (const Json& f : state.at("folders")) {
      if (f.at("name") == name) return f.at("id");
    }
    throw std::runtime_error("no folder " + name);
  }

  // Members are built in the order declared and destroyed in reverse: cloud_, aps_ and auth_, each
  // built from references to the members before it, go before the store, the port, the emulator
  // and the environment.
  ferntide::testing::TempDir dir_;
  ferntide::testing::ScopedEnv env_;
  std::unique_ptr<ferntide::testing::EmulatorProcess> emulator_;
  // Held for the sign-in's listener, so that no other process is given the port meanwhile.
  ferntide::testing::ReservedPort callback_port_;
  std::string client_id_;
  std::shared_ptr<KeyringTokenStore> store_;
  std::unique_ptr<AuthSessionService> auth_;
  std::unique_ptr<ApsCloud> aps_;
  std::unique_ptr<SessionCloudBrowser> cloud_;
};

// Not signed in (no token stored), each mode must open with its own title, action and selection
// rule and make no request at all. The emulator's log, checked at the end, covers all three modes.
TEST_F(BrowseDialogTest, EachModeOpensInTheFirstStateWithItsTitleAndButtonAndNoCloudCall) {
  struct Case {
    BrowseMode mode;
    const char* title;
    const char* action;
    QAbstractItemView::SelectionMode selection;
  };
  const Case cases[] = {
      {BrowseMode::ifcfed, "Open Project From Autodesk", "Open",
       QAbstractItemView::SingleSelection},
      {BrowseMode::model, "Add Model From Autodesk", "Add", QAbstractItemView::ExtendedSelection},
      {BrowseMode::destination, "Choose Autodesk Destination", "Select",
       QAbstractItemView::SingleSelection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A new dialog per mode; it is not visible until run() shows it, which is when the callback
    // given to when_shown does its checks.
    auto d = dialog(c.mode);
    EXPECT_FALSE(d->isVisible());
    bool shown = false;
    when_shown<BrowseDialog>([&](BrowseDialog& b) {
      shown = true;
      EXPECT_EQ(b.windowTitle(), c.title);
      // The designed size, as far as the screen's work area has room for it.
      EXPECT_EQ(b.size(), QSize(920, 620).boundedTo(
                              QGuiApplication::primaryScreen()->availableGeometry().size()));
      EXPECT_EQ(parts(b).action_button->text(), c.action);
      EXPECT_FALSE(parts(b).action_button->isEnabled());
      EXPECT_EQ(parts(b).cancel_button->text(), "Cancel");
      EXPECT_EQ(parts(b).status->text(), "Sign in to browse Autodesk projects.");
      EXPECT_FALSE(parts(b).hub_combo->isEnabled());
      EXPECT_EQ(parts(b).hub_combo->count(), 1);
      EXPECT_EQ(parts(b).hub_combo->currentText(), "Select hub");
      EXPECT_EQ(parts(b).tree->selectionMode(), c.selection);
      EXPECT_EQ(parts(b).projects->selectionMode(), QAbstractItemView::SingleSelection);
      EXPECT_FALSE(parts(b).tree->isHeaderHidden());
      EXPECT_EQ(parts(b).tree->headerItem()->text(VERSION_COLUMN), "Version");
      // Nobody is signed in: the first choice is "Sign In".
      EXPECT_EQ(b.focusWidget(), parts(b).sign_in_button);
      // The panels share the width 3 : 7.
      const double share = double(parts(b).projects_frame->width()) /
                           (parts(b).projects_frame->width() + parts(b).tree_frame->width());
      // The projects panel takes three parts of ten of the two panels' width: for example 276 and
      // 644 pixels give 0.3. A difference of up to 0.01 allows for rounding.
      EXPECT_NEAR(share, 0.3, 0.01);
      // Escape declines like "Cancel", wherever the focus is.
      QTest::keyClick(parts(b).tree, Qt::Key_Escape);
      EXPECT_TRUE(b.closed());
    });
    // run() blocks until the dialog closes and only returns a value for an accepted choice; a
    // decline arrives as RpcError with code -32603 and a fixed message.
    try {
      d->run();
      ADD_FAILURE() << "cancel returned a selection";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, -32603);
      EXPECT_EQ(e.message, "User cancelled the Autodesk picker.");
    }
    EXPECT_TRUE(shown);
  }
  EXPECT_TRUE(emulator_->requests().empty()) << "no cloud call before Sign In";
}

// Two runs: with a working token the hubs load while the window shows and focus moves to the hub
// menu; with every hubs request refused, the dialog falls back to the signed-out state with no
// alert.
TEST_F(BrowseDialogTest, StoredTokenLoadsHubsWhileShowingAndAFailingLoadStaysQuiet) {
  store_token();
  {
    auto d = dialog(BrowseMode::model);
    when_shown<BrowseDialog>([](BrowseDialog& b) {
      ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
      EXPECT_TRUE(parts(b).hub_combo->isEnabled());
      EXPECT_EQ(parts(b).hub_combo->currentText(), "Select hub");
      EXPECT_EQ(parts(b).status->text(), "Signed in. Select a hub.");
      // The first choice is now the hub.
      EXPECT_EQ(b.focusWidget(), parts(b).hub_combo);
      // Closing the window declines just as Cancel does, so run() throws.
      b.close();  // the window's close button
    });
    EXPECT_THROW(d->run(), RpcError);
    // One listing of the hubs for the whole run.
    EXPECT_EQ(requests_to("/project/v1/hubs").size(), 1u);
  }
  // Refused every time: the one refresh and repeat after a 401 do not help either.
  emulator_->add_fault(
      {{"path", "/project/v1/hubs"}, {"status", 401}, {"body", "revoked"}, {"count", nullptr}});
  // The spy gathers every alert shown while it exists; an empty list at the end means the failing
  // load stayed quiet.
  AlertSpy spy;
  auto d = dialog(BrowseMode::model);
  when_shown<BrowseDialog>([](BrowseDialog& b) {
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    EXPECT_FALSE(parts(b).hub_combo->isEnabled());
    EXPECT_EQ(parts(b).hub_combo->currentText(), "Select hub");
    EXPECT_EQ(parts(b).status->text(), "Sign in to browse Autodesk projects.");
    EXPECT_EQ(parts(b).sign_in_button->text(), "Sign In");
    EXPECT_EQ(b.focusWidget(), parts(b).sign_in_button);
    QTest::mouseClick(parts(b).cancel_button, Qt::LeftButton);
  });
  EXPECT_THROW(d->run(), RpcError);
  EXPECT_TRUE(spy.alerts.empty());
}

// While a sign-in is stored the button beside the hub menu switches accounts, and the focus
// starts on the first list: a Return meant for the lists starts no browser sign-in while the
// hubs load.
TEST_F(BrowseDialogTest, AStoredSignInOffersSwitchAccountAndKeepsTheFocusOffIt) {
  store_token();
  // The hubs request is held at the service, so the checks below see the dialog while the load is
  // still under way.
  emulator_->add_fault({{"path", "/project/v1/hubs"}, {"hold", true}});
  auto d = dialog(BrowseMode::model);
  bool shown = false;
  when_shown<BrowseDialog>([&](BrowseDialog& b) {
    shown = true;
    // Returns once the service holds one request, so the dialog is known to be loading at this
    // point.
    emulator_->wait_until_held(1);
    EXPECT_TRUE(b.loading());
    EXPECT_EQ(parts(b).sign_in_button->text(), "Switch Account");
    EXPECT_EQ(b.focusWidget(), parts(b).projects);
    // Where the focus is not, Return would start a browser sign-in that this test does not
    // answer.
    if (b.focusWidget() == parts(b).projects) QTest::keyClick(parts(b).projects, Qt::Key_Return);
    EXPECT_FALSE(b.closed());
    // Lets the held hubs request finish; the dialog then fills the menu and moves the focus to it.
    emulator_->release();
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    EXPECT_EQ(parts(b).sign_in_button->text(), "Switch Account");
    EXPECT_EQ(b.focusWidget(), parts(b).hub_combo);
    b.close();
  });
  EXPECT_THROW(d->run(), RpcError);
  EXPECT_TRUE(shown);
  // No browser sign-in was started by the Return sent to the projects list, seen from the
  // service's side as well.
  EXPECT_TRUE(requests_to("/authentication/v2/authorize").empty()) << "no sign-in started";
  EXPECT_TRUE(requests_to("/authentication/v2/token").empty());
}

// A service that cannot be reached is not a sign-out: the dialog says so and offers Retry,
// which lists the hubs again with the stored sign-in.
TEST_F(BrowseDialogTest, AnUnreachableServiceOffersRetryNotASignIn) {
  store_token();
  // Both faults last until cleared ("count" null). "retry_after" of zero keeps the retries from
  // waiting, so the run fits in the minute allowed below.
  const std::pair<const char*, Json> faults[] = {
      {"connection dropped", {{"path", "/project/v1/hubs"}, {"drop", true}, {"count", nullptr}}},
      {"service unavailable",
       {{"path", "/project/v1/hubs"}, {"status", 503}, {"retry_after", "0"}, {"count", nullptr}}},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    // The emulator is shared by both cases, so the previous case's fault is removed first.
    emulator_->clear_faults();
    emulator_->add_fault(fault);
    AlertSpy spy;
    auto d = dialog(BrowseMode::model);
    bool shown = false;
    when_shown<BrowseDialog>([&](BrowseDialog& b) {
      shown = true;
      // A longer wait than elsewhere, because every try of the read fails before the dialog gives
      // up.
      ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 60000));
      EXPECT_EQ(parts(b).status->text(), UNREACHABLE_TEXT);
      EXPECT_EQ(parts(b).sign_in_button->text(), "Retry");
      EXPECT_EQ(b.focusWidget(), parts(b).sign_in_button);
      EXPECT_FALSE(parts(b).hub_combo->isEnabled());
      // The fault is removed before Retry, so the second listing succeeds with the same stored
      // sign-in.
      emulator_->clear_faults();
      // Return on a focused button presses it, as the keyboard-only user would.
      QTest::keyClick(parts(b).sign_in_button, Qt::Key_Return);
      ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading() && parts(b).hub_combo->isEnabled(); },
                                  30000));
      EXPECT_EQ(parts(b).status->text(), "Signed in. Select a hub.");
      EXPECT_EQ(parts(b).sign_in_button->text(), "Switch Account");
      b.close();
    });
    EXPECT_THROW(d->run(), RpcError);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(spy.alerts.empty());
    EXPECT_TRUE(requests_to("/authentication/v2/authorize").empty()) << "no sign-in started";
  }
}

// The hub menu holds the prompt plus one entry per hub; hubs sharing a name are told apart by
// region, and every choice, even of the hub already shown, lists its projects again.
TEST_F(BrowseDialogTest, EveryHubHasAnEntryNamesakesLabelledApartAndEveryChoiceReloads) {
  store_token();
  auto d = dialog(BrowseMode::model);
  d->populate_hubs_silently();
  d->show();
  QStringList menu;
  for (int i = 0; i < parts(*d).hub_combo->count(); ++i) menu << parts(*d).hub_combo->itemText(i);
  // The two "Alpha" hubs get their regions in parentheses; the hub with no region, named like the
  // prompt, is listed under its bare name.
  EXPECT_EQ(menu, (QStringList{"Select hub", "Alpha (EMEA)", "Alpha (US)", "Select hub"}));

  // The prompt itself is no choice.
  emulator_->clear_requests();
  // Activating the prompt must choose no hub and list no projects.
  emit parts(*d).hub_combo->activated(0);
  settle(*d);
  EXPECT_FALSE(d->model().hub().has_value());
  EXPECT_TRUE(requests_to("/projects").empty());

  // Each namesake is reachable, and so is a hub named like the prompt.
  choose_hub(*d, "Alpha (EMEA)");
  EXPECT_EQ(d->model().hub()->id, "b.hub-early");
  EXPECT_EQ(top_texts(*parts(*d).projects), (QStringList{"Early"}));
  EXPECT_EQ(parts(*d).hub_combo->toolTip(), "Alpha (EMEA)");
  // Chosen by index, since findText would return the prompt at index 0.
  parts(*d).hub_combo->setCurrentIndex(3);
  emit parts(*d).hub_combo->activated(3);
  settle(*d);
  EXPECT_EQ(d->model().hub()->id, "b.hub-prompt");
  EXPECT_EQ(top_texts(*parts(*d).projects), (QStringList{"Behind The Prompt"}));

  choose_hub(*d, "Alpha (US)");
  EXPECT_EQ(d->model().hub()->id, "b.hub-late");
  EXPECT_EQ(top_texts(*parts(*d).projects), (QStringList{"Harbour", "Second"}));
  // The status names the hub without its region.
  EXPECT_EQ(parts(*d).status->text(), "Hub: Alpha. Select a project.");

  select_project(*d, "Harbour");
  EXPECT_EQ(d->model().project()->id, "b.harbour");
  EXPECT_EQ(top_texts(*parts(*d).tree), (QStringList{"Empty", "Plans"}));
  EXPECT_EQ(parts(*d).status->text(), "Project: Harbour. Browse folders and pick a file.");
  expand(*d, "Plans");
  click_row(*parts(*d).tree, row(*parts(*d).tree, "a.ifc"));
  EXPECT_TRUE(parts(*d).action_button->isEnabled());

  // Choosing the hub already shown loads its projects again and empties the folder list.
  emulator_->clear_requests();
  choose_hub(*d, "Alpha (US)");
  // Exactly one projects listing, for the hub chosen again.
  EXPECT_EQ(requests_to("/projects").size(), 1u);
  EXPECT_EQ(parts(*d).tree->topLevelItemCount(), 0);
  EXPECT_FALSE(d->model().project().has_value());
  EXPECT_TRUE(d->model().selected().empty());
  EXPECT_FALSE(parts(*d).action_button->isEnabled());
  EXPECT_EQ(top_texts(*parts(*d).projects), (QStringList{"Harbour", "Second"}));
}

// Folders get one "Loading…" child at first, so they show as expandable before their contents are
// known; a folder is listed once, even when the listing comes back empty.
TEST_F(BrowseDialogTest, FoldersLoadOnceWhenExpandedAndAnEmptyFolderStaysEmpty) {
  auto d = at_project(BrowseMode::model);
  QTreeWidgetItem* plans = row(*parts(*d).tree, "Plans");
  ASSERT_EQ(plans->childCount(), 1);
  EXPECT_EQ(plans->child(0)->text(0), QString::fromUtf8("Loading\u2026"));
  EXPECT_TRUE(d->is_placeholder(plans->child(0)));
  // Cleared so that only the folder listings below are counted.
  emulator_->clear_requests();

  // The keyboard's expand key on the current row.
  parts(*d).tree->setCurrentItem(plans);
  QTest::keyClick(parts(*d).tree, Qt::Key_Right);
  settle(*d);
  ASSERT_TRUE(plans->isExpanded());
  EXPECT_EQ(child_texts(plans), (QStringList{"Sub", "a.ifc", "b.rdb", "c.IFCVIEW"}))
      << "folders (first) and model files only";
  // The listing request goes to this folder's own contents path.
  const auto listed = requests_to("/folders/" + folder_id("Plans") + "/contents");
  ASSERT_EQ(listed.size(), 1u);
  // The query asks for the items together with the folders, so one request fills the folder.
  EXPECT_NE(listed[0].at("query").get<std::string>().find("items"), std::string::npos);

  parts(*d).tree->collapseItem(plans);
  expand(*d, "Plans");
  // Collapsing and expanding again reuses the rows already loaded: still one listing in all.
  EXPECT_EQ(requests_to("/contents").size(), 1u) << "a folder is loaded once";

  QTreeWidgetItem* empty = row(*parts(*d).tree, "Empty");
  expand(*d, "Empty");
  EXPECT_EQ(empty->childCount(), 0);
  parts(*d).tree->collapseItem(empty);
  expand(*d, "Empty");
  // Two listings in all: one for "Plans" and one for "Empty". The empty result is kept, so the
  // second expand of "Empty" asks for nothing.
  EXPECT_EQ(requests_to("/contents").size(), 2u);
}

// In model mode several rows may be chosen; folders among them are counted as left out, and the
// result lists the models in the order the list shows them, not the order they were clicked.
TEST_F(BrowseDialogTest, ModelModeCountsValidEntriesAndReturnsThemInListOrder) {
  auto d = at_project(BrowseMode::model);
  expand(*d, "Plans");
  click_row(*parts(*d).tree, row(*parts(*d).tree, "b.rdb"));
  EXPECT_EQ(parts(*d).status->text(), "1 model selected: b.rdb");
  // Ctrl-click adds the folder "Sub" to the selection; it is not a model, so the status counts it
  // as left out.
  click_row(*parts(*d).tree, row(*parts(*d).tree, "Sub"), /*extend=*/true);
  click_row(*parts(*d).tree, row(*parts(*d).tree, "a.ifc"), /*extend=*/true);
  EXPECT_EQ(parts(*d).status->text(), "2 models selected (1 folder left out)");
  EXPECT_TRUE(parts(*d).action_button->isEnabled());

  // Accepts through the action button as soon as run() shows the dialog.
  when_shown<BrowseDialog>([](BrowseDialog& b) { QTest::mouseClick(parts(b).action_button, Qt::LeftButton); });
  // Hidden so that run() shows it anew and the callback runs.
  d->hide();
  const BrowseSelection selection = d->run();
  EXPECT_EQ(selection.hub.id, "b.hub-late");
  EXPECT_EQ(selection.project.id, "b.harbour");
  ASSERT_EQ(selection.entries.size(), 2u);
  // a.ifc comes first although b.rdb was clicked first: list order decides.
  EXPECT_EQ(selection.entries[0].display_name, "a.ifc");
  EXPECT_EQ(selection.entries[1].display_name, "b.rdb");
}

// In project-file mode only one row may be chosen, a folder cannot be the choice, and the
// extension matches in any letter case.
TEST_F(BrowseDialogTest, ProjectModeIgnoresCaseAndRefusesAFolder) {
  auto d = at_project(BrowseMode::ifcfed);
  QTreeWidgetItem* plans = row(*parts(*d).tree, "Plans");
  click_row(*parts(*d).tree, plans);
  EXPECT_EQ(parts(*d).status->text(), "Plans is a folder: open it to pick a project file.");
  EXPECT_FALSE(parts(*d).action_button->isEnabled());
  expand(*d, "Plans");
  // The upper-case ".IFCFED" file is listed; the models and the text file are not.
  EXPECT_EQ(child_texts(plans), (QStringList{"Sub", "Site.IFCFED"}));
  click_row(*parts(*d).tree, row(*parts(*d).tree, "Site.IFCFED"));
  EXPECT_EQ(parts(*d).tree->selectedItems().size(), 1) << "one row at a time";
  EXPECT_TRUE(parts(*d).action_button->isEnabled());
  // click() accepts without run(): the result is set and the dialog closed, which is all that is
  // checked here.
  parts(*d).action_button->click();
  ASSERT_TRUE(d->result().has_value());
  EXPECT_EQ(d->result()->entries.size(), 1u);
  EXPECT_TRUE(d->closed());
}

// In destination mode every file shows, greyed and not choosable, and a folder is chosen; its
// location begins with the project name.
TEST_F(BrowseDialogTest, DestinationModeShowsFilesGreyedAndAcceptsAFolderWithItsLocation) {
  auto d = at_project(BrowseMode::destination);
  EXPECT_EQ(parts(*d).status->text(), "Project: Harbour. Browse folders and choose a destination.");
  QTreeWidgetItem* plans = row(*parts(*d).tree, "Plans");
  expand(*d, "Plans");
  // The files already there show, so that a name that exists (a new version) can be seen; they
  // cannot be chosen.
  EXPECT_EQ(child_texts(plans),
            (QStringList{"Sub", "a.ifc", "b.rdb", "c.IFCVIEW", "notes.txt", "Site.IFCFED"}));
  const auto listed = requests_to("/contents");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].at("query").get<std::string>().find("items"), std::string::npos);
  for (const char* name : {"a.ifc", "notes.txt"}) {
    SCOPED_TRACE(name);
    QTreeWidgetItem* file = row(*parts(*d).tree, name);
    // Not selectable, so a click on it chooses nothing and the action stays off.
    EXPECT_FALSE(file->flags() & Qt::ItemIsSelectable);
    EXPECT_EQ(file->foreground(0).color(), QColor(theme::QUIET_TEXT));
    click_row(*parts(*d).tree, file);
    EXPECT_TRUE(d->model().selected().empty());
    EXPECT_FALSE(parts(*d).action_button->isEnabled());
  }
  click_row(*parts(*d).tree, row(*parts(*d).tree, "Sub"));
  EXPECT_EQ(parts(*d).status->text(), "Folder selected: Sub");
  parts(*d).action_button->click();
  ASSERT_TRUE(d->result().has_value());
  // The location is the project's name followed by each folder down to the one chosen.
  EXPECT_EQ(d->result()->location, (std::vector<std::string>{"Harbour", "Plans", "Sub"}));
}

// The version, date, author and size columns come from the tip version that the folder listing
// carries with it.
TEST_F(BrowseDialogTest, ColumnsShowTheTipThatTheListingIncludesWithoutARequestPerItem) {
  auto d = at_project(BrowseMode::model);
  emulator_->clear_requests();
  expand(*d, "Plans");
  // The emulator's record of the item; the tip is the last of its versions.
  const Json a_ifc = emulator_->item("a.ifc");
  const Json& tip = a_ifc.at("versions").back();
  QTreeWidgetItem* model = row(*parts(*d).tree, "a.ifc");
  EXPECT_EQ(model->text(VERSION_COLUMN), "v1");
  const QString modified = model->text(MODIFIED_COLUMN);
  EXPECT_EQ(model->text(AUTHOR_COLUMN).toStdString(), tip.at("user_name").get<std::string>());
  // Only the first four characters, the year, are compared, because the column shows the time in
  // its own format and time zone.
  EXPECT_TRUE(modified.startsWith(QString::fromStdString(tip.at("create_time").get<std::string>()).left(4)))
      << modified.toStdString();
  const auto bytes = tip.at("size").get<std::int64_t>();
  // Kept under 1024 bytes so that the column shows the plain byte count, then a space and the
  // unit.
  ASSERT_LT(bytes, 1024);
  EXPECT_TRUE(model->text(SIZE_COLUMN).startsWith(QString::number(bytes) + " "))
      << model->text(SIZE_COLUMN).toStdString();
  // Folders have no tip.
  EXPECT_TRUE(row(*parts(*d).tree, "Sub")->text(VERSION_COLUMN).isEmpty());
  // One listing, and no request for any item or version of its own.
  EXPECT_EQ(requests_to("/contents").size(), 1u);
  EXPECT_TRUE(requests_to("/items/").empty());
  EXPECT_TRUE(requests_to("/versions/").empty());
}

// Choosing another hub after a complete choice disables the action, so Return to the dialog
// accepts nothing.
TEST_F(BrowseDialogTest, AnotherHubAfterACompleteChoiceWaitsForANewOne) {
  auto d = at_project(BrowseMode::destination);
  QTreeWidgetItem* plans = row(*parts(*d).tree, "Plans");
  click_row(*parts(*d).tree, plans);
  EXPECT_TRUE(parts(*d).action_button->isEnabled());

  // Another hub after a complete choice: the action waits for a new project and entry.
  choose_hub(*d, "Alpha (EMEA)");
  EXPECT_FALSE(parts(*d).action_button->isEnabled());
  QTest::keyClick(d.get(), Qt::Key_Return);
  EXPECT_FALSE(d->result().has_value());
}

// The first part of every load-failure alert for a service that is busy or down: this sentence and
// a blank line, followed by what the service sent.
const std::string kBusy =
    "Autodesk is busy or unavailable at the moment. Wait a few minutes and try again.\n\n";

// A failed load of projects, of a project's top folders or of a folder shows one alert each,
// leaves an empty list with no "Loading…" row, clears the status, and is not retried by itself.
TEST_F(BrowseDialogTest, LoadFailuresShowTheirAlertsAndTakeTheLoadingRowAway) {
  store_token();
  auto d = dialog(BrowseMode::model);
  d->populate_hubs_silently();
  d->show();
  AlertSpy spy;

  // Each fault lasts the four tries of a read, none waited for.
  emulator_->add_fault({{"path", "/projects"},
                        {"status", 500},
                        {"count", 4},
                        {"retry_after", "0"},
                        {"body", "projects down"}});
  choose_hub(*d, "Alpha (US)");
  ASSERT_EQ(spy.alerts.size(), 1u);
  // One alert for all four failed tries.
  EXPECT_EQ(spy.alerts[0].title, "Load Projects Failed");
  // The plain sentence for a service that is down, then what the service said.
  EXPECT_EQ(spy.alerts[0].message, kBusy + "projects down");
  // The list's own "Loading…" row stands for the listing; no progress window covers the dialog.
  EXPECT_FALSE(spy.alerts[0].progress_open);
  // The hub stays chosen although its projects could not be listed.
  EXPECT_TRUE(d->model().hub().has_value());
  EXPECT_EQ(parts(*d).projects->topLevelItemCount(), 0);
  EXPECT_EQ(parts(*d).status->text(), "") << "no stale text after a failed load";

  // Chosen again so the projects are listed now that the four faults are used up.
  choose_hub(*d, "Alpha (US)");
  emulator_->add_fault(
      {{"path", "/topFolders"}, {"status", 503}, {"count", 4}, {"retry_after", "0"}, {"body", ""}});
  select_project(*d, "Harbour");
  ASSERT_EQ(spy.alerts.size(), 2u);
  EXPECT_EQ(spy.alerts[1].title, "Load Project Failed");
  // An empty body is reported by its HTTP status instead.
  EXPECT_EQ(spy.alerts[1].message, kBusy + "HTTP 503");
  EXPECT_TRUE(d->model().project().has_value());
  EXPECT_EQ(parts(*d).tree->topLevelItemCount(), 0);
  EXPECT_EQ(parts(*d).status->text(), "");

  // Choosing the project again rebuilds the folder list.
  parts(*d).projects->clearSelection();
  select_project(*d, "Harbour");
  QTreeWidgetItem* plans = row(*parts(*d).tree, "Plans");
  emulator_->clear_requests();
  emulator_->add_fault({{"path", "/contents"},
                        {"status", 500},
                        {"count", 4},
                        {"retry_after", "0"},
                        {"body", "folder gone"}});
  expand(*d, "Plans");
  ASSERT_EQ(spy.alerts.size(), 3u);
  EXPECT_EQ(spy.alerts[2].title, "Load Folder Failed");
  EXPECT_EQ(spy.alerts[2].message, kBusy + "folder gone");
  EXPECT_EQ(plans->childCount(), 0);
  // Four requests: every try of the folder's listing reached the service.
  EXPECT_EQ(requests_to("/contents").size(), 4u);  // every try of the listing failed
  emulator_->clear_requests();
  parts(*d).tree->collapseItem(plans);
  expand(*d, "Plans");
  // The failed folder now counts as loaded with no children, so expanding it again asks for
  // nothing and raises no second alert.
  EXPECT_TRUE(requests_to("/contents").empty()) << "not loaded again";
  EXPECT_EQ(spy.alerts.size(), 3u);
}

// The Sign In click runs the whole browser flow before it returns; the progress window shows each
// report of the sign-in with a fixed prefix, and a failed second sign-in changes nothing in the
// dialog.
TEST_F(BrowseDialogTest, SignInRunsTheBrowserFlowInAProgressWindowAndFillsTheHubs) {
  auto d = dialog(BrowseMode::destination);
  d->show();
  AlertSpy spy;
  QTest::mouseClick(parts(*d).sign_in_button, Qt::LeftButton);
  EXPECT_TRUE(spy.alerts.empty());
  // Four entries: the prompt and the three seeded hubs.
  EXPECT_EQ(parts(*d).hub_combo->count(), 4);
  EXPECT_TRUE(parts(*d).hub_combo->isEnabled());
  EXPECT_EQ(parts(*d).status->text(), "Signed in. Select a hub.");
  EXPECT_TRUE(auth_->get_token().has_value());
  ASSERT_FALSE(spy.progress_texts.empty());
  for (const std::string& text : spy.progress_texts) {
    // rfind(prefix, 0) is 0 only when the text starts with the prefix.
    EXPECT_EQ(text.rfind("Signing in to Autodesk: ", 0), 0u) << text;
  }
  EXPECT_GT(spy.progress_texts.size(), 1u) << "the sign-in's own reports are shown";

  // A failed sign-in leaves everything as it was.
  choose_hub(*d, "Alpha (US)");
  select_project(*d, "Harbour");
  // From now on the emulator refuses authorization, as a user who denies access would.
  emulator_->set_config({{"authorize_error", "access_denied"}});
  QTest::mouseClick(parts(*d).sign_in_button, Qt::LeftButton);
  ASSERT_EQ(spy.alerts.size(), 1u);
  EXPECT_EQ(spy.alerts[0].title, "Sign In Failed");
  // In plain words: the OAuth code is kept for "Copy Details" only.
  EXPECT_EQ(spy.alerts[0].message,
            "Access to Autodesk was not allowed in the browser. Sign in again and choose to "
            "allow access; if your account is refused, ask your administrator.");
  // The alert appeared while the progress window was still open.
  EXPECT_TRUE(spy.alerts[0].progress_open);
  EXPECT_EQ(d->model().project()->id, "b.harbour");
  EXPECT_EQ(top_texts(*parts(*d).tree), (QStringList{"Empty", "Plans"}));
  EXPECT_EQ(parts(*d).status->text(), "Project: Harbour. Browse folders and choose a destination.");
}

// The browser opens nothing, so no redirect arrives and the sign-in waits in its own window; the
// callback records which top-level windows are visible at that moment, then cancels.
TEST_F(BrowseDialogTest, ASignInTheUserCancelsShowsOneWindowAndNoAlert) {
  auto d = dialog(BrowseMode::destination);
  d->show();
  env_.set("FERNTIDE_TEST_BROWSER_MODE", "none");  // the user closed the tab
  // Makes the sign-in wait in the SignInWaitDialog, whose Cancel ends it.
  auth_->set_redirect_wait(&wait_for_sign_in);
  std::vector<std::string> visible;
  when_shown<SignInWaitDialog>([&visible](SignInWaitDialog& wait) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->isVisible()) visible.push_back(window->objectName().toStdString());
    }
    wait.cancel_button->click();
  });
  AlertSpy spy;
  QTest::mouseClick(parts(*d).sign_in_button, Qt::LeftButton);
  // Sorted so that the comparison does not depend on the order Qt lists the windows in.
  std::sort(visible.begin(), visible.end());
  // The browse dialog, and the wait window alone in front of it: no progress window behind.
  EXPECT_EQ(visible, (std::vector<std::string>{"browse_dialog", "sign_in_wait_dialog"}));
  EXPECT_TRUE(spy.alerts.empty());
  EXPECT_FALSE(auth_->get_token().has_value());
}

// Cancel declines even when the action is enabled and a folder is chosen.
TEST_F(BrowseDialogTest, CancelAfterACompleteSelectionStillCancels) {
  auto d = at_project(BrowseMode::destination);
  click_row(*parts(*d).tree, row(*parts(*d).tree, "Plans"));
  ASSERT_TRUE(parts(*d).action_button->isEnabled());
  // Hidden so that run() shows it again and the callback presses Cancel.
  d->hide();
  when_shown<BrowseDialog>([](BrowseDialog& b) { QTest::mouseClick(parts(b).cancel_button, Qt::LeftButton); });
  try {
    d->run();
    ADD_FAILURE() << "returned a selection";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "User cancelled the Autodesk picker.");
  }
}

// ---- against a fake cloud: no service, and calls that a test can hold ----

using testing::FakeCloud;

// kLongModel and kLongTwin differ only in their extensions, so any shortening that cut off the end
// would show them as the same text.
const QString kLongModel = QStringLiteral(
    "Harbour Tower Level 03 Mechanical Ventilation And Smoke Extract Ductwork Coordination "
    "Model Revision C Issued For Construction.ifc");
const QString kLongTwin = QStringLiteral(
    "Harbour Tower Level 03 Mechanical Ventilation And Smoke Extract Ductwork Coordination "
    "Model Revision C Issued For Construction.rdb");
// The project's long name ends in "Model" and the hub's begins "Northern" and ends "Hub"; the
// elision tests check those ends.
const QString kLongProject = QStringLiteral(
    "Harbour Tower Redevelopment Phase 2 Mechanical Electrical And Plumbing Coordination Model");
const QString kLongHub = QStringLiteral(
    "Northern Harbour Engineering Consultants Incorporated Shared Project Delivery Account Hub");

// Harbour also holds "Big": more models than three pages of the largest size, seeded in
// descending order, so that each later page holds names that sort above the rows already shown.
class BrowseDialogPagingTest : public BrowseDialogTest {
 protected:
  // At 200 items a page this gives three pages: 200, 200 and 50.
  static constexpr int kBigCount = 450;
  Json seed() const override {
    Json seeded = browse_seed();
    Json items = Json::array();
    // Seeded from the highest number down: the first page holds m450 to m251, the second m250 to
    // m051, the last m050 to m001.
    for (int n = kBigCount; n >= 1; --n) items.push_back({{"name", big_name(n)}, {"versions", version("v")}});
    // Only the Harbour project of the shared seed gets the extra folder.
    for (Json& hub : seeded.at("hubs")) {
      for (Json& project : hub.at("projects")) {
        if (project.at("id") == "b.harbour") {
          project.at("folders").push_back({{"name", "Big"}, {"items", items}});
        }
      }
    }
    return seeded;
  }
  // Zero-padded to three digits so that text order equals number order: 7 gives "m007.ifc", 450
  // gives "m450.ifc". It serves numbers 1 to 999.
  static std::string big_name(int n) {
    const std::string digits = std::to_string(n);
    return "m" + std::string(3 - digits.size(), '0') + digits + ".ifc";
  }

  // Opens "Big" with its second page held by the service, and waits until that page is asked
  // for: the first is read by then.
  QTreeWidgetItem* open_big_with_second_page_held(BrowseDialog& d) {
    // Faults apply in the order added: this one lets the first listing of contents through
    // untouched, and the next holds the following one.
    emulator_->add_fault({{"path", "/contents"}, {"count", 1}});  // the first page passes
    emulator_->add_fault({{"path", "/contents"}, {"hold", true}});
    QTreeWidgetItem* big = row(*parts(d).tree, "Big");
    parts(d).tree->expandItem(big);
    // The second page is now held, so the first has already come back.
    emulator_->wait_until_held(1);
    return big;
  }
};

// The first page of a large folder shows while the next is held; when the rest arrives the rows
// are sorted as a whole, yet the selection, current row, focus and scroll position stay where the
// user left them.
TEST_F(BrowseDialogPagingTest, TheFirstPageShowsWhileTheNextIsHeldAndLaterPagesMoveNothing) {
  auto d = at_project(BrowseMode::model);
  const BrowseParts w = parts(*d);
  ferntide::testing::HoldWatcher watcher(*emulator_);
  QTreeWidgetItem* big = open_big_with_second_page_held(*d);
  // 200 rows: the first page alone, drawn while the second page waits.
  ASSERT_TRUE(QTest::qWaitFor([&] { return big->childCount() == 200; }, 30000))
      << "the first page was not drawn while the second was held: " << big->childCount();
  EXPECT_TRUE(d->loading());
  EXPECT_EQ(w.status->text(), QStringLiteral("Loading more\u2026 200 items shown so far."));
  // The user picks a model of the first page, where the view has gone to show it.
  QTreeWidgetItem* chosen = row(*w.tree, "m300.ifc");
  click_row(*w.tree, chosen);
  w.tree->setFocus(Qt::OtherFocusReason);
  // The top visible row and the chosen row's rectangle, to compare once the later pages are in.
  QTreeWidgetItem* top = w.tree->itemAt(0, 0);
  ASSERT_NE(top, nullptr);
  const QRect where = w.tree->visualItemRect(chosen);

  emulator_->release();
  settle(*d);
  EXPECT_TRUE(watcher.done()) << "the held page was let go by the watcher, not by the test";
  // All three pages are in: 200, 200 and 50 rows.
  ASSERT_EQ(big->childCount(), kBigCount);
  // Sorted as a whole: the later pages' names came above the first page's.
  EXPECT_EQ(big->child(0)->text(0).toStdString(), big_name(1));
  EXPECT_EQ(big->child(kBigCount - 1)->text(0).toStdString(), big_name(kBigCount));
  EXPECT_EQ(w.tree->selectedItems(), QList<QTreeWidgetItem*>{chosen});
  EXPECT_EQ(w.tree->currentItem(), chosen);
  EXPECT_EQ(d->focusWidget(), w.tree);
  EXPECT_EQ(w.tree->itemAt(0, 0), top) << "the view moved";
  EXPECT_EQ(w.tree->visualItemRect(chosen), where);
  EXPECT_EQ(w.status->text(), "1 model selected: m300.ifc");
  // The largest page the service gives: three pages for 450.
  const std::vector<Json> pages = requests_to("/contents");
  ASSERT_EQ(pages.size(), 3u);
  // The first request asks for pages of 200 items; the brackets of "page[limit]" are
  // percent-encoded in the query.
  EXPECT_NE(pages[0]["query"].get<std::string>().find("page%5Blimit%5D=200"), std::string::npos)
      << pages[0]["query"];
}

// Text typed into the filter while a page is held also decides which of the later rows show once
// they arrive.
TEST_F(BrowseDialogPagingTest, TheFilterAppliesToThePagesThatArriveAfterIt) {
  auto d = at_project(BrowseMode::model);
  const BrowseParts w = parts(*d);
  ferntide::testing::HoldWatcher watcher(*emulator_);
  QTreeWidgetItem* big = open_big_with_second_page_held(*d);
  ASSERT_TRUE(QTest::qWaitFor([&] { return big->childCount() == 200; }, 30000));
  w.filter->setFocus(Qt::OtherFocusReason);
  // A single "7", typed while only the first page is listed.
  QTest::keyClicks(w.filter, "7");
  emulator_->release();
  settle(*d);
  EXPECT_TRUE(watcher.done());
  ASSERT_EQ(big->childCount(), kBigCount);
  QStringList shown;
  for (int i = 0; i < big->childCount(); ++i) {
    if (!big->child(i)->isHidden()) shown << big->child(i)->text(0);
  }
  // Every name whose number contains a 7 (7, 17, 70 to 79, 170 to 179 and so on), in ascending
  // order, the same order as the sorted rows.
  QStringList expected;
  for (int n = 1; n <= kBigCount; ++n) {
    if (std::to_string(n).find('7') != std::string::npos) expected << QString::fromStdString(big_name(n));
  }
  EXPECT_EQ(shown, expected);
  // The arriving pages do not take the focus from the filter.
  EXPECT_EQ(d->focusWidget(), w.filter);
}

// Tests over a FakeCloud member instead of the emulator: there is no sign-in, and its gate can
// hold a listing call on the listing thread for as long as a test needs.
class BrowseDialogLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensure_tk_app(); }

  // Signed in, shown, the hub and project chosen: the top level listed.
  std::unique_ptr<BrowseDialog> at_project(BrowseMode mode) {
    // The FakeCloud has one hub and one project, so menu index 1 (after the prompt) and the first
    // project row are the ones meant.
    auto d = std::make_unique<BrowseDialog>(cloud_, mode);
    d->populate_hubs_silently();
    d->show();
    parts(*d).hub_combo->setCurrentIndex(1);
    emit parts(*d).hub_combo->activated(1);
    settle(*d);
    parts(*d).projects->setCurrentItem(parts(*d).projects->topLevelItem(0));
    settle(*d);
    return d;
  }
  // Null unless exactly one row has the text, unlike the fixture above whose helper also returns
  // the first of several.
  static QTreeWidgetItem* find(QTreeWidget& list, const QString& text) {
    const auto found = list.findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.size() == 1 ? found.first() : nullptr;
  }
  // The text the list's NameDelegate actually draws for the cell, which may be shortened; empty
  // when the list has another delegate or the row is null.
  static QString shown(QTreeWidget& list, QTreeWidgetItem* row, int column = NAME_COLUMN) {
    const auto* names = dynamic_cast<NameDelegate*>(list.itemDelegate());
    if (names == nullptr || row == nullptr) return {};
    return names->shown_text(list, list.indexFromItem(row, column));
  }
  // Whether a listing call is waiting at the fake's shut gate.
  bool call_held() {
    // True once exactly one call waits at the shut gate, within 30 seconds.
    return QTest::qWaitFor([this] { return cloud_.held() == 1; }, 30000);
  }

  // One hub and one project with long names; "Models" holds the two long twins, and beside it an
  // empty folder, a project file, two models and a text file.
  FakeCloud cloud_{kLongHub.toStdString(),
                   kLongProject.toStdString(),
                   {FakeCloud::folder("Models", {FakeCloud::file(kLongModel.toStdString()),
                                                 FakeCloud::file(kLongTwin.toStdString())}),
                    FakeCloud::folder("Empty"), FakeCloud::file("Harbour Tower.ifcfed"),
                    FakeCloud::file("Tower.ifc"), FakeCloud::file("Tower.rdb"),
                    FakeCloud::file("notes.txt")}};
};

// elide_name keeps a short extension whole and cuts the middle, keeps the first letters, leaves a
// name that fits alone, and keeps names that differ only in their extension apart.
TEST(ElideName, KeepsAShortExtensionWholeAndShortensTheMiddle) {
  ensure_tk_app();
  const QFontMetrics metrics(QApplication::font());
  const QString ellipsis = QStringLiteral("\u2026");
  struct Case {
    QString name;
    int width;
    QString ends_with;  // empty: only that it fits and is shortened
  };
  // A width that holds about 27 characters of sample text, far less than any of the long names.
  const int narrow = metrics.horizontalAdvance(QStringLiteral("Harbour Tower Level.ifcview"));
  const Case cases[] = {
      {kLongModel, narrow, QStringLiteral(".ifc")},
      {kLongTwin, narrow, QStringLiteral(".rdb")},
      {QStringLiteral("Survey Points Harbour Tower Level 03 Basement.ifcview"), narrow,
       QStringLiteral(".ifcview")},
      // A dot far from the end is part of the name: plain shortening in the middle.
      {QStringLiteral("v2.Harbour Tower Level 03 Mechanical Ventilation Revision"), narrow,
       QStringLiteral("Revision")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString out = elide_name(c.name, metrics, c.width);
    EXPECT_LE(metrics.horizontalAdvance(out), c.width);
    EXPECT_TRUE(out.contains(ellipsis)) << out.toStdString();
    EXPECT_TRUE(out.endsWith(c.ends_with)) << out.toStdString();
    // The first three characters of the result must be the name's own first three.
    EXPECT_TRUE(c.name.startsWith(out.left(3))) << "the head stays: " << out.toStdString();
  }
  // A name that fits is left alone; the twins stay apart however narrow the room.
  EXPECT_EQ(elide_name(QStringLiteral("a.ifc"), metrics, narrow), "a.ifc");
  // Room for about four letters, the ellipsis and a four-character extension; the two twins must
  // still come out different.
  const int tight = metrics.horizontalAdvance(QStringLiteral("Harb\u2026.rdb"));
  EXPECT_NE(elide_name(kLongModel, metrics, tight), elide_name(kLongTwin, metrics, tight));
}

// Long names in the lists and the hub menu are shortened in the middle, keep their ends, and carry
// the full name as a tooltip.
TEST_F(BrowseDialogLiveTest, LongNamesKeepTheirEndingsInListsAndMenuWithTheFullNameAsTooltip) {
  auto d = at_project(BrowseMode::model);
  parts(*d).tree->expandItem(find(*parts(*d).tree, QStringLiteral("Models")));
  settle(*d);
  QTreeWidgetItem* model = find(*parts(*d).tree, kLongModel);
  QTreeWidgetItem* twin = find(*parts(*d).tree, kLongTwin);
  ASSERT_NE(model, nullptr);
  ASSERT_NE(twin, nullptr);
  const QString ellipsis = QStringLiteral("\u2026");
  for (auto [row, ending] : {std::pair{model, ".ifc"}, std::pair{twin, ".rdb"}}) {
    const QString text = shown(*parts(*d).tree, row);
    SCOPED_TRACE(text.toStdString());
    EXPECT_TRUE(text.contains(ellipsis)) << "too long for the list at its designed width";
    EXPECT_TRUE(text.endsWith(QLatin1String(ending)));
    // The head stays: as much as the name column has room for beside the tip's columns.
    const QString head = text.left(text.indexOf(ellipsis));
    EXPECT_GE(head.size(), 4);
    EXPECT_TRUE(row->text(0).startsWith(head));
    EXPECT_EQ(row->toolTip(0), row->text(0));
  }
  EXPECT_NE(shown(*parts(*d).tree, model), shown(*parts(*d).tree, twin));

  QTreeWidgetItem* project = parts(*d).projects->topLevelItem(0);
  const QString project_text = shown(*parts(*d).projects, project);
  EXPECT_TRUE(project_text.contains(ellipsis)) << project_text.toStdString();
  EXPECT_TRUE(project_text.endsWith(QStringLiteral("Model"))) << project_text.toStdString();
  EXPECT_EQ(project->toolTip(0), kLongProject);

  // The hub menu's face shortens in the middle too; the menu and its entry carry the name.
  d->resize(560, d->height());
  // A zero wait lets the resize and layout events run before the menu's text is read.
  QTest::qWait(0);
  const QString hub_text = parts(*d).hub_combo->shown_text();
  EXPECT_TRUE(hub_text.contains(ellipsis)) << hub_text.toStdString();
  EXPECT_TRUE(hub_text.startsWith(QStringLiteral("Northern"))) << hub_text.toStdString();
  EXPECT_TRUE(hub_text.endsWith(QStringLiteral("Hub"))) << hub_text.toStdString();
  EXPECT_EQ(parts(*d).hub_combo->toolTip(), kLongHub);
  // The menu's entry for the hub, after the prompt at index 0, carries the full name as its
  // tooltip.
  EXPECT_EQ(parts(*d).hub_combo->itemData(1, Qt::ToolTipRole).toString(), kLongHub);
}

// Each kind of row has an icon of its own; icons are compared as 16 by 16 images.
TEST_F(BrowseDialogLiveTest, FoldersFilesProjectFilesAndModelsEachHaveTheirOwnIcon) {
  auto d = at_project(BrowseMode::model);
  auto image = [&d](const char* name) {
    QTreeWidgetItem* row = find(*parts(*d).tree, QString::fromUtf8(name));
    EXPECT_NE(row, nullptr) << name;
    return row == nullptr ? QImage() : row->icon(0).pixmap(QSize(16, 16)).toImage();
  };
  const QImage folder = image("Models");
  const QImage empty_folder = image("Empty");
  const QImage project_file = image("Harbour Tower.ifcfed");
  const QImage model = image("Tower.ifc");
  const QImage rdb = image("Tower.rdb");
  const QImage file = image("notes.txt");
  for (const QImage* i : {&folder, &project_file, &model, &rdb, &file}) EXPECT_FALSE(i->isNull());
  // The empty folder must have the same image as "Models"; its lack of contents does not change
  // its icon.
  EXPECT_EQ(folder, empty_folder) << "an empty folder still looks like a folder";
  const QImage* all[] = {&folder, &project_file, &model, &rdb, &file};
  // Every pair of the five kinds, ten comparisons, must differ.
  for (size_t a = 0; a < std::size(all); ++a) {
    for (size_t b = a + 1; b < std::size(all); ++b) {
      EXPECT_NE(*all[a], *all[b]) << "icons " << a << " and " << b << " look alike";
    }
  }
}


// With the folder listing held, the window still takes clicks and shows "Loading…" rows; a listing
// whose folder has gone meanwhile puts nothing in the tree, and a folder waiting in the queue is
// not listed at all.
TEST_F(BrowseDialogLiveTest, ASlowListingLeavesTheWindowLiveShowsLoadingAndDropsStaleResults) {
  auto d = at_project(BrowseMode::model);
  QTreeWidgetItem* models = find(*parts(*d).tree, QStringLiteral("Models"));
  ASSERT_NE(models, nullptr);

  // From here each listing call waits at the gate until open_gate().
  cloud_.shut_gate();
  parts(*d).tree->expandItem(models);
  ASSERT_TRUE(call_held());
  // Under way: the folder shows its "Loading…" row, and the window takes input.
  ASSERT_EQ(models->childCount(), 1);
  EXPECT_EQ(models->child(0)->text(0), QString::fromUtf8(LOADING_TEXT));
  EXPECT_FALSE(models->child(0)->flags() & Qt::ItemIsSelectable);
  EXPECT_TRUE(d->loading());
  // A click on a file at the top level works while the folder's listing is held.
  QTest::mouseClick(parts(*d).tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                    parts(*d).tree->visualItemRect(find(*parts(*d).tree, QStringLiteral("Tower.ifc"))).center());
  EXPECT_EQ(parts(*d).status->text(), "1 model selected: Tower.ifc");
  EXPECT_TRUE(parts(*d).action_button->isEnabled());
  // Expanding it again while it loads asks nothing more; another folder waits its turn.
  parts(*d).tree->collapseItem(models);
  parts(*d).tree->expandItem(models);
  // "Empty" joins the queue behind the held listing; its listing is never made.
  parts(*d).tree->expandItem(find(*parts(*d).tree, QStringLiteral("Empty")));

  // The user leaves the folder: the project chosen again rebuilds the list, and the listing
  // under way finds its folder gone.
  parts(*d).projects->clearSelection();
  parts(*d).projects->setCurrentItem(parts(*d).projects->topLevelItem(0));
  EXPECT_EQ(parts(*d).tree->topLevelItemCount(), 1) << "the list's own Loading… row";
  EXPECT_EQ(parts(*d).tree->topLevelItem(0)->text(0), QString::fromUtf8(LOADING_TEXT));
  // The held listing of the old "Models" row now finishes; its rows must not land under the new
  // row of the same name.
  cloud_.open_gate();
  settle(*d);
  QTreeWidgetItem* fresh = find(*parts(*d).tree, QStringLiteral("Models"));
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(fresh->childCount(), 1) << "the stale contents were not put under the new row";
  EXPECT_TRUE(d->is_placeholder(fresh->child(0)));
  EXPECT_EQ(find(*parts(*d).tree, kLongModel), nullptr);

  // Loading it now shows its contents, and the Loading… row goes.
  parts(*d).tree->expandItem(fresh);
  settle(*d);
  EXPECT_EQ(fresh->childCount(), 2);
  EXPECT_NE(find(*parts(*d).tree, kLongModel), nullptr);

  // Every call but the silent hub load before showing ran on the listing thread, one at a time.
  const auto calls = cloud_.calls();
  int folder_listings = 0;
  for (const auto& [what, thread] : calls) {
    if (what == "list_hubs") continue;
    EXPECT_NE(thread, std::this_thread::get_id()) << what;
    if (what.starts_with("list_folder_contents")) ++folder_listings;
  }
  // Two folder listings: the one held for the old row, and the one just made for the new row.
  EXPECT_EQ(folder_listings, 2)
      << "one for the folder left, one for the new row; none for the folder left in the queue";
  EXPECT_EQ(cloud_.most_at_once(), 1);
}

// While a hub's projects load, the projects list holds a single "Loading…" row that cannot be
// chosen and chooses no project.
TEST_F(BrowseDialogLiveTest, ProjectsShowALoadingRowWhileTheyLoad) {
  auto d = std::make_unique<BrowseDialog>(cloud_, BrowseMode::destination);
  d->populate_hubs_silently();
  d->show();
  cloud_.shut_gate();
  parts(*d).hub_combo->setCurrentIndex(1);
  emit parts(*d).hub_combo->activated(1);
  ASSERT_TRUE(call_held());
  ASSERT_EQ(parts(*d).projects->topLevelItemCount(), 1);
  QTreeWidgetItem* loading = parts(*d).projects->topLevelItem(0);
  EXPECT_EQ(loading->text(0), QString::fromUtf8(LOADING_TEXT));
  EXPECT_FALSE(loading->flags() & Qt::ItemIsSelectable);
  // Setting it as current must not make it the chosen project.
  parts(*d).projects->setCurrentItem(loading);
  EXPECT_FALSE(d->model().project().has_value());
  cloud_.open_gate();
  settle(*d);
  ASSERT_EQ(parts(*d).projects->topLevelItemCount(), 1);
  EXPECT_EQ(parts(*d).projects->topLevelItem(0)->text(0), kLongProject);
}

// Three ways of closing the dialog, each while two kinds of listing are held (the hubs that run()
// loads, or a folder), make six runs; each must end the listing rather than wait for it.
TEST_F(BrowseDialogLiveTest, CancelEscapeAndTheCloseButtonEndTheListingUnderWay) {
  struct Case {
    const char* how;
    std::function<void(BrowseDialog&)> close;
  };
  const Case cases[] = {
      {"Cancel", [](BrowseDialog& b) { QTest::mouseClick(parts(b).cancel_button, Qt::LeftButton); }},
      {"Escape", [](BrowseDialog& b) { QTest::keyClick(parts(b).tree, Qt::Key_Escape); }},
      {"close button", [](BrowseDialog& b) { b.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    for (const char* listing : {"hubs", "folder"}) {
      SCOPED_TRACE(listing);
      // cloud_ is shared by all six runs, so the count of stopped calls is compared with its value
      // before this one.
      const int stopped_before = cloud_.stopped_calls();
      auto d = at_project(BrowseMode::model);
      // Hidden so that run() shows it again and runs the callback.
      d->hide();
      bool closed_while_held = false;
      const bool hubs = std::string(listing) == "hubs";
      // The hubs that run() loads, or a folder the user opens.
      if (hubs) cloud_.shut_gate();
      when_shown<BrowseDialog>([&](BrowseDialog& b) {
        if (hubs) {
          EXPECT_EQ(parts(b).hub_combo->currentText(), QString::fromUtf8(LOADING_HUBS_TEXT));
          EXPECT_FALSE(parts(b).hub_combo->isEnabled());
          EXPECT_EQ(parts(b).status->text(), QString::fromUtf8(LOADING_HUBS_TEXT));
        } else {
          // In the folder case the hub listing of run() must finish before the gate is shut for
          // the folder.
          ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
          cloud_.shut_gate();
          parts(b).tree->expandItem(find(*parts(b).tree, QStringLiteral("Models")));
        }
        EXPECT_TRUE(call_held());
        c.close(b);
        // Taken at the moment of closing: the dialog shut and hidden while the call was still held
        // at the gate.
        closed_while_held = b.closed() && !b.isVisible() && cloud_.held() == 1;
      });
      // The gate stays shut: only the dialog's stop can end the call.
      EXPECT_THROW(d->run(), RpcError);
      EXPECT_TRUE(closed_while_held);
      // No call is still using the client once run() has returned.
      EXPECT_EQ(cloud_.under_way(), 0) << "run() returned while its listing still used the client";
      EXPECT_EQ(cloud_.stopped_calls(), stopped_before + 1) << "the listing was ended, not waited for";
      EXPECT_FALSE(d->result().has_value());
      // Opened again so that the next case starts with calls passing.
      cloud_.open_gate();
    }
  }
}

// A Sign In pressed while a folder listing is held must wait for that listing, in a progress
// window, and then list the hubs; the sign-in must never run beside the listing.
TEST_F(BrowseDialogLiveTest, SignInWaitsForTheListingUnderWay) {
  auto d = at_project(BrowseMode::model);
  cloud_.shut_gate();
  parts(*d).tree->expandItem(find(*parts(*d).tree, QStringLiteral("Models")));
  ASSERT_TRUE(call_held());
  // The gate opens once the sign-in waits for the listing: its window is up, the listing is
  // still held and the UI thread is about to block outside any nested loop (the window's first
  // paint runs one).
  bool opened_while_waiting = false;
  // aboutToBlock is emitted each time the event dispatcher is about to sleep, which is where the
  // test can see the waiting window.
  const QMetaObject::Connection waiting = QObject::connect(
      QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [&] {
        // Acts once only, and only at the outermost loop with one call still held.
        if (opened_while_waiting || QThread::currentThread()->loopLevel() != 0 ||
            cloud_.held() != 1) {
          return;
        }
        // Opens the gate only when a ProgressDialog is visible among the top-level windows, which
        // is the wait being checked.
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (qobject_cast<ProgressDialog*>(w) != nullptr && w->isVisible()) {
            opened_while_waiting = true;
            cloud_.open_gate();
            return;
          }
        }
      });
  // A sign-in that did not wait meets the shut gate itself, beside the listing, and blocks the
  // UI thread: let both go then, so that the checks below fail instead of the test hanging.
  std::atomic<bool> clicked{false};
  // Ends its watch when the click has returned, when two calls wait at the gate, or after a
  // minute; it then opens the gate either way.
  std::thread unblocker([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!clicked && cloud_.held() < 2 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cloud_.open_gate();
  });
  AlertSpy spy;
  // The click returns only when the sign-in and what follows it have finished.
  QTest::mouseClick(parts(*d).sign_in_button, Qt::LeftButton);
  clicked = true;
  unblocker.join();
  // Disconnected before the locals captured by the slot go out of scope.
  QObject::disconnect(waiting);
  settle(*d);
  EXPECT_TRUE(opened_while_waiting) << "the sign-in did not wait for the listing";
  EXPECT_TRUE(spy.alerts.empty());
  EXPECT_EQ(cloud_.most_at_once(), 1) << "the sign-in overlapped the listing";
  std::vector<std::string> order;
  for (const auto& [what, thread] : cloud_.calls()) order.push_back(what);
  // The last three calls in order: the folder listing, the sign-in, then the new listing of the
  // hubs.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[order.size() - 3].rfind("list_folder_contents", 0), 0u);
  EXPECT_EQ(order[order.size() - 2], "sign_in");
  EXPECT_EQ(order[order.size() - 1], "list_hubs");
  EXPECT_EQ(find(*parts(*d).tree, QStringLiteral("Models"))->childCount(), 2);
}

// Ctrl+R opens a menu of the recent models of the chosen project that fit the mode, newest first,
// and choosing one accepts it at once.
TEST_F(BrowseDialogLiveTest, RecentModelsOfTheProjectAreOneKeyAwayNewestFirst) {
  // The fake's hub and project are "hub-1" and "project-1".
  cloud_.recent = {
      {"hub-1", "project-1", "urn:old", "Old & Tired.ifc", {"P", "Models"}, "2026-12-01T09:00:00Z"},
      {"hub-1", "project-1", "urn:new", "New.rdb", {"P"}, "2026-12-17T09:00:00Z"},
      {"hub-1", "project-1", "urn:fed", "Site.ifcfed", {"P"}, "2026-12-18T09:00:00Z"},
      {"hub-1", "project-9", "urn:far", "Elsewhere.ifc", {"Q"}, "2026-12-18T10:00:00Z"},
  };
  struct Case {
    const char* how;
    int downs;  // arrows before Return
    const char* picked;
  };
  // No arrow takes the newest entry, New.rdb; one Down takes Old & Tired.ifc. The newer project
  // file and the model of another project are not listed.
  const Case cases[] = {{"Return on the newest", 0, "urn:new"}, {"one down", 1, "urn:old"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto d = at_project(BrowseMode::model);
    const BrowseParts w = parts(*d);
    EXPECT_TRUE(w.tree->isVisibleTo(d.get()));
    auto* button = d->findChild<QPushButton*>(QStringLiteral("recent"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisibleTo(d.get()));
    auto* menu = d->findChild<QMenu*>(QStringLiteral("recent_menu"));
    ASSERT_NE(menu, nullptr);
    d->activateWindow();
    w.tree->setFocus(Qt::OtherFocusReason);
    // The shortcut is sent to the focused tree; the menu opens asynchronously, hence the wait
    // below.
    QTest::keyClick(w.tree, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, 5000)) << "no menu";
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text();
    // This project's models of the mode's kind only, the newest first; "&" shown as itself.
    EXPECT_EQ(texts, (QStringList{"New.rdb", "Old && Tired.ifc"}));
    // The tooltip is the remembered folder path joined with " / ".
    EXPECT_EQ(menu->actions().at(1)->toolTip(), "P / Models");
    for (int i = 0; i < c.downs; ++i) QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&d] { return d->closed(); }, 5000));
    ASSERT_TRUE(d->result().has_value());
    ASSERT_EQ(d->result()->entries.size(), 1u);
    EXPECT_EQ(d->result()->entries[0].id, c.picked);
    // json_text reads the project id out of the result's JSON.
    EXPECT_EQ(json_text(d->result()->project.id), "project-1");
  }
  // A destination is a folder: no recent models offered.
  auto d = at_project(BrowseMode::destination);
  // In destination mode the recent button is hidden.
  EXPECT_FALSE(d->findChild<QPushButton*>(QStringLiteral("recent"))->isVisibleTo(d.get()));
}

// Return in the list or in the filter, Return on the focused action and a double click each accept
// the chosen row; Return with nothing choosable does nothing, a double click on a folder in a file
// mode opens it, and the first Down in a list with nothing chosen chooses its first row.
TEST_F(BrowseDialogLiveTest, ReturnAndDoubleClickAcceptAndDownChoosesTheFirstRow) {
  struct Case {
    const char* how;
    BrowseMode mode;
    const char* row;
    std::function<void(BrowseDialog&, QTreeWidgetItem*)> accept;
  };
  const auto click = [](BrowseDialog& d, QTreeWidgetItem* row) {
    parts(d).tree->scrollToItem(row);
    QTest::mouseClick(parts(d).tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                      parts(d).tree->visualItemRect(row).center());
  };
  // A real double click: a click, then the second press that the system reports as double.
  const auto double_click = [](BrowseDialog& d, QTreeWidgetItem* row) {
    const QPoint at = parts(d).tree->visualItemRect(row).center();
    QTest::mouseClick(parts(d).tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(parts(d).tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  const Case cases[] = {
      {"Return in the list", BrowseMode::model, "Tower.rdb",
       [click](BrowseDialog& d, QTreeWidgetItem* row) {
         click(d, row);
         QTest::keyClick(parts(d).tree, Qt::Key_Return);
       }},
      {"Return in the filter", BrowseMode::ifcfed, "Harbour Tower.ifcfed",
       [click](BrowseDialog& d, QTreeWidgetItem* row) {
         click(d, row);
         QTest::keyClick(parts(d).filter, Qt::Key_Return);
       }},
      {"Return on the focused action", BrowseMode::model, "Tower.ifc",
       [click](BrowseDialog& d, QTreeWidgetItem* row) {
         click(d, row);
         parts(d).action_button->setFocus();
         QTest::keyClick(parts(d).action_button, Qt::Key_Return);
       }},
      {"double click", BrowseMode::model, "Tower.ifc",
       [double_click](BrowseDialog& d, QTreeWidgetItem* row) { double_click(d, row); }},
      {"double click on a folder in the mode destination", BrowseMode::destination, "Models",
       [double_click](BrowseDialog& d, QTreeWidgetItem* row) { double_click(d, row); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto d = at_project(c.mode);
    QTreeWidgetItem* row = find(*parts(*d).tree, QString::fromUtf8(c.row));
    ASSERT_NE(row, nullptr);
    c.accept(*d, row);
    ASSERT_TRUE(d->result().has_value());
    EXPECT_TRUE(d->closed());
    ASSERT_EQ(d->result()->entries.size(), 1u);
    EXPECT_EQ(d->result()->entries[0].display_name, c.row);
  }

  // Return with nothing choosable does nothing, and a double click on a folder opens it.
  auto d = at_project(BrowseMode::model);
  QTest::keyClick(parts(*d).tree, Qt::Key_Return);
  EXPECT_FALSE(d->closed());
  QTreeWidgetItem* models = find(*parts(*d).tree, QStringLiteral("Models"));
  double_click(*d, models);
  settle(*d);
  EXPECT_FALSE(d->closed());
  EXPECT_TRUE(models->isExpanded());

  // The first Down in a list where nothing is chosen chooses its first row.
  for (QTreeWidget* list : {parts(*d).tree, parts(*d).projects}) {
    SCOPED_TRACE(list->objectName().toStdString());
    list->clearSelection();
    // Clearing the projects list's selection may start work in the dialog; settle waits until it
    // is done before the key is sent.
    settle(*d);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems().first(), list->topLevelItem(0));
    if (list == parts(*d).tree) {
      QTest::keyClick(list, Qt::Key_Down);
      EXPECT_TRUE(list->topLevelItem(1)->isSelected()) << "then the next";
    }
    settle(*d);
  }
}

// In the mode destination the arrows go on from a greyed file to its neighbours, as from any
// row; they never jump to a folder elsewhere that Return would then save into.
TEST_F(BrowseDialogLiveTest, ArrowsFromAGreyedFileGoToItsNeighbours) {
  // In destination mode, Up and Down from a greyed file go to the neighbouring rows; the current
  // row is chosen only when it is a folder.
  auto d = at_project(BrowseMode::destination);
  // Folders first, then the files, greyed.
  QTreeWidget& tree = *parts(*d).tree;
  // Counts the choosable rows at the top, which are the folders: "Models" and "Empty".
  int folders = 0;
  while (folders < tree.topLevelItemCount() &&
         (tree.topLevelItem(folders)->flags() & Qt::ItemIsSelectable)) {
    ++folders;
  }
  ASSERT_EQ(folders, 2);
  ASSERT_GE(tree.topLevelItemCount(), folders + 3);
  QTreeWidgetItem* second_file = tree.topLevelItem(folders + 1);
  tree.setFocus();
  // A click on a greyed file makes it current without choosing anything.
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::NoModifier,
                    tree.visualItemRect(second_file).center());
  ASSERT_EQ(tree.currentItem(), second_file);
  ASSERT_TRUE(d->model().selected().empty());

  struct Step {
    Qt::Key key;
    int current;  // row index
    bool chosen;  // the current row chosen; else nothing is, and Return does nothing
  };
  // Up from the second file reaches the first file, then the last folder; Down then goes back
  // through the files one at a time, and nothing stays chosen.
  const Step steps[] = {
      {Qt::Key_Up, folders, false},        // the file above
      {Qt::Key_Up, folders - 1, true},     // the last folder, not the first
      {Qt::Key_Down, folders, false},      // back to a file: no folder stays chosen unseen
      {Qt::Key_Down, folders + 1, false},
      {Qt::Key_Down, folders + 2, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.current);
    QTest::keyClick(&tree, step.key);
    QTreeWidgetItem* expected = tree.topLevelItem(step.current);
    EXPECT_EQ(tree.currentItem(), expected)
        << (tree.currentItem() != nullptr ? tree.currentItem()->text(0).toStdString() : "none");
    if (step.chosen) {
      ASSERT_EQ(d->model().selected().size(), 1u);
      EXPECT_EQ(q(d->model().selected()[0].display_name.get<std::string>()), expected->text(0));
      EXPECT_TRUE(parts(*d).action_button->isEnabled());
    } else {
      EXPECT_TRUE(d->model().selected().empty());
      EXPECT_FALSE(parts(*d).action_button->isEnabled());
    }
  }
  QTest::keyClick(&tree, Qt::Key_Return);
  EXPECT_FALSE(d->closed()) << "nothing chosen: Return saves nowhere";
  EXPECT_FALSE(d->result().has_value());
}

// Collapsing a folder deselects the rows it hides; when nothing remains chosen the action turns
// off and the status goes back to the project's prompt.
TEST_F(BrowseDialogLiveTest, CollapsingAFolderDeselectsWhatItHides) {
  auto d = at_project(BrowseMode::model);
  QTreeWidgetItem* models = find(*parts(*d).tree, QStringLiteral("Models"));
  parts(*d).tree->expandItem(models);
  settle(*d);
  find(*parts(*d).tree, kLongModel)->setSelected(true);
  find(*parts(*d).tree, kLongTwin)->setSelected(true);
  find(*parts(*d).tree, QStringLiteral("Tower.ifc"))->setSelected(true);
  // Three chosen: the two long models inside "Models" and Tower.ifc at the top level.
  EXPECT_EQ(parts(*d).status->text(), "3 models selected");
  parts(*d).tree->collapseItem(models);
  // Only Tower.ifc remains chosen once the two long models are hidden.
  EXPECT_EQ(d->model().selected().size(), 1u);
  EXPECT_EQ(parts(*d).status->text(), "1 model selected: Tower.ifc");
  EXPECT_TRUE(parts(*d).action_button->isEnabled());
  find(*parts(*d).tree, QStringLiteral("Tower.ifc"))->setSelected(false);
  parts(*d).tree->expandItem(models);
  find(*parts(*d).tree, kLongModel)->setSelected(true);
  parts(*d).tree->collapseItem(models);
  EXPECT_TRUE(d->model().selected().empty());
  EXPECT_FALSE(parts(*d).action_button->isEnabled());
  EXPECT_EQ(parts(*d).status->text(), "Project: " + kLongProject + ". Browse folders and pick a file.");
}

// The status line describes the choice in the mode's own words, and in a narrow window shortens
// the text at the end with an ellipsis, with the full text as its tooltip.
TEST_F(BrowseDialogLiveTest, StatusLineSpeaksTheUsersWordsAndShortensWithAnEllipsis) {
  struct Case {
    BrowseMode mode;
    std::vector<const char*> rows;
    const char* status;
  };
  // No rows keeps the project's prompt; two models are counted; folders among models are counted
  // as left out; a folder alone is told to be opened; and the project-file and destination modes
  // name their choice.
  const Case cases[] = {
      {BrowseMode::model, {}, nullptr},
      {BrowseMode::model, {"Tower.ifc", "Tower.rdb"}, "2 models selected"},
      {BrowseMode::model, {"Models", "Empty", "Tower.ifc"}, "1 model selected: Tower.ifc (2 folders left out)"},
      {BrowseMode::model, {"Empty"}, "Empty is a folder: open it to pick models."},
      {BrowseMode::ifcfed, {"Harbour Tower.ifcfed"}, "Project file selected: Harbour Tower.ifcfed"},
      {BrowseMode::destination, {"Models"}, "Folder selected: Models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status != nullptr ? c.status : "none");
    auto d = at_project(c.mode);
    for (const char* name : c.rows) find(*parts(*d).tree, QString::fromUtf8(name))->setSelected(true);
    EXPECT_EQ(parts(*d).status->text(),
              c.status != nullptr ? QString::fromUtf8(c.status)
                                  : "Project: " + kLongProject + ". Browse folders and pick a file.");
  }
  auto d = at_project(BrowseMode::model);
  const QString text = parts(*d).status->text();
  // 420 pixels leave too little room for the prompt on one line.
  d->resize(420, d->height());
  QTest::qWait(0);
  const QString shown = parts(*d).status->shown_text();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026"))) << shown.toStdString();
  // chopped(1) drops the ellipsis; what remains must be the start of the full text.
  EXPECT_TRUE(text.startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_EQ(parts(*d).status->toolTip(), text);
}

// The version, date, author and size columns show the tip's values, sort by them as values, keep
// the folders first whatever the sort, and sort from the keyboard with Ctrl and the column's
// number.
TEST_F(BrowseDialogLiveTest, ColumnsShowVersionDateAndSizeAndSortByEach) {
  // Arguments: the file, its version number, the time of the version, the author and the size in
  // bytes.
  cloud_.set_tip("Tower.ifc", 3, "2026-03-04T05:06:07.000Z", "Ada Lovelace", 1536);
  cloud_.set_tip("Tower.rdb", 12, "2025-01-02T00:00:00.000Z", "Grace Hopper", 100);
  cloud_.set_tip("Harbour Tower.ifcfed", 1, "2026-06-01T00:00:00.000Z", "Ada Lovelace", 7000000);
  auto d = at_project(BrowseMode::model);
  QTreeWidgetItem* ifc = find(*parts(*d).tree, QStringLiteral("Tower.ifc"));
  EXPECT_EQ(ifc->text(VERSION_COLUMN), "v3");
  // The date and time in a column of their own, shown whole at the default size; the author in
  // the next; the size in the unit it is counted in.
  EXPECT_EQ(parts(*d).tree->headerItem()->text(MODIFIED_COLUMN), "Last modified");
  EXPECT_EQ(parts(*d).tree->headerItem()->text(AUTHOR_COLUMN), "Modified by");
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^2026-03-0\\d \\d\\d:\\d\\d$"))
                  .match(ifc->text(MODIFIED_COLUMN))
                  .hasMatch())
      << ifc->text(MODIFIED_COLUMN).toStdString();
  EXPECT_EQ(shown(*parts(*d).tree, ifc, MODIFIED_COLUMN), ifc->text(MODIFIED_COLUMN));
  EXPECT_EQ(ifc->text(AUTHOR_COLUMN), "Ada Lovelace");
  EXPECT_EQ(shown(*parts(*d).tree, ifc, AUTHOR_COLUMN), "Ada Lovelace");
  // The same locale call with IEC units: 1536 bytes show as 1.5 KiB.
  EXPECT_EQ(ifc->text(SIZE_COLUMN), QLocale().formattedDataSize(1536, 1, QLocale::DataSizeIecFormat));
  EXPECT_TRUE(ifc->text(SIZE_COLUMN).endsWith(" KiB")) << ifc->text(SIZE_COLUMN).toStdString();
  EXPECT_EQ(shown(*parts(*d).tree, find(*parts(*d).tree, QStringLiteral("Harbour Tower.ifcfed")), SIZE_COLUMN),
            QLocale().formattedDataSize(7000000, 1, QLocale::DataSizeIecFormat));
  EXPECT_TRUE(find(*parts(*d).tree, QStringLiteral("notes.txt"))->text(VERSION_COLUMN).isEmpty());

  struct Case {
    int column;
    Qt::SortOrder order;
    QStringList files;  // the three files with a tip, in the order shown
  };
  // Versions sort as numbers: v1, v3, v12, where text order would put "v12" before "v3". Sizes go
  // 100, 1536, then 7000000 bytes; dates by their time.
  const Case cases[] = {
      {VERSION_COLUMN, Qt::AscendingOrder, {"Harbour Tower.ifcfed", "Tower.ifc", "Tower.rdb"}},
      {VERSION_COLUMN, Qt::DescendingOrder, {"Tower.rdb", "Tower.ifc", "Harbour Tower.ifcfed"}},
      {MODIFIED_COLUMN, Qt::AscendingOrder, {"Tower.rdb", "Tower.ifc", "Harbour Tower.ifcfed"}},
      {AUTHOR_COLUMN, Qt::DescendingOrder, {"Tower.rdb", "Tower.ifc", "Harbour Tower.ifcfed"}},
      {SIZE_COLUMN, Qt::AscendingOrder, {"Tower.rdb", "Tower.ifc", "Harbour Tower.ifcfed"}},
      {SIZE_COLUMN, Qt::DescendingOrder, {"Harbour Tower.ifcfed", "Tower.ifc", "Tower.rdb"}},
      {NAME_COLUMN, Qt::AscendingOrder, {"Harbour Tower.ifcfed", "Tower.ifc", "Tower.rdb"}},
  };
  const auto top_rows = [&d] {
    QStringList names;
    for (int i = 0; i < parts(*d).tree->topLevelItemCount(); ++i) {
      names << parts(*d).tree->topLevelItem(i)->text(NAME_COLUMN);
    }
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // As a click on the column's heading does.
    parts(*d).tree->sortByColumn(c.column, c.order);
    QStringList files;
    for (const QString& name : top_rows()) {
      if (c.files.contains(name)) files << name;
    }
    EXPECT_EQ(files, c.files);
    // The folders stay first whatever the sort.
    const QStringList rows = top_rows();
    ASSERT_GE(rows.size(), 2);
    // The first two rows are the two folders, as a set, since their order may follow the sort.
    EXPECT_EQ(QSet<QString>(rows.begin(), rows.begin() + 2),
              (QSet<QString>{QStringLiteral("Models"), QStringLiteral("Empty")}))
        << rows.join(", ").toStdString();
  }

  // From the keyboard: Ctrl and the column's number sorts by it, again in the other order.
  parts(*d).tree->setFocus();
  struct Key {
    int number;
    int column;
    Qt::SortOrder order;
  };
  // The same Ctrl-number twice turns the order round: Ctrl+5 sorts by size ascending, then
  // descending.
  const Key keys[] = {
      {5, SIZE_COLUMN, Qt::AscendingOrder},
      {5, SIZE_COLUMN, Qt::DescendingOrder},
      {2, VERSION_COLUMN, Qt::AscendingOrder},
      {1, NAME_COLUMN, Qt::AscendingOrder},
      {1, NAME_COLUMN, Qt::DescendingOrder},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.number);
    QTest::keyClick(parts(*d).tree, static_cast<Qt::Key>(Qt::Key_0 + k.number), Qt::ControlModifier);
    EXPECT_EQ(parts(*d).tree->header()->sortIndicatorSection(), k.column);
    EXPECT_EQ(parts(*d).tree->header()->sortIndicatorOrder(), k.order);
    EXPECT_TRUE(parts(*d).tree->headerItem()->toolTip(k.column).contains(QStringLiteral("Ctrl+%1").arg(k.number)))
        << parts(*d).tree->headerItem()->toolTip(k.column).toStdString();
  }
  // After the name column descending, the folders still come first, "Models" before "Empty".
  EXPECT_EQ(top_rows().mid(0, 2), (QStringList{QStringLiteral("Models"), QStringLiteral("Empty")}))
      << "name descending: the folders first, in that order";
  EXPECT_TRUE(parts(*d).tree->isSortingEnabled());
  EXPECT_TRUE(parts(*d).tree->header()->sectionsClickable());
}

// The filter narrows the list as each character is typed, without regard to case; a folder shows
// when a match is inside it, and what the filter hides is no longer chosen.
TEST_F(BrowseDialogLiveTest, TheFilterNarrowsTheListAsTheUserTypes) {
  auto d = at_project(BrowseMode::model);
  parts(*d).tree->expandItem(find(*parts(*d).tree, QStringLiteral("Models")));
  settle(*d);
  find(*parts(*d).tree, QStringLiteral("notes.txt"))->setSelected(true);
  find(*parts(*d).tree, QStringLiteral("Tower.rdb"))->setSelected(true);
  // In upper case, yet it matches "Tower.rdb": the case of the letters is ignored.
  QTest::keyClicks(parts(*d).filter, QStringLiteral("TOWER.r"));
  const auto shown = [&d] {
    QStringList names;
    for (QTreeWidgetItemIterator it(parts(*d).tree); *it != nullptr; ++it) {
      // Only rows that stand for an entry are counted, not "Loading…" rows.
      if (!(*it)->isHidden() && d->tree_entry(*it)) names << (*it)->text(NAME_COLUMN);
    }
    return names;
  };
  EXPECT_EQ(shown(), (QStringList{"Tower.rdb"}));
  QTest::keyClick(parts(*d).filter, Qt::Key_Backspace);
  QTest::keyClick(parts(*d).filter, Qt::Key_Backspace);
  // "TOWER": the models inside "Models" name the tower too, so their folder shows.
  EXPECT_EQ(shown(), (QStringList{"Models", kLongModel, kLongTwin, "Harbour Tower.ifcfed",
                                  "Tower.ifc", "Tower.rdb"}));
  // notes.txt is hidden by the filter and so no longer chosen; Tower.rdb remains.
  EXPECT_EQ(d->model().selected().size(), 1u) << "what the filter hides is not chosen";
  EXPECT_EQ(parts(*d).status->text(), "1 model selected: Tower.rdb");
  parts(*d).filter->clear();
  // Eight rows: two folders, the two long models inside "Models" and four files at the top level.
  EXPECT_EQ(shown().size(), 8);
}

// The filter searches the folders opened so far; when it finds nothing there it says so and
// offers to open the rest, whose matches then show as they arrive.
TEST_F(BrowseDialogLiveTest, AFilterWithoutMatchesSaysSoAndOffersToOpenTheRest) {
  // The filter searches only the folders opened so far; with no match there it says so and offers
  // "Open All Folders", and the matches in the folders it then opens show as they arrive.
  auto d = at_project(BrowseMode::model);
  const auto shown = [&d] {
    QStringList names;
    for (QTreeWidgetItemIterator it(parts(*d).tree); *it != nullptr; ++it) {
      if (!(*it)->isHidden() && d->tree_entry(*it)) names << (*it)->text(NAME_COLUMN);
    }
    return names;
  };
  EXPECT_FALSE(parts(*d).open_all_button->isVisible());
  // Only inside "Models", which is not opened yet.
  QTest::keyClicks(parts(*d).filter, QStringLiteral("ductwork"));
  EXPECT_TRUE(shown().isEmpty());
  EXPECT_EQ(parts(*d).status->text(), NO_MATCHES_TEXT);
  ASSERT_TRUE(parts(*d).open_all_button->isVisible());
  EXPECT_EQ(parts(*d).open_all_button->text(), "Open All Folders");
  // Opens every folder; settle waits until the listings are in.
  QTest::mouseClick(parts(*d).open_all_button, Qt::LeftButton);
  settle(*d);
  EXPECT_EQ(shown(), (QStringList{"Models", kLongModel, kLongTwin}));
  EXPECT_FALSE(parts(*d).open_all_button->isVisible());
  EXPECT_NE(parts(*d).status->text(), NO_MATCHES_TEXT);

  // Everything opened and still nothing: it says so, with nothing more to offer.
  parts(*d).filter->setText(QStringLiteral("no such name"));
  EXPECT_TRUE(shown().isEmpty());
  EXPECT_EQ(parts(*d).status->text(), NO_MATCHES_TEXT);
  EXPECT_FALSE(parts(*d).open_all_button->isVisible());
  parts(*d).filter->clear();
  EXPECT_NE(parts(*d).status->text(), NO_MATCHES_TEXT);
}

// Each mode remembers the place last accepted in it and reopens there; a folder that is gone stops
// the path at the last folder found, and a missing project or hub leaves the dialog at the hub
// list without an alert.
TEST_F(BrowseDialogLiveTest, ReopensAtTheLastPlaceOfItsModeAndFallsBackQuietly) {
  FakeCloud cloud("Hub", "Harbour",
                  {FakeCloud::folder("Project Files",
                                     {FakeCloud::folder("Architecture",
                                                        {FakeCloud::file("Tower.ifc")})}),
                   FakeCloud::folder("Plans")});
  // Builds a dialog over this test's own FakeCloud, waits for its loading, runs the step, declines
  // if the step did not close it, and returns the selection, or nothing when run() throws.
  const auto run_with = [&cloud](BrowseMode mode, std::function<void(BrowseDialog&)> act) {
    BrowseDialog d(cloud, mode);
    when_shown<BrowseDialog>([&](BrowseDialog& b) {
      ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
      act(b);
      if (!b.closed()) b.reject();
    });
    try {
      return std::optional<BrowseSelection>(d.run());
    } catch (const RpcError&) {
      return std::optional<BrowseSelection>();
    }
  };
  // A destination chosen by hand is remembered for its mode.
  const auto picked = run_with(BrowseMode::destination, [](BrowseDialog& b) {
    EXPECT_FALSE(b.model().hub().has_value()) << "nothing remembered yet";
    parts(b).hub_combo->setCurrentIndex(1);
    emit parts(b).hub_combo->activated(1);
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    parts(b).projects->setCurrentItem(parts(b).projects->topLevelItem(0));
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    parts(b).tree->expandItem(find(*parts(b).tree, QStringLiteral("Project Files")));
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    parts(b).tree->setCurrentItem(find(*parts(b).tree, QStringLiteral("Architecture")));
    parts(b).action_button->click();
  });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->location, (std::vector<std::string>{"Harbour", "Project Files", "Architecture"}));
  // Stored once under the mode's name, with the ids of the hub, the project and each folder down
  // the path.
  ASSERT_EQ(cloud.places.count("destination"), 1u);
  EXPECT_EQ(cloud.places.at("destination"),
            (Json{{"hub_id", "hub-1"},
                  {"project_id", "project-1"},
                  {"folder_ids", {"top/Project Files", "top/Project Files/Architecture"}}}));

  // The next picker of that mode opens there; another mode does not.
  run_with(BrowseMode::destination, [](BrowseDialog& b) {
    ASSERT_TRUE(b.model().project().has_value());
    QTreeWidgetItem* current = parts(b).tree->currentItem();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->text(NAME_COLUMN), "Architecture");
    EXPECT_TRUE(current->isSelected());
    EXPECT_TRUE(parts(b).action_button->isEnabled());
    EXPECT_EQ(parts(b).status->text(), "Folder selected: Architecture");
    EXPECT_EQ(b.focusWidget(), parts(b).tree);
  });
  // The model mode has no place of its own yet, so it opens without a hub.
  run_with(BrowseMode::model, [](BrowseDialog& b) { EXPECT_FALSE(b.model().hub().has_value()); });

  // A folder that is gone: as far down as the path still goes.
  cloud.places["model"] = Json{{"hub_id", "hub-1"},
                               {"project_id", "project-1"},
                               {"folder_ids", {"top/Project Files", "top/Project Files/Gone"}}};
  run_with(BrowseMode::model, [](BrowseDialog& b) {
    ASSERT_TRUE(b.model().project().has_value());
    ASSERT_NE(parts(b).tree->currentItem(), nullptr);
    EXPECT_EQ(parts(b).tree->currentItem()->text(NAME_COLUMN), "Project Files");
    EXPECT_TRUE(parts(b).tree->currentItem()->isExpanded());
    EXPECT_TRUE(b.model().selected().empty()) << "a file mode marks the folder, chooses nothing";
  });
  // A project or hub that is gone: the hub list, without a word.
  for (const Json& place :
       {Json{{"hub_id", "hub-1"}, {"project_id", "gone"}, {"folder_ids", Json::array()}},
        Json{{"hub_id", "gone"}, {"project_id", "project-1"}, {"folder_ids", Json::array()}}}) {
    SCOPED_TRACE(place.dump());
    cloud.places["model"] = place;
    AlertSpy spy;
    run_with(BrowseMode::model, [](BrowseDialog& b) {
      EXPECT_FALSE(b.model().hub().has_value());
      EXPECT_EQ(parts(b).hub_combo->currentIndex(), 0);
      EXPECT_EQ(parts(b).projects->topLevelItemCount(), 0);
      EXPECT_EQ(parts(b).status->text(), "Signed in. Select a hub.");
    });
    EXPECT_TRUE(spy.alerts.empty());
  }
}

// A 200-letter hub name must not make the menu's popup wider than the screen's work area, and its
// rows stay at least the font's height plus eight pixels tall.
TEST_F(BrowseDialogLiveTest, TheHubPopupFitsTheScreenWithRowsOfNormalHeight) {
  const std::string long_name(200, 'H');
  FakeCloud cloud(long_name + " Hub", "Project", {});
  BrowseDialog d(cloud, BrowseMode::model);
  d.populate_hubs_silently();
  d.show();
  parts(d).hub_combo->showPopup();
  // The view sits inside the popup's own window; that window's size and place are the ones
  // measured.
  QWidget* popup = parts(d).hub_combo->view()->window();
  ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 5000));
  const QRect work = d.screen()->availableGeometry();
  EXPECT_LE(popup->width(), work.width());
  EXPECT_TRUE(work.contains(popup->geometry())) << popup->geometry().x() << "," << popup->width();
  // Row 1 is the hub, after the prompt at row 0.
  const int row = parts(d).hub_combo->view()->sizeHintForRow(1);
  EXPECT_GE(row, parts(d).hub_combo->fontMetrics().height() + 8);
  parts(d).hub_combo->hidePopup();
}

}  // namespace
}  // namespace ferntide::ui
