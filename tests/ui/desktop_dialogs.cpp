// The dialogs on a real desktop: Xvfb with the openbox window manager (scripts/with-desktop),
// at QT_SCALE_FACTOR=2 on a 1600 x 1000 screen. Where the window manager put each window and
// what it made of it is read back from the X server with xwininfo and xprop; pictures of each
// state go to the artefacts.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialog_driver.h"
#include "fake_cloud.h"
#include "fake_settings.h"
#include "support/screenshot.h"
#include "ui/browse_dialog.h"
#include "browse_parts.h"
#include "ui/gui_root.h"
#include "ui/message_dialogs.h"
#include "ui/settings_dialog.h"

namespace ferntide::ui {
namespace {

using ferntide::testing::artefact_dir;
using ferntide::testing::save_picture;
using testing::when_shown;

constexpr QRect kScreen(0, 0, 1600, 1000);  // device pixels, as the X server counts

QString x_tool(const QString& tool, const QStringList& args) {
  QProcess p;
  p.start(tool, args);
  if (!p.waitForFinished(10000) || p.exitCode() != 0) {
    ADD_FAILURE() << tool.toStdString() << " " << args.join(' ').toStdString() << " failed: "
                  << p.readAllStandardError().toStdString();
    return {};
  }
  return QString::fromLocal8Bit(p.readAllStandardOutput());
}

QString property(WId window, const char* name) {
  return x_tool("xprop", {"-id", QString::number(window), QString::fromLatin1(name)});
}

// The window with the frame the window manager drew around it, in device pixels, as the X
// server has it; empty while the window manager has not framed it yet.
QRect framed_on_server(WId window) {
  const QString info = x_tool("xwininfo", {"-id", QString::number(window)});
  const auto number = [&](const char* label) {
    const QRegularExpression re(QString::fromLatin1(label) + R"(:\s+(-?\d+))");
    return re.match(info).captured(1).toInt();
  };
  const QRegularExpression extents(R"(=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))");
  const QRegularExpressionMatch m = extents.match(property(window, "_NET_FRAME_EXTENTS"));
  if (!m.hasMatch()) return {};
  const int left = m.captured(1).toInt(), right = m.captured(2).toInt();
  const int top = m.captured(3).toInt(), bottom = m.captured(4).toInt();
  return QRect(number("Absolute upper-left X") - left, number("Absolute upper-left Y") - top,
               number("Width") + left + right, number("Height") + top + bottom);
}

std::string text(const QRect& r) {
  return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
         std::to_string(r.x()) + "+" + std::to_string(r.y());
}

// Waits until the window manager has framed the window and the whole frame lies on the screen.
void expect_framed_on_screen(QWidget& window) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QRect framed;
  const bool inside = QTest::qWaitFor(
      [&] {
        framed = framed_on_server(window.winId());
        return !framed.isEmpty() && kScreen.contains(framed);
      },
      5000);
  EXPECT_TRUE(inside) << "framed window at " << text(framed) << " on a " << text(kScreen)
                      << " screen";
}

// The button lies on the screen and in its window's view, not scrolled or cut off.
void expect_on_screen(QWidget& button) {
  const qreal dpr = button.devicePixelRatioF();
  const QRect device(button.mapToGlobal(QPoint(0, 0)) * dpr, button.size() * dpr);
  EXPECT_TRUE(kScreen.contains(device)) << button.objectName().toStdString() << " at "
                                        << text(device);
  EXPECT_TRUE(QRegion(button.rect()).subtracted(button.visibleRegion()).isEmpty())
      << button.objectName().toStdString() << " is partly out of view";
}

// The whole screen, frames and all, as the user sees it.
void save_screen(const char* name) {
  QCoreApplication::processEvents();
  const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(QDir().mkpath(artefact_dir()));
  ASSERT_TRUE(image.save(artefact_dir() + "/" + name + ".png")) << name;
}

class DesktopDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_tk_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run through scripts/with-desktop";
    ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0)
        << "run with QT_SCALE_FACTOR=2";
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size() * 2, kScreen.size());
  }
};

// At scale 2 the browse dialog's 920 x 620 become 1840 x 1240 device pixels, more than the
// screen: it is shrunk into it with its frame, and its buttons stay on the screen.
TEST_F(DesktopDialogs, BrowseDialogLiesInsideTheScreenWithItsButtonsOnIt) {
  testing::FakeCloud cloud(
      "Ferntide Demo Hub", "Harbour Tower",
      {testing::FakeCloud::folder("Project Files", {testing::FakeCloud::file("Tower.ifc")}),
       testing::FakeCloud::folder("Plans")});
  bool shown = false;
  when_shown<BrowseDialog>([&](BrowseDialog& d) {
    shown = true;
    expect_framed_on_screen(d);
    for (QWidget* b : {static_cast<QWidget*>(parts(d).sign_in_button), static_cast<QWidget*>(parts(d).cancel_button),
                       static_cast<QWidget*>(parts(d).action_button)}) {
      expect_on_screen(*b);
    }
    save_screen("scale2_browse_dialog_on_1600x1000");
    QTest::keyClick(&d, Qt::Key_Escape);
  });
  BrowseDialog dialog(cloud, BrowseMode::model);
  EXPECT_THROW(dialog.run(), std::exception) << "Escape cancels the picker";
  EXPECT_TRUE(shown);
}

