// Creation, centring, the modal run and the closing shared by all dialogs.
#include "ui/base_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>

#include "ui/gui_root.h"

namespace ferntide::ui {

namespace {

int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

// No widget may be built before the application root: the root comes first.
QWidget* no_parent() {
  ensure_tk_app();
  return nullptr;
}

}  // namespace

BaseDialog::BaseDialog(const QString& title, QSize size, bool resizable) : QDialog(no_parent()) {
  setWindowTitle(title);
  if (resizable) {
    resize(size);
  } else {
    setFixedSize(size);
  }
  hide();
}

void BaseDialog::center_on_screen() {
  // The layout settles the size of a window whose size follows its contents.
  if (layout() != nullptr) layout()->activate();
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QSize available = screen != nullptr ? screen->geometry().size() : QSize(0, 0);
  move(floor_half(available.width() - width()), floor_half(available.height() - height()));
}

void BaseDialog::done(int code) {
  closed_ = true;
  // Hiding an application-modal window ends its input grab and its exec().
  QDialog::done(code);
}

void BaseDialog::run_modal() {
  ensure_tk_app();
  center_on_screen();
  if (!closed_) {
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    exec();
  }
  // Let the closed window vanish from the screen before the caller goes on.
  QCoreApplication::processEvents();
}

void BaseDialog::closeEvent(QCloseEvent* event) {
  // The window manager's close button declines. Unlike QDialog's own handler this also closes
  // a window that is not shown, so that it never shows afterwards.
  reject();
  event->accept();
}

void BaseDialog::keyPressEvent(QKeyEvent* event) {
  if (!escape_declines_ && event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

}  // namespace ferntide::ui
