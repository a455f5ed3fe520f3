// The browse dialog through real widgets against the local APS service and the test Secret
// Service: the modes, the hub menu, lazy folders, selection rules, alerts and cancelling; and
// against a fake cloud whose calls a test can hold: the window stays live while a listing runs,
// long names, icons.
#include "ui/browse_dialog.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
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

const fs::path kBrowser =
    fs::path(FERNTIDE_TEST_DIR) / ".." / "support" / "follow-redirect-browser";

Json version(const std::string& text) { return Json::array({{{"text", text}}}); }

// The listings the dialog asked for have all been shown.
void settle(const BrowseDialog& d) {
  ASSERT_TRUE(QTest::qWaitFor([&d] { return !d.loading(); }, 30000)) << "a listing never ended";
}

// Two hubs share the name "Alpha" in two regions (the later one holds the project used below),
// and one is named like the menu's prompt.
Json browse_seed() {
  Json plans_items = Json::array();
  for (const char* name : {"a.ifc", "b.rdb", "Site.IFCFED", "notes.txt", "c.IFCVIEW"}) {
    plans_items.push_back({{"name", name}, {"versions", version(name)}});
  }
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

class BrowseDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensure_tk_app(); }

  void SetUp() override {
    const fs::path seed = dir_.path() / "seed.json";
    ferntide::testing::write_file(seed, browse_seed().dump());
    emulator_ = std::make_unique<ferntide::testing::EmulatorProcess>(
        ferntide::testing::EmulatorProcess::Options{seed, {}});
    env_.set("APS_API_ORIGIN", emulator_->origin());
    // The place a picker remembers goes to this test's own settings file.
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.set("BROWSER", kBrowser.string());
    env_.set("FERNTIDE_TEST_BROWSER_MODE", "follow");
    client_id_ = std::string("browse-") +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    store_ = std::make_shared<KeyringTokenStore>("ferntide-autodesk-test", client_id_);
    store_->delete_entry();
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
  void TearDown() override { store_->delete_entry(); }

  void store_token() {
    store_->save(ferntide::testing::emulator_token_record(*emulator_, client_id_).to_json());
  }

  std::unique_ptr<BrowseDialog> dialog(BrowseMode mode) {
    return std::make_unique<BrowseDialog>(*cloud_, mode);
  }

  // A dialog of `mode` that is signed in, shown, with hub "Alpha (US)" and project "Harbour"
  // chosen.
  std::unique_ptr<BrowseDialog> at_project(BrowseMode mode) {
    store_token();
    auto d = dialog(mode);
    d->populate_hubs_silently();
    d->show();
    choose_hub(*d, "Alpha (US)");
    select_project(*d, "Harbour");
    return d;
  }

  // Picks a hub the way the menu reports a user's choice, and waits for its projects.
  static void choose_hub(BrowseDialog& d, const QString& label) {
    const int index = d.hub_combo->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    d.hub_combo->setCurrentIndex(index);
    emit d.hub_combo->activated(index);
    settle(d);
  }
  static void select_project(BrowseDialog& d, const QString& name) {
    select_row(*d.projects, name);
    settle(d);
  }
  static void expand(BrowseDialog& d, const QString& name) {
    d.tree->expandItem(row(*d.tree, name));
    settle(d);
  }

  static QTreeWidgetItem* row(QTreeWidget& list, const QString& text) {
    const auto found = list.findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    EXPECT_EQ(found.size(), 1) << text.toStdString();
    return found.isEmpty() ? nullptr : found.first();
  }

  // A click on the row, with Ctrl to extend a selection.
  static void click_row(QTreeWidget& list, QTreeWidgetItem* item, bool extend = false) {
    ASSERT_NE(item, nullptr);
    list.scrollToItem(item);
    QTest::mouseClick(list.viewport(), Qt::LeftButton,
                      extend ? Qt::ControlModifier : Qt::NoModifier,
                      list.visualItemRect(item).center());
  }
  static void select_row(QTreeWidget& list, const QString& text) {
    click_row(list, row(list, text));
  }

  static QStringList child_texts(QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i) texts << item->child(i)->text(0);
    return texts;
  }
  static QStringList top_texts(QTreeWidget& list) {
    QStringList texts;
    for (int i = 0; i < list.topLevelItemCount(); ++i) texts << list.topLevelItem(i)->text(0);
    return texts;
  }

  // Requests that reached the service whose path contains `fragment`.
  std::vector<Json> requests_to(const std::string& fragment) {
    return emulator_->requests_to(fragment);
  }
  std::string folder_id(const std::string& name) {
    const Json state = emulator_->state();
    for (const Json& f : state.at("folders")) {
      if (f.at("name") == name) return f.at("id");
    }
    throw std::runtime_error("no folder " + name);
  }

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
    auto d = dialog(c.mode);
    EXPECT_FALSE(d->isVisible());
    bool shown = false;
    when_shown<BrowseDialog>([&](BrowseDialog& b) {
      shown = true;
      EXPECT_EQ(b.windowTitle(), c.title);
      // The designed size, as far as the screen's work area has room for it.
      EXPECT_EQ(b.size(), QSize(920, 620).boundedTo(
                              QGuiApplication::primaryScreen()->availableGeometry().size()));
      EXPECT_EQ(b.action_button->text(), c.action);
      EXPECT_FALSE(b.action_button->isEnabled());
      EXPECT_EQ(b.cancel_button->text(), "Cancel");
      EXPECT_EQ(b.status->text(), "Sign in to browse Autodesk projects.");
      EXPECT_FALSE(b.hub_combo->isEnabled());
      EXPECT_EQ(b.hub_combo->count(), 1);
      EXPECT_EQ(b.hub_combo->currentText(), "Select hub");
      EXPECT_EQ(b.tree->selectionMode(), c.selection);
      EXPECT_EQ(b.projects->selectionMode(), QAbstractItemView::SingleSelection);
      EXPECT_FALSE(b.tree->isHeaderHidden());
      EXPECT_EQ(b.tree->headerItem()->text(VERSION_COLUMN), "Version");
      // Nobody is signed in: the first choice is "Sign In".
      EXPECT_EQ(b.focusWidget(), b.sign_in_button);
      // The panels share the width 3 : 7.
      const double share = double(b.projects_frame->width()) /
                           (b.projects_frame->width() + b.tree_frame->width());
      EXPECT_NEAR(share, 0.3, 0.01);
      // Escape declines like "Cancel", wherever the focus is.
      QTest::keyClick(b.tree, Qt::Key_Escape);
      EXPECT_TRUE(b.closed());
    });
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

TEST_F(BrowseDialogTest, StoredTokenLoadsHubsWhileShowingAndAFailingLoadStaysQuiet) {
  store_token();
  {
    auto d = dialog(BrowseMode::model);
    when_shown<BrowseDialog>([](BrowseDialog& b) {
      ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
      EXPECT_TRUE(b.hub_combo->isEnabled());
      EXPECT_EQ(b.hub_combo->currentText(), "Select hub");
      EXPECT_EQ(b.status->text(), "Signed in. Select a hub.");
      // The first choice is now the hub.
      EXPECT_EQ(b.focusWidget(), b.hub_combo);
      b.close();  // the window's close button
    });
    EXPECT_THROW(d->run(), RpcError);
    EXPECT_EQ(requests_to("/project/v1/hubs").size(), 1u);
  }
  // Refused every time: the one refresh and repeat after a 401 do not help either.
  emulator_->add_fault(
      {{"path", "/project/v1/hubs"}, {"status", 401}, {"body", "revoked"}, {"count", nullptr}});
  AlertSpy spy;
  auto d = dialog(BrowseMode::model);
  when_shown<BrowseDialog>([](BrowseDialog& b) {
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    EXPECT_FALSE(b.hub_combo->isEnabled());
    EXPECT_EQ(b.hub_combo->currentText(), "Select hub");
    EXPECT_EQ(b.status->text(), "Sign in to browse Autodesk projects.");
    EXPECT_EQ(b.sign_in_button->text(), "Sign In");
    EXPECT_EQ(b.focusWidget(), b.sign_in_button);
    QTest::mouseClick(b.cancel_button, Qt::LeftButton);
  });
  EXPECT_THROW(d->run(), RpcError);
  EXPECT_TRUE(spy.alerts.empty());
}

