// The records the cloud client builds, once, from the service's answers: hubs, projects, folder
// entries, items with their tip, and the versions an upload creates; each with its JSON form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace ferntide {

// A member marked "as given" holds the service's value exactly as it came, whatever its JSON
// kind: the fallback chains that read it skip blank values of any kind, and a name that is not
// text is refused by name, so the kind must survive. The other members have one kind by rule.

struct HubRecord {
  Json id;              // as given
  Json name;            // as given
  Json extension_type;  // as given: "hubs:autodesk.core:Hub", "hubs:autodesk.bim360:Account", ...
  // As given ("US", "EMEA", ...), null when absent; it tells apart hubs of one name.
  Json region;

  // {id, name, extension_type}
  Json to_json() const;
};

struct ProjectRecord {
  Json id;              // as given
  Json name;            // as given
  Json extension_type;  // as given
  Json root_folder_id;  // as given

  // {id, name, extension_type, root_folder_id}
  Json to_json() const;
};

// One row of a folder listing: a folder or an item.
struct EntryRecord {
  Json id;    // as given
  Json type;  // as given: "folders" or "items"
  // The display name, else the name, else "" (as given); an item whose display name is its
  // tip's file name less the extension shows that file name.
  Json display_name;
  Json name;            // as given; null when absent
  Json extension_type;  // as given; "" when the resource has no extension
  // The tip version's display name and name, where the listing included the tip; null
  // otherwise. Only the upload's own folder read asks for them; they are not in the JSON form.
  Json tip_display_name;
  Json tip_name;
  // The tip's versionNumber, lastModifiedTime, lastModifiedUserName and storageSize as given,
  // where the listing included the tip; null otherwise. Not in the JSON form either.
  Json version_number;
  Json last_modified_time_utc;
  Json last_modified_user_name;
  Json storage_size;

  bool is_item() const { return type == "items"; }
  bool is_folder() const { return type == "folders"; }
  // {id, type, display_name, name, extension_type}
  Json to_json() const;
};

// An item and its current (tip) version. An item without a tip counts as hidden and has no
// version members.
struct ItemRecord {
  Json id;  // as given
  // A file name: where the tip's display name lacks the extension that its name (or the item's
  // display name) carries, the name with the extension; else the item's display name or name,
  // else the id (as given).
  Json display_name;
  bool hidden = true;
  std::optional<std::string> version_id;  // the tip's id
  std::optional<std::string> storage_id;  // the tip's stored object
  Json version_number;                    // as given; null when absent
  Json last_modified_time_utc;            // as given; null when absent
  Json last_modified_user_name;           // as given; null when absent
  std::optional<std::string> parent_folder_id;
  // The tip's storageSize as given (null when absent): a batch plans its transfers by it; not
  // part of to_json.
  Json storage_size;

  // {id, display_name, hidden, version_id, storage_id, version_number, last_modified_time_utc,
  // last_modified_user_name, parent_folder_id}, absent ids as null.
  Json to_json() const;
};

// The version an upload made: of an existing item, or the first of a new one.
struct VersionRecord {
  Json item_id;       // as given
  Json version_id;    // as given; "1" where a new item's answer names no version
  Json display_name;  // the uploaded file name
  Json version_number;
  Json last_modified_time_utc;
  Json last_modified_user_name;

  // {item_id, version_id, display_name, version_number, last_modified_time_utc,
  // last_modified_user_name}
  Json to_json() const;
};

// The positions of `keys` in the order of their Unicode case-folded text (blank as ""), equal
// keys in their given order.
std::vector<std::size_t> case_folded_order(const std::vector<const Json*>& keys);

// Sorts records stably by the Unicode case-folded value of `key` (blank as "").
template <class Record>
void sort_records_by(std::vector<Record>& records, Json Record::*key) {
  std::vector<const Json*> keys;
  keys.reserve(records.size());
  for (const Record& record : records) keys.push_back(&(record.*key));
  std::vector<Record> sorted;
  sorted.reserve(records.size());
  for (std::size_t i : case_folded_order(keys)) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}

}  // namespace ferntide
