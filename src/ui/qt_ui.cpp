#include "ui/qt_ui.h"

namespace ferntide::ui {

std::unique_ptr<ProgressScope> QtUi::progress_dialog(const std::string& title) {
  // The progress window arrives with the dialogs; until then transfers show nothing.
  return NullUi().progress_dialog(title);
}

}  // namespace ferntide::ui
