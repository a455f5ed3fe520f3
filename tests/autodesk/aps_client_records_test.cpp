// The cloud client's pure parts: path encoding, link resolution, storage ids, the record
// functions, the sort and the download percent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autodesk/aps_client.h"
#include "common/error.h"

namespace ferntide {
namespace {

TEST(ApsPaths, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("urn:a/b"), "urn%3Aa%2Fb");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b?c=d#e%f"), "a%20b%3Fc%3Dd%23e%25f");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  EXPECT_EQ(percent_encode("+*'!()@$,;\x7F"), "%2B%2A%27%21%28%29%40%24%2C%3B%7F");
}

TEST(ApsPaths, ListSegmentsKeepColonsButCannotLeaveTheirSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"urn:a:b", "urn:a:b"},
      {"b.c2960674-2d1e", "b.c2960674-2d1e"},
      {"urn:adsk.wipprod:fs.folder:co.x=y", "urn:adsk.wipprod:fs.folder:co.x=y"},
      {"../../oss", "..%2F..%2Foss"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"a b\tc\nd", "a%20b%09c%0Ad"},
      {"a\\b", "a%5Cb"},
      // Everything else stays as written, even where a URL would escape it.
      {"é\x80", "é\x80"},
      {"a\x7F\x01", "a%7F%01"},
      {"{x}|^`<>\"+@!$&'()*,;", "{x}|^`<>\"+@!$&'()*,;"},
      {"...", "..."},
  };
  for (const auto& [id, segment] : cases) EXPECT_EQ(list_path_segment(id), segment) << id;
}

TEST(ApsPaths, NextLinksResolveAgainstThePageThatCarriedThem) {
  const std::string origin = "http://127.0.0.1:8080";
  const std::string page = origin + "/data/v1/projects/b.p/folders/urn:f/contents?page%5Bnumber%5D=3";
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080/data/v1/a?page%5Bnumber%5D=2",
       "http://127.0.0.1:8080/data/v1/a?page%5Bnumber%5D=2"},
      {"http://127.0.0.1:8080/data/v1/a?p=1#top", "http://127.0.0.1:8080/data/v1/a?p=1"},
      {"/data/v1/a?p=1", "http://127.0.0.1:8080/data/v1/a?p=1"},
      {"data/v1/a?p=1", "http://127.0.0.1:8080/data/v1/a?p=1"},
      {"?page%5Bnumber%5D=4",
       "http://127.0.0.1:8080/data/v1/projects/b.p/folders/urn:f/contents?page%5Bnumber%5D=4"},
      {"//127.0.0.1:8080/data/v1/a", "http://127.0.0.1:8080/data/v1/a"},
      {"/data/v1/../v1/a", "http://127.0.0.1:8080/data/v1/a"},
  };
  for (const auto& [href, expected] : cases) {
    EXPECT_EQ(resolve_service_link(origin, page, href), expected) << href;
  }
  // The default port of the scheme is the same origin, written or not.
  EXPECT_EQ(resolve_service_link("https://developer.api.autodesk.com",
                                 "https://developer.api.autodesk.com/project/v1/hubs/h/projects",
                                 "https://developer.api.autodesk.com:443/project/v1/hubs/h/"
                                 "projects?page%5Bnumber%5D=1"),
            "https://developer.api.autodesk.com:443/project/v1/hubs/h/projects?page%5Bnumber%5D=1");
}

TEST(ApsPaths, NextLinksToAnotherOriginAreRefused) {
  const std::string origin = "https://developer.api.autodesk.com";
  const std::string page = origin + "/project/v1/hubs/h/projects";
  for (const char* href : {
           "https://x.example/project/v1/hubs/h/projects?page%5Bnumber%5D=1",  // host
           "http://developer.api.autodesk.com/project/v1/hubs/h/projects",     // scheme
           "https://developer.api.autodesk.com:8443/project/v1/hubs/h/projects",  // port
           "https://developer.api.autodesk.com:99999/project/v1/hubs/h/projects",
           "//x.example/project/v1/hubs/h/projects",
           "https://user@developer.api.autodesk.com/project/v1/hubs/h/projects",
       }) {
    try {
      resolve_service_link(origin, page, href);
      ADD_FAILURE() << href;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      EXPECT_NE(e.message.find("not to the APS API at https://developer.api.autodesk.com"),
                std::string::npos)
          << e.message;
    }
  }
  EXPECT_THROW(resolve_service_link(origin, page, "https://[bad/x"), MalformedAnswerError);
}

