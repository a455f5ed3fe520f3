// Object storage: signed download and multi-part upload URLs, and the signed paths themselves,
// which stream bytes to and from files so that object size does not matter.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "common/atomic_file.h"
#include "common/digest.h"
#include "emulator.h"

namespace aps_emulator {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 1 << 16;

void oss_error(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_content(Json({{"reason", reason}}).dump(), "application/json");
}

// Signed URLs answer like the storage behind them: XML errors.
void signed_error(httplib::Response& res, int status, const std::string& code,
                  const std::string& message) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                      "</Code><Message>" + message + "</Message></Error>",
                  "application/xml");
}

// One "bytes=" range of a representation of `length` bytes: `count` set for a satisfiable single
// range; `unsatisfiable` when it starts at or past the end; neither when the header is ignored
// (another unit, several ranges, bad syntax), which serves the whole representation.
struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> count;
  bool unsatisfiable = false;
};

std::optional<std::uint64_t> decimal(const std::string& text) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

ByteRange parse_byte_range(const std::string& header, std::uint64_t length) {
  ByteRange range;
  if (header.rfind("bytes=", 0) != 0) return range;
  const std::string asked = header.substr(6);
  const auto dash = asked.find('-');
  if (dash == std::string::npos || asked.find(',') != std::string::npos) return range;
  const auto first = decimal(asked.substr(0, dash));
  const auto last = decimal(asked.substr(dash + 1));
  if (!first) {
    // "-N": the last N bytes.
    if (!last) return range;
    if (*last == 0 || length == 0) {
      range.unsatisfiable = true;
    } else {
      range.count = std::min(*last, length);
      range.start = length - *range.count;
    }
    return range;
  }
  if (dash + 1 < asked.size() && (!last || *last < *first)) return range;
  if (*first >= length) {
    range.unsatisfiable = true;
    return range;
  }
  range.start = *first;
  range.count = std::min(last.value_or(length - 1), length - 1) - *first + 1;
  return range;
}

// Holds one transfer to a rate, as an object store caps each connection: after each piece, waits
// until the bytes so far are due. The schedule counts from the first piece, so a late wake-up is
// made up by the next pieces instead of adding up.
class Pacer {
 public:
  explicit Pacer(std::uint64_t bytes_per_second = 0) : rate_(bytes_per_second) {}

  void moved(std::uint64_t n) {
    if (rate_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (bytes_ == 0) start_ = now;
    bytes_ += n;
    const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(bytes_) /
                                                                static_cast<double>(rate_)));
    // Waits under a millisecond are left to the next piece: fewer, longer sleeps.
    if (due - now > std::chrono::milliseconds(1)) std::this_thread::sleep_until(due);
  }

 private:
  std::uint64_t rate_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_;
};

struct OpenObject {
  OpenObject(fs::path path, std::vector<std::uint64_t> parts)
      : reader(std::move(path), std::move(parts)) {}
  ObjectReader reader;
  std::vector<char> buffer = std::vector<char>(kPiece);
  Pacer pacer;
};

// Streams `count` bytes of the open file from `first_byte` on as the body, in pieces, cut short
// or held (through `hold`) where the active fault says so; in chunked encoding when the switch
// asks for it. With `corrupt_at`, the object's byte at that offset goes out changed when the
// body holds it.
void stream_file(httplib::Response& res, std::shared_ptr<OpenObject> open, std::uint64_t first_byte,
                 std::uint64_t count, bool chunked, std::optional<std::uint64_t> corrupt_at,
                 std::function<void()> hold) {
  std::uint64_t limit = current_cut_after().value_or(UINT64_MAX);
  auto hold_at = std::make_shared<std::optional<std::uint64_t>>(current_hold_after());
  auto read_piece = [open, limit, count, first_byte, corrupt_at, hold, hold_at](
                        std::uint64_t offset, std::uint64_t wanted, httplib::DataSink& sink) {
    // Closing the connection mid-body is how a cut download looks to the client.
    if (offset >= limit) return false;
    if (*hold_at && offset >= **hold_at) {
      hold_at->reset();
      hold();
    }
    const std::uint64_t held_from = *hold_at ? **hold_at : UINT64_MAX;
    std::uint64_t n = std::min({wanted, static_cast<std::uint64_t>(kPiece), limit - offset,
                                count - offset, std::max<std::uint64_t>(held_from - offset, 1)});
    const std::size_t got = open->reader.read(first_byte + offset, open->buffer.data(),
                                              static_cast<std::size_t>(n));
    if (got == 0) return false;
    const std::uint64_t at = first_byte + offset;
    if (corrupt_at && *corrupt_at >= at && *corrupt_at < at + got) {
      char& changed = open->buffer[static_cast<std::size_t>(*corrupt_at - at)];
      changed = static_cast<char>(~changed);
    }
    if (!sink.write(open->buffer.data(), got)) return false;
    open->pacer.moved(got);
    return true;
  };
  if (chunked) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [read_piece, count](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= count) {
            sink.done();
            return true;
          }
          return read_piece(offset, count - offset, sink);
        });
  } else if (count == 0) {
    res.set_content("", "application/octet-stream");
  } else {
    // A wrong Content-Length: the body stops at its real end (closing the connection when more
    // was announced) or at the announced one.
    const std::int64_t announced =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(count) + current_length_delta());
    res.set_content_provider(
        static_cast<std::size_t>(announced), "application/octet-stream",
        [read_piece, count](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= count) return false;
          return read_piece(offset, length, sink);
        });
  }
}

}  // namespace

