// The window in which the user picks something in the cloud: hub, project, then a folder tree
// that loads one level at a time, giving a project file, model files or a destination folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autodesk/records.h"
#include "common/json.h"
#include "connector/cloud_browser.h"
#include "connector/ui_port.h"
#include "ui/base_dialog.h"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ferntide::ui {

// The model file endings, in the order they are tried.
inline constexpr const char* MODEL_EXTENSIONS[] = {".ifc", ".ifcview", ".rdb", ".rdbview"};

// The text of the placeholder row under a folder that has not been loaded yet.
inline constexpr const char* LOADING_TEXT = "Loading\u2026";

// The dialog binds no keys: Escape does not close it. "Cancel" and the close button decline.
class BrowseDialog : public BaseDialog {
  Q_OBJECT

 public:
  static constexpr const char* SELECT_HUB = "Select hub";

  // Builds the window, hidden; nothing is asked of the cloud yet.
  BrowseDialog(CloudBrowser& cloud, BrowseMode mode);

  // Shows the dialog modally. Returns the selection, or throws picker_cancelled() when the
  // window closes without one. Hubs are loaded before the window shows when a sign-in is stored.
  BrowseSelection run();

  // ---- the operations behind the controls (public so that tests can call them) ----
  void sign_in();
  void hub_changed(const QString& name);
  void project_changed();
  void tree_selection_changed();
  void on_tree_open(QTreeWidgetItem* row);
  void confirm();

  void populate_hubs_silently();
  void fill_hubs(const std::vector<HubRecord>& hubs);
  // Appends a row for `entry` under `parent` (the top level when null); a folder gets a
  // placeholder child, which gives it its expand control.
  QTreeWidgetItem* insert_tree_entry(QTreeWidgetItem* parent, const EntryRecord& entry);

  bool is_valid_selection(const EntryRecord& entry) const;
  std::vector<EntryRecord> valid_entries() const;
  // The test for items in a folder listing; none in the mode "destination".
  CloudBrowser::ExtensionFilter extension_filter() const;

  // The entry behind a folder-list row; none for the placeholder or an unknown row.
  std::optional<EntryRecord> tree_entry(QTreeWidgetItem* row) const;
  // Whether the row is a folder's "Loading…" placeholder.
  bool is_placeholder(QTreeWidgetItem* row) const;

  CloudBrowser& cloud;
  const BrowseMode mode;
  const bool multi_select;

  std::optional<HubRecord> selected_hub;
  std::optional<ProjectRecord> selected_project;
  // The entries behind the selected rows of the folder list, valid or not, in list order.
  std::vector<EntryRecord> selected_entries;
  std::optional<BrowseSelection> result;

  QPushButton* sign_in_button;
  QComboBox* hub_combo;
  QTreeWidget* projects;
  QTreeWidget* tree;
  QLabel* status;
  QPushButton* cancel_button;
  QPushButton* action_button;
  QFrame* projects_frame;
  QFrame* tree_frame;

 private:
  void refresh_action_button();
  void clear_projects();
  void clear_tree();

  // Hub names in menu order, each with the hub last given under that name.
  std::vector<std::pair<QString, HubRecord>> hubs_by_name_;
  std::map<QTreeWidgetItem*, ProjectRecord> project_entries_;
  // A row's entry, or none for a placeholder row.
  std::map<QTreeWidgetItem*, std::optional<EntryRecord>> tree_entries_;
};

// Title, action-button text and status wording of each mode.
QString browse_title(BrowseMode mode);
QString browse_action_text(BrowseMode mode);

}  // namespace ferntide::ui