TEST(ApsStorageId, SplitsAtTheFirstSlashAfterThePrefix) {
  const auto [bucket, object] =
      ApsDownloads::parse_storage_id("urn:adsk.objects:os.object:bucket/dir/file.ifc");
  EXPECT_EQ(bucket, "bucket");
  EXPECT_EQ(object, "dir/file.ifc");
}

TEST(ApsStorageId, RefusesMalformedAndForeignIdentifiers) {
  const std::pair<std::string, std::string> cases[] = {
      {"urn:adsk.objects:os.object:bucket", "Malformed"},
      {"urn:adsk.objects:os.object:/file", "Malformed"},
      {"urn:adsk.objects:os.object:bucket/", "Malformed"},
      {"URN:adsk.objects:os.object:bucket/file", "Unsupported"},
      {"", "Unsupported"},
  };
  for (const auto& [id, kind] : cases) {
    try {
      ApsDownloads::parse_storage_id(id);
      ADD_FAILURE() << id;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      EXPECT_EQ(e.message, kind + " storage identifier '" + id + "'.");
    }
  }
}

TEST(ApsRecords, RelationshipIdCases) {
  auto with = [](Json data) { return Json{{"relationships", {{"tip", {{"data", data}}}}}}; };
  EXPECT_EQ(relationship_id(with({{"type", "versions"}, {"id", "v1"}}), "tip"), "v1");
  EXPECT_EQ(relationship_id(with(Json::array({{{"id", "a"}}, {{"id", "b"}}})), "tip"),
            "a");
  EXPECT_TRUE(relationship_id(with(Json::array()), "tip").is_null());
  EXPECT_TRUE(relationship_id(with({{"id", ""}}), "tip").is_null());
  EXPECT_TRUE(relationship_id(with({{"id", 5}}), "tip").is_null());
  EXPECT_TRUE(relationship_id(with(nullptr), "tip").is_null());
  EXPECT_TRUE(relationship_id(with("v1"), "tip").is_null());
  EXPECT_TRUE(relationship_id(Json::object(), "tip").is_null());
  EXPECT_TRUE(
      relationship_id({{"relationships", {{"tip", Json::object()}}}}, "tip").is_null());
  // A first array element that is not a reference object is a malformed answer.
  EXPECT_THROW(relationship_id(with(Json::array({"v1"})), "tip"), MalformedAnswerError);
  EXPECT_THROW(relationship_id({{"relationships", nullptr}}, "tip"),
               MalformedAnswerError);
}

TEST(ApsRecords, EntryBlankAndNullRules) {
  const Json folder = {
      {"type", "folders"}, {"id", "f1"}, {"attributes", {{"name", "Plans"}, {"displayName", ""}}}};
  const Json entry = entry_record(folder).to_json();
  EXPECT_EQ(
      entry.dump(),
      R"({"id":"f1","type":"folders","display_name":"Plans","name":"Plans","extension_type":""})");

  const Json nameless = {
      {"type", "items"},
      {"id", "i1"},
      {"attributes", {{"displayName", "a.ifc"}, {"extension", {{"type", nullptr}}}}}};
  const EntryRecord e2 = entry_record(nameless);
  EXPECT_EQ(e2.display_name, "a.ifc");
  EXPECT_TRUE(e2.name.is_null());
  EXPECT_TRUE(e2.extension_type.is_null());  // a present null type stays null
  EXPECT_TRUE(e2.is_item());
  EXPECT_FALSE(e2.is_folder());

  const Json empty = {{"type", "items"}, {"id", "i2"}, {"attributes", Json::object()}};
  EXPECT_EQ(entry_record(empty).display_name, "");

  try {
    entry_record({{"type", "items"}, {"id", "i3"}});
    ADD_FAILURE();
  } catch (const MalformedAnswerError& e) {
    EXPECT_NE(std::string(e.what()).find("attributes"), std::string::npos) << e.what();
  }
  EXPECT_THROW(
      entry_record({{"type", "items"}, {"id", "i3"}, {"attributes", {{"extension", "x"}}}}),
      MalformedAnswerError);
}

