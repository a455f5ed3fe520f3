#include "common/text.h"

#include "common/file_names.h"

#include <gtest/gtest.h>

namespace ferntide {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceButNotOtherCharacters) {
  EXPECT_EQ(trim_unicode(" \t\u00a0\u3000abc\u2003\r\n"), "abc");
  EXPECT_EQ(trim_unicode("\u200babc"), "\u200babc");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode("  "), "");
  EXPECT_EQ(trim_unicode(std::string(" \xff ")), "\xff");
}

TEST(Text, DecimalDigitsReadsOnlyPlainDigitsThatFit) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},        {"0042", 42},         {"18446744073709551615", UINT64_MAX},
      {"", {}},        {"+1", {}},           {"-1", {}},
      {" 1", {}},      {"1 ", {}},           {"1a", {}},
      {"0x1", {}},     {"\xd9\xa1", {}},      {"18446744073709551616", {}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(decimal_digits(text), value) << text;
}

TEST(Text, LowerAndFoldFollowUnicodeRules) {
  EXPECT_EQ(unicode_lower("STRASSE"), "strasse");
  EXPECT_NE(unicode_lower("STRASSE"), unicode_lower("straße"));
  EXPECT_EQ(unicode_casefold("STRASSE"), unicode_casefold("straße"));
  EXPECT_EQ(unicode_lower("PLAN.IFCFED"), "plan.ifcfed");
}

TEST(Text, IfcfedSuffixInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"Site.ifcfed", true},  {"SITE.IFCFED", true},   {"Ş.IfcFed", true},
      {".ifcfed", true},      {"Site.ifcfed ", false}, {"Site.ifc", false},
      {"Site.ifcfed.bak", false}, {"Siteifcfed", false}, {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(has_ifcfed_suffix(name), expected) << name;
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("é€𝄞"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\uFFFDb");
}

}  // namespace
}  // namespace ferntide
