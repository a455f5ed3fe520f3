// The base of every connector window: a dialog created hidden, centred, and run
// application-modal until it closes.
#pragma once

#include <QDialog>
#include <QString>

namespace ferntide::ui {

// Accepting and declining end a dialog through QDialog's accept() and reject(); what the user
// chose is kept by each dialog in a `result` member of its own, and QDialog's result code plays
// no part.
class BaseDialog : public QDialog {
  Q_OBJECT

 public:
  // A hidden top-level window of `width` × `height` pixels; a window that is not
  // resizable keeps exactly that size.
  BaseDialog(const QString& title, QSize size, bool resizable = true);

  // Places the window's top-left corner so the window sits in the middle of the
  // screen; a window larger than the screen gets negative coordinates.
  void center_on_screen();

  // True once the window has been closed by any path.
  bool closed() const { return closed_; }

  // Takes the window off the screen for good; an exec() that waits for it returns.
  void done(int code) override;

 protected:
  // Shows the window on top with the keyboard focus and runs it application-modal until it
  // closes. A window closed before it ran is not shown.
  void run_modal();

  // For the dialogs that bind no keys: Escape, which declines a dialog, then does nothing.
  void bind_no_keys() { escape_declines_ = false; }

  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool closed_ = false;
  bool escape_declines_ = true;
};

}  // namespace ferntide::ui
