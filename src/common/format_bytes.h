// Byte counts and transfer states as the progress window shows them ("4.5 MB / 10.0 MB").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ferntide {

std::string format_bytes(std::int64_t value);
std::string progress_detail(std::optional<int> percent, std::optional<std::int64_t> done,
                            std::optional<std::int64_t> total);

}  // namespace ferntide
