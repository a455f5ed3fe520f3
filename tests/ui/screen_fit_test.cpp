// Every dialog fitted to the screen it opens on, whatever the scale: inside the work area with
// its frame, shrunk below its designed size where need be with its contents scrolling, every
// button reachable by Tab and fully shown when it has the focus, and Escape as the way out.
// ctest runs these at scale 1 and again with QT_SCALE_FACTOR=2, where the offscreen screen
// leaves the dialogs less room than they were designed for.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "fake_settings.h"
#include "ui/browse_dialog.h"
#include "ui/gui_root.h"
#include "ui/message_dialogs.h"
#include "ui/settings_dialog.h"

namespace ferntide::ui {
namespace {

QRect work_area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

class ScreenFit : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_tk_app();
    // The scale-2 run says so, lest a lost variable make it a second scale-1 run.
    if (const QByteArray scale = qgetenv("FERNTIDE_EXPECT_SCALE"); !scale.isEmpty()) {
      ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), scale.toDouble());
    }
  }

  // Shows the dialog fitted to the screen and checks what a keyboard user can reach: one full
  // round of Tab from where the focus starts, every stop fully on screen when it is reached,
  // every enabled button among the stops; then Escape closes the dialog.
  static void expect_reachable(BaseDialog& d) {
    d.center_on_screen();
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    const QRect work = work_area();
    EXPECT_TRUE(work.contains(d.frameGeometry()))
        << "frame " << rect_text(d.frameGeometry()) << " outside the work area " << rect_text(work);

    std::vector<QWidget*> stops;
    for (int i = 0; i < 60; ++i) {
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      QTest::keyClick(focus, Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      ASSERT_NE(now, nullptr);
      if (std::find(stops.begin(), stops.end(), now) != stops.end()) break;
      stops.push_back(now);
      expect_fully_shown(*now);
    }
    for (QPushButton* b : d.findChildren<QPushButton*>()) {
      if (!b->isEnabled() || !b->isVisibleTo(&d)) continue;
      EXPECT_NE(std::find(stops.begin(), stops.end(), b), stops.end())
          << "Tab never reaches " << b->text().toStdString();
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(d.closed()) << "Escape closes the dialog";
  }

  static void expect_fully_shown(QWidget& w) {
    const std::string what = w.objectName().toStdString();
    // What the widget's own children draw (a list's column headings) is shown too.
    QRegion shown = w.visibleRegion();
    for (QWidget* child : w.findChildren<QWidget*>()) {
      if (child->isVisible()) {
        shown += child->visibleRegion().translated(child->mapTo(&w, QPoint(0, 0)));
      }
    }
    EXPECT_TRUE(QRegion(w.rect()).subtracted(shown).isEmpty())
        << what << " is partly scrolled or clipped out of view: "
        << rect_text(QRegion(w.rect()).subtracted(shown).boundingRect()) << " of "
        << rect_text(w.rect());
    const QRect on_screen(w.mapToGlobal(QPoint(0, 0)), w.size());
    EXPECT_TRUE(work_area().contains(on_screen)) << what << " at " << rect_text(on_screen);
  }

  static std::string rect_text(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
           std::to_string(r.x()) + "+" + std::to_string(r.y());
  }
};

// A dialog designed far larger than the screen, fixed or resizable, its column of buttons
// needing more height than the screen has.
TEST_F(ScreenFit, ALargerDialogShrinksIntoTheWorkAreaAndItsContentsScroll) {
  for (const bool resizable : {false, true}) {
    SCOPED_TRACE(resizable ? "resizable" : "fixed size");
    const QSize designed = work_area().size() + QSize(1201, 401);
    BaseDialog d("Tall", designed, resizable);
    auto* column = new QVBoxLayout(&d);
    column->addWidget(new QLabel("Many buttons", &d));
    for (int i = 0; i < 40; ++i) {
      auto* b = new QPushButton(QString("Button %1").arg(i), &d);
      b->setObjectName(QString("button_%1").arg(i));
      b->setMinimumHeight(30);
      column->addWidget(b);
    }
    expect_reachable(d);
    EXPECT_LE(d.width(), work_area().width());
    EXPECT_LE(d.height(), work_area().height());
    EXPECT_NE(d.findChild<QScrollArea*>("dialog_scroller"), nullptr) << "the contents scroll";
  }
}

TEST_F(ScreenFit, EveryDialogFitsWithEveryButtonReachable) {
  testing::RecordingSettingsActions actions(
      {"ci-override-client-id", "my-aps-application-client-id", 8080, 8080});
  testing::FakeCloud cloud("Hub", "Project", {testing::FakeCloud::folder("Project Files")});
  std::string raw_error(600, 'x');
  for (int i = 0; i < 80; ++i) raw_error += " word";
  const std::pair<const char*, std::function<std::unique_ptr<BaseDialog>()>> dialogs[] = {
      {"prompt",
       [] { return std::make_unique<FilenamePrompt>("Save model", "File name:", "Tower-A.ifc"); }},
      {"confirm", [] { return std::make_unique<ConfirmDialog>("Sign Out", "Forget it?"); }},
      {"alert", [&] { return std::make_unique<AlertDialog>("Failed", QString::fromStdString(raw_error)); }},
      {"settings", [&] { return std::make_unique<SettingsDialog>(actions); }},
      {"browse", [&] { return std::make_unique<BrowseDialog>(cloud, BrowseMode::model); }},
  };
  for (const auto& [name, make] : dialogs) {
    SCOPED_TRACE(name);
    std::unique_ptr<BaseDialog> d = make();
    expect_reachable(*d);
  }
}

}  // namespace
}  // namespace ferntide::ui
