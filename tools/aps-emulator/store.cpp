// Loading, seeding and saving the emulator's state, and the id forms of the service.
#include "store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/digest.h"

namespace aps_emulator {

namespace fs = std::filesystem;

namespace {

// Every object created here goes into this one bucket, and each object id is built as the id
// prefix, this bucket, "/" and the object key, so that looking an object up by id and looking it
// up by bucket and key find the same entry.
constexpr const char* kBucket = "wip.dm.prod";

// Reads the whole file as bytes. An unopenable file throws runtime_error naming the path;
// Store::open lets it propagate, and main reports it as a data directory that cannot be opened.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A version 4 uuid from the first 16 of `bytes`.
std::string uuid_from(std::string bytes) {
  // `bytes` must hold at least 16 bytes. Byte 6 gets the version nibble 4 and byte 8 the variant
  // bits 10; for example 0xAB becomes 0x4B and 0xFF becomes 0xBF. The 32 hex digits of the first
  // 16 bytes are then split 8-4-4-4-12.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  std::string h = ferntide::lower_hex(std::string_view(bytes).substr(0, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// The extension of a file name for an object key, kept only when it is plain ASCII.
std::string key_extension(const std::string& name) {
  // Only the text after the last dot counts. "Plan.DWG" gives ".dwg", "a.tar.gz" gives ".gz", and
  // "notes" or "name." give "". An extension holding any non-alphanumeric byte is dropped whole,
  // so "x.d-1" also gives "".
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "." + ext;
}

// The regular-file check comes first because ObjectReader treats an unreadable file as zero bytes
// long, which would hash it as empty instead of failing.
std::string sha1_of_file(const fs::path& path) {
  if (!fs::is_regular_file(path)) throw std::runtime_error("cannot read " + path.string());
  return sha1_of_object(path, {});
}

// Writes `size` bytes of a repeating pattern, for large seeded objects without a source file.
void write_pattern(const fs::path& path, std::uint64_t size) {
  // Each 65536-byte block restarts at 'a', so the pattern does not run on evenly across block
  // edges. Size 70000 writes one full block and then 4464 bytes; size 0 leaves an empty file. A
  // failed write leaves the stream failed, so the flush check reports it too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 16, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  while (size > 0) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A missing key or an explicit null yields `fallback`, so a seed can write null to ask for the
// default. Any other non-text value (a number or a bool) throws and names the key.
std::string str(const Json& desc, const char* key, const std::string& fallback = "") {
  auto it = desc.find(key);
  if (it == desc.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::runtime_error(std::string("seed: \"") + key + "\" must be text");
  return it->get<std::string>();
}

// A missing key yields a shared empty array, so the caller's loop runs zero times. Unlike str, an
// explicit null counts as present and not a list, so it throws.
const Json& list(const Json& desc, const char* key) {
  static const Json empty = Json::array();
  auto it = desc.find(key);
  if (it == desc.end()) return empty;
  if (!it->is_array())
    throw std::runtime_error(std::string("seed: \"") + key + "\" must be a list");
  return *it;
}

}  // namespace

// Gives two hex digits per random byte, e.g. 24 bytes become 48 characters.
std::string random_hex(std::size_t bytes) {
  return ferntide::lower_hex(ferntide::secure_random_bytes(bytes));
}

std::string random_base64url(std::size_t bytes) {
  return ferntide::base64url(ferntide::secure_random_bytes(bytes));
}

// A fresh random id on every call, unlike stable_uuid.
std::string uuid_v4() { return uuid_from(ferntide::secure_random_bytes(16)); }

// The same text always gives the same id, so seeded hubs, projects and object keys keep their ids
// when the same seed is loaded into a new data directory. Only the first 16 of the digest's bytes
// are used.
std::string stable_uuid(const std::string& seed_text) {
  return uuid_from(ferntide::sha256(seed_text));
}

// Truncates the encoded digest to `length` characters. A length longer than the encoding returns
// the whole encoding, because substr clamps.
std::string stable_base64url(const std::string& seed_text, std::size_t length) {
  return ferntide::base64url(ferntide::sha256(seed_text)).substr(0, length);
}

std::string sha256_base64url(const std::string& text) {
  return ferntide::base64url(ferntide::sha256(text));
}

// Wall-clock Unix seconds. Every expiry in the emulator is compared against this value, so moving
// the system clock moves all expiries with it.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats in UTC through gmtime_r. The fraction is only zeros, because the value is whole seconds:
// 0 with 3 digits gives "1970-01-01T00:00:00.000Z".
std::string timestamp_at(std::int64_t seconds, int fraction_digits) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buffer;
  if (fraction_digits > 0) out += "." + std::string(static_cast<std::size_t>(fraction_digits), '0');
  return out + "Z";
}

// Seconds and microseconds come from the same clock reading, so the two parts agree.
std::string timestamp(int fraction_digits) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // With 42 microseconds, the fraction becomes "000042", then "0000420" once a zero is appended.
  // That allows up to seven digits, the seventh always 0; 3 digits give "000". More than 7 is
  // clamped by substr.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000;
  std::string out = timestamp_at(seconds, 0);
  // Drops the "Z" from the whole-second form before the fraction is added.
  out.pop_back();
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(micros));
  std::string digits = std::string(fraction) + "0";
  return out + "." + digits.substr(0, static_cast<std::size_t>(fraction_digits)) + "Z";
}

// Only records the directory; nothing touches the disk until open().
Store::Store(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

// Must be called once, before any other use. Exceptions from creating directories, parsing state
// or seeding propagate to the caller.
void Store::open(const std::optional<fs::path>& seed) {
  fs::create_directories(objects_dir());
  // Unfinished uploads survive a restart (the emulator keeps their keys in uploads.json).
  fs::create_directories(uploads_dir());
  fs::path state_file = data_dir_ / "state.json";
  // An existing state.json always wins, so the seed only applies to a fresh data directory. With
  // neither, the store starts empty apart from the user's defaults.
  if (fs::exists(state_file)) {
    from_json(ferntide::parse_json_bounded(read_all(state_file)));
  } else if (seed) {
    seed_from(*seed);
  }
  // Every part's copy, from which each later save writes the file whole.
  save_auth();
  save_data();
  save_storage();
}

// A client with no list, or with an empty one, accepts any redirect URI; otherwise the URI must
// match a listed one exactly.
bool Store::redirect_uri_registered(const std::string& client_id, const std::string& uri) const {
  const auto it = redirect_uris.find(client_id);
  if (it == redirect_uris.end() || it->second.empty()) return true;
  return std::find(it->second.begin(), it->second.end(), uri) != it->second.end();
}

// Each save serializes only its own section; write_state merges it with the sections saved before.
void Store::save_auth() { write_state(auth_json()); }
void Store::save_data() { write_state(data_json()); }
void Store::save_storage() { write_state(storage_json()); }

// Holding file_mutex_, only the top-level keys in `part` are replaced in written_, and the whole
// merged document is rewritten atomically. Concurrent saves of different sections therefore cannot
// drop each other's keys.
void Store::write_state(Json part) {
  std::lock_guard lock(file_mutex_);
  for (auto& [key, value] : part.items()) written_[key] = std::move(value);
  ferntide::write_file_atomically(data_dir_ / "state.json", written_.dump(1));
}

// Any "file" in the seed is resolved against the seed file's own directory, not the working
// directory.
void Store::seed_from(const fs::path& seed_file) {
  Json seed = ferntide::parse_json_bounded(read_all(seed_file));
  if (!seed.is_object()) throw std::runtime_error("seed: the file must hold a JSON object");
  fs::path seed_dir = seed_file.parent_path();
  for (const Json& id : list(seed, "client_ids"))
    allowed_client_ids.push_back(id.get<std::string>());
  if (auto it = seed.find("redirect_uris"); it != seed.end()) {
    // A "redirect_uris" entry replaces the whole map rather than merging into it.
    redirect_uris = it->get<std::map<std::string, std::vector<std::string>>>();
  }
  if (auto it = seed.find("user"); it != seed.end()) {
    // Fields the seed leaves out keep the user's current values.
    user.id = str(*it, "id", user.id);
    user.name = str(*it, "name", user.name);
  }
  for (const Json& hub_spec : list(seed, "hubs")) {
    Hub hub;
    hub.name = str(hub_spec, "name");
    hub.extension_type = str(hub_spec, "extension_type", "hubs:autodesk.bim360:Account");
    // BIM 360 / ACC hubs and their projects have "b." ids; personal and team hubs "a." ones.
    const bool bim360 = hub.extension_type.find(":autodesk.bim360:") != std::string::npos;
    // Without an explicit id, the id derives from the hub's name alone, so two unnamed-id hubs
    // with the same name get the same id.
    hub.id = str(hub_spec, "id",
                 bim360 ? "b." + stable_uuid("hub:" + hub.name)
                        : "a." + stable_base64url("hub:" + hub.name, 32));
    hub.region = str(hub_spec, "region", "US");
    hubs.push_back(hub);
    for (const Json& project_spec : list(hub_spec, "projects")) {
      Project project;
      project.hub_id = hub.id;
      project.name = str(project_spec, "name");
      // The key includes the hub id, so projects with the same name in different hubs still get
      // different ids.
      const std::string project_key = "project:" + hub.id + "/" + project.name;
      project.id =
          str(project_spec, "id",
              bim360 ? "b." + stable_uuid(project_key) : "a." + stable_base64url(project_key, 40));
      project.extension_type =
          str(project_spec, "extension_type",
              bim360 ? "projects:autodesk.bim360:Project" : "projects:autodesk.core:Project");
      // The root folder has an empty parent id. Its id is derived from project id + "/", the same
      // scheme seed_folder uses with a folder path. Every child path starts with "/" followed by a
      // name, so a child can never collide with the root.
      Folder& root = add_folder(
          project.id, "", project.name + " root",
          "urn:adsk.wipprod:fs.folder:co." + stable_base64url("folder:" + project.id + "/", 22));
      project.root_folder_id = root.id;
      projects.push_back(project);
      for (const Json& folder_spec : list(project_spec, "folders")) {
        seed_folder(folder_spec, project.id, project.root_folder_id, "", seed_dir);
      }
    }
  }
}

// Recurses depth-first, joining names with "/": a root child "Docs" gets the path "/Docs" and its
// child "Old" gets "/Docs/Old". The path feeds the stable ids, so moving a folder in the seed
// changes its id.
void Store::seed_folder(const Json& desc, const std::string& project_id,
                        const std::string& parent_id, const std::string& path,
                        const fs::path& seed_dir) {
  std::string name = str(desc, "name");
  if (name.empty()) throw std::runtime_error("seed: a folder without a name");
  std::string folder_path = path + "/" + name;
  std::string id = str(desc, "id",
                       "urn:adsk.wipprod:fs.folder:co." +
                           stable_base64url("folder:" + project_id + folder_path, 22));
  // The id is copied out so that nothing relies on the returned reference once the recursive calls
  // below add more folders.
  std::string folder_id = add_folder(project_id, parent_id, name, id).id;
  for (const Json& child : list(desc, "folders")) {
    seed_folder(child, project_id, folder_id, folder_path, seed_dir);
  }
  for (const Json& item : list(desc, "items")) {
    seed_item(item, project_id, folder_id, folder_path, seed_dir);
  }
}

void Store::seed_item(const Json& desc, const std::string& project_id, const std::string& folder_id,
                      const std::string& path, const fs::path& seed_dir) {
  std::string name = str(desc, "name");
  if (name.empty()) throw std::runtime_error("seed: an item without a name");
  std::string item_path = path + "/" + name;
  std::string id =
      str(desc, "id",
          "urn:adsk.wipprod:dm.lineage:" + stable_base64url("item:" + project_id + item_path, 22));
  Item& item = add_item(project_id, folder_id, name, id);
  item.hidden = desc.value("hidden", false);
  std::string item_id = item.id;
  // Versions are numbered from 1 in list order. The number and the item id fix the object key,
  // keeping it the same on every reseed.
  int number = 0;
  for (const Json& version_spec : list(desc, "versions")) {
    ++number;
    std::string version_name = str(version_spec, "name", name);
    StoredObject& object = add_object(project_id, folder_id, version_name);
    // add_object gave a random key, which is replaced here by the stable one; the id on the next
    // line is rebuilt so it matches the new key.
    object.object_key = stable_uuid("object:" + item_id + "#" + std::to_string(number)) +
                        key_extension(version_name);
    object.id = std::string("urn:adsk.objects:os.object:") + kBucket + "/" + object.object_key;
    // Staging files carry the "seed-" prefix, which the upload cleanup on load leaves alone.
    // complete_object renames the file away, so it only lingers if seeding stops midway.
    fs::path staged = uploads_dir() / ("seed-" + object.object_key);
    // When a version has more than one source, "text" is used first, then "file", then "size"; a
    // version with none of them stops the seed.
    if (version_spec.contains("text")) {
      ferntide::write_file_atomically(staged, version_spec.at("text").get<std::string>());
    } else if (version_spec.contains("file")) {
      fs::copy_file(seed_dir / str(version_spec, "file"), staged,
                    fs::copy_options::overwrite_existing);
    } else if (version_spec.contains("size")) {
      write_pattern(staged, version_spec.at("size").get<std::uint64_t>());
    } else {
      throw std::runtime_error("seed: a version of '" + name +
                               "' needs \"text\", \"file\" or \"size\"");
    }
    // Completes the object before the version is added, because add_version copies object.size;
    // the other order would record size 0.
    complete_object(object, staged);
    Item* target = find_item(item_id);
    // An empty or missing "time" stamps the version with the current time.
    Version& version = add_version(*target, version_name, object, str(version_spec, "time"));
    version.user_name = str(version_spec, "user", version.user_name);
  }
}

// Each find_ method scans linearly, returns the first match and gives nullptr when nothing
// matches.
Hub* Store::find_hub(const std::string& id) {
  auto it = std::find_if(hubs.begin(), hubs.end(), [&](const Hub& h) { return h.id == id; });
  return it == hubs.end() ? nullptr : &*it;
}

Project* Store::find_project(const std::string& id) {
  auto it =
      std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.id == id; });
  return it == projects.end() ? nullptr : &*it;
}

