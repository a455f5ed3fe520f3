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
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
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
#include "browse_parts.h"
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

// The strongest contrast any pixel of `area` has against `background`: for a border or a scroll
// handle, whose every pixel is the line being measured.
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

// The contrast of a text with what lies behind it, from the text's own pixels: `widget`'s window
// is drawn with the text and again with `hide_text` applied (and then `show_text`), and the
// pixels of `area` (in `widget`; empty: all of it) that differ are the glyphs'. Each glyph pixel is held against the same pixel without
// the text; the figure is the one that one in twenty of them reach: that of the strokes drawn in
// full, which neither the edges that anti-aliasing softens nor a stray line beside the text
// decides.
struct TextContrast {
  std::size_t pixels = 0;  // the glyphs' pixels found
  double ratio = 1;
};
TextContrast text_contrast(QWidget& widget, QRect area, const std::function<void()>& hide_text,
                           const std::function<void()>& show_text) {
  // The window's picture: a widget drawn alone leaves what its parent paints behind it out.
  QWidget& window = *widget.window();
  const QRect local = area.isEmpty() ? widget.rect() : area;
  const QRect in_window(widget.mapTo(&window, local.topLeft()), local.size());
  const QImage with = picture_of(window);
  hide_text();
  // No events between: the layout must not move anything before this picture.
  const QImage without = window.grab().toImage();
  show_text();
  QCoreApplication::processEvents();
  std::vector<double> ratios;
  const QRect inside = in_window.intersected(with.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor glyph = with.pixelColor(x, y), behind = without.pixelColor(x, y);
      if (glyph != behind) ratios.push_back(contrast(glyph, behind));
    }
  }
  TextContrast result;
  result.pixels = ratios.size();
  if (ratios.empty()) return result;
  const auto full = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() * 19 / 20);
  std::nth_element(ratios.begin(), full, ratios.end());
  result.ratio = *full;
  return result;
}