// While a sign-in is stored the button beside the hub menu switches accounts, and the focus
// starts on the first list: a Return meant for the lists starts no browser sign-in while the
// hubs load.
TEST_F(BrowseDialogTest, AStoredSignInOffersSwitchAccountAndKeepsTheFocusOffIt) {
  store_token();
  emulator_->add_fault({{"path", "/project/v1/hubs"}, {"hold", true}});
  auto d = dialog(BrowseMode::model);
  bool shown = false;
  when_shown<BrowseDialog>([&](BrowseDialog& b) {
    shown = true;
    emulator_->wait_until_held(1);
    EXPECT_TRUE(b.loading());
    EXPECT_EQ(b.sign_in_button->text(), "Switch Account");
    EXPECT_EQ(b.focusWidget(), b.projects);
    // Where the focus is not, Return would start a browser sign-in that this test does not
    // answer.
    if (b.focusWidget() == b.projects) QTest::keyClick(b.projects, Qt::Key_Return);
    EXPECT_FALSE(b.closed());
    emulator_->release();
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    EXPECT_EQ(b.sign_in_button->text(), "Switch Account");
    EXPECT_EQ(b.focusWidget(), b.hub_combo);
    b.close();
  });
  EXPECT_THROW(d->run(), RpcError);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(requests_to("/authentication/v2/authorize").empty()) << "no sign-in started";
  EXPECT_TRUE(requests_to("/authentication/v2/token").empty());
}

// A service that cannot be reached is not a sign-out: the dialog says so and offers Retry,
// which lists the hubs again with the stored sign-in.
TEST_F(BrowseDialogTest, AnUnreachableServiceOffersRetryNotASignIn) {
  store_token();
  const std::pair<const char*, Json> faults[] = {
      {"connection dropped", {{"path", "/project/v1/hubs"}, {"drop", true}, {"count", nullptr}}},
      {"service unavailable",
       {{"path", "/project/v1/hubs"}, {"status", 503}, {"retry_after", "0"}, {"count", nullptr}}},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    emulator_->clear_faults();
    emulator_->add_fault(fault);
    AlertSpy spy;
    auto d = dialog(BrowseMode::model);
    bool shown = false;
    when_shown<BrowseDialog>([&](BrowseDialog& b) {
      shown = true;
      ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 60000));
      EXPECT_EQ(b.status->text(), UNREACHABLE_TEXT);
      EXPECT_EQ(b.sign_in_button->text(), "Retry");
      EXPECT_EQ(b.focusWidget(), b.sign_in_button);
      EXPECT_FALSE(b.hub_combo->isEnabled());
      emulator_->clear_faults();
      QTest::keyClick(b.sign_in_button, Qt::Key_Return);
      ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading() && b.hub_combo->isEnabled(); },
                                  30000));
      EXPECT_EQ(b.status->text(), "Signed in. Select a hub.");
      EXPECT_EQ(b.sign_in_button->text(), "Switch Account");
      b.close();
    });
    EXPECT_THROW(d->run(), RpcError);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(spy.alerts.empty());
    EXPECT_TRUE(requests_to("/authentication/v2/authorize").empty()) << "no sign-in started";
  }
}

TEST_F(BrowseDialogTest, EveryHubHasAnEntryNamesakesLabelledApartAndEveryChoiceReloads) {
  store_token();
  auto d = dialog(BrowseMode::model);
  d->populate_hubs_silently();
  d->show();
  QStringList menu;
  for (int i = 0; i < d->hub_combo->count(); ++i) menu << d->hub_combo->itemText(i);
  EXPECT_EQ(menu, (QStringList{"Select hub", "Alpha (EMEA)", "Alpha (US)", "Select hub"}));

  // The prompt itself is no choice.
  emulator_->clear_requests();
  emit d->hub_combo->activated(0);
  settle(*d);
  EXPECT_FALSE(d->selected_hub.has_value());
  EXPECT_TRUE(requests_to("/projects").empty());

  // Each namesake is reachable, and so is a hub named like the prompt.
  choose_hub(*d, "Alpha (EMEA)");
  EXPECT_EQ(d->selected_hub->id, "b.hub-early");
  EXPECT_EQ(top_texts(*d->projects), (QStringList{"Early"}));
  EXPECT_EQ(d->hub_combo->toolTip(), "Alpha (EMEA)");
  d->hub_combo->setCurrentIndex(3);
  emit d->hub_combo->activated(3);
  settle(*d);
  EXPECT_EQ(d->selected_hub->id, "b.hub-prompt");
  EXPECT_EQ(top_texts(*d->projects), (QStringList{"Behind The Prompt"}));

  choose_hub(*d, "Alpha (US)");
  EXPECT_EQ(d->selected_hub->id, "b.hub-late");
  EXPECT_EQ(top_texts(*d->projects), (QStringList{"Harbour", "Second"}));
  EXPECT_EQ(d->status->text(), "Hub: Alpha. Select a project.");

  select_project(*d, "Harbour");
  EXPECT_EQ(d->selected_project->id, "b.harbour");
  EXPECT_EQ(top_texts(*d->tree), (QStringList{"Empty", "Plans"}));
  EXPECT_EQ(d->status->text(), "Project: Harbour. Browse folders and pick a file.");
  expand(*d, "Plans");
  click_row(*d->tree, row(*d->tree, "a.ifc"));
  EXPECT_TRUE(d->action_button->isEnabled());

  // Choosing the hub already shown loads its projects again and empties the folder list.
  emulator_->clear_requests();
  choose_hub(*d, "Alpha (US)");
  EXPECT_EQ(requests_to("/projects").size(), 1u);
  EXPECT_EQ(d->tree->topLevelItemCount(), 0);
  EXPECT_FALSE(d->selected_project.has_value());
  EXPECT_TRUE(d->selected_entries.empty());
  EXPECT_FALSE(d->action_button->isEnabled());
  EXPECT_EQ(top_texts(*d->projects), (QStringList{"Harbour", "Second"}));
}

TEST_F(BrowseDialogTest, FoldersLoadOnceWhenExpandedAndAnEmptyFolderStaysEmpty) {
  auto d = at_project(BrowseMode::model);
  QTreeWidgetItem* plans = row(*d->tree, "Plans");
  ASSERT_EQ(plans->childCount(), 1);
  EXPECT_EQ(plans->child(0)->text(0), QString::fromUtf8("Loading\u2026"));
  EXPECT_TRUE(d->is_placeholder(plans->child(0)));
  emulator_->clear_requests();

  // The keyboard's expand key on the current row.
  d->tree->setCurrentItem(plans);
  QTest::keyClick(d->tree, Qt::Key_Right);
  settle(*d);
  ASSERT_TRUE(plans->isExpanded());
  EXPECT_EQ(child_texts(plans), (QStringList{"Sub", "a.ifc", "b.rdb", "c.IFCVIEW"}))
      << "folders (first) and model files only";
  const auto listed = requests_to("/folders/" + folder_id("Plans") + "/contents");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].at("query").get<std::string>().find("items"), std::string::npos);

  d->tree->collapseItem(plans);
  expand(*d, "Plans");
  EXPECT_EQ(requests_to("/contents").size(), 1u) << "a folder is loaded once";

  QTreeWidgetItem* empty = row(*d->tree, "Empty");
  expand(*d, "Empty");
  EXPECT_EQ(empty->childCount(), 0);
  d->tree->collapseItem(empty);
  expand(*d, "Empty");
  EXPECT_EQ(requests_to("/contents").size(), 2u);
}

