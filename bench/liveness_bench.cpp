// How live a transfer's window is on a slow link: how often the figures it is handed change,
// the longest stretch without a change or without a report at all (the window is served and its
// Cancel seen only at reports), and the time from a Cancel to the transfer's end. Pushes the
// file, pulls what was pushed, then does each again and cancels it after CANCEL_AFTER seconds.
//
// Run by bench/liveness, which shapes the link and starts the emulator, and passes:
//   APS_API_ORIGIN          the emulator's origin
//   FERNTIDE_BENCH_TOKEN    a token answer of the emulator (JSON)
//   CONNECTIONS             parts or ranges at once (default 4)
//   CANCEL_AFTER            seconds into a transfer at which Cancel is pressed (default 5)
// Arguments: PROJECT_ID FOLDER_ID FILE. Prints one table row per transfer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connector/aps_cloud.h"
#include "autodesk/auth_session.h"
#include "autodesk/token_store.h"
#include "bench_session.h"

namespace {

using ferntide::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


struct Cancelled : std::exception {};

// The window as the transfer sees it: when each report came and what it showed; with a Cancel
// pressed `cancel_after` into the transfer, the report after it throws, as the window's does.
class Window {
 public:
  explicit Window(std::optional<double> cancel_after) : cancel_after_(cancel_after) {}

  ferntide::ApsProgress progress() {
    return [this](const ferntide::TransferReport& report) {
      const std::optional<std::int64_t> done = report.done;
      const auto now = Clock::now();
      reports_.push_back(now);
      if (done && (changes_.empty() || *done != last_)) {
        changes_.push_back(now);
        last_ = *done;
      }
      if (clicked_) throw Cancelled();
    };
  }

  // Runs `transfer`, pressing Cancel on time when asked to.
  void run(const std::function<void(const ferntide::ApsProgress&)>& transfer) {
    start_ = Clock::now();
    std::mutex mutex;
    std::condition_variable over;
    bool ended = false;
    std::thread clicker;
    if (cancel_after_) {
      clicker = std::thread([&] {
        std::unique_lock lock(mutex);
        const auto at = start_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(*cancel_after_));
        if (over.wait_until(lock, at, [&] { return ended; })) return;
        click_ = Clock::now();
        clicked_ = true;
      });
    }
    try {
      transfer(progress());
    } catch (const Cancelled&) {
      cancelled_ = true;
    }
    end_ = Clock::now();
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    over.notify_all();
    if (clicker.joinable()) clicker.join();
  }

  void print(const char* what) const {
    const double seconds = std::chrono::duration<double>(end_ - start_).count();
    auto longest = [&](const std::vector<Clock::time_point>& times, Clock::time_point until) {
      double most = 0;
      Clock::time_point previous = start_;
      for (const auto& t : times) {
        most = std::max(most, std::chrono::duration<double>(t - previous).count());
        previous = t;
      }
      return std::max(most, std::chrono::duration<double>(until - previous).count());
    };
    if (cancel_after_) {
      const double answer =
          clicked_ ? std::chrono::duration<double>(end_ - click_).count() : -1;
      std::printf("| %s, Cancel after %.0f s | %s | %.3f s |\n", what, *cancel_after_,
                  cancelled_ ? "cancelled" : "ended first", answer);
      return;
    }
    // Until the last change: what follows it is the completion, which reports nothing.
    const Clock::time_point last = changes_.empty() ? end_ : changes_.back();
    std::printf("| %s | %.1f s | %zu | %zu | %.2f | %.2f s | %.2f s |\n", what, seconds,
                reports_.size(), changes_.size(),
                changes_.size() / std::chrono::duration<double>(last - start_).count(),
                longest(changes_, last), longest(reports_, last));
  }

 private:
  std::optional<double> cancel_after_;
  std::vector<Clock::time_point> reports_, changes_;
  std::int64_t last_ = -1;
  Clock::time_point start_, end_, click_;
  std::atomic<bool> clicked_{false};
  bool cancelled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: liveness_bench PROJECT_ID FOLDER_ID FILE\n");
    return 2;
  }
  const std::string project_id = argv[1], folder_id = argv[2];
  const fs::path file = argv[3];
  const char* connections_text = std::getenv("CONNECTIONS");
  const char* cancel_text = std::getenv("CANCEL_AFTER");
  ferntide::ApsSession::TransferOptions options;
  options.connections = connections_text ? std::atoi(connections_text) : 4;
  const double cancel_after = cancel_text ? std::atof(cancel_text) : 5.0;

  auto auth = ferntide::bench::session_from_env(
      "liveness-bench", std::make_shared<ferntide::MemoryTokenStore>());
  ferntide::ApsCloud aps(*auth,
                          std::make_shared<ferntide::CurlTransport>(ferntide::ApsSession::HTTP_TIMEOUT),
                          options);
  const fs::path pulled = file.parent_path() / "liveness-pulled.bin";
  std::string storage_id;

  std::printf("| Transfer | Seconds | Reports | Figure changes | Changes per second | "
              "Longest without a change | Longest without a report |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  {
    Window window(std::nullopt);
    window.run([&](const ferntide::ApsProgress& progress) {
      const ferntide::VersionRecord version =
          aps.upload({.project_id = project_id, .folder_id = folder_id, .local = file,
                      .name = "liveness.bin", .hub = {}, .progress = progress, .sink = {},
                      .before_create = {}, .records = {}});
      storage_id = aps.get_item(project_id, version.item_id.get<std::string>()).storage_id.value();
    });
    window.print("push");
  }
  {
    Window window(std::nullopt);
    window.run([&](const ferntide::ApsProgress& progress) {
      aps.download(storage_id, pulled, progress);
    });
    window.print("pull");
    fs::remove(pulled);
  }
  std::printf("\n| Transfer | Outcome | Cancel to the answer |\n|---|---|---|\n");
  {
    Window window(cancel_after);
    window.run([&](const ferntide::ApsProgress& progress) {
      aps.upload({.project_id = project_id, .folder_id = folder_id, .local = file,
                  .name = "liveness.bin", .hub = {}, .progress = progress, .sink = {},
                  .before_create = {}, .records = {}});
    });
    window.print("push");
  }
  {
    Window window(cancel_after);
    window.run([&](const ferntide::ApsProgress& progress) {
      aps.download(storage_id, pulled, progress);
    });
    window.print("pull");
  }
  std::fflush(stdout);
  return 0;
}
