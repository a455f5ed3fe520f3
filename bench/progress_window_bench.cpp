// What the progress window costs a large pull_models: the same model pulled from the local APS
// service with the real window and with a UI that ignores reports, interleaved in one process.
//
// Run by bench/progress-window, which starts the emulator with a seed holding PROJECT_ID and
// ITEM_ID (SIZE_MIB MiB), inside a private Secret Service:
//   progress_window_bench --origin URL --project ID --item ID --size-mib N [--runs N]
// The emulator's token goes into the Secret Service, so no browser sign-in happens.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "connector/aps_cloud.h"
#include "autodesk/auth_session.h"
#include "autodesk/http_client.h"
#include "autodesk/token_store.h"
#include "bench_ui.h"
#include "cache/cache.h"
#include "connector/connector.h"

namespace {

namespace fs = std::filesystem;
using ferntide::Json;

constexpr const char* kKeyringService = "ferntide-autodesk-bench";
constexpr const char* kClientId = "progress-window-bench";
constexpr const char* kScope = "data:read data:write data:create";

struct Args {
  std::string origin;
  std::string project;
  std::string item;
  long size_mib = 0;
  int runs = 3;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "progress_window_bench: %s\n"
               "usage: progress_window_bench --origin URL --project ID --item ID --size-mib N\n"
               "                             [--runs N]\n",
               why.c_str());
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) usage("bad argument '" + name + "'");
    values[name.substr(2)] = argv[i + 1];
  }
  Args args;
  auto take = [&](const char* name, bool required) {
    auto it = values.find(name);
    if (it == values.end()) {
      if (required) usage(std::string("--") + name + " is required");
      return std::string();
    }
    std::string value = it->second;
    values.erase(it);
    return value;
  };
  args.origin = take("origin", true);
  args.project = take("project", true);
  args.item = take("item", true);
  args.size_mib = std::stol(take("size-mib", true));
  const std::string runs = take("runs", false);
  if (!runs.empty()) args.runs = std::stoi(runs);
  if (!values.empty()) usage("unknown option --" + values.begin()->first);
  if (args.size_mib <= 0 || args.runs <= 0) usage("--size-mib and --runs must be positive");
  return args;
}

// The connector must never see the user's own settings or cache.
fs::path isolate_user_dirs() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferntide-window-bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a work folder");
  const fs::path home = pattern;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  return home;
}

// Signs in without a browser: a token issued by the emulator's admin endpoint, stored in the
// Secret Service as a browser sign-in would have stored it.
void store_emulator_token(const std::string& origin) {
  ferntide::HttpClient http(std::make_shared<ferntide::CurlTransport>(std::chrono::seconds(30)));
  const auto response =
      http.send("POST", origin + "/__admin/tokens", {},
                Json{{"client_id", kClientId}, {"scope", kScope}}.dump(), "application/json");
  if (response.status != 200) {
    throw std::runtime_error("the emulator refused a token: " + response.body);
  }
  const Json token = Json::parse(response.body);
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const ferntide::StoredToken record{kClientId,
                                     token.at("access_token").get<std::string>(),
                                     token.at("refresh_token").get<std::string>(),
                                     ferntide::format_utc_stamp(now + std::chrono::hours(1)),
                                     ferntide::format_utc_stamp(now + std::chrono::hours(24)),
                                     kScope};
  ferntide::KeyringTokenStore(kKeyringService, kClientId).save(record.to_json());
}

// The program's session pair, over the bench's own keyring entry that store_emulator_token
// filled.
ferntide::CloudSession bench_session(const ferntide::SessionConfig& config) {
  ferntide::CloudSession session;
  session.auth = std::make_unique<ferntide::AuthSessionService>(
      config.client_id, config.callback_url, config.scope,
      std::make_shared<ferntide::KeyringTokenStore>(kKeyringService, config.client_id),
      std::make_shared<ferntide::CurlTransport>(ferntide::AuthSessionService::HTTP_TIMEOUT));
  session.cloud = std::make_unique<ferntide::ApsCloud>(
      *session.auth, std::make_shared<ferntide::CurlTransport>(ferntide::ApsSession::HTTP_TIMEOUT),
      ferntide::ApsSession::TransferOptions{});
  return session;
}

