// The browse dialog through real widgets against the local APS service and the test Secret
// Service: the modes, the hub menu, lazy folders, selection rules, alerts and cancelling.
#include "ui/browse_dialog.h"

#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alert_spy.h"
#include "autodesk/aps_client.h"
#include "autodesk/auth_session.h"
#include "autodesk/token_store.h"
#include "connector/names.h"
#include "dialog_driver.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/test_env.h"
#include "ui/gui_root.h"

namespace ferntide::ui {
namespace {

namespace fs = std::filesystem;
using testing::AlertSpy;
using testing::when_shown;
using ferntide::testing::free_port;

const fs::path kBrowser =
    fs::path(FERNTIDE_TEST_DIR) / ".." / "support" / "follow-redirect-browser";

Json version(const std::string& text) { return Json::array({{{"text", text}}}); }

// Two hubs share the name "Alpha" (the later one holds the project used below), and one is
// named like the menu's prompt.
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
             {"projects", Json::array({{{"id", "b.stale"}, {"name", "Stale"}}})}},
            {{"id", "b.hub-late"},
             {"name", "Alpha"},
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
             {"projects", Json::array({{{"id", "b.hidden"}, {"name", "Unreachable"}}})}}})}};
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
    env_.set("BROWSER", kBrowser.string());
    env_.set("FERNTIDE_TEST_BROWSER_MODE", "follow");
    client_id_ = std::string("browse-") +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    store_ = std::make_shared<KeyringTokenStore>("ferntide-autodesk-test", client_id_);
    store_->delete_entry();
    auth_ = std::make_unique<AuthSessionService>(
        client_id_, "http://localhost:" + std::to_string(free_port()) + "/", DEFAULT_SCOPE, store_,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT),
        AuthSessionService::system_clock_now, std::chrono::seconds(20));
    aps_ = std::make_unique<ApsClient>(*auth_,
                                       std::make_shared<CurlTransport>(ApsClient::HTTP_TIMEOUT));
    cloud_ = std::make_unique<SessionCloudBrowser>(*auth_, *aps_);
  }
  void TearDown() override { store_->delete_entry(); }

  void store_token() {
    store_->save(ferntide::testing::emulator_token_record(*emulator_, client_id_).to_json());
  }

  std::unique_ptr<BrowseDialog> dialog(BrowseMode mode) {
    return std::make_unique<BrowseDialog>(*cloud_, mode);
  }

  // A dialog of `mode` that is signed in, shown, with hub "Alpha" and project "Harbour" chosen.
  std::unique_ptr<BrowseDialog> at_project(BrowseMode mode) {
    store_token();
    auto d = dialog(mode);
    d->populate_hubs_silently();
    d->show();
    choose_hub(*d, "Alpha");
    select_row(*d->projects, "Harbour");
    return d;
  }

  // Picks a hub the way the menu reports a user's choice.
  static void choose_hub(BrowseDialog& d, const QString& name) {
    const int index = d.hub_combo->findText(name);
    ASSERT_GE(index, 0) << name.toStdString();
    d.hub_combo->setCurrentIndex(index);
    emit d.hub_combo->activated(index);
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
    std::vector<Json> found;
    for (const Json& r : emulator_->requests()) {
      if (r.at("path").get<std::string>().find(fragment) != std::string::npos) found.push_back(r);
    }
    return found;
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
  std::string client_id_;
  std::shared_ptr<KeyringTokenStore> store_;
  std::unique_ptr<AuthSessionService> auth_;
  std::unique_ptr<ApsClient> aps_;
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
      EXPECT_EQ(b.size(), QSize(920, 620));
      EXPECT_EQ(b.action_button->text(), c.action);
      EXPECT_FALSE(b.action_button->isEnabled());
      EXPECT_EQ(b.cancel_button->text(), "Cancel");
      EXPECT_EQ(b.status->text(), "Sign in to browse Autodesk projects.");
      EXPECT_FALSE(b.hub_combo->isEnabled());
      EXPECT_EQ(b.hub_combo->count(), 1);
      EXPECT_EQ(b.hub_combo->currentText(), "Select hub");
      EXPECT_EQ(b.tree->selectionMode(), c.selection);
      EXPECT_EQ(b.projects->selectionMode(), QAbstractItemView::SingleSelection);
      EXPECT_TRUE(b.tree->isHeaderHidden());
      // The panels share the width 3 : 7.
      const double share = double(b.projects_frame->width()) /
                           (b.projects_frame->width() + b.tree_frame->width());
      EXPECT_NEAR(share, 0.3, 0.01);
      // Escape is not bound: the dialog stays open.
      QTest::keyClick(&b, Qt::Key_Escape);
      EXPECT_FALSE(b.closed());
      QTest::mouseClick(b.cancel_button, Qt::LeftButton);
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

TEST_F(BrowseDialogTest, StoredTokenLoadsHubsBeforeShowingAndAFailingLoadStaysQuiet) {
  store_token();
  {
    auto d = dialog(BrowseMode::model);
    when_shown<BrowseDialog>([](BrowseDialog& b) {
      EXPECT_TRUE(b.hub_combo->isEnabled());
      EXPECT_EQ(b.hub_combo->currentText(), "Select hub");
      EXPECT_EQ(b.status->text(), "Signed in. Select a hub.");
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
    EXPECT_FALSE(b.hub_combo->isEnabled());
    EXPECT_EQ(b.status->text(), "Sign in to browse Autodesk projects.");
    QTest::mouseClick(b.cancel_button, Qt::LeftButton);
  });
  EXPECT_THROW(d->run(), RpcError);
  EXPECT_TRUE(spy.alerts.empty());
}

TEST_F(BrowseDialogTest, HubMenuMergesDuplicateNamesIgnoresSelectHubAndReloadsOnEveryChoice) {
  store_token();
  auto d = dialog(BrowseMode::model);
  d->populate_hubs_silently();
  d->show();
  QStringList menu;
  for (int i = 0; i < d->hub_combo->count(); ++i) menu << d->hub_combo->itemText(i);
  EXPECT_EQ(menu, (QStringList{"Select hub", "Alpha", "Select hub"}));

  // A hub named like the prompt cannot be chosen.
  emulator_->clear_requests();
  d->hub_changed("Select hub");
  emit d->hub_combo->activated(2);
  EXPECT_FALSE(d->selected_hub.has_value());
  EXPECT_TRUE(requests_to("/projects").empty());

  // "Alpha" stands for the later hub of that name.
  choose_hub(*d, "Alpha");
  EXPECT_EQ(d->selected_hub->id, "b.hub-late");
  EXPECT_EQ(top_texts(*d->projects), (QStringList{"Harbour", "Second"}));
  EXPECT_EQ(d->status->text(), "Hub: Alpha. Select a project.");

  select_row(*d->projects, "Harbour");
  EXPECT_EQ(d->selected_project->id, "b.harbour");
  EXPECT_EQ(top_texts(*d->tree), (QStringList{"Empty", "Plans"}));
  EXPECT_EQ(d->status->text(), "Project: Harbour. Browse folders and pick a file.");
  d->tree->expandItem(row(*d->tree, "Plans"));
  click_row(*d->tree, row(*d->tree, "a.ifc"));
  EXPECT_TRUE(d->action_button->isEnabled());

  // Choosing the hub already shown loads its projects again and empties the folder list.
  emulator_->clear_requests();
  choose_hub(*d, "Alpha");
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
  ASSERT_TRUE(plans->isExpanded());
  EXPECT_EQ(child_texts(plans), (QStringList{"a.ifc", "b.rdb", "c.IFCVIEW", "Sub"}))
      << "folders and model files only";
  const auto listed = requests_to("/folders/" + folder_id("Plans") + "/contents");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].at("query").get<std::string>().find("items"), std::string::npos);

  d->tree->collapseItem(plans);
  d->tree->expandItem(plans);
  EXPECT_EQ(requests_to("/contents").size(), 1u) << "a folder is loaded once";

  QTreeWidgetItem* empty = row(*d->tree, "Empty");
  d->tree->expandItem(empty);
  EXPECT_EQ(empty->childCount(), 0);
  d->tree->collapseItem(empty);
  d->tree->expandItem(empty);
  EXPECT_EQ(requests_to("/contents").size(), 2u);
}

