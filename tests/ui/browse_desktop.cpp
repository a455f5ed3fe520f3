// The browse dialog on a desktop with a window manager (openbox on Xvfb, scripts/with-desktop)
// at scale 1, against the local APS service, whose answers a test can hold back: the window
// shows while the hubs are still on their way, Escape ends a slow listing's request, the
// keyboard alone picks a model; and the contrast of what the dialogs draw, read from their
// pixels, with the keyboard focus to be seen and the progress window taking it.
//
// Durations are measured from the event (run() called, Escape pressed) to what answers it, and
// held against a bound that a busy machine meets, far below the minute for which the service
// holds the listing; each measured figure is printed.
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/aps_cloud.h"
#include "autodesk/auth_session.h"
#include "autodesk/token_store.h"
#include "connector/names.h"
#include "dialog_driver.h"
#include "fake_cloud.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/screenshot.h"
#include "support/test_env.h"
#include "ui/browse_dialog.h"
#include "ui/gui_root.h"
#include "ui/progress_dialog.h"
#include "ui/widgets.h"

namespace ferntide::ui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::when_shown;

// Far below the minute for which the service holds a listing, far above what the dialog needs
// on a loaded machine under the sanitizers.
constexpr std::chrono::milliseconds kBound{10000};

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The sign-in record in memory: no credential store is needed on this desktop.
class MemoryTokenStore : public TokenStore {
 public:
  std::optional<Json> load() const override { return record_; }
  void save(const Json& value) const override { record_ = value; }
  void delete_entry() const override { record_.reset(); }
  std::unique_ptr<Lock> lock(std::chrono::steady_clock::duration) const override {
    return free_lock();
  }

 private:
  mutable std::optional<Json> record_;
};

// WCAG 2.1 relative luminance and contrast ratio.
double luminance(const QColor& c) {
  const auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast any pixel of `area` has against `background`: for text, that of its
// glyphs' full strokes; for a border, that of the border's line.
double strongest(const QImage& image, const QRect& area, const QColor& background) {
  double best = 1;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      best = std::max(best, contrast(image.pixelColor(x, y), background));
    }
  }
  return best;
}

QImage picture_of(QWidget& widget) {
  QCoreApplication::processEvents();
  return widget.grab().toImage();
}

class BrowseDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_tk_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run through scripts/with-desktop";
    Json items = Json::array();
    for (const char* name : {"a.ifc", "b.rdb", "notes.txt"}) {
      items.push_back({{"name", name}, {"versions", Json::array({{{"text", name}}})}});
    }
    emulator_ = std::make_unique<ferntide::testing::EmulatorProcess>(
        ferntide::testing::seeded(dir_, ferntide::testing::one_folder_seed("b.hub", "b.project", items)));
    env_.set("APS_API_ORIGIN", emulator_->origin());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    const std::string client_id = "browse-desktop";
    auto store = std::make_shared<MemoryTokenStore>();
    store->save(ferntide::testing::emulator_token_record(*emulator_, client_id).to_json());
    auth_ = std::make_unique<AuthSessionService>(
        client_id, "http://localhost:" + std::to_string(ferntide::testing::free_port()) + "/",
        DEFAULT_SCOPE, store, std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    aps_ = std::make_unique<ApsCloud>(*auth_,
                                      std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT),
                                      ApsSession::TransferOptions{});
    cloud_ = std::make_unique<SessionCloudBrowser>(*auth_, *aps_);
  }

  // Waits until the service holds the request its one-request fault was set for.
  void request_arrived() {
    ASSERT_TRUE(QTest::qWaitFor([this] { return emulator_->faults().empty(); }, 30000))
        << "the held request never reached the service";
  }
  static void settle(const BrowseDialog& d) {
    ASSERT_TRUE(QTest::qWaitFor([&d] { return !d.loading(); }, 30000));
  }
  static QTreeWidgetItem* find(QTreeWidget& list, const char* text) {
    const auto found = list.findItems(QString::fromUtf8(text), Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }

  ferntide::testing::TempDir dir_;
  ferntide::testing::ScopedEnv env_;
  std::unique_ptr<ferntide::testing::EmulatorProcess> emulator_;
  std::unique_ptr<AuthSessionService> auth_;
  std::unique_ptr<ApsCloud> aps_;
  std::unique_ptr<SessionCloudBrowser> cloud_;
};

