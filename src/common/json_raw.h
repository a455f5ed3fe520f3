// JSON as written: a reader that takes lone surrogate escapes, the compact writer that gives
// them back, and the members of an object kept as the text they were written with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ferntide {

// Parses like parse_json_bounded, and also takes a lone UTF-16 surrogate escape such as
// "\ud800", which JSON's grammar allows and the JSON library refuses. The string then holds
// that surrogate in its three-byte generalized UTF-8 form (ED A0 80 for U+D800): no valid
// UTF-8 text contains those bytes, so it is never mistaken for a real character, and
// dump_compact writes it back as the escape it came from.
Json parse_json_lenient(std::string_view text, int max_depth = 256);

// Compact JSON, non-ASCII characters written as themselves. A surrogate held as above is
// written as its lower-case \udxxx escape; any other invalid UTF-8 byte as U+FFFD.
std::string dump_compact(const Json& value);

// `text` with each surrogate held as above replaced by U+FFFD.
std::string without_held_surrogates(std::string_view text);

// True when `text` is standard JSON (one value, white space around it allowed), however
// deeply nested, whatever the size of its numbers, lone surrogate escapes included.
// A UTF-8 byte-order mark or invalid UTF-8 makes it false.
bool is_json_text(std::string_view text);

// One member of an object as written.
struct RawMember {
  std::string key;         // decoded, as parse_json_lenient gives it
  std::string key_text;    // the key's string token, quotes included
  std::string value_text;  // the value's text, inner white space included
  size_t value_offset = 0; // where value_text starts in the object's text
};

// The members of `text` in the order written, duplicate keys included, when `text` is a
// JSON object (is_json_text); nullopt for anything else.
std::optional<std::vector<RawMember>> raw_object_members(std::string_view text);

// A value's JSON text laid out in the pretty-printed file form as a member at nesting
// `level` (1 for a member of the outermost object): two spaces per level, ": " after keys,
// "{}" and "[]" when empty, characters outside ASCII in strings as lower-case \uxxxx
// escapes. Numbers, literals and every other escape stay exactly as written, so text in
// that form already comes back unchanged. `value` must be valid (is_json_text).
std::string pretty_ascii_layout(std::string_view value, int level);

// True for a number written without fraction or exponent ("-12", "0").
bool is_integer_literal(std::string_view text);

}  // namespace ferntide
