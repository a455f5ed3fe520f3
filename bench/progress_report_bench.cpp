// Time per ProgressDialog::report while a 1 GiB transfer with a 300-character file
// name reports every 64 KiB piece, and per report that meets a new name.
#include <time.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_ui.h"
#include "common/format_bytes.h"
#include "ui/progress_dialog.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock figures per call suffer when other processes take the CPU; the
// thread's CPU time over the whole run does not.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Stats {
  double median_us, p99_us, cpu_ms;
};

Stats summarise(std::vector<double> us, double cpu_ms) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], cpu_ms};
}

std::string long_name(char fill) {
  // 300 characters, as a deeply qualified model name might be.
  return "Tower-A_" + std::string(288, fill) + "_rev_C.ifc";
}

// Reports a 1 GiB download piece by piece, as the download adapter does.
Stats transfer(ferntide::ui::ProgressDialog& dialog, const std::string& name) {
  constexpr std::int64_t kTotal = std::int64_t{1} << 30;
  constexpr std::int64_t kPiece = 64 * 1024;
  const std::string message = "Downloading " + name + " (1/1)";
  std::vector<double> us;
  us.reserve(kTotal / kPiece);
  const double cpu_start = thread_cpu_ms();
  for (std::int64_t done = kPiece; done <= kTotal; done += kPiece) {
    const int percent = static_cast<int>(done * 100 / kTotal);
    const std::string detail = ferntide::progress_detail(percent, done, kTotal);
    const auto start = Clock::now();
    dialog.report("download", message, percent, detail);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return summarise(us, thread_cpu_ms() - cpu_start);
}

void print(const char* what, const Stats& s) {
  std::printf("%-42s median %9.2f us   p99 %9.2f us   CPU for all %7.1f ms\n", what, s.median_us,
              s.p99_us, s.cpu_ms);
}

}  // namespace

int main() {
  auto ui = ferntide::bench::make_progress_ui(true);
  using ferntide::ui::ProgressDialog;

  {
    ProgressDialog dialog("Downloading models");
    print("report, 300-char name, 1 GiB in 64 KiB", transfer(dialog, long_name('x')));
  }
  {
    ProgressDialog::Options every_report;
    every_report.repaint_interval = std::chrono::milliseconds(0);
    ProgressDialog dialog("Downloading models", every_report);
    print("same, repainting on every report", transfer(dialog, long_name('y')));
  }
  {
    // A new name each time: the elision cache misses and measures the candidates.
    ProgressDialog dialog("Downloading models");
    std::vector<double> us;
    const double cpu_start = thread_cpu_ms();
    for (int i = 0; i < 200; ++i) {
      const std::string message = "Downloading " + long_name('a' + i % 26) + std::to_string(i);
      const auto start = Clock::now();
      dialog.report("download", message, std::nullopt, std::nullopt);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    print("report, new 300-char name each (200)", summarise(us, thread_cpu_ms() - cpu_start));
  }
  return 0;
}
