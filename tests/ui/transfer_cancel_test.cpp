// Cancel on the progress window of transfers: the window's button, Escape and close button, and
// pulls and pushes cancelled mid-way against the local APS service, with the real Qt window.
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "common/error.h"
#include "connector/connector.h"
#include "connector/names.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/test_env.h"
#include "ui/gui_root.h"
#include "ui/progress_dialog.h"
#include "ui/qt_ui.h"

namespace ferntide::ui {
namespace {

namespace fs = std::filesystem;

void expect_cancelled(const std::function<void()>& work, const std::string& what) {
  try {
    work();
    ADD_FAILURE() << what << ": not cancelled";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, -32603) << what;
    EXPECT_EQ(e.message, "Cancelled by the user.") << what;
  }
}

// The ways a user cancels, each delivered as an event that the next report processes.
struct Way {
  const char* name;
  std::function<void(ProgressDialog&)> act;
};
const Way kWays[] = {
    {"Cancel button", [](ProgressDialog& d) { QTest::mouseClick(d.cancel_button, Qt::LeftButton); }},
    {"Escape", [](ProgressDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
    {"close button", [](ProgressDialog& d) { d.close(); }},
};

TEST(TransferWindow, EachWayOfCancellingMakesTheNextReportThrowAndTheWindowStaysUntilTheScopeEnds) {
  ensure_tk_app();
  for (const Way& way : kWays) {
    auto scope = transfer_dialog("Uploading model");
    ProgressDialog& dialog = *scope->dialog();
    ASSERT_NE(dialog.cancel_button, nullptr);
    EXPECT_EQ(dialog.cancel_button->text(), "Cancel");
    scope->report("upload", "Uploading a.ifc", 10, "10%");  // reports go on until the user acts
    QTimer::singleShot(0, &dialog, [&dialog, &way] { way.act(dialog); });
    expect_cancelled([&] { scope->report("upload", "Uploading a.ifc", 20, "20%"); }, way.name);
    EXPECT_TRUE(dialog.isVisible()) << way.name;
    EXPECT_FALSE(dialog.cancel_button->isEnabled()) << way.name;
    // Every later report throws too, however many pieces are still under way.
    expect_cancelled([&] { scope->report("upload", "Uploading a.ifc", 30, "30%"); }, way.name);
    QPointer<ProgressDialog> gone(&dialog);
    scope.reset();
    EXPECT_TRUE(gone.isNull()) << way.name;
  }
}

TEST(TransferWindow, GrowsToHoldItsButtonAndOtherWindowsKeepTheirClosingBehaviour) {
  ensure_tk_app();
  auto transfer = transfer_dialog("Downloading models");
  auto plain = progress_dialog("Signing in");
  EXPECT_EQ(transfer->dialog()->width(), ProgressDialog::WIDTH);
  EXPECT_GT(transfer->dialog()->height(),
            plain->dialog()->height() + transfer->dialog()->cancel_button->height());
  EXPECT_EQ(plain->dialog()->cancel_button, nullptr);
  const QRect button = transfer->dialog()->cancel_button->geometry();
  EXPECT_TRUE(transfer->dialog()->rect().contains(
      QRect(transfer->dialog()->cancel_button->mapTo(transfer->dialog(), QPoint(0, 0)),
            button.size())));

  // A window without Cancel closes on Escape, and its work goes on without a failure.
  QTimer::singleShot(0, plain->dialog(),
                     [&plain] { QTest::keyClick(plain->dialog(), Qt::Key_Escape); });
  plain->report("auth", "Opening browser for Autodesk sign-in", std::nullopt, std::nullopt);
  EXPECT_TRUE(plain->dialog()->closed());
  plain->report("auth", "Signed in to Autodesk", 100, std::nullopt);
}

TEST(TransferWindow, IsDrawnBeforeTheWorkStarts) {
  ensure_tk_app();
  for (bool cancellable : {false, true}) {
    ProgressContext scope("Loading folder contents", cancellable);
    EXPECT_TRUE(scope.dialog()->isVisible());
    EXPECT_TRUE(scope.dialog()->painted()) << "cancellable " << cancellable;
  }
}

// A UI whose transfer windows are real, with a user who cancels in the way given once the
// window has shown `after` reports.
class CancellingUi : public QtUi {
 public:
  std::unique_ptr<ProgressScope> transfer_dialog(const std::string& title) override {
    titles.push_back(title);
    return std::make_unique<Scope>(*this, ui::transfer_dialog(title));
  }

  int after = 1;
  const Way* way = &kWays[0];
  // Sees the real window after each report it drew.
  std::function<void(ProgressDialog&)> watch;
  std::vector<std::string> titles;
  int reports = 0;

 private:
  class Scope : public ProgressScope {
   public:
    Scope(CancellingUi& ui, std::unique_ptr<ProgressContext> window)
        : ui_(ui), window_(std::move(window)) {}
    void report(const std::string& phase, const std::string& message, std::optional<int> percent,
                std::optional<std::string> detail) override {
      if (++ui_.reports == ui_.after) {
        ProgressDialog* dialog = window_->dialog();
        const Way* way = ui_.way;
        QTimer::singleShot(0, dialog, [dialog, way] { way->act(*dialog); });
      }
      window_->report(phase, message, percent, std::move(detail));
      if (ui_.watch && window_->dialog()) ui_.watch(*window_->dialog());
    }
    // The window's own Cancel sets the call's stop, as in the program.
    void serve() override { window_->serve(); }
    void stop_on_cancel(CallStop* stop) override { window_->stop_on_cancel(stop); }

   private:
    CancellingUi& ui_;
    std::unique_ptr<ProgressContext> window_;
  };
};

const char* const HUB = "b.hub-c";
const char* const PROJECT = "b.project-c";
const char* const CLIENT_ID = "cancel-test-client";
constexpr std::uint64_t MiB = 1048576;

Json item(const std::string& id, const std::string& name, Json versions) {
  return {{"name", name}, {"id", id}, {"versions", std::move(versions)}};
}

Json seed() {
  return testing::one_folder_seed(
      HUB, PROJECT,
      {item("urn:i:site", "Site.ifcfed", {{{"text", "site v1"}}, {{"size", 4 * MiB}}}),
       item("urn:i:tower", "tower.rdb", {{{"text", "tower v1"}}, {{"size", 4 * MiB}}})});
}

// The connector against the emulator, signed in, with the cancelling UI.
class TransferCancelTest : public ::testing::Test {
 protected:
  TransferCancelTest() : emulator_(testing::seeded(seed_dir_, seed())) {
    ensure_tk_app();
    testing::sign_in_to_emulator(dirs_, emulator_, KEYRING_SERVICE, CLIENT_ID);
    connector_ = std::make_unique<AutodeskConnector>(ui_);
  }

  Json call(const std::string& method, const Json& params) {
    return connector_->handlers().at(method)(params);
  }
  static Json reference(const std::string& item_id) {
    return {{"connector", "autodesk"},
            {"hub_id", HUB},
            {"project_id", PROJECT},
            {"item_id", item_id}};
  }

  // Every file and directory under `root`, relative to it.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out.push_back(fs::relative(e.path(), root).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The project file's earlier version in the cache, with its manifest, as a pull left it.
  fs::path cache_earlier_project() {
    const fs::path dir = cache::prepare_sole_child_dir(cache::ifcfed_dir(PROJECT, "urn:i:site"));
    const fs::path path = dir / "Site.ifcfed";
    testing::write_file(path, "site v1");
    Json manifest = reference("urn:i:site");
    manifest["display_name"] = "Site.ifcfed";
    cache::write_manifest(path, manifest);
    return path;
  }

  // The requests that complete an upload or make a version of it.
  std::vector<std::string> completions() {
    std::vector<std::string> out;
    for (const Json& r : emulator_.requests()) {
      const std::string method = r["method"].get<std::string>();
      const std::string path = r["path"].get<std::string>();
      if (method == "POST" && (path.ends_with("/signeds3upload") || path.ends_with("/versions") ||
                               path.ends_with("/items"))) {
        out.push_back(method + " " + path);
      }
    }
    return out;
  }

  testing::IsolatedUserDirs dirs_;
  testing::TempDir seed_dir_;
  testing::EmulatorProcess emulator_;
  CancellingUi ui_;
  std::unique_ptr<AutodeskConnector> connector_;
};

TEST_F(TransferCancelTest, APullCancelledMidWayKeepsTheEarlierCopyAndLeavesNoTemporaryFile) {
  const Json params = {{"hub_id", HUB}, {"project_id", PROJECT}, {"item_id", "urn:i:site"}};
  const fs::path path = cache_earlier_project();
  const std::string manifest = testing::read_file(cache::manifest_path(path));
  const std::vector<std::string> before = tree(cache::cache_root());

  for (const Way& way : kWays) {
    ui_.reports = 0;
    ui_.after = 1;  // the download reports each MiB: cancelled after the first
    ui_.way = &way;
    expect_cancelled([&] { call("pull_ifcfed", params); }, way.name);
    EXPECT_EQ(testing::read_file(path), "site v1") << way.name;
    EXPECT_EQ(testing::read_file(cache::manifest_path(path)), manifest) << way.name;
    EXPECT_EQ(tree(cache::cache_root()), before) << way.name;
    EXPECT_EQ(ui_.reports, 1) << way.name << ": the download went on after the cancel";
  }
  EXPECT_EQ(ui_.titles.back(), "Downloading project");
}

TEST_F(TransferCancelTest, ACancelEndsTheWholeModelBatchInsteadOfSkippingOneModel) {
  const std::string v1 = emulator_.item("tower.rdb")["versions"][0]["id"].get<std::string>();
  const fs::path earlier =
      cache::prepare_sole_child_dir(cache::model_dir(PROJECT, "urn:i:tower", v1)) / "tower.rdb";
  testing::write_file(earlier, "tower v1");
  const std::vector<std::string> before = tree(cache::cache_root());

  ui_.reports = 0;
  ui_.after = 2;
  const Json batch = Json::array({{{"source", reference("urn:i:tower")}},
                                  {{"source", reference("urn:i:site")}}});
  expect_cancelled([&] { call("pull_models", batch); }, "pull_models");
  EXPECT_EQ(ui_.reports, 2) << "the batch went on after the cancel";
  EXPECT_EQ(testing::read_file(earlier), "tower v1");
  // No partial file of the new version: at most the empty directory it was to land in.
  for (const std::string& entry : tree(cache::cache_root())) {
    if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
    EXPECT_TRUE(fs::is_directory(cache::cache_root() / entry)) << entry;
    EXPECT_TRUE(fs::is_empty(cache::cache_root() / entry)) << entry;
  }
}

TEST_F(TransferCancelTest, APushCancelledMidWayCompletesNothingAndKeepsTheCachedCopy) {
  const fs::path cached = cache_earlier_project();
  const std::string manifest_text = testing::read_file(cache::manifest_path(cached));
  Json manifest = cache::read_manifest(cached).value();
  const std::vector<std::string> before = tree(cache::cache_root());
  // Three parts of 5 MiB; the window reports after each.
  const fs::path local = dirs_.home() / "Site edited.ifcfed";
  testing::write_file(local, std::string(12 * MiB, 'e'));
  const std::size_t versions = emulator_.item("Site.ifcfed")["versions"].size();

  ui_.reports = 0;
  ui_.after = 1;
  emulator_.clear_requests();
  expect_cancelled([&] { call("push_ifcfed", {{"path", local.string()}, {"manifest", manifest}}); },
                   "push_ifcfed");

  EXPECT_EQ(ui_.reports, 1) << "the upload went on after the cancel";
  EXPECT_EQ(completions(), std::vector<std::string>{});
  EXPECT_EQ(emulator_.item("Site.ifcfed")["versions"].size(), versions);
  EXPECT_EQ(testing::read_file(cached), "site v1");
  EXPECT_EQ(testing::read_file(cache::manifest_path(cached)), manifest_text);
  EXPECT_EQ(tree(cache::cache_root()), before);
  EXPECT_EQ(fs::file_size(local), 12 * MiB);
  EXPECT_EQ(ui_.titles.back(), "Uploading project");

  // The same push, not cancelled, goes through afterwards.
  ui_.after = 1000;
  call("push_ifcfed", {{"path", local.string()}, {"manifest", manifest}});
  EXPECT_EQ(emulator_.item("Site.ifcfed")["versions"].size(), versions + 1);
  EXPECT_EQ(fs::file_size(cached), 12 * MiB);
}

TEST_F(TransferCancelTest, ACancelledModelPushLeavesNoCopyInTheCache) {
  const fs::path local = dirs_.home() / "tower.rdb";
  testing::write_file(local, std::string(11 * MiB, 'm'));
  // At the first report: the window reports when a part lands with bytes it has not shown, and
  // the bytes of parts under way count at once, so a fast link may show the whole file there.
  ui_.after = 1;
  ui_.way = &kWays[2];
  emulator_.clear_requests();
  expect_cancelled(
      [&] { call("push_model", {{"path", local.string()}, {"source", reference("urn:i:tower")}}); },
      "push_model");
  EXPECT_EQ(completions(), std::vector<std::string>{});
  // The copy into the cache that went on beside the upload is gone.
  if (fs::exists(cache::cache_root())) {
    for (const std::string& entry : tree(cache::cache_root())) {
      EXPECT_TRUE(fs::is_directory(cache::cache_root() / entry)) << entry;
    }
  }
}

// What the real window shows is true to the whole job: a batch's bar runs once over the size
// of all its models from its first byte and never goes back; an upload's bar stays short of
// full while the store has not taken a part, then names the steps after the parts.
TEST_F(TransferCancelTest, TheWindowsBarRunsOnceOverTheWholeBatchAndAnUploadsOverWhatTheStoreTook) {
  struct Seen {
    int bar;
    std::string title, detail;
  };
  std::vector<Seen> seen;
  ui_.after = -1;  // nobody cancels
  ui_.watch = [&](ProgressDialog& dialog) {
    seen.push_back({dialog.bar->value(), dialog.title_label->text().toStdString(),
                    dialog.detail_label->text().toStdString()});
  };
  const Json batch = Json::array({{{"source", reference("urn:i:tower")}},
                                  {{"source", reference("urn:i:site")}}});
  const Json pulled = call("pull_models", batch);
  ASSERT_EQ(pulled.size(), 2u);
  ASSERT_FALSE(pulled[0].is_null());
  ASSERT_FALSE(pulled[1].is_null());
  int shown_bytes = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].title + " | " + seen[i].detail);
    if (i > 0) {
      EXPECT_GE(seen[i].bar, seen[i - 1].bar) << "the bar went back";
    }
    if (seen[i].detail.find(" / ") == std::string::npos) continue;
    ++shown_bytes;
    // Both models' 4 MiB from the first figure on, not the first model's alone.
    EXPECT_NE(seen[i].detail.find("/ 8.0 MB"), std::string::npos);
  }
  EXPECT_GT(shown_bytes, 0) << "the window never showed the batch's bytes";