TEST_F(BrowseDialogTest, ModelModeCountsValidEntriesAndReturnsThemInListOrder) {
  auto d = at_project(BrowseMode::model);
  expand(*d, "Plans");
  click_row(*d->tree, row(*d->tree, "b.rdb"));
  EXPECT_EQ(d->status->text(), "1 model selected: b.rdb");
  click_row(*d->tree, row(*d->tree, "Sub"), /*extend=*/true);
  click_row(*d->tree, row(*d->tree, "a.ifc"), /*extend=*/true);
  EXPECT_EQ(d->status->text(), "2 models selected (1 folder left out)");
  EXPECT_TRUE(d->action_button->isEnabled());

  when_shown<BrowseDialog>([](BrowseDialog& b) { QTest::mouseClick(b.action_button, Qt::LeftButton); });
  d->hide();
  const BrowseSelection selection = d->run();
  EXPECT_EQ(selection.hub.id, "b.hub-late");
  EXPECT_EQ(selection.project.id, "b.harbour");
  ASSERT_EQ(selection.entries.size(), 2u);
  EXPECT_EQ(selection.entries[0].display_name, "a.ifc");
  EXPECT_EQ(selection.entries[1].display_name, "b.rdb");
}

TEST_F(BrowseDialogTest, ProjectModeIgnoresCaseAndRefusesAFolder) {
  auto d = at_project(BrowseMode::ifcfed);
  QTreeWidgetItem* plans = row(*d->tree, "Plans");
  click_row(*d->tree, plans);
  EXPECT_EQ(d->status->text(), "Plans is a folder: open it to pick a project file.");
  EXPECT_FALSE(d->action_button->isEnabled());
  expand(*d, "Plans");
  EXPECT_EQ(child_texts(plans), (QStringList{"Sub", "Site.IFCFED"}));
  click_row(*d->tree, row(*d->tree, "Site.IFCFED"));
  EXPECT_EQ(d->tree->selectedItems().size(), 1) << "one row at a time";
  EXPECT_TRUE(d->action_button->isEnabled());
  d->action_button->click();
  ASSERT_TRUE(d->result.has_value());
  EXPECT_EQ(d->result->entries.size(), 1u);
  EXPECT_TRUE(d->closed());
}

TEST_F(BrowseDialogTest, DestinationModeShowsFilesGreyedAndAcceptsAFolderWithItsLocation) {
  auto d = at_project(BrowseMode::destination);
  EXPECT_EQ(d->status->text(), "Project: Harbour. Browse folders and choose a destination.");
  QTreeWidgetItem* plans = row(*d->tree, "Plans");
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
    QTreeWidgetItem* file = row(*d->tree, name);
    EXPECT_FALSE(file->flags() & Qt::ItemIsSelectable);
    EXPECT_EQ(file->foreground(0).color(), QColor(theme::QUIET_TEXT));
    click_row(*d->tree, file);
    EXPECT_TRUE(d->selected_entries.empty());
    EXPECT_FALSE(d->action_button->isEnabled());
  }
  click_row(*d->tree, row(*d->tree, "Sub"));
  EXPECT_EQ(d->status->text(), "Folder selected: Sub");
  d->action_button->click();
  ASSERT_TRUE(d->result.has_value());
  EXPECT_EQ(d->result->location, (std::vector<std::string>{"Harbour", "Plans", "Sub"}));
}

TEST_F(BrowseDialogTest, ColumnsShowTheTipThatTheListingIncludesWithoutARequestPerItem) {
  auto d = at_project(BrowseMode::model);
  emulator_->clear_requests();
  expand(*d, "Plans");
  const Json a_ifc = emulator_->item("a.ifc");
  const Json& tip = a_ifc.at("versions").back();
  QTreeWidgetItem* model = row(*d->tree, "a.ifc");
  EXPECT_EQ(model->text(VERSION_COLUMN), "v1");
  const QString modified = model->text(MODIFIED_COLUMN);
  EXPECT_EQ(model->text(AUTHOR_COLUMN).toStdString(), tip.at("user_name").get<std::string>());
  EXPECT_TRUE(modified.startsWith(QString::fromStdString(tip.at("create_time").get<std::string>()).left(4)))
      << modified.toStdString();
  const auto bytes = tip.at("size").get<std::int64_t>();
  ASSERT_LT(bytes, 1024);
  EXPECT_TRUE(model->text(SIZE_COLUMN).startsWith(QString::number(bytes) + " "))
      << model->text(SIZE_COLUMN).toStdString();
  // Folders have no tip.
  EXPECT_TRUE(row(*d->tree, "Sub")->text(VERSION_COLUMN).isEmpty());
  // One listing, and no request for any item or version of its own.
  EXPECT_EQ(requests_to("/contents").size(), 1u);
  EXPECT_TRUE(requests_to("/items/").empty());
  EXPECT_TRUE(requests_to("/versions/").empty());
}

TEST_F(BrowseDialogTest, AnotherHubAfterACompleteChoiceWaitsForANewOne) {
  auto d = at_project(BrowseMode::destination);
  QTreeWidgetItem* plans = row(*d->tree, "Plans");
  click_row(*d->tree, plans);
  EXPECT_TRUE(d->action_button->isEnabled());

  // Another hub after a complete choice: the action waits for a new project and entry.
  choose_hub(*d, "Alpha (EMEA)");
  EXPECT_FALSE(d->action_button->isEnabled());
  QTest::keyClick(d.get(), Qt::Key_Return);
  EXPECT_FALSE(d->result.has_value());
}

const std::string kBusy =
    "Autodesk is busy or unavailable at the moment. Wait a few minutes and try again.\n\n";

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
  EXPECT_EQ(spy.alerts[0].title, "Load Projects Failed");
  // The plain sentence for a service that is down, then what the service said.
  EXPECT_EQ(spy.alerts[0].message, kBusy + "projects down");
  // The list's own "Loading…" row stands for the listing; no progress window covers the dialog.
  EXPECT_FALSE(spy.alerts[0].progress_open);
  EXPECT_TRUE(d->selected_hub.has_value());
  EXPECT_EQ(d->projects->topLevelItemCount(), 0);
  EXPECT_EQ(d->status->text(), "") << "no stale text after a failed load";

  choose_hub(*d, "Alpha (US)");
  emulator_->add_fault(
      {{"path", "/topFolders"}, {"status", 503}, {"count", 4}, {"retry_after", "0"}, {"body", ""}});
  select_project(*d, "Harbour");
  ASSERT_EQ(spy.alerts.size(), 2u);
  EXPECT_EQ(spy.alerts[1].title, "Load Project Failed");
  EXPECT_EQ(spy.alerts[1].message, kBusy + "HTTP 503");
  EXPECT_TRUE(d->selected_project.has_value());
  EXPECT_EQ(d->tree->topLevelItemCount(), 0);
  EXPECT_EQ(d->status->text(), "");

  // Choosing the project again rebuilds the folder list.
  d->projects->clearSelection();
  select_project(*d, "Harbour");
  QTreeWidgetItem* plans = row(*d->tree, "Plans");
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
  EXPECT_EQ(requests_to("/contents").size(), 4u);  // every try of the listing failed
  emulator_->clear_requests();
  d->tree->collapseItem(plans);
  expand(*d, "Plans");
  EXPECT_TRUE(requests_to("/contents").empty()) << "not loaded again";
  EXPECT_EQ(spy.alerts.size(), 3u);
}