// Wraps a UI and adds up the wall time the connector spends in it: opening the progress window,
// each report, and closing it. Both UIs are wrapped alike, so the two clock reads per report
// (one report per MiB) weigh the same on each side.
class TimedUi : public ferntide::ConnectorUi {
 public:
  explicit TimedUi(std::unique_ptr<ferntide::ConnectorUi> inner) : inner_(std::move(inner)) {}

  struct Totals {
    long reports = 0;
    double report_seconds = 0;
    double open_close_seconds = 0;
  };
  Totals totals;

  std::unique_ptr<ferntide::ProgressScope> progress_dialog(const std::string& title) override {
    const auto t0 = Clock::now();
    auto scope = std::make_unique<Scope>(*this, inner_->progress_dialog(title));
    totals.open_close_seconds += since(t0);
    return scope;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  class Scope : public ferntide::ProgressScope {
   public:
    Scope(TimedUi& owner, std::unique_ptr<ferntide::ProgressScope> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    ~Scope() override {
      const auto t0 = Clock::now();
      inner_.reset();
      owner_.totals.open_close_seconds += since(t0);
    }
    void report(const std::string& phase, const std::string& message, std::optional<int> percent,
                std::optional<std::string> detail) override {
      const auto t0 = Clock::now();
      inner_->report(phase, message, percent, std::move(detail));
      owner_.totals.report_seconds += since(t0);
      ++owner_.totals.reports;
    }

   private:
    TimedUi& owner_;
    std::unique_ptr<ferntide::ProgressScope> inner_;
  };

  std::unique_ptr<ferntide::ConnectorUi> inner_;
};

// CPU time of the whole process (every thread) and its context switches: a pull that waits
// more, not only computes more, shows in the voluntary ones.
struct Usage {
  double cpu_seconds;
  long voluntary_switches;
  long involuntary_switches;
};

Usage process_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

struct Pull {
  double seconds;
  double cpu_seconds;
  long voluntary_switches;
  long involuntary_switches;
  TimedUi::Totals in_ui;
};

// One connector with its UI and the figures of its timed pulls.
struct Side {
  const char* name;
  TimedUi ui;
  ferntide::AutodeskConnector connector;
  std::vector<double> seconds, cpu_seconds, in_ui_seconds;

  Side(const char* name, std::unique_ptr<ferntide::ConnectorUi> inner)
      : name(name), ui(std::move(inner)), connector(ui, bench_session) {}
};

// One pull_models of `item` with an empty cache, so that it downloads; checks the file size.
Pull pull(Side& side, const Args& args, std::uintmax_t expected_size) {
  std::filesystem::remove_all(ferntide::cache::cache_root());
  const Json params = Json::array(
      {{{"source",
         {{"connector", "autodesk"}, {"project_id", args.project}, {"item_id", args.item}}}}});
  side.ui.totals = {};
  const Usage u0 = process_usage();
  const auto t0 = std::chrono::steady_clock::now();
  const Json result = side.connector.pull_models(params);
  const auto t1 = std::chrono::steady_clock::now();
  const Usage u1 = process_usage();
  if (!result.is_array() || result.size() != 1 || !result[0].is_object()) {
    throw std::runtime_error("pull_models of " + args.item + " failed: " + result.dump());
  }
  const fs::path path = result[0].at("path").get<std::string>();
  if (fs::file_size(path) != expected_size) {
    throw std::runtime_error("pulled " + std::to_string(fs::file_size(path)) + " bytes, expected " +
                             std::to_string(expected_size));
  }
  // Removing the file at once drops its dirty pages, so the next pull does not pay their writeback.
  fs::remove_all(ferntide::cache::cache_root());
  return {std::chrono::duration<double>(t1 - t0).count(), u1.cpu_seconds - u0.cpu_seconds,
          u1.voluntary_switches - u0.voluntary_switches,
          u1.involuntary_switches - u0.involuntary_switches, side.ui.totals};
}

// Run 0 is the untimed first pull.
void print_pull(const Side& side, int run, const Pull& p) {
  std::fprintf(stderr,
               "  %s %d %-8s %.3f s wall, %.3f s CPU, %ld voluntary / %ld involuntary switches; "
               "in the UI: %.2f ms in %ld reports, %.2f ms opening and closing\n",
               run == 0 ? "untimed" : "run    ", run, side.name, p.seconds, p.cpu_seconds,
               p.voluntary_switches, p.involuntary_switches, p.in_ui.report_seconds * 1e3,
               p.in_ui.reports, p.in_ui.open_close_seconds * 1e3);
}

void timed_pull(Side& side, int run, const Args& args, std::uintmax_t size) {
  const Pull p = pull(side, args, size);
  side.seconds.push_back(p.seconds);
  side.cpu_seconds.push_back(p.cpu_seconds);
  side.in_ui_seconds.push_back(p.in_ui.report_seconds + p.in_ui.open_close_seconds);
  print_pull(side, run, p);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_row(const Side& side, const Args& args) {
  const double s = median(side.seconds);
  std::printf("| %s | %zu | %.3f s | %.1f | %.3f s | %.2f ms |\n", side.name, side.seconds.size(),
              s, static_cast<double>(args.size_mib) / s, median(side.cpu_seconds),
              median(side.in_ui_seconds) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  fs::path home;
  try {
    home = isolate_user_dirs();
    setenv("APS_API_ORIGIN", args.origin.c_str(), 1);
    store_emulator_token(args.origin);
    // The connectors below build their session pair for this client id.
    setenv("APS_CLIENT_ID", kClientId, 1);

    // Both UIs live in the process from the start, so the GUI root exists for every pull.
    Side window("progress window", ferntide::bench::make_progress_ui(true));
    Side no_window("null UI", ferntide::bench::make_progress_ui(false));

    const std::uintmax_t size = static_cast<std::uintmax_t>(args.size_mib) << 20;
    // One untimed pull with each UI first: the first window, connection and large transfer of
    // the process cost more than the later ones, and would weigh on whichever UI came first.
    for (Side* side : {&window, &no_window}) print_pull(*side, 0, pull(*side, args, size));

    // Pairs alternate which UI goes first (W N, N W, W N, ...), so that whatever favours the
    // first or the second pull of a pair does not favour one UI.
    for (int run = 1; run <= args.runs; ++run) {
      Side& first = run % 2 == 1 ? window : no_window;
      Side& second = run % 2 == 1 ? no_window : window;
      timed_pull(first, run, args, size);
      timed_pull(second, run, args, size);
    }
    fs::remove_all(home);

    std::printf(
        "\n| UI (%ld MiB pull_models) | Pulls | Median | MiB/s | CPU per pull, median | "
        "In the UI per pull, median |\n",
        args.size_mib);
    std::printf("|---|---|---|---|---|---|\n");
    print_row(window, args);
    print_row(no_window, args);
    std::printf("\nRatio (null-UI time / window time): %.3f  (goal: at least 0.95)\n",
                median(no_window.seconds) / median(window.seconds));
    // CPU time is not inflated by other processes taking the cores, wall time is.
    std::printf("CPU ratio (null-UI CPU / window CPU): %.3f\n",
                median(no_window.cpu_seconds) / median(window.cpu_seconds));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "progress_window_bench: %s\n", e.what());
    std::error_code ignored;
    if (!home.empty()) fs::remove_all(home, ignored);
    return 1;
  }
}
