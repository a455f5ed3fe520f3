// Drives a modal dialog from inside its own nested event loop: the action runs
// once a dialog of the wanted type is the active modal window.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

#include <gtest/gtest.h>

namespace ferntide::ui::testing {

template <class Dialog>
void when_shown(std::function<void(Dialog&)> action, int attempts_left = 10000) {
  QTimer::singleShot(0, [action = std::move(action), attempts_left] {
    auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
    if (dialog != nullptr && dialog->isVisible()) {
      action(*dialog);
      return;
    }
    if (attempts_left == 0) {
      ADD_FAILURE() << "the expected dialog never became the modal window";
      // Close whatever is open so that the test ends instead of hanging.
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
      return;
    }
    when_shown<Dialog>(action, attempts_left - 1);
  });
}

}  // namespace ferntide::ui::testing
