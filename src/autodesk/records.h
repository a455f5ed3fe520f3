// The records the cloud client builds, once, from the service's answers: hubs, projects, folder
// entries, items with their tip, and the versions an upload creates; each with its JSON form,
// and the one reader of the service's JSON:API answers that every builder and answer uses.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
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

// An answer of the service that lacks a required member or has one of the wrong kind. Not an
// RpcError: the host protocol reports it as an unexpected failure, with its text.
class MalformedAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reading the service's answers. One set of rules and one wording for every answer: a member
// is named by its path from the answer ("data[].attributes.name"; "" is the answer itself).
namespace jsonapi {

// MalformedAnswerError "Malformed APS answer: {what}."
[[noreturn]] void malformed(const std::string& what);
// `value`, which must be an object.
const Json& as_object(const Json& value, const std::string& path);
// A member that must be present in the object at `path`.
const Json& required(const Json& object, const std::string& key, const std::string& path);
// A member whose absence means `fallback`; a present null stays null.
const Json& optional(const Json& object, const std::string& key, const std::string& path,
                     const Json& fallback);
// An optional member that, when present, must be an object (absent: the empty object).
const Json& optional_object(const Json& object, const std::string& key, const std::string& path);
// An optional member that, when present, must be an array (absent: the empty array).
const Json& optional_array(const Json& object, const std::string& key, const std::string& path);

// The `data.id` of a create answer: non-empty text.
std::string data_id(const Json& answer);

// The resources of the answer's `included` of `type` ("versions"), in order. `strict`: an
// `included` that is not an array of objects is malformed; otherwise what is not in that shape
// is passed over (a listing needs none of it).
std::vector<const Json*> included(const Json& answer, const std::string& type, bool strict);

// What a version's `attributes` say of it, as given (null when absent): the one reading of a
// tip's or a new version's number, time, author and size.
struct VersionAttributes {
  Json version_number;
  Json last_modified_time_utc;
  Json last_modified_user_name;
  Json storage_size;
};
VersionAttributes version_attributes(const Json& attributes);

}  // namespace jsonapi

// ---- Record builders ----
// A missing required member, or one of the wrong kind, is MalformedAnswerError.

// One element of a hub list's `data`, and of a project list's `data`.
HubRecord hub_record(const Json& hub);
ProjectRecord project_record(const Json& project);
// The answer of an item request with include=tip.
ItemRecord item_record(const Json& answer);
// One folder or item resource of a listing.
EntryRecord entry_record(const Json& item);
// The id of the named relationship (`data.relationships.{name}.data`), or null.
Json relationship_id(const Json& data, const std::string& name);
// Whether the entry's display_name or name equals `expected_name`, both Unicode lower-cased
// and normalised (name_key): a name in decomposed form is the same name.
bool entry_name_matches(const EntryRecord& entry, const std::string& expected_name);
// The name of the entry that `file_name` stands for when the two differ only in their Unicode
// normalisation (its display_name, else its name), else `file_name`: a new version keeps the
// item's own spelling rather than a second, identical-looking one.
std::string entry_own_name(const EntryRecord& entry, const std::string& file_name);
// `chosen` or, where it is one of the candidates less its extension (the service shows the
// cloud model "my_model.rvt" as "my_model"), that candidate: the first one that is `chosen`
// (ignoring case) followed by "." and an extension of ASCII letters, digits, "_" or "-".
Json with_extension(const Json& chosen, std::initializer_list<const Json*> candidates);

// The id by which a new-item document refers to its own first version, and which stands for
// it where the answer names none.
inline constexpr const char* PROVISIONAL_VERSION_ID = "1";
// VersionRecords from the answers to a version creation (null version_number when the answer
// has none) and to an item creation (version "1" and number 1 unless the answer says else).
VersionRecord version_record_of_new_version(const Json& answer, const std::string& item_id,
                                            const std::string& file_name);
VersionRecord version_record_of_new_item(const Json& answer, const std::string& file_name);
// The first element of a new-item answer's `included` whose type is "versions", or nullptr.
const Json* first_included_version(const Json& answer);
// The record of the item's tip version, uploaded as `display_name`; the item must have a tip.
VersionRecord tip_version_record(const ItemRecord& item, const Json& item_id,
                                 const Json& display_name);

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
