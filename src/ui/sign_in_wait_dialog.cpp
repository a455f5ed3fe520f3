// The sign-in wait window, and the wait for the redirect beside the GUI's event loop.
#include "ui/sign_in_wait_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QPointer>
#include <QScopeGuard>
#include <QThread>
#include <QLabel>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <thread>
#include <vector>

#include "ui/progress_dialog.h"
#include "ui/widgets.h"

namespace ferntide::ui {

namespace {

constexpr int kWidth = 480;
constexpr int kEdge = 20;

}  // namespace

SignInWaitDialog::SignInWaitDialog(const QString& url)
    : BaseDialog(QStringLiteral("Autodesk Sign In"), QSize(kWidth, 180), /*resizable=*/false) {
  setObjectName(QStringLiteral("sign_in_wait_dialog"));
  auto* layout = column_layout(this, kEdge);
  layout->addWidget(
      plain_label(QStringLiteral("Finish signing in to Autodesk in your browser"), "label", this));
  layout->addSpacing(6);
  layout->addWidget(wrapped_label(
      QStringLiteral("If no browser window opened, open this address in one:"), "hint",
      kWidth - 2 * kEdge, kWidth - 2 * kEdge, this));
  layout->addSpacing(8);
  address = new QLineEdit(url, this);
  address->setObjectName(QStringLiteral("address"));
  address->setReadOnly(true);
  address->setCursorPosition(0);
  layout->addWidget(address);
  layout->addSpacing(16);
  copy_button = make_button(QStringLiteral("Copy Address"), "copy", ButtonStyle::outlined, this);
  cancel_button = make_button(QStringLiteral("Cancel"), "cancel", ButtonStyle::outlined, this);
  layout->addLayout(button_row({cancel_button}, copy_button));
  connect(copy_button, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(address->text());
    copy_button->setText(QStringLiteral("Copied"));
  });
  connect(cancel_button, &QPushButton::clicked, this, &SignInWaitDialog::reject);
  // The height follows the contents; the width stays.
  layout->activate();
  setFixedSize(kWidth, sizeHint().height());
  cancel_button->setFocus(Qt::OtherFocusReason);
}

bool SignInWaitDialog::run() {
  run_modal();
  return cancelled_;
}

void SignInWaitDialog::reject() {
  // The wait may already have ended and closed the window: that is no cancel.
  if (!closed()) cancelled_ = true;
  BaseDialog::reject();
}

std::optional<CallbackCapture> wait_for_sign_in(CallbackListener& listener, const std::string& url,
                                                std::chrono::steady_clock::duration limit) {
  // A sign-in that a listing needs on the browse dialog's listing thread cannot show a window
  // there: it waits as a connector without a desktop does.
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
    return listener.wait(limit);
  }

  // One window while the user signs in: a progress window that opened the sign-in would stand
  // behind this one showing "Opening browser…", with no way to cancel the wait. It comes back
  // when the wait ends, for the steps that follow.
  std::vector<QPointer<ProgressDialog>> hidden;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* progress = qobject_cast<ProgressDialog*>(window);
    if (progress && progress->isVisible()) {
      hidden.emplace_back(progress);
      progress->hide();
    }
  }
  const auto show_again = qScopeGuard([&hidden] {
    for (const QPointer<ProgressDialog>& window : hidden) {
      if (window && !window->closed()) window->show();
    }
  });
  SignInWaitDialog dialog(QString::fromStdString(url));
  std::optional<CallbackCapture> capture;
  std::exception_ptr failure;
  // The listener blocks in its own event loop, so it waits on a thread of its own while this
  // one runs the window; it closes the window through the GUI thread's queue.
  std::thread waiter([&] {
    try {
      capture = listener.wait(limit);
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(&dialog, [&dialog] { dialog.accept(); }, Qt::QueuedConnection);
  });
  const bool cancelled = dialog.run();
  if (cancelled) listener.cancel();
  waiter.join();
  if (cancelled) {
    CallbackCapture gave_up;
    gave_up.cancelled = true;
    return gave_up;
  }
  if (failure) std::rethrow_exception(failure);
  return capture;
}

}  // namespace ferntide::ui
