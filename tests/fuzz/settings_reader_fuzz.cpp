// Fuzzes the settings reader with arbitrary file content: reading never fails, the stored
// port is always usable, and saving one setting keeps every other member as it was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "private_config.h"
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
  use_private_config_dir("settings");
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