void Emulator::signed_download_urls(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  std::int64_t lifetime = 0;
  try {
    lifetime = signed_lifetime(req);
  } catch (const std::exception& e) {
    return oss_error(res, 400, e.what());
  }
  const Config c = config();
  const std::string sha1 = object_sha1(req.matches[1], req.matches[2]);
  std::lock_guard lock(store_.storage_mutex);
  const StoredObject* object = store_.find_object(req.matches[1], req.matches[2]);
  if (!object || !object->complete) return oss_error(res, 404, "Object not found");
  const std::int64_t expires_at = now_seconds() + lifetime;
  // The documented answer writes the digest in upper and lower case at once.
  std::string answered_sha1 = sha1;
  if (!answered_sha1.empty()) {
    answered_sha1[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(answered_sha1[0])));
    if (c.corrupt_downloads == "sha1") answered_sha1.back() = answered_sha1.back() == '0' ? '1' : '0';
  }
  const Json params = {
      {"content-type", "application/octet-stream"},
      {"content-disposition", "attachment; filename=\"" + object->object_key + "\""}};
  // An empty object has no byte range to list: it comes whole in every form.
  if (c.download_answer == "chunked" && object->size > 0) {
    Json urls = Json::object();
    std::uint64_t last = 0;
    for (std::uint64_t first = 0; first < object->size; first = last + 1) {
      last = first + std::min(object->size - first, c.download_chunk_size) - 1;
      std::string token = random_hex(24);
      signed_downloads_[token] = {object->id, expires_at, std::pair(first, last)};
      urls[std::to_string(first) + "-" + std::to_string(last)] =
          origin_ + "/__signed/download/" + token;
    }
    return send_json(
        res, 200,
        {{"status", "chunked"}, {"urls", urls}, {"params", params}, {"size", object->size}},
        "application/json");
  }
  if (c.download_answer == "fallback") {
    // Served by the storage service itself, under an id shaped like the documented one.
    const std::string hex = random_hex(16);
    const std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
                           "-" + hex.substr(16, 4) + "-" + hex.substr(20);
    signed_downloads_[id] = {object->id, expires_at, std::nullopt};
    return send_json(res, 200,
                     {{"status", "fallback"},
                      {"url", origin_ + "/oss/v2/signedresources/" + id + "?region=US"},
                      {"params", params},
                      {"size", object->size},
                      {"sha1", answered_sha1}},
                     "application/json");
  }
  std::string token = random_hex(24);
  signed_downloads_[token] = {object->id, expires_at, std::nullopt};
  send_json(res, 200,
            {{"status", "complete"},
             {"url", origin_ + "/__signed/download/" + token},
             {"params", params},
             {"size", object->size},
             {"sha1", answered_sha1}},
            "application/json");
}

namespace {

// The bytes of the representation a request asks for: the whole of it, or the one range its
// Range header names (206, moved by a `shift_range` fault); false with the 416 answer set when
// the range starts past the end.
bool select_range(const httplib::Request& req, httplib::Response& res, bool ignore_ranges,
                  std::uint64_t length, std::uint64_t& start, std::uint64_t& count) {
  start = 0;
  count = length;
  if (!req.has_header("Range") || ignore_ranges) return true;
  const ByteRange range = parse_byte_range(req.get_header_value("Range"), length);
  if (range.unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(length));
    return false;
  }
  if (!range.count) return true;
  start = range.start;
  count = *range.count;
  if (const std::int64_t shift = current_range_shift(); shift != 0) {
    const auto moved = static_cast<std::int64_t>(start) + shift;
    start = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(moved, 0, static_cast<std::int64_t>(length - count)));
  }
  res.status = 206;
  res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                      std::to_string(start + count - 1) + "/" +
                                      std::to_string(length));
  return true;
}

}  // namespace

