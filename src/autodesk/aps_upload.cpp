// ApsClient's upload side: storage object, parts through signed URLs, completion, and the new
// version or item that points at the stored object.
#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "autodesk/aps_client.h"
#include "common/diagnostics.h"
#include "common/text.h"
#include "common/error.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

constexpr const char* JSONAPI_VERSION = "1.0";
// BIM 360 and ACC hubs take the first pair, every other hub the second.
constexpr const char* BIM360_ITEM_TYPE = "items:autodesk.bim360:File";
constexpr const char* BIM360_VERSION_TYPE = "versions:autodesk.bim360:File";
constexpr const char* CORE_ITEM_TYPE = "items:autodesk.core:File";
constexpr const char* CORE_VERSION_TYPE = "versions:autodesk.core:File";
constexpr const char* EXTENSION_VERSION = "1.0";
// The id by which a new-item document refers to its own first version.
constexpr const char* PROVISIONAL_VERSION_ID = "1";
constexpr int MINUTES_EXPIRATION = 10;

[[noreturn]] void malformed(const std::string& what) {
  throw MalformedAnswerError("Malformed APS answer: " + what);
}

// An optional object member: the empty object when absent, malformed when present as anything
// but an object (null included).
Json optional_object(const Json& parent, const char* key, const std::string& where) {
  auto it = parent.find(key);
  if (it == parent.end()) return Json::object();
  if (!it->is_object()) malformed("'" + where + "' is not an object.");
  return *it;
}

// The `data` of a create answer, which must be an object with an `id`.
const Json& required_data_with_id(const Json& answer) {
  if (!answer.is_object()) malformed("the answer is not a JSON object.");
  auto data = answer.find("data");
  if (data == answer.end()) malformed("missing member 'data'.");
  if (!data->is_object()) malformed("'data' is not an object.");
  if (!data->contains("id")) malformed("missing member 'data.id'.");
  return *data;
}

// The first element of a new-item answer's `included` whose type is "versions", or nullptr.
const Json* first_included_version(const Json& answer) {
  auto included = answer.find("included");
  if (included == answer.end()) return nullptr;
  if (!included->is_array()) malformed("'included' is not an array.");
  for (const Json& resource : *included) {
    if (!resource.is_object()) malformed("an element of 'included' is not an object.");
    auto type = resource.find("type");
    if (type != resource.end() && *type == "versions") return &resource;
  }
  return nullptr;
}

// Whether the attributes of a created version state its number (a present null counts).
bool states_version_number(const Json& resource) {
  if (!resource.is_object()) return false;
  auto attributes = resource.find("attributes");
  return attributes != resource.end() && attributes->is_object() &&
         attributes->contains("versionNumber");
}

void require_success(const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) throw_for_status(response);
}

std::string object_path(const std::string& bucket_key, const std::string& object_key) {
  return api_origin() + "/oss/v2/buckets/" + percent_encode(bucket_key) + "/objects/" +
         percent_encode(object_key) + "/signeds3upload";
}

// Integer part of sent / total * 100 in double precision, at most 100; 100 for an empty file.
int upload_percent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 100;
  const double percent = static_cast<double>(sent) / static_cast<double>(total) * 100.0;
  return std::min(100, static_cast<int>(percent));
}

}  // namespace

ApsClient::FileTypes ApsClient::file_types_for(const HubHint& hub, const std::string& project_id) {
  const FileTypes bim360{BIM360_ITEM_TYPE, BIM360_VERSION_TYPE};
  const FileTypes core{CORE_ITEM_TYPE, CORE_VERSION_TYPE};
  if (hub.extension_type.find(":autodesk.bim360:") != std::string::npos) return bim360;
  if (hub.extension_type.starts_with("hubs:autodesk.core:") ||
      hub.extension_type.starts_with("hubs:autodesk.a360:")) {
    return core;
  }
  const std::string& id = hub.id.empty() ? project_id : hub.id;
  return id.starts_with("a.") ? core : bim360;
}

