// Pictures of the browse dialog (each mode, mid-way through a choice; long names; a folder
// loading; at twice the scale on a small screen) and of the settings dialog, drawn by the real
// X11 platform under Xvfb; the browse dialog shows a fake cloud holding the sample project, the
// settings dialog settings handed in.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "fake_settings.h"
#include "support/screenshot.h"
#include "ui/browse_dialog.h"
#include "browse_parts.h"
#include "ui/gui_root.h"
#include "ui/message_dialogs.h"
#include "ui/settings_dialog.h"
#include "ui/widgets.h"

namespace ferntide::ui {
namespace {

using ferntide::testing::save_picture;
using testing::FakeCloud;

class BrowseScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_tk_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under Xvfb with QT_QPA_PLATFORM=xcb";
  }

  // Signed in, the first hub and its first project chosen, the folder list at the top level.
  static std::unique_ptr<BrowseDialog> at_project(FakeCloud& cloud, BrowseMode mode) {
    auto d = std::make_unique<BrowseDialog>(cloud, mode);
    d->populate_hubs_silently();
    d->center_on_screen();
    d->show();
    parts(*d).hub_combo->setCurrentIndex(1);
    emit parts(*d).hub_combo->activated(1);
    settle(*d);
    parts(*d).projects->setCurrentItem(parts(*d).projects->topLevelItem(0));
    settle(*d);
    return d;
  }
  std::unique_ptr<BrowseDialog> at_project(BrowseMode mode) { return at_project(cloud_, mode); }
  static void settle(const BrowseDialog& d) {
    ASSERT_TRUE(QTest::qWaitFor([&d] { return !d.loading(); }, 30000));
  }
  static QTreeWidgetItem* find(QTreeWidget& tree, const char* text) {
    const auto found =
        tree.findItems(QString::fromUtf8(text), Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }
  static void open(BrowseDialog& d, const char* text) {
    QTreeWidgetItem* row = find(*parts(d).tree, text);
    ASSERT_NE(row, nullptr) << text;
    parts(d).tree->expandItem(row);
    settle(d);
  }

  // The sample project as the local service holds it.
  FakeCloud cloud_{
      "Ferntide Demo Hub",
      "Harbour Tower",
      {FakeCloud::folder(
           "Project Files",
           {FakeCloud::folder("Architecture",
                              {FakeCloud::folder("Archive",
                                                 {FakeCloud::file("Tower Architecture 2023.ifc")}),
                               FakeCloud::file("Façade Études.ifc"),
                               FakeCloud::file("Tower Architecture.ifc")}),
            FakeCloud::folder("Gebäudetechnik", {FakeCloud::file("Haustechnik Straße.rdb"),
                                                 FakeCloud::file("配管モデル.ifc")}),
            FakeCloud::folder("Structure", {FakeCloud::file("Tower Structure.ifc"),
                                            FakeCloud::file("Tower Structure.rdb")}),
            FakeCloud::file("Harbour Tower.ifcfed")}),
       FakeCloud::folder("Plans")}};
};

TEST_F(BrowseScreenshots, FirstState) {
  BrowseDialog d(cloud_, BrowseMode::model);
  d.center_on_screen();
  d.show();
  save_picture(d, "browse_dialog_first_state");
  EXPECT_EQ(parts(d).status->text(), "Sign in to browse Autodesk projects.");
  EXPECT_FALSE(parts(d).action_button->isEnabled());
}

TEST_F(BrowseScreenshots, ModelMode) {
  auto d = at_project(BrowseMode::model);
  open(*d, "Project Files");
  open(*d, "Architecture");
  open(*d, "Structure");
  find(*parts(*d).tree, "Façade Études.ifc")->setSelected(true);
  find(*parts(*d).tree, "Tower Structure.rdb")->setSelected(true);
  find(*parts(*d).tree, "Archive")->setSelected(true);
  EXPECT_EQ(parts(*d).status->text(), "2 models selected (1 folder left out)");
  save_picture(*d, "browse_dialog_model");
}

TEST_F(BrowseScreenshots, ProjectMode) {
  auto d = at_project(BrowseMode::ifcfed);
  open(*d, "Project Files");
  find(*parts(*d).tree, "Harbour Tower.ifcfed")->setSelected(true);
  EXPECT_TRUE(parts(*d).action_button->isEnabled());
  save_picture(*d, "browse_dialog_ifcfed");
}

TEST_F(BrowseScreenshots, DestinationMode) {
  auto d = at_project(BrowseMode::destination);
  open(*d, "Project Files");
  find(*parts(*d).tree, "Architecture")->setSelected(true);
  EXPECT_TRUE(parts(*d).action_button->isEnabled());
  save_picture(*d, "browse_dialog_destination");
}

TEST_F(BrowseScreenshots, SettingsDialog) {
  testing::RecordingSettingsActions actions(
      {"ci-override-client-id", "my-aps-application-client-id", 8080, 8080});
  ui::SettingsDialog d(actions);
  d.center_on_screen();
  d.show();
  save_picture(d, "settings_dialog");
  EXPECT_EQ(d.client_id_entry->text(), "my-aps-application-client-id");
  // The warning that the environment overrides the saved id shows whole, wrapped, not cut.
  ASSERT_NE(d.override_warning, nullptr);
  EXPECT_TRUE(d.override_warning->text().contains("(ci-override-client-id)"));
  EXPECT_LE(d.override_warning->heightForWidth(d.override_warning->width()),
            d.override_warning->height());
}

// Names too long for their lists: each keeps its ending, the twins stay apart.
FakeCloud long_names_cloud() {
  const std::string stem =
      "Harbour Tower Level 03 Mechanical Ventilation And Smoke Extract Ductwork Coordination "
      "Revision C Issued For Construction";
  std::vector<FakeCloud::Entry> sheets;
  for (int i = 1; i <= 40; ++i) {
    sheets.push_back(FakeCloud::file("Sheet A-" + std::to_string(100 + i) + " " + stem + ".ifc"));
  }
  return FakeCloud(
      "Northern Harbour Engineering Consultants Incorporated Shared Project Delivery Account",
      "Harbour Tower Redevelopment Phase 2 Mechanical Electrical And Plumbing Coordination",
      {FakeCloud::folder("Models", {FakeCloud::file(stem + ".ifc"), FakeCloud::file(stem + ".rdb"),
                                    FakeCloud::file(stem + " Federated.ifcfed")}),
       FakeCloud::folder("Sheets", sheets), FakeCloud::folder("Empty Folder"),
       FakeCloud::file("notes.txt")});
}

TEST_F(BrowseScreenshots, LongNames) {
  FakeCloud cloud = long_names_cloud();
  auto d = at_project(cloud, BrowseMode::model);
  open(*d, "Models");
  save_picture(*d, "browse_dialog_long_names");
  // Long names are shortened, never widen the window or the lists.
  EXPECT_LE(d->frameGeometry().width(), d->screen()->availableGeometry().width());
  EXPECT_FALSE(parts(*d).tree->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(parts(*d).projects->horizontalScrollBar()->isVisible());
  EXPECT_LE(parts(*d).hub_combo->width(), d->width());
}

TEST_F(BrowseScreenshots, FolderLoading) {
  auto d = at_project(BrowseMode::model);
  open(*d, "Project Files");
  cloud_.shut_gate();
  parts(*d).tree->expandItem(find(*parts(*d).tree, "Architecture"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return cloud_.held() == 1; }, 30000));
  ASSERT_TRUE(d->is_placeholder(find(*parts(*d).tree, "Architecture")->child(0)));
  save_picture(*d, "browse_dialog_loading");
  cloud_.open_gate();
  settle(*d);
  EXPECT_NE(find(*parts(*d).tree, "Tower Architecture.ifc"), nullptr);
}

// Run by its own test entry: QT_SCALE_FACTOR=2 on a 1600 × 1000 screen, where the dialog's
// designed size does not fit. At the size the screen leaves, every control stays on it and the
// lists scroll.
TEST_F(BrowseScreenshots, TwiceTheScaleOnASmallScreen) {
  const char* scale = std::getenv("QT_SCALE_FACTOR");
  if (scale == nullptr || std::string(scale) != "2") GTEST_SKIP() << "needs QT_SCALE_FACTOR=2";
  FakeCloud cloud = long_names_cloud();
  auto d = at_project(cloud, BrowseMode::model);
  open(*d, "Sheets");
  const QRect available = d->screen()->availableGeometry();
  ASSERT_LT(available.height(), 620) << "the screen should be too small for the designed size";
  EXPECT_LE(d->minimumSizeHint().width(), available.width());
  EXPECT_LE(d->minimumSizeHint().height(), available.height());
  // The window as the screen bounds it (the dialog base's placement may already have done so).
  if (!available.contains(d->frameGeometry())) {
    d->resize(d->size().boundedTo(available.size()));
    d->move(available.topLeft());
  }
  QTest::qWait(50);
  const QRect inside = d->rect();
  for (QWidget* w : std::vector<QWidget*>{parts(*d).sign_in_button, parts(*d).hub_combo, parts(*d).cancel_button,
                                          parts(*d).action_button, parts(*d).status}) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(inside.contains(QRect(w->mapTo(d.get(), QPoint(0, 0)), w->size())));
  }
  EXPECT_TRUE(parts(*d).tree->verticalScrollBar()->isVisible()) << "the long folder scrolls";
  EXPECT_FALSE(parts(*d).projects->verticalScrollBar()->isVisible()) << "one project needs no bar";
  save_picture(*d, "browse_dialog_scale2");
}

