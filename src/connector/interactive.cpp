// The interactive methods: the user picks what to open, or where to save, in the connector's own
// browse dialog, and the settings window.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file_names.h"
#include "common/diagnostics.h"
#include "common/error.h"
#include "common/escape_controls.h"
#include "common/stack_trace.h"
#include "common/text.h"
#include "connector/browse_model.h"
#include "connector/cache_file_name.h"
#include "connector/cloud_browser.h"
#include "connector/connector.h"
#include "connector/failure_alert.h"
#include "connector/failure_sentence.h"
#include "connector/metadata.h"
#include "connector/model_batch.h"
#include "connector/params.h"
#include "connector/recent_models.h"
#include "connector/settings_actions.h"
#include "connector/steps.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

// A model the user picked and got is offered again in the next browse dialog; a list that
// cannot be written costs only that convenience, never the pull.
void note_pulled(const BrowseSelection& selection, const EntryRecord& entry) {
  try {
    note_recent_model(recent_models_path(),
                      {json_text(selection.hub.id), json_text(selection.project.id),
                       json_text(entry.id), BrowseModel::row_text(entry), selection.location,
                       utc_now_text()});
  } catch (const std::exception& e) {
    diag(std::string("The recent models could not be noted: ") + e.what());
  }
}

// The picked folder; its hub's id and extension type decide the file types.
UploadTarget picked_folder(const BrowseSelection& selection) {
  const Json& type = selection.hub.extension_type;
  return {{json_text(selection.hub.id), type.is_string() ? type.get<std::string>() : ""},
          json_text(selection.project.id),
          json_text(selection.entries.at(0).id)};
}

// The picker, browsing through the session pair.
BrowseSelection browse(ConnectorUi& ui, AuthSessionService& auth, Cloud& cloud,
                       BrowseMode mode) {
  SessionCloudBrowser browser(auth, cloud);
  return ui.browse(browser, mode);
}

// The name the user typed for a save; the prompt already trimmed it.
std::string prompted_name(ConnectorUi& ui, const std::string& title, const std::string& label,
                          const fs::path& local, const std::vector<std::string>& location) {
  const std::optional<std::string> typed =
      ui.prompt_for_filename_in(title, label, local.filename().string(), location);
  if (!typed || typed->empty()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "User cancelled save to cloud.");
  }
  return *typed;
}

// One picked model as the result lists it: its name, reference, cached path and metadata.
Json picked_model(const ItemRef& ref, const FetchedModel& model) {
  Json result = Json::object();
  result["display_name"] = model.file_name;
  result["source"] = ref.to_json();
  result["path"] = model.path.string();
  result["metadata"] = model.metadata;
  return result;
}

// One line of the skipped models' alert: the name the user picked and why it did not come, in
// plain words (the failure's raw text, with ids and paths, goes to the details).
std::string skipped_line(const EntryRecord& entry, std::exception_ptr failure) {
  const Json& name = is_blank(entry.display_name) ? entry.id : entry.display_name;
  const FailureKind kind = failure_kind(failure);
  const std::string why = kind == FailureKind::other ? service_message(failure_text(failure))
                                                     : failure_sentence(kind);
  return escape_controls(json_text(name)) + ": " + escape_controls(why);
}

std::string raw_skipped_line(const EntryRecord& entry, std::exception_ptr failure) {
  const Json& name = is_blank(entry.display_name) ? entry.id : entry.display_name;
  return escape_controls(json_text(name)) + ": " + escape_controls(failure_text(failure));
}

// An upload the user asked for here that the service refuses because the name is taken or the
// item is locked: the user is told in plain words, and the viewer gets the service's own words
// instead of its raw answer.
UploadedFile upload_told(Cloud& cloud, ConnectorUi& ui, CachedKind kind,
                         const UploadTarget& target, const fs::path& local,
                         const std::string& name) {
  try {
    return upload_and_cache(cloud, ui, kind, target, local, name);
  } catch (const RpcError& e) {
    if (e.kind != FailureKind::conflict && e.kind != FailureKind::locked) throw;
    const std::optional<FailureAlert> alert = failure_alert(std::current_exception());
    ui.show_failure("Upload Failed", alert->message, alert->details);
    RpcError told(e.code, service_message(e.message), e.data);
    told.kind = e.kind;
    throw told;
  }
}

std::string skipped_message(const std::vector<std::string>& lines, int total) {
  std::string message = std::to_string(lines.size()) + " of " + std::to_string(total) +
                        (total == 1 ? " model" : " models") + " could not be downloaded:\n";
  for (const std::string& line : lines) message += "\n" + line;
  return message;
}

}  // namespace

