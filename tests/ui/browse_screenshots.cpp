// Pictures of the browse dialog (each mode, mid-way through a choice) and of the settings
// dialog, drawn by the real X11 platform under Xvfb against the local APS service.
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
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "autodesk/token_store.h"
#include "connector/connector.h"
#include "connector/names.h"
#include "settings/settings.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "fake_settings.h"
#include "support/screenshot.h"
#include "support/test_env.h"
#include "ui/browse_dialog.h"
#include "ui/gui_root.h"
#include "ui/settings_dialog.h"

namespace ferntide::ui {
namespace {

using ferntide::testing::save_picture;

class BrowseScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_tk_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under Xvfb with QT_QPA_PLATFORM=xcb";
    dirs_.env().set("APS_API_ORIGIN", emulator_.origin());
    store_->save(ferntide::testing::emulator_token_record(emulator_, client_id_).to_json());
  }
  void TearDown() override { store_->delete_entry(); }

  // Signed in, the first hub and its first project chosen, the folder list at the top level.
  std::unique_ptr<BrowseDialog> at_project(BrowseMode mode) {
    auto d = std::make_unique<BrowseDialog>(auth_, aps_, mode);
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

  ferntide::testing::IsolatedUserDirs dirs_;
  ferntide::testing::EmulatorProcess emulator_;
  const std::string client_id_ = "browse-screenshots";
  std::shared_ptr<KeyringTokenStore> store_ =
      std::make_shared<KeyringTokenStore>("ferntide-autodesk-test", client_id_);
  AuthSessionService auth_{client_id_, "http://localhost:1/", DEFAULT_SCOPE, store_,
                          std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT)};
  ApsClient aps_{auth_, std::make_shared<CurlTransport>(ApsClient::HTTP_TIMEOUT)};
};

TEST_F(BrowseScreenshots, FirstState) {
  BrowseDialog d(auth_, aps_, BrowseMode::model);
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
