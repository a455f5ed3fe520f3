// The base of every connector window: a dialog created hidden, centred and fitted to the screen,
// and run application-modal until it closes.
#pragma once

#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QMargins>
#include <QSize>
#include <QString>

class QScrollArea;

namespace ferntide::ui {

// Accepting and declining end a dialog through QDialog's accept() and reject(); what the user
// chose is kept by each dialog in a `result` member of its own, and QDialog's result code plays
// no part. Escape declines every dialog, as its cancel.
class BaseDialog : public QDialog {
  Q_OBJECT

 public:
  // A hidden top-level window of `width` × `height` pixels; a window that is not
  // resizable keeps exactly that size while the screen has room for it. With an `owner` the
  // window is a dialog of that window (the window manager's transient), else of no window.
  BaseDialog(const QString& title, QSize size, bool resizable = true, QWidget* owner = nullptr);

  // Places the window's top-left corner so the window sits in the middle of the screen. A
  // window that would then leave the screen's work area (with its frame) is shrunk to fit it,
  // its contents scrolling, and moved inside it: the title bar and buttons stay reachable at
  // every scale.
  void center_on_screen();

  // True once the window has been closed by any path.
  bool closed() const { return closed_; }

  // Takes the window off the screen for good; an exec() that waits for it returns.
  void done(int code) override;

 protected:
  // Shows the window on top with the keyboard focus and runs it application-modal until it
  // closes. A window closed before it ran is not shown.
  void run_modal();

  // The button Return presses when the focus is not on another button, and only while it is
  // enabled; a focused button is pressed by Return itself. None: Return is the dialog's own.
  void set_return_action(QPushButton* action) { return_action_ = action; }

  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void fit_to_screen(QMargins frame);
  void scroll_contents();

  bool closed_ = false;
  // The size the window was built with, which fitting never exceeds, and the size the last
  // fitting gave it.
  QSize designed_;
  QSize fitted_;
  bool refit_when_exposed_ = false;
  QScrollArea* scroller_ = nullptr;
  QPushButton* return_action_ = nullptr;
};

}  // namespace ferntide::ui
