#include "common/json.h"

namespace ferntide {

std::string dump_pretty_ascii(const Json& value) {
  return with_file_line_ends(value.dump(2, ' ', /*ensure_ascii=*/true));
}

std::string with_file_line_ends(std::string_view text) {
#ifdef _WIN32
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf + "\r\n";
#else
  return std::string(text) + "\n";
#endif
}

const Json& member_or_null(const Json& object, const std::string& key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string json_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

bool is_blank(const Json* value) {
  if (value == nullptr) return true;
  switch (value->type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value->get<bool>();
    case Json::value_t::number_integer:
      return value->get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value->get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value->get<double>() == 0.0;
    case Json::value_t::string:
      return value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value->empty();
    default:
      return false;
  }
}

}  // namespace ferntide

namespace ferntide {

Json parse_json_bounded(std::string_view text, int max_depth) {
  int depth = 0;
  JsonStringScan strings;
  for (char c : text) {
    if (strings.inside(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > max_depth) throw JsonDepthError(max_depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // The reader would skip a byte-order mark silently; it is not JSON.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw Json::parse_error::create(101, 1, "a byte-order mark is not JSON", nullptr);
  }
  return Json::parse(text);
}

}  // namespace ferntide