std::optional<Emulator::DownloadSource> Emulator::download_source(const std::string& token,
                                                                  Response& res) {
  std::lock_guard lock(store_.storage_mutex);
  auto it = signed_downloads_.find(token);
  if (it == signed_downloads_.end()) {
    signed_error(res, 403, "AccessDenied", "Invalid signature");
    return std::nullopt;
  }
  if (it->second.expires_at <= now_seconds()) {
    signed_error(res, 403, "AccessDenied", "Request has expired");
    return std::nullopt;
  }
  const StoredObject* object = store_.find_object(it->second.object_id);
  if (!object || !object->complete) {
    signed_error(res, 404, "NoSuchKey", "No such key");
    return std::nullopt;
  }
  DownloadSource source{store_.data_dir() / object->file, object->parts, 0, object->size,
                        object->bucket_key, object->object_key};
  if (it->second.chunk) {
    source.base = std::min(it->second.chunk->first, object->size);
    source.length = std::min(it->second.chunk->second + 1, object->size) - source.base;
  }
  return source;
}

void Emulator::serve_signed_download(const Request& req, Response& res) {
  std::optional<DownloadSource> source = download_source(req.matches[1], res);
  if (!source) return;
  const std::string sha1 = object_sha1(source->bucket, source->key);
  // The representation is the object, or the chunk for a chunk URL; a Range header selects
  // one byte range of it, as object stores do. Several ranges get the whole representation.
  const Config c = config();
  // The library would cut the body by the header unless told that ranges are handled here.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::uint64_t start = 0, count = 0;
  if (!select_range(req, res, c.ignore_ranges, source->length, start, count)) return;
  std::error_code exists_ec;
  if (!fs::exists(source->path, exists_ec)) {
    return signed_error(res, 500, "InternalError", "The object cannot be read");
  }
  auto open = std::make_shared<OpenObject>(source->path, std::move(source->parts));
  open->pacer = Pacer(c.signed_transfer_rate);
  res.set_header("ETag", "\"" + sha1 + "\"");
  if (!c.ignore_ranges) res.set_header("Accept-Ranges", "bytes");
  res.set_header("Content-Disposition", "attachment; filename=\"" + source->key + "\"");
  stream_file(res, std::move(open), source->base + start, count, c.chunked_downloads,
              c.corrupt_downloads == "bytes" ? std::optional(c.corrupt_offset) : std::nullopt,
              [this] { faults_.hold_until_released(); });
}

void Emulator::save_uploads() const {
  Json all = Json::object();
  for (const auto& [key, session] : uploads_) {
    Json parts = Json::object();
    for (const auto& [number, size] : session.parts) parts[std::to_string(number)] = size;
    all[key] = {{"bucket_key", session.bucket_key},
                {"object_key", session.object_key},
                {"parts", parts},
                {"expires_at", session.expires_at}};
  }
  ferntide::write_file_atomically(store_.data_dir() / "uploads.json", all.dump());
}

