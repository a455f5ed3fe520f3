// The per-user settings file: the APS client id, the OAuth callback port and the number of
// connections a transfer uses.
// No state in memory: every read opens the file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/parallel_connections.h"

namespace ferntide::settings {

inline constexpr int DEFAULT_CALLBACK_PORT = 8080;
using ferntide::DEFAULT_PARALLEL_CONNECTIONS;
using ferntide::MAX_PARALLEL_CONNECTIONS;

// The configuration directory, created with its parents.
std::filesystem::path config_root();
std::filesystem::path settings_path();

// The file's members as values, or an empty object for a missing, unreadable, invalid or
// non-object file. A member nested deeper than the reader goes, or holding a number beyond
// the range of a double, is left out here; saves still carry it unchanged.
Json read_settings();
// Reads the file, sets each member of `changes` (a key already there keeps its place, a new
// key goes last), and replaces the file atomically in the file format. Every other member is
// written back as it was written, laid out in the file format. A file that is not a JSON
// object is first kept as "settings.json.bak", said in one line on standard error; a file
// that cannot be read at all is not replaced (std::filesystem::filesystem_error).
void save_members(const Json& changes);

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

// How many parts or ranges one transfer moves at once: "parallel_connections", converted as
// the port is, 1 to 16; anything else (absent, out of range, not a number) gives 4.
int stored_parallel_connections();
int parallel_connections_from(const Json* value);
// Throws std::invalid_argument("Connections per transfer must be between 1 and 16.") before
// touching the file when the count is out of range.
void save_parallel_connections(std::int64_t count);

// Where the browse dialog of each mode was last accepted, under "browse_places": per mode
// ("ifcfed", "model", "destination") an object {"hub_id", "project_id", "folder_ids"}, the ids
// as text and the folders from the top level down. A place of any other shape reads as none.
std::optional<Json> stored_browse_place(const std::string& mode);
// Keeps the other modes' places, and whatever "browse_places" holds beside them.
void save_browse_place(const std::string& mode, const Json& place);
// The reading rule of stored_browse_place, for its table of cases.
std::optional<Json> browse_place_from(const Json* places, const std::string& mode);

}  // namespace ferntide::settings
