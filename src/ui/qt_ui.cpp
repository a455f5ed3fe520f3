// Hands the connector the real progress window and prompt.
#include "ui/qt_ui.h"

#include "ui/message_dialogs.h"
#include "ui/progress_dialog.h"

namespace ferntide::ui {

std::unique_ptr<ProgressScope> QtUi::progress_dialog(const std::string& title) {
  return ui::progress_dialog(title);
}

std::optional<std::string> QtUi::prompt_for_filename(const std::string& title,
                                                     const std::string& label,
                                                     const std::string& default_text) {
  return ui::prompt_for_filename(title, label, default_text);
}

}  // namespace ferntide::ui
