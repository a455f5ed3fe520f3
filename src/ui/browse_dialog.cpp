// The browse dialog's layout, its walk from hub to project to folders, and its selection rules.
#include "ui/browse_dialog.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "common/diagnostics.h"
#include "common/text.h"
#include "common/error.h"
#include "ui/gui_root.h"
#include "ui/message_dialogs.h"
#include "ui/progress_dialog.h"
#include "ui/widgets.h"

namespace ferntide::ui {

namespace {

// A display name that is not text counts as the empty text.
std::string lower_display_name(const EntryRecord& entry) {
  const Json& name = entry.display_name;
  return name.is_string() ? unicode_lower(name.get<std::string>()) : std::string();
}

// The text a row shows for an entry: display name, else name, else id, else "?".
std::string row_text(const EntryRecord& entry) {
  for (const Json* value : {&entry.display_name, &entry.name, &entry.id}) {
    if (!is_blank(*value)) return json_text(*value);
  }
  return "?";
}

// What an alert shows of a failure: the RpcError's message, or the failure's own text.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RpcError& e) {
    return e.message;
  } catch (const std::exception& e) {
    return failure_message(e);
  } catch (...) {
    return "Unknown failure.";
  }
}

// Runs `work` inside a progress window titled `title`; a failure is shown in an alert while
// the window is still open, and the window closes after the alert.
template <class Work>
void with_progress(const char* title, const char* alert_title, Work&& work) {
  auto scope = progress_dialog(title);
  try {
    work(*scope);
  } catch (...) {
    show_error(alert_title, failure_text(std::current_exception()));
  }
}

QTreeWidget* make_list(QWidget* parent, const char* name) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setColumnCount(1);
  list->setHeaderHidden(true);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setFrameShape(QFrame::NoFrame);
  list->setUniformRowHeights(true);
  return list;
}

// A panel in the frame colour: a heading, and under it the list with its scrollbar.
QFrame* make_panel(QWidget* parent, const char* name, const QString& heading, QTreeWidget* list) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(QString::fromLatin1(name));
  panel->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: %2; border-radius: 6px; }")
                           .arg(QString::fromLatin1(name), QString::fromLatin1(theme::FRAME)));
  // The two panels share the width by their stretch factors alone, whatever they hold.
  panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* label = new QLabel(heading, panel);
  label->setObjectName(QString::fromLatin1(name) + QStringLiteral("_heading"));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setContentsMargins(12, 8, 12, 0);
  label->setStyleSheet(QStringLiteral("background: transparent; font-weight: bold;"));
  layout->addWidget(label);
  auto* inner = new QWidget(panel);
  auto* inner_layout = new QHBoxLayout(inner);
  inner_layout->setContentsMargins(8, 8, 8, 8);
  inner_layout->setSpacing(0);
  list->setParent(inner);
  inner_layout->addWidget(list);
  layout->addWidget(inner, 1);
  return panel;
}

struct ModeTexts {
  const char* title;
  const char* action;
};

ModeTexts mode_texts(BrowseMode mode) {
  switch (mode) {
    case BrowseMode::ifcfed:
      return {"Open Project From Autodesk", "Open"};
    case BrowseMode::model:
      return {"Add Model From Autodesk", "Add"};
    case BrowseMode::destination:
      break;
  }
  return {"Choose Autodesk Destination", "Select"};
}

}  // namespace

QString browse_title(BrowseMode mode) { return QString::fromLatin1(mode_texts(mode).title); }

QString browse_action_text(BrowseMode mode) { return QString::fromLatin1(mode_texts(mode).action); }