Folder* Store::find_folder(const std::string& id) {
  auto it =
      std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == id; });
  return it == folders.end() ? nullptr : &*it;
}

Item* Store::find_item(const std::string& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  return it == items.end() ? nullptr : &*it;
}

StoredObject* Store::find_object(const std::string& bucket_key, const std::string& object_key) {
  auto it = std::find_if(objects.begin(), objects.end(), [&](const StoredObject& o) {
    return o.bucket_key == bucket_key && o.object_key == object_key;
  });
  return it == objects.end() ? nullptr : &*it;
}

// Looks up by the full object id; the overload above looks up by bucket and key.
StoredObject* Store::find_object(const std::string& id) {
  auto it = std::find_if(objects.begin(), objects.end(),
                         [&](const StoredObject& o) { return o.id == id; });
  return it == objects.end() ? nullptr : &*it;
}

Token* Store::find_access_token(const std::string& value) {
  auto it = std::find_if(access_tokens.begin(), access_tokens.end(),
                         [&](const Token& t) { return t.value == value; });
  return it == access_tokens.end() ? nullptr : &*it;
}

Token* Store::find_refresh_token(const std::string& value) {
  auto it = std::find_if(refresh_tokens.begin(), refresh_tokens.end(),
                         [&](const Token& t) { return t.value == value; });
  return it == refresh_tokens.end() ? nullptr : &*it;
}

