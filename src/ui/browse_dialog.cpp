// The browse dialog's layout, its walk from hub to project to folders, and its selection rules.
#include "ui/browse_dialog.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileIconProvider>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QDateTime>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMetaObject>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "common/file_names.h"
#include "common/diagnostics.h"
#include "common/escape_controls.h"
#include "common/text.h"
#include "common/error.h"
#include "ui/gui_root.h"
#include "ui/listing_thread.h"
#include "connector/failure_alert.h"
#include "ui/message_dialogs.h"
#include "ui/progress_dialog.h"
#include "ui/widgets.h"

namespace ferntide::ui {

namespace {

// The text a row shows for an entry.
std::string row_text(const EntryRecord& entry) { return BrowseModel::row_text(entry); }

// Runs `work` inside a progress window titled `title`; a failure is shown in an alert while
// the window is still open, and the window closes after the alert.
template <class Work>
void with_progress(const char* title, const char* alert_title, Work&& work) {
  auto scope = progress_dialog(title);
  try {
    work(*scope);
  } catch (...) {
    show_failure(alert_title, std::current_exception());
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

// The sort keys of a folder-list row, per column, in Qt::UserRole; whether it is a folder in
// the name column's next role.
constexpr int kSortRole = Qt::UserRole;
constexpr int kFolderRole = Qt::UserRole + 1;

// Rows sort by the key of the column: names ignoring case, versions and sizes as numbers, dates
// as their ISO text; a row without a key after those with one. Folders come first in either
// order of every column.
class EntryRow : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;

  bool operator<(const QTreeWidgetItem& other) const override {
    const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    const bool folder = data(NAME_COLUMN, kFolderRole).toBool();
    const bool other_folder = other.data(NAME_COLUMN, kFolderRole).toBool();
    if (folder != other_folder) {
      // A descending sort reverses this comparison: the folder must then be the greater.
      const bool descending = treeWidget() != nullptr &&
                              treeWidget()->header()->sortIndicatorOrder() == Qt::DescendingOrder;
      return descending ? other_folder : folder;
    }
    const QVariant mine = data(column, kSortRole), theirs = other.data(column, kSortRole);
    if (!mine.isValid() || !theirs.isValid()) {
      if (mine.isValid() != theirs.isValid()) return mine.isValid();
      return QString::compare(text(0), other.text(0), Qt::CaseInsensitive) < 0;
    }
    if (mine.typeId() == QMetaType::QString) {
      const int order =
          QString::compare(mine.toString(), theirs.toString(), Qt::CaseInsensitive);
      if (order != 0 || column != NAME_COLUMN) return order < 0;
      return false;
    }
    return mine.toDouble() < theirs.toDouble();
  }
};

// A row that says a listing is under way; it cannot be selected.
QTreeWidgetItem* new_loading_row(const QString& text = QString::fromUtf8(LOADING_TEXT)) {
  auto* row = new EntryRow(QStringList{text});
  row->setFlags(Qt::NoItemFlags);
  QFont italic = QApplication::font();
  italic.setItalic(true);
  row->setFont(0, italic);
  row->setForeground(0, QColor(theme::QUIET_TEXT));
  return row;
}

// A row whose text may be shortened shows the whole of it as its tooltip.
QTreeWidgetItem* new_name_row(const QString& text) {
  auto* row = new EntryRow(QStringList{text});
  row->setToolTip(0, text);
  row->setData(NAME_COLUMN, kSortRole, text);
  return row;
}

// The tip's columns: "v3", the local date and time, who made the version, the size in the unit
// it is counted in (KiB, MiB: 1024 bytes each step).
void fill_tip_columns(QTreeWidgetItem* row, const EntryRecord& entry) {
  if (entry.version_number.is_number()) {
    const double number = entry.version_number.get<double>();
    row->setText(VERSION_COLUMN, QStringLiteral("v%1").arg(number, 0, 'f', 0));
    row->setData(VERSION_COLUMN, kSortRole, number);
  }
  if (entry.last_modified_time_utc.is_string()) {
    const QString stamp = q(entry.last_modified_time_utc.get<std::string>());
    const QDateTime when = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    const QString text =
        when.isValid() ? when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : stamp;
    row->setText(MODIFIED_COLUMN, text);
    row->setToolTip(MODIFIED_COLUMN, text);
    row->setData(MODIFIED_COLUMN, kSortRole,
                 when.isValid() ? when.toUTC().toString(Qt::ISODateWithMs) : stamp);
  }
  if (entry.last_modified_user_name.is_string() &&
      !entry.last_modified_user_name.get<std::string>().empty()) {
    const QString author = q(entry.last_modified_user_name.get<std::string>());
    row->setText(AUTHOR_COLUMN, author);
    row->setToolTip(AUTHOR_COLUMN, author);
    row->setData(AUTHOR_COLUMN, kSortRole, author);
  }
  if (entry.storage_size.is_number()) {
    const double bytes = entry.storage_size.get<double>();
    row->setText(SIZE_COLUMN, QLocale().formattedDataSize(static_cast<qint64>(bytes), 1,
                                                          QLocale::DataSizeIecFormat));
    row->setData(SIZE_COLUMN, kSortRole, bytes);
  }
  row->setTextAlignment(VERSION_COLUMN, Qt::AlignRight | Qt::AlignVCenter);
  row->setTextAlignment(SIZE_COLUMN, Qt::AlignRight | Qt::AlignVCenter);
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

// The platform theme's icons where it has them, the style's standard ones otherwise; the kinds
// of file the connector opens each wear a badge of their own colour.
struct EntryIcons {
  QIcon folder, file, project_file, ifc_model, rdb_model;
  EntryIcons() {
    const QFileIconProvider provider;
    folder = provider.icon(QAbstractFileIconProvider::Folder);
    if (folder.isNull()) folder = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    file = provider.icon(QAbstractFileIconProvider::File);
    if (file.isNull()) file = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    project_file = badged(file, QColor(theme::ACCENT));
    ifc_model = badged(file, QColor("#2fa572"));
    rdb_model = badged(file, QColor("#f59e0b"));
  }
};

// A panel in the frame colour: a heading, and under it `above` (when given) and the list with
// its scrollbar.
QFrame* make_panel(QWidget* parent, const char* name, const QString& heading, QTreeWidget* list,
                   QWidget* above = nullptr) {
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
  auto* inner_layout = new QVBoxLayout(inner);
  inner_layout->setContentsMargins(8, 8, 8, 8);
  inner_layout->setSpacing(6);
  if (above != nullptr) {
    above->setParent(inner);
    inner_layout->addWidget(above);
  }
  list->setParent(inner);
  inner_layout->addWidget(list, 1);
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
      model_(mode),
      recent_(cloud.recent_models()),
      listing_(std::make_unique<ListingThread>(*this)) {
  setObjectName(QStringLiteral("browse_dialog"));
  style_disabled_buttons(*this);
  auto* outer = column_layout(this, 16);
  build_hub_row(outer);
  outer->addSpacing(12);
  build_lists(outer);
  outer->addSpacing(12);
  status_ = new ElidedLabel(QStringLiteral("Sign in to browse Autodesk projects."), "status", this);
  outer->addWidget(status_);
  outer->addSpacing(12);
  build_buttons(outer);
  connect_controls();
  set_tab_order();
  // The listing under way ends early once nobody waits for it: the window closed, or the user
  // moved on to another hub, project or folder list.
  cloud.stop_listings_when([listing = listing_.get()] { return listing->abandoned(); });
  focus_first_choice();
}

void BrowseDialog::build_hub_row(QVBoxLayout* outer) {
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(8);
  sign_in_button_ = make_button(QStringLiteral("Sign In"), "sign_in", ButtonStyle::filled, this);
  top->addWidget(sign_in_button_);
  hub_combo_ = new NameComboBox(this);
  hub_combo_->setObjectName(QStringLiteral("hub_combo"));
  hub_combo_->addItem(QString::fromLatin1(SELECT_HUB));
  hub_combo_->setEnabled(false);
  hub_combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  top->addWidget(hub_combo_, 1);
  recent_button_ =
      make_button(QStringLiteral("Recent Models"), "recent", ButtonStyle::outlined, this);
  recent_button_->setToolTip(QStringLiteral("Models pulled lately in this project (%1)")
                                 .arg(QKeySequence(Qt::CTRL | Qt::Key_R)
                                          .toString(QKeySequence::NativeText)));
  recent_button_->hide();
  top->addWidget(recent_button_);
  recent_menu_ = new QMenu(this);
  recent_menu_->setObjectName(QStringLiteral("recent_menu"));
  outer->addLayout(top);
}

void BrowseDialog::build_lists(QVBoxLayout* outer) {
  // Projects and folders, 3 : 7; the filter above the folders.
  projects_ = make_list(this, "projects");
  projects_->setSelectionMode(QAbstractItemView::SingleSelection);
  projects_->setRootIsDecorated(false);
  build_folder_list();
  filter_ = new QLineEdit(this);
  filter_->setObjectName(QStringLiteral("filter"));
  filter_->setPlaceholderText(QStringLiteral("Filter by name"));
  filter_->setClearButtonEnabled(true);
  auto* split = new QHBoxLayout;
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(8);
  split->addWidget(make_panel(this, "projects_frame", QStringLiteral("PROJECTS"), projects_), 3);
  split->addWidget(make_panel(this, "tree_frame", QStringLiteral("FOLDERS"), tree_, filter_), 7);
  outer->addLayout(split, 1);
}

void BrowseDialog::build_folder_list() {
  tree_ = make_list(this, "tree");
  tree_->setSelectionMode(model_.multi_select() ? QAbstractItemView::ExtendedSelection
                                                : QAbstractItemView::SingleSelection);
  tree_->setColumnCount(COLUMN_COUNT);
  tree_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Version"),
                          QStringLiteral("Last modified"), QStringLiteral("Modified by"),
                          QStringLiteral("Size")});
  tree_->setHeaderHidden(false);
  QHeaderView* header = tree_->header();
  header->setObjectName(QStringLiteral("tree_header"));
  header->setStretchLastSection(false);
  header->setSectionResizeMode(NAME_COLUMN, QHeaderView::Stretch);
  // The name keeps most of the width; the date and time fit whole, a long author's name is
  // shortened, whole in its tooltip.
  const int cell_margin = 16;
  header->resizeSection(VERSION_COLUMN, 48);
  header->resizeSection(
      MODIFIED_COLUMN,
      fontMetrics().horizontalAdvance(QStringLiteral("8888-88-88 88:88")) + cell_margin);
  header->resizeSection(AUTHOR_COLUMN, 96);
  header->resizeSection(
      SIZE_COLUMN, fontMetrics().horizontalAdvance(QStringLiteral("888.8 MiB")) + cell_margin);
  tree_->setSortingEnabled(true);
  tree_->sortByColumn(NAME_COLUMN, Qt::AscendingOrder);
  add_sort_keys();
  // In the mode "destination" a double click picks the folder; its arrow opens it.
  tree_->setExpandsOnDoubleClick(model_.mode() != BrowseMode::destination);
}

void BrowseDialog::add_sort_keys() {
  // Sorting from the keyboard: Ctrl+1 to Ctrl+5 as a click on the column's heading, again for
  // the other order.
  for (int column = 0; column < COLUMN_COUNT; ++column) {
    const QKeySequence keys(QStringLiteral("Ctrl+%1").arg(column + 1));
    auto* sort = new QShortcut(keys, this);
    connect(sort, &QShortcut::activated, this, [this, column] {
      const bool again = tree_->header()->sortIndicatorSection() == column;
      const Qt::SortOrder order =
          again && tree_->header()->sortIndicatorOrder() == Qt::AscendingOrder
              ? Qt::DescendingOrder
              : Qt::AscendingOrder;
      tree_->sortByColumn(column, order);
    });
    tree_->headerItem()->setToolTip(
        column, QStringLiteral("Sort by this column: click, or press %1")
                    .arg(keys.toString(QKeySequence::NativeText)));
  }
}

void BrowseDialog::build_buttons(QVBoxLayout* outer) {
  // The action is the default button: Return accepts, wherever the focus is but on another
  // button, which Return then presses.
  cancel_button_ = make_button(QStringLiteral("Cancel"), "cancel", ButtonStyle::outlined, this);
  action_button_ =
      make_button(browse_action_text(model_.mode()), "action", ButtonStyle::filled, this);
  action_button_->setEnabled(false);
  action_button_->setDefault(true);
  set_return_action(action_button_);
  open_all_button_ = make_button(QStringLiteral("Open All Folders"), "open_all",
                                 ButtonStyle::outlined, this);
  open_all_button_->hide();
  outer->addLayout(button_row({cancel_button_, action_button_}, open_all_button_));
}

void BrowseDialog::connect_controls() {
  connect(sign_in_button_, &QPushButton::clicked, this, [this] { sign_in(); });
  // Every choice counts, also the hub already shown; showing "Select hub" from code does not.
  connect(hub_combo_, &QComboBox::activated, this, [this](int index) {
    restoring_.reset();
    hub_changed(index);
  });
  connect(hub_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
    hub_combo_->setToolTip(index > 0 ? hub_combo_->itemText(index) : QString());
  });
  connect(projects_, &QTreeWidget::itemSelectionChanged, this, [this] { project_changed(); });
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { tree_selection_changed(); });
  connect(tree_, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* row) { on_tree_open(row); });
  connect(tree_, &QTreeWidget::itemCollapsed, this,
          [this](QTreeWidgetItem* row) { on_tree_collapsed(row); });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row, int) {
    const std::optional<EntryRecord> entry = tree_entry(row);
    if (!entry || !model_.can_pick(*entry)) return;
    // A row outside the selection becomes the selection; one inside it accepts all of it.
    if (!row->isSelected()) tree_->setCurrentItem(row);
    confirm();
  });
  connect(filter_, &QLineEdit::textChanged, this, [this] { apply_filter(); });
  connect(action_button_, &QPushButton::clicked, this, [this] { confirm(); });
  connect(open_all_button_, &QPushButton::clicked, this, [this] { open_all_folders(); });
  connect(cancel_button_, &QPushButton::clicked, this, &BrowseDialog::reject);
  connect(recent_button_, &QPushButton::clicked, this, [this] { show_recent_models(); });
  auto* recent_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
  connect(recent_key, &QShortcut::activated, this, [this] { show_recent_models(); });
  projects_->installEventFilter(this);
  tree_->installEventFilter(this);
}

