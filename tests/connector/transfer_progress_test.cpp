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
  download_callback(report, 2, 3)({.name = "Tower.ifc", .percent = 45, .done = 4718592, .total = 10485760});
  download_callback(report, 1, 1)({.name = "plan.ifc", .done = 2048});
  download_callback(report)({.name = "site.ifcfed"});
  upload_callback(report)({.name = "local.ifc", .percent = 100, .done = 0, .total = 0});
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "download|Downloading Tower.ifc (2/3)|45|45%, 4.5 MB / 10.0 MB",
                      "download|Downloading plan.ifc (1/1)|none|2.0 KB",
                      "download|Downloading site.ifcfed|none|",
                      "upload|Uploading local.ifc|100|100%, 0 B",
                  }));
}

// A name can hold what would reorder or break the window's line: controls are written out as
// on stderr, and a right-to-left name is isolated so that the count stays after it.
TEST(ProgressAdapters, NamesCannotReorderOrBreakTheLine) {
  std::vector<std::string> seen;
  Report report = [&](const std::string&, const std::string& message, std::optional<int>,
                      std::optional<std::string>) { seen.push_back(message); };
  const std::pair<std::string, std::string> cases[] = {
      {"invoice\u202efci.exe", "Downloading invoice\\u202Efci.exe (1/1)"},
      {"two\nlines.ifc", "Downloading two\\nlines.ifc (1/1)"},
      {"esc\x1b[31m.ifc", "Downloading esc\\x1B[31m.ifc (1/1)"},
      {"\u05ea\u05db\u05e0\u05d9\u05ea.ifc",
       "Downloading \u2068\u05ea\u05db\u05e0\u05d9\u05ea.ifc\u2069 (1/1)"},
      {"\u0645\u062e\u0637\u0637.ifc", "Downloading \u2068\u0645\u062e\u0637\u0637.ifc\u2069 (1/1)"},
      {"Caf\u00e9 \u6771\u4eac.ifc", "Downloading Caf\u00e9 \u6771\u4eac.ifc (1/1)"},
  };
  for (const auto& [name, message] : cases) {
    seen.clear();
    download_callback(report, 1, 1)({.name = name, .percent = 5, .done = 5, .total = 100});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], message) << name;
  }
  seen.clear();
  upload_callback(report)({.name = "\u05ea.ifc\r", .percent = 5, .done = 5, .total = 100});
  EXPECT_EQ(seen, std::vector<std::string>{"Uploading \u2068\u05ea.ifc\\r\u2069"});
}

}  // namespace
}  // namespace ferntide