// The listing under way, of the hubs that run() loads or of a folder the user opens, is held by
// the service until the test ends: the window shows while the hubs wait, and only Escape ends
// the wait, with the listing's request.
TEST_F(BrowseDesktop, TheWindowShowsWhileTheHubsWaitAndEscapeEndsTheListingUnderWay) {
  struct Case {
    const char* listing;
    const char* path;
  };
  const Case cases[] = {{"hubs", "/project/v1/hubs"}, {"folder", "/contents"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    const bool hubs = std::string(c.listing) == "hubs";
    if (hubs) emulator_->add_fault({{"path", c.path}, {"hold", true}});
    // Lets the held listing go once run() has returned, or after a minute of waiting for that.
    ferntide::testing::HoldWatcher watcher(*emulator_);
    BrowseDialog d(*cloud_, BrowseMode::model);
    std::optional<Clock::duration> visible_after;
    Clock::time_point started, escape_at;
    when_shown<BrowseDialog>([&](BrowseDialog& b) {
      QWidget* escape_to = &b;
      if (hubs) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
        visible_after = Clock::now() - started;
        // On the screen, the hubs still on their way.
        EXPECT_EQ(b.hub_combo->currentText(), QString::fromUtf8(LOADING_HUBS_TEXT));
        EXPECT_EQ(b.status->text(), QString::fromUtf8(LOADING_HUBS_TEXT));
        ferntide::testing::save_picture(b, "browse_desktop_loading_hubs");
      } else {
        settle(b);
        b.hub_combo->setCurrentIndex(1);
        emit b.hub_combo->activated(1);
        settle(b);
        b.projects->setCurrentItem(b.projects->topLevelItem(0));
        settle(b);
        emulator_->add_fault({{"path", c.path}, {"hold", true}});
        b.tree->expandItem(find(*b.tree, "Files"));
        escape_to = b.tree;
      }
      request_arrived();
      EXPECT_TRUE(b.loading());
      escape_at = Clock::now();
      QTest::keyClick(escape_to, Qt::Key_Escape);
    });
    started = Clock::now();
    EXPECT_THROW(d.run(), RpcError);
    const Clock::duration answered_after = Clock::now() - escape_at;
    EXPECT_TRUE(watcher.done()) << "run() waited for the held listing";
    if (hubs) {
      ASSERT_TRUE(visible_after.has_value());
      std::printf("visible %lld ms after run(); ", ms(*visible_after));
      EXPECT_LT(*visible_after, kBound);
    }
    std::printf("answered %lld ms after Escape\n", ms(answered_after));
    EXPECT_LT(answered_after, kBound);
  }
}

// Hub, project, folder and model with the keyboard alone; Return accepts.
TEST_F(BrowseDesktop, TheKeyboardAlonePicksAModelAndReturnAccepts) {
  BrowseDialog d(*cloud_, BrowseMode::model);
  const auto key = [](Qt::Key k) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, k);
  };
  when_shown<BrowseDialog>([&](BrowseDialog& b) {
    settle(b);
    ASSERT_TRUE(QTest::qWaitFor([&b] { return b.hub_combo->hasFocus(); }, 5000))
        << "the first choice is the hub";
    key(Qt::Key_Down);  // the hub
    settle(b);
    key(Qt::Key_Tab);
    EXPECT_TRUE(b.projects->hasFocus());
    key(Qt::Key_Down);  // the project
    settle(b);
    key(Qt::Key_Tab);
    EXPECT_TRUE(b.filter->hasFocus());
    key(Qt::Key_Tab);
    EXPECT_TRUE(b.tree->hasFocus());
    key(Qt::Key_Down);  // "Files"
    key(Qt::Key_Right);
    settle(b);
    key(Qt::Key_Down);  // its first model
    EXPECT_EQ(b.status->text(), "1 model selected: a.ifc");
    ferntide::testing::save_picture(b, "browse_desktop_keyboard_focus");
    key(Qt::Key_Return);
    EXPECT_TRUE(b.closed()) << "Return did not accept";
    if (!b.closed()) b.reject();
  });
  BrowseSelection selection;
  try {
    selection = d.run();
  } catch (const RpcError& e) {
    FAIL() << e.message;
  }
  ASSERT_EQ(selection.entries.size(), 1u);
  EXPECT_EQ(selection.entries[0].display_name, "a.ifc");
  EXPECT_EQ(selection.location, (std::vector<std::string>{"Project", "Files"}));
}

