// Pushes and pulls against the emulator: multi-part upload assembly, new items and versions,
// signed downloads in both framings, and the faults and request log that tests steer it with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "api.h"
#include "common/digest.h"
#include "common/text.h"
#include "support/net.h"

namespace ferntide::testing {
namespace {

constexpr std::size_t kPart = 5242880;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.token = emulator.issue_token()["access_token"];
    Json top =
        api.get_json("/project/v1/hubs/" + kHubId + "/projects/" + kProjectId + "/topFolders");
    plans = top["data"][1]["id"];
  }

  Json get_item(const std::string& item_id) {
    return api.get_json("/data/v1/projects/" + kProjectId + "/items/" + encode(item_id) +
                        "?include=tip");
  }

  EmulatorProcess emulator;
  Api api{emulator};
  std::string plans;  // the empty "Plans" top folder
};

TEST_F(TransferTest, UploadedPartsBecomeAnItemAndThenItsNextVersion) {
  std::string first(kPart, 'a'), second = "tail of the model";
  auto created = api.post_document("/data/v1/projects/" + kProjectId + "/storage",
                                   storage_document(plans, "Level 1.ifc"));
  ASSERT_EQ(created->status, 201);
  std::string storage_id = Json::parse(created->body)["data"]["id"];
  EXPECT_EQ(storage_id.rfind("urn:adsk.objects:os.object:wip.dm.prod/", 0), 0u);
  std::string path = object_path(storage_id);

  // Two batches tied by the upload key; parts arrive out of order.
  Json batch1 = api.get_json(path + "/signeds3upload?minutesExpiration=10&firstPart=1&parts=1");
  std::string key = batch1["uploadKey"];
  Json batch2 = api.get_json(path + "/signeds3upload?minutesExpiration=10&firstPart=2&parts=1" +
                             "&uploadKey=" + encode(key));
  EXPECT_EQ(batch2["uploadKey"], key);
  ASSERT_EQ(api.put(path_of(batch2["urls"][0]), second)->status, 200);
  ASSERT_EQ(api.put(path_of(batch1["urls"][0]), first)->status, 200);
  auto done =
      api.post(path + "/signeds3upload", Json({{"uploadKey", key}}).dump(), "application/json");
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(Json::parse(done->body)["size"], first.size() + second.size());
  EXPECT_EQ(Json::parse(done->body)["objectId"], storage_id);

  auto item = api.post_document("/data/v1/projects/" + kProjectId + "/items",
                                item_document(plans, "Level 1.ifc", storage_id));
  ASSERT_EQ(item->status, 201) << item->body;
  Json answer = Json::parse(item->body);
  std::string item_id = answer["data"]["id"];
  EXPECT_EQ(answer["included"][0]["attributes"]["versionNumber"], 1);
  EXPECT_EQ(answer["included"][0]["relationships"]["storage"]["data"]["id"], storage_id);
  EXPECT_EQ(get_item(item_id)["included"][0]["relationships"]["storage"]["data"]["id"], storage_id);
  EXPECT_EQ(download_object(api, storage_id), first + second);

  // Pushing again: a new version counting up, whose bytes the item now serves.
  std::string next_storage = upload_object(api, plans, "Level 1.ifc", {"second version"});
  auto version = api.post_document("/data/v1/projects/" + kProjectId + "/versions",
                                   version_document(item_id, "Level 1.ifc", next_storage));
  ASSERT_EQ(version->status, 201) << version->body;
  Json version_answer = Json::parse(version->body);
  EXPECT_EQ(version_answer["data"]["attributes"]["versionNumber"], 2);
  EXPECT_NE(version_answer["data"]["id"].get<std::string>().find("?version=2"), std::string::npos);
  Json tip = get_item(item_id)["included"][0];
  EXPECT_EQ(tip["attributes"]["versionNumber"], 2);
  EXPECT_EQ(download_object(api, tip["relationships"]["storage"]["data"]["id"]), "second version");

  // A second item of the same name in the folder is a conflict.
  auto duplicate = api.post_document("/data/v1/projects/" + kProjectId + "/items",
                                     item_document(plans, "Level 1.ifc", next_storage));
  EXPECT_EQ(duplicate->status, 409);
}