void BrowseDialog::set_tab_order() {
  // Tab walks the window as it reads: the menu, the projects, the filter, the folders, the
  // buttons.
  setTabOrder(sign_in_button_, hub_combo_);
  setTabOrder(hub_combo_, projects_);
  setTabOrder(projects_, filter_);
  setTabOrder(filter_, tree_);
  setTabOrder(tree_, cancel_button_);
  setTabOrder(cancel_button_, action_button_);
}

BrowseDialog::~BrowseDialog() {
  // The client goes on without this dialog's stop.
  listing_->stop();
  cloud.stop_listings_when({});
}

BrowseSelection BrowseDialog::run() {
  // Reading the stored record is no network call; its failure (no credential store) is the
  // caller's, and the window never shows.
  if (cloud.has_stored_sign_in()) {
    offer(SignInOffer::switch_account);
    load_hubs();
    focus_first_choice();
  }
  run_modal();
  // The window is gone at once; the listing under way ends early, before the caller, who uses
  // the same client, goes on.
  listing_->stop();
  cloud.stop_listings_when({});
  if (!result_) throw picker_cancelled();
  return *result_;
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
          if (alert_title != nullptr) {
            show_failure(alert_title, outcome->failure);
          }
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
    hubs_arrived(cloud.list_hubs());
  } catch (...) {
    hubs_failed(std::current_exception());
  }
}

