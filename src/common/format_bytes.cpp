#include "common/format_bytes.h"

#include <cstdio>

namespace ferntide {

std::string format_bytes(std::int64_t value) {
  if (value < 1024) return std::to_string(value) + " B";
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double quotient = static_cast<double>(value);
  const char* unit = units[0];
  for (const char* u : units) {
    quotient /= 1024.0;
    unit = u;
    if (quotient < 1024.0) break;
  }
  // printf's fixed formatting rounds the exact binary value, ties to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", quotient, unit);
  return buffer;
}

std::string progress_detail(std::optional<int> percent, std::optional<std::int64_t> done,
                            std::optional<std::int64_t> total) {
  std::string text;
  if (percent) text = std::to_string(*percent) + "%";
  std::string bytes;
  if (done && total && *total != 0) {
    bytes = format_bytes(*done) + " / " + format_bytes(*total);
  } else if (done) {
    bytes = format_bytes(*done);
  }
  if (!bytes.empty()) {
    if (!text.empty()) text += ", ";
    text += bytes;
  }
  return text;
}

}  // namespace ferntide