// The states the dialog gained: the hubs on their way, the tip's columns with the filter, the
// destination's files shown greyed, a folder folded over what was chosen in it, the place
// remembered, the name prompt saying where it saves, the hub list of a very long name, the
// settings window refusing a port as it is typed.
TEST_F(BrowseScreenshots, LoadingHubs) {
  cloud_.shut_gate();
  BrowseDialog d(cloud_, BrowseMode::model);
  d.load_hubs();
  d.center_on_screen();
  d.show();
  ASSERT_TRUE(QTest::qWaitFor([this] { return cloud_.held() == 1; }, 30000));
  EXPECT_EQ(parts(d).hub_combo->currentText(), QString::fromUtf8(LOADING_HUBS_TEXT));
  save_picture(d, "browse_dialog_loading_hubs");
  cloud_.open_gate();
  settle(d);
}

TEST_F(BrowseScreenshots, ColumnsAndFilter) {
  cloud_.set_tip("Tower Architecture.ifc", 7, "2026-11-30T16:42:00.000Z", "Mara Jensen", 48234496);
  cloud_.set_tip("Façade Études.ifc", 2, "2026-10-02T09:15:00.000Z", "Léa Moreau", 9437184);
  cloud_.set_tip("Harbour Tower.ifcfed", 12, "2026-12-01T08:00:00.000Z", "Mara Jensen", 20480);
  auto d = at_project(BrowseMode::model);
  open(*d, "Project Files");
  open(*d, "Architecture");
  open(*d, "Structure");
  save_picture(*d, "browse_dialog_columns");
  QTreeWidgetItem* tower = find(*parts(*d).tree, "Tower Architecture.ifc");
  ASSERT_NE(tower, nullptr);
  for (int column = VERSION_COLUMN; column < COLUMN_COUNT; ++column) {
    EXPECT_FALSE(tower->text(column).isEmpty()) << column;
  }
  QTest::keyClicks(parts(*d).filter, QStringLiteral("tower"));
  save_picture(*d, "browse_dialog_filter");
  EXPECT_FALSE(tower->isHidden());
  EXPECT_TRUE(find(*parts(*d).tree, "Façade Études.ifc")->isHidden());
}