void BrowseDialog::load_hubs() {
  const std::uint64_t generation = ++hub_generation_;
  hub_combo_->clear();
  hub_combo_->addItem(QString::fromUtf8(LOADING_HUBS_TEXT));
  hub_combo_->setEnabled(false);
  status_->setText(QString::fromUtf8(LOADING_HUBS_TEXT));
  // The failure reaches this thread with the listing's end, after the call that set it.
  auto failure = std::make_shared<std::exception_ptr>();
  list_in_background<std::vector<HubRecord>>(
      [this, failure] {
        try {
          return cloud.list_hubs();
        } catch (...) {
          *failure = std::current_exception();
          throw;
        }
      },
      [this, generation] { return hub_generation_ == generation; },
      [this](std::vector<HubRecord>& hubs) { hubs_arrived(hubs); },
      // Quiet: the status line and the button say what to do.
      [this, failure] { hubs_failed(*failure); }, nullptr);
}

void BrowseDialog::hubs_arrived(const std::vector<HubRecord>& hubs) {
  offer(SignInOffer::switch_account);
  fill_hubs(hubs);
  status_->setText(QStringLiteral("Signed in. Select a hub."));
  restoring_ = cloud.last_place(BrowseModel::mode_key(model_.mode()));
  if (restoring_) {
    const int index = model_.hub_index(json_text(restoring_->at("hub_id")));
    if (index == 0) {
      give_up_restore(/*back_to_hubs=*/false);
    } else {
      hub_combo_->setCurrentIndex(index);
      hub_changed(index);
    }
  }
  focus_first_choice();
}

