// Creates the hidden Qt application and gives every window the dark, blue-accented look.
#include "ui/gui_root.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleFactory>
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

// Dark appearance with the blue accent. Fusion draws every widget from the
// palette, so the palette carries most of the theme; the stylesheet adds the
// button variants, entries and the progress window's frame.
QPalette dark_palette() {
  const QColor window(theme::WINDOW), text(theme::TEXT), accent(theme::ACCENT);
  const QColor field("#343638"), disabled_text("#7a7f85"), quiet_text(theme::QUIET_TEXT);
  QPalette p;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, field);
  p.setColor(QPalette::AlternateBase, QColor(theme::FRAME));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::PlaceholderText, quiet_text);
  p.setColor(QPalette::Button, accent);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor("#ffffff"));
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
  p.setColor(QPalette::Link, accent);
  p.setColor(QPalette::ToolTipBase, QColor(theme::FRAME));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Light, QColor("#3a3d40"));
  p.setColor(QPalette::Midlight, QColor("#333333"));
  p.setColor(QPalette::Mid, QColor(theme::BORDER));
  p.setColor(QPalette::Dark, QColor("#1a1a1a"));
  p.setColor(QPalette::Shadow, QColor("#000000"));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled_text);
  }
  p.setColor(QPalette::Disabled, QPalette::Button, QColor("#3a3d40"));
  return p;
}

// Buttons come filled (the accepting answer) or, with the property
// variant="outlined", transparent with a 1 px border (the declining answer).
// The focused button of either kind wears a 2 px white ring, in place of its border and one
// pixel of its padding so that it keeps its size; it stands out against the fill, the window
// and the unfocused border alike, also while hovered (the rule comes last).
constexpr const char* kAppearanceSheet = R"(
QPushButton {
  background-color: #1f6aa5; color: #ffffff; border: 1px solid #1f6aa5;
  border-radius: 6px; padding: 5px 14px; min-width: 64px; outline: 0;
}
QPushButton:hover { background-color: #144870; border-color: #144870; }
QPushButton[variant="outlined"] {
  background-color: transparent; color: #dce4ee; border: 1px solid #8a8f94;
}
QPushButton[variant="outlined"]:hover { background-color: #3a3d40; }
QPushButton:focus, QPushButton[variant="outlined"]:focus {
  border: 2px solid #ffffff; padding: 4px 13px;
}
QLineEdit {
  background-color: #343638; border: 2px solid #8a8f94; border-radius: 6px;
  padding: 4px 6px; selection-background-color: #1f6aa5; selection-color: #ffffff;
}
QLineEdit:focus { border-color: #ffffff; }
QComboBox {
  background-color: #343638; color: #dce4ee; border: 1px solid #8a8f94; border-radius: 6px;
  padding: 4px 8px; min-height: 20px;
}
QComboBox:focus { border: 2px solid #ffffff; padding: 3px 7px; }
QComboBox:disabled { color: #a0a6ab; border-color: #565b5e; }
QComboBox::drop-down { border: 0; width: 22px; }
QComboBox QAbstractItemView {
  background-color: #2b2b2b; color: #dce4ee; border: 1px solid #8a8f94; outline: 0;
  selection-background-color: #1f6aa5; selection-color: #ffffff;
}
QFrame#progress_frame { background-color: #2b2b2b; border-radius: 6px; }
)";

// Every tree view of the process: dark field, light text, 26 px rows, blue
// selection, and nothing but the tree area (no frame, no focus rectangle).
constexpr const char* kTreeViewSheet = R"(
QTreeView {
  background-color: #2b2b2b; alternate-background-color: #2b2b2b; color: #dce4ee;
  border: 2px solid transparent; border-radius: 4px; outline: 0;
  selection-background-color: #1f6aa5; selection-color: #ffffff;
}
QTreeView:focus { border-color: #ffffff; }
QTreeView::item { height: 26px; border: 0; }
QTreeView::item:selected { background-color: #1f6aa5; color: #ffffff; }
QTreeView::item:focus { border: 1px dashed #ffffff; }
QHeaderView::section {
  background-color: #2b2b2b; color: #dce4ee; border: 0; border-bottom: 1px solid #8a8f94;
  padding: 2px 6px;
}
)";

// Scroll bars of the lists: slim, in the field's colours, and shown by the lists only when
// their rows do not fit (the toolkit's own are full-height bright bars).
constexpr const char* kScrollBarSheet = R"(
QScrollBar:vertical { background: #2b2b2b; width: 10px; margin: 0; border: 0; }
QScrollBar:horizontal { background: #2b2b2b; height: 10px; margin: 0; border: 0; }
QScrollBar::handle:vertical { background: #8a8f94; border-radius: 3px; min-height: 24px; margin: 2px; }
QScrollBar::handle:horizontal { background: #8a8f94; border-radius: 3px; min-width: 24px; margin: 2px; }
QScrollBar::handle:hover, QScrollBar::handle:pressed { background: #a0a6ab; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: 0; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
)";

void apply_appearance(QApplication& app) {
  // Without the Fusion style the current one stays; the palette and sheets still apply.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  app.setPalette(dark_palette());
}

void apply_treeview_style(QApplication& app) {
  app.setStyleSheet(app.styleSheet() + QString::fromLatin1(kTreeViewSheet) +
                    QString::fromLatin1(kScrollBarSheet));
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
  apply_appearance(*g_root);
  g_root->setStyleSheet(QString::fromLatin1(kAppearanceSheet));
  apply_treeview_style(*g_root);
  return *g_root;
}

}  // namespace ferntide::ui
