// The reader of the service's answers, the records built from them, their JSON forms and
// their sort.
#include "autodesk/records.h"

#include <algorithm>
#include <numeric>

#include "common/text.h"

namespace ferntide {

namespace jsonapi {

void malformed(const std::string& what) {
  throw MalformedAnswerError("Malformed APS answer: " + what + ".");
}

const Json& as_object(const Json& value, const std::string& path) {
  if (!value.is_object()) malformed("'" + path + "' is not an object");
  return value;
}

const Json& required(const Json& object, const std::string& key, const std::string& path) {
  as_object(object, path.empty() ? "answer" : path);
  auto it = object.find(key);
  if (it == object.end())
    malformed("missing member '" + (path.empty() ? key : path + "." + key) + "'");
  return *it;
}

const Json& optional(const Json& object, const std::string& key, const std::string& path,
                     const Json& fallback) {
  as_object(object, path.empty() ? "answer" : path);
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

namespace {

std::string join_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

}  // namespace

const Json& optional_object(const Json& object, const std::string& key, const std::string& path) {
  static const Json empty = Json::object();
  const Json& value = optional(object, key, path, empty);
  return as_object(value, join_path(path, key));
}

const Json& optional_array(const Json& object, const std::string& key, const std::string& path) {
  static const Json empty = Json::array();
  const Json& value = optional(object, key, path, empty);
  if (!value.is_array()) malformed("'" + join_path(path, key) + "' is not an array");
  return value;
}

std::string data_id(const Json& answer) {
  const Json& data = optional_object(as_object(answer, "answer"), "data", "");
  const Json& id = required(data, "id", "data");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
    malformed("'data.id' is not an object id");
  }
  return id.get<std::string>();
}

std::vector<const Json*> included(const Json& answer, const std::string& type, bool strict) {
  std::vector<const Json*> found;
  const Json* resources = nullptr;
  if (strict) {
    resources = &optional_array(answer, "included", "");
  } else if (const Json& listed = member_or_null(answer, "included"); listed.is_array()) {
    resources = &listed;
  }
  if (!resources) return found;
  for (const Json& resource : *resources) {
    if (strict) {
      as_object(resource, "included[]");
    } else if (!resource.is_object()) {
      continue;
    }
    const Json& kind = member_or_null(resource, "type");
    if (kind.is_string() && kind.get_ref<const std::string&>() == type) found.push_back(&resource);
  }
  return found;
}

VersionAttributes version_attributes(const Json& attributes) {
  return {member_or_null(attributes, "versionNumber"),
          member_or_null(attributes, "lastModifiedTime"),
          member_or_null(attributes, "lastModifiedUserName"),
          member_or_null(attributes, "storageSize")};
}

}  // namespace jsonapi

using jsonapi::as_object;
using jsonapi::optional;
using jsonapi::optional_array;
using jsonapi::optional_object;
using jsonapi::required;

namespace {

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// A relationship id (null or non-empty text) as an optional id.
std::optional<std::string> id_text(const Json& id) {
  if (id.is_null()) return std::nullopt;
  return id.get<std::string>();
}

// "A, else B": A unless it is blank.
const Json& else_(const Json& a, const Json& b) { return is_blank(a) ? b : a; }

// A record value as text for comparisons: blank as "", strings unchanged, others serialised.
std::string text_of(const Json& value) {
  if (is_blank(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Whether `full` is `stem` (ignoring case), a dot and an extension of ASCII letters, digits,
// "_" or "-".
bool is_stem_with_extension(const std::string& stem, const std::string& full) {
  const auto dot = full.rfind('.');
  if (stem.empty() || dot == std::string::npos || dot + 1 == full.size()) return false;
  const bool plain_extension =
      std::all_of(full.begin() + static_cast<std::ptrdiff_t>(dot) + 1, full.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      });
  return plain_extension && unicode_lower(full.substr(0, dot)) == unicode_lower(stem);
}

// The `data` of a create answer, which must be an object with an `id`.
const Json& required_data_with_id(const Json& answer) {
  const Json& data = as_object(required(answer, "data", ""), "data");
  required(data, "id", "data");
  return data;
}

}  // namespace

HubRecord hub_record(const Json& hub) {
  const Json& attributes = required(hub, "attributes", "data[]");
  HubRecord record;
  record.id = required(hub, "id", "data[]");
  record.name = required(attributes, "name", "data[].attributes");
  record.extension_type = required(required(attributes, "extension", "data[].attributes"), "type",
                                   "data[].attributes.extension");
  if (const auto region = attributes.find("region"); region != attributes.end()) {
    record.region = *region;
  }
  return record;
}

ProjectRecord project_record(const Json& project) {
  // A project carries a hub's members, then its root folder.
  HubRecord hub = hub_record(project);
  const Json& relationships = required(project, "relationships", "data[]");
  const Json& root = required(relationships, "rootFolder", "data[].relationships");
  const Json& root_data = required(root, "data", "data[].relationships.rootFolder");
  return {std::move(hub.id), std::move(hub.name), std::move(hub.extension_type),
          required(root_data, "id", "data[].relationships.rootFolder.data")};
}

ItemRecord item_record(const Json& answer) {
  const Json& item = as_object(required(answer, "data", ""), "data");
  const Json& item_attributes = optional_object(item, "attributes", "data");
  const Json parent_folder_id = relationship_id(item, "parent");
  const Json tip_id = relationship_id(item, "tip");

  const Json* tip = nullptr;
  if (!tip_id.is_null()) {
    for (const Json* version : jsonapi::included(answer, "versions", true)) {
      if (member_or_null(*version, "id") == tip_id) {
        tip = version;
        break;
      }
    }
  }

  const Json& item_id_value = required(item, "id", "data");
  const Json& item_display_name = member_or_null(item_attributes, "displayName");
  ItemRecord record;
  record.id = item_id_value;
  if (tip) {
    const Json& tip_attributes = optional_object(*tip, "attributes", "included[]");
    const Json& tip_name = member_or_null(tip_attributes, "name");
    record.display_name =
        with_extension(else_(member_or_null(tip_attributes, "displayName"),
                             else_(tip_name, else_(item_display_name, item_id_value))),
                       {&tip_name, &item_display_name});
    record.hidden = !is_blank(member_or_null(item_attributes, "hidden"));
    // The tip was found by this id, so it is text.
    record.version_id = tip_id.get<std::string>();
    record.storage_id = id_text(relationship_id(*tip, "storage"));
    jsonapi::VersionAttributes said = jsonapi::version_attributes(tip_attributes);
    record.version_number = std::move(said.version_number);
    record.last_modified_time_utc = std::move(said.last_modified_time_utc);
    record.last_modified_user_name = std::move(said.last_modified_user_name);
    record.storage_size = std::move(said.storage_size);
  } else {
    record.display_name =
        else_(item_display_name, else_(member_or_null(item_attributes, "name"), item_id_value));
    record.hidden = true;
  }
  record.parent_folder_id = id_text(parent_folder_id);
  return record;
}

EntryRecord entry_record(const Json& item) {
  EntryRecord record;
  record.id = required(item, "id", "data[]");
  record.type = required(item, "type", "data[]");
  const Json& attributes = as_object(required(item, "attributes", "data[]"), "data[].attributes");
  static const Json empty_text = "";
  const Json& name = member_or_null(attributes, "name");
  record.display_name = else_(member_or_null(attributes, "displayName"), else_(name, empty_text));
  record.name = name;
  const Json& extension = optional_object(attributes, "extension", "data[].attributes");
  record.extension_type = optional(extension, "type", "data[].attributes.extension", empty_text);
  return record;
}

Json relationship_id(const Json& data, const std::string& name) {
  const Json& relationships = optional_object(data, "relationships", "resource");
  const Json& relationship = optional_object(relationships, name, "resource.relationships");
  static const Json null_value;
  const Json& r = optional(relationship, "data", "resource.relationships." + name, null_value);
  const Json* reference = nullptr;
  if (r.is_object()) {
    reference = &r;
  } else if (r.is_array() && !r.empty()) {
    reference = &as_object(r.front(), "resource.relationships." + name + ".data[0]");
  }
  if (!reference) return nullptr;
  const Json& id = member_or_null(*reference, "id");
  if (id.is_string() && !id.get<std::string>().empty()) return id;
  return nullptr;
}

bool entry_name_matches(const EntryRecord& entry, const std::string& expected_name) {
  const std::string expected = name_key(expected_name);
  return expected == name_key(text_of(entry.display_name)) ||
         expected == name_key(text_of(entry.name));
}

std::string entry_own_name(const EntryRecord& entry, const std::string& file_name) {
  const std::string wanted = nfc(file_name);
  for (const Json* name : {&entry.display_name, &entry.name}) {
    const std::string text = text_of(*name);
    if (!text.empty() && nfc(text) == wanted) return text;
  }
  return file_name;
}

Json with_extension(const Json& chosen, std::initializer_list<const Json*> candidates) {
  if (!chosen.is_string()) return chosen;
  const std::string& stem = chosen.get_ref<const std::string&>();
  for (const Json* candidate : candidates) {
    if (candidate != nullptr && candidate->is_string() &&
        is_stem_with_extension(stem, candidate->get_ref<const std::string&>())) {
      return *candidate;
    }
  }
  return chosen;
}

VersionRecord version_record_of_new_version(const Json& answer, const std::string& item_id,
                                            const std::string& file_name) {
  const Json& data = required_data_with_id(answer);
  jsonapi::VersionAttributes said =
      jsonapi::version_attributes(optional_object(data, "attributes", "data"));
  return {item_id,
          data.at("id"),
          file_name,
          std::move(said.version_number),
          std::move(said.last_modified_time_utc),
          std::move(said.last_modified_user_name)};
}

VersionRecord version_record_of_new_item(const Json& answer, const std::string& file_name) {
  const Json& data = required_data_with_id(answer);
  const Json* version = first_included_version(answer);
  if (version == nullptr) {
    return {data.at("id"), PROVISIONAL_VERSION_ID, file_name, 1, nullptr, nullptr};
  }
  const Json& attributes = optional_object(*version, "attributes", "included[]");
  jsonapi::VersionAttributes said = jsonapi::version_attributes(attributes);
  const Json& id = member_or_null(*version, "id");
  return {data.at("id"),
          is_blank(id) ? Json(PROVISIONAL_VERSION_ID) : id,
          file_name,
          attributes.contains("versionNumber") ? std::move(said.version_number) : Json(1),
          std::move(said.last_modified_time_utc),
          std::move(said.last_modified_user_name)};
}

const Json* first_included_version(const Json& answer) {
  const std::vector<const Json*> versions = jsonapi::included(answer, "versions", true);
  return versions.empty() ? nullptr : versions.front();
}

VersionRecord tip_version_record(const ItemRecord& item, const Json& item_id,
                                 const Json& display_name) {
  return {item_id,
          item.version_id.value(),
          display_name,
          item.version_number,
          item.last_modified_time_utc,
          item.last_modified_user_name};
}

// Each JSON form lists its members in the order the records have always been written in.

Json HubRecord::to_json() const {
  return {{"id", id}, {"name", name}, {"extension_type", extension_type}};
}

Json ProjectRecord::to_json() const {
  return {{"id", id},
          {"name", name},
          {"extension_type", extension_type},
          {"root_folder_id", root_folder_id}};
}

Json EntryRecord::to_json() const {
  return {{"id", id},
          {"type", type},
          {"display_name", display_name},
          {"name", name},
          {"extension_type", extension_type}};
}

Json ItemRecord::to_json() const {
  return {{"id", id},
          {"display_name", display_name},
          {"hidden", hidden},
          {"version_id", id_or_null(version_id)},
          {"storage_id", id_or_null(storage_id)},
          {"version_number", version_number},
          {"last_modified_time_utc", last_modified_time_utc},
          {"last_modified_user_name", last_modified_user_name},
          {"parent_folder_id", id_or_null(parent_folder_id)}};
}

Json VersionRecord::to_json() const {
  return {{"item_id", item_id},
          {"version_id", version_id},
          {"display_name", display_name},
          {"version_number", version_number},
          {"last_modified_time_utc", last_modified_time_utc},
          {"last_modified_user_name", last_modified_user_name}};
}

std::vector<std::size_t> case_folded_order(const std::vector<const Json*>& keys) {
  std::vector<std::string> folded;
  folded.reserve(keys.size());
  for (const Json* key : keys) {
    folded.push_back(is_blank(key) ? std::string()
                                   : unicode_casefold(key->is_string() ? key->get<std::string>()
                                                                       : key->dump()));
  }
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  // UTF-8 byte order is code point order.
  std::stable_sort(order.begin(), order.end(),
                   [&folded](std::size_t a, std::size_t b) { return folded[a] < folded[b]; });
  return order;
}

}  // namespace ferntide