void BrowseDialog::hubs_failed(std::exception_ptr failure) {
  hub_combo_->clear();
  hub_combo_->addItem(QString::fromLatin1(SELECT_HUB));
  hub_combo_->setEnabled(false);
  const FailureKind kind = failure ? failure_kind(failure) : FailureKind::other;
  if (kind == FailureKind::no_connection || kind == FailureKind::service_unavailable) {
    // The stored sign-in may be fine: a new one would not help.
    offer(SignInOffer::retry);
    status_->setText(QString::fromUtf8(UNREACHABLE_TEXT));
  } else {
    // A revoked or expired sign-in: the dialog opens as if nobody were signed in.
    offer(SignInOffer::sign_in);
    status_->setText(QStringLiteral("Sign in to browse Autodesk projects."));
  }
  focus_first_choice();
}

void BrowseDialog::offer(SignInOffer what) {
  offer_ = what;
  switch (what) {
    case SignInOffer::sign_in:
      sign_in_button_->setText(QStringLiteral("Sign In"));
      break;
    case SignInOffer::switch_account:
      sign_in_button_->setText(QStringLiteral("Switch Account"));
      break;
    case SignInOffer::retry:
      sign_in_button_->setText(QStringLiteral("Retry"));
      break;
  }
}

void BrowseDialog::sign_in() {
  // The window takes input during the sign-in; a second press must not start another.
  if (signing_in_) return;
  if (offer_ == SignInOffer::retry) {
    load_hubs();
    return;
  }
  signing_in_ = true;
  // A silent hub load still under way is overtaken.
  ++hub_generation_;
  restoring_.reset();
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
    offer(SignInOffer::switch_account);
    status_->setText(QStringLiteral("Signed in. Select a hub."));
  });
  signing_in_ = false;
  focus_first_choice();
}

void BrowseDialog::fill_hubs(const std::vector<HubRecord>& hubs) {
  model_.set_hubs(hubs);
  hub_combo_->clear();
  hub_combo_->addItem(QString::fromLatin1(SELECT_HUB));
  for (const std::string& text : BrowseModel::hub_labels(model_.hubs())) {
    const QString label = q(text);
    hub_combo_->addItem(label);
    hub_combo_->setItemData(hub_combo_->count() - 1, label, Qt::ToolTipRole);
  }
  hub_combo_->setEnabled(true);
  hub_combo_->setCurrentIndex(0);
}

void BrowseDialog::focus_first_choice() {
  // With a sign-in stored the button switches accounts, which nobody should start by a Return
  // meant for the list: the focus waits on the first list instead.
  QWidget* first = offer_ == SignInOffer::switch_account ? static_cast<QWidget*>(projects_)
                                                         : sign_in_button_;
  if (tree_->topLevelItemCount() > 0 && model_.project()) {
    first = tree_;
  } else if (model_.hub() && projects_->topLevelItemCount() > 0 && !model_.project()) {
    first = projects_;
  } else if (hub_combo_->isEnabled()) {
    first = hub_combo_;
  }
  // Only where the user has not moved on: the focus still on the window, Sign In, the menu or
  // the empty first list.
  QWidget* now = focusWidget();
  if (now == nullptr || now == this || now == sign_in_button_ || now == hub_combo_ ||
      (now == projects_ && projects_->topLevelItemCount() == 0) || !now->isEnabled()) {
    first->setFocus(Qt::OtherFocusReason);
  }
}

