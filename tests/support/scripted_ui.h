// A ConnectorUi for the interactive methods' tests: it answers the browse dialog, the file-name
// prompt and the settings window from a script, and records what it was asked, besides every
// progress window and report as RecordingUi does.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "autodesk/records.h"
#include "connector/cloud_browser.h"
#include "support/recording_ui.h"

namespace ferntide::testing {

// Answers the browse dialog by walking the cloud through the client it is handed, the way a
// user would click: the first hub and project, then folders by name, then the named entries.
class ScriptedUi : public RecordingUi {
 public:
  struct Pick {
    std::vector<std::string> folders;  // from the top level down
    std::vector<std::string> entries;  // names in that folder; empty: the folder itself
  };

  BrowseSelection browse(CloudBrowser& cloud, BrowseMode mode) override {
    modes.push_back(mode);
    windows_at_browse.push_back(windows.size());
    if (!pick) throw picker_cancelled();
    BrowseSelection selection;
    selection.hub = cloud.list_hubs().at(0);
    const std::string hub_id = selection.hub.id.get<std::string>();
    selection.project = cloud.list_projects(hub_id).at(0);
    const std::string project_id = selection.project.id.get<std::string>();
    std::vector<EntryRecord> level = cloud.list_top_folders(hub_id, project_id);
    EntryRecord folder;
    for (const std::string& name : pick->folders) {
      folder = named(level, name);
      level = cloud.list_folder_contents(project_id, folder.id.get<std::string>(), {}, {});
    }
    if (pick->entries.empty()) {
      selection.entries.push_back(folder);
    } else {
      // "Sub/name" walks down from the picked folder first.
      for (const std::string& path : pick->entries) {
        std::vector<EntryRecord> here = level;
        std::string rest = path;
        for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
          here = cloud.list_folder_contents(
              project_id, named(here, rest.substr(0, slash)).id.get<std::string>(), {}, {});
          rest = rest.substr(slash + 1);
        }
        selection.entries.push_back(named(here, rest));
      }
    }
    if (after_pick) after_pick();
    return selection;
  }

  std::optional<std::string> prompt_for_filename(const std::string& title, const std::string& label,
                                                 const std::string& default_text) override {
    prompts.emplace_back(title, label, default_text);
    return prompt_answer;
  }

  void open_settings(SettingsActions&) override { ++settings_opened; }

  static EntryRecord named(const std::vector<EntryRecord>& entries, const std::string& name) {
    for (const EntryRecord& entry : entries) {
      if (entry.display_name == name) return entry;
    }
    throw std::runtime_error("no entry named " + name);
  }

  std::optional<Pick> pick;
  // Runs as the picker closes, before the method goes on.
  std::function<void()> after_pick;
  std::optional<std::string> prompt_answer;
  std::vector<BrowseMode> modes;
  // How many progress windows had opened when each browse began.
  std::vector<std::size_t> windows_at_browse;
  std::vector<std::tuple<std::string, std::string, std::string>> prompts;
  int settings_opened = 0;
};

}  // namespace ferntide::testing
