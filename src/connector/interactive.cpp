// The interactive methods: the user picks what to open, or where to save, in the connector's own
// browse dialog, and the settings window.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cache/cache.h"
#include "common/atomic_file.h"
#include "common/diagnostics.h"
#include "common/stack_trace.h"
#include "common/text.h"
#include "connector/cloud_browser.h"
#include "connector/connector.h"
#include "connector/core.h"
#include "connector/pull.h"
#include "connector/settings_actions.h"
#include "common/error.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

Json source_object(const std::string& hub_id, const std::string& project_id,
                   const std::string& item_id) {
  Json source = Json::object();
  source["connector"] = CONNECTOR_ID;
  source["hub_id"] = hub_id;
  source["project_id"] = project_id;
  source["item_id"] = item_id;
  return source;
}

// The picked hub as the upload needs it: its id and its extension type decide the file types.
ApsClient::HubHint hub_hint(const Json& hub) {
  const Json& type = member_or_null(hub, "extension_type");
  return {json_text(member_or_null(hub, "id")), type.is_string() ? type.get<std::string>() : ""};
}

// The picker, browsing through the session pair.
BrowseSelection browse(ConnectorUi& ui, AuthSessionService& auth, ApsClient& aps,
                       BrowseMode mode) {
  SessionCloudBrowser cloud(auth, aps);
  return ui.browse(cloud, mode);
}

// The name the user typed for a save; the prompt already trimmed it.
std::string prompted_name(ConnectorUi& ui, const std::string& title, const std::string& label,
                          const fs::path& local) {
  const std::optional<std::string> typed =
      ui.prompt_for_filename(title, label, local.filename().string());
  if (!typed || typed->empty()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "User cancelled save to cloud.");
  }
  return *typed;
}

// One picked model into the model cache: its reference, cached path and metadata.
Json download_picked_model(ApsClient& aps, const Json& hub, const Json& project, const Json& entry,
                           const ApsProgress& progress) {
  const std::string hub_id = json_text(member_or_null(hub, "id"));
  const std::string project_id = json_text(member_or_null(project, "id"));
  const std::string item_id = json_text(member_or_null(entry, "id"));

  const Json item = aps.get_item(project_id, item_id);
  if (!is_blank(member_or_null(item, "hidden"))) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Autodesk item '" + item_id + "' has been deleted.");
  }
  if (!member_or_null(item, "storage_id").is_string()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Autodesk item '" + item_id + "' has no downloadable storage.");
  }
  const Json* chosen =
      first_non_blank({&member_or_null(item, "display_name"),
                       &member_or_null(entry, "display_name"), &member_or_null(entry, "id")});
  if (chosen == nullptr || !chosen->is_string()) {
    const std::string shown = chosen == nullptr ? std::string("nothing") : chosen->dump();
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Cannot use " + shown + " as a file name in the cache: it is not text.");
  }
  const std::string file_name = check_cache_file_name(chosen->get<std::string>());

  const fs::path directory =
      cache::model_dir(project_id, item_id, json_text(member_or_null(item, "version_id")));
  const fs::path path = directory / file_name;
  // A version cached by an earlier request is used as it is.
  if (!something_exists(path)) {
    cache::prepare_sole_child_dir(directory);
    aps.download_storage_to_file(member_or_null(item, "storage_id").get<std::string>(), path,
                                 progress);
  } else {
    // Another process may have been killed while it downloaded the same version.
    remove_abandoned_temporaries(directory);
  }

  Json result = Json::object();
  result["display_name"] = file_name;
  result["source"] = source_object(hub_id, project_id, item_id);
  result["path"] = path.string();
  result["metadata"] = build_metadata(item);
  return result;
}

}  // namespace

Json AutodeskConnector::open_settings(const std::optional<Json>&) {
  ConnectorSettingsActions actions(*this);
  ui_.open_settings(actions);
  return Json::object();
}

Json AutodeskConnector::pull_ifcfed_interactive(const std::optional<Json>&) {
  auto [auth, aps] = require_aps();
  const BrowseSelection selection = browse(ui_, auth, aps, BrowseMode::ifcfed);
  const Json& entry = selection.entries.at(0);

  fs::path path;
  {
    auto dialog = ui_.progress_dialog("Downloading project");
    path = download_ifcfed(
        aps, json_text(member_or_null(selection.hub, "id")),
        json_text(member_or_null(selection.project, "id")), json_text(member_or_null(entry, "id")),
        member_or_null(entry, "display_name"), download_callback(dialog->reporter()));
  }
  Json result = Json::object();
  result["path"] = path.string();
  return result;
}

