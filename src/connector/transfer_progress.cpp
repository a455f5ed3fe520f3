#include "connector/transfer_progress.h"

#include <utility>

#include "common/escape_controls.h"
#include "common/format_bytes.h"

namespace ferntide {

ApsProgress download_callback(Report report, int index, int total) {
  std::string suffix;
  if (total != 0) suffix = " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
  return [report = std::move(report), suffix](const TransferReport& figures) {
    // The name comes from the cloud or the disk: it must not forge a line or reorder the count.
    report("download", "Downloading " + name_in_line(figures.name) + suffix, figures.percent,
           progress_detail(figures.percent, figures.done, figures.total));
  };
}

ApsProgress upload_callback(Report report) {
  return [report = std::move(report)](const TransferReport& figures) {
    report("upload", "Uploading " + name_in_line(figures.name), figures.percent,
           progress_detail(figures.percent, figures.done, figures.total));
  };
}

}  // namespace ferntide
