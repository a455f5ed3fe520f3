// push_ifcfed and push_model: send a local file back to the item it came from as a new version,
// then refresh its cached copy.
#include <filesystem>
#include <string>

#include "common/error.h"
#include "connector/cache_file_name.h"
#include "connector/connector.h"
#include "connector/metadata.h"
#include "connector/params.h"
#include "connector/steps.h"

namespace ferntide {

namespace {

// Sends the pushed file up as a new version of the referenced item, into the item's folder
// (refused when the item is deleted or has no parent) under the first non-blank of the
// manifest's name (push_ifcfed only), the item's and the local file's; then caches it. The
// lookup runs before any window opens: a sign-in it needs shows its own.
UploadedFile push_to_item(Cloud& cloud, ConnectorUi& ui, const PushParams& request,
                          CachedKind kind) {
  const ItemRef& ref = request.ref;
  const ItemRecord item = cloud.get_item(ref.project_id, ref.item_id);
  if (item.hidden) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Autodesk item '" + ref.item_id + "' has been deleted.");
  }
  if (!item.parent_folder_id) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Cannot resolve parent folder for item '" + ref.item_id + "'.");
  }
  const Json local_name = request.local.filename().string();
  const std::string file_name =
      choose_cache_file_name({&request.manifest_name, &item.display_name, &local_name});
  const UploadTarget target{{ref.hub_id, ""}, ref.project_id, *item.parent_folder_id};
  return upload_and_cache(cloud, ui, kind, target, request.local, file_name);
}

}  // namespace

Json AutodeskConnector::push_ifcfed(const std::optional<Json>& params) {
  Cloud& cloud = require_cloud().second;
  const UploadedFile uploaded =
      push_to_item(cloud, ui_, PushParams::read_ifcfed(params), CachedKind::ifcfed);
  return Json{{"path", uploaded.cached.string()}};
}

Json AutodeskConnector::push_model(const std::optional<Json>& params) {
  Cloud& cloud = require_cloud().second;
  const UploadedFile uploaded =
      push_to_item(cloud, ui_, PushParams::read_model(params), CachedKind::model);
  Json result = Json::object();
  result["source"] = uploaded.ref.to_json();
  result["metadata"] = build_metadata(uploaded.version);
  return result;
}

}  // namespace ferntide
