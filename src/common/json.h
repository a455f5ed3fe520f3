// The JSON type used everywhere: member order is part of several wire and file formats.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ferntide {

using Json = nlohmann::ordered_json;

// Pretty-printed file form: two-space indent, non-ASCII as lower-case \uXXXX escapes,
// one final line end.
std::string dump_pretty_ascii(const Json& value);

// `text` with the line ends of a file on this platform (CR LF on Windows, LF elsewhere) and
// one final line end.
std::string with_file_line_ends(std::string_view text);

// True for the values that fallback chains skip: absent/null, false, 0, "", [] and {}.
bool is_blank(const Json* value);
inline bool is_blank(const Json& value) { return is_blank(&value); }

// The member `key` of `object`; null when `object` is not an object or has no such member.
const Json& member_or_null(const Json& object, const std::string& key);

// A value as the text it stands for: strings as they are, anything else serialised.
std::string json_text(const Json& value);

}  // namespace ferntide

namespace ferntide {

// Thrown by parse_json_bounded for input nested deeper than its limit.
class JsonDepthError : public std::runtime_error {
 public:
  explicit JsonDepthError(int limit)
      : std::runtime_error("nesting deeper than " + std::to_string(limit) + " levels") {}
};

// Parses JSON text, refusing nesting deeper than `max_depth` before the reader
// sees it: copying and printing a value recurse, so hostile input must not reach them.
// Throws Json::parse_error for bad syntax (a UTF-8 byte-order mark included) and
// JsonDepthError for depth.
Json parse_json_bounded(std::string_view text, int max_depth = 256);

// Follows JSON text one character at a time and tells which characters belong to a string
// token (quotes included), so that a scan for structure skips what strings hold.
class JsonStringScan {
 public:
  // True when `c`, the text's next character, is part of a string token.
  bool inside(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return true;
    }
    in_string_ = c == '"';
    return in_string_;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace ferntide
