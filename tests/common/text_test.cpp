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

TEST(Text, NamesInAnyNormalisationFormAreTheSameName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Fac\u0327ade.ifc", "Fa\u00e7ade.ifc"},   // c + combining cedilla
      {"A\u030angstr\u00f6m", "\u00c5ngstr\u00f6m"},  // A + ring above
      {"\u1100\u1161", "\uac00"},                       // Hangul jamo compose
      {"Fa\u00e7ade.ifc", "Fa\u00e7ade.ifc"},    // already composed: unchanged
      {"plain.ifc", "plain.ifc"},
  };
  for (const auto& [text, composed] : cases) EXPECT_EQ(nfc(text), composed) << text;
  EXPECT_EQ(name_key("FAC\u0327ADE.IFC"), name_key("fa\u00e7ade.ifc"));
  EXPECT_NE(name_key("STRASSE"), name_key("stra\u00dfe"));  // lower-cased, not folded
  // Bytes that are not UTF-8 stay as they are.
  EXPECT_EQ(nfc(std::string("c\xcc")), std::string("c\xcc"));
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