TEST_F(BrowseScreenshots, DestinationShowsFilesGreyed) {
  auto d = at_project(BrowseMode::destination);
  open(*d, "Project Files");
  open(*d, "Structure");
  find(*parts(*d).tree, "Structure")->setSelected(true);
  save_picture(*d, "browse_dialog_destination_files");
  // The files are shown but cannot be chosen as the destination.
  EXPECT_FALSE(find(*parts(*d).tree, "Tower Structure.ifc")->flags() & Qt::ItemIsSelectable);
  EXPECT_TRUE(parts(*d).action_button->isEnabled());
}

TEST_F(BrowseScreenshots, CollapsedFolderDropsItsSelection) {
  auto d = at_project(BrowseMode::model);
  open(*d, "Project Files");
  open(*d, "Structure");
  find(*parts(*d).tree, "Tower Structure.ifc")->setSelected(true);
  find(*parts(*d).tree, "Tower Structure.rdb")->setSelected(true);
  parts(*d).tree->collapseItem(find(*parts(*d).tree, "Structure"));
  EXPECT_FALSE(parts(*d).action_button->isEnabled());
  save_picture(*d, "browse_dialog_collapsed");
}

TEST_F(BrowseScreenshots, ReopenedAtTheRememberedPlaceWithTheFocusOnTheTree) {
  cloud_.places["destination"] =
      Json{{"hub_id", "hub-1"},
           {"project_id", "project-1"},
           {"folder_ids", {"top/Project Files", "top/Project Files/Gebäudetechnik"}}};
  BrowseDialog d(cloud_, BrowseMode::destination);
  d.load_hubs();
  d.center_on_screen();
  d.show();
  d.activateWindow();
  settle(d);
  ASSERT_NE(parts(d).tree->currentItem(), nullptr);
  EXPECT_EQ(parts(d).tree->currentItem()->text(0), QString::fromUtf8("Gebäudetechnik"));
  // Without a window manager the window may not become active; the picture is taken either way.
  if (!QTest::qWaitForWindowActive(&d)) std::printf("the window did not become active\n");
  save_picture(d, "browse_dialog_remembered_place");
}

