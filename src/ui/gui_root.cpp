#include "ui/gui_root.h"

#include <QApplication>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ferntide::ui {

namespace {

QApplication* g_root = nullptr;

// Qt ends the process with abort() on a fatal message, such as a display that
// cannot be opened; the viewer should get one line and a plain failure status.
// Other toolkit chatter stays off standard error, which carries only the
// connector's own diagnostics.
void fatal_to_exit(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) return;
  const QString first_line = message.section(QLatin1Char('\n'), 0, 0);
  std::fprintf(stderr, "Start-up failed: cannot open the desktop display: %s\n",
               first_line.toLocal8Bit().constData());
  std::fflush(stderr);
  std::_Exit(1);
}

bool display_available() {
#if defined(__linux__) || defined(__FreeBSD__)
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

}  // namespace

QApplication& ensure_tk_app() {
  if (g_root != nullptr) return *g_root;
  if (!display_available()) {
    throw std::runtime_error(
        "No desktop display is available (DISPLAY and WAYLAND_DISPLAY are unset).");
  }
  qInstallMessageHandler(fatal_to_exit);
  static int argc = 1;
  static char name[] = "ferntide-autodesk-connector";
  static char* argv[] = {name, nullptr};
  g_root = new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return *g_root;
}

}  // namespace ferntide::ui
