// How many parts or ranges one transfer moves at once: the bounds that the settings file and
// the cloud client both keep to.
#pragma once

#include <cstdint>

namespace ferntide {

inline constexpr int MIN_PARALLEL_CONNECTIONS = 1;
inline constexpr int DEFAULT_PARALLEL_CONNECTIONS = 4;
inline constexpr int MAX_PARALLEL_CONNECTIONS = 16;

// The one rule for a number of connections, wherever it comes from: a whole number in the
// bounds stands; any other is taken as the default, not as the nearer bound, since a value
// out of range says nothing about what was meant.
constexpr int usable_parallel_connections(std::int64_t asked) {
  return asked >= MIN_PARALLEL_CONNECTIONS && asked <= MAX_PARALLEL_CONNECTIONS
             ? static_cast<int>(asked)
             : DEFAULT_PARALLEL_CONNECTIONS;
}

}  // namespace ferntide
