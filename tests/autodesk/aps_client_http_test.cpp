// The cloud client against the local APS service over real HTTP: paging, filters, item records,
// the error mapping, path safety and streamed downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "support/aps_parts.h"
#include "autodesk/object_storage.h"
#include "autodesk/transfer_engine.h"
#include "common/atomic_file.h"
#include "common/call_stop.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/net.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::EmulatorProcess;
using testing::IsolatedUserDirs;
namespace fs = std::filesystem;

const char* const HUB = "b.hub-1";
const char* const PROJECT = "b.project-1";
const char* const BIG = "urn:adsk.wipprod:fs.folder:co.big";
const char* const MIXED = "urn:adsk.wipprod:fs.folder:co.mixed";

Json text_version(const std::string& text) { return {{"text", text}}; }

// Bytes that show where each one belongs ("0,1,2,..."), a little over 3 MiB.
const std::string& counted_bytes() {
  static const std::string bytes = [] {
    std::string text;
    for (int i = 0; text.size() < 3 * 1048576 + 12345; ++i) text += std::to_string(i) + ",";
    return text;
  }();
  return bytes;
}

Json seed() {
  Json big_items = Json::array();
  for (const char* name :
       {"b.ifc", "A.ifc", "a.ifc", "straße.ifc", "STRASSE.ifc", "c.ifc", "Z.ifc"}) {
    big_items.push_back({{"name", name}, {"versions", {text_version(name)}}});
  }
  return {{"hubs",
           {{{"id", HUB},
             {"name", "Hub"},
             {"projects",
              {{{"id", PROJECT},
                {"name", "Project"},
                {"folders",
                 {{{"name", "Big"}, {"id", BIG}, {"items", big_items}},
                  {{"name", "Mixed"},
                   {"id", MIXED},
                   {"folders",
                    {{{"name", "Sub"},
                      {"items",
                       {{{"name", "counted.txt"},
                         {"id", "urn:adsk.wipprod:dm.lineage:counted"},
                         {"versions", {text_version(counted_bytes())}}}}}}}},
                   {"items",
                    {{{"name", "model.ifc"},
                      {"id", "urn:adsk.wipprod:dm.lineage:model"},
                      {"versions", {text_version("one"), text_version("two")}}},
                     {{"name", "gone.ifc"},
                      {"id", "urn:adsk.wipprod:dm.lineage:gone"},
                      {"hidden", true},
                      {"versions", {text_version("gone")}}},
                     {{"name", "empty.ifc"},
                      {"id", "urn:adsk.wipprod:dm.lineage:empty"},
                      {"versions", {text_version("")}}},
                     {{"name", "three.bin"},
                      {"id", "urn:adsk.wipprod:dm.lineage:three"},
                      {"versions", {{{"size", 3 * 1048576}}}}}}}}}}}}}}}}};
}

class ApsClientHttp : public ::testing::Test {
 protected:
  ApsClientHttp() : service_(testing::seeded(seed_dir_, seed())) {
    dirs_.env().set("APS_API_ORIGIN", service_.origin());
    auth_ = testing::signed_in_session(service_, "aps-client-http-test");
    // Repetitions go at once: the tests count them, they do not wait for them.
    RetryPolicy no_waits;
    no_waits.sleep = [](std::chrono::milliseconds) {};
    aps_ = std::make_unique<testing::ApsParts>(
        *auth_, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), no_waits);
  }

  // The service's answer as the client would see it, for comparing with what the client did.
  std::vector<Json> requests_to(const std::string& path_part) {
    return service_.requests_to(path_part);
  }

  static std::vector<std::string> names(const std::vector<EntryRecord>& records) {
    std::vector<std::string> out;
    for (const EntryRecord& r : records) out.push_back(r.display_name.get<std::string>());
    return out;
  }

  // The records' JSON forms, in list order.
  template <class Record>
  static Json json_of(const std::vector<Record>& records) {
    Json out = Json::array();
    for (const Record& r : records) out.push_back(r.to_json());
    return out;
  }

  IsolatedUserDirs dirs_;
  testing::TempDir seed_dir_;
  EmulatorProcess service_;
  std::unique_ptr<AuthSessionService> auth_;
  std::unique_ptr<testing::ApsParts> aps_;
};

TEST_F(ApsClientHttp, PagingCollectsAllPagesSortedWhateverLinkFormTheServiceUses) {
  for (const char* links : {"absolute", "relative", "bare", "query"}) {
    SCOPED_TRACE(links);
    service_.set_config({{"page_cap", 3}, {"next_links", links}});
    service_.clear_requests();
    const std::vector<EntryRecord> records =
        aps_->reads.list_folder_contents(PROJECT, BIG, std::vector<std::string>{"items"});
    EXPECT_EQ(names(records), (std::vector<std::string>{"A.ifc", "a.ifc", "b.ifc", "c.ifc",
                                                        "straße.ifc", "STRASSE.ifc", "Z.ifc"}));
    const auto gets = requests_to("/contents");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0]["query"], "filter%5Btype%5D=items&page%5Blimit%5D=200");
    EXPECT_NE(gets[1]["query"].get<std::string>().find("page%5Bnumber%5D=1"), std::string::npos);
    EXPECT_NE(gets[2]["query"].get<std::string>().find("page%5Bnumber%5D=2"), std::string::npos);
    for (const Json& get : gets) EXPECT_EQ(get["path"], gets[0]["path"]);
    for (const Json& get : gets) EXPECT_EQ(get["headers"]["authorization"], "Bearer <redacted>");
  }
}

