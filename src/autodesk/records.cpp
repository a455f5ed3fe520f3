// The JSON forms of the cloud records and their sort.
#include "autodesk/records.h"

#include <algorithm>
#include <numeric>

#include "common/text.h"

namespace ferntide {

namespace {

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace

Json HubRecord::to_json() const {
  Json record = Json::object();
  record["id"] = id;
  record["name"] = name;
  record["extension_type"] = extension_type;
  return record;
}

Json ProjectRecord::to_json() const {
  Json record = Json::object();
  record["id"] = id;
  record["name"] = name;
  record["extension_type"] = extension_type;
  record["root_folder_id"] = root_folder_id;
  return record;
}

Json EntryRecord::to_json() const {
  Json record = Json::object();
  record["id"] = id;
  record["type"] = type;
  record["display_name"] = display_name;
  record["name"] = name;
  record["extension_type"] = extension_type;
  return record;
}

Json ItemRecord::to_json() const {
  Json record = Json::object();
  record["id"] = id;
  record["display_name"] = display_name;
  record["hidden"] = hidden;
  record["version_id"] = id_or_null(version_id);
  record["storage_id"] = id_or_null(storage_id);
  record["version_number"] = version_number;
  record["last_modified_time_utc"] = last_modified_time_utc;
  record["last_modified_user_name"] = last_modified_user_name;
  record["parent_folder_id"] = id_or_null(parent_folder_id);
  return record;
}

Json VersionRecord::to_json() const {
  Json record = Json::object();
  record["item_id"] = item_id;
  record["version_id"] = version_id;
  record["display_name"] = display_name;
  record["version_number"] = version_number;
  record["last_modified_time_utc"] = last_modified_time_utc;
  record["last_modified_user_name"] = last_modified_user_name;
  return record;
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
