// Pictures of the progress window and the three message dialogs, drawn by the
// real X11 platform (under Xvfb), saved as PNGs for a person to look at.
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <string>

#include <gtest/gtest.h>

#include "dialog_driver.h"
#include "support/screenshot.h"
#include "ui/gui_root.h"
#include "ui/message_dialogs.h"
#include "ui/progress_dialog.h"

namespace ferntide::ui {
namespace {

using testing::when_shown;

using ferntide::testing::save_picture;

TEST(Screenshots, ProgressWindow) {
  ensure_tk_app();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under Xvfb with QT_QPA_PLATFORM=xcb";
  ProgressContext context("Downloading models");
  context.report(
      "download",
      "Downloading Tower-A_Structural_Coordination_Model_Level_01_to_Level_42_issued_for_"
      "tender_rev_C.ifc (2/3)",
      45, "45%, 4.5 MB / 10.0 MB");
  context.dialog()->flush();
  save_picture(*context.dialog(), "progress_dialog");
  context.report("download", "Downloading plan.ifc (3/3)", std::nullopt, "2.0 KB");
  save_picture(*context.dialog(), "progress_dialog_indeterminate");
}

TEST(Screenshots, MessageDialogs) {
  ensure_tk_app();
  when_shown<FilenamePrompt>([](FilenamePrompt& d) {
    save_picture(d, "prompt_for_filename");
    d.close();
  });
  prompt_for_filename("Save model to Autodesk", "File name:", "Tower-A.ifc");

  when_shown<ConfirmDialog>([](ConfirmDialog& d) {
    save_picture(d, "confirm");
    d.close();
  });
  confirm("Sign Out",
          "Sign out of Autodesk on this computer? The next cloud action will open the sign-in "
          "page in your browser.");

  when_shown<AlertDialog>([](AlertDialog& d) {
    save_picture(d, "show_error");
    d.close();
  });
  std::string raw =
      "{\"developerMessage\":\"The client_id specified does not have access to the api "
      "product\",\"moreInfo\":\"https://aps.autodesk.com/en/docs/oauth/v2/developers_"
      "guide/error_handling/\",\"errorCode\":\"AUTH-001\"}";
  for (int i = 0; i < 4; ++i) raw += " The request could not be completed.";
  show_error("Sign In Failed", raw);
}

}  // namespace
}  // namespace ferntide::ui
