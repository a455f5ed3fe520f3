// The emulator's durable state: hubs, projects, folders, items, versions, storage objects and
// tokens, kept as one JSON file under the data directory, object bytes as files beside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace aps_emulator {

using ferntide::Json;

struct Hub {
  std::string id, name, extension_type, region;
};

struct Project {
  std::string id, hub_id, name, extension_type, root_folder_id;
};

struct Folder {
  std::string id, project_id, parent_id;  // parent_id is empty for a project's root folder
  std::string name, create_time, last_modified_time;
};

struct Version {
  std::string id;  // urn:adsk.wipprod:fs.file:vf.{lineage}?version={number}
  int number = 1;
  std::string name, storage_id, create_time, user_id, user_name;
  std::uint64_t size = 0;
};

struct Item {
  std::string id, project_id, folder_id, display_name, create_time, user_id, user_name;
  bool hidden = false;
  std::vector<Version> versions;  // oldest first; the last one is the tip
};

// A storage object in the wip.dm.prod bucket; `file` is set once its bytes are complete.
// An object completed from uploaded parts keeps them as they came: `file` is then a folder of
// part files "p0", "p1", … whose sizes `parts` lists in order, so completing costs a rename per
// part instead of a copy of every byte. `sha1` is empty while it is being computed.
struct StoredObject {
  std::string id, bucket_key, object_key, project_id, folder_id, name, file, sha1;
  std::uint64_t size = 0;
  bool complete = false;
  std::vector<std::uint64_t> parts;
};

// Reads an object's bytes at any offset, across its part files. A part file shorter than its
// listed size (a body the emulator was told to discard) reads as zeros for the rest.
class ObjectReader {
 public:
  ObjectReader(std::filesystem::path path, std::vector<std::uint64_t> parts);
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Up to `n` bytes from `offset` into `out`: the count read, 0 at the end or when unreadable.
  std::size_t read(std::uint64_t offset, char* out, std::size_t n);

 private:
  std::filesystem::path path_;  // the file itself, or the folder of part files
  bool single_file_;
  std::vector<std::uint64_t> starts_;  // each part's first byte, then the object's size
  std::size_t open_index_ = SIZE_MAX;
  std::FILE* open_ = nullptr;
  std::uint64_t open_length_ = 0;  // bytes the open part file really holds
};

// The SHA-1 of an object's bytes, in lower-case hex.
std::string sha1_of_object(const std::filesystem::path& path,
                           const std::vector<std::uint64_t>& parts);

struct Token {
  std::string value, client_id, scope;
  std::int64_t expires_at = 0;  // seconds since the epoch
};

struct User {
  std::string id = "EMU8USER01";
  std::string name = "Emulator User";
};

// The state of the three services, each part behind its own mutex: authentication (client ids,
// callback URLs, tokens), data management (the user, hubs, projects, folders, items and their
// versions) and object storage (the objects). A handler holds its service's mutex while it
// reads or changes that part, and never two at once: what one service needs of another it
// copies out under the other's mutex first. After a change it calls its part's save before it
// releases the mutex; the parts share one state file, written whole from the latest copy of
// each part.
class Store {
 public:
  explicit Store(std::filesystem::path data_dir);

  // Loads DIR/state.json when it exists; otherwise seeds from `seed` (when given) and saves.
  // A data directory that holds state ignores the seed, so a restart keeps what was changed.
  //
  // Seed file (JSON; every "id" is optional and otherwise derived from the names, so that a
  // seed gives the same ids on every run):
  //   {"client_ids": [...],                      // optional: the only client ids accepted
  //    "redirect_uris": {"client id": [...]},     // optional: the callback URLs registered
  //    "user": {"id": "...", "name": "..."},      // author of seeded and pushed versions
  //    "hubs": [{"id", "name", "extension_type", "region",  // type: bim360 Account by default;
  //              // another (hubs:autodesk.core:Hub) makes a personal or team hub with "a." ids
  //              "projects": [{"id", "name", "extension_type",
  //                            "folders": [FOLDER, ...]}]}]}   // the project's top folders
  //   FOLDER  = {"id", "name", "folders": [FOLDER, ...], "items": [ITEM, ...]}
  //   ITEM    = {"id", "name", "hidden": false, "versions": [VERSION, ...]}   // oldest first
  //   VERSION = {"text": "inline content"} | {"file": "path relative to the seed"} |
  //             {"size": bytes of generated content}, plus optional "name", "time", "user".
  void open(const std::optional<std::filesystem::path>& seed);
  // Under the part's mutex.
  void save_auth();
  void save_data();
  void save_storage();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path objects_dir() const { return data_dir_ / "objects"; }
  std::filesystem::path uploads_dir() const { return data_dir_ / "uploads"; }