TEST_F(ApsClientHttp, NextLinksThatCannotBeFollowedEndTheListing) {
  service_.set_config({{"page_cap", 3}, {"next_links", "foreign"}});
  service_.clear_requests();
  try {
    aps_->reads.list_folder_contents(PROJECT, BIG);
    ADD_FAILURE() << "a next link to another origin was followed";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message, "The listing's next-page link leads to http://localhost:" +
                             std::to_string(service_.port()) + ", not to the APS API at " +
                             service_.origin() + "; it was not followed.");
  }
  // Only the first page was asked for, and only on the API's own origin.
  const Json log = service_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["host"], "127.0.0.1:" + std::to_string(service_.port()));

  // A page that names itself as the next one ends the listing instead of repeating forever.
  const std::string first = service_.origin() + "/data/v1/projects/" + PROJECT + "/folders/" +
                            BIG + "/contents?page%5Blimit%5D=200";
  service_.add_fault({{"path", "/contents"},
                      {"status", 200},
                      {"body", {{"data", Json::array()}, {"links", {{"next", {{"href", first}}}}}}},
                      {"content_type", "application/vnd.api+json"}});
  service_.clear_requests();
  EXPECT_THROW(aps_->reads.list_folder_contents(PROJECT, BIG), MalformedAnswerError);
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(ApsClientHttp, TypeFilterQueryAndExtensionFilter) {
  service_.clear_requests();
  const auto all = aps_->reads.list_folder_contents(PROJECT, MIXED);
  EXPECT_EQ(names(all), (std::vector<std::string>{"empty.ifc", "model.ifc", "Sub", "three.bin"}));
  // No type filter; always the largest page.
  EXPECT_EQ(requests_to("/contents").back()["query"], "page%5Blimit%5D=200");

  service_.clear_requests();
  aps_->reads.list_folder_contents(PROJECT, MIXED, std::vector<std::string>{});
  EXPECT_EQ(requests_to("/contents").back()["query"], "page%5Blimit%5D=200");

  const auto folders_only =
      aps_->reads.list_folder_contents(PROJECT, MIXED, std::vector<std::string>{"folders", "items"},
                                 [](const EntryRecord&) { return false; });
  ASSERT_EQ(folders_only.size(), 1u);
  EXPECT_EQ(folders_only[0].type, "folders");
  EXPECT_EQ(requests_to("/contents").back()["query"],
            "filter%5Btype%5D=folders&filter%5Btype%5D=items&page%5Blimit%5D=200");

  const auto ifc_only = aps_->reads.list_folder_contents(
      PROJECT, MIXED, std::vector<std::string>{"items"},
      [](const EntryRecord& entry) {
        return entry.display_name.get<std::string>().ends_with(".ifc");
      });
  EXPECT_EQ(names(ifc_only), (std::vector<std::string>{"empty.ifc", "model.ifc"}));
}

TEST_F(ApsClientHttp, ListingsOfHubsProjectsAndTopFolders) {
  const Json hubs = json_of(aps_->reads.list_hubs());
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0]["id"], HUB);
  EXPECT_EQ(hubs[0]["name"], "Hub");
  EXPECT_TRUE(hubs[0]["extension_type"].is_string());

  const Json projects = json_of(aps_->reads.list_projects(HUB));
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], PROJECT);
  EXPECT_TRUE(projects[0]["root_folder_id"].is_string());

  EXPECT_EQ(names(aps_->reads.list_top_folders(HUB, PROJECT)),
            (std::vector<std::string>{"Big", "Mixed"}));
}

TEST_F(ApsClientHttp, ItemRecordsWithAndWithoutTip) {
  const Json item = aps_->reads.get_item(PROJECT, "urn:adsk.wipprod:dm.lineage:model").to_json();
  EXPECT_EQ(item["display_name"], "model.ifc");
  EXPECT_EQ(item["hidden"], false);
  EXPECT_EQ(item["version_number"], 2);
  EXPECT_TRUE(item["version_id"].is_string());
  EXPECT_TRUE(item["storage_id"].get<std::string>().starts_with("urn:adsk.objects:os.object:"));
  EXPECT_TRUE(item["last_modified_time_utc"].is_string());
  EXPECT_TRUE(item["last_modified_user_name"].is_string());
  EXPECT_EQ(item["parent_folder_id"], MIXED);
  // Ids travel percent-encoded in the item path.
  EXPECT_EQ(
      requests_to("/items/").back()["path"],
      std::string("/data/v1/projects/b.project-1/items/urn%3Aadsk.wipprod%3Adm.lineage%3Amodel"));

  const Json hidden = aps_->reads.get_item(PROJECT, "urn:adsk.wipprod:dm.lineage:gone").to_json();
  EXPECT_EQ(hidden["hidden"], true);
  EXPECT_TRUE(hidden["storage_id"].is_string());  // deleted, yet its version is still there

  // A tip version that the answer does not include: hidden, version fields null.
  service_.add_fault({{"path", "/items/"}, {"omit", {"included"}}});
  const Json tipless = aps_->reads.get_item(PROJECT, "urn:adsk.wipprod:dm.lineage:model").to_json();
  EXPECT_EQ(tipless["hidden"], true);
  EXPECT_EQ(tipless["display_name"], "model.ifc");
  for (const char* key : {"version_id", "storage_id", "version_number", "last_modified_time_utc",
                          "last_modified_user_name"}) {
    EXPECT_TRUE(tipless[key].is_null()) << key;
  }
}

