// The browse dialog's rules without a window: the hub menu, what each mode can pick, the
// filter, the status line, the selection returned, the remembered place and the recent models.
#include "connector/browse_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferntide {
namespace {

EntryRecord item(const std::string& name, const std::string& id = "") {
  EntryRecord entry;
  entry.id = id.empty() ? "urn:" + name : id;
  entry.type = "items";
  entry.display_name = name;
  return entry;
}
EntryRecord folder(const std::string& name) {
  EntryRecord entry;
  entry.id = "urn:folder:" + name;
  entry.type = "folders";
  entry.display_name = name;
  return entry;
}

// A model with hub "h", project "p" (named "Harbour") chosen.
BrowseModel at_project(BrowseMode mode) {
  BrowseModel model(mode);
  model.set_hubs({{"h", "Hub", nullptr, nullptr}});
  EXPECT_TRUE(model.choose_hub(1));
  model.choose_project({"p", "Harbour", nullptr, nullptr});
  return model;
}

TEST(BrowseModel, HubLabelsNameNamesakesByWhatTellsThemApart) {
  const Json account = "hubs:autodesk.bim360:Account";
  const Json team = "hubs:autodesk.core:Hub";
  struct Case {
    const char* what;
    std::vector<HubRecord> hubs;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"unique names stay plain",
       {{"a", "Alpha", account, "US"}, {"b", "Beta", account, "EMEA"}},
       {"Alpha", "Beta"}},
      {"by region",
       {{"a", "Alpha", account, "US"}, {"b", "Alpha", account, "EMEA"}},
       {"Alpha (US)", "Alpha (EMEA)"}},
      {"by kind",
       {{"a", "Alpha", account, "US"}, {"b", "Alpha", team, "US"}},
       {"Alpha (ACC / BIM 360)", "Alpha (Fusion team)"}},
      {"by id when nothing else differs",
       {{"a.1", "Alpha", account, "US"}, {"a.2", "Alpha", account, "US"}, {"c", "Gamma", team, "US"}},
       {"Alpha (a.1)", "Alpha (a.2)", "Gamma"}},
      {"no region given",
       {{"a", "Alpha", account, nullptr}, {"b", "Alpha", account, "EMEA"}},
       {"Alpha", "Alpha (EMEA)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BrowseModel::hub_labels(c.hubs), c.labels);
  }
}

TEST(BrowseModel, ChoosingAHubOrProjectForgetsWhatWasChosenBelowIt) {
  BrowseModel model(BrowseMode::model);
  model.set_hubs({{"a", "Alpha", nullptr, nullptr}, {"b", "Beta", nullptr, nullptr}});
  // The prompt and positions past the end choose nothing.
  for (int index : {0, 3, -1}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(model.choose_hub(index));
    EXPECT_FALSE(model.hub().has_value());
  }
  ASSERT_TRUE(model.choose_hub(2));
  EXPECT_EQ(json_text(model.hub()->id), "b");
  EXPECT_EQ(model.hub_index("b"), 2);
  EXPECT_EQ(model.hub_index("gone"), 0);
  model.choose_project({"p", "Harbour", nullptr, nullptr});
  model.select({item("a.ifc")});
  ASSERT_TRUE(model.can_accept());
  model.choose_project({"q", "Quay", nullptr, nullptr});
  EXPECT_TRUE(model.selected().empty());
  model.select({item("a.ifc")});
  ASSERT_TRUE(model.choose_hub(1));
  EXPECT_FALSE(model.project().has_value());
  EXPECT_TRUE(model.selected().empty());
  EXPECT_FALSE(model.can_accept());
  model.forget_hub();
  EXPECT_FALSE(model.hub().has_value());
}

TEST(BrowseModel, EachModePicksItsOwnKindOfEntry) {
  struct Case {
    BrowseMode mode;
    EntryRecord entry;
    bool pickable;
  };
  const Case cases[] = {
      {BrowseMode::ifcfed, item("Site.IFCFED"), true},
      {BrowseMode::ifcfed, item("a.ifc"), false},
      {BrowseMode::ifcfed, folder("Plans.ifcfed"), false},
      {BrowseMode::model, item("a.ifc"), true},
      {BrowseMode::model, item("B.RDBVIEW"), true},
      {BrowseMode::model, item("b.ifcview"), true},
      {BrowseMode::model, item("c.rdb"), true},
      {BrowseMode::model, item("Site.ifcfed"), false},
      {BrowseMode::model, item("notes.txt"), false},
      {BrowseMode::model, folder("Models"), false},
      {BrowseMode::destination, folder("Models"), true},
      {BrowseMode::destination, item("a.ifc"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BrowseModel::mode_key(c.mode) + std::string(" ") + json_text(c.entry.display_name));
    EXPECT_EQ(BrowseModel(c.mode).can_pick(c.entry), c.pickable);
    // The listing's own filter agrees for items; a destination lists every file.
    const auto filter = BrowseModel(c.mode).extension_filter();
    if (c.mode == BrowseMode::destination) {
      EXPECT_FALSE(filter);
    } else if (c.entry.is_item()) {
      EXPECT_EQ(filter(c.entry), c.pickable);
    }
  }
}

TEST(BrowseModel, EntryKindsAndRowTexts) {
  EXPECT_EQ(BrowseModel::entry_kind(folder("x.ifc")), EntryKind::folder);
  EXPECT_EQ(BrowseModel::entry_kind(item("x.IfcFed")), EntryKind::project_file);
  EXPECT_EQ(BrowseModel::entry_kind(item("x.ifcview")), EntryKind::ifc_model);
  EXPECT_EQ(BrowseModel::entry_kind(item("x.rdb")), EntryKind::rdb_model);
  EXPECT_EQ(BrowseModel::entry_kind(item("x.txt")), EntryKind::file);
  EntryRecord nameless = item("");
  nameless.display_name = nullptr;
  nameless.name = "name.ifc";
  EXPECT_EQ(BrowseModel::row_text(nameless), "name.ifc");
  nameless.name = nullptr;
  EXPECT_EQ(BrowseModel::row_text(nameless), "urn:");
  nameless.id = nullptr;
  EXPECT_EQ(BrowseModel::row_text(nameless), "?");
}

TEST(BrowseModel, TheFilterIsTrimmedAndIgnoresCase) {
  BrowseModel model(BrowseMode::model);
  struct Case {
    const char* filter;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"", "anything.ifc", true},
      {"   ", "anything.ifc", true},
      {"  HARB ", "harbour.ifc", true},
      {"ÉTAGE", "étage 2.ifc", true},
      {"quay", "harbour.ifc", false},
      {"harbour.ifc.", "harbour.ifc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.name);
    model.set_filter(c.filter);
    EXPECT_EQ(model.matches(c.name), c.matches);
  }
  model.set_filter("  HARB ");
  EXPECT_EQ(model.filter(), "HARB");
}

TEST(BrowseModel, TheStatusLineSaysWhatTheSelectionGives) {
  struct Case {
    BrowseMode mode;
    std::vector<EntryRecord> selected;
    const char* status;
  };
  const Case cases[] = {
      {BrowseMode::model, {}, "Project: Harbour. Browse folders and pick a file."},
      {BrowseMode::destination, {}, "Project: Harbour. Browse folders and choose a destination."},
      {BrowseMode::model, {item("a.ifc")}, "1 model selected: a.ifc"},
      {BrowseMode::model, {item("a.ifc"), item("b.rdb")}, "2 models selected"},
      {BrowseMode::model,
       {folder("F"), item("a.ifc"), item("b.rdb"), folder("G")},
       "2 models selected (2 folders left out)"},
      {BrowseMode::model, {folder("F"), item("a.ifc")}, "1 model selected: a.ifc (1 folder left out)"},
      {BrowseMode::model, {folder("Plans")}, "Plans is a folder: open it to pick models."},
      {BrowseMode::ifcfed, {folder("Plans")}, "Plans is a folder: open it to pick a project file."},
      {BrowseMode::model, {item("notes.txt")}, "Nothing here can be chosen."},
      {BrowseMode::ifcfed, {item("Site.ifcfed")}, "Project file selected: Site.ifcfed"},
      {BrowseMode::destination, {folder("Out")}, "Folder selected: Out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    BrowseModel model = at_project(c.mode);
    model.select(c.selected);
    EXPECT_EQ(model.selection_status(), c.status);
  }
}

TEST(BrowseModel, TheListingStatusCountsWhatIsShownAndSaysWhetherMoreIsComing) {
  EXPECT_EQ(BrowseModel::listing_status(200, true), "Loading more\u2026 200 items shown so far.");
  EXPECT_EQ(BrowseModel::listing_status(1, true), "Loading more\u2026 1 item shown so far.");
  EXPECT_EQ(BrowseModel::listing_status(3000, false), "3000 items shown.");
  // While pages arrive the selection keeps its words and the loading is said after them.
  BrowseModel model = at_project(BrowseMode::model);
  EXPECT_EQ(model.paging_status(400), "Loading more\u2026 400 items shown so far.");
  model.select({item("a.ifc")});
  EXPECT_EQ(model.paging_status(400), "1 model selected: a.ifc Loading more\u2026 400 items shown so far.");
}

TEST(BrowseModel, AcceptingGivesThePicksInListOrderAndThePlaceToReopen) {
  BrowseModel model = at_project(BrowseMode::model);
  EXPECT_FALSE(model.accept({"Harbour"}).has_value());
  model.select({item("b.ifc"), folder("F"), item("a.rdb")});
  const std::optional<BrowseSelection> chosen = model.accept({"Harbour", "Models"});
  ASSERT_TRUE(chosen.has_value());
  std::vector<std::string> names;
  for (const EntryRecord& entry : chosen->entries) names.push_back(json_text(entry.display_name));
  EXPECT_EQ(names, (std::vector<std::string>{"b.ifc", "a.rdb"}));
  EXPECT_EQ(json_text(chosen->hub.id), "h");
  EXPECT_EQ(json_text(chosen->project.id), "p");
  EXPECT_EQ(chosen->location, (std::vector<std::string>{"Harbour", "Models"}));
  EXPECT_EQ(model.place({"f1", "f2"}),
            (Json{{"hub_id", "h"}, {"project_id", "p"}, {"folder_ids", {"f1", "f2"}}}));
}

TEST(BrowseModel, RecentModelsAreThisProjectsOfTheModesKindNewestFirst) {
  const std::vector<RecentModel> recent = {
      {"h", "p", "i1", "old.ifc", {"Harbour", "A"}, "2026-12-01T10:00:00Z"},
      {"h", "p", "i2", "new.rdb", {"Harbour"}, "2026-12-17T09:00:00Z"},
      {"h", "p", "i3", "Site.ifcfed", {"Harbour"}, "2026-12-10T09:00:00Z"},
      {"h", "other", "i4", "elsewhere.ifc", {"Quay"}, "2026-12-18T09:00:00Z"},
      {"other", "p", "i5", "other-hub.ifc", {"Harbour"}, "2026-12-18T09:00:00Z"},
  };
  const auto names = [](const std::vector<RecentModel>& models) {
    std::vector<std::string> out;
    for (const RecentModel& model : models) out.push_back(model.name);
    return out;
  };
  EXPECT_EQ(names(at_project(BrowseMode::model).recent_here(recent)),
            (std::vector<std::string>{"new.rdb", "old.ifc"}));
  EXPECT_EQ(names(at_project(BrowseMode::ifcfed).recent_here(recent)),
            (std::vector<std::string>{"Site.ifcfed"}));
  EXPECT_TRUE(at_project(BrowseMode::destination).recent_here(recent).empty());
  EXPECT_TRUE(BrowseModel(BrowseMode::model).recent_here(recent).empty());

  const BrowseModel model = at_project(BrowseMode::model);
  const std::optional<BrowseSelection> chosen = model.accept_recent(recent[0]);
  ASSERT_TRUE(chosen.has_value());
  ASSERT_EQ(chosen->entries.size(), 1u);
  EXPECT_EQ(chosen->entries[0].id, "i1");
  EXPECT_TRUE(chosen->entries[0].is_item());
  EXPECT_EQ(chosen->location, (std::vector<std::string>{"Harbour", "A"}));
  // Another project's model, or one of the wrong kind, is not a choice here.
  EXPECT_FALSE(model.accept_recent(recent[3]).has_value());
  EXPECT_FALSE(model.accept_recent(recent[2]).has_value());
}

}  // namespace
}  // namespace ferntide