Json AutodeskConnector::pull_models_interactive(const std::optional<Json>&) {
  auto [auth, aps] = require_aps();
  const BrowseSelection selection = browse(ui_, auth, aps, BrowseMode::model);
  const int total = static_cast<int>(selection.entries.size());

  Json results = Json::array();
  auto dialog = ui_.progress_dialog("Downloading models");
  for (int i = 0; i < total; ++i) {
    const std::string prefix = "pull_models_interactive[" + std::to_string(i) + "] skipped: ";
    try {
      results.push_back(download_picked_model(aps, selection.hub, selection.project,
                                              selection.entries[i],
                                              download_callback(dialog->reporter(), i + 1, total)));
    } catch (const RpcError& e) {
      diag(prefix + e.message);
    } catch (const std::exception& e) {
      diag_failure(prefix, e);
    }
  }
  return results;
}

Json AutodeskConnector::push_ifcfed_interactive(const std::optional<Json>& params) {
  auto [auth, aps] = require_aps();
  const Json& request = require_object(params, "params");
  const fs::path local = existing_local_file(require_string(request, "path"));
  if (!unicode_lower(local.filename().string()).ends_with(".ifcfed")) {
    throw RpcError(JSONRPC_INVALID_PARAMS, "push_ifcfed_interactive expects an .ifcfed file.");
  }

  const BrowseSelection selection = browse(ui_, auth, aps, BrowseMode::destination);
  const std::string hub_id = json_text(member_or_null(selection.hub, "id"));
  const std::string project_id = json_text(member_or_null(selection.project, "id"));
  const std::string folder_id = json_text(member_or_null(selection.entries.at(0), "id"));

  std::string name = prompted_name(ui_, "Save Project", "Save .ifcfed as:", local);
  if (!unicode_lower(name).ends_with(".ifcfed")) name += ".ifcfed";
  check_cache_file_name(name);

  Json version;
  // The cache copy is made while the file goes up.
  cache::PendingCopy copy(local, cache::ifcfeds_root());
  {
    auto window = ui_.progress_dialog("Uploading project");
    version =
        aps.upload_file_to_folder(project_id, folder_id, local, name,
                                  upload_callback(window->reporter()), hub_hint(selection.hub));
  }

  const std::string item_id = json_text(version.at("item_id"));
  Json manifest = source_object(hub_id, project_id, item_id);
  manifest["display_name"] = name;
  const fs::path cached =
      cache::replace_cached_copy(cache::ifcfed_dir(project_id, item_id), name, copy, manifest);
  Json result = Json::object();
  result["path"] = cached.string();
  return result;
}

Json AutodeskConnector::push_model_interactive(const std::optional<Json>& params) {
  auto [auth, aps] = require_aps();
  const Json& request = require_object(params, "params");
  const fs::path local = existing_local_file(require_string(request, "path"));

  const BrowseSelection selection = browse(ui_, auth, aps, BrowseMode::destination);
  const std::string hub_id = json_text(member_or_null(selection.hub, "id"));
  const std::string project_id = json_text(member_or_null(selection.project, "id"));
  const std::string folder_id = json_text(member_or_null(selection.entries.at(0), "id"));

  const std::string name =
      check_cache_file_name(prompted_name(ui_, "Save Model", "Save model as:", local));

  Json version;
  cache::PendingCopy copy(local, cache::models_root());
  {
    auto window = ui_.progress_dialog("Uploading model");
    version =
        aps.upload_file_to_folder(project_id, folder_id, local, name,
                                  upload_callback(window->reporter()), hub_hint(selection.hub));
  }

  const std::string item_id = json_text(version.at("item_id"));
  const std::string version_id = json_text(version.at("version_id"));
  const fs::path cached = cache::replace_cached_copy(
      cache::model_dir(project_id, item_id, version_id), name, copy, std::nullopt);

  Json result = Json::object();
  result["display_name"] = name;
  result["path"] = cached.string();
  result["source"] = source_object(hub_id, project_id, item_id);
  result["metadata"] = build_metadata(version);
  return result;
}

}  // namespace ferntide
