#include "connector/transfer_progress.h"

#include <utility>

#include "common/format_bytes.h"

namespace ferntide {

ApsProgress download_callback(Report report, int index, int total) {
  std::string suffix;
  if (total != 0) suffix = " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
  return [report = std::move(report), suffix](const std::string& name, std::optional<int> percent,
                                              std::optional<std::int64_t> done,
                                              std::optional<std::int64_t> all) {
    report("download", "Downloading " + name + suffix, percent,
           progress_detail(percent, done, all));
  };
}

ApsProgress upload_callback(Report report) {
  return [report = std::move(report)](const std::string& name, std::optional<int> percent,
                                      std::optional<std::int64_t> done,
                                      std::optional<std::int64_t> all) {
    report("upload", "Uploading " + name, percent, progress_detail(percent, done, all));
  };
}

}  // namespace ferntide