void BrowseDialog::hub_changed(int index) {
  if (!model_.choose_hub(index)) return;
  refresh_recent_button();
  clear_projects();
  clear_tree();
  refresh_action_button();

  const HubRecord hub = *model_.hub();
  const std::uint64_t generation = ++project_list_generation_;
  projects_->addTopLevelItem(new_loading_row());
  status_->setText(QStringLiteral("Loading projects\u2026"));
  list_in_background<std::vector<ProjectRecord>>(
      [this, id = json_text(hub.id)] { return cloud.list_projects(id); },
      [this, generation] { return project_list_generation_ == generation; },
      [this, hub](std::vector<ProjectRecord>& listed) {
        clear_projects();
        for (const ProjectRecord& project : listed) {
          auto* row = new_name_row(q(json_text(project.name)));
          {
            // The row joins its map before anything can ask for it.
            const QSignalBlocker quiet(projects_);
            projects_->addTopLevelItem(row);
          }
          project_entries_[row] = project;
        }
        status_->setText(QStringLiteral("Hub: %1. Select a project.").arg(q(json_text(hub.name))));
        continue_restore();
      },
      [this] {
        clear_projects();
        status_->clear();
        give_up_restore(/*back_to_hubs=*/false);
      },
      "Load Projects Failed");
}

void BrowseDialog::project_changed() {
  const QList<QTreeWidgetItem*> chosen = projects_->selectedItems();
  if (chosen.isEmpty() || !model_.hub()) return;
  auto known = project_entries_.find(chosen.first());
  if (known == project_entries_.end()) return;
  // A project the user chose ends the opening of the remembered place.
  if (restoring_ && json_text(known->second.id) != json_text(restoring_->at("project_id"))) {
    restoring_.reset();
  }

  model_.choose_project(known->second);
  refresh_action_button();
  refresh_recent_button();
  clear_tree();

  const std::uint64_t generation = tree_generation_;
  QTreeWidgetItem* loading = new_loading_row();
  tree_entries_[loading] = std::nullopt;
  tree_->addTopLevelItem(loading);
  status_->setText(QStringLiteral("Loading folders\u2026"));
  list_in_background<std::vector<EntryRecord>>(
      [this, hub = json_text(model_.hub()->id), project = json_text(model_.project()->id)] {
        return cloud.list_top_folders(hub, project);
      },
      [this, generation] { return tree_generation_ == generation; },
      [this, loading](std::vector<EntryRecord>& entries) {
        remove_row(loading);
        append_rows(nullptr, entries);
        apply_filter();
        show_selection_status();
        continue_restore();
      },
      [this, loading] {
        remove_row(loading);
        status_->clear();
        give_up_restore(/*back_to_hubs=*/false);
      },
      "Load Project Failed");
}

QTreeWidgetItem* BrowseDialog::new_tree_row(const EntryRecord& entry) {
  auto* row = new_name_row(q(row_text(entry)));
  row->setIcon(0, entry_icon(BrowseModel::entry_kind(entry)));
  fill_tip_columns(row, entry);
  // Folders first, whichever way the names sort.
  row->setData(NAME_COLUMN, kSortRole, q(std::string(entry.is_folder() ? "0" : "1") + row_text(entry)));
  row->setData(NAME_COLUMN, kFolderRole, entry.is_folder());
  tree_entries_[row] = entry;
  if (entry.is_folder()) {
    auto* placeholder = new_loading_row();
    tree_entries_[placeholder] = std::nullopt;
    row->addChild(placeholder);
  } else if (model_.mode() == BrowseMode::destination) {
    // Shown so that the user sees the names already there (saving one of them makes a new
    // version), but not choosable.
    row->setFlags(Qt::ItemIsEnabled);
    for (int column = 0; column < COLUMN_COUNT; ++column) {
      row->setForeground(column, QColor(theme::QUIET_TEXT));
    }
  }
  return row;
}

void BrowseDialog::append_rows(QTreeWidgetItem* parent, const std::vector<EntryRecord>& entries) {
  if (entries.empty()) return;
  QList<QTreeWidgetItem*> rows;
  rows.reserve(static_cast<qsizetype>(entries.size()));
  for (const EntryRecord& entry : entries) rows.append(new_tree_row(entry));
  // Rows that sort above the view would push what the user looks at down: the row at the top
  // of the view stays there, at the same offset.
  QTreeWidgetItem* top = tree_->itemAt(0, 0);
  const int offset = top != nullptr ? tree_->visualItemRect(top).top() : 0;
  {
    const QSignalBlocker quiet(tree_);
    if (parent != nullptr) {
      parent->addChildren(rows);
    } else {
      tree_->addTopLevelItems(rows);
    }
  }
  if (top != nullptr && tree_->visualItemRect(top).top() != offset) {
    tree_->scrollToItem(top, QAbstractItemView::PositionAtTop);
    QScrollBar* bar = tree_->verticalScrollBar();
    if (tree_->verticalScrollMode() == QAbstractItemView::ScrollPerPixel) {
      bar->setValue(bar->value() - offset);
    }
  }
}

