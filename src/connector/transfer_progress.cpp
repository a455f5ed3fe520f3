#include "connector/transfer_progress.h"

#include <utility>

#include "common/escape_controls.h"
#include "common/format_bytes.h"

namespace ferntide {

ApsProgress download_callback(Report report, int index, int total) {
  std::string suffix;
  if (total != 0) suffix = " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
  return [report = std::move(report), suffix](const std::string& name, std::optional<int> percent,
                                              std::optional<std::int64_t> done,
                                              std::optional<std::int64_t> all) {
    // The name comes from the cloud or the disk: it must not forge a line or reorder the count.
    report("download", "Downloading " + name_in_line(name) + suffix, percent,
           progress_detail(percent, done, all));
  };
}

ApsProgress upload_callback(Report report) {
  return [report = std::move(report)](const std::string& name, std::optional<int> percent,
                                      std::optional<std::int64_t> done,
                                      std::optional<std::int64_t> all) {
    report("upload", "Uploading " + name_in_line(name), percent,
           progress_detail(percent, done, all));
  };
}

}  // namespace ferntide