VersionRecord ApsClient::upload_file_to_folder(const std::string& project_id,
                                               const std::string& folder_id,
                                               const fs::path& local_path,
                                               const std::optional<std::string>& display_name,
                                               const ApsProgress& progress, const HubHint& hub) {
  std::error_code ec;
  if (!fs::exists(local_path, ec)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Local file '" + local_path.string() + "' does not exist.");
  }
  const std::string file_name =
      display_name && !display_name->empty() ? *display_name : local_path.filename().string();
  const std::string storage_id = create_storage(project_id, folder_id, file_name);
  const auto [bucket_key, object_key] = parse_storage_id(storage_id);
  upload_local_file_to_oss(bucket_key, object_key, local_path, progress);
  const FileTypes types = file_types_for(hub, project_id);
  const std::optional<EntryRecord> existing = find_item_in_folder(project_id, folder_id, file_name);
  if (existing) {
    return create_version(project_id, json_text(existing->id), file_name, storage_id, types);
  }
  return create_item(project_id, folder_id, file_name, storage_id, types);
}

std::string ApsClient::create_storage(const std::string& project_id, const std::string& folder_id,
                                      const std::string& file_name) {
  Json document = {
      {"jsonapi", {{"version", JSONAPI_VERSION}}},
      {"data",
       {{"type", "objects"},
        {"attributes", {{"name", file_name}}},
        {"relationships", {{"target", {{"data", {{"type", "folders"}, {"id", folder_id}}}}}}}}},
  };
  const Json answer = post_json(
      api_origin() + "/data/v1/projects/" + percent_encode(project_id) + "/storage", document);
  const Json data = answer.is_object() ? optional_object(answer, "data", "data") : Json::object();
  auto id = data.find("id");
  if (id == data.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Storage creation did not return an object id.");
  }
  return id->get<std::string>();
}

void ApsClient::upload_local_file_to_oss(const std::string& bucket_key,
                                         const std::string& object_key, const fs::path& local_path,
                                         const ApsProgress& progress) {
  // The size as it stands before the file is opened fixes the plan; the reads below follow the
  // file as it is when each part is sent.
  const std::uint64_t size = fs::file_size(local_path);
  const std::uint64_t planned =
      std::max<std::uint64_t>(1, (size + UPLOAD_PART_SIZE - 1) / UPLOAD_PART_SIZE);
  const std::string progress_name = local_path.filename().string();

  std::ifstream file(local_path, std::ios::binary);
  if (!file) throw std::runtime_error("Cannot open '" + local_path.string() + "' for reading.");

  std::uint64_t parts_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::optional<Json> upload_key;
  bool file_ended = false;
  while (parts_sent < planned && !file_ended) {
    const auto batch = std::min<std::uint64_t>(planned - parts_sent, UPLOAD_URLS_PER_REQUEST);
    const Json answer = get_signed_upload_urls(
        bucket_key, object_key, upload_key ? *upload_key : Json(nullptr), parts_sent + 1, batch);
    // The first key that the service names ties all parts together; later answers cannot
    // replace it.
    if (!upload_key && answer.is_object()) {
      auto key = answer.find("uploadKey");
      if (key != answer.end() && !key->is_null()) upload_key = *key;
    }
    const Json urls = answer.is_object() ? answer.value("urls", Json::array()) : Json::array();
    if (!urls.is_array() || urls.empty()) {
      throw RpcError(JSONRPC_INTERNAL_ERROR, "Upload URL response did not contain upload URLs.");
    }
    for (const Json& url : urls) {
      if (parts_sent == planned) break;
      // What the file holds from here on, looked up through the open handle: the part is sent
      // straight from disk and never held in memory.
      file.clear();
      file.seekg(0, std::ios::end);
      const auto end = file.tellg();
      if (end < 0) throw std::runtime_error("Cannot read '" + local_path.string() + "'.");
      const std::uint64_t available = static_cast<std::uint64_t>(end) > bytes_sent
                                          ? static_cast<std::uint64_t>(end) - bytes_sent
                                          : 0;
      const std::uint64_t length = std::min<std::uint64_t>(available, UPLOAD_PART_SIZE);
      if (length == 0 && parts_sent > 0) {
        file_ended = true;
        break;
      }
      put_file_part(json_text(url), local_path, bytes_sent, length);
      parts_sent += 1;
      bytes_sent += length;
      if (progress) {
        progress(progress_name, upload_percent(bytes_sent, size),
                 static_cast<std::int64_t>(bytes_sent), static_cast<std::int64_t>(size));
      }
    }
  }
  file.close();

  if (!upload_key || is_blank(*upload_key)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Upload did not return an upload key.");
  }
  complete_signed_upload(bucket_key, object_key, *upload_key);
}