TEST_F(ApsClientHttp, ErrorMappingAndMalformedAnswers) {
  auto rpc_message = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      return e.message;
    }
    ADD_FAILURE() << "no RpcError";
    return "";
  };
  auto get_model = [&] { aps_->reads.get_item(PROJECT, "urn:adsk.wipprod:dm.lineage:model"); };

  service_.add_fault({{"path", "/items/"}, {"status", 404}, {"body", ""}});
  EXPECT_EQ(rpc_message(get_model), "HTTP 404");
  service_.add_fault(
      {{"path", "/items/"}, {"status", 403}, {"body", "  \n \t "}, {"content_type", "text/plain"}});
  EXPECT_EQ(rpc_message(get_model), "HTTP 403");
  service_.add_fault({{"path", "/items/"},
                      {"status", 403},
                      {"body", "\n {\"reason\": \"Forbidden\"} \n"},
                      {"content_type", "application/json"}});
  EXPECT_EQ(rpc_message(get_model), "{\"reason\": \"Forbidden\"}");
  // The body is decoded by its declared charset: the UTF-8 bytes of "é" read as Latin-1.
  // Four tries (a 500 is repeated), none waited for.
  service_.add_fault({{"path", "/items/"},
                      {"status", 500},
                      {"count", 4},
                      {"retry_after", "0"},
                      {"body", "café"},
                      {"content_type", "text/plain; charset=ISO-8859-1"}});
  EXPECT_EQ(rpc_message(get_model), "cafÃ©");
  // A failure on a later page drops the whole listing.
  service_.set_config({{"page_cap", 3}});
  service_.add_fault({{"path", "/contents"}, {"count", 1}});  // the first page passes
  service_.add_fault({{"path", "/contents"},
                      {"status", 502},
                      {"count", 4},
                      {"retry_after", "0"},
                      {"body", "bad gateway"}});
  EXPECT_EQ(rpc_message([&] { aps_->reads.list_folder_contents(PROJECT, BIG); }), "bad gateway");

  // Broken on every try: a broken answer is tried again before it stands.
  service_.clear_faults();
  service_.add_fault({{"path", "/items/"}, {"omit", {"data"}}, {"count", nullptr}});
  try {
    get_model();
    ADD_FAILURE();
  } catch (const MalformedAnswerError& e) {
    EXPECT_NE(std::string(e.what()).find("'data'"), std::string::npos) << e.what();
  }
  const Json hub_without_extension = {
      {"data", {{{"type", "hubs"}, {"id", "h"}, {"attributes", {{"name", "H"}}}}}}};
  service_.clear_faults();
  service_.add_fault(
      {{"path", "/hubs"}, {"status", 200}, {"body", hub_without_extension}, {"count", nullptr}});
  try {
    aps_->reads.list_hubs();
    ADD_FAILURE();
  } catch (const MalformedAnswerError& e) {
    EXPECT_NE(std::string(e.what()).find("extension"), std::string::npos) << e.what();
  }
  service_.clear_faults();
  service_.add_fault({{"path", "/hubs"},
                      {"status", 200},
                      {"body", "<html>"},
                      {"content_type", "text/html"},
                      {"count", nullptr}});
  EXPECT_THROW(aps_->reads.list_hubs(), MalformedAnswerError);
  service_.clear_faults();
  service_.add_fault({{"path", "/hubs"}, {"omit", {"data"}}});
  EXPECT_TRUE(aps_->reads.list_hubs().empty());
}

TEST_F(ApsClientHttp, TransportFailureIsAnRpcError) {
  // A port held by the test where nothing listens.
  const testing::ReservedPort nobody;
  const std::string origin = "http://127.0.0.1:" + std::to_string(nobody.port());
  testing::ScopedEnv env;
  env.set("APS_API_ORIGIN", origin);
  try {
    aps_->reads.list_hubs();
    ADD_FAILURE();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_TRUE(e.message.starts_with("The request GET " + origin +
                                      "/project/v1/hubs failed: the service could not be reached ("))
        << e.message;
    EXPECT_TRUE(e.message.ends_with(").")) << e.message;
    EXPECT_NE(e.message.find("Couldn't connect to server"), std::string::npos) << e.message;
  }
}

TEST_F(ApsClientHttp, ListIdsCannotChangeTheRequestedPath) {
  service_.clear_requests();
  EXPECT_THROW(aps_->reads.list_folder_contents(PROJECT, "../../../project/v1/hubs"), RpcError);
  EXPECT_THROW(aps_->reads.list_projects("x?y#z"), RpcError);
  const Json log = service_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(
      log[0]["path"],
      std::string(
          "/data/v1/projects/b.project-1/folders/..%2F..%2F..%2Fproject%2Fv1%2Fhubs/contents"));
  EXPECT_EQ(log[1]["path"], "/project/v1/hubs/x%3Fy%23z/projects");
  // A folder URN keeps its colons in the list path.
  aps_->reads.list_folder_contents(PROJECT, MIXED);
  EXPECT_EQ(service_.requests().back()["path"],
            std::string("/data/v1/projects/b.project-1/folders/") + MIXED + "/contents");
}

struct Report {
  std::string name;
  std::optional<int> percent;
  std::optional<std::int64_t> done, total;
};

