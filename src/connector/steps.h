// The steps the nine methods share: bring a project file or a model into the cache, and send a
// local file up as a new version and cache it. Each method reads its parameters (or asks the
// dialog), calls one of these, and builds its result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "autodesk/aps_upload.h"
#include "connector/cloud.h"
#include "autodesk/records.h"
#include "common/json.h"
#include "connector/item_ref.h"
#include "connector/ui_port.h"

namespace ferntide {

// Downloads the current version of a project file into its item's cache directory, in a
// "Downloading project" window, and writes the manifest beside it; returns the file's path. The
// earlier copy and its manifest stay until the new file is complete. The file is named by the
// item, else `fallback_name`, else the item id.
std::filesystem::path fetch_ifcfed(Cloud& cloud, ConnectorUi& ui, const ItemRef& ref,
                                   const Json& fallback_name);

// A model version in the cache.
struct FetchedModel {
  std::string file_name;
  std::filesystem::path path;
  Json metadata;
};

// Brings the current version of a model into its version's cache directory, unless an earlier
// request did; none when the item is hidden (deleted). Named as fetch_ifcfed names.
std::optional<FetchedModel> fetch_model(Cloud& cloud, const ItemRef& ref,
                                        const Json& fallback_name, const ApsProgress& progress);

// fetch_model in its three steps, for a batch that runs several at once and orders what touches
// the same version directory.

// The item's current version and where it goes in the cache.
struct ModelPlan {
  ItemRecord item;
  std::string storage_id;
  std::string file_name;
  std::filesystem::path directory, path;
};
// Looks the item up; none when it is hidden (deleted). Touches no file.
std::optional<ModelPlan> plan_model(Cloud& cloud, const ItemRef& ref, const Json& fallback_name);
// Whether the version is in the cache already (then what a killed pull left beside it goes);
// else downloads it there. Another connector's download of the same version is left alone.
bool cached_model(const ModelPlan& plan);
void download_model(Cloud& cloud, const ModelPlan& plan, const ApsProgress& progress);
FetchedModel fetched_model(const ModelPlan& plan);

// What an upload makes: a new version of a project file or of a model.
enum class CachedKind { ifcfed, model };

// The folder a file goes to, and what is known of its hub.
struct UploadTarget {
  ApsUploads::HubHint hub;
  std::string project_id, folder_id;
};

struct UploadedFile {
  ItemRef ref;  // the item that holds the new version
  std::string file_name;
  std::filesystem::path cached;
  VersionRecord version;
};

// Puts `local` into the target folder as `file_name` (a new version of the item of that name, or
// a new item) in an "Uploading project" / "Uploading model" window, copying it into the cache
// meanwhile; the copy then replaces the item's cached project file (with its manifest) or lands
// in the new version's model directory. The copy is complete before the version or item is
// made, so a cache that cannot hold it fails the push with nothing made in the cloud.
UploadedFile upload_and_cache(Cloud& cloud, ConnectorUi& ui, CachedKind kind,
                              const UploadTarget& target, const std::filesystem::path& local,
                              const std::string& file_name);

}  // namespace ferntide
