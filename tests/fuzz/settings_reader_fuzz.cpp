// Fuzzes the settings reader with arbitrary file content: reading never fails, the stored
// port is always usable, and saving one setting keeps every other member as it was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using ferntide::Json;

void write_raw(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private configuration directory for the whole run, never the user's own; on a memory
  // file system where there is one, since every save is flushed to disk.
  char pattern[] = "/dev/shm/ferntide-fuzz-settings-XXXXXX";
  char fallback[] = "/tmp/ferntide-fuzz-settings-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) dir = ::mkdtemp(fallback);
  if (dir == nullptr) std::abort();
  static const fs::path root = dir;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  ::unsetenv("APS_CLIENT_ID");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace settings = ferntide::settings;
  write_raw(settings::settings_path(), data, size);

  const Json read = settings::read_settings();
  FUZZ_CHECK(read.is_object());
  const int port = settings::stored_callback_port();
  FUZZ_CHECK(port >= 1 && port <= 65535);
  (void)settings::stored_client_id();
  (void)settings::load_client_id();

  settings::save_callback_port(4321);
  const Json saved = settings::read_settings();
  FUZZ_CHECK(saved.is_object());
  FUZZ_CHECK(settings::stored_callback_port() == 4321);
  for (auto it = read.begin(); it != read.end(); ++it) {
    if (it.key() == "callback_port") continue;
    FUZZ_CHECK(saved.contains(it.key()) && saved[it.key()] == it.value());
  }
  return 0;
}