void Emulator::load_uploads() {
  const fs::path file = store_.data_dir() / "uploads.json";
  Json all = Json::object();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    all = ferntide::parse_json_bounded(text);
  }
  for (const auto& [key, desc] : all.items()) {
    UploadSession session{desc.at("bucket_key").get<std::string>(),
                          desc.at("object_key").get<std::string>(), {},
                          desc.at("expires_at").get<std::int64_t>()};
    for (const auto& [number, size] : desc.at("parts").items()) {
      session.parts[std::stoi(number)] = size.get<std::uint64_t>();
    }
    uploads_[key] = std::move(session);
  }
  // Folders of uploads that no record names (a killed emulator's) only take space.
  for (fs::directory_iterator it(store_.uploads_dir(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!uploads_.count(name) && !name.starts_with("seed-")) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

void Emulator::signed_upload_urls(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  long first_part = 1, parts = 1;
  std::int64_t lifetime = 0;
  try {
    if (req.has_param("firstPart")) first_part = std::stol(req.get_param_value("firstPart"));
    if (req.has_param("parts")) parts = std::stol(req.get_param_value("parts"));
    lifetime = signed_lifetime(req);
  } catch (const std::exception& e) {
    return oss_error(res, 400, std::string("Invalid query: ") + e.what());
  }
  if (parts < 1 || parts > 25 || first_part < 1 || first_part + parts - 1 > 10000) {
    return oss_error(res, 400, "parts must be 1 to 25 and part numbers 1 to 10000");
  }
  std::lock_guard lock(store_.storage_mutex);
  std::string bucket = req.matches[1], key = req.matches[2];
  if (!store_.find_object(bucket, key)) return oss_error(res, 404, "Object not found");
  std::string upload_key = req.get_param_value("uploadKey");
  auto now = now_seconds();
  if (upload_key.empty()) {
    upload_key = random_base64url(48);
    uploads_[upload_key] = {bucket, key, {}, now + config().upload_session_seconds};
    fs::create_directories(store_.uploads_dir() / upload_key);
    save_uploads();
  } else {
    auto it = uploads_.find(upload_key);
    if (it == uploads_.end() || it->second.bucket_key != bucket || it->second.object_key != key ||
        it->second.expires_at <= now) {
      return oss_error(res, 400, "Invalid uploadKey");
    }
  }
  // A fault may list more URLs than asked for (real ones, for the following part numbers, never
  // past the last part number) or fewer.
  const long listed = std::clamp<long>(parts + current_urls_delta(), 0, 10001 - first_part);
  Json urls = Json::array();
  for (long part = first_part; part < first_part + listed; ++part) {
    std::string token = random_hex(24);
    signed_parts_[token] = {upload_key, static_cast<int>(part), now + lifetime};
    urls.push_back(origin_ + "/__signed/upload/" + token);
  }
  send_json(res, 200,
            {{"uploadKey", upload_key},
             {"uploadExpiration", timestamp_at(uploads_[upload_key].expires_at)},
             {"urlExpiration", timestamp_at(now + lifetime)},
             {"urls", urls}},
            "application/json");
}

void Emulator::receive_signed_part(const Request& req, Response& res,
                                   const httplib::ContentReader& reader) {
  SignedPart part;
  fs::path dir;
  {
    std::lock_guard lock(store_.storage_mutex);
    auto it = signed_parts_.find(req.matches[1]);
    if (it == signed_parts_.end())
      return signed_error(res, 403, "AccessDenied", "Invalid signature");
    if (it->second.expires_at <= now_seconds()) {
      return signed_error(res, 403, "AccessDenied", "Request has expired");
    }
    part = it->second;
    if (!uploads_.count(part.upload_key)) {
      return signed_error(res, 404, "NoSuchUpload", "The upload does not exist");
    }
    dir = store_.uploads_dir() / part.upload_key;
  }
  fs::path target = dir / std::to_string(part.part);
  fs::path staging = dir / (std::to_string(part.part) + ".tmp-" + random_hex(6));
  std::uint64_t received = 0;
  bool written = true, complete = false;
  Pacer pacer(config().signed_transfer_rate);
  // A discarded body leaves an empty file in its place: huge uploads cost no disk.
  const bool discard = config().discard_part_bodies;
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    written = static_cast<bool>(out);
    complete = reader([&](const char* data, std::size_t length) {
      received += length;
      if (written && !discard)
        written = static_cast<bool>(out.write(data, static_cast<std::streamsize>(length)));
      pacer.moved(length);
      return true;
    });
    if (written) written = static_cast<bool>(out.flush());
  }
  add_streamed_bytes(received);
  std::error_code ec;
  // A body broken off before its Content-Length is no part: the store keeps nothing of it.
  if (!complete) {
    fs::remove(staging, ec);
    return signed_error(res, 400, "IncompleteBody",
                        "You did not provide the number of bytes specified by the "
                        "Content-Length HTTP header");
  }
  if (!written) {
    fs::remove(staging, ec);
    return signed_error(res, 500, "InternalError", "The part could not be stored");
  }
  std::lock_guard lock(store_.storage_mutex);
  auto session = uploads_.find(part.upload_key);
  if (session == uploads_.end()) {
    fs::remove(staging, ec);
    return signed_error(res, 404, "NoSuchUpload", "The upload does not exist");
  }
  fs::rename(staging, target);
  session->second.parts[part.part] = received;
  save_uploads();
  // Appended piecewise: GCC 12 warns falsely on "literal" + temporary here.
  std::string etag = "\"";
  etag += random_hex(16);
  etag += '"';
  res.set_header("ETag", etag);
  res.status = 200;
}

void Emulator::complete_upload(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  std::string upload_key;
  try {
    Json body = ferntide::parse_json_bounded(req.body);
    upload_key = body.at("uploadKey").get<std::string>();
  } catch (const std::exception&) {
    return oss_error(res, 400, "The body must be a JSON object with uploadKey");
  }
  std::string bucket = req.matches[1], key = req.matches[2];
  std::uint64_t min_part = config().min_part_size;
  std::map<int, std::uint64_t> parts;
  fs::path dir;
  {
    std::lock_guard lock(store_.storage_mutex);
    auto it = uploads_.find(upload_key);
    if (it == uploads_.end() || it->second.bucket_key != bucket || it->second.object_key != key) {
      return oss_error(res, 400, "Invalid uploadKey");
    }
    if (it->second.parts.empty()) return oss_error(res, 400, "No parts were uploaded");
    for (auto p = it->second.parts.begin(); std::next(p) != it->second.parts.end(); ++p) {
      if (p->second < min_part) {
        return oss_error(res, 400,
                         "Part " + std::to_string(p->first) +
                             " is smaller than the minimum part size of " +
                             std::to_string(min_part) + " bytes");
      }
    }
    parts = it->second.parts;
    dir = store_.uploads_dir() / upload_key;
    // The key is spent: late parts and a second completion find no upload.
    uploads_.erase(it);
    save_uploads();
  }
  std::lock_guard lock(store_.storage_mutex);
  StoredObject* object = store_.find_object(bucket, key);
  std::error_code ec;
  if (!object) {
    fs::remove_all(dir, ec);
    return oss_error(res, 404, "Object not found");
  }
  try {
    store_.complete_object_from_parts(*object, dir, parts);
  } catch (const fs::filesystem_error&) {
    fs::remove_all(dir, ec);
    return oss_error(res, 500, "The object could not be assembled");
  }
  hash_in_background(*object);
  store_.save_storage();
  send_json(
      res, 200,
      {{"bucketKey", bucket},
       {"objectId", object->id},
       {"objectKey", key},
       {"size", object->size},
       {"contentType", "application/octet-stream"},
       {"location", origin_ + "/oss/v2/buckets/" + bucket + "/objects/" + encode_component(key)}},
      "application/json");
}

void Emulator::hash_in_background(const StoredObject& object) {
  // The completion answers at once, as the service's does; whoever needs the hash first waits.
  hashing_[object.id] =
      std::async(std::launch::async,
                 [this, id = object.id, path = store_.data_dir() / object.file,
                  parts = object.parts] {
                   std::string sha1 = sha1_of_object(path, parts);
                   std::lock_guard lock(store_.storage_mutex);
                   if (StoredObject* done = store_.find_object(id); done && done->sha1.empty()) {
                     done->sha1 = sha1;
                     store_.save_storage();
                   }
                   return sha1;
                 })
          .share();
}

std::optional<StoredObject> Emulator::stored_object(const std::string& id) {
  std::lock_guard lock(store_.storage_mutex);
  const StoredObject* object = store_.find_object(id);
  if (object == nullptr) return std::nullopt;
  return *object;
}

std::string Emulator::object_sha1(const std::string& bucket_key, const std::string& object_key) {
  std::shared_future<std::string> pending;
  {
    std::lock_guard lock(store_.storage_mutex);
    const StoredObject* object = store_.find_object(bucket_key, object_key);
    if (!object) return "";
    if (!object->sha1.empty()) return object->sha1;
    const auto it = hashing_.find(object->id);
    if (it == hashing_.end()) return "";
    pending = it->second;
  }
  return pending.get();
}

void Emulator::object_details(const Request& req, Response& res) {
  if (!require_token(req, res)) return;
  const std::string sha1 = object_sha1(req.matches[1], req.matches[2]);
  std::lock_guard lock(store_.storage_mutex);
  const StoredObject* object = store_.find_object(req.matches[1], req.matches[2]);
  // An object whose upload was never completed has no details yet.
  if (!object || !object->complete) return oss_error(res, 404, "Object not found");
  send_json(res, 200,
            {{"bucketKey", object->bucket_key},
             {"objectId", object->id},
             {"objectKey", object->object_key},
             {"sha1", sha1},
             {"size", object->size},
             {"contentType", "application/octet-stream"},
             {"location", origin_ + "/oss/v2/buckets/" + object->bucket_key + "/objects/" +
                              encode_component(object->object_key)}},
            "application/json");
}

}  // namespace aps_emulator