  Hub* find_hub(const std::string& id);
  Project* find_project(const std::string& id);
  Folder* find_folder(const std::string& id);
  Item* find_item(const std::string& id);
  StoredObject* find_object(const std::string& bucket_key, const std::string& object_key);
  StoredObject* find_object(const std::string& id);
  Token* find_access_token(const std::string& value);
  Token* find_refresh_token(const std::string& value);

  // Creation of the things the service hands out, with ids in the service's forms.
  Folder& add_folder(const std::string& project_id, const std::string& parent_id,
                     const std::string& name, const std::string& id = "");
  Item& add_item(const std::string& project_id, const std::string& folder_id,
                 const std::string& display_name, const std::string& id = "");
  Version& add_version(Item& item, const std::string& name, const StoredObject& object,
                       const std::string& create_time = "");
  StoredObject& add_object(const std::string& project_id, const std::string& folder_id,
                           const std::string& name);
  // Moves a finished file into the object store and records its size and SHA-1 (computed here
  // when `sha1` is empty).
  void complete_object(StoredObject& object, const std::filesystem::path& finished_file,
                       const std::string& sha1 = "");
  // Moves the part files of an upload folder (named by part number) into the object store in
  // part number order and records their sizes. `sha1` stays empty: the caller computes it.
  void complete_object_from_parts(StoredObject& object, const std::filesystem::path& upload_dir,
                                  const std::map<int, std::uint64_t>& parts);
  Token& issue_access_token(const std::string& client_id, const std::string& scope,
                            std::int64_t lifetime_seconds);
  Token& issue_refresh_token(const std::string& client_id, const std::string& scope,
                             std::int64_t lifetime_seconds);
  void revoke_refresh_token(const std::string& value);

  // Authentication, under auth_mutex.
  std::mutex auth_mutex;
  std::vector<Token> access_tokens, refresh_tokens;
  std::vector<std::string> allowed_client_ids;  // empty: any non-empty client id
  // The callback URLs registered per client id. A client id with none registered takes any
  // http(s) redirect URI; one with some takes exactly those.
  std::map<std::string, std::vector<std::string>> redirect_uris;
  bool redirect_uri_registered(const std::string& client_id, const std::string& uri) const;

  // Data management, under data_mutex.
  std::mutex data_mutex;
  std::vector<Hub> hubs;
  std::vector<Project> projects;
  std::vector<Folder> folders;
  std::vector<Item> items;
  User user;

  // Object storage, under storage_mutex.
  std::mutex storage_mutex;
  std::vector<StoredObject> objects;

 private:
  void seed_from(const std::filesystem::path& seed_file);
  void seed_folder(const Json& desc, const std::string& project_id, const std::string& parent_id,
                   const std::string& path, const std::filesystem::path& seed_dir);
  void seed_item(const Json& desc, const std::string& project_id, const std::string& folder_id,
                 const std::string& path, const std::filesystem::path& seed_dir);
  // Each part's members of the state file.
  Json auth_json() const;
  Json data_json() const;
  Json storage_json() const;
  // Writes the state file from the latest copy of each part, `part` (its members) replaced.
  void write_state(Json part);
  void from_json(const Json& state);
  void prune_tokens();

  std::filesystem::path data_dir_;
  // Under file_mutex_, taken inside a part's mutex and around nothing else: the latest copy of
  // every part, from which the state file is written.
  std::mutex file_mutex_;
  Json written_ = Json::object();
};

// Ids, random values and time stamps in the forms the service uses.
std::string random_hex(std::size_t bytes);
std::string random_base64url(std::size_t bytes);
std::string uuid_v4();
// A uuid-shaped id derived from `seed_text`, so that seeded ids are the same on every run.
std::string stable_uuid(const std::string& seed_text);
std::string stable_base64url(const std::string& seed_text, std::size_t length);
std::string sha256_base64url(const std::string& text);
std::int64_t now_seconds();
// UTC now with `fraction_digits` (3 or 7) fractional digits and a Z, as the service writes it.
std::string timestamp(int fraction_digits = 7);
std::string timestamp_at(std::int64_t seconds, int fraction_digits = 0);

}  // namespace aps_emulator
