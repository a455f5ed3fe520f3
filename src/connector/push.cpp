// push_ifcfed and push_model: send a local file back to the item it came from as a new version,
// then refresh its cached copy.
#include <filesystem>
#include <string>
#include <utility>

#include "common/error.h"
#include "connector/cache_file_name.h"
#include "connector/connector.h"
#include "connector/metadata.h"
#include "connector/params.h"
#include "connector/steps.h"

namespace ferntide {

namespace {

// Where the pushed file goes: the folder of the referenced item (refused when the item is
// deleted or has no parent), under the first non-blank of the manifest's name (push_ifcfed
// only), the item's and the local file's. The lookup runs before any window opens: a sign-in it
// needs shows its own.
std::pair<UploadTarget, std::string> destination_of(ApsClient& aps, const PushParams& request) {
  const ItemRef& ref = request.ref;
  const ItemRecord item = aps.get_item(ref.project_id, ref.item_id);
  if (item.hidden) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Autodesk item '" + ref.item_id + "' has been deleted.");
  }
  if (!item.parent_folder_id) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Cannot resolve parent folder for item '" + ref.item_id + "'.");
  }
  const Json local_name = request.local.filename().string();
  return {{{ref.hub_id, ""}, ref.project_id, *item.parent_folder_id},
          choose_cache_file_name({&request.manifest_name, &item.display_name, &local_name})};
}

}  // namespace

Json AutodeskConnector::push_ifcfed(const std::optional<Json>& params) {
  ApsClient& aps = require_aps().second;
  const PushParams request = PushParams::read_ifcfed(params);
  const auto [target, file_name] = destination_of(aps, request);
  const UploadedFile uploaded =
      upload_and_cache(aps, ui_, CachedKind::ifcfed, target, request.local, file_name);
  return Json{{"path", uploaded.cached.string()}};
}

Json AutodeskConnector::push_model(const std::optional<Json>& params) {
  ApsClient& aps = require_aps().second;
  const PushParams request = PushParams::read_model(params);
  const auto [target, file_name] = destination_of(aps, request);
  const UploadedFile uploaded =
      upload_and_cache(aps, ui_, CachedKind::model, target, request.local, file_name);
  Json result = Json::object();
  result["source"] = uploaded.ref.to_json();
  result["metadata"] = build_metadata(uploaded.version);
  return result;
}

}  // namespace ferntide
