// Data Management reads against the sample seed: document shapes and id forms, paging with the
// each form of next links, type filters and hidden items.
#include <gtest/gtest.h>

#include <map>

#include "api.h"

namespace ferntide::testing {
namespace {

bool starts_with(const Json& value, const std::string& prefix) {
  return value.is_string() && value.get<std::string>().rfind(prefix, 0) == 0;
}

const Json& named(const Json& data, const std::string& name) {
  for (const Json& entry : data) {
    if (entry["attributes"].value("displayName", entry["attributes"].value("name", "")) == name) {
      return entry;
    }
  }
  throw std::runtime_error("no entry named " + name);
}

std::vector<std::string> names(const Json& data) {
  std::vector<std::string> out;
  for (const Json& entry : data) out.push_back(entry["attributes"]["displayName"]);
  return out;
}

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override { api.token = emulator.issue_token()["access_token"]; }

  std::string top_folder(const std::string& name) {
    Json top =
        api.get_json("/project/v1/hubs/" + kHubId + "/projects/" + kProjectId + "/topFolders");
    return named(top["data"], name)["id"];
  }

  std::string contents_path(const std::string& folder_id, const std::string& query = "") {
    return "/data/v1/projects/" + kProjectId + "/folders/" + encode(folder_id) + "/contents" +
           (query.empty() ? "" : "?" + query);
  }

  // Every page of a listing, following links.next.href as given.
  std::vector<Json> all_pages(std::string path) {
    std::vector<Json> pages;
    while (true) {
      pages.push_back(api.get_json(path));
      const Json& links = pages.back()["links"];
      if (!links.contains("next")) return pages;
      std::string next = links["next"]["href"];
      if (next.rfind("http", 0) == 0) {
        path = path_of(next);
      } else if (next[0] == '?') {
        path = path.substr(0, path.find('?')) + next;
      } else {
        path = next[0] == '/' ? next : "/" + next;
      }
    }
  }