void BrowseDialog::folder_page_arrived(QTreeWidgetItem* row, const std::vector<EntryRecord>& entries,
                                       bool more) {
  // The placeholder stays until there is a row to show instead.
  if (!entries.empty() && row->childCount() == 1 && is_placeholder(row->child(0))) {
    remove_row(row->child(0));
  }
  append_rows(row, entries);
  apply_filter();
  if (more) status_->setText(q(model_.paging_status(static_cast<std::size_t>(row->childCount()))));
}

void BrowseDialog::on_tree_open(QTreeWidgetItem* row) {
  if (row == nullptr) return;
  const std::optional<EntryRecord> entry = tree_entry(row);
  if (!entry || !entry->is_folder() || !model_.project()) return;
  // Loaded once: only a folder whose sole child is its placeholder asks the service, and
  // only once while its listing runs; the placeholder stays as the "Loading…" row meanwhile.
  if (row->childCount() != 1 || !is_placeholder(row->child(0))) return;
  if (!folders_loading_.insert(row).second) return;

  const std::uint64_t generation = tree_generation_;
  // Folders and files in every mode: a destination shows its files too, not choosable.
  const std::vector<std::string> types{"folders", "items"};
  // Once shown, the placeholder goes: an empty or failed folder shows no children and is not
  // loaded again.
  auto settle = [this, row] {
    folders_loading_.erase(row);
    if (row->childCount() == 1 && is_placeholder(row->child(0))) remove_row(row->child(0));
  };
  const std::function<bool()> current = [this, generation] {
    return tree_generation_ == generation;
  };
  // Each page is drawn as soon as it is read, while the next is asked for.
  const auto show_page = [this, row, current](const std::vector<EntryRecord>& entries, bool more) {
    if (!closed() && current()) folder_page_arrived(row, entries, more);
  };
  list_in_background<bool>(
      [this, project = json_text(model_.project()->id), folder = json_text(entry->id), types,
       filter = model_.extension_filter(), show_page] {
        cloud.list_folder_pages(
            project, folder, types, filter, [&](std::vector<EntryRecord> entries, bool more) {
              QMetaObject::invokeMethod(
                  this, [show_page, entries = std::move(entries), more] { show_page(entries, more); },
                  Qt::QueuedConnection);
              // A closed window or a new folder list asks for no further page.
              if (more && listing_->abandoned()) throw std::runtime_error("listing abandoned");
            });
        return true;
      },
      current,
      [this, row, settle](bool&) {
        settle();
        if (opening_all_) open_all_folders();
        // The status said more was loading.
        show_selection_status();
        apply_filter();
        continue_restore();
      },
      [this, settle] {
        settle();
        show_selection_status();
        give_up_restore(/*back_to_hubs=*/false);
      },
      "Load Folder Failed");
}

void BrowseDialog::on_tree_collapsed(QTreeWidgetItem* row) {
  bool deselected = false;
  {
    const QSignalBlocker quiet(tree_);
    for (QTreeWidgetItemIterator it(row); *it != nullptr; ++it) {
      QTreeWidgetItem* inside = *it;
      if (inside == row) continue;
      // The iterator goes on past the folder's last descendant.
      QTreeWidgetItem* up = inside->parent();
      while (up != nullptr && up != row) up = up->parent();
      if (up != row) break;
      if (inside->isSelected()) {
        inside->setSelected(false);
        deselected = true;
      }
    }
    // The keyboard goes on from the folder.
    QTreeWidgetItem* current = tree_->currentItem();
    for (QTreeWidgetItem* up = current != nullptr ? current->parent() : nullptr; up != nullptr;
         up = up->parent()) {
      if (up == row) {
        tree_->selectionModel()->setCurrentIndex(tree_->indexFromItem(row),
                                                QItemSelectionModel::NoUpdate);
        break;
      }
    }
  }
  if (deselected) tree_selection_changed();
}

void BrowseDialog::apply_filter() {
  model_.set_filter(filter_->text().toStdString());
  const bool filtering = !model_.filter().empty();
  bool deselected = false;
  // A row shows when its name holds the text, or (a folder) when a row inside it shows.
  std::function<bool(QTreeWidgetItem*)> show = [&](QTreeWidgetItem* row) {
    const std::optional<EntryRecord> entry = tree_entry(row);
    if (!entry) {
      row->setHidden(false);
      return false;
    }
    bool any_inside = false;
    for (int i = 0; i < row->childCount(); ++i) any_inside = show(row->child(i)) || any_inside;
    const bool shown = any_inside || model_.matches(row_text(*entry));
    row->setHidden(!shown);
    if (!shown && row->isSelected()) {
      row->setSelected(false);
      deselected = true;
    }
    return shown;
  };
  bool any_shown = false;
  {
    const QSignalBlocker quiet(tree_);
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
      any_shown = show(tree_->topLevelItem(i)) || any_shown;
    }
  }
  if (deselected) tree_selection_changed();
  if (!filtering) opening_all_ = false;
  // An empty list says why, and offers the folders not searched yet.
  bool unopened = false;
  for (QTreeWidgetItemIterator it(tree_); *it != nullptr && !unopened; ++it) {
    const std::optional<EntryRecord> entry = tree_entry(*it);
    unopened = entry && entry->is_folder() && (*it)->childCount() == 1 &&
               is_placeholder((*it)->child(0)) && folders_loading_.count(*it) == 0;
  }
  const bool none = filtering && !any_shown && model_.project().has_value();
  open_all_button_->setVisible(none && unopened && !opening_all_);
  if (none) {
    status_->setText(QString::fromUtf8(NO_MATCHES_TEXT));
  } else if (status_->text() == QString::fromUtf8(NO_MATCHES_TEXT)) {
    show_selection_status();
  }
}

