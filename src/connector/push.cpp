// push_ifcfed and push_model: send a local file back to the item it came from as a new version,
// then refresh its cached copy.
#include <filesystem>
#include <string>

#include "cache/cache.h"
#include "common/atomic_file.h"
#include "common/text.h"
#include "connector/connector.h"
#include "connector/core.h"
#include "common/error.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

// The reference member of a push ("manifest" or "source") with its four checks.
struct Reference {
  std::string hub_id, project_id, item_id;
};

Reference checked_reference(const Json& params, const std::string& member,
                            const std::string& label) {
  auto it = params.find(member);
  if (it == params.end() || !it->is_object()) {
    throw RpcError(JSONRPC_INVALID_PARAMS, "'" + member + "' must be a JSON object.");
  }
  const Json& reference = *it;
  auto connector = reference.find("connector");
  if (connector == reference.end() || *connector != CONNECTOR_ID) {
    throw RpcError(JSONRPC_INVALID_PARAMS, label + " connector is not 'autodesk'.");
  }
  Reference checked;
  checked.hub_id = require_string(reference, "hub_id");
  checked.project_id = require_string(reference, "project_id");
  checked.item_id = require_string(reference, "item_id");
  return checked;
}

// The item's folder, refused when the item is deleted or has no parent.
std::string target_folder(const Json& item, const std::string& item_id) {
  if (!is_blank(member_or_null(item, "hidden"))) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Autodesk item '" + item_id + "' has been deleted.");
  }
  auto folder = item.find("parent_folder_id");
  if (folder == item.end() || !folder->is_string() ||
      folder->get_ref<const std::string&>().empty()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Cannot resolve parent folder for item '" + item_id + "'.");
  }
  return folder->get<std::string>();
}

// The first non-blank candidate, held to the cache file-name rule.
std::string chosen_file_name(std::initializer_list<const Json*> candidates) {
  const Json* chosen = first_non_blank(candidates);
  if (chosen == nullptr || !chosen->is_string()) {
    const std::string shown = chosen == nullptr ? std::string("nothing") : chosen->dump();
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Cannot use " + shown + " as a file name in the cache: it is not text.");
  }
  return check_cache_file_name(chosen->get<std::string>());
}

}  // namespace

Json AutodeskConnector::push_ifcfed(const std::optional<Json>& params) {
  ApsClient& aps = require_aps().second;
  const Json& request = require_object(params, "params");
  const std::string& path_text = require_string(request, "path");
  const fs::path local = existing_local_file(path_text);
  if (!unicode_lower(local.filename().string()).ends_with(".ifcfed")) {
    throw RpcError(JSONRPC_INVALID_PARAMS, "push_ifcfed expects an .ifcfed file.");
  }
  const Reference ref = checked_reference(request, "manifest", "Manifest");

  // The lookup runs before any window opens: a sign-in it needs shows its own.
  const Json item = aps.get_item(ref.project_id, ref.item_id);
  const std::string folder_id = target_folder(item, ref.item_id);
  const Json manifest_name = member_or_null(request.at("manifest"), "display_name");
  const Json item_name = member_or_null(item, "display_name");
  const Json local_name = local.filename().string();
  const std::string file_name = chosen_file_name({&manifest_name, &item_name, &local_name});

  Json version;
  // The cache copy is made while the file goes up.
  cache::PendingCopy copy(local, cache::ifcfeds_root());
  {
    auto window = ui_.progress_dialog("Uploading project");
    version = aps.upload_file_to_folder(ref.project_id, folder_id, local, file_name,
                                        upload_callback(window->reporter()), {ref.hub_id, ""});
  }

  const std::string item_id = json_text(version.at("item_id"));
  Json manifest = Json::object();
  manifest["connector"] = CONNECTOR_ID;
  manifest["hub_id"] = ref.hub_id;
  manifest["project_id"] = ref.project_id;
  manifest["item_id"] = item_id;
  manifest["display_name"] = file_name;
  const fs::path cached = cache::replace_cached_copy(cache::ifcfed_dir(ref.project_id, item_id),
                                                     file_name, copy, manifest);
  return Json{{"path", cached.string()}};
}

Json AutodeskConnector::push_model(const std::optional<Json>& params) {
  ApsClient& aps = require_aps().second;
  const Json& request = require_object(params, "params");
  const std::string& path_text = require_string(request, "path");
  const fs::path local = existing_local_file(path_text);
  const Reference ref = checked_reference(request, "source", "Source");

  const Json item = aps.get_item(ref.project_id, ref.item_id);
  const std::string folder_id = target_folder(item, ref.item_id);
  const Json item_name = member_or_null(item, "display_name");
  const Json local_name = local.filename().string();
  const std::string file_name = chosen_file_name({&item_name, &local_name});

  Json version;
  cache::PendingCopy copy(local, cache::models_root());
  {
    auto window = ui_.progress_dialog("Uploading model");
    version = aps.upload_file_to_folder(ref.project_id, folder_id, local, file_name,
                                        upload_callback(window->reporter()), {ref.hub_id, ""});
  }

  const std::string item_id = json_text(version.at("item_id"));
  const std::string version_id = json_text(version.at("version_id"));
  cache::replace_cached_copy(cache::model_dir(ref.project_id, item_id, version_id), file_name, copy,
                             std::nullopt);

  Json source = Json::object();
  source["connector"] = CONNECTOR_ID;
  source["hub_id"] = ref.hub_id;
  source["project_id"] = ref.project_id;
  source["item_id"] = item_id;
  Json result = Json::object();
  result["source"] = source;
  result["metadata"] = build_metadata(version);
  return result;
}

}  // namespace ferntide
