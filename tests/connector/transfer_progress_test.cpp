#include "connector/transfer_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferntide {
namespace {

TEST(ProgressAdapters, MessagesAndBatchSuffix) {
  std::vector<std::string> seen;
  Report report = [&](const std::string& phase, const std::string& message, std::optional<int> percent,
                      std::optional<std::string> detail) {
    seen.push_back(phase + "|" + message + "|" + (percent ? std::to_string(*percent) : "none") + "|" +
                   (detail ? *detail : "NONE"));
  };
  download_callback(report, 2, 3)("Tower.ifc", 45, 4718592, 10485760);
  download_callback(report, 1, 1)("plan.ifc", std::nullopt, 2048, std::nullopt);
  download_callback(report)("site.ifcfed", std::nullopt, std::nullopt, std::nullopt);
  upload_callback(report)("local.ifc", 100, 0, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "download|Downloading Tower.ifc (2/3)|45|45%, 4.5 MB / 10.0 MB",
                      "download|Downloading plan.ifc (1/1)|none|2.0 KB",
                      "download|Downloading site.ifcfed|none|",
                      "upload|Uploading local.ifc|100|100%, 0 B",
                  }));
}

}  // namespace
}  // namespace ferntide
