#include "connector/transfer_progress.h"
#include "connector/served_call.h"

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

namespace ferntide {
namespace {

// An upload names the step it is in, and the part under way when it goes in parts.
TEST(ProgressAdapters, AnUploadNamesItsStep) {
  // Plain members: GCC 12's release build warns falsely on a table of reports with strings.
  struct Case {
    const char* name;
    TransferPhase phase;
    int parts_done, parts;
    const char* line;
  };
  const Case cases[] = {
      {"a.ifc", TransferPhase::starting, 0, 0, "Uploading a.ifc"},
      {"a.ifc", TransferPhase::transferring, 0, 0, "Uploading a.ifc"},
      {"a.ifc", TransferPhase::transferring, 0, 7, "Uploading a.ifc (part 1 of 7)"},
      {"a.ifc", TransferPhase::transferring, 3, 7, "Uploading a.ifc (part 4 of 7)"},
      {"a.ifc", TransferPhase::transferring, 7, 7, "Uploading a.ifc (part 7 of 7)"},
      {"a.ifc", TransferPhase::finishing, 7, 7, "Finishing the upload of a.ifc"},
      {"a.ifc", TransferPhase::creating, 0, 0, "Creating the version of a.ifc"},
      {"x\u202e.ifc", TransferPhase::creating, 0, 0, "Creating the version of x\\u202E.ifc"},
  };
  for (const Case& c : cases) {
    TransferReport report;
    report.name = c.name;
    report.phase = c.phase;
    report.parts_done = c.parts_done;
    report.parts = c.parts;
    EXPECT_EQ(upload_line(report), c.line) << c.line;
  }
}

// The rate and the time left appear once bytes have moved for a few seconds, over the last
// stretch of the transfer.
TEST(ProgressAdapters, RateAndTimeLeftFollowTheBytesOnceAFewSecondsHavePassed) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = t0;
  std::vector<std::string> details;
  Report report = [&](const std::string&, const std::string&, std::optional<int>,
                      std::optional<std::string> detail) { details.push_back(detail.value_or("")); };
  const ApsProgress progress = download_callback(report, 0, 0, [&] { return now; });
  const std::int64_t total = 10 * 1048576;
  struct Step {
    seconds at;
    std::int64_t done;
    std::string detail;
  };
  const Step steps[] = {
      {seconds(0), 0, "0%, 0 B / 10.0 MB"},  // nothing moved: no rate
      {seconds(1), 1048576, "10%, 1.0 MB / 10.0 MB"},
      {seconds(3), 2 * 1048576, "20%, 2.0 MB / 10.0 MB"},  // 2 s of moving bytes: too early
      // 3 s since the first bytes: 2 MiB over 3 s.
      {seconds(4), 3 * 1048576, "30%, 3.0 MB / 10.0 MB \u00b7 682.7 KB/s \u00b7 11 s left"},
      // The link speeds up: the rate follows the last 5 s, not the whole transfer.
      {seconds(12), 8 * 1048576, "80%, 8.0 MB / 10.0 MB \u00b7 640.0 KB/s \u00b7 3 s left"},
      // Done: no time left to tell.
      {seconds(13), 10 * 1048576, "100%, 10.0 MB / 10.0 MB \u00b7 796.4 KB/s"},
  };
  for (const Step& s : steps) {
    now = t0 + s.at;
    details.clear();
    progress({.name = "a.ifc",
              .percent = static_cast<int>(s.done * 100 / total),
              .done = s.done,
              .total = total});
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0], s.detail) << s.at.count() << " s";
  }
}

TEST(ProgressAdapters, TimeLeftInWordsAPersonReadsAtAGlance) {
  const std::pair<int, std::string> cases[] = {
      {1, "1 s left"},           {59, "59 s left"},         {60, "1 min 00 s left"},
      {245, "4 min 05 s left"},  {3599, "59 min 59 s left"}, {3600, "1 h 0 min left"},
      {7800, "2 h 10 min left"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(time_left_text(std::chrono::seconds(s)), text);
}

// A window whose figures stand still says how long it has been waiting, changing each second.
TEST(ServedWindow, AStillWindowCountsTheSecondsItWaits) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> detail;
    milliseconds still;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, milliseconds(0), ""},
      {std::nullopt, milliseconds(999), ""},
      {std::nullopt, milliseconds(1000), "waiting 1 s"},
      {"0 B / 40.0 MB", milliseconds(1500), "0 B / 40.0 MB \u00b7 waiting 1 s"},
      {"0 B / 40.0 MB", milliseconds(2000), "0 B / 40.0 MB \u00b7 waiting 2 s"},
      {"", milliseconds(61000), "waiting 61 s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail_while_still(c.detail, c.still), c.shown) << c.still.count();
  }
}

}  // namespace
}  // namespace ferntide
