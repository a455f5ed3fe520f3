// The per-user settings file: the APS client id and the OAuth callback port.
// No state in memory: every read opens the file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"

namespace ferntide::settings {

inline constexpr int DEFAULT_CALLBACK_PORT = 8080;

// The configuration directory, created with its parents.
std::filesystem::path config_root();
std::filesystem::path settings_path();

// The file's object, or an empty object for a missing, unreadable, invalid or non-object file.
Json read_settings();
// Replaces the file atomically with the object in the file format.
void write_settings(const Json& settings);

std::string stored_client_id();
std::string env_client_id();
std::string load_client_id();
void save_client_id(const std::string& client_id);

int stored_callback_port();
// Throws std::invalid_argument("Callback port must be between 1 and 65535.")
// before touching the file when the port is out of range.
void save_callback_port(std::int64_t port);

// The stored-port conversion, exposed for its table of cases.
int callback_port_from(const Json* value);

}  // namespace ferntide::settings
