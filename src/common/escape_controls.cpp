// Control characters of outside text written out as escapes.
#include "common/escape_controls.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

namespace ferntide {

namespace {

// The code point of the two- or three-byte UTF-8 sequence at `at`, when it is one of those
// written as \uHHHH; 0 otherwise.
char32_t escaped_code_point(std::string_view text, size_t at, size_t& length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (byte(0) == 0xC2 && at + 1 < text.size() && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    length = 2;
    return byte(1);  // U+0080..U+009F
  }
  if (byte(0) == 0xD8 && at + 1 < text.size() && byte(1) == 0x9C) {
    length = 2;
    return 0x061C;  // Arabic letter mark
  }
  if (at + 2 >= text.size()) return 0;
  const char32_t code =
      ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if (byte(0) != 0xE2 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  const bool marks = code == 0x200E || code == 0x200F;
  const bool separators = code == 0x2028 || code == 0x2029;
  const bool embeddings = code >= 0x202A && code <= 0x202E;
  const bool isolates = code >= 0x2066 && code <= 0x2069;
  if (!marks && !separators && !embeddings && !isolates) return 0;
  length = 3;
  return code;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buffer[16];
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
        out += buffer;
      }
      ++i;
      continue;
    }
    size_t length = 0;
    if (c >= 0xC2) {
      if (const char32_t code = escaped_code_point(text, i, length)) {
        std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(code));
        out += buffer;
        i += length;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

namespace {

bool holds_right_to_left(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    const UCharDirection direction = u_charDirection(c);
    if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC ||
        direction == U_ARABIC_NUMBER) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string name_in_line(std::string_view name) {
  std::string shown = escape_controls(name);
  if (!holds_right_to_left(shown)) return shown;
  return "\u2068" + shown + "\u2069";
}

}  // namespace ferntide
