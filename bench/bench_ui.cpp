// Builds the real or the ignoring UI for benchmark programs.
#include "bench_ui.h"

#include <cstdlib>

#include "ui/gui_root.h"
#include "ui/qt_ui.h"

namespace ferntide::bench {

std::unique_ptr<ConnectorUi> make_progress_ui(bool with_window) {
  if (!with_window) return std::make_unique<NullUi>();
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  if ((platform == nullptr || *platform == '\0') && (display == nullptr || *display == '\0')) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  ui::ensure_tk_app();
  return std::make_unique<ui::QtUi>();
}

}  // namespace ferntide::bench