Json ApsClient::get_signed_upload_urls(const std::string& bucket_key, const std::string& object_key,
                                       const Json& upload_key, std::uint64_t first_part,
                                       std::uint64_t parts) {
  HttpFields query = {
      {"minutesExpiration", std::to_string(MINUTES_EXPIRATION)},
      {"firstPart", std::to_string(first_part)},
      {"parts", std::to_string(parts)},
  };
  if (!is_blank(upload_key)) query.emplace_back("uploadKey", json_text(upload_key));
  return get_json(with_query(object_path(bucket_key, object_key), query));
}

void ApsClient::complete_signed_upload(const std::string& bucket_key, const std::string& object_key,
                                       const Json& upload_key) {
  require_success(authorised_request("POST", object_path(bucket_key, object_key), {},
                                     Json{{"uploadKey", upload_key}}.dump(), "application/json"));
}

void ApsClient::put_file_part(const std::string& url, const fs::path& local_path,
                              std::uint64_t offset, std::uint64_t length) {
  HttpResponse response;
  try {
    // A signed URL carries its own authority: no token goes to the storage host.
    response = http_.put_file_range(url, {{"Content-Type", "application/octet-stream"}}, local_path,
                                   offset, length);
  } catch (const TransportError& e) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, e.what());
  }
  require_success(response);
}

