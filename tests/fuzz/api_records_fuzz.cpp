// Fuzzes the records built from service answers: hubs, projects, an item with its tip, and the
// versions that an upload creates. A malformed answer fails with MalformedAnswerError (never an
// RpcError, never another exception); a record that builds has, in its JSON form, exactly its
// keys, in order, with values taken from where the answer holds them.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "autodesk/aps_download.h"
#include "autodesk/aps_reads.h"
#include "fuzz_check.h"
#include "common/error.h"

namespace {

using ferntide::is_blank;
using ferntide::Json;

// Builds a record; null when the builder refused the answer as malformed. Any other
// failure is a broken invariant.
Json build(const std::function<Json()>& builder) {
  try {
    Json record = builder();
    FUZZ_CHECK(record.is_object());
    return record;
  } catch (const ferntide::RpcError&) {
    FUZZ_CHECK(!"a malformed answer surfaced as an RpcError");
  } catch (const ferntide::MalformedAnswerError& e) {
    FUZZ_CHECK(std::string(e.what()).rfind("Malformed APS answer: ", 0) == 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected failure: %s\n", e.what());
    FUZZ_CHECK(!"a malformed answer failed with something else than MalformedAnswerError");
  }
  return nullptr;
}

bool has_keys(const Json& record, const std::vector<std::string>& keys) {
  if (record.size() != keys.size()) return false;
  std::size_t i = 0;
  for (const auto& [key, value] : record.items()) {
    if (key != keys[i++]) return false;
  }
  return true;
}

// The member at a path of objects, or nullptr when any step is missing or not an object.
const Json* at_path(const Json& value, const std::vector<std::string>& path) {
  const Json* node = &value;
  for (const std::string& key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

bool is_object_at(const Json& value, const std::vector<std::string>& path) {
  const Json* node = at_path(value, path);
  return node && node->is_object();
}

// A member that is absent or an object: what reading inside an optional object needs.
bool absent_or_object(const Json& parent, const std::string& key) {
  auto it = parent.find(key);
  return it == parent.end() || it->is_object();
}

const Json& member_or_null(const Json& object, const std::string& key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool null_or_nonempty_string(const Json& value) {
  return value.is_null() || (value.is_string() && !value.get<std::string>().empty());
}

// Every member is required: id, attributes.name, attributes.extension.type.
void check_hub(const Json& hub) {
  const bool well_formed = at_path(hub, {"id"}) && at_path(hub, {"attributes", "name"}) &&
                           at_path(hub, {"attributes", "extension", "type"});
  const Json record = build([&] { return ferntide::hub_record(hub).to_json(); });
  FUZZ_CHECK(record.is_null() != well_formed);
  if (record.is_null()) return;
  FUZZ_CHECK(has_keys(record, {"id", "name", "extension_type"}));
  FUZZ_CHECK(record["id"] == hub["id"]);
  FUZZ_CHECK(record["name"] == hub["attributes"]["name"]);
  FUZZ_CHECK(record["extension_type"] == hub["attributes"]["extension"]["type"]);
}

void check_project(const Json& project) {
  const bool well_formed = at_path(project, {"id"}) && at_path(project, {"attributes", "name"}) &&
                           at_path(project, {"attributes", "extension", "type"}) &&
                           at_path(project, {"relationships", "rootFolder", "data", "id"});
  const Json record = build([&] { return ferntide::project_record(project).to_json(); });
  FUZZ_CHECK(record.is_null() != well_formed);
  if (record.is_null()) return;
  FUZZ_CHECK(has_keys(record, {"id", "name", "extension_type", "root_folder_id"}));
  FUZZ_CHECK(record["id"] == project["id"]);
  FUZZ_CHECK(record["name"] == project["attributes"]["name"]);
  FUZZ_CHECK(record["extension_type"] == project["attributes"]["extension"]["type"]);
  FUZZ_CHECK(record["root_folder_id"] == project["relationships"]["rootFolder"]["data"]["id"]);
}

// A relationship that relationship_id can read: relationships and the named member absent or
// objects, and a data array, if any, starting with an object.
bool readable_relationship(const Json& resource, const std::string& name) {
  if (!absent_or_object(resource, "relationships")) return false;
  const Json& relationships = member_or_null(resource, "relationships");
  if (relationships.is_null()) return true;
  if (!absent_or_object(relationships, name)) return false;
  const Json& data = member_or_null(member_or_null(relationships, name), "data");
  return !(data.is_array() && !data.empty() && !data.front().is_object());
}

void check_item(const Json& answer) {
  const Json record = build([&] { return ferntide::item_record(answer).to_json(); });
  // What the builder reads must have its kind: `data` with an id, the item's attributes and
  // relationships, `included` up to the tip, and the tip's attributes and storage relationship.
  bool readable = is_object_at(answer, {"data"}) && at_path(answer, {"data", "id"});
  const Json& item = member_or_null(answer, "data");
  readable = readable && absent_or_object(item, "attributes") &&
             readable_relationship(item, "parent") && readable_relationship(item, "tip");
  const Json tip_id = readable ? ferntide::relationship_id(item, "tip") : Json(nullptr);
  const Json* tip = nullptr;
  if (!tip_id.is_null() && answer.contains("included")) {
    const Json& included = answer["included"];
    readable = included.is_array();
    for (std::size_t i = 0; readable && i < included.size(); ++i) {
      if (!included[i].is_object()) {
        readable = false;
      } else if (member_or_null(included[i], "type") == "versions" &&
                 member_or_null(included[i], "id") == tip_id) {
        tip = &included[i];
        break;
      }
    }
  }
  if (readable && tip) {
    readable = absent_or_object(*tip, "attributes") && readable_relationship(*tip, "storage");
  }
  FUZZ_CHECK(record.is_null() != readable);
  if (record.is_null()) return;

  FUZZ_CHECK(has_keys(record,
                      {"id", "display_name", "hidden", "version_id", "storage_id", "version_number",
                       "last_modified_time_utc", "last_modified_user_name", "parent_folder_id"}));
  FUZZ_CHECK(record["id"] == item["id"]);
  FUZZ_CHECK(record["hidden"].is_boolean());
  FUZZ_CHECK(null_or_nonempty_string(record["storage_id"]));
  FUZZ_CHECK(null_or_nonempty_string(record["parent_folder_id"]));
  FUZZ_CHECK(record["parent_folder_id"] == ferntide::relationship_id(item, "parent"));
  // The display name falls back to the item's id, so it is blank only when the id is.
  FUZZ_CHECK(!is_blank(record["display_name"]) || is_blank(item["id"]));

  const Json& item_attributes = member_or_null(item, "attributes");
  if (!tip) {
    // An item without a current version counts as deleted.
    FUZZ_CHECK(record["hidden"] == true);
    for (const char* key : {"version_id", "storage_id", "version_number", "last_modified_time_utc",
                            "last_modified_user_name"}) {
      FUZZ_CHECK(record[key].is_null());
    }
    return;
  }
  const Json& tip_attributes = member_or_null(*tip, "attributes");
  FUZZ_CHECK(record["version_id"] == tip_id);
  FUZZ_CHECK(record["hidden"] == !is_blank(member_or_null(item_attributes, "hidden")));
  FUZZ_CHECK(record["storage_id"] == ferntide::relationship_id(*tip, "storage"));
  FUZZ_CHECK(record["version_number"] == member_or_null(tip_attributes, "versionNumber"));
  FUZZ_CHECK(record["last_modified_time_utc"] ==
             member_or_null(tip_attributes, "lastModifiedTime"));
  FUZZ_CHECK(record["last_modified_user_name"] ==
             member_or_null(tip_attributes, "lastModifiedUserName"));
}

const std::vector<std::string> kVersionRecordKeys = {"item_id",
                                                     "version_id",
                                                     "display_name",
                                                     "version_number",
                                                     "last_modified_time_utc",
                                                     "last_modified_user_name"};

void check_new_version(const Json& answer) {
  const bool well_formed = is_object_at(answer, {"data"}) && at_path(answer, {"data", "id"}) &&
                           absent_or_object(answer["data"], "attributes");
  const Json record = build(
      [&] { return ferntide::version_record_of_new_version(answer, "urn:item", "model.ifc").to_json(); });
  FUZZ_CHECK(record.is_null() != well_formed);
  if (record.is_null()) return;
  FUZZ_CHECK(has_keys(record, kVersionRecordKeys));
  const Json& attributes = member_or_null(answer["data"], "attributes");
  FUZZ_CHECK(record["item_id"] == "urn:item");
  FUZZ_CHECK(record["version_id"] == answer["data"]["id"]);
  FUZZ_CHECK(record["display_name"] == "model.ifc");
  FUZZ_CHECK(record["version_number"] == member_or_null(attributes, "versionNumber"));
  FUZZ_CHECK(record["last_modified_time_utc"] == member_or_null(attributes, "lastModifiedTime"));
  FUZZ_CHECK(record["last_modified_user_name"] ==
             member_or_null(attributes, "lastModifiedUserName"));
}

void check_new_item(const Json& answer) {
  const Json record =
      build([&] { return ferntide::version_record_of_new_item(answer, "model.ifc").to_json(); });
  if (!is_object_at(answer, {"data"}) || !at_path(answer, {"data", "id"})) {
    FUZZ_CHECK(record.is_null());
    return;
  }
  // The version read is the first "versions" element of `included`; elements before it must be
  // objects, and `included` an array when present.
  const Json* version = nullptr;
  bool readable = true;
  if (answer.contains("included")) {
    const Json& included = answer["included"];
    readable = included.is_array();
    for (std::size_t i = 0; readable && i < included.size(); ++i) {
      if (!included[i].is_object()) {
        readable = false;
      } else if (member_or_null(included[i], "type") == "versions") {
        version = &included[i];
        break;
      }
    }
  }
  if (readable && version) readable = absent_or_object(*version, "attributes");
  FUZZ_CHECK(record.is_null() != readable);
  if (record.is_null()) return;

  FUZZ_CHECK(has_keys(record, kVersionRecordKeys));
  FUZZ_CHECK(record["item_id"] == answer["data"]["id"]);
  FUZZ_CHECK(record["display_name"] == "model.ifc");
  // The provisional id and number stand unless the service names others.
  FUZZ_CHECK(!is_blank(record["version_id"]));
  if (!version) {
    FUZZ_CHECK(record["version_id"] == "1" && record["version_number"] == 1);
    FUZZ_CHECK(record["last_modified_time_utc"].is_null());
    FUZZ_CHECK(record["last_modified_user_name"].is_null());
    return;
  }
  const Json& attributes = member_or_null(*version, "attributes");
  const Json& id = member_or_null(*version, "id");
  FUZZ_CHECK(record["version_id"] == (is_blank(id) ? Json("1") : id));
  FUZZ_CHECK(record["version_number"] ==
             (attributes.is_object() && attributes.contains("versionNumber")
                  ? attributes["versionNumber"]
                  : Json(1)));
  FUZZ_CHECK(record["last_modified_time_utc"] == member_or_null(attributes, "lastModifiedTime"));
  FUZZ_CHECK(record["last_modified_user_name"] ==
             member_or_null(attributes, "lastModifiedUserName"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = ferntide::parse_json_bounded(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  // A list answer feeds its elements to the list records; every input is also taken as one
  // resource and as a whole answer of the single-resource calls.
  check_hub(value);
  check_project(value);
  if (value.is_object() && value.contains("data") && value["data"].is_array()) {
    for (const Json& element : value["data"]) {
      check_hub(element);
      check_project(element);
    }
  }
  check_item(value);
  check_new_version(value);
  check_new_item(value);
  return 0;
}
