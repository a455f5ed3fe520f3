// Data Management: hubs, projects, folders, items and versions as JSON:API documents in the
// shapes of the real service, and the creation of storage objects, items and versions.
#include "emulator.h"

namespace aps_emulator {

namespace {

// JSON:API member put at the top of every document and error answer here.
const Json kJsonApi = {{"version", "1.0"}};

// Builds an error document with one error object: a fresh uuid id and the status as a string. The
// title is "Not Found" for the NOT_FOUND code and "Bad Request" for every other code.
void dm_error(httplib::Response& res, int status, const std::string& code,
              const std::string& detail) {
  Json error = {{"id", uuid_v4()},
                {"status", std::to_string(status)},
                {"code", code},
                {"title", code == "NOT_FOUND" ? "Not Found" : "Bad Request"},
                {"detail", detail}};
  res.status = status;
  res.set_content(Json({{"jsonapi", kJsonApi}, {"errors", Json::array({error})}}).dump(),
                  "application/vnd.api+json");
}

// Extension object of a resource: its type, version 1.0, a schema href made of
// "/schema/v1/versions/", the encoded type and "-1.0", and data, which defaults to an empty
// object.
Json extension(const std::string& type, const std::string& origin, Json data = Json::object()) {
  return {{"type", type},
          {"version", "1.0"},
          {"schema", {{"href", origin + "/schema/v1/versions/" + encode_component(type) + "-1.0"}}},
          {"data", std::move(data)}};
}

// Resource identifier used in the data of relationships.
Json ref(const std::string& type, const std::string& id) { return {{"type", type}, {"id", id}}; }

Json href(const std::string& url) { return {{"href", url}}; }

// A member at a dotted path of a request document, or null.
const Json& at_path(const Json& doc, std::initializer_list<const char*> path) {
  // Missing members resolve to this static null, so the returned reference stays valid however
  // long a caller keeps it.
  static const Json null_value;
  const Json* node = &doc;
  for (const char* key : path) {
    // The walk stops at the first absent member or non-object parent. For {"data":{"type":"x"}},
    // the path data.type gives "x", while data.type.id gives null.
    if (!node->is_object() || !node->contains(key)) return null_value;
    node = &(*node)[key];
  }
  return *node;
}

std::string text_at(const Json& doc, std::initializer_list<const char*> path) {
  const Json& value = at_path(doc, path);
  // Absent members and non-strings such as numbers or objects both read as "", which the creating
  // calls treat as missing.
  return value.is_string() ? value.get<std::string>() : "";
}

std::string file_type(const std::string& name) {
  // Text after the last dot: "site.plan.rvt" gives "rvt", and "README" gives "".
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// A file name less its extension, as the service shows cloud models.
std::string stem(const std::string& name) {
  auto dot = name.rfind('.');
  // A leading dot alone is not taken as an extension: ".hidden" stays whole, while "site.plan.rvt"
  // becomes "site.plan".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Extension types of the resources of a project, by kind of hub: BIM 360 / ACC hubs use their
// own, personal and team hubs the core ones.
std::string typed(bool bim360, const std::string& kind, const std::string& name) {
  // typed(true, "items", "File") gives "items:autodesk.bim360:File", and typed(false, ...) gives
  // "items:autodesk.core:File".
  return kind + (bim360 ? ":autodesk.bim360:" : ":autodesk.core:") + name;
}

// A bim360 extension type where a personal or team hub takes only core ones, or "".
std::string refused_type(bool bim360, std::initializer_list<std::string> given) {
  // BIM 360 projects accept every given type. Elsewhere the first type containing the bim360
  // marker is returned; empty strings, meaning types the request left out, never match.
  if (bim360) return "";
  for (const std::string& type : given) {
    if (type.find(":autodesk.bim360:") != std::string::npos) return type;
  }
  return "";
}

// The three creating calls take JSON:API documents only: the document, or null with the error
// answer set.
Json read_document(const httplib::Request& req, httplib::Response& res) {
  // A prefix match lets media type parameters follow; other content types get 415 before the body
  // is parsed.
  if (req.get_header_value("Content-Type").rfind("application/vnd.api+json", 0) != 0) {
    dm_error(res, 415, "UNSUPPORTED_MEDIA_TYPE", "Content-Type must be application/vnd.api+json.");
    // nullptr becomes a null Json, which each caller tests with is_null.
    return nullptr;
  }
  try {
    // Parse failures and documents without a data object end in the same 400. The exception is
    // swallowed, so only the JSON:API error reaches the client.
    Json doc = ferntide::parse_json_bounded(req.body);
    if (doc.is_object() && doc.contains("data") && doc["data"].is_object()) return doc;
  } catch (const std::exception&) {
  }
  dm_error(res, 400, "BAD_INPUT", "The body must be a JSON:API document with a data object.");
  return nullptr;
}

// Which kinds a folder listing shows: filter[type] may repeat and may hold a comma-separated
// list; without it, both.
struct ListedTypes {
  // Both kinds are on by default, which is the answer when no filter[type] is given.
  bool folders = true, items = true;
};

ListedTypes listed_types(const httplib::Request& req) {
  std::size_t filters = req.get_param_value_count("filter[type]");
  if (filters == 0) return {};
  // Any filter switches both kinds off, and only the names folders and items switch them back on,
  // so filter[type]=versions lists nothing.
  ListedTypes listed{false, false};
  for (std::size_t i = 0; i < filters; ++i) {
    std::string value = req.get_param_value("filter[type]", i);
    std::size_t start = 0;
    // The <= bound lets an empty segment after a trailing comma be read and ignored.
    // "folders,items" switches on folders, then items; "items," reads "items", then "", and stops
    // at the missing comma.
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      std::string type =
          value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (type == "folders") listed.folders = true;
      if (type == "items") listed.items = true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return listed;
}

// A new version's storage and extension types, as the service checks them: false with the
// error answer set when a type does not fit the hub or the object's upload is not complete.
bool creation_allowed(bool bim360, std::initializer_list<std::string> types,
                      const std::string& storage_id, const std::optional<StoredObject>& object,
                      httplib::Response& res) {
  // Extension types are checked before storage, so a bim360 type in a core hub is reported even
  // when the object is also missing.
  const std::string refused = refused_type(bim360, types);
  if (!refused.empty()) {
    dm_error(res, 400, "BAD_INPUT",
             "Extension type '" + refused + "' is not valid in this project.");
    return false;
  }
  // The object must exist and its upload be complete. Callers dereference it only after this
  // returns true.
  if (!object || !object->complete) {
    dm_error(res, 400, "BAD_INPUT",
             "Storage object '" + storage_id + "' does not exist or its upload is not complete.");
    return false;
  }
  return true;
}

}  // namespace

// A project that cannot be found, or whose hub cannot be found, counts as BIM 360. Otherwise the
// hub's extension type decides, and the resource builders below take their extension types and
// data from this answer.
bool Emulator::in_bim360_hub(const std::string& project_id) const {
  const Project* project = store_.find_project(project_id);
  const Hub* hub = project ? store_.find_hub(project->hub_id) : nullptr;
  return !hub || hub->extension_type.find(":autodesk.bim360:") != std::string::npos;
}

// The hub's links lead to its own URL and to its project list.
Json Emulator::hub_resource(const Hub& hub) const {
  std::string self = origin_ + "/project/v1/hubs/" + encode_component(hub.id);
  return {{"type", "hubs"},
          {"id", hub.id},
          {"attributes",
           {{"name", hub.name},
            {"extension", extension(hub.extension_type, origin_)},
            {"region", hub.region}}},
          {"links", {{"self", href(self)}}},
          {"relationships", {{"projects", {{"links", {{"related", href(self + "/projects")}}}}}}}};
}

Json Emulator::project_resource(const Project& project) const {
  std::string hub = origin_ + "/project/v1/hubs/" + encode_component(project.hub_id);
  std::string self = hub + "/projects/" + encode_component(project.id);
  // projectType BIM360 appears only for projects in a BIM 360 hub; other projects get an empty
  // data object.
  return {{"type", "projects"},
          {"id", project.id},
          {"attributes",
           {{"name", project.name},
            {"scopes", {"global"}},
            {"extension", extension(project.extension_type, origin_,
                                    in_bim360_hub(project.id) ? Json{{"projectType", "BIM360"}}
                                                              : Json::object())}}},
          {"links", {{"self", href(self)}}},
          {"relationships",
           {{"hub", {{"data", ref("hubs", project.hub_id)}, {"links", {{"related", href(hub)}}}}},
            {"rootFolder",
             {{"data", ref("folders", project.root_folder_id)},
              {"meta",
               {{"link", href(origin_ + "/data/v1/projects/" + project.id + "/folders/" +
                              project.root_folder_id)}}}}},
            {"topFolders", {{"links", {{"related", href(self + "/topFolders")}}}}}}}};
}

// Reads store_.folders and store_.items, so callers must hold data_mutex.
Json Emulator::folder_resource(const Folder& folder) {
  std::string self = origin_ + "/data/v1/projects/" + encode_component(folder.project_id) +
                     "/folders/" + encode_component(folder.id);
  int count = 0;
  // objectCount is child folders plus this folder's items that are not hidden. A folder with two
  // subfolders and four items, one hidden, reports 5.
  for (const Folder& f : store_.folders) count += f.parent_id == folder.id;
  for (const Item& i : store_.items) count += i.folder_id == folder.id && !i.hidden;
  // Every folder is shown as created and last modified by store_.user.
  Json attributes = {
      {"name", folder.name},
      {"displayName", folder.name},
      {"createTime", folder.create_time},
      {"createUserId", store_.user.id},
      {"createUserName", store_.user.name},
      {"lastModifiedTime", folder.last_modified_time},
      {"lastModifiedUserId", store_.user.id},
      {"lastModifiedUserName", store_.user.name},
      {"lastModifiedTimeRollup", folder.last_modified_time},
      {"objectCount", count},
      {"hidden", false},
      {"extension", in_bim360_hub(folder.project_id)
                        ? extension("folders:autodesk.bim360:Folder", origin_,
                                    {{"allowedTypes", {"folders", "items:autodesk.bim360:File"}},
                                     {"visibleTypes", {"folders", "items:autodesk.bim360:File"}},
                                     {"namingStandardIds", Json::array()}})
                        : extension("folders:autodesk.core:Folder", origin_)}};
  Json relationships = Json::object();
  // A folder with an empty parent_id, a project root, gets no parent relationship.
  if (!folder.parent_id.empty()) {
    relationships["parent"] = {{"links", {{"related", href(self + "/parent")}}},
                               {"data", ref("folders", folder.parent_id)}};
  }
  relationships["refs"] = {
      {"links", {{"self", href(self + "/relationships/refs")}, {"related", href(self + "/refs")}}}};
  relationships["links"] = {{"links", {{"self", href(self + "/relationships/links")}}}};
  relationships["contents"] = {{"links", {{"related", href(self + "/contents")}}}};
  return {{"type", "folders"},
          {"id", folder.id},
          {"attributes", attributes},
          {"links", {{"self", href(self)}}},
          {"relationships", relationships}};
}

Json Emulator::item_resource(const Item& item) const {
  std::string project = origin_ + "/data/v1/projects/" + encode_component(item.project_id);
  std::string self = project + "/items/" + encode_component(item.id);
  // The tip is the last entry of item.versions. An item with none gets no tip relationship and
  // takes its modified time and user from its own creation.
  const Version* tip = item.versions.empty() ? nullptr : &item.versions.back();
  std::string modified = tip ? tip->create_time : item.create_time;
  Json attributes = {
      {"displayName", item.display_name},
      {"createTime", item.create_time},
      {"createUserId", item.user_id},
      {"createUserName", item.user_name},
      {"lastModifiedTime", modified},
      {"lastModifiedUserId", tip ? tip->user_id : item.user_id},
      {"lastModifiedUserName", tip ? tip->user_name : item.user_name},
      {"lastModifiedTimeRollup", modified},
      {"hidden", item.hidden},
      {"reserved", false},
      {"extension", extension(typed(in_bim360_hub(item.project_id), "items", "File"), origin_)}};
  Json relationships = Json::object();
  if (tip) {
    relationships["tip"] = {{"links", {{"related", href(self + "/tip")}}},
                            {"data", ref("versions", tip->id)}};
  }
  relationships["versions"] = {{"links", {{"related", href(self + "/versions")}}}};
  relationships["parent"] = {
      {"links", {{"related", href(project + "/folders/" + encode_component(item.folder_id))}}},
      {"data", ref("folders", item.folder_id)}};
  relationships["refs"] = {
      {"links", {{"self", href(self + "/relationships/refs")}, {"related", href(self + "/refs")}}}};
  relationships["links"] = {{"links", {{"self", href(self + "/relationships/links")}}}};
  return {{"type", "items"},
          {"id", item.id},
          {"attributes", attributes},
          {"links", {{"self", href(self)}}},
          {"relationships", relationships}};
}

Json Emulator::version_resource(const Item& item, const Version& version) {
  std::string project = origin_ + "/data/v1/projects/" + encode_component(item.project_id);
  std::string self = project + "/versions/" + encode_component(version.id);
  // The object key is the text after the first '/' of the storage id: "bucket/plan.rvt" gives
  // "plan.rvt". With no slash, npos + 1 wraps to 0 and the whole id is used.
  std::string object_key = version.storage_id.substr(version.storage_id.find('/') + 1);
  const bool bim360 = in_bim360_hub(item.project_id);
  Json extension_data = Json::object();
  // Only BIM 360 versions carry processing and storage details in extension data; core versions
  // get an empty object.
  if (bim360) {
    extension_data = {{"processState", "PROCESSING_COMPLETE"},
                      {"storageUrn", version.storage_id},
                      {"storageType", "OSS"},
                      {"conformingStatus", "NONE"}};
  }
  // displayName drops the extension only when version_display_names is "stem"; any other setting
  // shows the stored name.
  Json attributes = {
      {"name", version.name},
      {"displayName", config().version_display_names == "stem" ? stem(version.name) : version.name},
      {"createTime", version.create_time},
      {"createUserId", version.user_id},
      {"createUserName", version.user_name},
      {"lastModifiedTime", version.create_time},
      {"lastModifiedUserId", version.user_id},
      {"lastModifiedUserName", version.user_name},
      {"versionNumber", version.number},
      {"mimeType", "application/octet-stream"},
      {"fileType", file_type(version.name)},
      {"storageSize", version.size},
      {"extension",
       extension(typed(bim360, "versions", "File"), origin_, std::move(extension_data))}};
  return {{"type", "versions"},
          {"id", version.id},
          {"attributes", attributes},
          {"links", {{"self", href(self)}}},
          {"relationships",
           {{"item",
             {{"links", {{"related", href(project + "/items/" + encode_component(item.id))}}},
              {"data", ref("items", item.id)}}},
            {"refs",
             {{"links",
               {{"self", href(self + "/relationships/refs")}, {"related", href(self + "/refs")}}}}},
            {"links", {{"links", {{"self", href(self + "/relationships/links")}}}}},
            {"storage",
             {{"meta",
               {{"link", href(origin_ + "/oss/v2/buckets/wip.dm.prod/objects/" +
                              encode_component(object_key))}}},
              {"data", ref("objects", version.storage_id)}}}}}};
}

void Emulator::list_hubs(const Request& req, Response& res) {
  // Each data route checks the bearer token before taking data_mutex; when the check fails,
  // require_token has already set the answer.
  if (!require_token(req, res)) return;
  std::lock_guard lock(store_.data_mutex);
  Json data = Json::array();
  for (const Hub& hub : store_.hubs) data.push_back(hub_resource(hub));
  send_json(res, 200,
            {{"jsonapi", kJsonApi},
             {"links", {{"self", href(origin_ + "/project/v1/hubs")}}},
             {"data", data}});
}

void Emulator::list_projects(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  std::lock_guard lock(store_.data_mutex);
  std::string hub_id = req.matches[1];
  // An unknown hub gives 404 rather than an empty list.
  if (!store_.find_hub(hub_id)) return dm_error(res, 404, "NOT_FOUND", "No hub '" + hub_id + "'.");
  std::vector<Json> all;
  for (const Project& p : store_.projects) {
    if (p.hub_id == hub_id) all.push_back(project_resource(p));
  }
  try {
    // paged cuts the page from the full list, and any exception it throws is reported as BAD_INPUT
    // with its message.
    send_json(res, 200, paged(req, all, nullptr));
  } catch (const std::exception& e) {
    dm_error(res, 400, "BAD_INPUT", e.what());
  }
}

void Emulator::get_project(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  std::lock_guard lock(store_.data_mutex);
  const Project* project = store_.find_project(req.matches[2]);
  // The project must exist and belong to the hub in the path; reaching it through another hub's
  // URL gives 404.
  if (!project || project->hub_id != req.matches[1]) {
    return dm_error(res, 404, "NOT_FOUND", "No such project in this hub.");
  }
  send_json(res, 200,
            {{"jsonapi", kJsonApi},
             {"links", {{"self", href(origin_ + req.target)}}},
             {"data", project_resource(*project)}});
}

void Emulator::list_top_folders(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  std::lock_guard lock(store_.data_mutex);
  const Project* project = store_.find_project(req.matches[2]);
  if (!project || project->hub_id != req.matches[1]) {
    return dm_error(res, 404, "NOT_FOUND", "No such project in this hub.");
  }
  Json data = Json::array();
  for (const Folder& folder : store_.folders) {
    // Top folders are the root folder's direct children, returned in store order without paging.
    if (folder.parent_id == project->root_folder_id) data.push_back(folder_resource(folder));
  }
  send_json(
      res, 200,
      {{"jsonapi", kJsonApi}, {"links", {{"self", href(origin_ + req.target)}}}, {"data", data}});
}

void Emulator::list_folder_contents(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  std::lock_guard lock(store_.data_mutex);
  std::string project_id = req.matches[1], folder_id = req.matches[2];
  const Folder* folder = store_.find_folder(folder_id);
  // The folder must exist and lie in the project of the path, so a folder id from another project
  // gives 404.
  if (!store_.find_project(project_id) || !folder || folder->project_id != project_id) {
    return dm_error(res, 404, "NOT_FOUND", "No folder '" + folder_id + "' in this project.");
  }
  const ListedTypes listed = listed_types(req);
  // Hidden items are listed only when includeHidden is exactly "true".
  bool include_hidden = req.get_param_value("includeHidden") == "true";
  std::vector<Json> all;
  // Folders precede items in the combined list, and paging then applies to that order.
  if (listed.folders) {
    for (const Folder& child : store_.folders) {
      if (child.parent_id == folder_id) all.push_back(folder_resource(child));
    }
  }
  if (listed.items) {
    for (const Item& item : store_.items) {
      if (item.folder_id == folder_id && (include_hidden || !item.hidden)) {
        all.push_back(item_resource(item));
      }
    }
  }
  Json doc;
  try {
    doc = paged(req, all, nullptr);
  } catch (const std::exception& e) {
    return dm_error(res, 400, "BAD_INPUT", e.what());
  }
  // The listed items' tips come along.
  Json included = Json::array();
  for (const Json& entry : doc["data"]) {
    if (entry["type"] != "items") continue;
    // The item is looked up again by the id in its resource, since doc holds only JSON.
    const Item* item = store_.find_item(entry["id"].get<std::string>());
    if (item && !item->versions.empty()) {
      included.push_back(version_resource(*item, item->versions.back()));
    }
  }
  if (!included.empty()) doc["included"] = included;
  send_json(res, 200, doc);
}

void Emulator::get_item(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  std::lock_guard lock(store_.data_mutex);
  const Item* item = store_.find_item(req.matches[2]);
  // The item must belong to the project in the path.
  if (!item || item->project_id != req.matches[1]) {
    return dm_error(res, 404, "NOT_FOUND", "No item '" + std::string(req.matches[2]) + "'.");
  }
  Json doc = {{"jsonapi", kJsonApi},
              {"links", {{"self", href(origin_ + req.target)}}},
              {"data", item_resource(*item)}};
  if (!item->versions.empty()) {
    doc["included"] = Json::array({version_resource(*item, item->versions.back())});
  }
  send_json(res, 200, doc);
}

void Emulator::get_version(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  std::lock_guard lock(store_.data_mutex);
  const std::string version_id = req.matches[2];
  // Linear scan over every version of every item in the project; the first id match answers.
  for (const Item& item : store_.items) {
    if (item.project_id != req.matches[1]) continue;
    for (const Version& version : item.versions) {
      if (version.id != version_id) continue;
      return send_json(res, 200,
                       {{"jsonapi", kJsonApi},
                        {"links", {{"self", href(origin_ + req.target)}}},
                        {"data", version_resource(item, version)}});
    }
  }
  dm_error(res, 404, "NOT_FOUND", "No version '" + version_id + "'.");
}

void Emulator::create_storage(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  // When read_document returns null, it has already set the error answer.
  Json doc = read_document(req, res);
  if (doc.is_null()) return;
  std::string project_id = req.matches[1];
  std::string name = text_at(doc, {"data", "attributes", "name"});
  std::string folder_id = text_at(doc, {"data", "relationships", "target", "data", "id"});
  // The document's shape is checked before any lock is taken.
  if (text_at(doc, {"data", "type"}) != "objects" || name.empty() ||
      text_at(doc, {"data", "relationships", "target", "data", "type"}) != "folders") {
    return dm_error(res, 400, "BAD_INPUT",
                    "Expected data.type objects, attributes.name and a target folder.");
  }
  {
    // data_mutex covers only the folder check and is released before storage_mutex is taken, so
    // this handler never holds both.
    std::lock_guard lock(store_.data_mutex);
    const Folder* folder = store_.find_folder(folder_id);
    if (!store_.find_project(project_id) || !folder || folder->project_id != project_id) {
      return dm_error(res, 404, "NOT_FOUND", "No folder '" + folder_id + "' in this project.");
    }
  }
  // The object belongs to object storage, which keeps it under its own lock.
  std::lock_guard lock(store_.storage_mutex);
  // The object is registered and saved before the 201 is sent.
  StoredObject& object = store_.add_object(project_id, folder_id, name);
  Json answer = {
      {"jsonapi", kJsonApi},
      // The documented answer names another bucket here than in data.id.
      {"links",
       {{"self", href(origin_ + "/oss/v2/buckets/wipbucket/objects/" + object.object_key)}}},
      {"data",
       {{"type", "objects"},
        {"id", object.id},
        {"relationships",
         {{"target",
           {{"links",
             {{"related", href(origin_ + "/data/v1/projects/" + project_id + "/folders/" +
                               encode_component(folder_id))}}},
            {"data", ref("folders", folder_id)}}}}}}}};
  store_.save_storage();
  send_json(res, 201, answer);
}

void Emulator::create_version(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  Json doc = read_document(req, res);
  if (doc.is_null()) return;
  std::string project_id = req.matches[1];
  std::string name = text_at(doc, {"data", "attributes", "name"});
  std::string item_id = text_at(doc, {"data", "relationships", "item", "data", "id"});
  std::string storage_id = text_at(doc, {"data", "relationships", "storage", "data", "id"});
  if (text_at(doc, {"data", "type"}) != "versions" || name.empty() || item_id.empty() ||
      storage_id.empty()) {
    return dm_error(res, 400, "BAD_INPUT",
                    "Expected data.type versions, attributes.name, an item and a storage object.");
  }
  // The storage object is fetched into a copy before data_mutex is taken. It may be empty, which
  // creation_allowed reports.
  const std::optional<StoredObject> object = stored_object(storage_id);
  std::lock_guard lock(store_.data_mutex);
  Item* item = store_.find_item(item_id);
  // Checks run in this order: item 404, then extension type, then storage object.
  if (!item || item->project_id != project_id) {
    return dm_error(res, 404, "NOT_FOUND", "No item '" + item_id + "' in this project.");
  }
  // Only the version's own extension type is checked; an omitted type reads as "" and passes.
  if (!creation_allowed(in_bim360_hub(project_id),
                        {text_at(doc, {"data", "attributes", "extension", "type"})}, storage_id,
                        object, res)) {
    return;
  }
  // object is known to be present here, since creation_allowed returned true.
  const Version& version = store_.add_version(*item, name, *object);
  Json answer = version_created(*item, version);
  store_.save_data();
  send_json(res, 201, answer);
}

void Emulator::create_item(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  Json doc = read_document(req, res);
  if (doc.is_null()) return;
  std::string project_id = req.matches[1];
  std::string display_name = text_at(doc, {"data", "attributes", "displayName"});
  std::string folder_id = text_at(doc, {"data", "relationships", "parent", "data", "id"});
  std::string tip_id = text_at(doc, {"data", "relationships", "tip", "data", "id"});
  // The tip named in data.relationships must also appear in included as a versions entry with the
  // same id. That entry supplies the first version's name and storage.
  const Json* first_version = nullptr;
  const Json& included = at_path(doc, {"included"});
  if (included.is_array()) {
    for (const Json& entry : included) {
      if (text_at(entry, {"type"}) == "versions" && text_at(entry, {"id"}) == tip_id) {
        first_version = &entry;
        break;
      }
    }
  }
  if (text_at(doc, {"data", "type"}) != "items" || display_name.empty() || folder_id.empty() ||
      !first_version) {
    return dm_error(res, 400, "BAD_INPUT",
                    "Expected data.type items, attributes.displayName, a parent folder and the "
                    "tip version in included.");
  }
  std::string version_name = text_at(*first_version, {"attributes", "name"});
  std::string storage_id = text_at(*first_version, {"relationships", "storage", "data", "id"});
  if (version_name.empty() || storage_id.empty()) {
    return dm_error(res, 400, "BAD_INPUT",
                    "The included version needs a name and a storage object.");
  }
  const std::optional<StoredObject> object = stored_object(storage_id);
  std::lock_guard lock(store_.data_mutex);
  const Folder* folder = store_.find_folder(folder_id);
  if (!store_.find_project(project_id) || !folder || folder->project_id != project_id) {
    return dm_error(res, 404, "NOT_FOUND", "No folder '" + folder_id + "' in this project.");
  }
  // Both the item's extension type and the first version's must fit the hub.
  if (!creation_allowed(in_bim360_hub(project_id),
                        {text_at(doc, {"data", "attributes", "extension", "type"}),
                         text_at(*first_version, {"attributes", "extension", "type"})},
                        storage_id, object, res)) {
    return;
  }
  // Names clash only with items in the same folder that are not hidden, so a hidden item's name
  // can be reused. The 409 comes after the 404 and 400 checks.
  for (const Item& other : store_.items) {
    if (other.folder_id == folder_id && !other.hidden && other.display_name == display_name) {
      return dm_error(res, 409, "CONFLICT",
                      "Another object with the same name already exists in this container.");
    }
  }
  // The item and its first version are added under the same lock and saved together.
  Item& item = store_.add_item(project_id, folder_id, display_name);
  const Version& version = store_.add_version(item, version_name, *object);
  Json answer = item_created(item, version);
  store_.save_data();
  send_json(res, 201, answer);
}

// The answer to POST versions, whole or abbreviated as the switch says.
Json Emulator::version_created(const Item& item, const Version& version) {
  const std::string version_self = origin_ + "/data/v1/projects/" + item.project_id + "/versions/" +
                                   encode_component(version.id);
  // Any create_answers value other than "abbreviated" gives the full resources.
  if (config().create_answers == "abbreviated") {
    // The documented answer: ids, empty extensions and links, nothing else.
    return {{"jsonapi", kJsonApi},
            {"links", {{"self", href(version_self)}}},
            {"data",
             {{"type", "versions"},
              {"id", version.id},
              {"attributes", {{"extension", Json::object()}}},
              {"relationships", Json::object()},
              {"links", {{"self", href(version_self)}}}}},
            {"included",
             Json::array({{{"type", "items"},
                           {"id", item.id},
                           {"attributes", {{"extension", Json::object()}}},
                           {"relationships", {{"tip", {{"data", ref("versions", version.id)}}}}},
                           {"links", {{"self", href(version_self)}}}}})}};
  } else {
    // Full answer: the version resource, with its item in included.
    return {{"jsonapi", kJsonApi},
            {"links", {{"self", href(version_self)}}},
            {"data", version_resource(item, version)},
            {"included", Json::array({item_resource(item)})}};
  }
}

// The answer to POST items, whole or abbreviated as the switch says.
Json Emulator::item_created(const Item& item, const Version& version) {
  const std::string project_path = origin_ + "/data/v1/projects/" + item.project_id;
  const std::string item_self = project_path + "/items/" + encode_component(item.id);
  // Abbreviated answer: ids, empty extensions, the tip relationship and self links only.
  if (config().create_answers == "abbreviated") {
    return {{"jsonapi", kJsonApi},
            {"links", {{"self", href(item_self)}}},
            {"data",
             {{"type", "items"},
              {"id", item.id},
              {"attributes", {{"extension", Json::object()}}},
              {"relationships", {{"tip", {{"data", ref("versions", version.id)}}}}},
              {"links", {{"self", href(item_self)}}}}},
            {"included", Json::array({{{"type", "versions"},
                                       {"id", version.id},
                                       {"attributes", {{"extension", Json::object()}}},
                                       {"links",
                                        {{"self", href(project_path + "/versions/" +
                                                       encode_component(version.id))}}}}})}};
  } else {
    // Full answer: the item resource, with its first version in included.
    return {{"jsonapi", kJsonApi},
            {"links", {{"self", href(item_self)}}},
            {"data", item_resource(item)},
            {"included", Json::array({version_resource(item, version)})}};
  }
}

}  // namespace aps_emulator