class ApsDownloadHttp : public ApsClientHttp {
 protected:
  std::string storage_of(const std::string& item) {
    return aps_->reads.get_item(PROJECT, "urn:adsk.wipprod:dm.lineage:" + item).storage_id.value();
  }
  ApsProgress recorder() {
    return [this](const TransferReport& report) {
      reports_.push_back({report.name, report.percent, report.done, report.total});
    };
  }
  std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  // The same, less what an interrupted download keeps for the next one to resume.
  std::vector<fs::path> files_in_besides_partials(const fs::path& dir) {
    std::vector<fs::path> out = files_in(dir);
    std::erase_if(out, [](const fs::path& name) { return is_resumable_name(name.string()); });
    return out;
  }
  // The service's signed download answer for the object, asked for with a token of the test's.
  Json signed_answer(const std::string& storage_id) {
    const auto [bucket, key] = parse_storage_id(storage_id);
    const std::string token = service_.issue_token("aps-client-http-test")["access_token"];
    HttpClient http(std::make_shared<CurlTransport>(std::chrono::seconds(30)));
    const HttpResponse answer =
        http.get(service_.origin() + "/oss/v2/buckets/" + percent_encode(bucket) + "/objects/" +
                     percent_encode(key) + "/signeds3download",
                 {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }
  // Paths of the signed transfers in the request log, in the order they were asked for.
  std::vector<std::string> transfers(const std::string& path_prefix) {
    std::vector<std::string> paths;
    for (const Json& r : service_.requests()) {
      const std::string path = r["path"];
      if (!path.starts_with(path_prefix)) continue;
      EXPECT_FALSE(r["headers"].contains("authorization")) << path;
      paths.push_back(path);
    }
    return paths;
  }
  // The Range header of each signed transfer, in the order they arrived ("" for none).
  std::vector<std::string> ranges_asked(const std::string& path_prefix) {
    std::vector<std::string> ranges;
    for (const Json& r : service_.requests()) {
      if (!r["path"].get<std::string>().starts_with(path_prefix)) continue;
      ranges.push_back(r["headers"].value("range", ""));
    }
    return ranges;
  }
  // Progress ran over the whole object, never went back and ended at its size.
  void expect_progress_to(std::int64_t size) {
    ASSERT_FALSE(reports_.empty());
    std::int64_t previous = 0;
    for (const Report& r : reports_) {
      EXPECT_EQ(r.total, size);
      ASSERT_TRUE(r.done);
      EXPECT_GE(*r.done, previous);
      EXPECT_LE(*r.done, size);
      EXPECT_EQ(r.percent, transfer_percent(*r.done, size));
      previous = *r.done;
    }
    EXPECT_EQ(reports_.back().done, size);
  }
  testing::TempDir dir_;
  std::vector<Report> reports_;
};

TEST_F(ApsDownloadHttp, StreamsIntoTheFileReportingUpToItsSize) {
  const fs::path target = dir_.path() / "three.bin";
  service_.clear_requests();
  aps_->downloads.download_storage_to_file(storage_of("three"), target, recorder());
  EXPECT_EQ(fs::file_size(target), 3u * 1048576);
  // The calling thread reports what arrived as it wakes (how often while the bytes come is the
  // liveness tests' matter: on loopback they may all be in before its first wake).
  ASSERT_FALSE(reports_.empty());
  std::int64_t previous = 0;
  for (const Report& r : reports_) {
    EXPECT_EQ(r.name, "three.bin");
    EXPECT_EQ(r.total, 3 * 1048576);
    ASSERT_TRUE(r.done);
    EXPECT_GE(*r.done, previous);
    EXPECT_EQ(r.percent, transfer_percent(*r.done, 3 * 1048576));
    previous = *r.done;
  }
  EXPECT_EQ(reports_.back().done, 3 * 1048576);
  EXPECT_EQ(reports_.back().percent, 100);
  // The signed URL gets no credentials; the signed-URL request does, with the key encoded.
  for (const Json& r : service_.requests()) {
    const std::string path = r["path"];
    if (path.starts_with("/__signed/download/")) {
      EXPECT_FALSE(r["headers"].contains("authorization"));
    }
    if (path.ends_with("/signeds3download")) {
      EXPECT_TRUE(path.starts_with("/oss/v2/buckets/wip.dm.prod/objects/")) << path;
      EXPECT_EQ(r["headers"]["authorization"], "Bearer <redacted>");
    }
  }
  EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{"three.bin"});
}

TEST_F(ApsDownloadHttp, ChunkedBodyReportsNoPercentAndEmptyBodyReportsNothing) {
  service_.set_config({{"chunked_downloads", true}});
  aps_->downloads.download_storage_to_file(storage_of("model"), dir_.path() / "model.ifc", recorder());
  EXPECT_EQ(testing::read_file(dir_.path() / "model.ifc"), "two");
  // However often the window was served, it showed the one figure.
  ASSERT_FALSE(reports_.empty());
  for (const Report& r : reports_) {
    EXPECT_EQ(r.percent, std::nullopt);
    EXPECT_EQ(r.total, std::nullopt);
    EXPECT_EQ(r.done, 3);
  }

  reports_.clear();
  service_.set_config({{"chunked_downloads", false}});
  aps_->downloads.download_storage_to_file(storage_of("empty"), dir_.path() / "empty.ifc", recorder());
  EXPECT_EQ(fs::file_size(dir_.path() / "empty.ifc"), 0u);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ApsDownloadHttp, FailedTransfersLeaveNoFileAndKeepAnExistingOne) {
  const std::string storage = storage_of("three");
  const fs::path target = dir_.path() / "three.bin";

  // Cut short every time, beyond what resuming makes up for.
  service_.add_fault({{"path", "/__signed/download/"}, {"count", nullptr}, {"cut_after", 100000}});
  EXPECT_THROW(aps_->downloads.download_storage_to_file(storage, target, recorder()), RpcError);
  service_.clear_faults();
  // Only what arrived, kept for the next download to resume.
  std::vector<fs::path> left = files_in(dir_.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{".three.bin.resume", ".three.bin.resume.json"}));

  testing::write_file(target, "earlier copy");
  service_.add_fault({{"path", "/__signed/download/"}, {"status", 403}, {"body", ""}});
  try {
    aps_->downloads.download_storage_to_file(storage, target);
    ADD_FAILURE();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "The download was refused with status 403.");
  }
  service_.add_fault({{"path", "/__signed/download/"},
                      {"status", 404},
                      {"body", "\n<Error><Code>NoSuchKey</Code></Error>\n"},
                      {"content_type", "application/xml"}});
  try {
    aps_->downloads.download_storage_to_file(storage, target);
    ADD_FAILURE();
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "<Error><Code>NoSuchKey</Code></Error>");
  }
  EXPECT_EQ(testing::read_file(target), "earlier copy");
  EXPECT_EQ(files_in_besides_partials(dir_.path()), std::vector<fs::path>{"three.bin"});
}

