// Pull by reference: pull_ifcfed and pull_models, which bring the current version of a known
// cloud item into the cache.
#include "connector/pull.h"

#include <system_error>

#include "cache/cache.h"
#include "common/atomic_file.h"
#include "common/diagnostics.h"
#include "common/stack_trace.h"
#include "common/text.h"
#include "connector/connector.h"
#include "connector/core.h"
#include "common/error.h"

namespace ferntide {

namespace {

// The chosen cache file name must be a string; a non-blank value of another kind is refused.
std::string chosen_name(const Json* value, const std::string& fallback) {
  if (is_blank(value)) return fallback;
  if (!value->is_string()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "The file name " + value->dump() + " is not text.");
  }
  return value->get<std::string>();
}

// Makes `directory` an existing directory without touching what it holds, apart from the
// temporary files that a killed pull left in it.
void ensure_directory(const std::filesystem::path& directory) {
  if (std::filesystem::is_directory(directory)) {
    remove_abandoned_temporaries(directory);
    return;
  }
  cache::prepare_sole_child_dir(directory);
}

}  // namespace

std::filesystem::path download_ifcfed(ApsClient& aps, const std::string& hub_id,
                                      const std::string& project_id, const std::string& item_id,
                                      const Json& fallback_name, const ApsProgress& progress) {
  const Json item = aps.get_item(project_id, item_id);
  if (item["hidden"].get<bool>()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Autodesk item '" + item_id + "' has been deleted.");
  }
  if (!item["storage_id"].is_string()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Autodesk item '" + item_id + "' has no downloadable storage.");
  }
  const Json id = item_id;
  const Json* chosen = first_non_blank({&item["display_name"], &fallback_name, &id});
  const std::string file_name = chosen_name(chosen, item_id);
  if (!unicode_lower(file_name).ends_with(".ifcfed")) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Item '" + file_name + "' is not an .ifcfed file.");
  }
  check_cache_file_name(file_name);

  // The earlier copy and its manifest stay until the new file is complete: the new one is
  // downloaded beside them under a temporary name, and only then replaces them.
  const std::filesystem::path directory = cache::ifcfed_dir(project_id, item_id);
  ensure_directory(directory);
  const std::filesystem::path path = directory / file_name;
  const std::filesystem::path incoming = temporary_sibling(path);
  // Progress names the file as it will be called, not its temporary name.
  ApsProgress named;
  if (progress) {
    named = [&progress, &file_name](
                const std::string&, std::optional<int> percent, std::optional<std::int64_t> done,
                std::optional<std::int64_t> total) { progress(file_name, percent, done, total); };
  }
  aps.download_storage_to_file(item["storage_id"].get<std::string>(), incoming, named);
  // The earlier project file and manifest of the same name are each replaced by one rename, so
  // that a process killed on the way leaves each file either as it was or new, never gone.
  try {
    cache::clear_directory_except(directory, {incoming, path, cache::manifest_path(path)});
    std::filesystem::rename(incoming, path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(incoming, ignored);
    throw;
  }

  Json manifest = Json::object();
  manifest["connector"] = CONNECTOR_ID;
  manifest["hub_id"] = hub_id;
  manifest["project_id"] = project_id;
  manifest["item_id"] = item_id;
  manifest["display_name"] = file_name;
  cache::write_manifest(path, manifest);
  return path;
}

Json resolve_model(ApsClient& aps, const Json& entry, const ApsProgress& progress) {
  if (!entry.is_object()) {
    throw RpcError(JSONRPC_INVALID_PARAMS, "Each model entry must be an object.");
  }
  auto source_it = entry.find("source");
  if (source_it == entry.end() || !source_it->is_object()) {
    throw RpcError(JSONRPC_INVALID_PARAMS, "Each model entry must have a 'source' object.");
  }
  const Json& source = *source_it;
  auto connector = source.find("connector");
  if (connector == source.end() || !connector->is_string() ||
      connector->get<std::string>() != CONNECTOR_ID) {
    throw RpcError(JSONRPC_INVALID_PARAMS, "Source connector is not 'autodesk'.");
  }
  const std::string& project_id = require_string(source, "project_id");
  const std::string& item_id = require_string(source, "item_id");
  auto display_name = entry.find("display_name");
  const Json id = item_id;
  const Json* fallback =
      first_non_blank({display_name == entry.end() ? nullptr : &*display_name, &id});

  const Json item = aps.get_item(project_id, item_id);
  if (item["hidden"].get<bool>()) {
    diag("Autodesk item '" + item_id + "' is hidden/deleted; returning null.");
    return nullptr;
  }
  if (!item["storage_id"].is_string()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Autodesk item '" + item_id + "' has no downloadable storage.");
  }
  const std::string file_name =
      chosen_name(first_non_blank({&item["display_name"], fallback}), item_id);
  check_cache_file_name(file_name);

  const Json& version_id = item["version_id"];
  const std::filesystem::path directory =
      cache::model_dir(project_id, item_id,
                       version_id.is_string() ? version_id.get<std::string>() : version_id.dump());
  const std::filesystem::path path = directory / file_name;
  if (!something_exists(path)) {
    cache::prepare_sole_child_dir(directory);
    aps.download_storage_to_file(item["storage_id"].get<std::string>(), path, progress);
  } else {
    // Another process may have been killed while it downloaded the same version.
    remove_abandoned_temporaries(directory);
  }
  Json result = Json::object();
  result["path"] = path.string();
  result["metadata"] = build_metadata(item);
  return result;
}

Json AutodeskConnector::pull_ifcfed(const std::optional<Json>& params) {
  ApsClient& aps = require_aps().second;
  const Json& object = require_object(params, "params");
  const std::string& hub_id = require_string(object, "hub_id");
  const std::string& project_id = require_string(object, "project_id");
  const std::string& item_id = require_string(object, "item_id");
  auto display_name = object.find("display_name");
  const Json id = item_id;
  const Json& fallback =
      *first_non_blank({display_name == object.end() ? nullptr : &*display_name, &id});

  std::filesystem::path path;
  {
    auto dialog = ui_.progress_dialog("Downloading project");
    path = download_ifcfed(aps, hub_id, project_id, item_id, fallback,
                           download_callback(dialog->reporter()));
  }
  Json result = Json::object();
  result["path"] = path.string();
  return result;
}

Json AutodeskConnector::pull_models(const std::optional<Json>& params) {
  ApsClient& aps = require_aps().second;
  const Json& entries = require_array(params, "params");
  const int total = static_cast<int>(entries.size());
  Json results = Json::array();
  auto dialog = ui_.progress_dialog("Downloading models");
  for (int i = 0; i < total; ++i) {
    try {
      results.push_back(
          resolve_model(aps, entries[i], download_callback(dialog->reporter(), i + 1, total)));
    } catch (const RpcError& e) {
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
