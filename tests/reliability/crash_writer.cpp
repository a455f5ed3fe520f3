// Test helper: saves settings or writes a project manifest over and over, alternating between
// two versions, until it is killed. Prints "ready" once the first version is on disk.
//
//   ferntide-crash-writer settings|manifest DIR [--in-place]
//
// settings: DIR is the configuration home (XDG_CONFIG_HOME); manifest: the manifest of
// DIR/site.ifcfed. --in-place truncates and rewrites the file itself, for comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/cache.h"
#include "crash_contents.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using ferntide::Json;

// The plain way: truncate the file, then serialise into it.
void write_in_place(const fs::path& path, const Json& value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ferntide::dump_pretty_ascii(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ferntide-crash-writer settings|manifest DIR [--in-place]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  const bool in_place = argc > 3 && std::string(argv[3]) == "--in-place";
  if (mode != "settings" && mode != "manifest") return 2;
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const fs::path ifcfed = dir / "site.ifcfed";

  auto save = [&](int which) {
    if (mode == "settings") {
      const Json settings = ferntide::crash::settings_version(which);
      if (in_place) {
        write_in_place(ferntide::settings::settings_path(), settings);
      } else {
        // The way the connector saves: read, change members, write the whole file.
        ferntide::settings::save_members(Json{{"note", settings["note"]},
                                              {"client_id", settings["client_id"]},
                                              {"callback_port", settings["callback_port"]}});
      }
    } else {
      const Json manifest = ferntide::crash::manifest_version(which);
      if (in_place) {
        write_in_place(ferntide::cache::manifest_path(ifcfed), manifest);
      } else {
        ferntide::cache::write_manifest(ifcfed, manifest);
      }
    }
  };

  save(0);
  std::printf("ready\n");
  std::fflush(stdout);
  // Bounded, so that a helper nobody kills still ends by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int i = 1; std::chrono::steady_clock::now() < deadline; ++i) save(i % 2);
  return 0;
}
