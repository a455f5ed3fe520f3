// The JSON forms of the cloud records and their sort.
#include "autodesk/records.h"

#include <algorithm>
#include <numeric>

#include "common/text.h"

namespace ferntide {

namespace {

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace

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
