// Creation, centring and fitting to the screen, the modal run and the closing shared by all
// dialogs.
#include "ui/base_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "ui/gui_root.h"

namespace ferntide::ui {

namespace {

int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

// No widget may be built before the application root: the root comes first.
QWidget* after_root(QWidget* owner) {
  ensure_tk_app();
  return owner;
}

// The window manager's frame is known only once a window is on the screen; until then the
// frame of the last window shown stands for it (none before the first).
QMargins g_frame_seen;

}  // namespace

BaseDialog::BaseDialog(const QString& title, QSize size, bool resizable, QWidget* owner)
    : QDialog(after_root(owner)) {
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
  fit_to_screen(g_frame_seen);
}

void BaseDialog::fit_to_screen(QMargins frame) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect whole = screen->geometry();
  const QRect work = screen->availableGeometry();
  // A window that set a new size of its own since it was last fitted was designed anew.
  if (!designed_.isValid() || size() != fitted_) designed_ = size();

  // At most the designed size, and no more than the work area leaves beside the frame.
  const QSize room = work.size().shrunkBy(frame).expandedTo(QSize(1, 1));
  const QSize fitted = designed_.boundedTo(room);
  if (layout() != nullptr) {
    const QSize needed = layout()->totalMinimumSize();
    const int needed_height = layout()->hasHeightForWidth()
                                  ? layout()->totalMinimumHeightForWidth(fitted.width())
                                  : needed.height();
    if (needed.width() > fitted.width() || needed_height > fitted.height()) scroll_contents();
  }
  if (minimumSize() == maximumSize()) {
    setFixedSize(fitted);
  } else {
    setMinimumSize(minimumSize().boundedTo(fitted));
    resize(size().boundedTo(room));
  }

  fitted_ = size();

  // Centred on the whole screen, rounded down, wherever that keeps the framed window inside the
  // work area; otherwise moved just far enough to be inside it.
  const QSize framed = size().grownBy(frame);
  int x = whole.x() + floor_half(whole.width() - width());
  int y = whole.y() + floor_half(whole.height() - height());
  x = std::clamp(x, work.left(), std::max(work.left(), work.left() + work.width() - framed.width()));
  y = std::clamp(y, work.top(), std::max(work.top(), work.top() + work.height() - framed.height()));
  move(x, y);
}

void BaseDialog::scroll_contents() {
  if (scroller_ != nullptr || layout() == nullptr) return;
  // The contents move, with their layout, onto a page inside a scroll area that fills the
  // window; what no longer fits is scrolled to, and Tab scrolls to the focused widget.
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("dialog_page"));
  page->setLayout(layout());
  scroller_ = new QScrollArea(this);
  scroller_->setObjectName(QStringLiteral("dialog_scroller"));
  scroller_->setFrameShape(QFrame::NoFrame);
  scroller_->setWidgetResizable(true);
  // Not a Tab stop of its own: Tab goes from widget to widget and scrolls each into view.
  scroller_->setFocusPolicy(Qt::NoFocus);
  scroller_->setWidget(page);
  auto* window_layout = new QVBoxLayout(this);
  window_layout->setContentsMargins(0, 0, 0, 0);
  window_layout->addWidget(scroller_);
  scroller_->show();
}

void BaseDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The frame is known once the window manager has framed the window: the first exposure.
  if (QWindow* window = windowHandle()) {
    window->removeEventFilter(this);
    window->installEventFilter(this);
    refit_when_exposed_ = true;
  }
}

bool BaseDialog::eventFilter(QObject* watched, QEvent* event) {
  if (refit_when_exposed_ && event->type() == QEvent::Expose && watched == windowHandle() &&
      windowHandle()->isExposed()) {
    refit_when_exposed_ = false;
    const QMargins frame = windowHandle()->frameMargins();
    if (frame != g_frame_seen) {
      g_frame_seen = frame;
      const QRect work = screen() != nullptr ? screen()->availableGeometry() : QRect();
      if (!work.isEmpty() && !work.contains(frameGeometry())) fit_to_screen(frame);
    }
  }
  return QDialog::eventFilter(watched, event);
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
  const bool is_return = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (!is_return || return_action_ == nullptr) {
    QDialog::keyPressEvent(event);
    return;
  }
  auto* focused = qobject_cast<QPushButton*>(focusWidget());
  if (focused != nullptr && focused->isEnabled() && focused->hasFocus()) {
    focused->click();
  } else if (return_action_->isEnabled()) {
    return_action_->click();
  }
  event->accept();
}

}  // namespace ferntide::ui