  // The push: three parts of 5 MiB; the store holds the parts until the window has been seen
  // with them under way.
  seen.clear();
  const fs::path local = dirs_.home() / "tower edited.rdb";
  testing::write_file(local, std::string(12 * MiB, 'u'));
  emulator_.add_fault(
      {{"method", "PUT"}, {"path", "/__signed/upload/"}, {"hold", true}, {"count", nullptr}});
  std::vector<Seen> while_held;
  ui_.watch = [&](ProgressDialog& dialog) {
    seen.push_back({dialog.bar->value(), dialog.title_label->text().toStdString(),
                    dialog.detail_label->text().toStdString()});
    if (emulator_.admin("GET", "held").at("held") == 0) return;
    while_held.push_back(seen.back());
    emulator_.release();
  };
  {
    testing::HoldWatcher watcher(emulator_);
    const Json pushed =
        call("push_model", {{"path", local.string()}, {"source", reference("urn:i:tower")}});
    EXPECT_TRUE(watcher.done()) << "a part waited a minute for its release";
    EXPECT_TRUE(pushed.contains("source")) << pushed.dump();
  }
  ASSERT_FALSE(while_held.empty()) << "no report while the store held a part";
  for (const Seen& held : while_held) {
    SCOPED_TRACE(held.title + " | " + held.detail);
    EXPECT_LT(held.bar, 100) << "full before the store took every part";
    EXPECT_TRUE(held.title.starts_with("Uploading ")) << held.title;
  }
  const auto shows = [&](const std::string& start, const std::string& end) {
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.title.starts_with(start) && s.title.ends_with(end);
    });
  };
  EXPECT_TRUE(shows("Uploading ", " (part 1 of 3)"));
  EXPECT_TRUE(shows("Saving the cached copy of ", ""));
  // A step without figures (saving the cached copy) shows a busy bar; figures never go back.
  int last = 0;
  for (const Seen& s : seen) {
    if (s.bar < 0) continue;
    EXPECT_GE(s.bar, last) << s.title << " | " << s.detail;
    last = s.bar;
  }
}

}  // namespace
}  // namespace ferntide::ui