BrowseDialog::BrowseDialog(CloudBrowser& cloud, BrowseMode mode)
    : BaseDialog(browse_title(mode), QSize(920, 620)),
      cloud(cloud),
      mode(mode),
      multi_select(mode == BrowseMode::model) {
  setObjectName(QStringLiteral("browse_dialog"));
  style_disabled_buttons(*this);
  auto* outer = column_layout(this, 16);

  // 1. Sign-in and the hub menu.
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(8);
  sign_in_button = make_button(QStringLiteral("Sign In"), "sign_in", ButtonStyle::filled, this);
  top->addWidget(sign_in_button);
  hub_combo = new QComboBox(this);
  hub_combo->setObjectName(QStringLiteral("hub_combo"));
  hub_combo->addItem(QString::fromLatin1(SELECT_HUB));
  hub_combo->setEnabled(false);
  hub_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  top->addWidget(hub_combo, 1);
  outer->addLayout(top);
  outer->addSpacing(12);

  // 2. Projects and folders, 3 : 7.
  projects = make_list(this, "projects");
  projects->setSelectionMode(QAbstractItemView::SingleSelection);
  projects->setRootIsDecorated(false);
  tree = make_list(this, "tree");
  tree->setSelectionMode(multi_select ? QAbstractItemView::ExtendedSelection
                                      : QAbstractItemView::SingleSelection);
  projects_frame = make_panel(this, "projects_frame", QStringLiteral("PROJECTS"), projects);
  tree_frame = make_panel(this, "tree_frame", QStringLiteral("FOLDERS"), tree);
  auto* split = new QHBoxLayout;
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(8);
  split->addWidget(projects_frame, 3);
  split->addWidget(tree_frame, 7);
  outer->addLayout(split, 1);

  // 3. Status line.
  outer->addSpacing(12);
  status = plain_label(QStringLiteral("Sign in to browse Autodesk projects."), "status", this);
  status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  outer->addWidget(status);
  outer->addSpacing(12);

  // 4. Buttons.
  cancel_button = make_button(QStringLiteral("Cancel"), "cancel", ButtonStyle::outlined, this);
  action_button = make_button(browse_action_text(mode), "action", ButtonStyle::filled, this);
  action_button->setEnabled(false);
  outer->addLayout(button_row({cancel_button, action_button}));

  connect(sign_in_button, &QPushButton::clicked, this, [this] { sign_in(); });
  // Every choice counts, also the hub already shown; showing "Select hub" from code does not.
  connect(hub_combo, &QComboBox::activated, this,
          [this](int index) { hub_changed(hub_combo->itemText(index)); });
  connect(projects, &QTreeWidget::itemSelectionChanged, this, [this] { project_changed(); });
  connect(tree, &QTreeWidget::itemSelectionChanged, this, [this] { tree_selection_changed(); });
  connect(tree, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* row) { on_tree_open(row); });
  connect(action_button, &QPushButton::clicked, this, [this] { confirm(); });
  connect(cancel_button, &QPushButton::clicked, this, &BrowseDialog::reject);
}

BrowseSelection BrowseDialog::run() {
  // Reading the stored record is no network call; its failure (no credential store) is the
  // caller's, and the window never shows.
  if (cloud.has_stored_sign_in()) populate_hubs_silently();
  run_modal();
  if (!result) throw picker_cancelled();
  return *result;
}

void BrowseDialog::populate_hubs_silently() {
  try {
    fill_hubs(cloud.list_hubs());
    status->setText(QStringLiteral("Signed in. Select a hub."));
  } catch (...) {
    // A revoked token or no network: the dialog opens as if nobody were signed in.
  }
}

void BrowseDialog::sign_in() {
  with_progress("Signing in to Autodesk", "Sign In Failed", [this](ProgressContext& window) {
    cloud.sign_in([&window](const std::string& phase, const std::string& message,
                            std::optional<int> percent) {
      window.report(phase, message, percent, std::nullopt);
    });
    fill_hubs(cloud.list_hubs());
    status->setText(QStringLiteral("Signed in. Select a hub."));
  });
}