TEST_F(BrowseDialogTest, SignInRunsTheBrowserFlowInAProgressWindowAndFillsTheHubs) {
  auto d = dialog(BrowseMode::destination);
  d->show();
  AlertSpy spy;
  QTest::mouseClick(d->sign_in_button, Qt::LeftButton);
  EXPECT_TRUE(spy.alerts.empty());
  EXPECT_EQ(d->hub_combo->count(), 4);
  EXPECT_TRUE(d->hub_combo->isEnabled());
  EXPECT_EQ(d->status->text(), "Signed in. Select a hub.");
  EXPECT_TRUE(auth_->get_token().has_value());
  ASSERT_FALSE(spy.progress_texts.empty());
  for (const std::string& text : spy.progress_texts) {
    EXPECT_EQ(text.rfind("Signing in to Autodesk: ", 0), 0u) << text;
  }
  EXPECT_GT(spy.progress_texts.size(), 1u) << "the sign-in's own reports are shown";

  // A failed sign-in leaves everything as it was.
  choose_hub(*d, "Alpha (US)");
  select_project(*d, "Harbour");
  emulator_->set_config({{"authorize_error", "access_denied"}});
  QTest::mouseClick(d->sign_in_button, Qt::LeftButton);
  ASSERT_EQ(spy.alerts.size(), 1u);
  EXPECT_EQ(spy.alerts[0].title, "Sign In Failed");
  // In plain words: the OAuth code is kept for "Copy Details" only.
  EXPECT_EQ(spy.alerts[0].message,
            "Access to Autodesk was not allowed in the browser. Sign in again and choose to "
            "allow access; if your account is refused, ask your administrator.");
  EXPECT_TRUE(spy.alerts[0].progress_open);
  EXPECT_EQ(d->selected_project->id, "b.harbour");
  EXPECT_EQ(top_texts(*d->tree), (QStringList{"Empty", "Plans"}));
  EXPECT_EQ(d->status->text(), "Project: Harbour. Browse folders and choose a destination.");
}

TEST_F(BrowseDialogTest, ASignInTheUserCancelsShowsOneWindowAndNoAlert) {
  auto d = dialog(BrowseMode::destination);
  d->show();
  env_.set("FERNTIDE_TEST_BROWSER_MODE", "none");  // the user closed the tab
  auth_->set_redirect_wait(&wait_for_sign_in);
  std::vector<std::string> visible;
  when_shown<SignInWaitDialog>([&visible](SignInWaitDialog& wait) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->isVisible()) visible.push_back(window->objectName().toStdString());
    }
    wait.cancel_button->click();
  });
  AlertSpy spy;
  QTest::mouseClick(d->sign_in_button, Qt::LeftButton);
  std::sort(visible.begin(), visible.end());
  // The browse dialog, and the wait window alone in front of it: no progress window behind.
  EXPECT_EQ(visible, (std::vector<std::string>{"browse_dialog", "sign_in_wait_dialog"}));
  EXPECT_TRUE(spy.alerts.empty());
  EXPECT_FALSE(auth_->get_token().has_value());
}

TEST_F(BrowseDialogTest, CancelAfterACompleteSelectionStillCancels) {
  auto d = at_project(BrowseMode::destination);
  click_row(*d->tree, row(*d->tree, "Plans"));
  ASSERT_TRUE(d->action_button->isEnabled());
  d->hide();
  when_shown<BrowseDialog>([](BrowseDialog& b) { QTest::mouseClick(b.cancel_button, Qt::LeftButton); });
  try {
    d->run();
    ADD_FAILURE() << "returned a selection";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "User cancelled the Autodesk picker.");
  }
}

// ---- against a fake cloud: no service, and calls that a test can hold ----

using testing::FakeCloud;

const QString kLongModel = QStringLiteral(
    "Harbour Tower Level 03 Mechanical Ventilation And Smoke Extract Ductwork Coordination "
    "Model Revision C Issued For Construction.ifc");
const QString kLongTwin = QStringLiteral(
    "Harbour Tower Level 03 Mechanical Ventilation And Smoke Extract Ductwork Coordination "
    "Model Revision C Issued For Construction.rdb");
const QString kLongProject = QStringLiteral(
    "Harbour Tower Redevelopment Phase 2 Mechanical Electrical And Plumbing Coordination Model");
const QString kLongHub = QStringLiteral(
    "Northern Harbour Engineering Consultants Incorporated Shared Project Delivery Account Hub");

class BrowseDialogLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensure_tk_app(); }

  // Signed in, shown, the hub and project chosen: the top level listed.
  std::unique_ptr<BrowseDialog> at_project(BrowseMode mode) {
    auto d = std::make_unique<BrowseDialog>(cloud_, mode);
    d->populate_hubs_silently();
    d->show();
    d->hub_combo->setCurrentIndex(1);
    emit d->hub_combo->activated(1);
    settle(*d);
    d->projects->setCurrentItem(d->projects->topLevelItem(0));
    settle(*d);
    return d;
  }
  static QTreeWidgetItem* find(QTreeWidget& list, const QString& text) {
    const auto found = list.findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.size() == 1 ? found.first() : nullptr;
  }
  static QString shown(QTreeWidget& list, QTreeWidgetItem* row, int column = NAME_COLUMN) {
    const auto* names = dynamic_cast<NameDelegate*>(list.itemDelegate());
    if (names == nullptr || row == nullptr) return {};
    return names->shown_text(list, list.indexFromItem(row, column));
  }
  // Whether a listing call is waiting at the fake's shut gate.
  bool call_held() {
    return QTest::qWaitFor([this] { return cloud_.held() == 1; }, 30000);
  }

  FakeCloud cloud_{kLongHub.toStdString(),
                   kLongProject.toStdString(),
                   {FakeCloud::folder("Models", {FakeCloud::file(kLongModel.toStdString()),
                                                 FakeCloud::file(kLongTwin.toStdString())}),
                    FakeCloud::folder("Empty"), FakeCloud::file("Harbour Tower.ifcfed"),
                    FakeCloud::file("Tower.ifc"), FakeCloud::file("Tower.rdb"),
                    FakeCloud::file("notes.txt")}};
};

TEST(ElideName, KeepsAShortExtensionWholeAndShortensTheMiddle) {
  ensure_tk_app();
  const QFontMetrics metrics(QApplication::font());
  const QString ellipsis = QStringLiteral("\u2026");
  struct Case {
    QString name;
    int width;
    QString ends_with;  // empty: only that it fits and is shortened
  };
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
    EXPECT_TRUE(c.name.startsWith(out.left(3))) << "the head stays: " << out.toStdString();
  }
  // A name that fits is left alone; the twins stay apart however narrow the room.
  EXPECT_EQ(elide_name(QStringLiteral("a.ifc"), metrics, narrow), "a.ifc");
  const int tight = metrics.horizontalAdvance(QStringLiteral("Harb\u2026.rdb"));
  EXPECT_NE(elide_name(kLongModel, metrics, tight), elide_name(kLongTwin, metrics, tight));
}