// How much of each side of `widget`'s edge a mark drawn between `before` and `after` covers: on
// each side, the share of the places along it where some pixel of the band `band` pixels deep
// changed by at least 3:1. The corners, which a rounded ring leaves out, do not count.
struct Sides {
  double top = 0, bottom = 0, left = 0, right = 0;
  double least() const { return std::min({top, bottom, left, right}); }
};
Sides ring_cover(const QImage& before, const QImage& after, QRect box, int band) {
  const auto changed = [&](int x, int y) {
    return contrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= 3.0;
  };
  const int corner = band + 6;
  const auto side = [&](bool horizontal, int from_edge, int step) {
    const int length = horizontal ? box.width() : box.height();
    int covered = 0, places = 0;
    for (int i = corner; i < length - corner; ++i, ++places) {
      for (int d = 0; d < band; ++d) {
        const int depth = from_edge + step * d;
        const int x = horizontal ? box.left() + i : depth;
        const int y = horizontal ? depth : box.top() + i;
        if (changed(x, y)) {
          ++covered;
          break;
        }
      }
    }
    return places == 0 ? 0.0 : static_cast<double>(covered) / places;
  };
  return {side(true, box.top(), 1), side(true, box.bottom(), -1), side(false, box.left(), 1),
          side(false, box.right(), -1)};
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
        EXPECT_EQ(parts(b).hub_combo->currentText(), QString::fromUtf8(LOADING_HUBS_TEXT));
        EXPECT_EQ(parts(b).status->text(), QString::fromUtf8(LOADING_HUBS_TEXT));
        ferntide::testing::save_picture(b, "browse_desktop_loading_hubs");
      } else {
        settle(b);
        parts(b).hub_combo->setCurrentIndex(1);
        emit parts(b).hub_combo->activated(1);
        settle(b);
        parts(b).projects->setCurrentItem(parts(b).projects->topLevelItem(0));
        settle(b);
        emulator_->add_fault({{"path", c.path}, {"hold", true}});
        parts(b).tree->expandItem(find(*parts(b).tree, "Files"));
        escape_to = parts(b).tree;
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
    ASSERT_TRUE(QTest::qWaitFor([&b] { return parts(b).hub_combo->hasFocus(); }, 5000))
        << "the first choice is the hub";
    key(Qt::Key_Down);  // the hub
    settle(b);
    key(Qt::Key_Tab);
    EXPECT_TRUE(parts(b).projects->hasFocus());
    key(Qt::Key_Down);  // the project
    settle(b);
    key(Qt::Key_Tab);
    EXPECT_TRUE(parts(b).filter->hasFocus());
    key(Qt::Key_Tab);
    EXPECT_TRUE(parts(b).tree->hasFocus());
    key(Qt::Key_Down);  // "Files"
    key(Qt::Key_Right);
    settle(b);
    key(Qt::Key_Down);  // its first model
    EXPECT_EQ(parts(b).status->text(), "1 model selected: a.ifc");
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

// WCAG 2.1: text at least 4.5:1 against what lies behind it, measured on the text's own pixels;
// the bar's fill, scroll handles and the borders of controls at least 3:1.
TEST_F(BrowseDesktop, TextAndControlsContrastWithWhatLiesBehindThem) {
  std::vector<testing::FakeCloud::Entry> many;
  for (int i = 0; i < 60; ++i) many.push_back(testing::FakeCloud::file("Model " + std::to_string(i) + ".ifc"));
  testing::FakeCloud cloud("Hub", "Project",
                           {testing::FakeCloud::folder("Models", many),
                            testing::FakeCloud::file("Tower.ifc"),
                            testing::FakeCloud::file("notes.ifc")});
  // The model mode's "Add", disabled until a model is chosen.
  BrowseDialog adding(cloud, BrowseMode::model);
  adding.populate_hubs_silently();
  adding.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&adding));
  ASSERT_FALSE(parts(adding).action_button->isEnabled());
  ASSERT_EQ(parts(adding).action_button->text(), "Add");

  BrowseDialog d(cloud, BrowseMode::destination);
  d.populate_hubs_silently();
  d.center_on_screen();
  d.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
  const QColor window(theme::WINDOW), frame(theme::FRAME);

  // A text, drawn with and without its words.
  struct TextCheck {
    std::string what;
    QWidget* widget;
    QRect area;  // in the widget; empty: all of it
    std::function<void()> hide, show;
  };
  // A line (a border, a scroll handle): its every pixel against what lies behind it.
  struct LineCheck {
    const char* what;
    QWidget* widget;
    QRect area;
    QColor background;
  };
  std::vector<TextCheck> texts;
  std::vector<LineCheck> lines;
  const auto button = [&texts](const char* what, QPushButton* b) {
    const QString words = b->text();
    texts.push_back({what, b, {}, [b] { b->setText({}); }, [b, words] { b->setText(words); }});
  };
  const auto row = [&texts](const char* what, QTreeWidget* list, QTreeWidgetItem* item) {
    const QString words = item->text(0);
    texts.push_back({what, list->viewport(), list->visualItemRect(item),
                     [item] { item->setText(0, {}); }, [item, words] { item->setText(0, words); }});
  };
  const auto measure_texts = [&texts] {
    for (const TextCheck& c : texts) {
      SCOPED_TRACE(c.what);
      const TextContrast found = text_contrast(*c.widget, c.area, c.hide, c.show);
      std::printf("%-20s %.2f:1 over %zu pixels\n", c.what.c_str(), found.ratio, found.pixels);
      // A handful of pixels would be a speck, not words.
      EXPECT_GE(found.pixels, 20u) << "no text drawn";
      EXPECT_GE(found.ratio, 4.5);
    }
    texts.clear();
  };

  button("disabled Add text", parts(adding).action_button);
  // The hub menu with "Select hub", later with a hub's name.
  const auto hub_menu = [&texts, &d](const char* what) {
    NameComboBox* menu = parts(d).hub_combo;
    const int at = menu->currentIndex();
    const QString words = menu->itemText(at);
    texts.push_back({what, menu, {}, [menu, at] { menu->setItemText(at, {}); },
                     [menu, at, words] { menu->setItemText(at, words); }});
  };
  hub_menu("hub menu prompt");
  const QString status_words = parts(d).status->text();
  texts.push_back({"status text", parts(d).status, {}, [&d] { parts(d).status->setText({}); },
                   [&d, status_words] { parts(d).status->setText(status_words); }});
  button("Cancel text", parts(d).cancel_button);
  lines.push_back({"hub menu border", parts(d).hub_combo, QRect(parts(d).hub_combo->width() / 2, 0, 1, 2), window});
  lines.push_back({"Cancel border", parts(d).cancel_button, QRect(parts(d).cancel_button->width() / 2, 0, 1, 2), window});
  measure_texts();

  parts(d).hub_combo->setCurrentIndex(1);
  emit parts(d).hub_combo->activated(1);
  settle(d);
  parts(d).projects->setCurrentItem(parts(d).projects->topLevelItem(0));
  settle(d);
  parts(d).tree->expandItem(find(*parts(d).tree, "Models"));
  settle(d);
  parts(d).tree->setCurrentItem(find(*parts(d).tree, "Models"));
  QCoreApplication::processEvents();
  ASSERT_TRUE(parts(d).tree->verticalScrollBar()->isVisible());

  // The action, enabled now, and the rows: the chosen project, a file shown but not choosable.
  ASSERT_TRUE(parts(d).action_button->isEnabled());
  hub_menu("hub menu name");
  button("action text", parts(d).action_button);
  row("chosen project row", parts(d).projects, parts(d).projects->topLevelItem(0));
  row("greyed file row", parts(d).tree, find(*parts(d).tree, "Model 1.ifc"));
  QHeaderView* header = parts(d).tree->header();
  QTreeWidgetItem* headings = parts(d).tree->headerItem();
  const QString first_heading = headings->text(0);
  texts.push_back({"column heading", header, header->rect(), [headings] { headings->setText(0, {}); },
                   [headings, first_heading] { headings->setText(0, first_heading); }});
  const QString placeholder = parts(d).filter->placeholderText();
  ASSERT_FALSE(placeholder.isEmpty());
  texts.push_back({"filter placeholder", parts(d).filter, {}, [&d] { parts(d).filter->setPlaceholderText({}); },
                   [&d, placeholder] { parts(d).filter->setPlaceholderText(placeholder); }});
  lines.push_back({"filter border", parts(d).filter, QRect(parts(d).filter->width() / 2, 0, 1, 2), frame});
  QScrollBar* bar = parts(d).tree->verticalScrollBar();
  // The handle stands at the top of its groove.
  lines.push_back({"scroll handle", bar, QRect(bar->width() / 2, 0, 1, bar->height() / 4), frame});
  measure_texts();

  for (const LineCheck& c : lines) {
    SCOPED_TRACE(c.what);
    const double ratio = strongest(picture_of(*c.widget), c.area, c.background);
    std::printf("%-20s %.2f:1\n", c.what, ratio);
    EXPECT_GE(ratio, 3.0);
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
  QLabel* title = progress->title_label;
  const QString title_words = title->text();
  ASSERT_FALSE(title_words.isEmpty());
  const TextContrast title_found = text_contrast(
      *title, {}, [title] { title->setText({}); }, [title, title_words] { title->setText(title_words); });
  std::printf("%-20s %.2f:1 over %zu pixels\n", "progress text", title_found.ratio, title_found.pixels);
  EXPECT_GE(title_found.pixels, 20u);
  EXPECT_GE(title_found.ratio, 4.5);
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
  parts(d).hub_combo->setCurrentIndex(1);
  emit parts(d).hub_combo->activated(1);
  settle(d);
  parts(d).projects->setCurrentItem(parts(d).projects->topLevelItem(0));
  settle(d);
  // The mark of the focus: a ring round the control, on all four sides, that stands 3:1 or more
  // from what was there before. A change inside alone (a row's mark) is not enough.
  for (QWidget* w : std::vector<QWidget*>{parts(d).hub_combo, parts(d).tree, parts(d).projects}) {
    SCOPED_TRACE(w->objectName().toStdString());
    parts(d).cancel_button->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&d] { return parts(d).cancel_button->hasFocus(); }, 5000));
    const QImage plain = picture_of(*w);
    w->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([w] { return w->hasFocus(); }, 5000));
    const Sides ring = ring_cover(plain, picture_of(*w), w->rect(), 3);
    std::printf("%-10s focus ring covers top %.2f bottom %.2f left %.2f right %.2f\n",
                w->objectName().toUtf8().constData(), ring.top, ring.bottom, ring.left, ring.right);
    EXPECT_GE(ring.least(), 0.9) << "no ring round the focused control";
  }
  // The current row of the focused list is marked, also before it is chosen: a dashed outline
  // round the row (a dash every third pixel), on its top and bottom.
  parts(d).tree->setFocus();
  parts(d).tree->selectionModel()->setCurrentIndex(parts(d).tree->model()->index(0, 0), QItemSelectionModel::NoUpdate);
  const QImage marked = picture_of(*parts(d).tree->viewport());
  parts(d).tree->selectionModel()->setCurrentIndex(parts(d).tree->model()->index(1, 0), QItemSelectionModel::NoUpdate);
  const QRect second = parts(d).tree->visualRect(parts(d).tree->model()->index(1, 0));
  const Sides outline = ring_cover(marked, picture_of(*parts(d).tree->viewport()), second, 2);
  std::printf("current row outline covers top %.2f bottom %.2f left %.2f right %.2f\n", outline.top,
              outline.bottom, outline.left, outline.right);
  EXPECT_GE(std::min(outline.top, outline.bottom), 0.25) << "the current row is not outlined";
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