// The question "Sign Out" asks and the alert of a bad port are dialogs of the settings window:
// transient for it, of the dialog type, with neither a minimise nor a maximise button; openbox
// offers no maximising. Pictures: the settings window with its focus ring, the question with
// the focus on the answer Return gives, the alert over its window.
TEST_F(DesktopDialogs, MessageWindowsAreDialogsOfTheSettingsWindow) {
  testing::RecordingSettingsActions actions(
      {"", "my-aps-application-client-id", 8080, 8080});
  bool asked = false, alerted = false;
  const auto expect_dialog_of = [](QWidget& message, QWidget& owner) {
    expect_framed_on_screen(message);
    const QString transient = property(message.winId(), "WM_TRANSIENT_FOR");
    const QRegularExpressionMatch id =
        QRegularExpression(R"(window id # (0x[0-9a-f]+))").match(transient);
    ASSERT_TRUE(id.hasMatch()) << transient.toStdString();
    EXPECT_EQ(id.captured(1).toULongLong(nullptr, 16), owner.winId()) << "transient for its window";
    EXPECT_TRUE(property(message.winId(), "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_DIALOG"));
    // What the window manager lets the user do with it: close and move it, never maximise.
    const QString actions = property(message.winId(), "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_TRUE(actions.contains("_NET_WM_ACTION_CLOSE")) << actions.toStdString();
    EXPECT_FALSE(actions.contains("_NET_WM_ACTION_MAXIMIZE")) << actions.toStdString();
    // The buttons it draws: openbox leaves minimising in the window menu of every window but
    // draws the title bar's buttons as the window's Motif hints ask, which name a title, a
    // border and a menu, and neither a minimise nor a maximise button (flags, functions,
    // decorations, ...).
    const QString motif = property(message.winId(), "_MOTIF_WM_HINTS");
    const QStringList fields = motif.section('=', 1).split(',', Qt::SkipEmptyParts);
    ASSERT_GE(fields.size(), 3) << motif.toStdString();
    const unsigned decorations = fields[2].trimmed().toUInt(nullptr, 0);
    constexpr unsigned kAll = 0x1, kTitle = 0x8, kMinimize = 0x20, kMaximize = 0x40;
    EXPECT_EQ(decorations & (kAll | kTitle | kMinimize | kMaximize), kTitle) << motif.toStdString();
  };
  when_shown<SettingsDialog>([&](SettingsDialog& s) {
    expect_framed_on_screen(s);
    // The client id, the port, the connections per transfer, Sign Out, Close, Save.
    for (int i = 0; i < 6; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(s.save_button->hasFocus());
    save_picture(s, "settings_focus_ring_on_save");
    save_screen("scale2_settings_dialog_on_1600x1000");

    when_shown<ConfirmDialog>([&](ConfirmDialog& c) {
      asked = true;
      expect_dialog_of(c, s);
      EXPECT_TRUE(c.findChild<QPushButton*>("yes")->hasFocus());
      save_picture(c, "confirm_focus_on_yes");
      QTest::keyClick(&c, Qt::Key_Escape);
    });
    QTest::mouseClick(s.signout_button, Qt::LeftButton);

    // A reload that fails: its alert over the window.
    actions.fail_on = "reload_credentials";
    actions.failure = [] { throw std::runtime_error("The settings could not be applied."); };
    when_shown<AlertDialog>([&](AlertDialog& a) {
      alerted = true;
      expect_dialog_of(a, s);
      save_screen("scale2_alert_over_settings_on_1600x1000");
      QTest::keyClick(&a, Qt::Key_Return);
    });
    QTest::mouseClick(s.save_button, Qt::LeftButton);
    QTest::keyClick(&s, Qt::Key_Escape);
  });
  SettingsDialog dialog(actions);
  dialog.run();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(alerted);
  // Nothing was forgotten ("No"); the save stored the settings before its reload failed (the
  // connections, left as shown, were not written).
  EXPECT_EQ(actions.calls,
            (std::vector<std::string>{"save_callback_port 8080",
                                      "save_client_id my-aps-application-client-id",
                                      "reload_credentials"}));
}

}  // namespace
}  // namespace ferntide::ui
