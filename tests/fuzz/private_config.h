// A private configuration directory for a fuzz target's whole run, never the user's own.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// Points XDG_CONFIG_HOME at a fresh directory named after `name`, removed at exit, and unsets
// APS_CLIENT_ID. On a memory file system where there is one, since every save is flushed to
// disk.
inline void use_private_config_dir(const std::string& name) {
  std::string pattern = "/dev/shm/ferntide-fuzz-" + name + "-XXXXXX";
  std::string fallback = "/tmp/ferntide-fuzz-" + name + "-XXXXXX";
  const char* dir = ::mkdtemp(pattern.data());
  if (dir == nullptr) dir = ::mkdtemp(fallback.data());
  if (dir == nullptr) std::abort();
  static const std::filesystem::path root = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  ::unsetenv("APS_CLIENT_ID");
}
