#include "common/format_bytes.h"

#include <gtest/gtest.h>

#include <utility>

namespace ferntide {
namespace {

TEST(FormatBytes, Table) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},
      {1048524, "1023.9 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {10485760, "10.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1024.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(ProgressDetail, Table) {
  using O = std::optional<std::int64_t>;
  struct Case {
    std::optional<int> percent;
    O done, total;
    const char* text;
  } cases[] = {
      {45, 4718592, 10485760, "45%, 4.5 MB / 10.0 MB"},
      {std::nullopt, 2048, std::nullopt, "2.0 KB"},
      {std::nullopt, 2048, 0, "2.0 KB"},
      {100, 0, 0, "100%, 0 B"},
      {0, 0, 5242880, "0%, 0 B / 5.0 MB"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {7, std::nullopt, 100, "7%"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_detail(c.percent, c.done, c.total), c.text);
}

}  // namespace
}  // namespace ferntide