TEST_F(BrowseDialogLiveTest, LongNamesKeepTheirEndingsInListsAndMenuWithTheFullNameAsTooltip) {
  auto d = at_project(BrowseMode::model);
  d->tree->expandItem(find(*d->tree, QStringLiteral("Models")));
  settle(*d);
  QTreeWidgetItem* model = find(*d->tree, kLongModel);
  QTreeWidgetItem* twin = find(*d->tree, kLongTwin);
  ASSERT_NE(model, nullptr);
  ASSERT_NE(twin, nullptr);
  const QString ellipsis = QStringLiteral("\u2026");
  for (auto [row, ending] : {std::pair{model, ".ifc"}, std::pair{twin, ".rdb"}}) {
    const QString text = shown(*d->tree, row);
    SCOPED_TRACE(text.toStdString());
    EXPECT_TRUE(text.contains(ellipsis)) << "too long for the list at its designed width";
    EXPECT_TRUE(text.endsWith(QLatin1String(ending)));
    // The head stays: as much as the name column has room for beside the tip's columns.
    const QString head = text.left(text.indexOf(ellipsis));
    EXPECT_GE(head.size(), 4);
    EXPECT_TRUE(row->text(0).startsWith(head));
    EXPECT_EQ(row->toolTip(0), row->text(0));
  }
  EXPECT_NE(shown(*d->tree, model), shown(*d->tree, twin));

  QTreeWidgetItem* project = d->projects->topLevelItem(0);
  const QString project_text = shown(*d->projects, project);
  EXPECT_TRUE(project_text.contains(ellipsis)) << project_text.toStdString();
  EXPECT_TRUE(project_text.endsWith(QStringLiteral("Model"))) << project_text.toStdString();
  EXPECT_EQ(project->toolTip(0), kLongProject);

  // The hub menu's face shortens in the middle too; the menu and its entry carry the name.
  d->resize(560, d->height());
  QTest::qWait(0);
  const QString hub_text = d->hub_combo->shown_text();
  EXPECT_TRUE(hub_text.contains(ellipsis)) << hub_text.toStdString();
  EXPECT_TRUE(hub_text.startsWith(QStringLiteral("Northern"))) << hub_text.toStdString();
  EXPECT_TRUE(hub_text.endsWith(QStringLiteral("Hub"))) << hub_text.toStdString();
  EXPECT_EQ(d->hub_combo->toolTip(), kLongHub);
  EXPECT_EQ(d->hub_combo->itemData(1, Qt::ToolTipRole).toString(), kLongHub);
}