TEST_F(TransferTest, UploadsThatTheServiceWouldRefuseFail) {
  auto storage = [&] {
    auto created = api.post_document("/data/v1/projects/" + kProjectId + "/storage",
                                     storage_document(plans, "x.ifc"));
    return object_path(Json::parse(created->body)["data"]["id"]);
  };
  auto complete = [&](const std::string& path, const std::string& key) {
    return api
        .post(path + "/signeds3upload", Json({{"uploadKey", key}}).dump(), "application/json")
        ->status;
  };

  // Every part but the last needs the minimum size.
  std::string path = storage();
  Json urls = api.get_json(path + "/signeds3upload?firstPart=1&parts=2");
  api.put(path_of(urls["urls"][0]), "too small");
  api.put(path_of(urls["urls"][1]), "last");
  EXPECT_EQ(complete(path, urls["uploadKey"]), 400);

  // No parts, an unknown key, too many parts at once.
  path = storage();
  EXPECT_EQ(complete(path, api.get_json(path + "/signeds3upload")["uploadKey"]), 400);
  EXPECT_EQ(complete(path, "no-such-key"), 400);
  EXPECT_EQ(api.get(path + "/signeds3upload?firstPart=1&parts=26")->status, 400);
  // Part numbers end at 10,000, as in the store: asking past it is refused, in the storage
  // service's error shape, and an answer with extra URLs stops at the last number.
  const auto past_last = api.get(path + "/signeds3upload?firstPart=10000&parts=2");
  EXPECT_EQ(past_last->status, 400);
  EXPECT_TRUE(Json::parse(past_last->body).contains("reason"));
  EXPECT_EQ(api.get(path + "/signeds3upload?firstPart=10001&parts=1")->status, 400);
  EXPECT_EQ(api.get_json(path + "/signeds3upload?firstPart=9999&parts=2")["urls"].size(), 2u);
  emulator.add_fault({{"path", "/signeds3upload"}, {"urls_delta", 3}});
  EXPECT_EQ(api.get_json(path + "/signeds3upload?firstPart=9999&parts=1")["urls"].size(), 2u);

  // A version needs a storage object whose upload completed.
  std::string incomplete =
      Json::parse(api.post_document("/data/v1/projects/" + kProjectId + "/storage",
                                    storage_document(plans, "y.ifc"))
                      ->body)["data"]["id"];
  std::string item_id = emulator.item("Tower Structure.ifc")["id"];
  EXPECT_EQ(api.post_document("/data/v1/projects/" + kProjectId + "/versions",
                              version_document(item_id, "Tower Structure.ifc", incomplete))
                ->status,
            400);
  // JSON:API calls take JSON:API documents only.
  EXPECT_EQ(api.post("/data/v1/projects/" + kProjectId + "/storage",
                     storage_document(plans, "z.ifc").dump(), "application/json")
                ->status,
            415);

  // Signed URLs expire.
  emulator.set_config({{"signed_url_seconds", -1}});
  path = storage();
  Json expired = api.get_json(path + "/signeds3upload");
  auto put = api.put(path_of(expired["urls"][0]), "bytes");
  EXPECT_EQ(put->status, 403);
  EXPECT_NE(put->body.find("<Code>AccessDenied</Code>"), std::string::npos);
}

