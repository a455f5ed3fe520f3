// The connector's own names: its id in the references it hands the viewer, the keyring service
// its sign-in is stored under, and the scope it asks for.
#pragma once

namespace ferntide {

inline constexpr const char* CONNECTOR_ID = "autodesk";
inline constexpr const char* KEYRING_SERVICE = "ferntide-autodesk";
inline constexpr const char* DEFAULT_SCOPE = "data:read data:write data:create";

}  // namespace ferntide
