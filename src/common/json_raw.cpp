#include "common/json_raw.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferntide {

namespace {

// The code unit of the \uXXXX escape at `at` (the backslash), or -1.
int escape_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  // An unsigned target takes no sign, so all four must be hex digits.
  unsigned unit = 0;
  const char* digits = text.data() + at + 2;
  const auto [stop, error] = std::from_chars(digits, digits + 4, unit, 16);
  return error == std::errc() && stop == digits + 4 ? static_cast<int>(unit) : -1;
}

std::string lower_escape(unsigned unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit & 0xFFFFu);
  return buffer;
}

// Three-byte UTF-8 form of a BMP code point, surrogates included (generalized UTF-8).
std::string three_byte_form(unsigned code) {
  std::string out(3, '\0');
  out[0] = static_cast<char>(0xE0 | (code >> 12));
  out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (code & 0x3F));
  return out;
}

// A lone surrogate is carried through the JSON library as a marker pair: the noncharacter
// U+FDD0, then a private-use character U+E000 + (surrogate - U+D800). A real U+FDD0 is
// doubled, so the marking cannot collide with any text.
constexpr unsigned MARK = 0xFDD0;
const std::string MARK_BYTES = three_byte_form(MARK);

enum class LoneSurrogates {
  mark,     // as the marker pair above, undone after parsing
  replace,  // as U+FFFD, same length, for validating and for fault positions
};

// `text` with each lone surrogate escape inside its strings rewritten; nullopt when it has none.
std::optional<std::string> rewrite_lone_surrogates(std::string_view text, LoneSurrogates how) {
  if (text.find("\\ud") == std::string_view::npos && text.find("\\uD") == std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() + 16);
  bool found = false;
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      const int unit = escape_unit(text, i);
      if (unit < 0) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escape_unit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        found = true;
        if (how == LoneSurrogates::replace) {
          out += "\\ufffd";
        } else {
          out += lower_escape(MARK) + lower_escape(0xE000 + (unit - 0xD800));
        }
      } else if (how == LoneSurrogates::mark && static_cast<unsigned>(unit) == MARK) {
        out += lower_escape(MARK) + lower_escape(MARK);
      } else {
        out.append(text.substr(i, 6));
      }
      i += 6;
    } else if (how == LoneSurrogates::mark && text.compare(i, 3, MARK_BYTES) == 0) {
      out += MARK_BYTES + MARK_BYTES;
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  if (!found) return std::nullopt;
  return out;
}

std::string unmark_string(const std::string& s) {
  if (s.find(MARK_BYTES) == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, MARK_BYTES) != 0 || i + 6 > s.size()) {
      out += s[i++];
      continue;
    }
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + 3 + k]); };
    const unsigned next = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (next == MARK) {
      out += MARK_BYTES;
    } else {
      out += three_byte_form(0xD800 + (next - 0xE000));
    }
    i += 6;
  }
  return out;
}

void unmark(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.find(MARK_BYTES) != std::string::npos) text = unmark_string(text);
  } else if (value.is_array()) {
    for (auto& element : value) unmark(element);
  } else if (value.is_object()) {
    bool keys_marked = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      unmark(it.value());
      if (it.key().find(MARK_BYTES) != std::string::npos) keys_marked = true;
    }
    if (keys_marked) {
      Json rebuilt = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        rebuilt.emplace(unmark_string(it.key()), std::move(it.value()));
      }
      value = std::move(rebuilt);
    }
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The library refuses a number beyond the range of a double (1e400), which would hide
// the validity of everything after it; for validation it counts as any other number.
std::string clamp_overflowing_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  JsonStringScan strings;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (strings.inside(c)) {
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr &&
             text[end] != '\0') {
        ++end;
      }
      std::string token(text.substr(i, end - i));
      if (is_json_number(token) && std::isinf(std::strtod(token.c_str(), nullptr))) token = "0";
      out += token;
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Accepts every event: only the verdict of the library's own syntax check counts. The
// library's event parser keeps its nesting on a heap stack, so depth costs no recursion.
class ValidatingSax : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_structural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// End of the token at `pos` of valid JSON text: a structural character, a string, or a
// number or literal.
size_t token_end(std::string_view text, size_t pos) {
  if (is_structural(text[pos])) return pos + 1;
  if (text[pos] == '"') {
    size_t i = pos + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  size_t i = pos;
  while (i < text.size() && !is_space(text[i]) && !is_structural(text[i])) ++i;
  return i;
}

// End of the whole value at `pos` of valid JSON text.
size_t value_end(std::string_view text, size_t pos) {
  size_t depth = 0;
  do {
    const char c = text[pos];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    pos = token_end(text, pos);
    if (depth > 0) pos = skip_space(text, pos);
  } while (depth > 0);
  return pos;
}

// A string token of valid JSON in the file form: raw non-ASCII characters and escapes of
// non-ASCII units become lower-case \uxxxx escapes; everything else stays as written.
void append_ascii_string(std::string_view token, std::string& out) {
  for (size_t i = 0; i < token.size();) {
    const auto byte = static_cast<unsigned char>(token[i]);
    if (byte == '\\') {
      const int unit = escape_unit(token, i);
      if (unit >= 0x80) {
        out += lower_escape(static_cast<unsigned>(unit));
        i += 6;
      } else {
        const size_t length = unit >= 0 ? 6 : 2;
        out.append(token.substr(i, length));
        i += length;
      }
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    unsigned code = byte & (length == 4 ? 0x07u : length == 3 ? 0x0Fu : 0x1Fu);
    for (size_t k = 1; k < length && i + k < token.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(token[i + k]) & 0x3Fu);
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out += lower_escape(0xD800 + (code >> 10));
      out += lower_escape(0xDC00 + (code & 0x3FF));
    } else {
      out += lower_escape(code);
    }
    i += length;
  }
}

void new_line(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// A held surrogate's bytes: ED A0..BF 80..BF.
bool is_held_surrogate(const std::string& s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
         (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

void append_compact_string(const std::string& s, std::string& out) {
  const auto append_piece = [&out](const std::string& piece) {
    const std::string quoted = Json(piece).dump(-1, ' ', false, Json::error_handler_t::replace);
    out.append(quoted, 1, quoted.size() - 2);
  };
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    if (!is_held_surrogate(s, i)) {
      ++i;
      continue;
    }
    append_piece(s.substr(start, i - start));
    out += lower_escape(0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(s[i + 2]) & 0x3Fu));
    i += 3;
    start = i;
  }
  append_piece(s.substr(start));
  out += '"';
}

void append_compact(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ',';
      append_compact_string(it.key(), out);
      out += ':';
      append_compact(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ',';
      append_compact(*it, out);
    }
    out += ']';
  } else if (value.is_string()) {
    append_compact_string(value.get_ref<const std::string&>(), out);
  } else {
    out += value.dump();
  }
}

}  // namespace