TEST(ApsRecords, NameMatchingLowerCasesButDoesNotFold) {
  const auto named = [](Json display_name, Json name) {
    EntryRecord entry;
    entry.display_name = std::move(display_name);
    entry.name = std::move(name);
    return entry;
  };
  const EntryRecord entry = named("Model.IFC", "Other.ifc");
  EXPECT_TRUE(entry_name_matches(entry, "model.ifc"));
  EXPECT_TRUE(entry_name_matches(entry, "OTHER.IFC"));
  EXPECT_FALSE(entry_name_matches(entry, "model.ifcx"));
  EXPECT_TRUE(entry_name_matches(named("STRASSE", nullptr), "strasse"));
  EXPECT_FALSE(entry_name_matches(named("STRASSE", nullptr), "straße"));
  EXPECT_TRUE(entry_name_matches(named(nullptr, nullptr), ""));
}

// An item answer with include=tip; a null attribute is left out.
Json item_answer(const Json& item_display_name, const Json& tip_display_name,
                 const Json& tip_name) {
  Json item_attributes = Json::object();
  if (!item_display_name.is_null()) item_attributes["displayName"] = item_display_name;
  Json tip_attributes = {{"versionNumber", 2}};
  if (!tip_display_name.is_null()) tip_attributes["displayName"] = tip_display_name;
  if (!tip_name.is_null()) tip_attributes["name"] = tip_name;
  return {{"data",
           {{"type", "items"},
            {"id", "urn:item"},
            {"attributes", item_attributes},
            {"relationships", {{"tip", {{"data", {{"type", "versions"}, {"id", "urn:v2"}}}}}}}}},
          {"included", {{{"type", "versions"}, {"id", "urn:v2"}, {"attributes", tip_attributes}}}}};
}

