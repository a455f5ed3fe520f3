// The browse dialog's layout, its walk from hub to project to folders, and its selection rules.
#include "ui/browse_dialog.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileIconProvider>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "common/diagnostics.h"
#include "common/text.h"
#include "common/error.h"
#include "connector/failure_alert.h"
#include "ui/gui_root.h"
#include "ui/listing_thread.h"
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

// Runs `work` inside a progress window titled `title`; a failure is shown in an alert while
// the window is still open, and the window closes after the alert.
template <class Work>
void with_progress(const char* title, const char* alert_title, Work&& work) {
  auto scope = progress_dialog(title);
  try {
    work(*scope);
  } catch (...) {
    if (auto text = failure_alert_text(std::current_exception())) show_error(alert_title, *text);
  }
}

QTreeWidget* make_list(QWidget* parent, const char* name) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setColumnCount(1);
  list->setHeaderHidden(true);
  // A bar only where the rows outgrow the list; long names are shortened instead of scrolled.
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setFrameShape(QFrame::NoFrame);
  list->setUniformRowHeights(true);
  list->setTextElideMode(Qt::ElideMiddle);
  list->setItemDelegate(new NameDelegate(list));
  // A window made smaller than designed keeps its buttons: the lists give up the height.
  list->setMinimumSize(60, 52);
  return list;
}

// A row that says a listing is under way; it cannot be selected.
QTreeWidgetItem* new_loading_row() {
  auto* row = new QTreeWidgetItem(QStringList{QString::fromUtf8(LOADING_TEXT)});
  row->setFlags(Qt::NoItemFlags);
  QFont italic = QApplication::font();
  italic.setItalic(true);
  row->setFont(0, italic);
  row->setForeground(0, QColor("#7a7f85"));
  return row;
}

// A row whose text may be shortened shows the whole of it as its tooltip.
QTreeWidgetItem* new_name_row(const QString& text) {
  auto* row = new QTreeWidgetItem(QStringList{text});
  row->setToolTip(0, text);
  return row;
}

// `base` with a round badge of `colour` in its lower right corner, at the sizes lists use.
QIcon badged(const QIcon& base, const QColor& colour) {
  QIcon icon;
  for (int size : {16, 20, 24, 32, 48}) {
    QPixmap pixmap = base.pixmap(QSize(size, size));
    if (pixmap.isNull()) continue;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = pixmap.deviceIndependentSize().width();
    const qreal badge = side * 0.5;
    painter.setPen(QPen(QColor(theme::WINDOW), side / 16.0));
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(side - badge, side - badge, badge, badge).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon.isNull() ? base : icon;
}

// The platform theme's icons where it has them, the style's standard ones otherwise.
struct EntryIcons {
  QIcon folder, file, project_file, model;
  EntryIcons() {
    const QFileIconProvider provider;
    folder = provider.icon(QAbstractFileIconProvider::Folder);
    if (folder.isNull()) folder = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    file = provider.icon(QAbstractFileIconProvider::File);
    if (file.isNull()) file = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    project_file = badged(file, QColor(theme::ACCENT));
    model = badged(file, QColor("#2fa572"));
  }
};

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
      multi_select(mode == BrowseMode::model),
      listing_(std::make_unique<ListingThread>(*this)) {
  setObjectName(QStringLiteral("browse_dialog"));
  style_disabled_buttons(*this);
  auto* outer = column_layout(this, 16);

  // 1. Sign-in and the hub menu.
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(8);
  sign_in_button = make_button(QStringLiteral("Sign In"), "sign_in", ButtonStyle::filled, this);
  top->addWidget(sign_in_button);
  hub_combo = new NameComboBox(this);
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
  connect(hub_combo, &QComboBox::activated, this, [this](int index) { hub_changed(index); });
  connect(hub_combo, &QComboBox::currentIndexChanged, this, [this](int index) {
    hub_combo->setToolTip(index > 0 ? hub_combo->itemText(index) : QString());
  });
  connect(projects, &QTreeWidget::itemSelectionChanged, this, [this] { project_changed(); });
  connect(tree, &QTreeWidget::itemSelectionChanged, this, [this] { tree_selection_changed(); });
  connect(tree, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* row) { on_tree_open(row); });
  connect(action_button, &QPushButton::clicked, this, [this] { confirm(); });
  connect(cancel_button, &QPushButton::clicked, this, &BrowseDialog::reject);
}

BrowseDialog::~BrowseDialog() = default;

BrowseSelection BrowseDialog::run() {
  // Reading the stored record is no network call; its failure (no credential store) is the
  // caller's, and the window never shows. The hubs load before any listing can run.
  if (cloud.has_stored_sign_in()) populate_hubs_silently();
  run_modal();
  // The window is gone at once; a listing still under way ends before the caller, who uses
  // the same client, goes on.
  listing_->stop();
  if (!result) throw picker_cancelled();
  return *result;
}

