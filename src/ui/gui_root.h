// The process's one GUI root: the Qt application, its dark theme and tree-view style.
#pragma once

class QApplication;

namespace ferntide::ui {

// Creates the application root on the first call; later calls return it unchanged.
// Throws std::runtime_error when no desktop display can be used.
QApplication& ensure_tk_app();

}  // namespace ferntide::ui
