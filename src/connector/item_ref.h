// The reference to a cloud item that the viewer keeps for a file it got from the connector (a
// model's "source", a project file's manifest): hub, project and item ids.
#pragma once

#include <string>

#include "autodesk/records.h"
#include "common/json.h"

namespace ferntide {

struct ItemRef {
  std::string hub_id, project_id, item_id;

  // The picked entry of a browse selection, its ids as text.
  static ItemRef of(const HubRecord& hub, const ProjectRecord& project, const EntryRecord& entry);

  // {"connector": "autodesk", "hub_id", "project_id", "item_id"}: a model's "source".
  Json to_json() const;
  // The reference followed by "display_name": the manifest beside a cached project file.
  Json manifest(const std::string& display_name) const;
};

}  // namespace ferntide
