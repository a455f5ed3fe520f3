#include "settings/settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/text.h"

namespace ferntide::settings {

namespace fs = std::filesystem;

fs::path config_root() {
#if defined(_WIN32)
  fs::path root = env_dir_or("APPDATA", home_dir()) / "ferntide-autodesk";
#elif defined(__APPLE__)
  fs::path root = home_dir() / "Library" / "Application Support" / "ferntide-autodesk";
#else
  fs::path root = env_dir_or("XDG_CONFIG_HOME", home_dir() / ".config") / "ferntide-autodesk";
#endif
  // Saves that a killed process left half-done go on the first use; the directory is small.
  return private_root(root, [](const fs::path& dir) { remove_abandoned_temporaries(dir); });
}

fs::path settings_path() { return config_root() / "settings.json"; }

namespace {

// The JSON reader refuses a number too large for a double (1e400) outright, which
// would hide every other member. Such a number is read as the largest double instead,
// so only that member is affected.
std::string clamp_overflowing_numbers(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) ++end;
      std::string token = text.substr(i, end - i);
      double value = std::strtod(token.c_str(), nullptr);
      if (std::isinf(value)) token = value < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308";
      out += token;
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

Json read_settings() {
  const fs::path path = settings_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Json::object();
  try {
    Json value;
    try {
      value = parse_json_bounded(buffer.str());
    } catch (const Json::out_of_range&) {
      value = parse_json_bounded(clamp_overflowing_numbers(buffer.str()));
    }
    if (value.is_object()) return value;
  } catch (const std::exception&) {
    // Damaged content reads as empty settings; it is never a reason to fail.
  }
  return Json::object();
}

void write_settings(const Json& settings) {
  write_file_atomically(settings_path(), dump_pretty_ascii(settings));
}

namespace {

std::string client_id_text(const Json& settings) {
  auto it = settings.find("client_id");
  if (it == settings.end()) return {};
  if (it->is_string()) return trim_unicode(it->get_ref<const std::string&>());
  if (it->is_number_integer()) return it->dump();
  // No other kind of value is ever written; it names no client id.
  return {};
}

}  // namespace

std::string stored_client_id() { return client_id_text(read_settings()); }

std::string env_client_id() { return trim_unicode(env_value("APS_CLIENT_ID")); }

std::string load_client_id() {
  std::string from_env = env_client_id();
  if (!from_env.empty()) return from_env;
  return stored_client_id();
}

void save_client_id(const std::string& client_id) {
  Json settings = read_settings();
  settings["client_id"] = trim_unicode(client_id);
  write_settings(settings);
}

namespace {

std::optional<std::int64_t> convert_port(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = std::trunc(value.get<double>());
      if (!std::isfinite(d) || std::fabs(d) > 1e18) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      std::string text = trim_unicode(value.get_ref<const std::string&>());
      size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
      if (i == text.size()) return std::nullopt;
      std::int64_t result = 0;
      for (size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
        // Anything past six digits is out of range anyway; stop before overflow.
        if (result < 1000000000) result = result * 10 + (text[j] - '0');
      }
      return text[0] == '-' ? -result : result;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

int callback_port_from(const Json* value) {
  if (value == nullptr) return DEFAULT_CALLBACK_PORT;
  auto port = convert_port(*value);
  if (!port || *port < 1 || *port > 65535) return DEFAULT_CALLBACK_PORT;
  return static_cast<int>(*port);
}

int stored_callback_port() {
  Json settings = read_settings();
  auto it = settings.find("callback_port");
  return callback_port_from(it == settings.end() ? nullptr : &*it);
}

void save_callback_port(std::int64_t port) {
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("Callback port must be between 1 and 65535.");
  }
  Json settings = read_settings();
  settings["callback_port"] = port;
  write_settings(settings);
}

}  // namespace ferntide::settings
