#include "common/json_raw.h"

#include <gtest/gtest.h>

namespace ferntide {
namespace {

TEST(JsonRaw, HeldSurrogatesAreWrittenAsEscapesAndOtherBadBytesAsReplacements) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xED\xA0\x80", "\"\\ud800\""},
      {"a\xED\xBF\xBFz", "\"a\\udfffz\""},
      {"a\xff\xED\xA0\x80" "b", "\"a\uFFFD\\ud800b\""},
      // A truncated sequence before a held surrogate is replaced, the surrogate kept.
      {"\xC3\xED\xAF\xBF", "\"\uFFFD\\udbff\""},
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},  // U+D7FF is a real character
      {"quote \" \x01 \xED\xA0\x80", "\"quote \\\" \\u0001 \\ud800\""},
  };
  for (const auto& [held, written] : cases) {
    EXPECT_EQ(dump_compact(Json(held)), written) << written;
    EXPECT_EQ(dump_compact(Json{{held, Json::array({held})}}), "{" + written + ":[" + written + "]}");
  }
}

TEST(JsonRaw, LenientReadingHoldsLoneSurrogatesAndNothingElseChanges) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("\uDC00\uD83C\uDFD7")", "\xED\xB0\x80\U0001F3D7"},
      {R"("\ud800\ud800\udc00")", "\xED\xA0\x80\U00010000"},
      // The characters that carry the surrogates through the JSON library stay themselves.
      {"\"\\ufdd0\\ue000 \xEF\xB7\x90\xEE\x80\x80 \\ud800\"", "\uFDD0\uE000 \uFDD0\uE000 \xED\xA0\x80"},
  };
  for (const auto& [text, held] : cases) {
    EXPECT_EQ(parse_json_lenient(text), Json(held)) << text;
    EXPECT_EQ(parse_json_lenient("{" + text + ":1}").begin().key(), held) << text;
  }
  // A fault is placed where the caller's text has it, not where the rewritten text does.
  try {
    parse_json_lenient(R"({"a":"\ud800\ud800\ud800",})");
    ADD_FAILURE();
  } catch (const Json::parse_error& e) {
    EXPECT_EQ(e.byte, 27u);
  }
}

TEST(JsonRaw, JsonTextIsJudgedByTheGrammarAlone) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(5000, '[') + std::string(5000, ']'), true},
      {R"({"a": [1e400, -1E+999, 123456789012345678901234567890]})", true},
      {R"(["\ud800", "\udc00"])", true},
      {" {} ", true},
      {"01e999", false},
      {"1.e999", false},
      {"[1e400 2]", false},
      {"\xEF\xBB\xBF{}", false},
      {"\"\xff\"", false},
      {"{} {}", false},
      {"", false},
      {std::string("[\0]", 3), false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_json_text(text), valid) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace ferntide
