// pull_models_interactive with the real Qt dialogs against the local APS service: a picked model
// that cannot be downloaded is named, with the reason, in one alert after the progress window.
#include <QApplication>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "alert_spy.h"
#include "autodesk/token_store.h"
#include "connector/connector.h"
#include "connector/names.h"
#include "support/aps_service.h"
#include "support/test_env.h"
#include "ui/gui_root.h"
#include "ui/qt_ui.h"

namespace ferntide::ui {
namespace {

// The seeded hub and project ids; the selection below uses the same ones so the pull reaches the
// seeded folder.
const char* const HUB = "b.hub-s";
const char* const PROJECT = "b.project-s";
const char* const CLIENT_ID = "skipped-models-test-client";

// The real windows, except that the pick is made here rather than in the browse dialog.
class PickingUi : public QtUi {
 public:
  // Returns the preset selection instead of running the browse dialog; the progress window and
  // alerts still come from QtUi.
  BrowseSelection browse(CloudBrowser&, BrowseMode) override { return selection; }
  BrowseSelection selection;
};

// A picked entry of type "items" with the given id and display name, as the browse dialog would
// return it.
EntryRecord picked_item(const std::string& id, const std::string& name) {
  EntryRecord entry;
  entry.id = id;
  entry.type = "items";
  entry.display_name = name;
  return entry;
}

TEST(SkippedModels, AreNamedWithTheirReasonInOneAlertAfterTheProgressWindowClosed) {
  ensure_tk_app();
  ferntide::testing::IsolatedUserDirs dirs;
  ferntide::testing::TempDir seed_dir;
  ferntide::testing::EmulatorProcess emulator(ferntide::testing::seeded(
      seed_dir,
      ferntide::testing::one_folder_seed(
          HUB, PROJECT,
          {{{"name", "Site.ifc"}, {"id", "urn:i:site"}, {"versions", {{{"text", "site v1"}}}}},
           {{"name", "tower.rdb"}, {"id", "urn:i:tower"}, {"versions", {{{"text", "tower"}}}}},
           {{"name", "Bridge.ifc"}, {"id", "urn:i:bridge"}, {"versions", {{{"text", "b"}}}}}})));
  ferntide::testing::sign_in_to_emulator(dirs, emulator, KEYRING_SERVICE, CLIENT_ID);
  // Two of the three seeded items are hidden, so their downloads fail and only tower.rdb arrives.
  emulator.set_item_hidden("urn:i:site");
  emulator.set_item_hidden("urn:i:bridge");

  PickingUi ui;
  ui.selection.hub.id = HUB;
  ui.selection.project.id = PROJECT;
  ui.selection.entries = {picked_item("urn:i:site", "Site.ifc"),
                          picked_item("urn:i:tower", "tower.rdb"),
                          picked_item("urn:i:bridge", "Bridge\nforged.ifc")};
  AutodeskConnector connector(ui);
  testing::AlertSpy spy;
  ::testing::internal::CaptureStderr();
  // Standard error is captured around the call and thrown away.
  const Json got = connector.handlers().at("pull_models_interactive")(std::nullopt);
  ::testing::internal::GetCapturedStderr();

  // What did come is answered.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("display_name"), "tower.rdb");
  ASSERT_EQ(spy.alerts.size(), 1u);
  EXPECT_EQ(spy.alerts[0].title, "Models Skipped");
  EXPECT_EQ(spy.alerts[0].message,
            "2 of 3 models could not be downloaded:\n\n"
            "Site.ifc: Autodesk can't find this item; it may have been moved or deleted. Reopen "
            "the folder and try again.\n"
            "Bridge\\nforged.ifc: Autodesk can't find this item; it may have been moved or "
            "deleted. Reopen the folder and try again.");
  // The ids are left to "Copy Details".
  EXPECT_NE(spy.alerts[0].copied.find("Service's answer: 2 of 3 models could not be downloaded:"
                                      "\n\nSite.ifc: Autodesk item 'urn:i:site' has been deleted."
                                      "\nBridge\\nforged.ifc: Autodesk item 'urn:i:bridge' has "
                                      "been deleted.\n"),
            std::string::npos)
      << spy.alerts[0].copied;
  // The alert was raised after the progress window had closed.
  EXPECT_FALSE(spy.alerts[0].progress_open);
  // Removes the keyring record stored under CLIENT_ID.
  KeyringTokenStore(KEYRING_SERVICE, CLIENT_ID).delete_entry();
}

}  // namespace
}  // namespace ferntide::ui