TEST_F(BrowseDialogTest, ModelModeCountsValidEntriesAndReturnsThemInListOrder) {
  auto d = at_project(BrowseMode::model);
  d->tree->expandItem(row(*d->tree, "Plans"));
  click_row(*d->tree, row(*d->tree, "b.rdb"));
  EXPECT_EQ(d->status->text(), "Selected items: b.rdb");
  click_row(*d->tree, row(*d->tree, "Sub"), /*extend=*/true);
  click_row(*d->tree, row(*d->tree, "a.ifc"), /*extend=*/true);
  EXPECT_EQ(d->status->text(), "Selected 2 of 3 items.");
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
  EXPECT_EQ(d->status->text(), "Selected folders: Plans");
  EXPECT_FALSE(d->action_button->isEnabled());
  d->tree->expandItem(plans);
  EXPECT_EQ(child_texts(plans), (QStringList{"Site.IFCFED", "Sub"}));
  click_row(*d->tree, row(*d->tree, "Site.IFCFED"));
  EXPECT_EQ(d->tree->selectedItems().size(), 1) << "one row at a time";
  EXPECT_TRUE(d->action_button->isEnabled());
  d->confirm();
  ASSERT_TRUE(d->result.has_value());
  EXPECT_EQ(d->result->entries.size(), 1u);
  EXPECT_TRUE(d->closed());
}

