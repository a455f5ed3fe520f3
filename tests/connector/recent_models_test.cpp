// The recent models' file: newest first, one record per item, a bounded list, and a missing or
// damaged file or record read as nothing rather than a failure.
#include "connector/recent_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

// Builds a record with hub "h", name item + ".ifc" and a fixed two-level location; only item, time
// and project vary, and project defaults to "p".
RecentModel model(const std::string& item, const std::string& at, const std::string& project = "p") {
  return {"h", project, item, item + ".ifc", {"Harbour", "Models"}, at};
}

// Reduces a list to its item ids in order, so a whole read can be checked with one EXPECT_EQ.
std::vector<std::string> items(const std::vector<RecentModel>& models) {
  std::vector<std::string> out;
  for (const RecentModel& m : models) out.push_back(m.item_id);
  return out;
}

void write(const fs::path& file, const std::string& text) {
  // Binary mode writes the text byte for byte with no newline translation, so each damaged case
  // reaches the reader exactly as written.
  std::ofstream(file, std::ios::binary) << text;
}

TEST(RecentModels, NewestFirstOneRecordPerItemAndTheOldestDropped) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "recent-models.json";
  note_recent_model(file, model("a", "2026-12-01T10:00:00Z"));
  note_recent_model(file, model("b", "2026-12-02T10:00:00Z"));
  // The same item in another project is another model.
  note_recent_model(file, model("a", "2026-12-03T10:00:00Z", "q"));
  // Noting "a" in project "p" a second time replaces its first record rather than adding one, and
  // moves it to the front.
  note_recent_model(file, model("a", "2026-12-04T10:00:00Z"));
  const std::vector<RecentModel> read = read_recent_models(file);
  // Traced: a/p at 12-04, then a/q at 12-03, then b at 12-02; the 12-01 record for a/p is gone,
  // leaving three.
  EXPECT_EQ(items(read), (std::vector<std::string>{"a", "a", "b"}));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].project_id, "p");
  EXPECT_EQ(read[0].pulled_at, "2026-12-04T10:00:00Z");
  EXPECT_EQ(read[0].location, (std::vector<std::string>{"Harbour", "Models"}));
  EXPECT_EQ(read[1].project_id, "q");

  // Five more notes than the bound, each with a later seconds field (10 + i), so every earlier
  // record falls off the end.
  for (size_t i = 0; i < RECENT_MODELS_KEPT + 5; ++i) {
    // Built piece by piece: GCC 12's release build warns falsely on "literal" + string.
    std::string id = "m";
    id += std::to_string(i);
    std::string at = "2026-12-10T10:00:";
    at += std::to_string(10 + i);
    at += 'Z';
    note_recent_model(file, model(id, at));
  }
  const std::vector<RecentModel> bounded = read_recent_models(file);
  ASSERT_EQ(bounded.size(), RECENT_MODELS_KEPT);
  std::string newest = "m";
  // The last loop index is RECENT_MODELS_KEPT + 4, so that id was noted last and must lead the
  // list.
  newest += std::to_string(RECENT_MODELS_KEPT + 4);
  EXPECT_EQ(bounded.front().item_id, newest);
}

TEST(RecentModels, AMissingOrDamagedFileReadsAsNoneAndBadRecordsArePassedOver) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "recent-models.json";
  // Nothing has been written to the file yet, so this covers the missing-file case.
  EXPECT_TRUE(read_recent_models(file).empty());
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> items;
  };
  const std::string good =
      R"({"hub_id":"h","project_id":"p","item_id":"ok","name":"ok.ifc","pulled_at":"2026-12-01T00:00:00Z"})";
  // Each case pairs file text with the item ids expected to survive it; only the last case keeps a
  // record, the well-formed "ok".
  const Case cases[] = {
      {"cut off", R"({"models":[)" + good, {}},
      {"not an object", "[1,2]", {}},
      {"models not a list", R"({"models":{}})", {}},
      {"empty", "", {}},
      {"a record without its item, one with a number for a name, one not an object",
       R"({"models":[{"hub_id":"h","project_id":"p","name":"x","pulled_at":"t"},)"
       R"({"hub_id":"h","project_id":"p","item_id":"n","name":7,"pulled_at":"t"},)"
       R"("text",)" + good + "]}",
       {"ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(file, c.text);
    EXPECT_EQ(items(read_recent_models(file)), c.items);
    // A damaged file does not stop the next pull from being noted.
    note_recent_model(file, model("new", "2026-12-18T00:00:00Z"));
    const std::vector<RecentModel> after = read_recent_models(file);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().item_id, "new");
    // Each case gains exactly the one new record, so nothing the reader rejected is written back
    // or counted.
    EXPECT_EQ(after.size(), c.items.size() + 1);
  }
}

}  // namespace
}  // namespace ferntide