TEST_F(TransferTest, SignedDownloadsStreamWithLengthOrChunkedAndCanBeCut) {
  std::string content(3 * 100000 + 7, 'x');
  std::string storage_id = upload_object(api, plans, "big.rdb", {content});
  Json signed_url = api.get_json(object_path(storage_id) + "/signeds3download");
  EXPECT_EQ(signed_url["size"], content.size());
  std::string url = path_of(signed_url["url"]);

  // No bearer is needed on the signed path.
  auto plain = api.client().Get(url);
  ASSERT_EQ(plain->status, 200);
  EXPECT_EQ(plain->get_header_value("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(plain->body, content);

  emulator.set_config({{"chunked_downloads", true}});
  auto chunked = api.client().Get(url);
  ASSERT_EQ(chunked->status, 200);
  EXPECT_FALSE(chunked->has_header("Content-Length"));
  EXPECT_EQ(chunked->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, content);

  // A cut ends the body early, in both framings; the next download is whole again.
  for (bool use_chunks : {false, true}) {
    SCOPED_TRACE(use_chunks ? "chunked" : "content-length");
    emulator.set_config({{"chunked_downloads", use_chunks}});
    emulator.add_fault({{"path", "/__signed/download/"}, {"cut_after", 1000}});
    std::size_t received = 0;
    auto cut = api.client().Get(url, [&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    EXPECT_FALSE(cut) << "a cut body must not end as a complete response";
    EXPECT_EQ(received, 1000u);
    EXPECT_EQ(api.client().Get(url)->body, content);
  }

  // A signed download URL stops working once it expired.
  emulator.set_config({{"signed_url_seconds", -1}});
  std::string stale = path_of(api.get_json(object_path(storage_id) + "/signeds3download")["url"]);
  EXPECT_EQ(api.client().Get(stale)->status, 403);
}

TEST_F(TransferTest, SignedDownloadAnswersTakeEachDocumentedForm) {
  std::string content;
  for (int i = 0; content.size() < 1000; ++i) content += std::to_string(i) + ",";
  std::string storage_id = upload_object(api, plans, "counted.txt", {content});
  // Members in the documented examples' order.
  auto members = [](const Json& answer) {
    std::vector<std::string> names;
    for (const auto& [name, value] : answer.items()) names.push_back(name);
    return names;
  };
  auto fetch = [&](const std::string& url) {
    auto res = api.client().Get(path_of(url));
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : std::string();
  };

  // The default is the "complete" form; "fallback" points at the storage service itself.
  Json complete = api.get_json(object_path(storage_id) + "/signeds3download");
  EXPECT_EQ(members(complete), (std::vector<std::string>{"status", "url", "params", "size", "sha1"}));
  EXPECT_EQ(complete["status"], "complete");
  EXPECT_EQ(fetch(complete["url"]), content);
  emulator.set_config({{"download_answer", "fallback"}});
  Json fallback = api.get_json(object_path(storage_id) + "/signeds3download");
  EXPECT_EQ(members(fallback), (std::vector<std::string>{"status", "url", "params", "size", "sha1"}));
  // Both name the object's SHA-1, in the documented mixture of cases.
  EXPECT_EQ(unicode_lower(fallback["sha1"].get<std::string>()),
            unicode_lower(complete["sha1"].get<std::string>()));
  EXPECT_EQ(fallback["status"], "fallback");
  EXPECT_TRUE(fallback["url"].get<std::string>().starts_with(emulator.origin() +
                                                             "/oss/v2/signedresources/"));
  EXPECT_EQ(fetch(fallback["url"]), content);

  // "chunked": inclusive byte ranges as keys, each URL serving just its range.
  emulator.set_config({{"download_answer", "chunked"}, {"download_chunk_size", 300}});
  Json chunked = api.get_json(object_path(storage_id) + "/signeds3download");
  EXPECT_EQ(members(chunked), (std::vector<std::string>{"status", "urls", "params", "size"}));
  EXPECT_EQ(chunked["status"], "chunked");
  EXPECT_EQ(chunked["size"], content.size());
  const std::vector<std::string> keys = {"0-299", "300-599", "600-899",
                                         "900-" + std::to_string(content.size() - 1)};
  EXPECT_EQ(members(chunked["urls"]), keys);
  for (const std::string& key : keys) {
    const auto first = std::stoul(key.substr(0, key.find('-')));
    const auto last = std::stoul(key.substr(key.find('-') + 1));
    EXPECT_EQ(fetch(chunked["urls"][key]), content.substr(first, last - first + 1)) << key;
  }
  // An empty object has no range to list and comes whole.
  std::string empty_id = upload_object(api, plans, "empty.txt", {""});
  Json empty = api.get_json(object_path(empty_id) + "/signeds3download");
  EXPECT_EQ(empty["status"], "complete");
  EXPECT_EQ(fetch(empty["url"]), "");

  for (const Json& bad : {Json{{"download_answer", "merged"}}, Json{{"download_chunk_size", 0}},
                          Json{{"download_chunk_size", -5}}}) {
    EXPECT_THROW(emulator.set_config(bad), std::runtime_error) << bad.dump();
  }
}

TEST_F(TransferTest, SignedDownloadsServeByteRanges) {
  const std::string content = "0123456789abcdefghij";
  std::string storage_id = upload_object(api, plans, "ranges.bin", {content});
  const std::string url = path_of(api.get_json(object_path(storage_id) + "/signeds3download")["url"]);
  emulator.set_config({{"download_answer", "chunked"}, {"download_chunk_size", 10}});
  const std::string chunk =
      path_of(api.get_json(object_path(storage_id) + "/signeds3download")["urls"]["10-19"]);

  struct Case {
    std::string path, range;
    int status;
    std::string content_range, body;
  };
  const Case cases[] = {
      {url, "bytes=2-5", 206, "bytes 2-5/20", "2345"},
      {url, "bytes=15-", 206, "bytes 15-19/20", "fghij"},
      {url, "bytes=-3", 206, "bytes 17-19/20", "hij"},
      {url, "bytes=18-99", 206, "bytes 18-19/20", "ij"},
      {url, "bytes=-50", 206, "bytes 0-19/20", content},
      {url, "bytes=20-", 416, "bytes */20", ""},
      {url, "bytes=-0", 416, "bytes */20", ""},
      {url, "bytes=0-1,4-5", 200, "", content},  // several ranges: the whole object
      // A chunk is a representation of its own: ranges count from its first byte.
      {chunk, "bytes=1-3", 206, "bytes 1-3/10", "bcd"},
      {chunk, "bytes=10-", 416, "bytes */10", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    auto res = api.client().Get(c.path, httplib::Headers{{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->body, c.body);
  }
  // The range framing holds in the chunked transfer coding too.
  emulator.set_config({{"chunked_downloads", true}});
  auto res = api.client().Get(url, httplib::Headers{{"Range", "bytes=4-6"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "456");
  // A server that does not serve ranges sends the whole object.
  emulator.set_config({{"chunked_downloads", false}, {"ignore_ranges", true}});
  res = api.client().Get(url, httplib::Headers{{"Range", "bytes=4-6"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Range"));
  EXPECT_FALSE(res->has_header("Accept-Ranges"));
  EXPECT_EQ(res->body, content);
}

TEST_F(TransferTest, AChangedByteGoesOutAtItsOffsetInWhicheverRangeHoldsIt) {
  const std::string content = "0123456789abcdefghij";
  std::string storage_id = upload_object(api, plans, "changed.bin", {content});
  const std::string url = path_of(api.get_json(object_path(storage_id) + "/signeds3download")["url"]);
  struct Case {
    std::uint64_t offset;
    std::string range;  // empty: the whole object
    std::string body;
  };
  const Case cases[] = {
      {0, "", std::string(1, static_cast<char>(~'0')) + "123456789abcdefghij"},
      {19, "", "0123456789abcdefghi" + std::string(1, static_cast<char>(~'j'))},
      {19, "bytes=15-19", "fghi" + std::string(1, static_cast<char>(~'j'))},
      {12, "bytes=10-14", "ab" + std::string(1, static_cast<char>(~'c')) + "de"},
      {3, "bytes=10-14", "abcde"},  // not in the range: nothing changed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + c.range);
    emulator.set_config({{"corrupt_downloads", "bytes"}, {"corrupt_offset", c.offset}});
    auto res = c.range.empty() ? api.client().Get(url)
                               : api.client().Get(url, httplib::Headers{{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_THROW(emulator.set_config({{"corrupt_offset", -1}}), std::runtime_error);
}

// The link model of the WAN bench. Its effect on time is checked only as lower bounds that the
// emulator's own clock guarantees (a sleep never ends early), never as an upper bound.
TEST_F(TransferTest, LinkModelHoldsAnswersAndCapsSignedTransfersWithoutLosingBytes) {
  Json config =
      emulator.set_config({{"first_byte_delay_ms", 30}, {"signed_transfer_rate", 1 << 23}});
  EXPECT_EQ(config["first_byte_delay_ms"], 30);
  EXPECT_EQ(config["signed_transfer_rate"], 1 << 23);
  EXPECT_EQ(emulator.admin("GET", "config")["signed_transfer_rate"], 1 << 23);
  for (const Json& bad : {Json{{"first_byte_delay_ms", -1}}, Json{{"first_byte_delay_ms", 60001}},
                          Json{{"first_byte_delay_ms", "40"}}, Json{{"signed_transfer_rate", -5}},
                          Json{{"signed_transfer_rate", 1.5}}}) {
    EXPECT_THROW(emulator.set_config(bad), std::runtime_error) << bad.dump();
  }

  // Every answer waits; the admin endpoint's do not show in the log.
  emulator.clear_requests();
  EXPECT_EQ(api.get("/project/v1/hubs")->status, 200);
  EXPECT_EQ(api.get("/project/v1/hubs/none/projects")->status, 404);
  Json log = emulator.requests();
  ASSERT_EQ(log.size(), 2u);
  for (const Json& entry : log) {
    EXPECT_GE(entry["finished_ms"].get<double>() - entry["started_ms"].get<double>(), 30.0)
        << entry["path"];
  }

  // Capped at 8 MiB/s, both directions, pieces of odd sizes: every byte arrives, in order.
  emulator.set_config({{"first_byte_delay_ms", 0}});
  std::string first(kPart, '\0'), second(1 << 20 | 777, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7919 >> 3);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 104729 >> 5);
  emulator.clear_requests();
  const std::string storage_id = upload_object(api, plans, "capped.bin", {first, second});
  const std::string whole = first + second;
  const std::string url =
      path_of(api.get_json(object_path(storage_id) + "/signeds3download")["url"]);
  EXPECT_EQ(api.client().Get(url)->body, whole);
  auto ranged = api.client().Get(url, httplib::Headers{{"Range", "bytes=1000-3000999"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, whole.substr(1000, 3000000));
  emulator.set_config({{"chunked_downloads", true}});
  EXPECT_EQ(api.client().Get(url)->body, whole);

  // A capped transfer of N bytes lasts at least N / rate (less the one-millisecond slack of the
  // pacing); the requests that move no signed bytes are not held.
  std::vector<double> signed_ms;
  for (const Json& entry : emulator.requests()) {
    const std::string path = entry["path"];
    if (path.starts_with("/__signed/")) {
      signed_ms.push_back(entry["finished_ms"].get<double>() - entry["started_ms"].get<double>());
    }
  }
  ASSERT_EQ(signed_ms.size(), 5u);  // two parts, the whole, a range, the whole in chunks
  const double ms_per_byte = 1000.0 / (1 << 23);
  const double expected[] = {double(first.size()), double(second.size()), double(whole.size()),
                             3000000.0, double(whole.size())};
  for (std::size_t i = 0; i < signed_ms.size(); ++i) {
    EXPECT_GE(signed_ms[i], expected[i] * ms_per_byte - 1.0) << "signed transfer " << i;
  }
}

TEST_F(TransferTest, FaultsAnswerInsteadOfTheServiceAndTheLogShowsWhatWasSent) {
  emulator.add_fault({{"method", "GET"},
                      {"path", "/project/v1/hubs"},
                      {"count", 2},
                      {"status", 503},
                      {"body", "service busy"}});
  for (int i = 0; i < 2; ++i) {
    auto busy = api.get("/project/v1/hubs");
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "service busy");
  }
  EXPECT_EQ(api.get("/project/v1/hubs")->status, 200);

  // Members left out of an answer, as the storage service sometimes does.
  std::string path =
      object_path(Json::parse(api.post_document("/data/v1/projects/" + kProjectId + "/storage",
                                                storage_document(plans, "o.ifc"))
                                  ->body)["data"]["id"]);
  emulator.add_fault({{"path", "/signeds3upload"}, {"omit", {"uploadKey"}}});
  Json without_key = api.get_json(path + "/signeds3upload?firstPart=1&parts=1");
  EXPECT_FALSE(without_key.contains("uploadKey"));
  EXPECT_EQ(without_key["urls"].size(), 1u);
  emulator.add_fault({{"path", "/signeds3upload"}, {"omit", {"urls"}}});
  EXPECT_FALSE(api.get_json(path + "/signeds3upload").contains("urls"));

  // A delayed answer is still the real one.
  emulator.add_fault({{"path", "/project/v1/hubs"}, {"delay_ms", 50}});
  EXPECT_EQ(api.get("/project/v1/hubs")->status, 200);

  emulator.clear_requests();
  std::string folder = "urn:adsk.wipprod:fs.folder:co.x";
  api.get("/data/v1/projects/" + kProjectId + "/folders/" + encode(folder) +
          "/contents?filter%5Btype%5D=items");
  Json urls = api.get_json(path + "/signeds3upload?firstPart=1&parts=1");
  api.put(path_of(urls["urls"][0]), std::string(1234, 'p'));
  Json log = emulator.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"],
            "/data/v1/projects/" + kProjectId + "/folders/" + encode(folder) + "/contents");
  EXPECT_EQ(log[0]["query"], "filter%5Btype%5D=items");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer <redacted>");
  EXPECT_EQ(log[0]["status"], 404);
  EXPECT_EQ(log[0].dump().find(api.token), std::string::npos);
  EXPECT_EQ(log[2]["method"], "PUT");
  EXPECT_EQ(log[2]["body_size"], 1234);
  EXPECT_FALSE(log[2]["headers"].contains("authorization"));

  // Bad faults are refused with a reason.
  EXPECT_THROW(emulator.add_fault({{"path", "/x"}, {"status", 42}}), std::runtime_error);
  EXPECT_THROW(emulator.add_fault({{"path", "/x"}, {"colour", "red"}}), std::runtime_error);
}

TEST_F(TransferTest, FaultsCarryRetryAfterStrikeASeededShareAndDropConnections) {
  // The service's answer to too many requests.
  emulator.add_fault({{"path", "/project/v1/hubs"},
                      {"status", 429},
                      {"retry_after", 25},
                      {"body", {{"developerMessage", "Quota limit exceeded."}}}});
  auto limited = api.get("/project/v1/hubs");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "25");
  EXPECT_EQ(Json::parse(limited->body), (Json{{"developerMessage", "Quota limit exceeded."}}));

  // A share of the matching requests, the same ones for the same seed.
  auto pattern = [&](std::uint64_t seed) {
    emulator.clear_faults();
    emulator.add_fault({{"path", "/project/v1/hubs"},
                        {"status", 503},
                        {"body", "busy"},
                        {"count", nullptr},
                        {"rate", 0.25},
                        {"seed", seed}});
    std::string hits;
    for (int i = 0; i < 40; ++i) hits += api.get("/project/v1/hubs")->status == 503 ? 'x' : '.';
    return hits;
  };
  const std::string first = pattern(7);
  EXPECT_EQ(pattern(7), first);
  EXPECT_NE(pattern(8), first);
  const auto struck = std::count(first.begin(), first.end(), 'x');
  EXPECT_GT(struck, 3) << first;
  EXPECT_LT(struck, 17) << first;
  emulator.clear_faults();

  // A dropped connection after the request was acted on: no complete answer arrives, but the
  // storage object exists.
  emulator.add_fault({{"method", "POST"}, {"path", "/storage"}, {"drop", true}});
  const std::size_t logged = emulator.requests().size();
  EXPECT_FALSE(api.post_document("/data/v1/projects/" + kProjectId + "/storage",
                                 storage_document(plans, "dropped.ifc")));
  const Json log = emulator.requests();
  ASSERT_EQ(log.size(), logged + 1);
  EXPECT_EQ(log.back()["method"], "POST");
  EXPECT_LT(log.back()["status"].get<int>(), 300);

  EXPECT_THROW(emulator.add_fault({{"path", "/x"}, {"status", 503}, {"rate", 0}}),
               std::runtime_error);
  EXPECT_THROW(emulator.add_fault({{"path", "/x"}, {"retry_after", "5"}}), std::runtime_error);
}

TEST_F(TransferTest, AnObjectOfManyPartsServesAnyRangeAcrossThemWithTheSha1OfItsBytes) {
  const std::vector<std::string> parts = {std::string(kPart, 'a'), std::string(kPart, 'b'),
                                          "tail"};
  const std::string whole = parts[0] + parts[1] + parts[2];
  const std::string storage_id = upload_object(api, plans, "parts.ifc", parts);
  const Json answer = api.get_json(object_path(storage_id) + "/signeds3download");
  EXPECT_EQ(unicode_lower(answer["sha1"].get<std::string>()), lower_hex([&] {
              Digest digest(Digest::Algorithm::sha1);
              digest.update(whole);
              return digest.finish();
            }()));
  EXPECT_EQ(download_object(api, storage_id), whole);

  const std::string url = path_of(answer["url"]);
  struct Case {
    std::uint64_t first, last;
    std::string body;
  };
  const Case cases[] = {
      {kPart - 3, kPart + 2, "aaabbb"},                // across the first boundary
      {2 * kPart - 1, 2 * kPart + 3, "btail"},         // into the last part
      {kPart, kPart, "b"},                             // a part's first byte alone
      {0, 2 * kPart + 3, whole},                       // all of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
    auto res = api.client().Get(
        url, {{"Range", "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last)}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST_F(TransferTest, AFaultAnsweringARequestWithABodyReadsTheBodyAndNothingOfItIsARequest) {
  // A body that reads like requests: parsed as the connection's next ones, it would show up in
  // the log as requests the client never made.
  std::string smuggled;
  while (smuggled.size() < 200000) {
    smuggled += "GET /project/v1/hubs/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  std::string path =
      object_path(Json::parse(api.post_document("/data/v1/projects/" + kProjectId + "/storage",
                                                storage_document(plans, "body.ifc"))
                                  ->body)["data"]["id"]);
  Json urls = api.get_json(path + "/signeds3upload?firstPart=1&parts=1");
  struct Case {
    std::string name, method, fault_path;
    std::function<httplib::Result()> send;
  };
  const Case cases[] = {
      {"part", "PUT", "/__signed/upload/",
       [&] { return api.put(path_of(urls["urls"][0]), smuggled); }},
      {"completion", "POST", "/signeds3upload",
       [&] { return api.post(path + "/signeds3upload", smuggled, "application/json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator.clear_requests();
    emulator.add_fault(
        {{"method", c.method}, {"path", c.fault_path}, {"count", 1}, {"status", 503}});
    auto res = c.send();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(api.get("/project/v1/hubs")->status, 200);
    const Json log = emulator.requests();
    ASSERT_EQ(log.size(), 2u) << log.dump();
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(log[0]["body_size"], smuggled.size());
    EXPECT_EQ(log[1]["path"], "/project/v1/hubs");
  }
  // The part was not stored: the upload has nothing to complete.
  EXPECT_EQ(api.post(path + "/signeds3upload", Json({{"uploadKey", urls["uploadKey"]}}).dump(),
                     "application/json")
                ->status,
            400);
}

TEST_F(TransferTest, TheRequestLogShowsAPathThatIsNotUtf8) {
  emulator.clear_requests();
  const int fd = connect_to(emulator.port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET /data/v1/\xff\xfe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
  const Json log = emulator.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/data/v1/\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A request still being answered when a test resets the emulator or clears its log is logged
// before that, not in the next test's log.
TEST_F(TransferTest, ResetAndClearingTheLogWaitForTheRequestsInFlight) {
  for (const bool by_reset : {true, false}) {
    SCOPED_TRACE(by_reset ? "reset" : "clear_requests");
    emulator.add_fault({{"path", "/project/v1/hubs"}, {"delay_ms", 1500}});
    Api held(emulator, api.token);
    std::thread request([&] { held.get("/project/v1/hubs"); });
    // The fault is used up once the request has arrived and is being held.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!emulator.admin("GET", "faults").empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (by_reset) {
      emulator.reset();
    } else {
      emulator.clear_requests();
    }
    request.join();
    EXPECT_EQ(emulator.requests(), Json::array());
  }
}

TEST(EmulatorRestartTest, StateSurvivesASigtermAndRestart) {
  TempDir data;
  std::string token, item_id, storage_id, content(kPart + 10, 'r');
  {
    EmulatorProcess emulator({.data_dir = data.path()});
    Api api(emulator, emulator.issue_token()["access_token"]);
    token = api.token;
    std::string folder = emulator.item("Tower Structure.ifc")["folder_id"];
    storage_id =
        upload_object(api, folder, "Cores.ifc", {content.substr(0, kPart), content.substr(kPart)});
    auto created = api.post_document("/data/v1/projects/" + kProjectId + "/items",
                                     item_document(folder, "Cores.ifc", storage_id));
    ASSERT_EQ(created->status, 201);
    item_id = Json::parse(created->body)["data"]["id"];
    emulator.set_item_hidden(emulator.item("Tower Structure.rdb")["id"]);
    ProcessResult stopped = emulator.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  }
  // The seed is ignored now: the data directory holds state.
  EmulatorProcess emulator({.data_dir = data.path()});
  Api api(emulator, token);
  Json item = api.get_json("/data/v1/projects/" + kProjectId + "/items/" + encode(item_id));
  EXPECT_EQ(item["data"]["attributes"]["displayName"], "Cores.ifc");
  EXPECT_EQ(item["included"][0]["relationships"]["storage"]["data"]["id"], storage_id);
  EXPECT_EQ(download_object(api, storage_id), content);
  EXPECT_TRUE(emulator.item("Tower Structure.rdb")["hidden"].get<bool>());
  // Version numbers go on from the stored ones.
  std::string next = upload_object(api, item["data"]["relationships"]["parent"]["data"]["id"],
                                   "Cores.ifc", {"v2"});
  auto version = api.post_document("/data/v1/projects/" + kProjectId + "/versions",
                                   version_document(item_id, "Cores.ifc", next));
  EXPECT_EQ(Json::parse(version->body)["data"]["attributes"]["versionNumber"], 2);
}

}  // namespace
}  // namespace ferntide::testing
