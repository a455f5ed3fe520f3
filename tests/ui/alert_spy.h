// Watches the event loop for alerts and progress windows while a dialog works: every alert is
// recorded (with whether a progress window was still open) and dismissed, and every text that
// a progress window showed is recorded.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <string>
#include <vector>

#include "ui/message_dialogs.h"
#include "ui/progress_dialog.h"

namespace ferntide::ui::testing {

class AlertSpy {
 public:
  struct Alert {
    std::string title, message;
    bool progress_open;
    std::string copied;  // what "Copy Details" would copy
  };

  AlertSpy() {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }

  std::vector<Alert> alerts;
  // "window title: message" for every distinct message a progress window showed.
  std::vector<std::string> progress_texts;

 private:
  static ProgressDialog* open_progress() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* p = qobject_cast<ProgressDialog*>(w); p != nullptr && p->isVisible()) return p;
    }
    return nullptr;
  }

  void poll() {
    if (ProgressDialog* p = open_progress()) {
      const std::string text =
          p->windowTitle().toStdString() + ": " + p->title_label->text().toStdString();
      if (progress_texts.empty() || progress_texts.back() != text) progress_texts.push_back(text);
    }
    auto* alert = qobject_cast<AlertDialog*>(QApplication::activeModalWidget());
    if (alert == nullptr || !alert->isVisible() || alert->closed()) return;
    alerts.push_back({alert->windowTitle().toStdString(), alert->message().toStdString(),
                      open_progress() != nullptr, alert->copied_details().toStdString()});
    alert->close();
  }

  QTimer timer_;
};

}  // namespace ferntide::ui::testing