template <class T>
void BrowseDialog::list_in_background(std::function<T()> call, std::function<bool()> current,
                                      std::function<void(T&)> apply,
                                      std::function<void()> failed, const char* alert_title) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  ++listings_pending_;
  listing_->submit(ListingThread::Job{
      current,
      [outcome, call = std::move(call)] {
        try {
          outcome->value = call();
        } catch (...) {
          outcome->failure = std::current_exception();
        }
      },
      [this, outcome, current, apply = std::move(apply), failed = std::move(failed),
       alert_title] {
        --listings_pending_;
        // Left meanwhile: another hub, project or a closed window. Dropped unseen.
        if (closed() || !current()) return;
        if (outcome->value) {
          apply(*outcome->value);
        } else if (outcome->failure) {
          failed();
          if (auto text = failure_alert_text(outcome->failure)) show_error(alert_title, *text);
        }
      }});
}

template <class T>
T BrowseDialog::list_and_wait(std::function<T()> call) {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  listing_->submit(ListingThread::Job{{},
                                      [&] {
                                        try {
                                          value = call();
                                        } catch (...) {
                                          failure = std::current_exception();
                                        }
                                      },
                                      [&done] { done = true; }});
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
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
  // The window takes input during the sign-in; a second press must not start another.
  if (signing_in_) return;
  signing_in_ = true;
  with_progress("Signing in to Autodesk", "Sign In Failed", [this](ProgressContext& window) {
    // The sign-in reports to the window as it goes, so it stays on this thread; the listings
    // wait meanwhile.
    listing_->run_alone([&] {
      cloud.sign_in([&window](const std::string& phase, const std::string& message,
                              std::optional<int> percent) {
        window.report(phase, message, percent, std::nullopt);
      });
    });
    fill_hubs(list_and_wait<std::vector<HubRecord>>([this] { return cloud.list_hubs(); }));
    status->setText(QStringLiteral("Signed in. Select a hub."));
  });
  signing_in_ = false;
}

void BrowseDialog::fill_hubs(const std::vector<HubRecord>& hubs) {
  hubs_ = hubs;
  const std::vector<QString> labels = hub_labels(hubs_);
  hub_combo->clear();
  hub_combo->addItem(QString::fromLatin1(SELECT_HUB));
  for (const QString& label : labels) {
    hub_combo->addItem(label);
    hub_combo->setItemData(hub_combo->count() - 1, label, Qt::ToolTipRole);
  }
  hub_combo->setEnabled(true);
  hub_combo->setCurrentIndex(0);
}

std::vector<QString> BrowseDialog::hub_labels(const std::vector<HubRecord>& hubs) {
  auto kind = [](const HubRecord& hub) {
    const std::string type = is_blank(hub.extension_type) ? "" : json_text(hub.extension_type);
    if (type == "hubs:autodesk.bim360:Account") return std::string("ACC / BIM 360");
    if (type == "hubs:autodesk.core:Hub") return std::string("Fusion team");
    if (type == "hubs:autodesk.a360:PersonalHub") return std::string("personal");
    const auto colon = type.rfind(':');
    return colon == std::string::npos ? type : type.substr(colon + 1);
  };
  // What of each hub may tell it apart from others of its name, in the order it is added.
  using Trait = std::function<std::string(const HubRecord&)>;
  auto text = [](const Json& value) { return is_blank(value) ? std::string() : json_text(value); };
  const Trait traits[] = {kind, [text](const HubRecord& h) { return text(h.region); },
                          [text](const HubRecord& h) { return text(h.id); }};

  std::vector<QString> labels;
  for (const HubRecord& hub : hubs) {
    std::vector<const HubRecord*> namesakes;
    for (const HubRecord& other : hubs) {
      if (json_text(other.name) == json_text(hub.name)) namesakes.push_back(&other);
    }
    QStringList parts;
    // Each trait that differs within the namesakes is added, and the id only when the others
    // leave two hubs alike.
    auto alike = [&](const HubRecord& a, const HubRecord& b, size_t upto) {
      for (size_t t = 0; t < upto; ++t) {
        if (traits[t](a) != traits[t](b)) return false;
      }
      return true;
    };
    for (size_t t = 0; t < std::size(traits) && namesakes.size() > 1; ++t) {
      const bool differs = std::any_of(namesakes.begin(), namesakes.end(), [&](const auto* other) {
        return traits[t](*other) != traits[t](hub);
      });
      const bool needed = t < 2 || std::any_of(namesakes.begin(), namesakes.end(),
                                               [&](const auto* other) {
                                                 return other != &hub && alike(*other, hub, 2);
                                               });
      if (differs && needed && !traits[t](hub).empty()) parts << q(traits[t](hub));
    }
    QString label = q(json_text(hub.name));
    if (!parts.isEmpty()) label += QStringLiteral(" (%1)").arg(parts.join(QStringLiteral(", ")));
    labels.push_back(label);
  }
  return labels;
}