// An empty `id` gets a random one. Creation and modification times start equal, with millisecond
// precision.
Folder& Store::add_folder(const std::string& project_id, const std::string& parent_id,
                          const std::string& name, const std::string& id) {
  Folder folder;
  folder.id = id.empty() ? "urn:adsk.wipprod:fs.folder:co." + random_base64url(16) : id;
  folder.project_id = project_id;
  folder.parent_id = parent_id;
  folder.name = name;
  folder.create_time = folder.last_modified_time = timestamp(3);
  folders.push_back(folder);
  return folders.back();
}

Item& Store::add_item(const std::string& project_id, const std::string& folder_id,
                      const std::string& display_name, const std::string& id) {
  Item item;
  item.id = id.empty() ? "urn:adsk.wipprod:dm.lineage:" + random_base64url(16) : id;
  item.project_id = project_id;
  item.folder_id = folder_id;
  item.display_name = display_name;
  item.create_time = timestamp(7);
  item.user_id = user.id;
  item.user_name = user.name;
  items.push_back(item);
  return items.back();
}

// The new number is one past the last version's number, not the count: versions 1, 2 and 5 get 6
// next, and the first version gets 1.
Version& Store::add_version(Item& item, const std::string& name, const StoredObject& object,
                            const std::string& create_time) {
  Version version;
  version.number = item.versions.empty() ? 1 : item.versions.back().number + 1;
  // Keeps the text after the item id's last colon; an id with no colon is used whole, since npos +
  // 1 wraps to 0.
  std::string lineage = item.id.substr(item.id.rfind(':') + 1);
  version.id =
      "urn:adsk.wipprod:fs.file:vf." + lineage + "?version=" + std::to_string(version.number);
  version.name = name;
  version.storage_id = object.id;
  version.create_time = create_time.empty() ? timestamp(7) : create_time;
  version.user_id = user.id;
  version.user_name = user.name;
  version.size = object.size;
  item.versions.push_back(version);
  return item.versions.back();
}