std::optional<EntryRecord> ApsClient::find_item_in_folder(const std::string& project_id,
                                                          const std::string& folder_id,
                                                          const std::string& file_name) {
  std::vector<EntryRecord> entries =
      folder_contents(project_id, folder_id, std::vector<std::string>{"items"}, {}, true);
  // An item may show one name and keep another: a cloud model's tip shows its file name less
  // the extension, and an item's display name can differ from its tip's file name altogether.
  const std::string expected = unicode_lower(file_name);
  const auto matches = [&expected](const Json& name) {
    return name.is_string() && unicode_lower(name.get<std::string>()) == expected;
  };
  for (EntryRecord& entry : entries) {
    if (entry_name_matches(entry, file_name) || matches(entry.tip_display_name) ||
        matches(entry.tip_name)) {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

VersionRecord ApsClient::create_version(const std::string& project_id,
                                        const std::string& item_id, const std::string& file_name,
                                        const std::string& storage_id, const FileTypes& types) {
  Json document = {
      {"jsonapi", {{"version", JSONAPI_VERSION}}},
      {"data",
       {{"type", "versions"},
        {"attributes",
         {{"name", file_name},
          {"extension", {{"type", types.version}, {"version", EXTENSION_VERSION}}}}},
        {"relationships",
         {{"item", {{"data", {{"type", "items"}, {"id", item_id}}}}},
          {"storage", {{"data", {{"type", "objects"}, {"id", storage_id}}}}}}}}},
  };
  const Json answer = post_json(
      api_origin() + "/data/v1/projects/" + percent_encode(project_id) + "/versions", document);
  VersionRecord record = version_record_of_new_version(answer, item_id, file_name);
  // The service may answer with no more than the new version's id.
  if (!states_version_number(answer.at("data"))) read_back_version(project_id, record);
  return record;
}

VersionRecord ApsClient::create_item(const std::string& project_id, const std::string& folder_id,
                                     const std::string& file_name, const std::string& storage_id,
                                     const FileTypes& types) {
  const Json version_extension = {{"type", types.version}, {"version", EXTENSION_VERSION}};
  Json document = {
      {"jsonapi", {{"version", JSONAPI_VERSION}}},
      {"data",
       {{"type", "items"},
        {"attributes",
         {{"displayName", file_name},
          {"extension", {{"type", types.item}, {"version", EXTENSION_VERSION}}}}},
        {"relationships",
         {{"tip", {{"data", {{"type", "versions"}, {"id", PROVISIONAL_VERSION_ID}}}}},
          {"parent", {{"data", {{"type", "folders"}, {"id", folder_id}}}}}}}}},
      {"included",
       Json::array({{{"type", "versions"},
                     {"id", PROVISIONAL_VERSION_ID},
                     {"attributes", {{"name", file_name}, {"extension", version_extension}}},
                     {"relationships",
                      {{"storage", {{"data", {{"type", "objects"}, {"id", storage_id}}}}}}}}})},
  };
  const Json answer = post_json(
      api_origin() + "/data/v1/projects/" + percent_encode(project_id) + "/items", document);
  VersionRecord record = version_record_of_new_item(answer, file_name);
  // The service may answer with no more than the ids: the version's number, time and author
  // then come from the version itself, or from the item's tip when no version id came back.
  const Json* version = first_included_version(answer);
  if (version == nullptr || is_blank(member_or_null(*version, "id"))) {
    read_back_tip(project_id, record);
  } else if (!states_version_number(*version)) {
    read_back_version(project_id, record);
  }
  return record;
}

void ApsClient::read_back_version(const std::string& project_id, VersionRecord& record) {
  const std::string version_id = json_text(record.version_id);
  try {
    const Json answer = get_json(api_origin() + "/data/v1/projects/" + percent_encode(project_id) +
                                 "/versions/" + percent_encode(version_id));
    const Json& data = required_data_with_id(answer);
    const Json attributes = optional_object(data, "attributes", "data.attributes");
    static const std::pair<Json VersionRecord::*, const char*> fields[] = {
        {&VersionRecord::version_number, "versionNumber"},
        {&VersionRecord::last_modified_time_utc, "lastModifiedTime"},
        {&VersionRecord::last_modified_user_name, "lastModifiedUserName"}};
    for (const auto& [field, member] : fields) {
      if (attributes.contains(member)) record.*field = attributes.at(member);
    }
  } catch (const std::exception& e) {
    diag("Reading back version '" + version_id + "' failed: " + e.what());
  }
}

void ApsClient::read_back_tip(const std::string& project_id, VersionRecord& record) {
  const std::string item_id = json_text(record.item_id);
  try {
    const ItemRecord item = get_item(project_id, item_id);
    if (!item.version_id) return;
    record.version_id = *item.version_id;
    record.version_number = item.version_number;
    record.last_modified_time_utc = item.last_modified_time_utc;
    record.last_modified_user_name = item.last_modified_user_name;
  } catch (const std::exception& e) {
    diag("Reading back item '" + item_id + "' failed: " + e.what());
  }
}

VersionRecord ApsClient::version_record_of_new_version(const Json& answer,
                                                       const std::string& item_id,
                                                       const std::string& file_name) {
  const Json& data = required_data_with_id(answer);
  const Json attributes = optional_object(data, "attributes", "data.attributes");
  return {item_id,
          data.at("id"),
          file_name,
          member_or_null(attributes, "versionNumber"),
          member_or_null(attributes, "lastModifiedTime"),
          member_or_null(attributes, "lastModifiedUserName")};
}

VersionRecord ApsClient::version_record_of_new_item(const Json& answer,
                                                    const std::string& file_name) {
  const Json& data = required_data_with_id(answer);
  const Json* version = first_included_version(answer);
  if (version == nullptr) {
    return {data.at("id"), PROVISIONAL_VERSION_ID, file_name, 1, nullptr, nullptr};
  }
  const Json attributes = optional_object(*version, "attributes", "included[].attributes");
  const Json id = member_or_null(*version, "id");
  return {data.at("id"),
          is_blank(id) ? Json(PROVISIONAL_VERSION_ID) : id,
          file_name,
          attributes.contains("versionNumber") ? attributes["versionNumber"] : Json(1),
          member_or_null(attributes, "lastModifiedTime"),
          member_or_null(attributes, "lastModifiedUserName")};
}

}  // namespace ferntide
