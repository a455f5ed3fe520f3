// A small HTTP client for the emulator's own tests: APS calls with a bearer token, PKCE values,
// and the storage + upload steps that a push makes.
#pragma once

#include <httplib.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "support/emulator.h"

namespace ferntide::testing {

// The seeded ids of the sample seed.
inline const std::string kHubId = "b.5e1d0a7c-3b7f-4e35-9a64-0c1f6a2f7d10";
inline const std::string kProjectId = "b.8f4c2e91-6d3a-4b5e-a1f7-2c9d8e7b6a54";

inline std::string base64url(const unsigned char* data, std::size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

inline std::string challenge_of(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// The path and query of an absolute URL on the emulator, or the text itself when relative.
inline std::string path_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(url.find('/', scheme + 3));
}

// Percent-encoding of everything but the unreserved characters, as the connector encodes ids.
inline std::string encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

class Api {
 public:
  explicit Api(EmulatorProcess& emulator, std::string token = "")
      : client_("127.0.0.1", emulator.port()), token(std::move(token)) {
    client_.set_read_timeout(std::chrono::seconds(60));
  }

  httplib::Headers headers() const {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }

  httplib::Result get(const std::string& path) { return client_.Get(path, headers()); }

  // GET that must answer 200 with JSON.
  Json get_json(const std::string& path) {
    auto res = get(path);
    if (!res) throw std::runtime_error("GET " + path + " failed");
    if (res->status != 200) {
      throw std::runtime_error("GET " + path + " -> " + std::to_string(res->status) + " " +
                               res->body);
    }
    return Json::parse(res->body);
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& content_type) {
    return client_.Post(path, headers(), body, content_type);
  }

  httplib::Result post_document(const std::string& path, const Json& doc) {
    return post(path, doc.dump(), "application/vnd.api+json");
  }

  httplib::Result put(const std::string& path, const std::string& body) {
    return client_.Put(path, httplib::Headers{}, body, "application/octet-stream");
  }

  httplib::Client& client() { return client_; }

 private:
  httplib::Client client_;

 public:
  std::string token;
};

inline Json storage_document(const std::string& folder_id, const std::string& name) {
  return {
      {"jsonapi", {{"version", "1.0"}}},
      {"data",
       {{"type", "objects"},
        {"attributes", {{"name", name}}},
        {"relationships", {{"target", {{"data", {{"type", "folders"}, {"id", folder_id}}}}}}}}}};
}

// `family` names the extension types: "autodesk.bim360" for BIM 360 / ACC hubs, "autodesk.core"
// for personal and team hubs.
inline Json item_document(const std::string& folder_id, const std::string& name,
                          const std::string& storage_id,
                          const std::string& family = "autodesk.bim360") {
  Json extension_item = {{"type", "items:" + family + ":File"}, {"version", "1.0"}};
  Json extension_version = {{"type", "versions:" + family + ":File"}, {"version", "1.0"}};
  return {{"jsonapi", {{"version", "1.0"}}},
          {"data",
           {{"type", "items"},
            {"attributes", {{"displayName", name}, {"extension", extension_item}}},
            {"relationships",
             {{"tip", {{"data", {{"type", "versions"}, {"id", "1"}}}}},
              {"parent", {{"data", {{"type", "folders"}, {"id", folder_id}}}}}}}}},
          {"included",
           {{{"type", "versions"},
             {"id", "1"},
             {"attributes", {{"name", name}, {"extension", extension_version}}},
             {"relationships",
              {{"storage", {{"data", {{"type", "objects"}, {"id", storage_id}}}}}}}}}}};
}

inline Json version_document(const std::string& item_id, const std::string& name,
                             const std::string& storage_id,
                             const std::string& family = "autodesk.bim360") {
  return {{"jsonapi", {{"version", "1.0"}}},
          {"data",
           {{"type", "versions"},
            {"attributes",
             {{"name", name},
              {"extension", {{"type", "versions:" + family + ":File"}, {"version", "1.0"}}}}},
            {"relationships",
             {{"item", {{"data", {{"type", "items"}, {"id", item_id}}}}},
              {"storage", {{"data", {{"type", "objects"}, {"id", storage_id}}}}}}}}}};
}

// The object path of a storage id: /oss/v2/buckets/{bucket}/objects/{key}.
inline std::string object_path(const std::string& storage_id) {
  std::string rest = storage_id.substr(std::string("urn:adsk.objects:os.object:").size());
  auto slash = rest.find('/');
  return "/oss/v2/buckets/" + encode(rest.substr(0, slash)) + "/objects/" +
         encode(rest.substr(slash + 1));
}

// Creates a storage object in the folder and uploads `parts` into it; returns the storage id.
inline std::string upload_object(Api& api, const std::string& folder_id, const std::string& name,
                                 const std::vector<std::string>& parts,
                                 const std::string& project_id = kProjectId) {
  auto created = api.post_document("/data/v1/projects/" + project_id + "/storage",
                                   storage_document(folder_id, name));
  if (!created || created->status != 201) throw std::runtime_error("storage creation failed");
  std::string storage_id = Json::parse(created->body)["data"]["id"];
  std::string path = object_path(storage_id);
  Json urls = api.get_json(path + "/signeds3upload?minutesExpiration=10&firstPart=1&parts=" +
                           std::to_string(parts.size()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto put = api.put(path_of(urls["urls"][i]), parts[i]);
    if (!put || put->status != 200) throw std::runtime_error("part upload failed");
  }
  auto done = api.post(path + "/signeds3upload", Json({{"uploadKey", urls["uploadKey"]}}).dump(),
                       "application/json");
  if (!done || done->status != 200) {
    throw std::runtime_error("completion failed: " +
                             (done ? done->body : std::string("no answer")));
  }
  return storage_id;
}

// The bytes of a storage object, fetched through its signed download URL.
inline std::string download_object(Api& api, const std::string& storage_id) {
  Json signed_url = api.get_json(object_path(storage_id) + "/signeds3download");
  auto res = api.client().Get(path_of(signed_url["url"]));
  if (!res || res->status != 200) throw std::runtime_error("signed download failed");
  return res->body;
}

}  // namespace ferntide::testing