// WCAG 2.1: text at least 4.5:1 against what lies behind it; the bar's fill, scroll handles and
// the borders of controls at least 3:1.
TEST_F(BrowseDesktop, TextAndControlsContrastWithWhatLiesBehindThem) {
  std::vector<testing::FakeCloud::Entry> many;
  for (int i = 0; i < 60; ++i) many.push_back(testing::FakeCloud::file("Model " + std::to_string(i) + ".ifc"));
  testing::FakeCloud cloud("Hub", "Project",
                           {testing::FakeCloud::folder("Models", many),
                            testing::FakeCloud::file("Tower.ifc"),
                            testing::FakeCloud::file("notes.ifc")});
  BrowseDialog d(cloud, BrowseMode::destination);
  d.populate_hubs_silently();
  d.center_on_screen();
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  const QColor window(theme::WINDOW), frame(theme::FRAME);

  struct Check {
    const char* what;
    QWidget* widget;
    QRect area;          // in the widget; empty: all of it
    QColor background;   // what lies behind
    double at_least;
  };
  std::vector<Check> checks;
  const auto add = [&checks](const char* what, QWidget* w, QRect area, QColor behind, double ratio) {
    checks.push_back({what, w, area, behind, ratio});
  };
  const auto field_of = [](QWidget* w) {
    // The colour just inside its border, half-way down.
    return picture_of(*w).pixelColor(5, w->height() / 2);
  };

  // The hub menu, with "Select hub" and later a hub's name.
  add("hub menu text", d.hub_combo, d.hub_combo->rect().adjusted(4, 3, -30, -3), field_of(d.hub_combo), 4.5);
  add("hub menu border", d.hub_combo, QRect(d.hub_combo->width() / 2, 0, 1, 2), window, 3);
  add("status text", d.status, {}, window, 4.5);
  add("Cancel text", d.cancel_button, d.cancel_button->rect().adjusted(8, 4, -8, -4), window, 4.5);
  add("Cancel border", d.cancel_button, QRect(d.cancel_button->width() / 2, 0, 1, 2), window, 3);

  d.hub_combo->setCurrentIndex(1);
  emit d.hub_combo->activated(1);
  settle(d);
  d.projects->setCurrentItem(d.projects->topLevelItem(0));
  settle(d);
  d.tree->expandItem(find(*d.tree, "Models"));
  settle(d);
  d.tree->setCurrentItem(find(*d.tree, "Models"));
  QCoreApplication::processEvents();
  ASSERT_TRUE(d.tree->verticalScrollBar()->isVisible());

  // The action, enabled now, and the rows: a folder, a file shown but not choosable.
  add("action text", d.action_button, d.action_button->rect().adjusted(8, 4, -8, -4),
      QColor(theme::ACCENT), 4.5);
  add("project row", d.projects->viewport(),
      d.projects->visualItemRect(d.projects->topLevelItem(0)).adjusted(24, 2, 0, -2),
      QColor(theme::ACCENT), 4.5);
  const QRect greyed = d.tree->visualItemRect(find(*d.tree, "Model 1.ifc"));
  add("greyed file row", d.tree->viewport(), greyed.adjusted(40, 2, 0, -2), frame, 4.5);
  add("column heading", d.tree->header(), d.tree->header()->rect().adjusted(2, 2, -2, -3), frame, 4.5);
  add("filter placeholder", d.filter, d.filter->rect().adjusted(4, 4, -30, -4), field_of(d.filter), 4.5);
  add("filter border", d.filter, QRect(d.filter->width() / 2, 0, 1, 2), frame, 3);
  QScrollBar* bar = d.tree->verticalScrollBar();
  // The handle stands at the top of its groove.
  add("scroll handle", bar, QRect(bar->width() / 2, 0, 1, bar->height() / 4), frame, 3);

  for (const Check& c : checks) {
    SCOPED_TRACE(c.what);
    const QImage image = picture_of(*c.widget);
    const QRect area = c.area.isEmpty() ? image.rect() : c.area;
    const double ratio = strongest(image, area, c.background);
    std::printf("%-20s %.2f:1\n", c.what, ratio);
    EXPECT_GE(ratio, c.at_least);
  }
  ferntide::testing::save_picture(d, "browse_desktop_contrast");

  // The progress bar's fill against its track.
  auto scope = progress_dialog("Downloading models");
  ProgressDialog* progress = scope->dialog();
  scope->report("", "Tower.ifc", 50, std::string("50 %"));
  progress->flush();
  const QImage strip = picture_of(*progress->bar);
  const int y = strip.height() / 2;
  const QColor fill = strip.pixelColor(strip.width() / 4, y);
  const QColor track = strip.pixelColor(strip.width() * 3 / 4, y);
  std::printf("%-20s %.2f:1\n", "bar fill on track", contrast(fill, track));
  EXPECT_GE(contrast(fill, track), 3.0);
  // At 0 % the track's edge shows the bar's length against the frame.
  scope->report("", "Tower.ifc", 0, std::string("0 %"));
  progress->flush();
  const QImage empty_bar = picture_of(*progress->bar);
  const double track_ratio = strongest(empty_bar, empty_bar.rect(), frame);
  std::printf("%-20s %.2f:1\n", "bar track on frame", track_ratio);
  EXPECT_GE(track_ratio, 3.0);
  const QRect title(progress->title_label->mapTo(progress, QPoint(0, 0)),
                    progress->title_label->size());
  const double title_ratio = strongest(picture_of(*progress), title, frame);
  std::printf("%-20s %.2f:1\n", "progress text", title_ratio);
  EXPECT_GE(title_ratio, 4.5);
}

