#include "connector/steps.h"

#include <cstdint>
#include <string_view>
#include <system_error>

#include "cache/cache.h"
#include "common/file_names.h"
#include "common/atomic_file.h"
#include "common/error.h"
#include "common/escape_controls.h"
#include "common/text.h"
#include "connector/cache_file_name.h"
#include "connector/file_probes.h"
#include "connector/metadata.h"
#include "connector/transfer_progress.h"

namespace ferntide {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOOKING_UP_PROJECT = "Looking up the project";

RpcError deleted(const std::string& item_id) {
  return RpcError(JSONRPC_INTERNAL_ERROR, "Autodesk item '" + item_id + "' has been deleted.");
}

// The stored object of the item's current version.
const std::string& downloadable_storage(const ItemRecord& item, const std::string& item_id) {
  if (!item.storage_id) {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Autodesk item '" + item_id + "' has no downloadable storage.");
  }
  return *item.storage_id;
}

// Makes `directory` an existing directory without touching what it holds, apart from the
// temporary files that a killed pull left in it.
void ensure_directory(const fs::path& directory) {
  if (fs::is_directory(directory)) {
    remove_abandoned_temporaries(directory);
    return;
  }
  cache::prepare_sole_child_dir(directory);
}

// Progress of a download under the file's display name, not the shorter name it may have on
// disk.
ApsProgress named_progress(const ApsProgress& progress, const std::string& display_name) {
  if (!progress) return progress;
  return [progress, display_name](const TransferReport& report) {
    TransferReport named = report;
    named.name = display_name;
    progress(named);
  };
}

}  // namespace

fs::path fetch_ifcfed(Cloud& cloud, ConnectorUi& ui, const ItemRef& ref,
                      const Json& fallback_name) {
  auto window = ui.transfer_dialog("Downloading project");
  const ApsProgress progress = download_callback(window->reporter());
  window->report("download", LOOKING_UP_PROJECT, std::nullopt, std::nullopt);
  const ItemRecord item = cloud.get_item(ref.project_id, ref.item_id);
  if (item.hidden) throw deleted(ref.item_id);
  const std::string& storage_id = downloadable_storage(item, ref.item_id);
  const Json id = ref.item_id;
  const std::string file_name = chosen_name({&item.display_name, &fallback_name, &id});
  if (!has_ifcfed_suffix(file_name)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Item '" + file_name + "' is not an .ifcfed file.");
  }
  check_cache_file_name(file_name);

  // The earlier copy and its manifest stay until the new file is complete: the download lands
  // beside them under a temporary name and replaces the project file by one rename, then the
  // manifest is replaced by another, so that a process killed on the way leaves each file
  // either as it was or new, never gone.
  const fs::path directory = cache::ifcfed_dir(ref.project_id, ref.item_id);
  ensure_directory(directory);
  const fs::path path = directory / cache_disk_name(file_name, directory);
  cloud.download(storage_id, path, named_progress(progress, file_name));
  // What else the folder holds (a project file of an earlier name) goes; a download that
  // another connector is making here meanwhile stays.
  cache::clear_directory_except(directory, {path, cache::manifest_path(path)});
  cache::write_manifest(path, ref.manifest(file_name));
  return path;
}

std::optional<ModelPlan> plan_model(Cloud& cloud, const ItemRef& ref,
                                    const Json& fallback_name) {
  ItemRecord item = cloud.get_item(ref.project_id, ref.item_id);
  if (item.hidden) return std::nullopt;
  ModelPlan plan;
  plan.storage_id = downloadable_storage(item, ref.item_id);
  const Json id = ref.item_id;
  plan.file_name = choose_cache_file_name({&item.display_name, &fallback_name, &id});
  // An item that is not hidden has a tip, so a version id.
  plan.directory = cache::model_dir(ref.project_id, ref.item_id, *item.version_id);
  plan.path = plan.directory / cache_disk_name(plan.file_name, plan.directory);
  plan.item = std::move(item);
  return plan;
}

bool cached_model(const ModelPlan& plan) {
  // A version cached by an earlier request is used as it is. Another connector may be pulling
  // the same version: its download and a file it placed meanwhile are left alone.
  if (!something_exists(plan.path)) return false;
  // Another process may have been killed while it downloaded the same version.
  remove_abandoned_temporaries(plan.directory);
  return true;
}

void download_model(Cloud& cloud, const ModelPlan& plan, const ApsProgress& progress) {
  cache::prepare_sole_child_dir(plan.directory, {plan.path});
  cloud.download(plan.storage_id, plan.path, named_progress(progress, plan.file_name));
}

FetchedModel fetched_model(const ModelPlan& plan) {
  return FetchedModel{plan.file_name, plan.path, build_metadata(plan.item)};
}

std::optional<FetchedModel> fetch_model(Cloud& cloud, const ItemRef& ref,
                                        const Json& fallback_name, const ApsProgress& progress) {
  const std::optional<ModelPlan> plan = plan_model(cloud, ref, fallback_name);
  if (!plan) return std::nullopt;
  if (!cached_model(*plan)) download_model(cloud, *plan, progress);
  return fetched_model(*plan);
}

UploadedFile upload_and_cache(Cloud& cloud, ConnectorUi& ui, CachedKind kind,
                              const UploadTarget& target, const fs::path& local,
                              const std::string& file_name) {
  const bool ifcfed = kind == CachedKind::ifcfed;
  UploadedFile uploaded;
  uploaded.file_name = file_name;
  // The cache copy is made of the bytes the upload reads, so the file is read once.
  const fs::path copy_folder = ifcfed ? cache::ifcfeds_root() : cache::models_root();
  cache::PendingCopy copy(copy_folder);
  auto window = ui.transfer_dialog(ifcfed ? "Uploading project" : "Uploading model");
  {
    UploadRequest request{.project_id = target.project_id,
                          .folder_id = target.folder_id,
                          .local = local,
                          .name = file_name,
                          .hub = target.hub,
                          .progress = upload_callback(window->reporter()),
                          .sink = [&copy](std::uint64_t offset,
                                          std::string_view bytes) { copy.write_at(offset, bytes); },
                          // The commit point: a copy the cache cannot hold fails the push before
                          // anything that shows in the cloud is made.
                          .before_create =
                              [&] {
                                try {
                                  copy.finish();
                                } catch (...) {
                                  std::error_code unknown;
                                  const std::uint64_t size = fs::file_size(local, unknown);
                                  rethrow_naming_folder(copy_folder, file_name,
                                                        unknown ? std::nullopt
                                                                : std::optional(size));
                                }
                              },
                          // An interrupted push leaves a record here for the next push of the
                          // same file.
                          .records = cache::cache_root() / "uploads"};
    uploaded.version = cloud.upload(request);
  }
  uploaded.ref = {target.hub.id, target.project_id, json_text(uploaded.version.item_id)};
  const std::string& item_id = uploaded.ref.item_id;
  const fs::path directory =
      ifcfed ? cache::ifcfed_dir(target.project_id, item_id)
             : cache::model_dir(target.project_id, item_id, json_text(uploaded.version.version_id));
  // Named as the upload's lines name the file.
  window->report("upload", "Saving the cached copy of " + name_in_line(local.filename().string()),
                 std::nullopt, std::nullopt);
  uploaded.cached = cache::replace_cached_copy(
      directory, cache_disk_name(file_name, directory), copy,
      ifcfed ? std::optional(uploaded.ref.manifest(file_name)) : std::nullopt);
  return uploaded;
}

}  // namespace ferntide
