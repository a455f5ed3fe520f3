// Pull by reference: pull_ifcfed and pull_models, which bring the current version of a known
// cloud item into the cache.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/diagnostics.h"
#include "common/error.h"
#include "common/stack_trace.h"
#include "connector/connector.h"
#include "connector/model_batch.h"
#include "connector/params.h"
#include "connector/steps.h"
#include "connector/transfer_progress.h"

namespace ferntide {

namespace {

// One settled pull_models entry: {"path", "metadata"}, or null for a hidden item or a failure,
// which gets its line on stderr. A cancel passes on.
Json settled_entry(int index, const Json& entry, const BatchOutcome& outcome) {
  const std::string prefix = "pull_models[" + std::to_string(index) + "] skipped: ";
  if (outcome.error) {
    try {
      std::rethrow_exception(outcome.error);
    } catch (const RpcError& e) {
      if (is_cancelled_by_user(e)) throw;
      diag(prefix + e.message);
    } catch (const std::exception& e) {
      diag_failure(prefix, e);
    }
    return nullptr;
  }
  if (!outcome.model) {
    diag("Autodesk item '" + ModelEntryParams::read(entry).ref.item_id +
         "' is hidden/deleted; returning null.");
    return nullptr;
  }
  Json result = Json::object();
  result["path"] = outcome.model->path.string();
  result["metadata"] = outcome.model->metadata;
  return result;
}

// What ended a failed entry, as the viewer is told it.
RpcError failure_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RpcError& e) {
    return e;
  } catch (const std::exception& e) {
    return RpcError(JSONRPC_INTERNAL_ERROR, e.what());
  }
}

}  // namespace

Json AutodeskConnector::pull_ifcfed(const std::optional<Json>& params) {
  Cloud& cloud = require_cloud().second;
  const PullIfcfedParams request = PullIfcfedParams::read(params);
  const std::filesystem::path path = fetch_ifcfed(cloud, ui_, request.ref, request.fallback_name);
  return Json{{"path", path.string()}};
}

Json AutodeskConnector::pull_models(const std::optional<Json>& params) {
  Cloud& cloud = require_cloud().second;
  const Json& entries = require_array(params, "params");
  const int total = static_cast<int>(entries.size());
  Json results = Json::array();
  const std::string title = "Downloading models";
  auto dialog = ui_.transfer_dialog(title);
  std::optional<RpcError> first_failure;
  int failures = 0;
  pull_model_batch(
      cloud, batch_clients_, *dialog, title, total,
      [&entries](int i) {
        ModelEntryParams params = ModelEntryParams::read(entries[i]);
        return std::pair{std::move(params.ref), std::move(params.fallback_name)};
      },
      [&](int i, const BatchOutcome& outcome) {
        results.push_back(settled_entry(i, entries[i], outcome));
        if (outcome.error) {
          if (!first_failure) first_failure = failure_of(outcome.error);
          ++failures;
        }
      });
  // A pull that brought no model because its entries failed answers with the reason: a list
  // of nulls would leave the viewer nothing to tell the user.
  const bool any_model =
      std::any_of(results.begin(), results.end(), [](const Json& r) { return !r.is_null(); });
  if (!any_model && first_failure) {
    if (failures == 1) throw *first_failure;
    throw RpcError(first_failure->code, "None of the " + std::to_string(failures) +
                                            " models could be pulled: " + first_failure->message);
  }
  return results;
}

}  // namespace ferntide
