// Creation, centring, the modal run and the closing shared by all dialogs.
#include "ui/base_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>

#include "ui/gui_root.h"

namespace ferntide::ui {

namespace {

int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

}  // namespace

BaseDialog::BaseDialog(const QString& title, QSize size, bool resizable)
    : QWidget(nullptr, Qt::Window) {
  ensure_tk_app();
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle(title);
  if (resizable) {
    resize(size);
  } else {
    setFixedSize(size);
  }
  hide();
}

BaseDialog::~BaseDialog() {
  if (loop_ != nullptr) loop_->quit();
}

void BaseDialog::center_on_screen() {
  // The layout settles the size of a window whose size follows its contents.
  if (layout() != nullptr) layout()->activate();
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QSize available = screen != nullptr ? screen->geometry().size() : QSize(0, 0);
  move(floor_half(available.width() - width()), floor_half(available.height() - height()));
}

void BaseDialog::on_close() {
  if (closed_) return;
  closed_ = true;
  // Hiding an application-modal window ends its input grab.
  hide();
  if (loop_ != nullptr) loop_->quit();
}

void BaseDialog::run_modal() {
  ensure_tk_app();
  center_on_screen();
  if (!closed_) {
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
  }
  // Let the closed window vanish from the screen before the caller goes on.
  QCoreApplication::processEvents();
}

void BaseDialog::closeEvent(QCloseEvent* event) {
  // The window manager's close button closes like the declining answer.
  on_close();
  event->accept();
}

void BaseDialog::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      on_return();
      return;
    case Qt::Key_Escape:
      on_escape();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

}  // namespace ferntide::ui
