// The two versions that the crash writer alternates between, shared with the test that
// checks what a kill leaves on disk.
#pragma once

#include <string>

#include "common/json.h"

namespace ferntide::crash {

// Large enough that a write takes a noticeable time, so that kills land inside writes.
inline std::string filler(char c) { return std::string(256 * 1024, c); }

inline Json settings_version(int which) {
  Json settings;
  settings["note"] = filler(which == 0 ? 'a' : 'b');
  settings["client_id"] = which == 0 ? "client-old" : "client-new";
  settings["callback_port"] = 8080;
  return settings;
}

inline Json manifest_version(int which) {
  Json manifest;
  manifest["connector"] = "autodesk";
  manifest["hub_id"] = "b.hub";
  manifest["project_id"] = "b.project";
  manifest["item_id"] =
      which == 0 ? "urn:adsk.wipprod:dm.lineage:old" : "urn:adsk.wipprod:dm.lineage:new";
  manifest["display_name"] = "Site " + filler(which == 0 ? 'o' : 'n') + ".ifcfed";
  return manifest;
}

}  // namespace ferntide::crash
