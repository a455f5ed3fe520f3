// Pull by reference: the shared steps that the interactive pulls reuse.
#pragma once

#include <filesystem>
#include <string>

#include "autodesk/aps_client.h"
#include "common/json.h"

namespace ferntide {

// Downloads the current version of a project file into its item's cache directory and writes
// the manifest beside it; returns the file's path. The earlier copy and its manifest stay until
// the new file is complete.
std::filesystem::path download_ifcfed(ApsClient& aps, const std::string& hub_id,
                                      const std::string& project_id, const std::string& item_id,
                                      const Json& fallback_name, const ApsProgress& progress);

// One pull_models entry: {"path", "metadata"}, or null for a hidden item. Fails with RpcError for
// a bad entry.
Json resolve_model(ApsClient& aps, const Json& entry, const ApsProgress& progress);

}  // namespace ferntide