void BrowseDialog::refresh_recent_button() {
  recent_button_->setVisible(!model_.recent_here(recent_).empty());
}

void BrowseDialog::show_recent_models() {
  const std::vector<RecentModel> here = model_.recent_here(recent_);
  if (here.empty()) return;
  recent_menu_->clear();
  for (const RecentModel& recent : here) {
    // A name's "&" is its own, not a menu's shortcut mark.
    QString label = q(BrowseModel::recent_label(recent));
    label.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* action = recent_menu_->addAction(label);
    QStringList where;
    for (const std::string& name : recent.location) where << q(name_in_line(name));
    action->setToolTip(where.join(QStringLiteral(" / ")));
    connect(action, &QAction::triggered, this, [this, recent] {
      result_ = model_.accept_recent(recent);
      if (result_) accept();
    });
  }
  recent_menu_->setToolTipsVisible(true);
  recent_menu_->popup(recent_button_->mapToGlobal(QPoint(0, recent_button_->height())));
  // Return picks the newest at once.
  recent_menu_->setActiveAction(recent_menu_->actions().first());
}

void BrowseDialog::open_all_folders() {
  opening_all_ = true;
  open_all_button_->hide();
  std::vector<QTreeWidgetItem*> closed_folders;
  for (QTreeWidgetItemIterator it(tree_); *it != nullptr; ++it) {
    const std::optional<EntryRecord> entry = tree_entry(*it);
    if (entry && entry->is_folder() && (*it)->childCount() == 1 &&
        is_placeholder((*it)->child(0))) {
      closed_folders.push_back(*it);
    }
  }
  // Expanding lists each of them, once; the filter then shows what matches in them.
  for (QTreeWidgetItem* row : closed_folders) {
    if (!row->isExpanded()) {
      tree_->expandItem(row);
    } else {
      on_tree_open(row);
    }
  }
}

void BrowseDialog::tree_selection_changed() {
  std::vector<EntryRecord> entries;
  // The iterator walks the rows top to bottom, a folder before its contents.
  for (QTreeWidgetItemIterator it(tree_, QTreeWidgetItemIterator::Selected); *it != nullptr; ++it) {
    if (std::optional<EntryRecord> entry = tree_entry(*it)) entries.push_back(std::move(*entry));
  }
  model_.select(std::move(entries));
  show_selection_status();
  refresh_action_button();
}

void BrowseDialog::show_selection_status() { status_->setText(q(model_.selection_status())); }

void BrowseDialog::refresh_action_button() {
  action_button_->setEnabled(model_.can_accept());
}

void BrowseDialog::confirm() {
  if (!model_.can_accept()) return;
  // The row of the first valid entry tells where the choice lies.
  QTreeWidgetItem* first = nullptr;
  for (QTreeWidgetItemIterator it(tree_, QTreeWidgetItemIterator::Selected); *it != nullptr; ++it) {
    const std::optional<EntryRecord> entry = tree_entry(*it);
    if (entry && model_.can_pick(*entry)) {
      first = *it;
      break;
    }
  }
  const bool destination = model_.mode() == BrowseMode::destination;
  result_ = model_.accept(location_of(first, destination));
  cloud.remember_place(BrowseModel::mode_key(model_.mode()),
                       model_.place(folder_ids_of(first, destination)));
  accept();
}

std::vector<std::string> BrowseDialog::location_of(QTreeWidgetItem* row, bool with_row) const {
  std::vector<std::string> names;
  for (QTreeWidgetItem* at = row == nullptr ? nullptr : (with_row ? row : row->parent());
       at != nullptr; at = at->parent()) {
    names.insert(names.begin(), at->text(NAME_COLUMN).toStdString());
  }
  if (model_.project()) names.insert(names.begin(), json_text(model_.project()->name));
  return names;
}

std::vector<std::string> BrowseDialog::folder_ids_of(QTreeWidgetItem* row, bool with_row) const {
  std::vector<std::string> ids;
  for (QTreeWidgetItem* at = row == nullptr ? nullptr : (with_row ? row : row->parent());
       at != nullptr; at = at->parent()) {
    const std::optional<EntryRecord> entry = tree_entry(at);
    if (entry) ids.insert(ids.begin(), json_text(entry->id));
  }
  return ids;
}

