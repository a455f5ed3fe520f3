// Answer shapes that the emulator can be switched to: version display names without the
// extension, abbreviated create answers, and personal hubs with their own extension types.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api.h"

namespace ferntide::testing {
namespace {

std::string version_path(const std::string& project_id, const std::string& version_id) {
  return "/data/v1/projects/" + project_id + "/versions/" + encode(version_id);
}

const Json& with_id(const Json& resources, const std::string& id) {
  for (const Json& resource : resources) {
    if (resource["id"] == id) return resource;
  }
  throw std::runtime_error("no resource " + id);
}

class ShapesTest : public ::testing::Test {
 protected:
  void SetUp() override { api.token = emulator.issue_token()["access_token"]; }

  EmulatorProcess emulator;
  Api api{emulator};
};

TEST_F(ShapesTest, VersionsShowTheirNameOrItsStemWhereverTheyAppear) {
  const Json item = emulator.item("Tower Structure.ifc");
  const std::string version_id = item["versions"][0]["id"];
  const std::string item_path = "/data/v1/projects/" + kProjectId + "/items/" + encode(item["id"]);
  const std::string contents =
      "/data/v1/projects/" + kProjectId + "/folders/" + encode(item["folder_id"]) + "/contents";
  const std::pair<std::string, std::string> modes[] = {{"name", "Tower Structure.ifc"},
                                                       {"stem", "Tower Structure"}};
  for (const auto& [mode, shown] : modes) {
    SCOPED_TRACE(mode);
    emulator.set_config({{"version_display_names", mode}});
    const Json doc = api.get_json(item_path);
    EXPECT_EQ(doc["data"]["attributes"]["displayName"], "Tower Structure.ifc");
    EXPECT_EQ(doc["included"][0]["attributes"]["displayName"], shown);
    EXPECT_EQ(doc["included"][0]["attributes"]["name"], "Tower Structure.ifc");
    const Json version = api.get_json(version_path(kProjectId, version_id));
    EXPECT_EQ(version["data"]["id"], version_id);
    EXPECT_EQ(version["data"]["attributes"]["displayName"], shown);
    EXPECT_EQ(version["data"]["attributes"]["versionNumber"], 1);
    const Json listing = api.get_json(contents);
    EXPECT_EQ(with_id(listing["included"], version_id)["attributes"]["displayName"], shown);
  }
  auto refused = api.get(version_path(kProjectId, "urn:adsk.wipprod:fs.file:vf.none?version=1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_THROW(emulator.set_config({{"version_display_names", "short"}}), std::runtime_error);
}

TEST_F(ShapesTest, AbbreviatedCreateAnswersCarryOnlyTheIdsAndTheVersionReadsBackInFull) {
  emulator.set_config({{"create_answers", "abbreviated"}});
  const std::string folder = emulator.item("Tower Structure.ifc")["folder_id"];
  const Json abbreviated = {{"extension", Json::object()}};

  auto created = api.post_document(
      "/data/v1/projects/" + kProjectId + "/items",
      item_document(folder, "Cores.ifc", upload_object(api, folder, "Cores.ifc", {"cores"})));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const Json item_answer = Json::parse(created->body);
  EXPECT_EQ(item_answer["data"]["attributes"], abbreviated);
  const std::string item_id = item_answer["data"]["id"];
  const std::string first = item_answer["included"][0]["id"];
  EXPECT_EQ(item_answer["included"][0]["attributes"], abbreviated);
  EXPECT_EQ(item_answer["data"]["relationships"]["tip"]["data"]["id"], first);
  const Json first_read = api.get_json(version_path(kProjectId, first));
  EXPECT_EQ(first_read["data"]["attributes"]["versionNumber"], 1);
  EXPECT_EQ(first_read["data"]["attributes"]["name"], "Cores.ifc");

  auto next = api.post_document(
      "/data/v1/projects/" + kProjectId + "/versions",
      version_document(item_id, "Cores.ifc", upload_object(api, folder, "Cores.ifc", {"v2"})));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->status, 201) << next->body;
  const Json version_answer = Json::parse(next->body);
  EXPECT_EQ(version_answer["data"]["attributes"], abbreviated);
  const std::string second = version_answer["data"]["id"];
  EXPECT_EQ(version_answer["included"][0]["relationships"]["tip"]["data"]["id"], second);
  const Json second_read = api.get_json(version_path(kProjectId, second));
  EXPECT_EQ(second_read["data"]["attributes"]["versionNumber"], 2);
  EXPECT_EQ(second_read["data"]["attributes"]["lastModifiedUserName"], "Ada Lovelace");
}

// A personal hub as the documented upload walkthrough shows it: "a." ids and core types.
class PersonalHubTest : public ::testing::Test {
 protected:
  static EmulatorProcess::Options options(const TempDir& dir) {
    const Json seed = {
        {"hubs",
         {{{"name", "My Hub"},
           {"extension_type", "hubs:autodesk.core:Hub"},
           {"projects",
            {{{"name", "Sketches"},
              {"folders",
               {{{"name", "Files"},
                 {"items", {{{"name", "Plan.ifc"}, {"versions", {{{"text", "v1"}}}}}}}}}}}}}}}}};
    write_file(dir.path() / "seed.json", seed.dump());
    EmulatorProcess::Options o;
    o.seed = dir.path() / "seed.json";
    return o;
  }

  void SetUp() override {
    api.token = emulator.issue_token()["access_token"];
    const Json plan = emulator.item("Plan.ifc");
    project_id = plan["project_id"];
    folder_id = plan["folder_id"];
    item_id = plan["id"];
  }

  TempDir dir;
  EmulatorProcess emulator{options(dir)};
  Api api{emulator};
  std::string project_id, folder_id, item_id;
};

TEST_F(PersonalHubTest, ShowsCoreTypesAndRefusesBim360Ones) {
  const Json hub = api.get_json("/project/v1/hubs")["data"][0];
  EXPECT_TRUE(hub["id"].get<std::string>().starts_with("a.")) << hub["id"];
  EXPECT_EQ(hub["attributes"]["extension"]["type"], "hubs:autodesk.core:Hub");
  const Json project =
      api.get_json("/project/v1/hubs/" + hub["id"].get<std::string>() + "/projects")["data"][0];
  EXPECT_TRUE(project["id"].get<std::string>().starts_with("a.")) << project["id"];
  EXPECT_EQ(project["attributes"]["extension"]["type"], "projects:autodesk.core:Project");
  const Json item = api.get_json("/data/v1/projects/" + project_id + "/items/" + encode(item_id));
  EXPECT_EQ(item["data"]["attributes"]["extension"]["type"], "items:autodesk.core:File");
  EXPECT_EQ(item["included"][0]["attributes"]["extension"]["type"], "versions:autodesk.core:File");

  const std::string storage = upload_object(api, folder_id, "Plan.ifc", {"v2"}, project_id);
  struct Create {
    std::string what, path;
    Json document;
    int status;
  };
  const std::vector<Create> creates = {
      {"bim360 item", "/items", item_document(folder_id, "New.ifc", storage), 400},
      {"bim360 version", "/versions", version_document(item_id, "Plan.ifc", storage), 400},
      {"core version", "/versions", version_document(item_id, "Plan.ifc", storage, "autodesk.core"),
       201},
      {"core item", "/items", item_document(folder_id, "New.ifc", storage, "autodesk.core"), 201},
  };
  for (const Create& c : creates) {
    SCOPED_TRACE(c.what);
    auto res = api.post_document("/data/v1/projects/" + project_id + c.path, c.document);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status != 400) continue;
    const Json error = Json::parse(res->body)["errors"][0];
    EXPECT_EQ(error["status"], "400");
    EXPECT_EQ(error["code"], "BAD_INPUT");
    EXPECT_NE(error["detail"].get<std::string>().find(":autodesk.bim360:File"), std::string::npos);
  }
  EXPECT_EQ(emulator.item("Plan.ifc")["versions"].size(), 2u);
  EXPECT_EQ(emulator.item("New.ifc")["versions"].size(), 1u);
}

}  // namespace
}  // namespace ferntide::testing
