#include "connector/params.h"

#include "common/file_names.h"
#include "common/error.h"
#include "common/text.h"
#include "connector/file_probes.h"
#include "connector/names.h"

namespace ferntide {

namespace {

RpcError invalid(const std::string& message) { return RpcError(JSONRPC_INVALID_PARAMS, message); }

// A reference object ("source" or "manifest"): connector "autodesk", then the ids. `label`
// names it in the connector failure.
ItemRef read_reference(const Json& reference, const std::string& label, bool hub_required) {
  if (member_or_null(reference, "connector") != CONNECTOR_ID) {
    throw invalid(label + " connector is not 'autodesk'.");
  }
  ItemRef ref;
  if (hub_required) ref.hub_id = require_string(reference, "hub_id");
  ref.project_id = require_string(reference, "project_id");
  ref.item_id = require_string(reference, "item_id");
  return ref;
}

// The request's display_name unless blank, else the item id.
Json display_name_or_id(const Json& request, const std::string& item_id) {
  const Json& display_name = member_or_null(request, "display_name");
  return is_blank(display_name) ? Json(item_id) : display_name;
}

// The object member `member` of a push request, as a reference labelled `label`.
ItemRef push_reference(const Json& request, const std::string& member, const std::string& label) {
  const Json& reference = member_or_null(request, member);
  if (!reference.is_object()) throw invalid("'" + member + "' must be a JSON object.");
  return read_reference(reference, label, true);
}

std::filesystem::path local_file(const Json& request, const char* ifcfed_method) {
  std::filesystem::path local = existing_local_file(require_string(request, "path"));
  if (ifcfed_method != nullptr && !has_ifcfed_suffix(local.filename().string())) {
    throw invalid(std::string(ifcfed_method) + " expects an .ifcfed file.");
  }
  return local;
}

}  // namespace

const Json& require_object(const std::optional<Json>& value, const std::string& name) {
  if (!value || !value->is_object()) throw invalid("'" + name + "' must be a JSON object.");
  return *value;
}

const Json& require_array(const std::optional<Json>& value, const std::string& name) {
  if (!value || !value->is_array()) throw invalid("'" + name + "' must be a JSON array.");
  return *value;
}

const std::string& require_string(const Json& object, const std::string& key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!is_blank_text(text)) return text;
    }
  }
  throw invalid("Missing required string field '" + key + "'.");
}

PullIfcfedParams PullIfcfedParams::read(const std::optional<Json>& params) {
  const Json& request = require_object(params, "params");
  PullIfcfedParams out;
  out.ref.hub_id = require_string(request, "hub_id");
  out.ref.project_id = require_string(request, "project_id");
  out.ref.item_id = require_string(request, "item_id");
  out.fallback_name = display_name_or_id(request, out.ref.item_id);
  return out;
}

ModelEntryParams ModelEntryParams::read(const Json& entry) {
  if (!entry.is_object()) throw invalid("Each model entry must be an object.");
  const Json& source = member_or_null(entry, "source");
  if (!source.is_object()) throw invalid("Each model entry must have a 'source' object.");
  ModelEntryParams out;
  // Fetching a model does not need its hub.
  out.ref = read_reference(source, "Source", false);
  out.fallback_name = display_name_or_id(entry, out.ref.item_id);
  return out;
}

PushParams PushParams::read_ifcfed(const std::optional<Json>& params) {
  const Json& request = require_object(params, "params");
  PushParams out;
  out.local = local_file(request, "push_ifcfed");
  out.ref = push_reference(request, "manifest", "Manifest");
  out.manifest_name = member_or_null(request.at("manifest"), "display_name");
  return out;
}

PushParams PushParams::read_model(const std::optional<Json>& params) {
  const Json& request = require_object(params, "params");
  PushParams out;
  out.local = local_file(request, nullptr);
  out.ref = push_reference(request, "source", "Source");
  return out;
}

std::filesystem::path read_local_file(const std::optional<Json>& params,
                                      const char* ifcfed_method) {
  return local_file(require_object(params, "params"), ifcfed_method);
}

}  // namespace ferntide
