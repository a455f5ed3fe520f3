#include "connector/metadata.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace ferntide {

namespace {

// "v" and the text, appended: GCC 12 warns falsely (-Wrestrict) on "v" + a temporary string.
std::string v_and(const std::string& text) {
  std::string out = "v";
  out += text;
  return out;
}

std::string revision_text(const Json& number) {
  if (number.is_number_integer()) return v_and(std::to_string(number.get<std::int64_t>()));
  if (number.is_number_float()) {
    double d = number.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      return v_and(std::to_string(static_cast<std::int64_t>(d)));
    }
    return v_and(number.dump());
  }
  if (number.is_string()) return v_and(number.get_ref<const std::string&>());
  return v_and(number.dump());
}

bool non_empty_string(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

}  // namespace

Json build_metadata(const Json& version_number, const Json& last_modified_time_utc,
                    const Json& last_modified_user_name) {
  Json metadata = Json::object();
  if (!version_number.is_null()) metadata["revision"] = revision_text(version_number);
  if (non_empty_string(last_modified_time_utc)) metadata["date"] = last_modified_time_utc;
  if (non_empty_string(last_modified_user_name)) metadata["author"] = last_modified_user_name;
  return metadata;
}

Json build_metadata(const ItemRecord& item) {
  return build_metadata(item.version_number, item.last_modified_time_utc,
                        item.last_modified_user_name);
}

Json build_metadata(const VersionRecord& version) {
  return build_metadata(version.version_number, version.last_modified_time_utc,
                        version.last_modified_user_name);
}

}  // namespace ferntide