void BrowseDialog::fill_hubs(const std::vector<HubRecord>& hubs) {
  hubs_by_name_.clear();
  for (const HubRecord& hub : hubs) {
    const QString name = q(json_text(hub.name));
    auto same = std::find_if(hubs_by_name_.begin(), hubs_by_name_.end(),
                             [&name](const auto& known) { return known.first == name; });
    if (same != hubs_by_name_.end()) {
      same->second = hub;
    } else {
      hubs_by_name_.emplace_back(name, hub);
    }
  }
  hub_combo->clear();
  hub_combo->addItem(QString::fromLatin1(SELECT_HUB));
  for (const auto& [name, hub] : hubs_by_name_) hub_combo->addItem(name);
  hub_combo->setEnabled(true);
  hub_combo->setCurrentIndex(0);
}

void BrowseDialog::hub_changed(const QString& name) {
  if (name == QLatin1String(SELECT_HUB)) return;
  auto known = std::find_if(hubs_by_name_.begin(), hubs_by_name_.end(),
                            [&name](const auto& hub) { return hub.first == name; });
  if (known == hubs_by_name_.end()) return;

  selected_hub = known->second;
  selected_project.reset();
  selected_entries.clear();
  clear_projects();
  clear_tree();
  refresh_action_button();

  const HubRecord hub = *selected_hub;
  with_progress(
      "Loading Autodesk projects", "Load Projects Failed", [this, &hub](ProgressContext&) {
        const std::vector<ProjectRecord> listed = cloud.list_projects(json_text(hub.id));
        project_entries_.clear();
        for (const ProjectRecord& project : listed) {
          auto* row = new QTreeWidgetItem(QStringList{q(json_text(project.name))});
          {
            // The row joins its map before anything can ask for it.
            const QSignalBlocker quiet(projects);
            projects->addTopLevelItem(row);
          }
          project_entries_[row] = project;
        }
        status->setText(QStringLiteral("Hub: %1. Select a project.").arg(q(json_text(hub.name))));
      });
}

void BrowseDialog::project_changed() {
  const QList<QTreeWidgetItem*> chosen = projects->selectedItems();
  if (chosen.isEmpty() || !selected_hub) return;
  auto known = project_entries_.find(chosen.first());
  if (known == project_entries_.end()) return;

  selected_project = known->second;
  selected_entries.clear();
  refresh_action_button();
  clear_tree();

  const HubRecord hub = *selected_hub;
  const ProjectRecord project = *selected_project;
  with_progress("Loading top folders", "Load Project Failed", [&](ProgressContext&) {
    const std::vector<EntryRecord> entries =
        cloud.list_top_folders(json_text(hub.id), json_text(project.id));
    for (const EntryRecord& entry : entries) insert_tree_entry(nullptr, entry);
    const QString name = q(json_text(project.name));
    status->setText(
        mode == BrowseMode::destination
            ? QStringLiteral("Project: %1. Browse folders and choose a destination.").arg(name)
            : QStringLiteral("Project: %1. Browse folders and pick a file.").arg(name));
  });
}

QTreeWidgetItem* BrowseDialog::insert_tree_entry(QTreeWidgetItem* parent,
                                                 const EntryRecord& entry) {
  auto* row = new QTreeWidgetItem(QStringList{q(row_text(entry))});
  tree_entries_[row] = entry;
  if (entry.is_folder()) {
    auto* placeholder = new QTreeWidgetItem(QStringList{QString::fromUtf8(LOADING_TEXT)});
    tree_entries_[placeholder] = std::nullopt;
    row->addChild(placeholder);
  }
  if (parent != nullptr) {
    parent->addChild(row);
  } else {
    tree->addTopLevelItem(row);
  }
  return row;
}

