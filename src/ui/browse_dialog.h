// The window in which the user picks something in the cloud: hub, project, then a folder tree
// that loads one level at a time, giving a project file, model files or a destination folder.
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "autodesk/records.h"
#include "common/json.h"
#include "connector/browse_model.h"
#include "connector/cloud_browser.h"
#include "connector/ui_port.h"
#include "ui/base_dialog.h"

class QFrame;
class QVBoxLayout;
class QIcon;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ferntide::ui {

class ElidedLabel;
class ListingThread;
class NameComboBox;

// The text of the placeholder row under a folder that has not been loaded yet, and of the row
// that stands in a list while its listing runs.
inline constexpr const char* LOADING_TEXT = "Loading\u2026";
// What the hub menu and the status line say while the hubs load.
inline constexpr const char* LOADING_HUBS_TEXT = "Loading hubs\u2026";
// What the status line says when the hubs cannot be listed because the service cannot be
// reached; the button beside the hub menu then reads "Retry".
inline constexpr const char* UNREACHABLE_TEXT =
    "Can't reach Autodesk. Check your internet connection, then choose Retry.";

using ferntide::EntryKind;
using ferntide::NO_MATCHES_TEXT;

// The folder list's columns; all but the name come from the tip version that the listing
// includes. Ctrl+1 to Ctrl+5 sort by them from the keyboard, as a click on a heading does.
enum BrowseColumn {
  NAME_COLUMN,
  VERSION_COLUMN,
  MODIFIED_COLUMN,
  AUTHOR_COLUMN,
  SIZE_COLUMN,
  COLUMN_COUNT
};

// "Cancel", Escape and the close button decline, and end the listing under way at once; Return
// (the action button is the default) and a double click on a choosable row accept. Listings,
// the hubs' among them, run on a thread of their own, so the window shows at once and takes
// input while the service answers; the sign-in runs on the UI thread, alone.
class BrowseDialog : public BaseDialog {
  Q_OBJECT

 public:
  static constexpr const char* SELECT_HUB = "Select hub";

  // Builds the window, hidden; nothing is asked of the cloud yet.
  BrowseDialog(CloudBrowser& cloud, BrowseMode mode);
  ~BrowseDialog() override;

  // Shows the dialog modally. Returns the selection, or throws picker_cancelled() when the
  // window closes without one. When a sign-in is stored the hubs load while the window shows
  // "Loading hubs…", and then the place last accepted in this mode is opened again. Returns only
  // once no listing runs any more: the caller goes on using the client.
  BrowseSelection run();

  // The hubs on this thread, before the window shows (as the tests' starting point), and then
  // the place last accepted; a failure leaves the first state.
  void populate_hubs_silently();
  // The hubs on the listing thread; the same outcome.
  void load_hubs();
  // The entry behind a folder-list row; none for the placeholder or an unknown row.
  std::optional<EntryRecord> tree_entry(QTreeWidgetItem* row) const;
  // Whether the row is a folder's "Loading…" placeholder.
  bool is_placeholder(QTreeWidgetItem* row) const;

  // Whether a listing asked for has not been shown yet (queued, under way, or its result not
  // yet applied), its later pages included.
  bool loading() const { return listings_pending_ > 0; }

  // The chosen hub and project, the selection and the filter as the window shows them.
  const BrowseModel& model() const { return model_; }
  // What the dialog returns once accepted.
  const std::optional<BrowseSelection>& result() const { return result_; }

  static QIcon entry_icon(EntryKind kind);

  CloudBrowser& cloud;

 private:
  // ---- building the window, one part each ----
  void build_hub_row(QVBoxLayout* outer);
  void build_lists(QVBoxLayout* outer);
  void build_folder_list();
  void add_sort_keys();
  void build_buttons(QVBoxLayout* outer);
  void connect_controls();
  void set_tab_order();

  // ---- the operations behind the controls ----
  void sign_in();
  // The hub menu's entry `index` chosen; 0 is "Select hub".
  void hub_changed(int index);
  void project_changed();
  void tree_selection_changed();
  void on_tree_open(QTreeWidgetItem* row);
  void confirm();

