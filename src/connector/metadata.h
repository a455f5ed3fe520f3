// The "metadata" object the viewer shows for a model version: "revision", "date", "author".
#pragma once

#include "autodesk/records.h"
#include "common/json.h"

namespace ferntide {

// "revision" from a non-null version number, "date" and "author" from non-empty text; in that
// order, each only when its value qualifies.
Json build_metadata(const Json& version_number, const Json& last_modified_time_utc,
                    const Json& last_modified_user_name);
Json build_metadata(const ItemRecord& item);
Json build_metadata(const VersionRecord& version);

}  // namespace ferntide