void BrowseDialog::continue_restore() {
  if (!restoring_) return;
  const Json place = *restoring_;
  if (!model_.hub()) return;
  if (!model_.project()) {
    // The projects are listed: the remembered one, or back to the hubs when it is gone.
    const std::string project_id = json_text(place.at("project_id"));
    for (const auto& [row, project] : project_entries_) {
      if (json_text(project.id) == project_id) {
        projects_->setCurrentItem(row);
        return;
      }
    }
    give_up_restore(/*back_to_hubs=*/true);
    return;
  }
  // Down the folders as far as they are listed; a folder no longer there ends the walk where
  // it stands.
  QTreeWidgetItem* at = nullptr;
  const Json& ids = place.at("folder_ids");
  for (size_t depth = 0; depth < ids.size(); ++depth) {
    const std::string id = ids[depth].get<std::string>();
    QTreeWidgetItem* found = nullptr;
    const int count = at == nullptr ? tree_->topLevelItemCount() : at->childCount();
    for (int i = 0; i < count && found == nullptr; ++i) {
      QTreeWidgetItem* child = at == nullptr ? tree_->topLevelItem(i) : at->child(i);
      const std::optional<EntryRecord> entry = tree_entry(child);
      if (entry && entry->is_folder() && json_text(entry->id) == id) found = child;
    }
    if (found == nullptr) break;
    at = found;
    if (!at->isExpanded()) tree_->expandItem(at);
    // Its listing runs: the walk goes on when it has been shown.
    if (folders_loading_.count(at) > 0) return;
  }
  restoring_.reset();
  if (at != nullptr) {
    tree_->scrollToItem(at);
    if (model_.mode() == BrowseMode::destination) {
      tree_->setCurrentItem(at);
    } else {
      tree_->selectionModel()->setCurrentIndex(tree_->indexFromItem(at),
                                              QItemSelectionModel::NoUpdate);
    }
  }
  QWidget* now = focusWidget();
  if (now == nullptr || now == this || now == sign_in_button_ || now == hub_combo_ ||
      now == projects_) {
    tree_->setFocus(Qt::OtherFocusReason);
  }
}

void BrowseDialog::give_up_restore(bool back_to_hubs) {
  if (!restoring_) return;
  restoring_.reset();
  if (!back_to_hubs) return;
  // The remembered project is gone: the hub list, as if nothing had been remembered.
  model_.forget_hub();
  ++project_list_generation_;
  clear_projects();
  clear_tree();
  hub_combo_->setCurrentIndex(0);
  refresh_action_button();
  status_->setText(QStringLiteral("Signed in. Select a hub."));
  hub_combo_->setFocus(Qt::OtherFocusReason);
}

bool BrowseDialog::eventFilter(QObject* watched, QEvent* event) {
  auto* list = qobject_cast<QTreeWidget*>(watched);
  if (list != nullptr && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool arrow = key->key() == Qt::Key_Down || key->key() == Qt::Key_Up;
    // A row the user went to that cannot be chosen (a file where a folder is asked for) is
    // where the arrows go on from, to its neighbours.
    QTreeWidgetItem* current = list->currentItem();
    const bool on_greyed_row = current != nullptr && !current->isHidden() &&
                               !(current->flags() & Qt::ItemIsSelectable) &&
                               (current->flags() & Qt::ItemIsEnabled);
    if (arrow && key->modifiers() == Qt::NoModifier && list->selectedItems().isEmpty() &&
        !on_greyed_row) {
      // Nothing chosen yet: the first arrow chooses the first row, not the one after the
      // row the list marks as current when it takes the focus.
      for (QTreeWidgetItemIterator it(list); *it != nullptr; ++it) {
        QTreeWidgetItem* row = *it;
        if (!row->isHidden() && (row->flags() & Qt::ItemIsSelectable)) {
          list->setCurrentItem(row);
          list->scrollToItem(row);
          break;
        }
      }
      return true;
    }
  }
  return BaseDialog::eventFilter(watched, event);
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

QIcon BrowseDialog::entry_icon(EntryKind kind) {
  static const EntryIcons icons;
  switch (kind) {
    case EntryKind::folder:
      return icons.folder;
    case EntryKind::project_file:
      return icons.project_file;
    case EntryKind::ifc_model:
      return icons.ifc_model;
    case EntryKind::rdb_model:
      return icons.rdb_model;
    case EntryKind::file:
      break;
  }
  return icons.file;
}

void BrowseDialog::remove_row(QTreeWidgetItem* row) {
  const QSignalBlocker quiet(tree_);
  tree_entries_.erase(row);
  folders_loading_.erase(row);
  delete row;  // takes itself out of its parent or the top level
}

void BrowseDialog::clear_projects() {
  const QSignalBlocker quiet(projects_);
  projects_->clear();
  project_entries_.clear();
}

void BrowseDialog::clear_tree() {
  const QSignalBlocker quiet(tree_);
  // What the listings still under way or queued found belongs to the rows now gone.
  ++tree_generation_;
  tree_->clear();
  tree_entries_.clear();
  folders_loading_.clear();
  opening_all_ = false;
  open_all_button_->hide();
}

}  // namespace ferntide::ui
