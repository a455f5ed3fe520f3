#include "connector/metadata.h"

#include <gtest/gtest.h>

namespace ferntide {
namespace {

TEST(BuildMetadata, MembersPresentOnlyUnderTheirConditionsInOrder) {
  EXPECT_EQ(build_metadata(3, "2024-01-02T03:04:05.000Z", "Ann").dump(),
            R"({"revision":"v3","date":"2024-01-02T03:04:05.000Z","author":"Ann"})");
  EXPECT_EQ(build_metadata(0, "", nullptr).dump(), R"({"revision":"v0"})");
  EXPECT_EQ(build_metadata(nullptr, nullptr, nullptr).dump(), "{}");
  EXPECT_EQ(build_metadata(2.0, 5, "").dump(), R"({"revision":"v2"})");
  EXPECT_EQ(build_metadata("7", nullptr, nullptr).dump(), R"({"revision":"v7"})");
}

TEST(BuildMetadata, ReadsTheVersionMembersOfItemAndVersionRecords) {
  ItemRecord item;
  item.version_number = 4;
  item.last_modified_user_name = "Bo";
  EXPECT_EQ(build_metadata(item).dump(), R"({"revision":"v4","author":"Bo"})");
  const VersionRecord version{"urn:i", "urn:v", "a.ifc", 1, "2024-05-06T07:08:09.000Z", nullptr};
  EXPECT_EQ(build_metadata(version).dump(), R"({"revision":"v1","date":"2024-05-06T07:08:09.000Z"})");
}

}  // namespace
}  // namespace ferntide