  // Folds a folder: what it hides is no longer selected.
  void on_tree_collapsed(QTreeWidgetItem* row);
  // Shows the rows whose name holds the filter text (and the folders on their way).
  void apply_filter();
  // The recent models of the chosen project in a menu under their button, the newest active:
  // Ctrl+R then Return picks it.
  void show_recent_models();
  // The button shows while the chosen project has recent models of the mode's kind.
  void refresh_recent_button();
  // Opens every folder not opened yet; with `opening_all_` set, the folders they hold follow.
  void open_all_folders();
  void fill_hubs(const std::vector<HubRecord>& hubs);
  // A row for `entry`, not yet in the list; a folder gets a placeholder child, which gives it
  // its expand control.
  QTreeWidgetItem* new_tree_row(const EntryRecord& entry);
  // Adds rows for `entries` under `parent` (the top level when null) in one step; the rows the
  // user sees, the selection and the focus stay where they are.
  void append_rows(QTreeWidgetItem* parent, const std::vector<EntryRecord>& entries);
  // A page of `row`'s listing has arrived; `more`: others follow.
  void folder_page_arrived(QTreeWidgetItem* row, const std::vector<EntryRecord>& entries,
                           bool more);


  bool eventFilter(QObject* watched, QEvent* event) override;

  // What the button beside the hub menu offers: a first sign-in; another account while a
  // sign-in is stored (never a second browser sign-in by a stray Return); another try while the
  // service cannot be reached, which is no reason to sign in again.
  enum class SignInOffer { sign_in, switch_account, retry };
  void offer(SignInOffer what);
  // The hubs could not be listed: `failure` tells an unreachable service from a sign-in that
  // is no longer valid.
  void hubs_failed(std::exception_ptr failure);

  void refresh_action_button();
  // The status line for the folder list's selection, or the project's prompt without one.
  void show_selection_status();
  void hubs_arrived(const std::vector<HubRecord>& hubs);
  // The focus on the first control that needs a choice.
  void focus_first_choice();
  // Opening the remembered place goes on as far as the listings have come.
  void continue_restore();
  void give_up_restore(bool back_to_hubs);
  // The names from the project down to `row` (included when `with_row`).
  std::vector<std::string> location_of(QTreeWidgetItem* row, bool with_row) const;
  std::vector<std::string> folder_ids_of(QTreeWidgetItem* row, bool with_row) const;
  void clear_projects();
  void clear_tree();
  void remove_row(QTreeWidgetItem* row);

  // Runs `call` on the listing thread unless `current` has stopped holding by then (a call under
  // way then ends early); back on this thread, while `current` still holds and the window is
  // open, hands its result to `apply`, or its failure to `failed` and then an alert titled
  // `alert_title` (none: no alert).
  template <class T>
  void list_in_background(std::function<T()> call, std::function<bool()> current,
                          std::function<void(T&)> apply, std::function<void()> failed,
                          const char* alert_title);
  // Runs `call` on the listing thread and waits for it, processing events.
  template <class T>
  T list_and_wait(std::function<T()> call);

  BrowseModel model_;
  std::optional<BrowseSelection> result_;

  QPushButton* sign_in_button_ = nullptr;
  NameComboBox* hub_combo_ = nullptr;
  QTreeWidget* projects_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  ElidedLabel* status_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  // Shown while the filter finds nothing in the folders opened so far and some are not opened:
  // opens all the others, and theirs as they arrive, so the filter searches everything.
  QPushButton* open_all_button_ = nullptr;
  QPushButton* action_button_ = nullptr;
  QPushButton* recent_button_ = nullptr;
  QMenu* recent_menu_ = nullptr;
  // The models this machine pulled lately, read when the window is built.
  std::vector<RecentModel> recent_;

  std::map<QTreeWidgetItem*, ProjectRecord> project_entries_;
  // A row's entry, or none for a placeholder row.
  std::map<QTreeWidgetItem*, std::optional<EntryRecord>> tree_entries_;
  // Folders whose listing has been asked for and not yet shown.
  std::set<QTreeWidgetItem*> folders_loading_;

  // A listing's result is applied only while what it was asked for is still shown: choosing a
  // hub starts a new project list, and clearing the folder list a new folder tree. Read by the
  // listing thread to drop a call nobody waits for.
  std::atomic<std::uint64_t> hub_generation_{0};
  std::atomic<std::uint64_t> project_list_generation_{0};
  std::atomic<std::uint64_t> tree_generation_{0};
  // The remembered place still being opened: {"hub_id", "project_id", "folder_ids"}.
  std::optional<Json> restoring_;
  int listings_pending_ = 0;
  bool signing_in_ = false;
  SignInOffer offer_ = SignInOffer::sign_in;
  bool opening_all_ = false;
  std::unique_ptr<ListingThread> listing_;
};

// Title, action-button text and status wording of each mode.
QString browse_title(BrowseMode mode);
QString browse_action_text(BrowseMode mode);

}  // namespace ferntide::ui