TEST_F(BrowseDialogTest, DestinationModeListsFoldersOnlyAndAcceptsATopFolder) {
  auto d = at_project(BrowseMode::destination);
  EXPECT_EQ(d->status->text(), "Project: Harbour. Browse folders and choose a destination.");
  QTreeWidgetItem* plans = row(*d->tree, "Plans");
  d->tree->expandItem(plans);
  EXPECT_EQ(child_texts(plans), (QStringList{"Sub"}));
  const auto listed = requests_to("/contents");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("query").get<std::string>().find("items"), std::string::npos);
  click_row(*d->tree, plans);
  EXPECT_TRUE(d->action_button->isEnabled());

  // Another hub after a complete choice: the action waits for a new project and entry.
  choose_hub(*d, "Alpha");
  EXPECT_FALSE(d->action_button->isEnabled());
  d->confirm();
  EXPECT_FALSE(d->result.has_value());
}

TEST_F(BrowseDialogTest, LoadFailuresShowTheirAlertsWhileTheProgressWindowIsOpen) {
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
  choose_hub(*d, "Alpha");
  ASSERT_EQ(spy.alerts.size(), 1u);
  EXPECT_EQ(spy.alerts[0].title, "Load Projects Failed");
  EXPECT_EQ(spy.alerts[0].message, "projects down");
  EXPECT_TRUE(spy.alerts[0].progress_open);
  EXPECT_TRUE(d->selected_hub.has_value());
  EXPECT_EQ(d->projects->topLevelItemCount(), 0);
  EXPECT_EQ(d->status->text(), "Signed in. Select a hub.");

  choose_hub(*d, "Alpha");
  emulator_->add_fault(
      {{"path", "/topFolders"}, {"status", 503}, {"count", 4}, {"retry_after", "0"}, {"body", ""}});
  select_row(*d->projects, "Harbour");
  ASSERT_EQ(spy.alerts.size(), 2u);
  EXPECT_EQ(spy.alerts[1].title, "Load Project Failed");
  EXPECT_EQ(spy.alerts[1].message, "HTTP 503");
  EXPECT_TRUE(d->selected_project.has_value());
  EXPECT_EQ(d->tree->topLevelItemCount(), 0);
  EXPECT_EQ(d->status->text(), "Hub: Alpha. Select a project.");

  // Choosing the project again rebuilds the folder list.
  d->projects->clearSelection();
  select_row(*d->projects, "Harbour");
  QTreeWidgetItem* plans = row(*d->tree, "Plans");
  emulator_->clear_requests();
  emulator_->add_fault({{"path", "/contents"},
                        {"status", 500},
                        {"count", 4},
                        {"retry_after", "0"},
                        {"body", "folder gone"}});
  d->tree->expandItem(plans);
  ASSERT_EQ(spy.alerts.size(), 3u);
  EXPECT_EQ(spy.alerts[2].title, "Load Folder Failed");
  EXPECT_EQ(spy.alerts[2].message, "folder gone");
  EXPECT_TRUE(spy.alerts[2].progress_open);
  EXPECT_EQ(plans->childCount(), 0);
  d->tree->collapseItem(plans);
  d->tree->expandItem(plans);
  EXPECT_EQ(requests_to("/contents").size(), 1u) << "not loaded again";
  EXPECT_EQ(spy.alerts.size(), 3u);
}

TEST_F(BrowseDialogTest, SignInRunsTheBrowserFlowInAProgressWindowAndFillsTheHubs) {
  auto d = dialog(BrowseMode::destination);
  d->show();
  AlertSpy spy;
  QTest::mouseClick(d->sign_in_button, Qt::LeftButton);
  EXPECT_TRUE(spy.alerts.empty());
  EXPECT_EQ(d->hub_combo->count(), 3);
  EXPECT_TRUE(d->hub_combo->isEnabled());
  EXPECT_EQ(d->status->text(), "Signed in. Select a hub.");
  EXPECT_TRUE(auth_->get_token().has_value());
  ASSERT_FALSE(spy.progress_texts.empty());
  for (const std::string& text : spy.progress_texts) {
    EXPECT_EQ(text.rfind("Signing in to Autodesk: ", 0), 0u) << text;
  }
  EXPECT_GT(spy.progress_texts.size(), 1u) << "the sign-in's own reports are shown";

  // A failed sign-in leaves everything as it was.
  choose_hub(*d, "Alpha");
  select_row(*d->projects, "Harbour");
  env_.set("FERNTIDE_TEST_BROWSER_MODE", "wrong-state");
  QTest::mouseClick(d->sign_in_button, Qt::LeftButton);
  ASSERT_EQ(spy.alerts.size(), 1u);
  EXPECT_EQ(spy.alerts[0].title, "Sign In Failed");
  EXPECT_FALSE(spy.alerts[0].message.empty());
  EXPECT_TRUE(spy.alerts[0].progress_open);
  EXPECT_EQ(d->selected_project->id, "b.harbour");
  EXPECT_EQ(top_texts(*d->tree), (QStringList{"Empty", "Plans"}));
  EXPECT_EQ(d->status->text(), "Project: Harbour. Browse folders and choose a destination.");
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

}  // namespace
}  // namespace ferntide::ui
