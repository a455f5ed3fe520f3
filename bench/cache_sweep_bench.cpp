// The first cache use of a process, which sweeps the cache for temporary files that killed
// transfers left, over a cache of many version directories; and a later use, which does not.
//
//   cache_sweep_bench [DIRECTORIES] [RUNS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/cache.h"

namespace fs = std::filesystem;

namespace {

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int directories = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/cache-sweep-bench.XXXXXX";
  const fs::path base = ::mkdtemp(pattern);
  for (int i = 0; i < directories; ++i) {
    char name[17];
    std::snprintf(name, sizeof name, "%016x", i);
    const fs::path dir = base / "ferntide-autodesk" / "models" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "model.ifc") << "ISO-10303-21;\n";
  }
  std::printf("cache of %d version directories\n", directories);
  for (int run = 0; run < runs; ++run) {
    // A root of another name each run counts as a first use; the cache is renamed to it.
    const fs::path home = base / ("home" + std::to_string(run));
    fs::create_directories(home);
    fs::rename(run == 0 ? base / "ferntide-autodesk"
                        : base / ("home" + std::to_string(run - 1)) / "ferntide-autodesk",
               home / "ferntide-autodesk");
    ::setenv("XDG_CACHE_HOME", home.c_str(), 1);
    const double cpu0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    ferntide::cache::cache_root();
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = cpu_ms();
    ferntide::cache::cache_root();
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("first use %.1f ms (processor %.1f ms), later use %.3f ms\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu1 - cpu0,
                std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fs::remove_all(base);
  return 0;
}
