// Listing a large folder: Cloud::list_folder_contents over real HTTP against the local APS
// service (paging, record building, sort), and the sort alone at growing sizes, to show that
// the cost per item stays flat.
//
// Run by bench/run (section "listing"), which starts the emulator and passes:
//   APS_API_ORIGIN          the emulator's origin
//   FERNTIDE_BENCH_TOKEN    a token answer of the emulator (JSON)
// Arguments: PROJECT_ID then FOLDER_ID=ITEM_COUNT pairs.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connector/aps_cloud.h"
#include "autodesk/auth_session.h"
#include "autodesk/token_store.h"
#include "bench_session.h"

namespace {

using ferntide::Json;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: listing_bench PROJECT_ID FOLDER_ID=COUNT...\n");
    return 2;
  }
  auto auth = ferntide::bench::session_from_env(
      "listing-bench",
      std::make_shared<ferntide::KeyringTokenStore>("ferntide-autodesk-bench", "listing-bench"));
  ferntide::ApsCloud aps(*auth,
                         std::make_shared<ferntide::CurlTransport>(ferntide::ApsSession::HTTP_TIMEOUT),
                         ferntide::ApsSession::TransferOptions{});
  const std::string project_id = argv[1];
  constexpr int kRuns = 5;

  std::printf("| Items | Pages | Wall, median | Client CPU, median | Client CPU per item |\n");
  std::printf("|---|---|---|---|---|\n");
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.rfind('=');
    const std::string folder_id = arg.substr(0, eq);
    const long count = std::stol(arg.substr(eq + 1));
    std::vector<double> wall, cpu;
    for (int run = 0; run < kRuns; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = thread_cpu_ms();
      const std::vector<ferntide::EntryRecord> records =
          aps.list_folder_contents(project_id, folder_id, std::vector<std::string>{"items"}, {});
      cpu.push_back(thread_cpu_ms() - c0);
      wall.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (static_cast<long>(records.size()) != count) {
        std::fprintf(stderr, "expected %ld records, got %zu\n", count, records.size());
        return 1;
      }
    }
    const char* page_size = std::getenv("FERNTIDE_BENCH_PAGE_SIZE");
    const long pages = page_size ? (count + std::atol(page_size) - 1) / std::atol(page_size) : 0;
    std::printf("| %ld | %ld | %.1f ms | %.1f ms | %.2f µs |\n", count, pages, median(wall),
                median(cpu), median(cpu) * 1000.0 / static_cast<double>(count));
  }

  // The sort alone, on EntryRecord-shaped records with shuffled, mixed-case names.
  std::printf("\n| Records sorted | CPU, median | Per record |\n|---|---|---|\n");
  for (long n : {10000L, 100000L, 1000000L}) {
    std::vector<double> cpu;
    for (int run = 0; run < 3; ++run) {
      std::vector<ferntide::EntryRecord> records;
      records.reserve(static_cast<std::size_t>(n));
      for (long k = 0; k < n; ++k) {
        const long key = (k * 7919) % n;
        ferntide::EntryRecord record;
        record.id = "urn:" + std::to_string(k);
        record.type = "items";
        record.display_name = (key % 2 ? "Model " : "model ") + std::to_string(key) + ".ifc";
        record.extension_type = "";
        records.push_back(std::move(record));
      }
      const double c0 = thread_cpu_ms();
      ferntide::sort_records_by(records, &ferntide::EntryRecord::display_name);
      cpu.push_back(thread_cpu_ms() - c0);
    }
    std::printf("| %ld | %.1f ms | %.2f µs |\n", n, median(cpu),
                median(cpu) * 1000.0 / static_cast<double>(n));
  }
  return 0;
}