void BrowseDialog::hub_changed(int index) {
  // Entry 0 is the prompt; every hub, whatever its name, has an entry of its own after it.
  if (index <= 0 || static_cast<size_t>(index) > hubs_.size()) return;

  selected_hub = hubs_[static_cast<size_t>(index) - 1];
  selected_project.reset();
  selected_entries.clear();
  clear_projects();
  clear_tree();
  refresh_action_button();

  const HubRecord hub = *selected_hub;
  const std::uint64_t generation = ++project_list_generation_;
  projects->addTopLevelItem(new_loading_row());
  list_in_background<std::vector<ProjectRecord>>(
      [this, id = json_text(hub.id)] { return cloud.list_projects(id); },
      [this, generation] { return project_list_generation_ == generation; },
      [this, hub](std::vector<ProjectRecord>& listed) {
        clear_projects();
        for (const ProjectRecord& project : listed) {
          auto* row = new_name_row(q(json_text(project.name)));
          {
            // The row joins its map before anything can ask for it.
            const QSignalBlocker quiet(projects);
            projects->addTopLevelItem(row);
          }
          project_entries_[row] = project;
        }
        status->setText(QStringLiteral("Hub: %1. Select a project.").arg(q(json_text(hub.name))));
      },
      [this] { clear_projects(); }, "Load Projects Failed");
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

  const std::uint64_t generation = tree_generation_;
  QTreeWidgetItem* loading = new_loading_row();
  tree_entries_[loading] = std::nullopt;
  tree->addTopLevelItem(loading);
  const QString name = q(json_text(selected_project->name));
  list_in_background<std::vector<EntryRecord>>(
      [this, hub = json_text(selected_hub->id), project = json_text(selected_project->id)] {
        return cloud.list_top_folders(hub, project);
      },
      [this, generation] { return tree_generation_ == generation; },
      [this, loading, name](std::vector<EntryRecord>& entries) {
        remove_row(loading);
        for (const EntryRecord& entry : entries) insert_tree_entry(nullptr, entry);
        status->setText(
            mode == BrowseMode::destination
                ? QStringLiteral("Project: %1. Browse folders and choose a destination.").arg(name)
                : QStringLiteral("Project: %1. Browse folders and pick a file.").arg(name));
      },
      [this, loading] { remove_row(loading); }, "Load Project Failed");
}

QTreeWidgetItem* BrowseDialog::insert_tree_entry(QTreeWidgetItem* parent,
                                                 const EntryRecord& entry) {
  auto* row = new_name_row(q(row_text(entry)));
  row->setIcon(0, entry_icon(entry_kind(entry)));
  tree_entries_[row] = entry;
  if (entry.is_folder()) {
    auto* placeholder = new_loading_row();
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
  // Loaded once: only a folder whose sole child is its placeholder asks the service, and
  // only once while its listing runs; the placeholder stays as the "Loading…" row meanwhile.
  if (row->childCount() != 1 || !is_placeholder(row->child(0))) return;
  if (!folders_loading_.insert(row).second) return;

  const std::uint64_t generation = tree_generation_;
  const std::vector<std::string> types = mode == BrowseMode::destination
                                             ? std::vector<std::string>{"folders"}
                                             : std::vector<std::string>{"folders", "items"};
  // Once shown, the placeholder goes: an empty or failed folder shows no children and is not
  // loaded again.
  auto settle = [this, row] {
    folders_loading_.erase(row);
    if (row->childCount() == 1 && is_placeholder(row->child(0))) remove_row(row->child(0));
  };
  list_in_background<std::vector<EntryRecord>>(
      [this, project = json_text(selected_project->id), folder = json_text(entry->id), types,
       filter = extension_filter()] {
        return cloud.list_folder_contents(project, folder, types, filter);
      },
      [this, generation] { return tree_generation_ == generation; },
      [this, row, settle](std::vector<EntryRecord>& entries) {
        settle();
        for (const EntryRecord& child : entries) insert_tree_entry(row, child);
      },
      settle, "Load Folder Failed");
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

EntryKind BrowseDialog::entry_kind(const EntryRecord& entry) {
  if (entry.is_folder()) return EntryKind::folder;
  const std::string name = lower_display_name(entry);
  if (name.ends_with(".ifcfed")) return EntryKind::project_file;
  if (std::any_of(std::begin(MODEL_EXTENSIONS), std::end(MODEL_EXTENSIONS),
                  [&name](const char* ext) { return name.ends_with(ext); })) {
    return EntryKind::model;
  }
  return EntryKind::file;
}

QIcon BrowseDialog::entry_icon(EntryKind kind) {
  static const EntryIcons icons;
  switch (kind) {
    case EntryKind::folder:
      return icons.folder;
    case EntryKind::project_file:
      return icons.project_file;
    case EntryKind::model:
      return icons.model;
    case EntryKind::file:
      break;
  }
  return icons.file;
}

void BrowseDialog::remove_row(QTreeWidgetItem* row) {
  const QSignalBlocker quiet(tree);
  tree_entries_.erase(row);
  folders_loading_.erase(row);
  delete row;  // takes itself out of its parent or the top level
}

void BrowseDialog::clear_projects() {
  const QSignalBlocker quiet(projects);
  projects->clear();
  project_entries_.clear();
}

void BrowseDialog::clear_tree() {
  const QSignalBlocker quiet(tree);
  // What the listings still under way or queued found belongs to the rows now gone.
  ++tree_generation_;
  tree->clear();
  tree_entries_.clear();
  folders_loading_.clear();
}

}  // namespace ferntide::ui