Json parse_json_lenient(std::string_view text, int max_depth) {
  const std::optional<std::string> marked = rewrite_lone_surrogates(text, LoneSurrogates::mark);
  if (!marked) return parse_json_bounded(text, max_depth);
  Json value;
  try {
    value = parse_json_bounded(*marked, max_depth);
  } catch (const Json::parse_error&) {
    // Name the fault where the caller's text has it: the same text with each lone
    // surrogate as U+FFFD keeps every position and fails at the same place.
    parse_json_bounded(*rewrite_lone_surrogates(text, LoneSurrogates::replace), max_depth);
    throw;
  }
  unmark(value);
  return value;
}

std::string dump_compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::type_error&) {
    // Invalid UTF-8 somewhere: a held surrogate, or bytes from outside that are not text.
  }
  std::string out;
  append_compact(value, out);
  return out;
}

std::string without_held_surrogates(std::string_view text) {
  const std::string s(text);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (is_held_surrogate(s, i)) {
      out += "\xEF\xBF\xBD";
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool is_json_text(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  const std::optional<std::string> replaced = rewrite_lone_surrogates(text, LoneSurrogates::replace);
  const std::string checked = clamp_overflowing_numbers(replaced ? std::string_view(*replaced) : text);
  ValidatingSax sax;
  return Json::sax_parse(checked, &sax, Json::input_format_t::json, /*strict=*/true);
}

std::optional<std::vector<RawMember>> raw_object_members(std::string_view text) {
  if (!is_json_text(text)) return std::nullopt;
  size_t pos = skip_space(text, 0);
  if (text[pos] != '{') return std::nullopt;
  std::vector<RawMember> members;
  pos = skip_space(text, pos + 1);
  while (text[pos] != '}') {
    RawMember member;
    const size_t key_end = token_end(text, pos);
    member.key_text = std::string(text.substr(pos, key_end - pos));
    member.key = parse_json_lenient(member.key_text).get<std::string>();
    pos = skip_space(text, key_end) + 1;  // past the colon
    pos = skip_space(text, pos);
    const size_t end = value_end(text, pos);
    member.value_offset = pos;
    member.value_text = std::string(text.substr(pos, end - pos));
    members.push_back(std::move(member));
    pos = skip_space(text, end);
    if (text[pos] == ',') pos = skip_space(text, pos + 1);
  }
  return members;
}

std::string pretty_ascii_layout(std::string_view value, int level) {
  std::string out;
  out.reserve(value.size() + 16);
  int depth = level;
  size_t pos = skip_space(value, 0);
  while (pos < value.size()) {
    const size_t end = token_end(value, pos);
    const char c = value[pos];
    if (c == '{' || c == '[') {
      const size_t next = skip_space(value, end);
      if (next < value.size() && (value[next] == '}' || value[next] == ']')) {
        out += c;
        out += value[next];
        pos = skip_space(value, next + 1);
        continue;
      }
      out += c;
      new_line(out, ++depth);
    } else if (c == '}' || c == ']') {
      new_line(out, --depth);
      out += c;
    } else if (c == ',') {
      out += ',';
      new_line(out, depth);
    } else if (c == ':') {
      out += ": ";
    } else if (c == '"') {
      append_ascii_string(value.substr(pos, end - pos), out);
    } else {
      out.append(value.substr(pos, end - pos));
    }
    pos = skip_space(value, end);
  }
  return out;
}

bool is_integer_literal(std::string_view text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace ferntide
