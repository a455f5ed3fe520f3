// What the browse dialog knows and decides, apart from how it is drawn: the hubs and the chosen
// hub and project, the filter, which entries can be picked in each mode, what the status line
// says, the place to reopen next time and the models pulled lately. The dialog keeps its rows
// and widgets; every rule about them lives here, so that it is tested without a window.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "autodesk/records.h"
#include "common/json.h"
#include "connector/cloud_browser.h"
#include "connector/recent_models.h"
#include "connector/ui_port.h"

namespace ferntide {

// The model file endings, in the order they are tried.
inline constexpr const char* MODEL_EXTENSIONS[] = {".ifc", ".ifcview", ".rdb", ".rdbview"};

// What the status line says when the filter finds nothing in the folders listed so far.
inline constexpr const char* NO_MATCHES_TEXT = "No matches in the opened folders";

// What an entry is, for its icon.
enum class EntryKind { folder, project_file, ifc_model, rdb_model, file };

class BrowseModel {
 public:
  explicit BrowseModel(BrowseMode mode) : mode_(mode) {}

  BrowseMode mode() const { return mode_; }
  // Several models at once in the mode "model"; one entry otherwise.
  bool multi_select() const { return mode_ == BrowseMode::model; }
  // "ifcfed", "model" or "destination": the key of the mode's remembered place.
  static const char* mode_key(BrowseMode mode);

  // ---- entries ----
  static EntryKind entry_kind(const EntryRecord& entry);
  // The text a row shows for an entry: display name, else name, else id, else "?".
  static std::string row_text(const EntryRecord& entry);
  // The test for items in a folder listing; none in the mode "destination".
  CloudBrowser::ExtensionFilter extension_filter() const;
  // Whether `entry` can be what the dialog returns: a folder as a destination, else an item of
  // the mode's kind.
  bool can_pick(const EntryRecord& entry) const;

  // ---- places ----
  // The menu text of each hub, in order: its name, and where names repeat what tells the hubs
  // apart (their kind, region, and as a last resort their id).
  static std::vector<std::string> hub_labels(const std::vector<HubRecord>& hubs);
  // The hubs of the menu; a hub and project already chosen stand until another is chosen (a
  // reload of the menu leaves the folder list as it is).
  void set_hubs(std::vector<HubRecord> hubs);
  const std::vector<HubRecord>& hubs() const { return hubs_; }
  // The menu's position of the hub with `hub_id` (1 for the first hub; 0 is the prompt), or 0.
  int hub_index(const std::string& hub_id) const;
  // Entry `index` of the hub menu chosen; 0 (the prompt) or out of range changes nothing and
  // returns false. Any choice forgets the project and the selection.
  bool choose_hub(int index);
  void choose_project(const ProjectRecord& project);
  // Back to the hub menu's prompt.
  void forget_hub();
  const std::optional<HubRecord>& hub() const { return hub_; }
  const std::optional<ProjectRecord>& project() const { return project_; }

  // ---- the filter ----
  void set_filter(const std::string& text);
  // The filter as it applies: trimmed.
  const std::string& filter() const { return filter_; }
  // Whether a row named `name` matches the filter by itself: it holds the text, ignoring case.
  bool matches(const std::string& name) const;

  // ---- the selection ----
  // The entries behind the selected rows, choosable or not, in list order.
  void select(std::vector<EntryRecord> entries) { selected_ = std::move(entries); }
  const std::vector<EntryRecord>& selected() const { return selected_; }
  // The selected entries that can be picked, in list order.
  std::vector<EntryRecord> picks() const;
  bool can_accept() const { return project_.has_value() && !picks().empty(); }
  // The status line for the selection, or the project's prompt without one.
  std::string selection_status() const;
  std::string project_prompt() const;
  // The status line while a folder's pages arrive ("Loading more… 200 shown") and once they
  // are all in, with `shown` the rows the list holds.
  static std::string listing_status(std::size_t shown, bool more_coming);
  // While a folder's later pages arrive: the selection's status, when there is one, and that
  // more is loading.
  std::string paging_status(std::size_t shown) const;

  // ---- accepting ----
  // The picks with the hub and project; `location` as the user saw it. None while nothing can
  // be accepted.
  std::optional<BrowseSelection> accept(std::vector<std::string> location) const;
  // The place to reopen: hub, project and `folder_ids` from the top level down.
  Json place(const std::vector<std::string>& folder_ids) const;

  // ---- recent models ----
  // The models of the chosen project among `recent`, newest first; none without a project or
  // outside the mode "model" and "ifcfed" (a destination is a folder). In the mode "ifcfed" only
  // project files, in "model" only models.
  std::vector<RecentModel> recent_here(const std::vector<RecentModel>& recent) const;
  // The text of a recent model's entry in a list: its name, safe to show.
  static std::string recent_label(const RecentModel& model);
  // The selection a recent model stands for, in the chosen hub and project.
  std::optional<BrowseSelection> accept_recent(const RecentModel& model) const;

 private:
  BrowseMode mode_;
  std::vector<HubRecord> hubs_;
  std::optional<HubRecord> hub_;
  std::optional<ProjectRecord> project_;
  std::vector<EntryRecord> selected_;
  std::string filter_;
  std::string filter_key_;
};

}  // namespace ferntide