// File, size, digest and completeness stay unset here; complete_object or
// complete_object_from_parts fills them.
StoredObject& Store::add_object(const std::string& project_id, const std::string& folder_id,
                                const std::string& name) {
  StoredObject object;
  object.bucket_key = kBucket;
  object.object_key = uuid_v4() + key_extension(name);
  object.id = std::string("urn:adsk.objects:os.object:") + kBucket + "/" + object.object_key;
  object.project_id = project_id;
  object.folder_id = folder_id;
  object.name = name;
  objects.push_back(object);
  return objects.back();
}

void Store::complete_object(StoredObject& object, const fs::path& finished_file,
                            const std::string& sha1) {
  // fs::rename throws when the source lies on another filesystem. The stored path is relative to
  // the data directory, and readers join it back onto data_dir().
  fs::path target = objects_dir() / object.object_key;
  fs::rename(finished_file, target);
  object.file = fs::path("objects") / object.object_key;
  object.size = fs::file_size(target);
  object.sha1 = sha1.empty() ? sha1_of_file(target) : sha1;
  object.complete = true;
}

// `parts` is ordered by part number, so gaps are allowed: parts 1, 3 and 7 become p0, p1 and p2,
// and their sizes are pushed in that same order. The sizes are the recorded byte counts, not file
// sizes, so empty discarded bodies still count at full length.
void Store::complete_object_from_parts(StoredObject& object, const fs::path& upload_dir,
                                       const std::map<int, std::uint64_t>& parts) {
  // Named by position, with a letter, so that no new name meets a part number still waiting.
  std::size_t index = 0;
  object.parts.clear();
  object.size = 0;
  for (const auto& [number, size] : parts) {
    fs::rename(upload_dir / std::to_string(number), upload_dir / ("p" + std::to_string(index++)));
    object.parts.push_back(size);
    object.size += size;
  }
  const fs::path target = objects_dir() / (object.object_key + ".parts");
  // The target must be cleared first, because renaming onto a non-empty directory fails.
  fs::remove_all(target);
  fs::rename(upload_dir, target);
  object.file = fs::path("objects") / target.filename();
  // The digest is cleared here; hash_in_background fills it in later.
  object.sha1.clear();
  object.complete = true;
}