TEST_F(BrowseScreenshots, NamePromptSaysWhereItSaves) {
  FilenamePrompt p(QStringLiteral("Save Model"), QStringLiteral("Save model as:"),
                   QStringLiteral("Tower Structure.ifc"),
                   QString::fromUtf8("Harbour Tower \u203a Project Files \u203a Structure"));
  p.center_on_screen();
  p.show();
  save_picture(p, "filename_prompt_location");
  ASSERT_NE(p.location_label, nullptr);
  EXPECT_EQ(p.location_label->text(),
            QString::fromUtf8("Saves into: Harbour Tower \u203a Project Files \u203a Structure"));
  EXPECT_EQ(p.entry->text(), "Tower Structure.ifc");
}

TEST_F(BrowseScreenshots, HubListOfAVeryLongName) {
  FakeCloud cloud(std::string(200, 'N') + " Hub", "Project", {});
  BrowseDialog d(cloud, BrowseMode::model);
  d.populate_hubs_silently();
  d.center_on_screen();
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  parts(d).hub_combo->showPopup();
  QWidget* popup = parts(d).hub_combo->view()->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
  EXPECT_LE(popup->width(), d.screen()->availableGeometry().width());
  // The menu's list lies over the dialog: the screen as the user sees it.
  QCoreApplication::processEvents();
  const QImage screen = d.screen()->grabWindow(0).toImage();
  ASSERT_TRUE(QDir().mkpath(ferntide::testing::artefact_dir()));
  EXPECT_TRUE(screen.save(ferntide::testing::artefact_dir() + "/browse_dialog_hub_list.png"));
  parts(d).hub_combo->hidePopup();
}

TEST_F(BrowseScreenshots, SettingsRefusesAPortAsItIsTyped) {
  testing::RecordingSettingsActions actions(
      {"", "my-aps-application-client-id", 8080, 8080});
  ui::SettingsDialog d(actions);
  d.center_on_screen();
  d.show();
  d.callback_port_entry->clear();
  QTest::keyClicks(d.callback_port_entry, QStringLiteral("80a"));
  EXPECT_FALSE(d.save_button->isEnabled());
  save_picture(d, "settings_dialog_port_error");
}

}  // namespace
}  // namespace ferntide::ui
