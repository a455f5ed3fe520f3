// Fuzzes a save over arbitrary settings files. A file the reader takes, saved with a new port,
// keeps every other member's value, its members' order and the client id, and is then in a
// form that a further save leaves byte for byte; a file it does not take is kept as
// settings.json.bak. The values are judged by the JSON library's own event parser, not by
// the code under test.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "private_config.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using ferntide::Json;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_raw(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int unit_at(const std::string& t, size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (hex(t[k]) < 0) return -1;
    v = v * 16 + hex(t[k]);
  }
  return v;
}

bool json_number(const std::string& t) {
  size_t i = 0;
  auto digits = [&] {
    size_t s = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > s;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The text with what the JSON library refuses but JSON allows turned into plain strings of
// the same meaning: a lone surrogate escape into the text of its lower-case escape, a number
// beyond the range of a double into the text of its token. `lone` tells whether a lone
// surrogate was seen.
std::string library_readable(const std::string& t, bool& lone) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < t.size();) {
    if (in_string) {
      if (t[i] == '"') in_string = false;
      if (t[i] != '\\') {
        out += t[i++];
        continue;
      }
      int unit = unit_at(t, i);
      int low = unit >= 0xD800 && unit <= 0xDBFF ? unit_at(t, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(t, i, 12);
        i += 12;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        lone = true;
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\\\u%04x", unit);
        out += buffer;
        i += 6;
      } else {
        out.append(t, i, 2);
        i += 2;
      }
      continue;
    }
    if (t[i] == '"') in_string = true;
    if (t[i] == '-' || (t[i] >= '0' && t[i] <= '9')) {
      size_t end = i;
      while (end < t.size() && t[end] != '\0' && std::strchr("0123456789+-.eE", t[end])) ++end;
      std::string token = t.substr(i, end - i);
      // A number in a key's place stays as written: JSON has no such keys, so the text is
      // refused either way.
      size_t next = end;
      while (next < t.size() && t[next] != '\0' && std::strchr(" \t\r\n", t[next]) != nullptr) ++next;
      const bool key_place = next < t.size() && t[next] == ':';
      if (!key_place && json_number(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
        token = "\"number " + token + "\"";
      }
      out += token;
      i = end;
      continue;
    }
    out += t[i++];
  }
  return out;
}

// A tag and a text, appended: GCC 12 warns falsely (-Wrestrict) on "literal" + a temporary.
std::string tagged(char tag, const std::string& text) {
  std::string out(1, tag);
  out += text;
  return out;
}

// A tag, the text's length, ":" and the text.
std::string sized(char tag, const std::string& text) {
  std::string out = tagged(tag, std::to_string(text.size()));
  out += ':';
  out += text;
  return out;
}

// The value of each member of the outermost object as the library's events describe it
// (strings decoded, fractions and exponents as written); a key written twice keeps its
// first place and its last value.
class TopMembers : public nlohmann::json_sax<Json> {
 public:
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  bool object = false;

  bool null() override { return add("n"); }
  bool boolean(bool b) override { return add(b ? "t" : "f"); }
  bool number_integer(number_integer_t v) override { return add(tagged('i', std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override { return add(tagged('i', std::to_string(v))); }
  bool number_float(number_float_t, const string_t& s) override { return add(tagged('d', s)); }
  bool string(string_t& s) override { return add(sized('s', s)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object = true;
    add("{");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return add(sized('k', k));
    if (values.find(k) == values.end()) order.push_back(k);
    current_ = &values[k];
    current_->clear();
    return true;
  }
  bool end_object() override {
    --depth_;
    return add("}");
  }
  bool start_array(std::size_t) override {
    add("[");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return add("]");
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool add(const std::string& event) {
    if (depth_ >= 1 && current_ != nullptr) *current_ += event + ";";
    return true;
  }
  int depth_ = 0;
  std::string* current_ = nullptr;
};

// Members of a settings text, or false when it is no JSON object for the settings reader.
// `ambiguous`: a lone surrogate's stand-in text could also be written as such, so that two
// keys the reader keeps apart may look alike here.
bool top_members(const std::string& text, TopMembers& members, bool& ambiguous) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return false;  // the library would skip it
  bool lone = false;
  const std::string readable = library_readable(text, lone);
  ambiguous = lone && text.find("\\\\u") != std::string::npos;
  return Json::sax_parse(readable, &members) && members.object;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  use_private_config_dir("roundtrip");
  // The line that names a kept file would flood the fuzzer's output; the fuzzer itself
  // writes to the descriptor, not through this stream.
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace settings = ferntide::settings;
  const std::string original(reinterpret_cast<const char*>(data), size);
  const fs::path path = settings::settings_path();
  fs::path backup = path;
  backup += ".bak";
  std::error_code ignored;
  fs::remove(backup, ignored);
  write_raw(path, original);

  const std::string client_id = settings::stored_client_id();
  settings::save_callback_port(4321);
  const std::string saved = read_all(path);

  TopMembers before, after;
  bool ambiguous = false, ambiguous_after = false;
  const bool taken = top_members(original, before, ambiguous);
  FUZZ_CHECK(top_members(saved, after, ambiguous_after));
  FUZZ_CHECK(after.values["callback_port"] == "i4321;");
  if (!taken) {
    FUZZ_CHECK(after.order.size() == 1);
    FUZZ_CHECK(fs::exists(backup) == !original.empty());
    if (!original.empty()) FUZZ_CHECK(read_all(backup) == original);
    return 0;
  }
  FUZZ_CHECK(!fs::exists(backup));
  FUZZ_CHECK(settings::stored_client_id() == client_id);
  if (!ambiguous) {
    std::vector<std::string> expected_order = before.order;
    if (before.values.find("callback_port") == before.values.end()) {
      expected_order.push_back("callback_port");
    }
    FUZZ_CHECK(after.order == expected_order);
    for (const auto& [key, value] : before.values) {
      if (key != "callback_port") FUZZ_CHECK(after.values[key] == value);
    }
  }

  // The saved file is in the file form already: another save changes nothing.
  settings::save_callback_port(4321);
  FUZZ_CHECK(read_all(path) == saved);
  FUZZ_CHECK(!fs::exists(backup));
  return 0;
}