// The keyboard's place can be seen on the hub menu, the lists and their rows; a progress window
// takes the focus when it opens, so that Escape reaches it.
TEST_F(BrowseDesktop, FocusIsVisibleAndTheProgressWindowTakesIt) {
  testing::FakeCloud cloud("Hub", "Project",
                           {testing::FakeCloud::folder("Models"), testing::FakeCloud::file("Tower.ifc")});
  BrowseDialog d(cloud, BrowseMode::model);
  d.populate_hubs_silently();
  d.center_on_screen();
  d.show();
  d.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
  d.hub_combo->setCurrentIndex(1);
  emit d.hub_combo->activated(1);
  settle(d);
  d.projects->setCurrentItem(d.projects->topLevelItem(0));
  settle(d);
  d.cancel_button->setFocus();
  QCoreApplication::processEvents();
  const QImage combo_plain = picture_of(*d.hub_combo);
  const QImage tree_plain = picture_of(*d.tree);
  const QImage projects_plain = picture_of(*d.projects);
  for (QWidget* w : std::vector<QWidget*>{d.hub_combo, d.tree, d.projects}) {
    SCOPED_TRACE(w->objectName().toStdString());
    w->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([w] { return w->hasFocus(); }, 5000));
    const QImage& before = w == d.hub_combo ? combo_plain : w == d.tree ? tree_plain : projects_plain;
    EXPECT_NE(picture_of(*w), before) << "the focus changes nothing on the screen";
  }
  // The current row of the focused list is marked, also before it is chosen.
  d.tree->setFocus();
  d.tree->selectionModel()->setCurrentIndex(d.tree->model()->index(0, 0), QItemSelectionModel::NoUpdate);
  const QImage marked = picture_of(*d.tree);
  d.tree->selectionModel()->setCurrentIndex(d.tree->model()->index(1, 0), QItemSelectionModel::NoUpdate);
  EXPECT_NE(picture_of(*d.tree), marked);
  ferntide::testing::save_picture(d, "browse_desktop_focus_on_tree");

  auto scope = progress_dialog("Loading");
  ProgressDialog* progress = scope->dialog();
  ASSERT_TRUE(QTest::qWaitFor([progress] { return progress->isActiveWindow(); }, 5000))
      << "the progress window opened without the focus";
  QTest::keyClick(progress, Qt::Key_Escape);
  EXPECT_TRUE(progress->closed()) << "Escape reaches it without a click first";
}

}  // namespace
}  // namespace ferntide::ui