  EmulatorProcess emulator;
  Api api{emulator};
};

TEST_F(DataTest, ListingsHaveTheServiceShapesAndIdForms) {
  Json hubs = api.get_json("/project/v1/hubs");
  EXPECT_EQ(hubs["jsonapi"]["version"], "1.0");
  EXPECT_TRUE(starts_with(hubs["links"]["self"]["href"], emulator.origin()));
  const Json& hub = hubs["data"][0];
  EXPECT_EQ(hub["type"], "hubs");
  EXPECT_TRUE(starts_with(hub["id"], "b."));
  EXPECT_EQ(hub["attributes"]["name"], "Ferntide Demo Hub");
  EXPECT_EQ(hub["attributes"]["extension"]["type"], "hubs:autodesk.bim360:Account");

  Json projects = api.get_json("/project/v1/hubs/" + kHubId + "/projects");
  const Json& project = projects["data"][0];
  EXPECT_EQ(project["id"], kProjectId);
  EXPECT_EQ(project["attributes"]["name"], "Harbour Tower");
  EXPECT_TRUE(starts_with(project["relationships"]["rootFolder"]["data"]["id"],
                          "urn:adsk.wipprod:fs.folder:co."));

  Json top = api.get_json("/project/v1/hubs/" + kHubId + "/projects/" + kProjectId + "/topFolders");
  EXPECT_EQ(names(top["data"]), (std::vector<std::string>{"Project Files", "Plans"}));
  EXPECT_EQ(top["data"][0]["type"], "folders");
  EXPECT_TRUE(starts_with(top["data"][0]["id"], "urn:adsk.wipprod:fs.folder:co."));

  // The item with its tip, asked for with the id percent-encoded as the connector sends it.
  std::string architecture =
      named(api.get_json(contents_path(top_folder("Project Files")))["data"], "Architecture")["id"];
  Json listing = api.get_json(contents_path(architecture));
  std::string item_id = named(listing["data"], "Tower Architecture.ifc")["id"];
  EXPECT_TRUE(starts_with(item_id, "urn:adsk.wipprod:dm.lineage:"));
  Json item = api.get_json("/data/v1/projects/" + kProjectId + "/items/" + encode(item_id) +
                           "?include=tip");
  EXPECT_EQ(item["data"]["id"], item_id);
  EXPECT_EQ(item["data"]["attributes"]["hidden"], false);
  EXPECT_EQ(item["data"]["relationships"]["parent"]["data"]["id"], architecture);
  const Json& tip = item["included"][0];
  EXPECT_EQ(tip["type"], "versions");
  EXPECT_EQ(tip["id"], item["data"]["relationships"]["tip"]["data"]["id"]);
  EXPECT_TRUE(starts_with(tip["id"], "urn:adsk.wipprod:fs.file:vf."));
  EXPECT_EQ(tip["id"].get<std::string>().substr(tip["id"].get<std::string>().find('?')),
            "?version=3");
  EXPECT_EQ(tip["attributes"]["versionNumber"], 3);
  EXPECT_EQ(tip["attributes"]["lastModifiedUserName"], "Ada Lovelace");
  EXPECT_TRUE(starts_with(tip["relationships"]["storage"]["data"]["id"],
                          "urn:adsk.objects:os.object:wip.dm.prod/"));
  // Folder listings carry the tips of their items too.
  EXPECT_EQ(named(listing["included"], "Tower Architecture.ifc")["id"], tip["id"]);

  // Non-ASCII names come back as UTF-8 text.
  std::string building_services = named(
      api.get_json(contents_path(top_folder("Project Files")))["data"], "Gebäudetechnik")["id"];
  EXPECT_EQ(names(api.get_json(contents_path(building_services))["data"]),
            (std::vector<std::string>{"Haustechnik Straße.rdb", "配管モデル.ifc"}));
}

TEST_F(DataTest, PagedContentsFollowNextLinksInEachForm) {
  std::string project_files = top_folder("Project Files");
  const std::vector<std::string> expected = {"Architecture", "Structure", "Gebäudetechnik",
                                             "Harbour Tower.ifcfed"};
  emulator.set_config({{"page_size", 1}});
  for (const char* mode : {"absolute", "relative", "bare", "query", "foreign"}) {
    SCOPED_TRACE(mode);
    emulator.set_config({{"next_links", mode}});
    emulator.clear_requests();
    std::vector<Json> pages = all_pages(contents_path(project_files));
    ASSERT_EQ(pages.size(), 4u);
    std::vector<std::string> seen;
    for (const Json& page : pages) {
      for (const std::string& name : names(page["data"])) seen.push_back(name);
    }
    EXPECT_EQ(seen, expected);
    std::string next = pages[0]["links"]["next"]["href"];
    std::string path = "data/v1/projects/" + kProjectId + "/folders/";
    const std::map<std::string, std::string> prefixes = {
        {"absolute", emulator.origin() + "/" + path},
        {"relative", "/" + path},
        {"bare", path},
        {"query", "?page%5Bnumber%5D=1"},
        {"foreign", "http://localhost:" + std::to_string(emulator.port()) + "/" + path}};
    const std::string& prefix = prefixes.at(mode);
    EXPECT_EQ(next.rfind(prefix, 0), 0u) << next;
    EXPECT_NE(next.find("page%5Bnumber%5D=1"), std::string::npos) << next;
    EXPECT_EQ(emulator.requests().size(), 4u);
  }

  // A type filter is kept in the next links, repeated or comma-separated.
  emulator.set_config({{"next_links", "absolute"}});
  std::vector<Json> folders = all_pages(contents_path(project_files, "filter%5Btype%5D=folders"));
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_NE(folders[0]["links"]["next"]["href"].get<std::string>().find("filter%5Btype%5D=folders"),
            std::string::npos);
  for (const Json& page : folders) EXPECT_EQ(page["data"][0]["type"], "folders");
  // The next link keeps the query's own order; unencoded brackets, as some clients send them,
  // are read too and come back encoded.
  const Json ordered = api.get_json(contents_path(project_files, "z=1&filter%5Btype%5D=folders"));
  EXPECT_NE(ordered["links"]["next"]["href"].get<std::string>().find(
                "?z=1&filter%5Btype%5D=folders&page%5Bnumber%5D=1"),
            std::string::npos)
      << ordered["links"].dump();
  std::vector<Json> raw = all_pages(contents_path(project_files, "filter[type]=folders"));
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_NE(raw[0]["links"]["next"]["href"].get<std::string>().find("filter%5Btype%5D=folders"),
            std::string::npos);
  emulator.set_config({{"page_size", 10}});
  EXPECT_EQ(names(api.get_json(contents_path(project_files, "filter%5Btype%5D=items"))["data"]),
            (std::vector<std::string>{"Harbour Tower.ifcfed"}));
  EXPECT_EQ(api.get_json(contents_path(project_files,
                                       "filter%5Btype%5D=folders&filter%5Btype%5D=items"))["data"]
                .size(),
            4u);
  EXPECT_EQ(
      api.get_json(contents_path(project_files, "filter%5Btype%5D=folders,items"))["data"].size(),
      4u);
  EXPECT_EQ(api.get("/data/v1/projects/" + kProjectId + "/folders/" + encode(project_files) +
                    "/contents?page%5Blimit%5D=500")
                ->status,
            400);
}

TEST_F(DataTest, HiddenItemsLeaveListingsButStayReadable) {
  std::string architecture =
      named(api.get_json(contents_path(top_folder("Project Files")))["data"], "Architecture")["id"];
  EXPECT_EQ(names(api.get_json(contents_path(architecture))["data"]),
            (std::vector<std::string>{"Archive", "Tower Architecture.ifc", "Façade Études.ifc"}));
  EXPECT_EQ(api.get_json(contents_path(architecture, "includeHidden=true"))["data"].size(), 4u);

  std::string deleted = emulator.item("Old Lobby (deleted).ifc")["id"];
  Json item = api.get_json("/data/v1/projects/" + kProjectId + "/items/" + encode(deleted));
  EXPECT_EQ(item["data"]["attributes"]["hidden"], true);

  std::string facade = emulator.item("Façade Études.ifc")["id"];
  emulator.set_item_hidden(facade);
  EXPECT_EQ(names(api.get_json(contents_path(architecture))["data"]),
            (std::vector<std::string>{"Archive", "Tower Architecture.ifc"}));
  EXPECT_EQ(api.get_json("/data/v1/projects/" + kProjectId + "/items/" +
                         encode(facade))["data"]["attributes"]["hidden"],
            true);
}

TEST_F(DataTest, UnknownIdsAnswer404WithAnErrorDocument) {
  for (const std::string& path : {
           std::string("/project/v1/hubs/b.unknown/projects"),
           "/project/v1/hubs/" + kHubId + "/projects/b.unknown/topFolders",
           "/data/v1/projects/" + kProjectId +
               "/folders/urn%3Aadsk.wipprod%3Afs.folder%3Aco.x/contents",
           "/data/v1/projects/" + kProjectId + "/items/urn%3Aadsk.wipprod%3Adm.lineage%3Ax",
       }) {
    SCOPED_TRACE(path);
    auto res = api.get(path);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(Json::parse(res->body)["errors"][0]["status"], "404");
  }
}

}  // namespace
}  // namespace ferntide::testing
