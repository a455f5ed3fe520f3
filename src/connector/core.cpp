#include "connector/core.h"

#include <cmath>
#include <cstdio>

#include "common/file_names.h"
#include "common/text.h"
#include "common/error.h"

namespace ferntide {

const Json& require_object(const std::optional<Json>& value, const std::string& name) {
  if (!value || !value->is_object()) {
    throw RpcError(JSONRPC_INVALID_PARAMS, "'" + name + "' must be a JSON object.");
  }
  return *value;
}

const Json& require_array(const std::optional<Json>& value, const std::string& name) {
  if (!value || !value->is_array()) {
    throw RpcError(JSONRPC_INVALID_PARAMS, "'" + name + "' must be a JSON array.");
  }
  return *value;
}

const std::string& require_string(const Json& object, const std::string& key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!is_blank_text(text)) return text;
    }
  }
  throw RpcError(JSONRPC_INVALID_PARAMS, "Missing required string field '" + key + "'.");
}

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

namespace {

std::string revision_text(const Json& number) {
  if (number.is_number_integer()) return "v" + std::to_string(number.get<std::int64_t>());
  if (number.is_number_float()) {
    double d = number.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) {
      return "v" + std::to_string(static_cast<std::int64_t>(d));
    }
    return "v" + number.dump();
  }
  if (number.is_string()) return "v" + number.get<std::string>();
  return "v" + number.dump();
}

bool non_empty_string(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

Json build_metadata(const Json& record) {
  Json metadata = Json::object();
  if (!record.is_object()) return metadata;
  auto number = record.find("version_number");
  if (number != record.end() && !number->is_null()) metadata["revision"] = revision_text(*number);
  if (non_empty_string(record, "last_modified_time_utc")) {
    metadata["date"] = record["last_modified_time_utc"];
  }
  if (non_empty_string(record, "last_modified_user_name")) {
    metadata["author"] = record["last_modified_user_name"];
  }
  return metadata;
}

ApsProgress download_callback(Report report, int index, int total) {
  std::string suffix;
  if (total != 0) suffix = " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
  return [report = std::move(report), suffix](const std::string& name, std::optional<int> percent,
                                              std::optional<std::int64_t> done,
                                              std::optional<std::int64_t> all) {
    report("download", "Downloading " + name + suffix, percent,
           progress_detail(percent, done, all));
  };
}

ApsProgress upload_callback(Report report) {
  return [report = std::move(report)](const std::string& name, std::optional<int> percent,
                                      std::optional<std::int64_t> done,
                                      std::optional<std::int64_t> all) {
    report("upload", "Uploading " + name, percent, progress_detail(percent, done, all));
  };
}

const std::string& check_cache_file_name(const std::string& name) {
  auto refuse = [&](const std::string& why) -> const std::string& {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Cannot use '" + to_valid_utf8(name) + "' as a file name in the cache: " + why);
  };
  if (std::optional<std::string> problem = file_name_problem(name)) return refuse(*problem);
  // Invalid bytes cannot name a file portably.
  if (!is_valid_utf8(name)) return refuse("the name is not valid UTF-8.");
  return name;
}

const Json* first_non_blank(std::initializer_list<const Json*> candidates) {
  for (const Json* c : candidates) {
    if (!is_blank(c)) return c;
  }
  return nullptr;
}

namespace {

// The path as the user would write it: separators in the platform's form, empty and "."
// components dropped; ".." stays, since folding it away could name another file.
std::string normal_path_text(const std::filesystem::path& path) {
  std::filesystem::path normal;
  for (const std::filesystem::path& part : path) {
    if (part.empty() || part == ".") continue;
    normal /= part;
  }
  if (normal.empty()) normal = ".";
  return normal.make_preferred().string();
}

}  // namespace

std::filesystem::path existing_local_file(const std::string& path_text) {
  const std::filesystem::path local(path_text);
  std::error_code ec;
  if (!std::filesystem::exists(local, ec)) {
    throw RpcError(JSONRPC_INVALID_PARAMS,
                   "Local file '" + normal_path_text(local) + "' does not exist.");
  }
  return local;
}

bool something_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace ferntide