TEST_F(BrowseDialogLiveTest, FoldersFilesProjectFilesAndModelsEachHaveTheirOwnIcon) {
  auto d = at_project(BrowseMode::model);
  auto image = [&d](const char* name) {
    QTreeWidgetItem* row = find(*d->tree, QString::fromUtf8(name));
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
  EXPECT_EQ(folder, empty_folder) << "an empty folder still looks like a folder";
  const QImage* all[] = {&folder, &project_file, &model, &rdb, &file};
  for (size_t a = 0; a < std::size(all); ++a) {
    for (size_t b = a + 1; b < std::size(all); ++b) {
      EXPECT_NE(*all[a], *all[b]) << "icons " << a << " and " << b << " look alike";
    }
  }
}

TEST(HubLabels, NamesakesGetWhatTellsThemApart) {
  const Json account = "hubs:autodesk.bim360:Account";
  const Json team = "hubs:autodesk.core:Hub";
  struct Case {
    const char* what;
    std::vector<HubRecord> hubs;
    std::vector<QString> labels;
  };
  const Case cases[] = {
      {"unique names stay plain",
       {{"a", "Alpha", account, "US"}, {"b", "Beta", account, "EMEA"}},
       {"Alpha", "Beta"}},
      {"by region",
       {{"a", "Alpha", account, "US"}, {"b", "Alpha", account, "EMEA"}},
       {"Alpha (US)", "Alpha (EMEA)"}},
      {"by kind",
       {{"a", "Alpha", account, "US"}, {"b", "Alpha", team, "US"}},
       {"Alpha (ACC / BIM 360)", "Alpha (Fusion team)"}},
      {"by id when nothing else differs",
       {{"a.1", "Alpha", account, "US"}, {"a.2", "Alpha", account, "US"}, {"c", "Gamma", team, "US"}},
       {"Alpha (a.1)", "Alpha (a.2)", "Gamma"}},
      {"no region given",
       {{"a", "Alpha", account, nullptr}, {"b", "Alpha", account, "EMEA"}},
       {"Alpha", "Alpha (EMEA)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> labels, expected;
    for (const QString& label : BrowseDialog::hub_labels(c.hubs)) labels.push_back(label.toStdString());
    for (const QString& label : c.labels) expected.push_back(label.toStdString());
    EXPECT_EQ(labels, expected);
  }
}

TEST_F(BrowseDialogLiveTest, ASlowListingLeavesTheWindowLiveShowsLoadingAndDropsStaleResults) {
  auto d = at_project(BrowseMode::model);
  QTreeWidgetItem* models = find(*d->tree, QStringLiteral("Models"));
  ASSERT_NE(models, nullptr);

  cloud_.shut_gate();
  d->tree->expandItem(models);
  ASSERT_TRUE(call_held());
  // Under way: the folder shows its "Loading…" row, and the window takes input.
  ASSERT_EQ(models->childCount(), 1);
  EXPECT_EQ(models->child(0)->text(0), QString::fromUtf8(LOADING_TEXT));
  EXPECT_FALSE(models->child(0)->flags() & Qt::ItemIsSelectable);
  EXPECT_TRUE(d->loading());
  QTest::mouseClick(d->tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                    d->tree->visualItemRect(find(*d->tree, QStringLiteral("Tower.ifc"))).center());
  EXPECT_EQ(d->status->text(), "1 model selected: Tower.ifc");
  EXPECT_TRUE(d->action_button->isEnabled());
  // Expanding it again while it loads asks nothing more; another folder waits its turn.
  d->tree->collapseItem(models);
  d->tree->expandItem(models);
  d->tree->expandItem(find(*d->tree, QStringLiteral("Empty")));

  // The user leaves the folder: the project chosen again rebuilds the list, and the listing
  // under way finds its folder gone.
  d->projects->clearSelection();
  d->projects->setCurrentItem(d->projects->topLevelItem(0));
  EXPECT_EQ(d->tree->topLevelItemCount(), 1) << "the list's own Loading… row";
  EXPECT_EQ(d->tree->topLevelItem(0)->text(0), QString::fromUtf8(LOADING_TEXT));
  cloud_.open_gate();
  settle(*d);
  QTreeWidgetItem* fresh = find(*d->tree, QStringLiteral("Models"));
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(fresh->childCount(), 1) << "the stale contents were not put under the new row";
  EXPECT_TRUE(d->is_placeholder(fresh->child(0)));
  EXPECT_EQ(find(*d->tree, kLongModel), nullptr);

  // Loading it now shows its contents, and the Loading… row goes.
  d->tree->expandItem(fresh);
  settle(*d);
  EXPECT_EQ(fresh->childCount(), 2);
  EXPECT_NE(find(*d->tree, kLongModel), nullptr);

  // Every call but the silent hub load before showing ran on the listing thread, one at a time.
  const auto calls = cloud_.calls();
  int folder_listings = 0;
  for (const auto& [what, thread] : calls) {
    if (what == "list_hubs") continue;
    EXPECT_NE(thread, std::this_thread::get_id()) << what;
    if (what.starts_with("list_folder_contents")) ++folder_listings;
  }
  EXPECT_EQ(folder_listings, 2)
      << "one for the folder left, one for the new row; none for the folder left in the queue";
  EXPECT_EQ(cloud_.most_at_once(), 1);
}

TEST_F(BrowseDialogLiveTest, ProjectsShowALoadingRowWhileTheyLoad) {
  auto d = std::make_unique<BrowseDialog>(cloud_, BrowseMode::destination);
  d->populate_hubs_silently();
  d->show();
  cloud_.shut_gate();
  d->hub_combo->setCurrentIndex(1);
  emit d->hub_combo->activated(1);
  ASSERT_TRUE(call_held());
  ASSERT_EQ(d->projects->topLevelItemCount(), 1);
  QTreeWidgetItem* loading = d->projects->topLevelItem(0);
  EXPECT_EQ(loading->text(0), QString::fromUtf8(LOADING_TEXT));
  EXPECT_FALSE(loading->flags() & Qt::ItemIsSelectable);
  d->projects->setCurrentItem(loading);
  EXPECT_FALSE(d->selected_project.has_value());
  cloud_.open_gate();
  settle(*d);
  ASSERT_EQ(d->projects->topLevelItemCount(), 1);
  EXPECT_EQ(d->projects->topLevelItem(0)->text(0), kLongProject);
}

TEST_F(BrowseDialogLiveTest, CancelEscapeAndTheCloseButtonEndTheListingUnderWay) {
  struct Case {
    const char* how;
    std::function<void(BrowseDialog&)> close;
  };
  const Case cases[] = {
      {"Cancel", [](BrowseDialog& b) { QTest::mouseClick(b.cancel_button, Qt::LeftButton); }},
      {"Escape", [](BrowseDialog& b) { QTest::keyClick(b.tree, Qt::Key_Escape); }},
      {"close button", [](BrowseDialog& b) { b.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    for (const char* listing : {"hubs", "folder"}) {
      SCOPED_TRACE(listing);
      const int stopped_before = cloud_.stopped_calls();
      auto d = at_project(BrowseMode::model);
      d->hide();
      bool closed_while_held = false;
      const bool hubs = std::string(listing) == "hubs";
      // The hubs that run() loads, or a folder the user opens.
      if (hubs) cloud_.shut_gate();
      when_shown<BrowseDialog>([&](BrowseDialog& b) {
        if (hubs) {
          EXPECT_EQ(b.hub_combo->currentText(), QString::fromUtf8(LOADING_HUBS_TEXT));
          EXPECT_FALSE(b.hub_combo->isEnabled());
          EXPECT_EQ(b.status->text(), QString::fromUtf8(LOADING_HUBS_TEXT));
        } else {
          ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
          cloud_.shut_gate();
          b.tree->expandItem(find(*b.tree, QStringLiteral("Models")));
        }
        EXPECT_TRUE(call_held());
        c.close(b);
        closed_while_held = b.closed() && !b.isVisible() && cloud_.held() == 1;
      });
      // The gate stays shut: only the dialog's stop can end the call.
      EXPECT_THROW(d->run(), RpcError);
      EXPECT_TRUE(closed_while_held);
      EXPECT_EQ(cloud_.under_way(), 0) << "run() returned while its listing still used the client";
      EXPECT_EQ(cloud_.stopped_calls(), stopped_before + 1) << "the listing was ended, not waited for";
      EXPECT_FALSE(d->result.has_value());
      cloud_.open_gate();
    }
  }
}

TEST_F(BrowseDialogLiveTest, SignInWaitsForTheListingUnderWay) {
  auto d = at_project(BrowseMode::model);
  cloud_.shut_gate();
  d->tree->expandItem(find(*d->tree, QStringLiteral("Models")));
  ASSERT_TRUE(call_held());
  // The gate opens once the sign-in waits for the listing: its window is up, the listing is
  // still held and the UI thread is about to block outside any nested loop (the window's first
  // paint runs one).
  bool opened_while_waiting = false;
  const QMetaObject::Connection waiting = QObject::connect(
      QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [&] {
        if (opened_while_waiting || QThread::currentThread()->loopLevel() != 0 ||
            cloud_.held() != 1) {
          return;
        }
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
  std::thread unblocker([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!clicked && cloud_.held() < 2 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cloud_.open_gate();
  });
  AlertSpy spy;
  QTest::mouseClick(d->sign_in_button, Qt::LeftButton);
  clicked = true;
  unblocker.join();
  QObject::disconnect(waiting);
  settle(*d);
  EXPECT_TRUE(opened_while_waiting) << "the sign-in did not wait for the listing";
  EXPECT_TRUE(spy.alerts.empty());
  EXPECT_EQ(cloud_.most_at_once(), 1) << "the sign-in overlapped the listing";
  std::vector<std::string> order;
  for (const auto& [what, thread] : cloud_.calls()) order.push_back(what);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[order.size() - 3].rfind("list_folder_contents", 0), 0u);
  EXPECT_EQ(order[order.size() - 2], "sign_in");
  EXPECT_EQ(order[order.size() - 1], "list_hubs");
  EXPECT_EQ(find(*d->tree, QStringLiteral("Models"))->childCount(), 2);
}

TEST_F(BrowseDialogLiveTest, ReturnAndDoubleClickAcceptAndDownChoosesTheFirstRow) {
  struct Case {
    const char* how;
    BrowseMode mode;
    const char* row;
    std::function<void(BrowseDialog&, QTreeWidgetItem*)> accept;
  };
  const auto click = [](BrowseDialog& d, QTreeWidgetItem* row) {
    d.tree->scrollToItem(row);
    QTest::mouseClick(d.tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                      d.tree->visualItemRect(row).center());
  };
  // A real double click: a click, then the second press that the system reports as double.
  const auto double_click = [](BrowseDialog& d, QTreeWidgetItem* row) {
    const QPoint at = d.tree->visualItemRect(row).center();
    QTest::mouseClick(d.tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(d.tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  const Case cases[] = {
      {"Return in the list", BrowseMode::model, "Tower.rdb",
       [click](BrowseDialog& d, QTreeWidgetItem* row) {
         click(d, row);
         QTest::keyClick(d.tree, Qt::Key_Return);
       }},
      {"Return in the filter", BrowseMode::ifcfed, "Harbour Tower.ifcfed",
       [click](BrowseDialog& d, QTreeWidgetItem* row) {
         click(d, row);
         QTest::keyClick(d.filter, Qt::Key_Return);
       }},
      {"Return on the focused action", BrowseMode::model, "Tower.ifc",
       [click](BrowseDialog& d, QTreeWidgetItem* row) {
         click(d, row);
         d.action_button->setFocus();
         QTest::keyClick(d.action_button, Qt::Key_Return);
       }},
      {"double click", BrowseMode::model, "Tower.ifc",
       [double_click](BrowseDialog& d, QTreeWidgetItem* row) { double_click(d, row); }},
      {"double click on a folder in the mode destination", BrowseMode::destination, "Models",
       [double_click](BrowseDialog& d, QTreeWidgetItem* row) { double_click(d, row); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto d = at_project(c.mode);
    QTreeWidgetItem* row = find(*d->tree, QString::fromUtf8(c.row));
    ASSERT_NE(row, nullptr);
    c.accept(*d, row);
    ASSERT_TRUE(d->result.has_value());
    EXPECT_TRUE(d->closed());
    ASSERT_EQ(d->result->entries.size(), 1u);
    EXPECT_EQ(d->result->entries[0].display_name, c.row);
  }

  // Return with nothing choosable does nothing, and a double click on a folder opens it.
  auto d = at_project(BrowseMode::model);
  QTest::keyClick(d->tree, Qt::Key_Return);
  EXPECT_FALSE(d->closed());
  QTreeWidgetItem* models = find(*d->tree, QStringLiteral("Models"));
  double_click(*d, models);
  settle(*d);
  EXPECT_FALSE(d->closed());
  EXPECT_TRUE(models->isExpanded());

  // The first Down in a list where nothing is chosen chooses its first row.
  for (QTreeWidget* list : {d->tree, d->projects}) {
    SCOPED_TRACE(list->objectName().toStdString());
    list->clearSelection();
    settle(*d);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems().first(), list->topLevelItem(0));
    if (list == d->tree) {
      QTest::keyClick(list, Qt::Key_Down);
      EXPECT_TRUE(list->topLevelItem(1)->isSelected()) << "then the next";
    }
    settle(*d);
  }
}

// In the mode destination the arrows go on from a greyed file to its neighbours, as from any
// row; they never jump to a folder elsewhere that Return would then save into.
TEST_F(BrowseDialogLiveTest, ArrowsFromAGreyedFileGoToItsNeighbours) {
  auto d = at_project(BrowseMode::destination);
  // Folders first, then the files, greyed.
  QTreeWidget& tree = *d->tree;
  int folders = 0;
  while (folders < tree.topLevelItemCount() &&
         (tree.topLevelItem(folders)->flags() & Qt::ItemIsSelectable)) {
    ++folders;
  }
  ASSERT_EQ(folders, 2);
  ASSERT_GE(tree.topLevelItemCount(), folders + 3);
  QTreeWidgetItem* second_file = tree.topLevelItem(folders + 1);
  tree.setFocus();
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::NoModifier,
                    tree.visualItemRect(second_file).center());
  ASSERT_EQ(tree.currentItem(), second_file);
  ASSERT_TRUE(d->selected_entries.empty());

  struct Step {
    Qt::Key key;
    int current;  // row index
    bool chosen;  // the current row chosen; else nothing is, and Return does nothing
  };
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
      ASSERT_EQ(d->selected_entries.size(), 1u);
      EXPECT_EQ(q(d->selected_entries[0].display_name.get<std::string>()), expected->text(0));
      EXPECT_TRUE(d->action_button->isEnabled());
    } else {
      EXPECT_TRUE(d->selected_entries.empty());
      EXPECT_FALSE(d->action_button->isEnabled());
    }
  }
  QTest::keyClick(&tree, Qt::Key_Return);
  EXPECT_FALSE(d->closed()) << "nothing chosen: Return saves nowhere";
  EXPECT_FALSE(d->result.has_value());
}

TEST_F(BrowseDialogLiveTest, CollapsingAFolderDeselectsWhatItHides) {
  auto d = at_project(BrowseMode::model);
  QTreeWidgetItem* models = find(*d->tree, QStringLiteral("Models"));
  d->tree->expandItem(models);
  settle(*d);
  find(*d->tree, kLongModel)->setSelected(true);
  find(*d->tree, kLongTwin)->setSelected(true);
  find(*d->tree, QStringLiteral("Tower.ifc"))->setSelected(true);
  EXPECT_EQ(d->status->text(), "3 models selected");
  d->tree->collapseItem(models);
  EXPECT_EQ(d->selected_entries.size(), 1u);
  EXPECT_EQ(d->status->text(), "1 model selected: Tower.ifc");
  EXPECT_TRUE(d->action_button->isEnabled());
  find(*d->tree, QStringLiteral("Tower.ifc"))->setSelected(false);
  d->tree->expandItem(models);
  find(*d->tree, kLongModel)->setSelected(true);
  d->tree->collapseItem(models);
  EXPECT_TRUE(d->selected_entries.empty());
  EXPECT_FALSE(d->action_button->isEnabled());
  EXPECT_EQ(d->status->text(), "Project: " + kLongProject + ". Browse folders and pick a file.");
}

TEST_F(BrowseDialogLiveTest, StatusLineSpeaksTheUsersWordsAndShortensWithAnEllipsis) {
  struct Case {
    BrowseMode mode;
    std::vector<const char*> rows;
    const char* status;
  };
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
    for (const char* name : c.rows) find(*d->tree, QString::fromUtf8(name))->setSelected(true);
    EXPECT_EQ(d->status->text(),
              c.status != nullptr ? QString::fromUtf8(c.status)
                                  : "Project: " + kLongProject + ". Browse folders and pick a file.");
  }
  auto d = at_project(BrowseMode::model);
  const QString text = d->status->text();
  d->resize(420, d->height());
  QTest::qWait(0);
  const QString shown = d->status->shown_text();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026"))) << shown.toStdString();
  EXPECT_TRUE(text.startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_EQ(d->status->toolTip(), text);
}

TEST_F(BrowseDialogLiveTest, ColumnsShowVersionDateAndSizeAndSortByEach) {
  cloud_.set_tip("Tower.ifc", 3, "2026-03-04T05:06:07.000Z", "Ada Lovelace", 1536);
  cloud_.set_tip("Tower.rdb", 12, "2025-01-02T00:00:00.000Z", "Grace Hopper", 100);
  cloud_.set_tip("Harbour Tower.ifcfed", 1, "2026-06-01T00:00:00.000Z", "Ada Lovelace", 7000000);
  auto d = at_project(BrowseMode::model);
  QTreeWidgetItem* ifc = find(*d->tree, QStringLiteral("Tower.ifc"));
  EXPECT_EQ(ifc->text(VERSION_COLUMN), "v3");
  // The date and time in a column of their own, shown whole at the default size; the author in
  // the next; the size in the unit it is counted in.
  EXPECT_EQ(d->tree->headerItem()->text(MODIFIED_COLUMN), "Last modified");
  EXPECT_EQ(d->tree->headerItem()->text(AUTHOR_COLUMN), "Modified by");
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^2026-03-0\\d \\d\\d:\\d\\d$"))
                  .match(ifc->text(MODIFIED_COLUMN))
                  .hasMatch())
      << ifc->text(MODIFIED_COLUMN).toStdString();
  EXPECT_EQ(shown(*d->tree, ifc, MODIFIED_COLUMN), ifc->text(MODIFIED_COLUMN));
  EXPECT_EQ(ifc->text(AUTHOR_COLUMN), "Ada Lovelace");
  EXPECT_EQ(shown(*d->tree, ifc, AUTHOR_COLUMN), "Ada Lovelace");
  EXPECT_EQ(ifc->text(SIZE_COLUMN), QLocale().formattedDataSize(1536, 1, QLocale::DataSizeIecFormat));
  EXPECT_TRUE(ifc->text(SIZE_COLUMN).endsWith(" KiB")) << ifc->text(SIZE_COLUMN).toStdString();
  EXPECT_EQ(shown(*d->tree, find(*d->tree, QStringLiteral("Harbour Tower.ifcfed")), SIZE_COLUMN),
            QLocale().formattedDataSize(7000000, 1, QLocale::DataSizeIecFormat));
  EXPECT_TRUE(find(*d->tree, QStringLiteral("notes.txt"))->text(VERSION_COLUMN).isEmpty());

  struct Case {
    int column;
    Qt::SortOrder order;
    QStringList files;  // the three files with a tip, in the order shown
  };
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
    for (int i = 0; i < d->tree->topLevelItemCount(); ++i) {
      names << d->tree->topLevelItem(i)->text(NAME_COLUMN);
    }
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // As a click on the column's heading does.
    d->tree->sortByColumn(c.column, c.order);
    QStringList files;
    for (const QString& name : top_rows()) {
      if (c.files.contains(name)) files << name;
    }
    EXPECT_EQ(files, c.files);
    // The folders stay first whatever the sort.
    const QStringList rows = top_rows();
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(QSet<QString>(rows.begin(), rows.begin() + 2),
              (QSet<QString>{QStringLiteral("Models"), QStringLiteral("Empty")}))
        << rows.join(", ").toStdString();
  }

  // From the keyboard: Ctrl and the column's number sorts by it, again in the other order.
  d->tree->setFocus();
  struct Key {
    int number;
    int column;
    Qt::SortOrder order;
  };
  const Key keys[] = {
      {5, SIZE_COLUMN, Qt::AscendingOrder},
      {5, SIZE_COLUMN, Qt::DescendingOrder},
      {2, VERSION_COLUMN, Qt::AscendingOrder},
      {1, NAME_COLUMN, Qt::AscendingOrder},
      {1, NAME_COLUMN, Qt::DescendingOrder},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.number);
    QTest::keyClick(d->tree, static_cast<Qt::Key>(Qt::Key_0 + k.number), Qt::ControlModifier);
    EXPECT_EQ(d->tree->header()->sortIndicatorSection(), k.column);
    EXPECT_EQ(d->tree->header()->sortIndicatorOrder(), k.order);
    EXPECT_TRUE(d->tree->headerItem()->toolTip(k.column).contains(QStringLiteral("Ctrl+%1").arg(k.number)))
        << d->tree->headerItem()->toolTip(k.column).toStdString();
  }
  EXPECT_EQ(top_rows().mid(0, 2), (QStringList{QStringLiteral("Models"), QStringLiteral("Empty")}))
      << "name descending: the folders first, in that order";
  EXPECT_TRUE(d->tree->isSortingEnabled());
  EXPECT_TRUE(d->tree->header()->sectionsClickable());
}

TEST_F(BrowseDialogLiveTest, TheFilterNarrowsTheListAsTheUserTypes) {
  auto d = at_project(BrowseMode::model);
  d->tree->expandItem(find(*d->tree, QStringLiteral("Models")));
  settle(*d);
  find(*d->tree, QStringLiteral("notes.txt"))->setSelected(true);
  find(*d->tree, QStringLiteral("Tower.rdb"))->setSelected(true);
  QTest::keyClicks(d->filter, QStringLiteral("TOWER.r"));
  const auto shown = [&d] {
    QStringList names;
    for (QTreeWidgetItemIterator it(d->tree); *it != nullptr; ++it) {
      if (!(*it)->isHidden() && d->tree_entry(*it)) names << (*it)->text(NAME_COLUMN);
    }
    return names;
  };
  EXPECT_EQ(shown(), (QStringList{"Tower.rdb"}));
  QTest::keyClick(d->filter, Qt::Key_Backspace);
  QTest::keyClick(d->filter, Qt::Key_Backspace);
  // "TOWER": the models inside "Models" name the tower too, so their folder shows.
  EXPECT_EQ(shown(), (QStringList{"Models", kLongModel, kLongTwin, "Harbour Tower.ifcfed",
                                  "Tower.ifc", "Tower.rdb"}));
  EXPECT_EQ(d->selected_entries.size(), 1u) << "what the filter hides is not chosen";
  EXPECT_EQ(d->status->text(), "1 model selected: Tower.rdb");
  d->filter->clear();
  EXPECT_EQ(shown().size(), 8);
}

// The filter searches the folders opened so far; when it finds nothing there it says so and
// offers to open the rest, whose matches then show as they arrive.
TEST_F(BrowseDialogLiveTest, AFilterWithoutMatchesSaysSoAndOffersToOpenTheRest) {
  auto d = at_project(BrowseMode::model);
  const auto shown = [&d] {
    QStringList names;
    for (QTreeWidgetItemIterator it(d->tree); *it != nullptr; ++it) {
      if (!(*it)->isHidden() && d->tree_entry(*it)) names << (*it)->text(NAME_COLUMN);
    }
    return names;
  };
  EXPECT_FALSE(d->open_all_button->isVisible());
  // Only inside "Models", which is not opened yet.
  QTest::keyClicks(d->filter, QStringLiteral("ductwork"));
  EXPECT_TRUE(shown().isEmpty());
  EXPECT_EQ(d->status->text(), NO_MATCHES_TEXT);
  ASSERT_TRUE(d->open_all_button->isVisible());
  EXPECT_EQ(d->open_all_button->text(), "Open All Folders");
  QTest::mouseClick(d->open_all_button, Qt::LeftButton);
  settle(*d);
  EXPECT_EQ(shown(), (QStringList{"Models", kLongModel, kLongTwin}));
  EXPECT_FALSE(d->open_all_button->isVisible());
  EXPECT_NE(d->status->text(), NO_MATCHES_TEXT);

  // Everything opened and still nothing: it says so, with nothing more to offer.
  d->filter->setText(QStringLiteral("no such name"));
  EXPECT_TRUE(shown().isEmpty());
  EXPECT_EQ(d->status->text(), NO_MATCHES_TEXT);
  EXPECT_FALSE(d->open_all_button->isVisible());
  d->filter->clear();
  EXPECT_NE(d->status->text(), NO_MATCHES_TEXT);
}

TEST_F(BrowseDialogLiveTest, ReopensAtTheLastPlaceOfItsModeAndFallsBackQuietly) {
  FakeCloud cloud("Hub", "Harbour",
                  {FakeCloud::folder("Project Files",
                                     {FakeCloud::folder("Architecture",
                                                        {FakeCloud::file("Tower.ifc")})}),
                   FakeCloud::folder("Plans")});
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
    EXPECT_FALSE(b.selected_hub.has_value()) << "nothing remembered yet";
    b.hub_combo->setCurrentIndex(1);
    emit b.hub_combo->activated(1);
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    b.projects->setCurrentItem(b.projects->topLevelItem(0));
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    b.tree->expandItem(find(*b.tree, QStringLiteral("Project Files")));
    ASSERT_TRUE(QTest::qWaitFor([&b] { return !b.loading(); }, 30000));
    b.tree->setCurrentItem(find(*b.tree, QStringLiteral("Architecture")));
    b.action_button->click();
  });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->location, (std::vector<std::string>{"Harbour", "Project Files", "Architecture"}));
  ASSERT_EQ(cloud.places.count("destination"), 1u);
  EXPECT_EQ(cloud.places.at("destination"),
            (Json{{"hub_id", "hub-1"},
                  {"project_id", "project-1"},
                  {"folder_ids", {"top/Project Files", "top/Project Files/Architecture"}}}));

  // The next picker of that mode opens there; another mode does not.
  run_with(BrowseMode::destination, [](BrowseDialog& b) {
    ASSERT_TRUE(b.selected_project.has_value());
    QTreeWidgetItem* current = b.tree->currentItem();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->text(NAME_COLUMN), "Architecture");
    EXPECT_TRUE(current->isSelected());
    EXPECT_TRUE(b.action_button->isEnabled());
    EXPECT_EQ(b.status->text(), "Folder selected: Architecture");
    EXPECT_EQ(b.focusWidget(), b.tree);
  });
  run_with(BrowseMode::model, [](BrowseDialog& b) { EXPECT_FALSE(b.selected_hub.has_value()); });

  // A folder that is gone: as far down as the path still goes.
  cloud.places["model"] = Json{{"hub_id", "hub-1"},
                               {"project_id", "project-1"},
                               {"folder_ids", {"top/Project Files", "top/Project Files/Gone"}}};
  run_with(BrowseMode::model, [](BrowseDialog& b) {
    ASSERT_TRUE(b.selected_project.has_value());
    ASSERT_NE(b.tree->currentItem(), nullptr);
    EXPECT_EQ(b.tree->currentItem()->text(NAME_COLUMN), "Project Files");
    EXPECT_TRUE(b.tree->currentItem()->isExpanded());
    EXPECT_TRUE(b.selected_entries.empty()) << "a file mode marks the folder, chooses nothing";
  });
  // A project or hub that is gone: the hub list, without a word.
  for (const Json& place :
       {Json{{"hub_id", "hub-1"}, {"project_id", "gone"}, {"folder_ids", Json::array()}},
        Json{{"hub_id", "gone"}, {"project_id", "project-1"}, {"folder_ids", Json::array()}}}) {
    SCOPED_TRACE(place.dump());
    cloud.places["model"] = place;
    AlertSpy spy;
    run_with(BrowseMode::model, [](BrowseDialog& b) {
      EXPECT_FALSE(b.selected_hub.has_value());
      EXPECT_EQ(b.hub_combo->currentIndex(), 0);
      EXPECT_EQ(b.projects->topLevelItemCount(), 0);
      EXPECT_EQ(b.status->text(), "Signed in. Select a hub.");
    });
    EXPECT_TRUE(spy.alerts.empty());
  }
}

TEST_F(BrowseDialogLiveTest, TheHubPopupFitsTheScreenWithRowsOfNormalHeight) {
  const std::string long_name(200, 'H');
  FakeCloud cloud(long_name + " Hub", "Project", {});
  BrowseDialog d(cloud, BrowseMode::model);
  d.populate_hubs_silently();
  d.show();
  d.hub_combo->showPopup();
  QWidget* popup = d.hub_combo->view()->window();
  ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 5000));
  const QRect work = d.screen()->availableGeometry();
  EXPECT_LE(popup->width(), work.width());
  EXPECT_TRUE(work.contains(popup->geometry())) << popup->geometry().x() << "," << popup->width();
  const int row = d.hub_combo->view()->sizeHintForRow(1);
  EXPECT_GE(row, d.hub_combo->fontMetrics().height() + 8);
  d.hub_combo->hidePopup();
}

}  // namespace
}  // namespace ferntide::ui