// With no part list, the whole file is one part of its current size (0 if the size cannot be
// read). starts_ holds running offsets plus the total: parts {5, 3} give {0, 5, 8}.
ObjectReader::ObjectReader(fs::path path, std::vector<std::uint64_t> parts)
    : path_(std::move(path)), single_file_(parts.empty()) {
  if (single_file_) {
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    parts.push_back(ec ? 0 : size);
  }
  std::uint64_t start = 0;
  for (std::uint64_t size : parts) {
    starts_.push_back(start);
    start += size;
  }
  starts_.push_back(start);
}

ObjectReader::~ObjectReader() {
  if (open_) std::fclose(open_);
}

// Returns at most up to the end of the part holding `offset`, so callers loop. With parts {5, 3},
// offset 3 and n 10 give 2 bytes. upper_bound skips zero-length parts: starts {0, 0, 5} put offset
// 0 in part 1.
std::size_t ObjectReader::read(std::uint64_t offset, char* out, std::size_t n) {
  if (offset >= starts_.back() || n == 0) return 0;
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  const std::size_t index = static_cast<std::size_t>(after - starts_.begin()) - 1;
  // The open file is kept between calls and only swapped when a read lands in a different part. If
  // fopen fails, the index is still remembered, so later reads of that part return 0.
  if (index != open_index_) {
    if (open_) std::fclose(open_);
    open_index_ = index;
    const fs::path file = single_file_ ? path_ : path_ / ("p" + std::to_string(index));
    open_ = std::fopen(file.c_str(), "rb");
    if (!open_) return 0;
    std::error_code ec;
    open_length_ = fs::file_size(file, ec);
    if (ec) open_length_ = 0;
  }
  if (!open_) return 0;
  const std::uint64_t within = offset - starts_[index];
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, starts_[index + 1] - offset));
  std::size_t got = 0;
  // Bytes past the file's real length but inside the recorded part size come back as zeros. This
  // is how parts with discarded bodies, stored as empty files, still read at their full size.
  if (within < open_length_) {
    const auto stored = static_cast<std::size_t>(std::min<std::uint64_t>(count, open_length_ - within));
    if (fseeko(open_, static_cast<off_t>(within), SEEK_SET) != 0) return 0;
    got = std::fread(out, 1, stored, open_);
    // A short fread returns only what was read, without padding.
    if (got < stored) return got;
  }
  std::fill(out + got, out + count, '\0');
  return count;
}

