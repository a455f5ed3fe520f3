// How many parts or ranges one transfer moves at once: the bounds that the settings file and
// the cloud client both keep to.
#pragma once

namespace ferntide {

inline constexpr int MIN_PARALLEL_CONNECTIONS = 1;
inline constexpr int DEFAULT_PARALLEL_CONNECTIONS = 4;
inline constexpr int MAX_PARALLEL_CONNECTIONS = 16;

}  // namespace ferntide
