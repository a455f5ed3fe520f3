// Pictures of the browse dialog (each mode, mid-way through a choice) and of the settings
// dialog, drawn by the real X11 platform under Xvfb; the browse dialog shows a fake cloud holding
// the sample project, the settings dialog settings handed in.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "fake_settings.h"
#include "support/screenshot.h"
#include "ui/browse_dialog.h"
#include "ui/gui_root.h"
#include "ui/settings_dialog.h"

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
  std::unique_ptr<BrowseDialog> at_project(BrowseMode mode) {
    auto d = std::make_unique<BrowseDialog>(cloud_, mode);
    d->populate_hubs_silently();
    d->center_on_screen();
    d->show();
    d->hub_combo->setCurrentIndex(1);
    emit d->hub_combo->activated(1);
    d->projects->setCurrentItem(d->projects->topLevelItem(0));
    return d;
  }
  static QTreeWidgetItem* find(QTreeWidget& tree, const char* text) {
    const auto found =
        tree.findItems(QString::fromUtf8(text), Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }
  static void open(BrowseDialog& d, const char* text) {
    QTreeWidgetItem* row = find(*d.tree, text);
    ASSERT_NE(row, nullptr) << text;
    d.tree->expandItem(row);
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
}

TEST_F(BrowseScreenshots, ModelMode) {
  auto d = at_project(BrowseMode::model);
  open(*d, "Project Files");
  open(*d, "Architecture");
  open(*d, "Structure");
  find(*d->tree, "Façade Études.ifc")->setSelected(true);
  find(*d->tree, "Tower Structure.rdb")->setSelected(true);
  find(*d->tree, "Archive")->setSelected(true);
  EXPECT_EQ(d->status->text(), "Selected 2 of 3 items.");
  save_picture(*d, "browse_dialog_model");
}

TEST_F(BrowseScreenshots, ProjectMode) {
  auto d = at_project(BrowseMode::ifcfed);
  open(*d, "Project Files");
  find(*d->tree, "Harbour Tower.ifcfed")->setSelected(true);
  EXPECT_TRUE(d->action_button->isEnabled());
  save_picture(*d, "browse_dialog_ifcfed");
}

TEST_F(BrowseScreenshots, DestinationMode) {
  auto d = at_project(BrowseMode::destination);
  open(*d, "Project Files");
  find(*d->tree, "Architecture")->setSelected(true);
  EXPECT_TRUE(d->action_button->isEnabled());
  save_picture(*d, "browse_dialog_destination");
}

TEST_F(BrowseScreenshots, SettingsDialog) {
  testing::RecordingSettingsActions actions(
      {"ci-override-client-id", "my-aps-application-client-id", 8080, 8080});
  ui::SettingsDialog d(actions);
  d.center_on_screen();
  d.show();
  save_picture(d, "settings_dialog");
}

}  // namespace
}  // namespace ferntide::ui
