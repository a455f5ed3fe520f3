#include "connector/cache_file_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error.h"

namespace ferntide {
namespace {

TEST(CacheFileName, RefusesAnythingButOneSafeComponent) {
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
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

TEST(ChooseCacheFileName, TakesTheFirstNonBlankTextAndRefusesAnythingElse) {
  const Json blank = "", item_name = "Tower.ifc", fallback = "fallback.ifc", number = 5;
  EXPECT_EQ(choose_cache_file_name({&blank, &item_name, &fallback}), "Tower.ifc");
  EXPECT_EQ(choose_cache_file_name({nullptr, &blank, &fallback}), "fallback.ifc");
  const Json unsafe = "../x.ifc";
  const auto refusal = [](const std::function<void()>& choose) -> std::string {
    try {
      choose();
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      return e.message;
    }
    return "no failure";
  };
  EXPECT_EQ(refusal([&] { choose_cache_file_name({&number, &fallback}); }),
            "Cannot use 5 as a file name in the cache: it is not text.");
  EXPECT_EQ(refusal([&] { choose_cache_file_name({&blank, nullptr}); }),
            "Cannot use nothing as a file name in the cache: it is not text.");
  // The name is held to the file-name rule; chosen_name alone is not.
  EXPECT_THROW(choose_cache_file_name({&unsafe}), RpcError);
  EXPECT_EQ(chosen_name({&unsafe}), "../x.ifc");
}

}  // namespace
}  // namespace ferntide
