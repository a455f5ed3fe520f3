// The progress window and the three message dialogs drawn by the real X11 platform (under
// Xvfb) with its fonts: long names elided, messages wrapped inside the fixed windows. The
// pictures are saved as PNGs for a person to look at.
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPixmap>
#include <QPlainTextEdit>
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

// The message is wrapped inside the window; `whole` when all of it fits (a raw service error
// may be longer than the fixed window: it is cut, the window does not grow).
void expect_wrapped_message(QWidget& dialog, bool whole) {
  const auto* label = dialog.findChild<QLabel*>("message");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->wordWrap());
  EXPECT_TRUE(dialog.rect().contains(label->geometry()));
  EXPECT_EQ(dialog.size(), QSize(440, 180));
  if (whole) {
    EXPECT_LE(label->heightForWidth(label->contentsRect().width()),
              label->contentsRect().height())
        << label->text().toStdString();
  }
}

TEST(Screenshots, ProgressWindow) {
  ensure_tk_app();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under Xvfb with QT_QPA_PLATFORM=xcb";
  ProgressContext context("Downloading models");
  context.report(
      "download",
      "Downloading Tower-A_Structural_Coordination_Model_Level_01_to_Level_42_issued_for_"
      "tender_rev_C.ifc (2/3)",
      45, "45%, 4.5 MB / 10.0 MB");
  ProgressDialog& dialog = *context.dialog();
  dialog.flush();
  save_picture(dialog, "progress_dialog");
  // The long name is cut in its middle to the label's width: both ends stay readable.
  const QString shown = dialog.title_label->text();
  EXPECT_TRUE(shown.startsWith("Downloading Tower-A")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(".ifc (2/3)")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_LE(QFontMetrics(dialog.title_label->font()).horizontalAdvance(shown),
            dialog.title_label->contentsRect().width());
  EXPECT_EQ(dialog.detail_label->text(), "45%, 4.5 MB / 10.0 MB");
  EXPECT_EQ(dialog.bar->value(), 45);

  context.report("download", "Downloading plan.ifc (3/3)", std::nullopt, "2.0 KB");
  save_picture(dialog, "progress_dialog_indeterminate");
  EXPECT_EQ(dialog.title_label->text(), "Downloading plan.ifc (3/3)");
  EXPECT_FALSE(dialog.determinate());
  EXPECT_EQ(dialog.detail_label->text(), "2.0 KB");
}

TEST(Screenshots, MessageDialogs) {
  ensure_tk_app();
  when_shown<FilenamePrompt>([](FilenamePrompt& d) {
    save_picture(d, "prompt_for_filename");
    EXPECT_EQ(d.entry->text(), "Tower-A.ifc");
    EXPECT_TRUE(d.entry->hasFocus());
    d.close();
  });
  prompt_for_filename("Save model to Autodesk", "File name:", "Tower-A.ifc");

  when_shown<ConfirmDialog>([](ConfirmDialog& d) {
    save_picture(d, "confirm");
    expect_wrapped_message(d, /*whole=*/true);
    d.close();
  });
  confirm("Sign Out",
          "Sign out of Autodesk on this computer? The next cloud action will open the sign-in "
          "page in your browser.");

  when_shown<AlertDialog>([](AlertDialog& d) {
    save_picture(d, "show_error");
    // The raw answer is longer than the fixed window: it scrolls inside its box, whole.
    ASSERT_NE(d.details_box, nullptr);
    EXPECT_TRUE(d.rect().contains(d.details_box->geometry()));
    EXPECT_TRUE(d.rect().contains(d.sentence->geometry()));
    EXPECT_TRUE(d.message().endsWith(d.details_box->toPlainText()));
    EXPECT_EQ(d.size(), QSize(440, 180));
    d.close();
  });
  std::string raw =
      "{\"developerMessage\":\"The client_id specified does not have access to the api "
      "product\",\"moreInfo\":\"https://aps.autodesk.com/en/docs/oauth/v2/developers_"
      "guide/error_handling/\",\"errorCode\":\"AUTH-001\"}";
  for (int i = 0; i < 4; ++i) raw += " The request could not be completed.";
  show_error("Sign In Failed",
             "Something went wrong. Try again; if it keeps failing, the details below may "
             "help.\n\n" + raw);
}

}  // namespace
}  // namespace ferntide::ui
