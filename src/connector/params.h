// The request parameters of the methods, each read and checked once into a struct. A failure is
// RpcError -32602 with a text the viewer shows as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "connector/item_ref.h"

namespace ferntide {

const Json& require_object(const std::optional<Json>& value, const std::string& name);
const Json& require_array(const std::optional<Json>& value, const std::string& name);
// Returns the member exactly as received (not trimmed).
const std::string& require_string(const Json& object, const std::string& key);

// pull_ifcfed: the item, and the file name to fall back on (the request's display_name, else
// the item id).
struct PullIfcfedParams {
  ItemRef ref;
  Json fallback_name;

  static PullIfcfedParams read(const std::optional<Json>& params);
};

// One element of pull_models: a model entry with its "source" (whose hub_id is not read, so
// ref.hub_id stays empty), and the file name to fall back on (the entry's display_name, else the item id).
struct ModelEntryParams {
  ItemRef ref;
  Json fallback_name;

  static ModelEntryParams read(const Json& entry);
};

// push_ifcfed and push_model: the local file and the item it goes back to as a new version.
struct PushParams {
  std::filesystem::path local;
  ItemRef ref;
  // push_ifcfed: the manifest's display_name as given; null for push_model.
  Json manifest_name;

  // "path" (an existing .ifcfed file) and "manifest".
  static PushParams read_ifcfed(const std::optional<Json>& params);
  // "path" (an existing file) and "source".
  static PushParams read_model(const std::optional<Json>& params);
};

// The interactive pushes: the local file ("path"), which must exist; with `ifcfed_method`, it
// must also be an .ifcfed file ("{ifcfed_method} expects an .ifcfed file." otherwise).
std::filesystem::path read_local_file(const std::optional<Json>& params,
                                      const char* ifcfed_method = nullptr);

}  // namespace ferntide