// Reads 1 MiB at a time and stops on the first zero-length read; since each read stops at a part
// boundary, the loop walks across all the parts.
std::string sha1_of_object(const fs::path& path, const std::vector<std::uint64_t>& parts) {
  ObjectReader reader(path, parts);
  ferntide::Digest sha1(ferntide::Digest::Algorithm::sha1);
  std::vector<char> buffer(1 << 20);
  std::uint64_t offset = 0;
  while (const std::size_t n = reader.read(offset, buffer.data(), buffer.size())) {
    sha1.update(buffer.data(), n);
    offset += n;
  }
  return ferntide::lower_hex(sha1.finish());
}

Token& Store::issue_access_token(const std::string& client_id, const std::string& scope,
                                 std::int64_t lifetime_seconds) {
  // Expired tokens are dropped whenever a new one is issued. The returned reference points at the
  // back of the list.
  prune_tokens();
  access_tokens.push_back(
      {random_base64url(48), client_id, scope, now_seconds() + lifetime_seconds});
  return access_tokens.back();
}

Token& Store::issue_refresh_token(const std::string& client_id, const std::string& scope,
                                  std::int64_t lifetime_seconds) {
  prune_tokens();
  refresh_tokens.push_back(
      {random_base64url(32), client_id, scope, now_seconds() + lifetime_seconds});
  return refresh_tokens.back();
}

void Store::revoke_refresh_token(const std::string& value) {
  // Removes every token with this value; an unknown value changes nothing.
  std::erase_if(refresh_tokens, [&](const Token& t) { return t.value == value; });
}

void Store::prune_tokens() {
  auto now = now_seconds();
  // The test is strict, so a token that expires in this very second survives this prune.
  std::erase_if(access_tokens, [&](const Token& t) { return t.expires_at < now; });
  std::erase_if(refresh_tokens, [&](const Token& t) { return t.expires_at < now; });
}

namespace {

Json token_json(const Token& t) {
  return {{"value", t.value},
          {"client_id", t.client_id},
          {"scope", t.scope},
          {"expires_at", t.expires_at}};
}

// The brace order must match Token's member order: value, client_id, scope, expires_at.
Token token_from(const Json& j) {
  return {j.at("value").get<std::string>(), j.at("client_id").get<std::string>(),
          j.at("scope").get<std::string>(), j.at("expires_at").get<std::int64_t>()};
}

}  // namespace

// The top-level keys of the auth, data and storage sections never overlap, so write_state's merge
// of one section leaves the others intact.
Json Store::auth_json() const {
  Json state = Json::object();
  state["client_ids"] = allowed_client_ids;
  state["redirect_uris"] = redirect_uris;
  Json& a = state["access_tokens"] = Json::array();
  for (const Token& t : access_tokens) a.push_back(token_json(t));
  Json& r = state["refresh_tokens"] = Json::array();
  for (const Token& t : refresh_tokens) r.push_back(token_json(t));
  return state;
}

Json Store::data_json() const {
  Json state = Json::object();
  state["user"] = {{"id", user.id}, {"name", user.name}};
  Json& h = state["hubs"] = Json::array();
  for (const Hub& x : hubs) {
    h.push_back({{"id", x.id},
                 {"name", x.name},
                 {"extension_type", x.extension_type},
                 {"region", x.region}});
  }
  Json& p = state["projects"] = Json::array();
  for (const Project& x : projects) {
    p.push_back({{"id", x.id},
                 {"hub_id", x.hub_id},
                 {"name", x.name},
                 {"extension_type", x.extension_type},
                 {"root_folder_id", x.root_folder_id}});
  }
  Json& f = state["folders"] = Json::array();
  for (const Folder& x : folders) {
    f.push_back({{"id", x.id},
                 {"project_id", x.project_id},
                 {"parent_id", x.parent_id},
                 {"name", x.name},
                 {"create_time", x.create_time},
                 {"last_modified_time", x.last_modified_time}});
  }
  Json& i = state["items"] = Json::array();
  for (const Item& x : items) {
    Json versions = Json::array();
    for (const Version& v : x.versions) {
      versions.push_back({{"id", v.id},
                          {"number", v.number},
                          {"name", v.name},
                          {"storage_id", v.storage_id},
                          {"create_time", v.create_time},
                          {"user_id", v.user_id},
                          {"user_name", v.user_name},
                          {"size", v.size}});
    }
    i.push_back({{"id", x.id},
                 {"project_id", x.project_id},
                 {"folder_id", x.folder_id},
                 {"display_name", x.display_name},
                 {"create_time", x.create_time},
                 {"user_id", x.user_id},
                 {"user_name", x.user_name},
                 {"hidden", x.hidden},
                 {"versions", versions}});
  }
  return state;
}