TEST_F(ApsDownloadHttp, SignedUrlAnswersWithoutUrlAndBadIdsCostNoRequest) {
  for (const Json& answer : {Json{{"url", ""}}, Json{{"status", "complete"}}}) {
    const std::string storage = storage_of("model");
    // On every try: an answer without a URL is tried again before it stands.
    service_.add_fault(
        {{"path", "/signeds3download"}, {"status", 200}, {"body", answer}, {"count", nullptr}});
    try {
      aps_->downloads.download_storage_to_file(storage, dir_.path() / "m.ifc");
      ADD_FAILURE();
    } catch (const RpcError& e) {
      EXPECT_EQ(e.message, "Signed download URL response did not contain a URL.");
    }
    service_.clear_faults();
  }
  service_.clear_requests();
  EXPECT_THROW(
      aps_->downloads.download_storage_to_file("urn:adsk.objects:os.object:bucket", dir_.path() / "x"),
      RpcError);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ApsDownloadHttp, EveryDocumentedAnswerFormGivesTheObjectByteForByte) {
  const std::string storage = storage_of("counted");
  const auto size = static_cast<std::int64_t>(counted_bytes().size());
  const fs::path target = dir_.path() / "counted.txt";
  struct Case {
    Json config;
    std::string signed_path;
    std::size_t transfers;
  };
  const Case cases[] = {
      {{{"download_answer", "complete"}}, "/__signed/download/", 1},
      {{{"download_answer", "fallback"}}, "/oss/v2/signedresources/", 1},
      // Eleven ranges, whose keys in text order would put "3000000-..." before "600000-...".
      {{{"download_answer", "chunked"}, {"download_chunk_size", 300000}},
       "/__signed/download/",
       static_cast<std::size_t>((size + 299999) / 300000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    service_.set_config(c.config);
    service_.clear_requests();
    reports_.clear();
    aps_->downloads.download_storage_to_file(storage, target, recorder());
    EXPECT_TRUE(testing::read_file(target) == counted_bytes());
    EXPECT_EQ(transfers(c.signed_path).size(), c.transfers);
    EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{"counted.txt"});
    // Progress runs over the whole object and never goes back.
    ASSERT_FALSE(reports_.empty());
    std::int64_t previous = 0;
    for (const Report& r : reports_) {
      EXPECT_EQ(r.total, size);
      ASSERT_TRUE(r.done);
      EXPECT_GE(*r.done, previous);
      EXPECT_EQ(r.percent, transfer_percent(*r.done, size));
      previous = *r.done;
    }
    EXPECT_EQ(reports_.back().done, size);
    EXPECT_EQ(reports_.back().percent, 100);
  }
}

// The id in the storage service's own download path is the authorisation to fetch the object:
// a failed transfer names the path without it.
TEST_F(ApsDownloadHttp, AFailedTransferOfASignedResourceNeverNamesItsId) {
  service_.set_config({{"download_answer", "fallback"}});
  service_.add_fault({{"path", "/oss/v2/signedresources/"}, {"count", nullptr}, {"cut_after", 0}});
  std::string message;
  try {
    aps_->downloads.download_storage_to_file(storage_of("counted"), dir_.path() / "counted.txt");
    FAIL() << "expected the cut transfer to fail";
  } catch (const RpcError& e) {
    message = e.what();
  }
  const std::vector<std::string> paths = transfers("/oss/v2/signedresources/");
  ASSERT_FALSE(paths.empty());
  const std::string id = paths.front().substr(std::string("/oss/v2/signedresources/").size());
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(message, HasSubstr("/oss/v2/signedresources/\u2026"));
  EXPECT_THAT(message, Not(HasSubstr(id)));
  EXPECT_THAT(message, Not(HasSubstr("region=")));

  // An answer that echoes the request's query keeps it to itself as well.
  service_.clear_faults();
  service_.add_fault({{"path", "/oss/v2/signedresources/"},
                      {"count", nullptr},
                      {"status", 403},
                      {"body", "<Error><Code>AccessDenied</Code><Query>region=US</Query></Error>"}});
  try {
    aps_->downloads.download_storage_to_file(storage_of("counted"), dir_.path() / "counted.txt");
    FAIL() << "expected the refusal";
  } catch (const RpcError& e) {
    message = e.what();
  }
  EXPECT_THAT(message, HasSubstr("AccessDenied"));
  EXPECT_THAT(message, Not(HasSubstr("region=")));
}

TEST_F(ApsDownloadHttp, ChunkedRangesAreFetchedByTheirStartByteAndWrittenAtTheirOffsets) {
  service_.set_config({{"download_answer", "chunked"}, {"download_chunk_size", 300000}});
  const std::string storage = storage_of("counted");
  const Json answer = signed_answer(storage);
  std::vector<std::pair<long, std::string>> by_start;
  for (const auto& [key, url] : answer["urls"].items()) {
    const std::string text = url;
    by_start.emplace_back(std::stol(key), text.substr(text.find("/__signed/download/")));
  }
  std::sort(by_start.begin(), by_start.end());
  std::vector<std::string> expected;
  for (const auto& [start, path] : by_start) expected.push_back(path);

  service_.add_fault({{"path", "/signeds3download"}, {"status", 200}, {"body", answer}});
  service_.clear_requests();
  aps_->downloads.download_storage_to_file(storage, dir_.path() / "counted.txt");
  EXPECT_EQ(transfers("/__signed/download/"), expected);
  EXPECT_TRUE(testing::read_file(dir_.path() / "counted.txt") == counted_bytes());
}

TEST_F(ApsDownloadHttp, ChunkedDownloadsThatDoNotAddUpFailAndKeepTheEarlierCopy) {
  service_.set_config({{"download_answer", "chunked"}, {"download_chunk_size", 300000}});
  const std::string storage = storage_of("counted");
  const std::string size = std::to_string(counted_bytes().size());
  const std::string last_key = "3000000-" + std::to_string(counted_bytes().size() - 1);
  const fs::path target = dir_.path() / "counted.txt";
  const Json pass = {{"path", "/__signed/download/"}, {"count", 1}};
  struct Case {
    std::string name;
    std::function<void(Json& answer)> change;
    std::vector<Json> transfer_faults;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gap", [](Json& a) { a["urls"].erase("300000-599999"); }, {},
       "Signed download URL response leaves bytes 300000-599999 without a URL."},
      {"overlap",
       [](Json& a) {
         a["urls"]["299990-599999"] = a["urls"]["300000-599999"];
         a["urls"].erase("300000-599999");
       },
       {},
       "Signed download URL response lists bytes 299990-299999 twice."},
      {"not from the first byte", [](Json& a) { a["urls"].erase("0-299999"); }, {},
       "Signed download URL response leaves bytes 0-299999 without a URL."},
      {"ends before the size", [&](Json& a) { a["urls"].erase(last_key); }, {},
       "Signed download URL response covers 3000000 bytes of an object of " + size + " bytes."},
      {"size beyond the ranges", [](Json& a) { a["size"] = a["size"].get<std::int64_t>() + 1; },
       {},
       "Signed download URL response covers " + size + " bytes of an object of " +
           std::to_string(counted_bytes().size() + 1) + " bytes."},
      {"malformed range", [](Json& a) { a["urls"]["abc"] = a["urls"]["0-299999"]; }, {},
       "Signed download URL response has a malformed byte range 'abc'."},
      {"range cut short",
       [](Json&) {},
       {pass,
        {{"path", "/__signed/download/"},
         {"status", 200},
         {"body", "short"},
         {"content_type", "application/octet-stream"},
         {"count", nullptr}}},
       "The download of bytes 300000-599999 ended after 5 of 300000 bytes."},
      {"range too long",
       [](Json&) {},
       {{{"path", "/__signed/download/"},
         {"status", 200},
         {"body", std::string(300001, 'x')},
         {"content_type", "application/octet-stream"}}},
       "The download of bytes 0-299999 brought more than 300000 bytes."},
      {"range refused", [](Json&) {}, {pass, pass, {{"path", "/__signed/download/"}, {"status", 403}}},
       "The download was refused with status 403."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_faults();
    testing::write_file(target, "earlier copy");
    Json answer = signed_answer(storage);
    c.change(answer);
    // On every try: an answer that cannot serve is tried again before it stands.
    service_.add_fault(
        {{"path", "/signeds3download"}, {"status", 200}, {"body", answer}, {"count", nullptr}});
    for (const Json& fault : c.transfer_faults) service_.add_fault(fault);
    try {
      aps_->downloads.download_storage_to_file(storage, target, recorder());
      ADD_FAILURE() << "the download succeeded";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(testing::read_file(target), "earlier copy");
    EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{"counted.txt"});
  }
}

// Objects this large or larger come over several connections in the tests below.
constexpr std::int64_t PARALLEL_FROM = 1 << 20;

std::string byte_range(std::int64_t first, std::int64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

TEST_F(ApsDownloadHttp, LargeObjectsComeInFourRangesAtOnceFromEveryAnswerForm) {
  aps_ = aps_->ranged_from(PARALLEL_FROM);
  const std::string storage = storage_of("counted");
  const auto size = static_cast<std::int64_t>(counted_bytes().size());
  const fs::path target = dir_.path() / "counted.txt";
  std::vector<std::string> quarters;
  for (int i = 0; i < 4; ++i) quarters.push_back(byte_range(size * i / 4, size * (i + 1) / 4 - 1));
  struct Case {
    Json config;
    std::string signed_path;
    std::vector<std::string> ranges;  // asked for, the first one first
  };
  const Case cases[] = {
      {{{"download_answer", "complete"}}, "/__signed/download/", quarters},
      {{{"download_answer", "fallback"}}, "/oss/v2/signedresources/", quarters},
      // The listed ranges are the parts: each fetched whole from its own URL.
      {{{"download_answer", "chunked"}, {"download_chunk_size", 300000}},
       "/__signed/download/",
       std::vector<std::string>(static_cast<std::size_t>((size + 299999) / 300000), "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    service_.set_config(c.config);
    testing::write_file(target, "earlier copy");
    service_.clear_requests();
    reports_.clear();
    aps_->downloads.download_storage_to_file(storage, target, recorder());
    EXPECT_TRUE(testing::read_file(target) == counted_bytes());
    EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{"counted.txt"});
    std::vector<std::string> asked = ranges_asked(c.signed_path);
    ASSERT_FALSE(asked.empty());
    // The first range asks whether ranges are served before the others start.
    EXPECT_EQ(asked.front(), c.ranges.front());
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> expected = c.ranges;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
    expect_progress_to(size);
  }
  // Every chunk URL once.
  const std::vector<std::string> paths = transfers("/__signed/download/");
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
}

TEST_F(ApsDownloadHttp, AServerThatIgnoresRangesGivesTheWholeObjectInOneStream) {
  aps_ = aps_->ranged_from(PARALLEL_FROM);
  service_.set_config({{"ignore_ranges", true}});
  const std::string storage = storage_of("counted");
  const auto size = static_cast<std::int64_t>(counted_bytes().size());
  const fs::path target = dir_.path() / "counted.txt";
  service_.clear_requests();
  aps_->downloads.download_storage_to_file(storage, target, recorder());
  EXPECT_TRUE(testing::read_file(target) == counted_bytes());
  // The answer to the first range brought everything: nothing asked for twice.
  EXPECT_EQ(ranges_asked("/__signed/download/"),
            std::vector<std::string>{byte_range(0, size / 4 - 1)});
  expect_progress_to(size);
  EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{"counted.txt"});
}

TEST_F(ApsDownloadHttp, ATransferThatBreaksOffResumesFromTheByteItReached) {
  const std::string storage = storage_of("counted");
  const auto size = static_cast<std::int64_t>(counted_bytes().size());
  const fs::path target = dir_.path() / "counted.txt";
  const Json cut_half = {{"path", "/__signed/download/"}, {"cut_after", 1500000}};
  const Json busy = {{"path", "/__signed/download/"},
                     {"status", 503},
                     {"body", "<Error><Code>SlowDown</Code></Error>"},
                     {"content_type", "application/xml"}};
  struct Case {
    std::string name;
    Json config;
    std::int64_t parallel_from;
    std::vector<Json> faults;
    std::vector<std::string> ranges;  // asked for, in order (parallel: the first few)
  };
  const std::string rest = byte_range(1500000, size - 1);
  const Case cases[] = {
      {"one stream", {}, DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES, {cut_half}, {"", rest}},
      {"one stream, busy when resumed",
       {},
       DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES,
       {cut_half, busy},
       {"", rest, rest}},
      {"one stream, the server ignores the range and sends all again",
       {{"ignore_ranges", true}},
       DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES,
       {cut_half},
       {"", rest}},
      {"a listed range, resumed within its URL",
       {{"download_answer", "chunked"}, {"download_chunk_size", 300000}},
       DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES,
       {{{"path", "/__signed/download/"}, {"cut_after", 120000}}},
       {"", byte_range(120000, 299999)}},
      {"a part of four",
       {},
       PARALLEL_FROM,
       {{{"path", "/__signed/download/"}, {"cut_after", 400000}}},
       {byte_range(0, size / 4 - 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    service_.set_config(c.config);
    aps_ = aps_->ranged_from(c.parallel_from);
    for (const Json& fault : c.faults) service_.add_fault(fault);
    reports_.clear();
    try {
      aps_->downloads.download_storage_to_file(storage, target, recorder());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << service_.requests().dump(1);
      continue;
    }
    EXPECT_TRUE(testing::read_file(target) == counted_bytes());
    EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{"counted.txt"});
    const std::vector<std::string> asked = ranges_asked("/__signed/download/");
    ASSERT_GE(asked.size(), c.ranges.size());
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + c.ranges.size()), c.ranges);
    expect_progress_to(size);
  }
  // The part cut short asked again for the rest of its bytes only.
  const std::vector<std::string> asked = ranges_asked("/__signed/download/");
  EXPECT_EQ(asked.size(), 5u);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), byte_range(400000, size / 4 - 1)), 1);
}