TEST(ApsRecords, ItemDisplayNameTakesBackTheExtensionThatTheTipsDisplayNameLeftOut) {
  struct Case {
    std::string name;
    Json item_display_name, tip_display_name, tip_name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The documented cloud model: item "my_model.rvt", tip "my_model" named "my_model.rvt".
      {"documented cloud model", "my_model.rvt", "my_model", "my_model.rvt", "my_model.rvt"},
      {"item name without extension", "Site", "Site", "Site.ifcfed", "Site.ifcfed"},
      {"only the item has the extension", "Site.IFCFED", "Site", nullptr, "Site.IFCFED"},
      {"dots inside the name", "Tower v2.1", "Tower v2.1", "Tower v2.1.ifc", "Tower v2.1.ifc"},
      {"tip name without display name", "Tower.ifc", nullptr, "Tower", "Tower.ifc"},
      // Names that differ otherwise are not an extension: the display name stands.
      {"documented differing names", "drawing.dwg", "drawing.dmg", "drawing.dwg", "drawing.dmg"},
      {"another file altogether", "my file", "version-test.pdf", "version-test.pdf",
       "version-test.pdf"},
      {"more than an extension", "Site", "Site", "Site plan.ifc", "Site"},
      {"an extension with a space", "Site", "Site", "Site.if c", "Site"},
      {"a trailing dot only", "Site", "Site", "Site.", "Site"},
      {"case differs", "site.ifcfed", "Site", "site.ifcfed", "site.ifcfed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ItemRecord record =
        item_record(item_answer(c.item_display_name, c.tip_display_name, c.tip_name));
    EXPECT_EQ(record.display_name, c.expected);
    EXPECT_EQ(record.version_number, 2);
  }
}

TEST(ApsRecords, FileTypesFollowTheHub) {
  struct Case {
    ApsUploads::HubHint hub;
    std::string project_id;
    bool core;
  };
  const std::vector<Case> cases = {
      {{"a.ZXhhbXBsZTp3aXAxZnFhYXV0b2Rlc2sxNjE", ""}, "a.cGVyc29uYWw6d2lw", true},
      {{"b.5e1d0a7c", ""}, "b.8f4c2e91", false},
      {{"", "hubs:autodesk.core:Hub"}, "b.8f4c2e91", true},
      {{"", "hubs:autodesk.a360:PersonalHub"}, "", true},
      {{"a.team", "hubs:autodesk.bim360:Account"}, "a.project", false},
      // Without the hub, the project's prefix tells; without either, the bim360 types.
      {{}, "a.cGVyc29uYWw6d2lw", true},
      {{}, "b.8f4c2e91", false},
      {{"hub", "hubs:example:Unknown"}, "project", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub.id + " " + c.hub.extension_type + " " + c.project_id);
    const ApsUploads::FileTypes types = ApsUploads::file_types_for(c.hub, c.project_id);
    EXPECT_EQ(types.item, c.core ? "items:autodesk.core:File" : "items:autodesk.bim360:File");
    EXPECT_EQ(types.version,
              c.core ? "versions:autodesk.core:File" : "versions:autodesk.bim360:File");
  }
}

TEST(ApsRecords, SortIsCaseFoldedAndStable) {
  std::vector<HubRecord> records;
  const Json names[] = {"b", "A", "a", nullptr, "straße", "STRASSE", "Zürich", "zz"};
  for (int n = 1; const Json& name : names) records.push_back({n++, name, "", nullptr});
  sort_records_by(records, &HubRecord::name);
  std::vector<int> order;
  for (const HubRecord& r : records) order.push_back(r.id.get<int>());
  EXPECT_EQ(order, (std::vector<int>{4, 2, 3, 1, 5, 6, 8, 7}));
}

TEST(ApsRecords, JsonFormsKeepTheirKeysInOrder) {
  ItemRecord tipless;
  tipless.id = "urn:i";
  tipless.display_name = "i";
  EXPECT_EQ(tipless.to_json().dump(),
            R"({"id":"urn:i","display_name":"i","hidden":true,"version_id":null,)"
            R"("storage_id":null,"version_number":null,"last_modified_time_utc":null,)"
            R"("last_modified_user_name":null,"parent_folder_id":null})");
  EXPECT_EQ((ProjectRecord{"p", "P", "projects:x", "urn:f"}).to_json().dump(),
            R"({"id":"p","name":"P","extension_type":"projects:x","root_folder_id":"urn:f"})");
  EntryRecord with_tip = entry_record(
      {{"type", "items"}, {"id", "i"}, {"attributes", {{"displayName", "a.ifc"}}}});
  with_tip.tip_name = "a.ifc";
  // The tip's names serve the upload's own lookup; the JSON form leaves them out.
  EXPECT_EQ(with_tip.to_json().dump(),
            R"({"id":"i","type":"items","display_name":"a.ifc","name":null,"extension_type":""})");
}

TEST(ApsDownload, PercentIsTheIntegerPartOfTheDoubleRatio) {
  EXPECT_EQ(download_percent(29, 100), 28);  // 29 / 100 * 100 is just below 29 in doubles
  EXPECT_EQ(download_percent(100, 300), 33);
  EXPECT_EQ(download_percent(200, 300), 66);
  EXPECT_EQ(download_percent(300, 300), 100);
  EXPECT_EQ(download_percent(400, 300), 100);
  EXPECT_EQ(download_percent(0, 300), 0);
}

}  // namespace
}  // namespace ferntide
