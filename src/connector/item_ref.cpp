#include "connector/item_ref.h"

#include "connector/names.h"

namespace ferntide {

ItemRef ItemRef::of(const HubRecord& hub, const ProjectRecord& project, const EntryRecord& entry) {
  return {json_text(hub.id), json_text(project.id), json_text(entry.id)};
}

Json ItemRef::to_json() const {
  return {{"connector", CONNECTOR_ID},
          {"hub_id", hub_id},
          {"project_id", project_id},
          {"item_id", item_id}};
}

Json ItemRef::manifest(const std::string& display_name) const {
  Json manifest = to_json();
  manifest["display_name"] = display_name;
  return manifest;
}

}  // namespace ferntide