TEST_F(ApsDownloadHttp, TransfersThatFailBeyondTheTriesFailThePullAndKeepTheEarlierCopy) {
  const std::string storage = storage_of("counted");
  const fs::path target = dir_.path() / "counted.txt";
  struct Case {
    std::string name;
    Json config;
    std::int64_t parallel_from;
    Json fault;
    std::string message;  // empty: the transport's own description
    std::size_t fewest, most;  // signed transfers
  };
  const Json always_cut = {{"path", "/__signed/download/"}, {"count", nullptr}, {"cut_after", 100000}};
  const Json always_busy = {{"path", "/__signed/download/"},
                            {"count", nullptr},
                            {"status", 503},
                            {"body", "  busy\n"}};
  const Case cases[] = {
      {"one stream cut", {}, DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES, always_cut, "", 4, 4},
      {"one stream busy", {}, DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES, always_busy, "busy", 4, 4},
      {"parts cut", {}, PARALLEL_FROM, always_cut, "", 4, 16},
      {"listed ranges cut",
       {{"download_answer", "chunked"}, {"download_chunk_size", 300000}},
       PARALLEL_FROM,
       {{"path", "/__signed/download/"}, {"count", nullptr}, {"cut_after", 50000}},
       "",
       4,
       16},
      // One part refused for good stops the others.
      {"part refused",
       {},
       PARALLEL_FROM,
       {{"path", "/__signed/download/"}, {"count", nullptr}, {"status", 403}},
       "The download was refused with status 403.",
       1,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    service_.set_config(c.config);
    service_.add_fault(c.fault);
    aps_ = aps_->ranged_from(c.parallel_from);
    testing::write_file(target, "earlier copy");
    try {
      aps_->downloads.download_storage_to_file(storage, target, recorder());
      ADD_FAILURE() << "the download succeeded";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      if (c.message.empty()) {
        EXPECT_TRUE(
            e.message.starts_with("The request GET " + service_.origin() + "/__signed/download/"))
            << e.message;
        // The alerts say "no connection" for it, as for any request that got no answer.
        EXPECT_EQ(e.kind, FailureKind::no_connection);
      } else {
        EXPECT_EQ(e.message, c.message);
      }
    }
    EXPECT_EQ(testing::read_file(target), "earlier copy");
    EXPECT_EQ(files_in_besides_partials(dir_.path()), std::vector<fs::path>{"counted.txt"});
    const std::size_t sent = transfers("/__signed/download/").size();
    EXPECT_GE(sent, c.fewest);
    EXPECT_LE(sent, c.most);
  }
}

// A 206 for other bytes than the Range asked for would put them at the wrong offset: the
// download fails with the range the server named, and the earlier copy stays.
TEST_F(ApsDownloadHttp, ARangeAnsweredForOtherBytesThanAskedIsRefusedAndKeepsTheEarlierCopy) {
  const std::string storage = storage_of("counted");
  const fs::path target = dir_.path() / "counted.txt";
  const auto size = static_cast<std::int64_t>(counted_bytes().size());
  const Json cut_half = {{"path", "/__signed/download/"}, {"cut_after", 1500000}};
  auto shifted = [](std::int64_t by) {
    return Json{{"path", "/__signed/download/"}, {"count", nullptr}, {"shift_range", by}};
  };
  struct Case {
    std::string name;
    std::int64_t parallel_from;
    std::vector<Json> faults;
    std::string answered;  // the Content-Range named in the message; empty: any range
  };
  const Case cases[] = {
      {"one stream, resumed 1000 bytes early",
       DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES,
       {cut_half, shifted(-1000)},
       "bytes 1499000-" + std::to_string(size - 1001) + "/" + std::to_string(size)},
      {"parts of four, 1000 bytes late", PARALLEL_FROM, {shifted(1000)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    for (const Json& fault : c.faults) service_.add_fault(fault);
    aps_ = aps_->ranged_from(c.parallel_from);
    testing::write_file(target, "earlier copy");
    try {
      aps_->downloads.download_storage_to_file(storage, target, recorder());
      ADD_FAILURE() << "the download succeeded";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      const std::string named = c.answered.empty() ? "bytes " : c.answered + ".";
      EXPECT_NE(e.message.find(" was answered with " + named), std::string::npos) << e.message;
      EXPECT_TRUE(e.message.ends_with("/" + std::to_string(size) + ".")) << e.message;
    }
    EXPECT_EQ(testing::read_file(target), "earlier copy");
    EXPECT_EQ(files_in_besides_partials(dir_.path()), std::vector<fs::path>{"counted.txt"});
  }
}

TEST_F(ApsDownloadHttp, SignedUrlsThatExpiredAreAskedForAgain) {
  const std::string storage = storage_of("counted");
  const fs::path target = dir_.path() / "counted.txt";
  struct Case {
    Json config;
    std::int64_t parallel_from;
  };
  const Case cases[] = {
      {{{"download_answer", "complete"}}, DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES},
      {{{"download_answer", "complete"}}, PARALLEL_FROM},
      {{{"download_answer", "chunked"}, {"download_chunk_size", 300000}}, PARALLEL_FROM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump() + " from " + std::to_string(c.parallel_from));
    service_.reset();
    service_.set_config(c.config);
    aps_ = aps_->ranged_from(c.parallel_from);
    // An answer whose URLs expired before they were used; the next answer is fresh.
    service_.set_config({{"signed_url_seconds", -10}});
    const Json stale = signed_answer(storage);
    service_.set_config({{"signed_url_seconds", 0}});
    service_.add_fault({{"path", "/signeds3download"}, {"status", 200}, {"body", stale}});
    service_.clear_requests();
    aps_->downloads.download_storage_to_file(storage, target);
    EXPECT_TRUE(testing::read_file(target) == counted_bytes());
    EXPECT_EQ(requests_to("/signeds3download").size(), 2u);
  }
  // URLs that are expired every time: fresh ones are asked for once, then the storage's answer
  // stands.
  service_.set_config({{"signed_url_seconds", -10}});
  testing::write_file(target, "earlier copy");
  service_.clear_requests();
  try {
    aps_->downloads.download_storage_to_file(storage, target);
    ADD_FAILURE() << "the download succeeded";
  } catch (const RpcError& e) {
    EXPECT_NE(e.message.find("<Message>Request has expired</Message>"), std::string::npos)
        << e.message;
  }
  EXPECT_EQ(requests_to("/signeds3download").size(), 2u);
  EXPECT_EQ(testing::read_file(target), "earlier copy");
  EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{"counted.txt"});
}

TEST_F(ApsDownloadHttp, AUrlOlderThanItsLifeByTheClockThatCountsSleepIsRenewedOnAPlain403) {
  // The store refuses the first try with a 403 that does not say why. Between the signed
  // answer and that refusal the clock may jump (a machine that slept): the URL is then past its
  // life, and the refusal gets fresh URLs once; without the jump it is a refusal.
  const std::string storage = storage_of("counted");
  const fs::path target = dir_.path() / "counted.txt";
  struct Case {
    std::string name;
    std::chrono::minutes jump;
    bool fetched;
  };
  const Case cases[] = {{"slept two minutes", std::chrono::minutes(2), true},
                        {"no sleep", std::chrono::minutes(0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first reading dates the signed answer; every later one comes after the jump.
    auto readings = std::make_shared<std::atomic<int>>(0);
    ApsSession::TransferOptions options;
    options.clock = [readings, jump = c.jump] {
      return SleepCountingClock::time_point(readings->fetch_add(1) == 0 ? std::chrono::minutes(0)
                                                                        : jump);
    };
    RetryPolicy no_waits;
    no_waits.sleep = [](std::chrono::milliseconds) {};
    testing::ApsParts aged(*auth_, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), options,
                   no_waits);
    service_.reset();
    fs::remove(target);
    service_.clear_requests();
    service_.add_fault({{"path", "/__signed/download/"},
                        {"status", 403},
                        {"body", "<Error><Code>AccessDenied</Code></Error>"}});
    bool fetched = true;
    try {
      aged.downloads.download_storage_to_file(storage, target);
    } catch (const RpcError& e) {
      fetched = false;
      EXPECT_EQ(e.message, "<Error><Code>AccessDenied</Code></Error>");
    }
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_EQ(requests_to("/signeds3download").size(), c.fetched ? 2u : 1u);
    if (c.fetched) {
      EXPECT_TRUE(testing::read_file(target) == counted_bytes());
    }
  }
}

TEST_F(ApsDownloadHttp, CancelStopsEveryRangeAndTheExceptionComesOutUnchanged) {
  const std::string storage = storage_of("counted");
  const fs::path target = dir_.path() / "counted.txt";
  for (const std::int64_t parallel_from :
       {DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES, PARALLEL_FROM}) {
    SCOPED_TRACE(parallel_from);
    service_.reset();
    aps_ = aps_->ranged_from(parallel_from);
    // The parts after the first are held back by the server while the user cancels.
    service_.add_fault({{"path", "/__signed/download/"}, {"count", 1}});
    service_.add_fault({{"path", "/__signed/download/"}, {"count", 3}, {"delay_ms", 20000}});
    testing::write_file(target, "earlier copy");
    // The window's Cancel sets the call's stop at the first report.
    CallStop stop;
    aps_->session.use_stop(&stop);
    int calls = 0;
    const ApsProgress cancel = [&](const TransferReport&) {
      ++calls;
      stop.stop(std::make_exception_ptr(
          RpcError(JSONRPC_INTERNAL_ERROR, "Cancelled by the user.", Json{{"by", "test"}})));
    };
    try {
      aps_->downloads.download_storage_to_file(storage, target, cancel);
      ADD_FAILURE() << "the download succeeded";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.message, "Cancelled by the user.");
      EXPECT_EQ(e.data, (Json{{"by", "test"}}));
    }
    aps_->session.use_stop(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(testing::read_file(target), "earlier copy");
    EXPECT_EQ(files_in(dir_.path()), std::vector<fs::path>{"counted.txt"});
  }
}

// An https origin whose certificate nobody vouches for (self-signed, made for this test): the
// connection is refused in the handshake, before a request, and so before the bearer token, leaves.
TEST(ApsClientTls, AnUntrustedCertificateIsRefusedBeforeTheTokenIsSent) {
  testing::TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  const testing::ProcessResult made = testing::run_process(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      "");
  ASSERT_EQ(made.exit_code, 0) << made.err;

  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::mutex mutex;
  std::vector<std::string> authorizations;  // of each request that arrived
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    authorizations.push_back(req.get_header_value("Authorization"));
    res.set_content(R"({"data": []})", "application/vnd.api+json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);

  testing::ScopedEnv env;
  env.set("APS_API_ORIGIN", origin);
  const auto later = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() + std::chrono::hours(1));
  auto store = std::make_shared<MemoryTokenStore>();
  store->save(StoredToken{"tls-client", "the-access-token", "the-refresh-token",
                          format_utc_stamp(later), format_utc_stamp(later),
                          "data:read data:write data:create"}
                  .to_json());
  AuthSessionService auth("tls-client", "http://localhost:1/", "data:read data:write data:create",
                          store, std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
  testing::ApsParts aps(auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT));
  try {
    aps.reads.list_hubs();
    ADD_FAILURE() << "listed the hubs of an untrusted origin";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    EXPECT_EQ(e.message.rfind("The request GET " + origin +
                                  "/project/v1/hubs failed: a secure connection could not be made (",
                              0),
              0u)
        << e.message;
    EXPECT_NE(e.message.find("SSL certificate problem: self-signed certificate"),
              std::string::npos)
        << e.message;
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(authorizations.empty());
  }

  // The server does take requests, and would have seen the token: one that skips the check
  // arrives with its header.
  httplib::SSLClient careless("127.0.0.1", port);
  careless.enable_server_certificate_verification(false);
  const auto answered = careless.Get("/project/v1/hubs", {{"Authorization", "Bearer probe"}});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  server.stop();
  serving.join();
  EXPECT_EQ(authorizations, std::vector<std::string>{"Bearer probe"});
}

}  // namespace
}  // namespace ferntide
