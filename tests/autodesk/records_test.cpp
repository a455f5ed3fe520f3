// The records built from the service's answers: the builders, their JSON forms and their sort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autodesk/records.h"

namespace ferntide {
namespace {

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

  // Decomposed as macOS writes it, composed as the service keeps it: one name, whose entry's
  // own spelling is the one kept.
  const EntryRecord composed = named("Fa\u00e7ade.ifc", nullptr);
  EXPECT_TRUE(entry_name_matches(composed, "Fac\u0327ade.ifc"));
  EXPECT_TRUE(entry_name_matches(composed, "FAC\u0327ADE.IFC"));
  EXPECT_EQ(entry_own_name(composed, "Fac\u0327ade.ifc"), "Fa\u00e7ade.ifc");
  EXPECT_EQ(entry_own_name(named(nullptr, "Fa\u00e7ade.ifc"), "Fac\u0327ade.ifc"),
            "Fa\u00e7ade.ifc");
  // A name that differs in case as well keeps the name sent, as any case difference does.
  EXPECT_EQ(entry_own_name(composed, "FAC\u0327ADE.IFC"), "FAC\u0327ADE.IFC");
  EXPECT_EQ(entry_own_name(entry, "model.ifc"), "model.ifc");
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

struct RecordCase {
  std::string name;
  Json answer;
  Json expected;
};

TEST(VersionRecords, NewVersionTakesItsFieldsFromData) {
  const std::vector<RecordCase> cases = {
      {"full answer",
       {{"data",
         {{"id", "urn:v?version=4"},
          {"attributes",
           {{"versionNumber", 4},
            {"lastModifiedTime", "2024-05-01T10:00:00.0000000Z"},
            {"lastModifiedUserName", "Owen"}}}}}},
       {{"item_id", "urn:item"},
        {"version_id", "urn:v?version=4"},
        {"display_name", "model.ifc"},
        {"version_number", 4},
        {"last_modified_time_utc", "2024-05-01T10:00:00.0000000Z"},
        {"last_modified_user_name", "Owen"}}},
      // Unlike a new item, a new version without a number reports none.
      {"no attributes",
       {{"data", {{"id", "v2"}}}},
       {{"item_id", "urn:item"},
        {"version_id", "v2"},
        {"display_name", "model.ifc"},
        {"version_number", nullptr},
        {"last_modified_time_utc", nullptr},
        {"last_modified_user_name", nullptr}}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_record_of_new_version(c.answer, "urn:item", "model.ifc").to_json().dump(),
              c.expected.dump());
  }
}

TEST(VersionRecords, NewItemTakesTheFirstIncludedVersionOrTheDefaults) {
  auto record = [](Json version_id, Json number, Json time, Json user) {
    return Json{{"item_id", "urn:new"},           {"version_id", version_id},
                {"display_name", "a.ifc"},        {"version_number", number},
                {"last_modified_time_utc", time}, {"last_modified_user_name", user}};
  };
  const std::vector<RecordCase> cases = {
      {"no included", {{"data", {{"id", "urn:new"}}}}, record("1", 1, nullptr, nullptr)},
      {"included without versions",
       {{"data", {{"id", "urn:new"}}}, {"included", {{{"type", "items"}, {"id", "x"}}}}},
       record("1", 1, nullptr, nullptr)},
      {"first versions element wins",
       {{"data", {{"id", "urn:new"}}},
        {"included",
         {{{"type", "folders"}, {"id", "f"}},
          {{"type", "versions"},
           {"id", "urn:v?version=1"},
           {"attributes",
            {{"versionNumber", 1}, {"lastModifiedTime", "t"}, {"lastModifiedUserName", "u"}}}},
          {{"type", "versions"}, {"id", "later"}}}}},
       record("urn:v?version=1", 1, "t", "u")},
      {"present null number stays null",
       {{"data", {{"id", "urn:new"}}},
        {"included",
         {{{"type", "versions"}, {"id", "v"}, {"attributes", {{"versionNumber", nullptr}}}}}}},
       record("v", nullptr, nullptr, nullptr)},
      {"versions element without id or attributes",
       {{"data", {{"id", "urn:new"}}}, {"included", {{{"type", "versions"}}}}},
       record("1", 1, nullptr, nullptr)},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_record_of_new_item(c.answer, "a.ifc").to_json().dump(), c.expected.dump());
  }
}

TEST(VersionRecords, AnswersWithoutDataIdAreMalformed) {
  const std::vector<Json> answers = {
      Json::object(),
      {{"data", nullptr}},
      {{"data", {{"type", "versions"}}}},
      {{"data", {{"id", "v"}, {"attributes", nullptr}}}},
  };
  for (const Json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    EXPECT_THROW(version_record_of_new_version(answer, "i", "f"), MalformedAnswerError);
  }
  EXPECT_THROW(version_record_of_new_item({{"data", {{"type", "items"}}}}, "f"),
               MalformedAnswerError);
  EXPECT_THROW(version_record_of_new_item(
                   {{"data", {{"id", "i"}}}, {"included", Json::object()}}, "f"),
               MalformedAnswerError);
}

}  // namespace
}  // namespace ferntide