Json Store::storage_json() const {
  Json state = Json::object();
  Json& o = state["objects"] = Json::array();
  for (const StoredObject& x : objects) {
    o.push_back({{"id", x.id},
                 {"bucket_key", x.bucket_key},
                 {"object_key", x.object_key},
                 {"project_id", x.project_id},
                 {"folder_id", x.folder_id},
                 {"name", x.name},
                 {"file", x.file},
                 {"sha1", x.sha1},
                 {"size", x.size},
                 {"complete", x.complete},
                 {"parts", x.parts}});
  }
  return state;
}

// Appends to the lists without clearing them, so it suits only an empty store. A missing key
// throws, except "redirect_uris" and "parts", which default to empty.
void Store::from_json(const Json& state) {
  user.id = state.at("user").at("id").get<std::string>();
  user.name = state.at("user").at("name").get<std::string>();
  allowed_client_ids = state.at("client_ids").get<std::vector<std::string>>();
  redirect_uris = state.value("redirect_uris", Json::object())
                      .get<std::map<std::string, std::vector<std::string>>>();
  for (const Json& x : state.at("hubs")) {
    // These brace lists depend on the member order of Hub, Project and Folder.
    hubs.push_back({x.at("id"), x.at("name"), x.at("extension_type"), x.at("region")});
  }
  for (const Json& x : state.at("projects")) {
    projects.push_back(
        {x.at("id"), x.at("hub_id"), x.at("name"), x.at("extension_type"), x.at("root_folder_id")});
  }
  for (const Json& x : state.at("folders")) {
    folders.push_back({x.at("id"), x.at("project_id"), x.at("parent_id"), x.at("name"),
                       x.at("create_time"), x.at("last_modified_time")});
  }
  for (const Json& x : state.at("items")) {
    Item item;
    item.id = x.at("id");
    item.project_id = x.at("project_id");
    item.folder_id = x.at("folder_id");
    item.display_name = x.at("display_name");
    item.create_time = x.at("create_time");
    item.user_id = x.at("user_id");
    item.user_name = x.at("user_name");
    item.hidden = x.at("hidden");
    for (const Json& v : x.at("versions")) {
      Version version;
      version.id = v.at("id");
      version.number = v.at("number");
      version.name = v.at("name");
      version.storage_id = v.at("storage_id");
      version.create_time = v.at("create_time");
      version.user_id = v.at("user_id");
      version.user_name = v.at("user_name");
      version.size = v.at("size");
      item.versions.push_back(version);
    }
    items.push_back(item);
  }
  for (const Json& x : state.at("objects")) {
    StoredObject object;
    object.id = x.at("id");
    object.bucket_key = x.at("bucket_key");
    object.object_key = x.at("object_key");
    object.project_id = x.at("project_id");
    object.folder_id = x.at("folder_id");
    object.name = x.at("name");
    object.file = x.at("file");
    object.sha1 = x.at("sha1");
    object.size = x.at("size");
    object.complete = x.at("complete");
    // No parts means a single file, as ObjectReader reads it.
    object.parts = x.value("parts", std::vector<std::uint64_t>{});
    // Saved before its hash was done: computed now, as the object is served with it.
    if (object.complete && object.sha1.empty()) {
      object.sha1 = sha1_of_object(data_dir_ / object.file, object.parts);
    }
    objects.push_back(object);
  }
  for (const Json& t : state.at("access_tokens")) access_tokens.push_back(token_from(t));
  for (const Json& t : state.at("refresh_tokens")) refresh_tokens.push_back(token_from(t));
}

}  // namespace aps_emulator