Json AutodeskConnector::open_settings(const std::optional<Json>&) {
  ConnectorSettingsActions actions(*this);
  ui_.open_settings(actions);
  return Json::object();
}

Json AutodeskConnector::pull_ifcfed_interactive(const std::optional<Json>&) {
  auto [auth, cloud] = require_cloud();
  const BrowseSelection selection = browse(ui_, auth, cloud, BrowseMode::ifcfed);
  const EntryRecord& entry = selection.entries.at(0);
  const fs::path path = fetch_ifcfed(cloud, ui_, ItemRef::of(selection.hub, selection.project, entry),
                                     entry.display_name);
  note_pulled(selection, entry);
  return Json{{"path", path.string()}};
}

Json AutodeskConnector::pull_models_interactive(const std::optional<Json>&) {
  auto [auth, cloud] = require_cloud();
  const BrowseSelection selection = browse(ui_, auth, cloud, BrowseMode::model);
  const int total = static_cast<int>(selection.entries.size());

  Json results = Json::array();
  std::vector<std::string> skipped;  // "{name}: {why}", one per model left out
  std::vector<std::string> skipped_raw;  // the same with each failure's whole text
  const std::string title = "Downloading models";
  auto dialog = ui_.transfer_dialog(title);
  const auto ref_of = [&selection](int i) {
    return ItemRef::of(selection.hub, selection.project, selection.entries[i]);
  };
  pull_model_batch(
      cloud, batch_clients_, *dialog, title, total,
      [&](int i) { return std::pair{ref_of(i), selection.entries[i].display_name}; },
      [&](int i, const BatchOutcome& outcome) {
        const EntryRecord& entry = selection.entries[i];
        const std::string prefix = "pull_models_interactive[" + std::to_string(i) + "] skipped: ";
        try {
          if (outcome.error) std::rethrow_exception(outcome.error);
          const ItemRef ref = ref_of(i);
          if (!outcome.model) {
            RpcError deleted(JSONRPC_INTERNAL_ERROR,
                             "Autodesk item '" + ref.item_id + "' has been deleted.");
            deleted.kind = FailureKind::not_found;
            throw deleted;
          }
          results.push_back(picked_model(ref, *outcome.model));
          note_pulled(selection, entry);
        } catch (const RpcError& e) {
          if (is_cancelled_by_user(e)) throw;
          diag(prefix + e.message);
          skipped.push_back(skipped_line(entry, std::current_exception()));
          skipped_raw.push_back(raw_skipped_line(entry, std::current_exception()));
        } catch (const std::exception& e) {
          diag_failure(prefix, e);
          skipped.push_back(skipped_line(entry, std::current_exception()));
          skipped_raw.push_back(raw_skipped_line(entry, std::current_exception()));
        }
      });
  dialog.reset();
  // The user picked them: a model that silently does not arrive looks like a viewer fault.
  if (!skipped.empty()) {
    ui_.show_failure(MODELS_SKIPPED_TITLE, skipped_message(skipped, total),
                     skipped_message(skipped_raw, total));
  }
  return results;
}

Json AutodeskConnector::push_ifcfed_interactive(const std::optional<Json>& params) {
  auto [auth, cloud] = require_cloud();
  const fs::path local = read_local_file(params, "push_ifcfed_interactive");
  const BrowseSelection destination = browse(ui_, auth, cloud, BrowseMode::destination);
  const UploadTarget target = picked_folder(destination);
  std::string name =
      prompted_name(ui_, "Save Project", "Save .ifcfed as:", local, destination.location);
  if (!has_ifcfed_suffix(name)) name += ".ifcfed";
  check_cache_file_name(name);

  const UploadedFile uploaded = upload_told(cloud, ui_, CachedKind::ifcfed, target, local, name);
  return Json{{"path", uploaded.cached.string()}};
}

Json AutodeskConnector::push_model_interactive(const std::optional<Json>& params) {
  auto [auth, cloud] = require_cloud();
  const fs::path local = read_local_file(params);
  const BrowseSelection destination = browse(ui_, auth, cloud, BrowseMode::destination);
  const UploadTarget target = picked_folder(destination);
  const std::string name = check_cache_file_name(
      prompted_name(ui_, "Save Model", "Save model as:", local, destination.location));

  const UploadedFile uploaded = upload_told(cloud, ui_, CachedKind::model, target, local, name);
  Json result = Json::object();
  result["display_name"] = name;
  result["path"] = uploaded.cached.string();
  result["source"] = uploaded.ref.to_json();
  result["metadata"] = build_metadata(uploaded.version);
  return result;
}

}  // namespace ferntide
