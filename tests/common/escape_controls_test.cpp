// Outside text made safe for standard error, answers and dialogs.
#include "common/escape_controls.h"

#include "common/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace ferntide {
namespace {

TEST(EscapeControls, WritesOutEveryControlCharacterAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"access_denied", "access_denied"},
      {"x\nforged line", "x\\nforged line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"del\x7f", "del\\x7F"},
      {"C1 \xC2\x85 next line", "C1 \\u0085 next line"},
      {"\xE2\x80\xAEtxt.exe", "\\u202Etxt.exe"},              // right-to-left override
      {"\xE2\x81\xA6isolate\xE2\x81\xA9", "\\u2066isolate\\u2069"},
      {"line\xE2\x80\xA8sep", "line\\u2028sep"},
      {"Fa\xC3\xA7" "ade \xC3\x89tudes \xE2\x80\x94 \xE2\x82\xAC", "Fa\xC3\xA7" "ade \xC3\x89tudes \xE2\x80\x94 \xE2\x82\xAC"},
      {"C:\\Users\\a", "C:\\Users\\a"},                        // a backslash is no control
      {"\xFF\xFE bytes", "\xFF\xFE bytes"},                    // invalid UTF-8 is left alone
      {"cut \xE2\x80", "cut \xE2\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escape_controls(c.text), c.escaped);
  }
}

// A forged line on standard error would read as the connector's own.
TEST(EscapeControls, EveryDiagnosticLineStaysOneLine) {
  ::testing::internal::CaptureStderr();
  diag("pull_models[0] skipped: x\nHandler 'pull' raised: forged");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pull_models[0] skipped: x\\nHandler 'pull' raised: forged\n");
}

}  // namespace
}  // namespace ferntide
