// Pull by reference: pull_ifcfed and pull_models, which bring the current version of a known
// cloud item into the cache.
#include <filesystem>

#include "common/diagnostics.h"
#include "common/error.h"
#include "common/stack_trace.h"
#include "connector/connector.h"
#include "connector/params.h"
#include "connector/steps.h"
#include "connector/transfer_progress.h"

namespace ferntide {

namespace {

// One pull_models entry: {"path", "metadata"}, or null for a hidden item. Fails with RpcError for
// a bad entry.
Json pull_model(ApsClient& aps, const Json& entry, const ApsProgress& progress) {
  const ModelEntryParams params = ModelEntryParams::read(entry);
  const std::optional<FetchedModel> model =
      fetch_model(aps, params.ref, params.fallback_name, progress);
  if (!model) {
    diag("Autodesk item '" + params.ref.item_id + "' is hidden/deleted; returning null.");
    return nullptr;
  }
  Json result = Json::object();
  result["path"] = model->path.string();
  result["metadata"] = model->metadata;
  return result;
}

}  // namespace

Json AutodeskConnector::pull_ifcfed(const std::optional<Json>& params) {
  ApsClient& aps = require_aps().second;
  const PullIfcfedParams request = PullIfcfedParams::read(params);
  const std::filesystem::path path = fetch_ifcfed(aps, ui_, request.ref, request.fallback_name);
  return Json{{"path", path.string()}};
}

Json AutodeskConnector::pull_models(const std::optional<Json>& params) {
  ApsClient& aps = require_aps().second;
  const Json& entries = require_array(params, "params");
  const int total = static_cast<int>(entries.size());
  Json results = Json::array();
  auto dialog = ui_.transfer_dialog("Downloading models");
  for (int i = 0; i < total; ++i) {
    try {
      results.push_back(
          pull_model(aps, entries[i], download_callback(dialog->reporter(), i + 1, total)));
    } catch (const RpcError& e) {
      if (is_cancelled_by_user(e)) throw;
      diag("pull_models[" + std::to_string(i) + "] skipped: " + e.message);
      results.push_back(nullptr);
    } catch (const std::exception& e) {
      diag_failure("pull_models[" + std::to_string(i) + "] skipped: ", e);
      results.push_back(nullptr);
    }
  }
  return results;
}

}  // namespace ferntide
