// Under a real window manager (openbox on Xvfb): the progress window shows its painted contents
// before the work makes its first report, and pictures of the transfer window with its Cancel
// button and of the sign-in wait window.
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "support/screenshot.h"
#include "support/subprocess.h"
#include "support/test_env.h"
#include "ui/gui_root.h"
#include "ui/progress_dialog.h"
#include "ui/sign_in_wait_dialog.h"

namespace ferntide::ui {
namespace {

namespace fs = std::filesystem;
using ferntide::testing::save_picture;

// openbox on the test's display, started before the first window and ready when it has run its
// start-up command.
class Openbox : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path ready = dir_.path() / "ready";
    wm_ = std::make_unique<ferntide::testing::ChildProcess>(
        std::vector<std::string>{"openbox", "--startup", "touch " + ready.string()});
    for (int i = 0; i < 400 && !fs::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(ready)) << "openbox did not start: " << wm_->err();
    ensure_tk_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under Xvfb with QT_QPA_PLATFORM=xcb";
  }
  void TearDown() override { wm_.reset(); }

 private:
  ferntide::testing::TempDir dir_;
  std::unique_ptr<ferntide::testing::ChildProcess> wm_;
};

[[maybe_unused]] const auto* const kOpenbox = ::testing::AddGlobalTestEnvironment(new Openbox);

// Pixels of `area` lighter than the dark theme's surfaces: the strokes of drawn text.
int light_pixels(const QImage& image, const QRect& area) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (image.pixelColor(x, y).lightness() > 128) ++count;
    }
  }
  return count;
}

TEST(UnderAWindowManager, TheProgressWindowIsDrawnBeforeTheFirstReport) {
  for (bool cancellable : {false, true}) {
    ProgressContext scope("Uploading model", cancellable);
    ProgressDialog& dialog = *scope.dialog();
    // What the display shows now, with no event processed since opening, as when the work
    // starts right after it (a listing, an upload's first part).
    const QImage image = dialog.screen()->grabWindow(dialog.winId()).toImage();
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), dialog.size() * dialog.devicePixelRatio());
    const qreal ratio = dialog.devicePixelRatio();
    EXPECT_EQ(image.pixelColor(2, image.height() - 3), QColor(theme::WINDOW))
        << "cancellable " << cancellable << ": the window is blank";
    const QRect title(dialog.title_label->mapTo(&dialog, QPoint(0, 0)) * ratio,
                      dialog.title_label->size() * ratio);
    EXPECT_GT(light_pixels(image, title), 20)
        << "cancellable " << cancellable << ": \"Working…\" is not drawn";
    if (cancellable) {
      const QRect button(dialog.cancel_button->mapTo(&dialog, QPoint(0, 0)) * ratio,
                         dialog.cancel_button->size() * ratio);
      EXPECT_GT(light_pixels(image, button), 20) << "\"Cancel\" is not drawn";
    }
  }
}

TEST(UnderAWindowManager, PicturesOfTheTransferWindowAndTheSignInWaitWindow) {
  {
    auto scope = transfer_dialog("Uploading model");
    scope->report("upload", "Uploading Tower-A_Structural_Coordination_Model_rev_C.ifc", 38,
                  "38%, 390.0 MB / 1.0 GB");
    scope->dialog()->flush();
    save_picture(*scope->dialog(), "progress_transfer_with_cancel");
    QTest::mouseClick(scope->dialog()->cancel_button, Qt::LeftButton);
    save_picture(*scope->dialog(), "progress_transfer_cancel_pressed");
  }
  SignInWaitDialog wait(QStringLiteral(
      "https://developer.api.autodesk.com/authentication/v2/authorize?response_type=code&"
      "client_id=AbCdEf0123456789&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2F&scope=data%3Aread"
      "+data%3Awrite+data%3Acreate&code_challenge=x9Yz&code_challenge_method=S256&state=0f1e2d"));
  wait.center_on_screen();
  wait.show();
  save_picture(wait, "sign_in_wait");
  // The window lies on the screen whole, its address and buttons inside it.
  EXPECT_TRUE(wait.screen()->availableGeometry().contains(wait.frameGeometry()));
  wait.accept();
}

}  // namespace
}  // namespace ferntide::ui
