// The cloud client's transfer reports turned into progress-window lines ("Downloading x (2/3)").
#pragma once

#include "autodesk/aps_session.h"
#include "connector/ui_port.h"

namespace ferntide {

// `index` of `total` is shown after the name when `total` is not 0.
ApsProgress download_callback(Report report, int index = 0, int total = 0);
ApsProgress upload_callback(Report report);

}  // namespace ferntide