void BrowseDialog::on_tree_open(QTreeWidgetItem* row) {
  if (row == nullptr) return;
  const std::optional<EntryRecord> entry = tree_entry(row);
  if (!entry || !entry->is_folder() || !selected_project) return;
  // Loaded once: only a folder whose sole child is its placeholder asks the service.
  if (row->childCount() != 1 || !is_placeholder(row->child(0))) return;

  QTreeWidgetItem* placeholder = row->child(0);
  row->removeChild(placeholder);
  tree_entries_.erase(placeholder);
  delete placeholder;

  const ProjectRecord project = *selected_project;
  with_progress("Loading folder contents", "Load Folder Failed", [&](ProgressContext&) {
    const std::vector<std::string> types = mode == BrowseMode::destination
                                               ? std::vector<std::string>{"folders"}
                                               : std::vector<std::string>{"folders", "items"};
    const std::vector<EntryRecord> entries = cloud.list_folder_contents(
        json_text(project.id), json_text(entry->id), types, extension_filter());
    for (const EntryRecord& child : entries) insert_tree_entry(row, child);
  });
}

CloudBrowser::ExtensionFilter BrowseDialog::extension_filter() const {
  switch (mode) {
    case BrowseMode::ifcfed:
      return [](const EntryRecord& entry) {
        return lower_display_name(entry).ends_with(".ifcfed");
      };
    case BrowseMode::model:
      return [](const EntryRecord& entry) {
        const std::string name = lower_display_name(entry);
        return std::any_of(std::begin(MODEL_EXTENSIONS), std::end(MODEL_EXTENSIONS),
                           [&name](const char* ext) { return name.ends_with(ext); });
      };
    case BrowseMode::destination:
      break;
  }
  return {};
}

bool BrowseDialog::is_valid_selection(const EntryRecord& entry) const {
  if (mode == BrowseMode::destination) return entry.is_folder();
  return entry.is_item() && extension_filter()(entry);
}

std::vector<EntryRecord> BrowseDialog::valid_entries() const {
  std::vector<EntryRecord> valid;
  for (const EntryRecord& entry : selected_entries) {
    if (is_valid_selection(entry)) valid.push_back(entry);
  }
  return valid;
}

void BrowseDialog::tree_selection_changed() {
  std::vector<EntryRecord> entries;
  // The iterator walks the rows top to bottom, a folder before its contents.
  for (QTreeWidgetItemIterator it(tree, QTreeWidgetItemIterator::Selected); *it != nullptr; ++it) {
    if (std::optional<EntryRecord> entry = tree_entry(*it)) entries.push_back(std::move(*entry));
  }
  selected_entries = std::move(entries);

  if (selected_entries.size() == 1) {
    const EntryRecord& entry = selected_entries[0];
    const Json& type = entry.type;
    status->setText(
        QStringLiteral("Selected %1: %2")
            .arg(q(is_blank(type) ? std::string("entry") : json_text(type)), q(row_text(entry))));
  } else if (selected_entries.size() > 1) {
    status->setText(QStringLiteral("Selected %1 of %2 items.")
                        .arg(valid_entries().size())
                        .arg(selected_entries.size()));
  }
  refresh_action_button();
}

void BrowseDialog::refresh_action_button() {
  action_button->setEnabled(selected_project.has_value() && !valid_entries().empty());
}

void BrowseDialog::confirm() {
  std::vector<EntryRecord> valid = valid_entries();
  if (!selected_hub || !selected_project || valid.empty()) return;
  result = BrowseSelection{*selected_hub, *selected_project, std::move(valid)};
  accept();
}

std::optional<EntryRecord> BrowseDialog::tree_entry(QTreeWidgetItem* row) const {
  auto it = tree_entries_.find(row);
  if (it == tree_entries_.end()) return std::nullopt;
  return it->second;
}

bool BrowseDialog::is_placeholder(QTreeWidgetItem* row) const {
  auto it = tree_entries_.find(row);
  return it != tree_entries_.end() && !it->second.has_value();
}

void BrowseDialog::clear_projects() {
  const QSignalBlocker quiet(projects);
  projects->clear();
  project_entries_.clear();
}

void BrowseDialog::clear_tree() {
  const QSignalBlocker quiet(tree);
  tree->clear();
  tree_entries_.clear();
}

}  // namespace ferntide::ui
