// A cloud for the browse dialog where no service is needed, as for its pictures: one hub with
// one project, whose folders and files the test gives as a tree. Entries are listed in the
// order given; folder contents pass through the requested types and the extension filter as
// the client's do.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "connector/cloud_browser.h"

namespace ferntide::ui::testing {

class FakeCloud : public CloudBrowser {
 public:
  struct Entry {
    std::string name;
    bool is_folder = false;
    std::vector<Entry> contents;
  };
  static Entry folder(std::string name, std::vector<Entry> contents = {}) {
    return {std::move(name), true, std::move(contents)};
  }
  static Entry file(std::string name) { return {std::move(name), false, {}}; }

  FakeCloud(std::string hub, std::string project, const std::vector<Entry>& top_level)
      : hub_(std::move(hub)), project_(std::move(project)) {
    add("top", top_level);
  }

  bool has_stored_sign_in() override { return true; }
  void sign_in(const SignInProgress&) override {}
  std::vector<HubRecord> list_hubs() override { return {{"hub-1", hub_, nullptr}}; }
  std::vector<ProjectRecord> list_projects(const std::string&) override {
    return {{"project-1", project_, nullptr, nullptr}};
  }
  std::vector<EntryRecord> list_top_folders(const std::string&, const std::string&) override {
    return contents_.at("top");
  }
  std::vector<EntryRecord> list_folder_contents(const std::string&, const std::string& folder_id,
                                                const std::vector<std::string>& object_types,
                                                const ExtensionFilter& extension_filter) override {
    std::vector<EntryRecord> listed;
    for (const EntryRecord& entry : contents_.at(folder_id)) {
      const std::string type = entry.type.get<std::string>();
      if (!object_types.empty() &&
          std::find(object_types.begin(), object_types.end(), type) == object_types.end()) {
        continue;
      }
      if (entry.is_item() && extension_filter && !extension_filter(entry)) continue;
      listed.push_back(entry);
    }
    return listed;
  }

 private:
  void add(const std::string& id, const std::vector<Entry>& entries) {
    std::vector<EntryRecord> listed;
    for (const Entry& entry : entries) {
      const std::string entry_id = id + "/" + entry.name;
      EntryRecord record;
      record.id = entry_id;
      record.type = entry.is_folder ? "folders" : "items";
      record.name = entry.name;
      record.display_name = entry.name;
      record.extension_type = "";
      listed.push_back(std::move(record));
      if (entry.is_folder) add(entry_id, entry.contents);
    }
    contents_[id] = std::move(listed);
  }

  std::string hub_;
  std::string project_;
  // The entries of each folder by its id; "top" holds the project's top level.
  std::map<std::string, std::vector<EntryRecord>> contents_;
};

}  // namespace ferntide::ui::testing
