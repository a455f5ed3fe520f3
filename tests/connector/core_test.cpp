#include "connector/core.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/error.h"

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

void expect_rpc_error(const std::function<void()>& f, int code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no failure; expected " << message;
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, message);
  }
}

TEST(RequestChecks, RequireStringRefusesEverythingButTextWithALetter) {
  const Json object = Json::parse(
      R"({"empty":"","spaces":"  \t","nbsp":"\u00a0\u3000","num":12,"nul":null,"ok":" a "})");
  for (const char* key : {"empty", "spaces", "nbsp", "num", "nul", "absent"}) {
    expect_rpc_error([&] { require_string(object, key); }, JSONRPC_INVALID_PARAMS,
                     std::string("Missing required string field '") + key + "'.");
  }
  EXPECT_EQ(require_string(object, "ok"), " a ");
}

TEST(RequestChecks, ObjectAndArrayShapes) {
  expect_rpc_error([] { require_object(Json::array(), "params"); }, JSONRPC_INVALID_PARAMS,
                   "'params' must be a JSON object.");
  expect_rpc_error([] { require_object(std::nullopt, "params"); }, JSONRPC_INVALID_PARAMS,
                   "'params' must be a JSON object.");
  expect_rpc_error([] { require_array(Json::object(), "params"); }, JSONRPC_INVALID_PARAMS,
                   "'params' must be a JSON array.");
  expect_rpc_error([] { require_array(std::nullopt, "params"); }, JSONRPC_INVALID_PARAMS,
                   "'params' must be a JSON array.");
  EXPECT_TRUE(require_array(Json::array(), "params").empty());
}

TEST(BuildMetadata, MembersPresentOnlyUnderTheirConditionsInOrder) {
  EXPECT_EQ(build_metadata(Json::parse(R"({"last_modified_user_name":"Ann",
      "last_modified_time_utc":"2024-01-02T03:04:05.000Z","version_number":3})"))
                .dump(),
            R"({"revision":"v3","date":"2024-01-02T03:04:05.000Z","author":"Ann"})");
  EXPECT_EQ(build_metadata(Json::parse(
                R"({"version_number":0,"last_modified_time_utc":"","last_modified_user_name":null})"))
                .dump(),
            R"({"revision":"v0"})");
  EXPECT_EQ(build_metadata(Json::parse(R"({"version_number":null})")).dump(), "{}");
}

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

TEST(CacheFileName, RefusesAnythingButOneSafeComponent) {
  for (const std::string bad : {std::string(""), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("../x.ifc"), std::string("/abs.ifc"),
                                std::string("a\0b.ifc", 7), std::string("bad\xff.ifc")}) {
    EXPECT_THROW(check_cache_file_name(bad), RpcError) << bad;
    try {
      check_cache_file_name(bad);
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    }
  }
  for (const std::string good : {"site.ifcfed", "Straße ü.ifc", "...", ".hidden", "a b"}) {
    EXPECT_EQ(check_cache_file_name(good), good);
  }
}

TEST(FirstNonBlank, SkipsEveryEmptyKind) {
  const Json values = Json::parse(R"([null,false,0,0.0,"",[],{},"x"])");
  const Json* found = first_non_blank({&values[0], &values[1], &values[2], &values[3], &values[4],
                                       &values[5], &values[6], nullptr, &values[7]});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, "x");
  const Json zero_string = "0", t = true;
  EXPECT_EQ(first_non_blank({&zero_string}), &zero_string);
  EXPECT_EQ(first_non_blank({&t}), &t);
  EXPECT_EQ(first_non_blank({&values[0]}), nullptr);
}

}  // namespace
}  // namespace ferntide
