// The base of every connector window: created hidden, centred, run modally in a
// nested event loop until it closes.
#pragma once

#include <QString>
#include <QWidget>

class QEventLoop;

namespace ferntide::ui {

class BaseDialog : public QWidget {
  Q_OBJECT

 public:
  // A hidden top-level window of `width` × `height` pixels; a window that is not
  // resizable keeps exactly that size.
  BaseDialog(const QString& title, QSize size, bool resizable = true);
  ~BaseDialog() override;

  // Places the window's top-left corner so the window sits in the middle of the
  // screen; a window larger than the screen gets negative coordinates.
  void center_on_screen();

  // Releases the input grab and takes the window off the screen; a run() that
  // waits for this window returns.
  void on_close();

  // True once the window has been closed by any path.
  bool closed() const { return closed_; }

 protected:
  // Shows the window on top with the keyboard focus, takes the application-modal
  // input grab and processes events until the window closes.
  void run_modal();

  // Return and Escape act wherever the focus is inside the window; the default
  // Escape closes, Return does nothing.
  virtual void on_return() {}
  virtual void on_escape() { on_close(); }

  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool closed_ = false;
  QEventLoop* loop_ = nullptr;
};

}  // namespace ferntide::ui
