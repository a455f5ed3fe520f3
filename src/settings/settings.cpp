#include "settings/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_raw.h"
#include "common/paths.h"
#include "common/text.h"

namespace ferntide::settings {

namespace fs = std::filesystem;

fs::path config_root() {
  // Saves that a killed process left half-done go on the first use; the directory is small.
  return private_root(user_config_dir(),
                      [](const fs::path& dir) { remove_abandoned_temporaries(dir); });
}

fs::path settings_path() { return config_root() / "settings.json"; }

namespace {

// The file as found. Each member keeps the text it was written with, so that members the
// connector only carries survive a save whatever they hold: nesting deeper than the reader
// goes, lone surrogate escapes, numbers no double can hold.
struct SettingsFile {
  bool read_failed = false;  // present, but its bytes could not be read
  bool readable = true;      // false: present, but not a JSON object
  std::string content;       // the bytes of a file that is not a JSON object
  // One per key, as the JSON library reads a key written twice: the first place, the last value.
  std::vector<RawMember> members;
};

SettingsFile load_settings_file() {
  SettingsFile file;
  const fs::path path = settings_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return file;
  std::ifstream in(path, std::ios::binary);
  std::string content;
  char chunk[16384];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    content.append(chunk, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  // A file that cannot be opened or read (a directory, no permission) is not replaced unseen.
  if (!in.is_open() || in.bad()) {
    file.read_failed = true;
    file.readable = false;
    return file;
  }
  std::optional<std::vector<RawMember>> members = raw_object_members(content);
  if (!members) {
    file.readable = false;
    file.content = std::move(content);
    return file;
  }
  for (RawMember& member : *members) {
    auto same = std::find_if(file.members.begin(), file.members.end(),
                             [&](const RawMember& m) { return m.key == member.key; });
    if (same == file.members.end()) {
      file.members.push_back(std::move(member));
    } else {
      same->value_text = std::move(member.value_text);
    }
  }
  return file;
}

const RawMember* find_member(const SettingsFile& file, std::string_view key) {
  for (const RawMember& member : file.members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

// The value of a member the connector reads; none when it is nested deeper than the
// reader goes or is a number beyond the range of a double.
std::optional<Json> member_value(const RawMember& member) {
  try {
    return parse_json_lenient(member.value_text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string settings_text(const std::vector<RawMember>& members) {
  std::string text = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    text += i == 0 ? "\n  " : ",\n  ";
    text += pretty_ascii_layout(members[i].key_text, 1);
    text += ": ";
    text += pretty_ascii_layout(members[i].value_text, 1);
  }
  text += members.empty() ? "}" : "\n}";
  return with_file_line_ends(text);
}

// A save replaces the file; content that was not settings is kept beside it first, since it
// may be the user's own work with one typo in it.
void keep_unreadable_content(const fs::path& path, const std::string& content) {
  fs::path backup = path;
  backup += ".bak";
  write_file_atomically(backup, content);
  std::cerr << "The settings file " << path.string()
            << " is not a JSON object; its old content is kept in " << backup.string() << '\n';
  std::cerr.flush();
}

}  // namespace

Json read_settings() {
  Json settings = Json::object();
  for (const RawMember& member : load_settings_file().members) {
    if (std::optional<Json> value = member_value(member)) settings[member.key] = std::move(*value);
  }
  return settings;
}

void save_members(const Json& changes) {
  const fs::path path = settings_path();
  SettingsFile file = load_settings_file();
  if (file.read_failed) {
    // Replacing a file that could not be read would lose it unseen.
    throw fs::filesystem_error("Cannot read the settings file before saving", path,
                               std::make_error_code(std::errc::io_error));
  }
  if (!file.readable && !file.content.empty()) keep_unreadable_content(path, file.content);
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const std::string text = it.value().dump(-1, ' ', true);
    auto same = std::find_if(file.members.begin(), file.members.end(),
                             [&](const RawMember& m) { return m.key == it.key(); });
    if (same != file.members.end()) {
      same->value_text = text;
    } else {
      RawMember member;
      member.key = it.key();
      member.key_text = Json(it.key()).dump(-1, ' ', true);
      member.value_text = text;
      file.members.push_back(std::move(member));
    }
  }
  write_file_atomically(path, settings_text(file.members));
}

namespace {

std::string client_id_text(const SettingsFile& file) {
  const RawMember* member = find_member(file, "client_id");
  if (member == nullptr) return {};
  std::optional<Json> value = member_value(*member);
  // An integer beyond 64 bits is held as a rounded float or not at all: its digits as written.
  if (is_integer_literal(member->value_text) && (!value || value->is_number_float())) {
    return member->value_text;
  }
  if (!value) return {};
  if (value->is_string()) {
    // A lone surrogate names no real client id; the text stays valid UTF-8 for the callers.
    return trim_unicode(without_held_surrogates(value->get_ref<const std::string&>()));
  }
  if (value->is_number_integer()) return value->dump();
  // No other kind of value is ever written; it names no client id.
  return {};
}

}  // namespace

std::string stored_client_id() { return client_id_text(load_settings_file()); }

std::string env_client_id() { return trim_unicode(env_value("APS_CLIENT_ID")); }

std::string load_client_id() {
  std::string from_env = env_client_id();
  if (!from_env.empty()) return from_env;
  return stored_client_id();
}

void save_client_id(const std::string& client_id) {
  save_members(Json{{"client_id", trim_unicode(client_id)}});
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
      const size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
      const auto digits = decimal_digits(std::string_view(text).substr(i));
      if (!digits) return std::nullopt;
      // Anything past six digits is out of range anyway, so a huge one stays huge.
      const auto result = static_cast<std::int64_t>(std::min<std::uint64_t>(*digits, 1000000000));
      return text[0] == '-' ? -result : result;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

namespace {

// A whole number from `low` to `high`, read as the port is; anything else gives `fallback`.
int whole_in_range_or(const Json* value, std::int64_t low, std::int64_t high, int fallback) {
  if (value == nullptr) return fallback;
  const auto number = convert_port(*value);
  if (!number || *number < low || *number > high) return fallback;
  return static_cast<int>(*number);
}

// The value of the stored member `key`; none when it is absent or unreadable.
std::optional<Json> stored_member(std::string_view key) {
  const SettingsFile file = load_settings_file();
  const RawMember* member = find_member(file, key);
  if (member == nullptr) return std::nullopt;
  return member_value(*member);
}

}  // namespace

int callback_port_from(const Json* value) {
  return whole_in_range_or(value, 1, 65535, DEFAULT_CALLBACK_PORT);
}

int stored_callback_port() {
  const std::optional<Json> value = stored_member("callback_port");
  return callback_port_from(value ? &*value : nullptr);
}

int parallel_connections_from(const Json* value) {
  if (value == nullptr) return DEFAULT_PARALLEL_CONNECTIONS;
  const auto number = convert_port(*value);
  if (!number) return DEFAULT_PARALLEL_CONNECTIONS;
  return usable_parallel_connections(*number);
}

int stored_parallel_connections() {
  const std::optional<Json> value = stored_member("parallel_connections");
  return parallel_connections_from(value ? &*value : nullptr);
}

void save_parallel_connections(std::int64_t count) {
  if (count < MIN_PARALLEL_CONNECTIONS || count > MAX_PARALLEL_CONNECTIONS) {
    throw std::invalid_argument("Connections per transfer must be between 1 and 16.");
  }
  save_members(Json{{"parallel_connections", count}});
}

void save_callback_port(std::int64_t port) {
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("Callback port must be between 1 and 65535.");
  }
  save_members(Json{{"callback_port", port}});
}

std::optional<Json> browse_place_from(const Json* places, const std::string& mode) {
  if (places == nullptr || !places->is_object()) return std::nullopt;
  const auto found = places->find(mode);
  if (found == places->end() || !found->is_object()) return std::nullopt;
  const Json& place = *found;
  const auto text = [&place](const char* key) {
    const auto it = place.find(key);
    return it != place.end() && it->is_string() && !it->get<std::string>().empty();
  };
  if (!text("hub_id") || !text("project_id")) return std::nullopt;
  Json folders = Json::array();
  if (const auto it = place.find("folder_ids"); it != place.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& id : *it) {
      if (!id.is_string() || id.get<std::string>().empty()) return std::nullopt;
      folders.push_back(id);
    }
  }
  return Json{{"hub_id", place.at("hub_id")},
              {"project_id", place.at("project_id")},
              {"folder_ids", std::move(folders)}};
}

std::optional<Json> stored_browse_place(const std::string& mode) {
  const std::optional<Json> places = stored_member("browse_places");
  return browse_place_from(places ? &*places : nullptr, mode);
}

void save_browse_place(const std::string& mode, const Json& place) {
  std::optional<Json> places = stored_member("browse_places");
  if (!places || !places->is_object()) places = Json::object();
  (*places)[mode] = place;
  save_members(Json{{"browse_places", std::move(*places)}});
}

}  // namespace ferntide::settings
