// The UI a benchmark program hands the connector: the real progress window, drawn
// offscreen when there is no display, or a UI that ignores every report.
#pragma once

#include <memory>

#include "connector/ui_port.h"

namespace ferntide::bench {

// With `with_window`, creates the GUI root (offscreen unless QT_QPA_PLATFORM or a
// display says otherwise) and returns the Qt UI, whose progress_dialog() opens a
// real ProgressDialog; otherwise returns a NullUi.
std::unique_ptr<ConnectorUi> make_progress_ui(bool with_window);

}  // namespace ferntide::bench
