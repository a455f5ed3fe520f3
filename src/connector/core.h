// What the nine connector methods share: request checks, progress texts,
// metadata, and the rule for file names placed in cache directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "connector/ui_port.h"

namespace ferntide {

inline constexpr const char* CONNECTOR_ID = "autodesk";
inline constexpr const char* KEYRING_SERVICE = "ferntide-autodesk";
inline constexpr const char* DEFAULT_SCOPE = "data:read data:write data:create";

// What transfers report: file name, percent or none, bytes done or none, bytes total or none.
using ApsProgress =
    std::function<void(const std::string& name, std::optional<int> percent,
                       std::optional<std::int64_t> done, std::optional<std::int64_t> total)>;

const Json& require_object(const std::optional<Json>& value, const std::string& name);
const Json& require_array(const std::optional<Json>& value, const std::string& name);
// Returns the member exactly as received (not trimmed).
const std::string& require_string(const Json& object, const std::string& key);

std::string format_bytes(std::int64_t value);
std::string progress_detail(std::optional<int> percent, std::optional<std::int64_t> done,
                            std::optional<std::int64_t> total);

// Builds "revision", "date" and "author" from a record holding version_number,
// last_modified_time_utc and last_modified_user_name.
Json build_metadata(const Json& record);

ApsProgress download_callback(Report report, int index = 0, int total = 0);
ApsProgress upload_callback(Report report);

// Fails with -32603 unless `name` is a single path component that is safe on
// this platform; returns it unchanged.
const std::string& check_cache_file_name(const std::string& name);

// The local file a push names, which must exist; -32602 "Local file '{path}' does not exist."
// otherwise, the path shown with separators in the platform's form and empty and "."
// components dropped.
std::filesystem::path existing_local_file(const std::string& path_text);

// True when anything, a dangling link included, is at `path`.
bool something_exists(const std::filesystem::path& path);

// The first non-blank of the candidates, or nullptr.
const Json* first_non_blank(std::initializer_list<const Json*> candidates);

}  // namespace ferntide
