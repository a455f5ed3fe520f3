#include "common/atomic_file.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ferntide {

namespace fs = std::filesystem;

fs::path temporary_sibling(const fs::path& path) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("Cannot draw random bytes for a temporary file name");
  }
  static const char* hex = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : bytes) {
    suffix += hex[b >> 4];
    suffix += hex[b & 15];
  }
  fs::path name = "." + path.filename().string() + "." + suffix + ".part";
  return path.parent_path() / name;
}

namespace {

[[noreturn]] void throw_io(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content) {
  const fs::path temp = temporary_sibling(path);
#ifdef _WIN32
  FILE* f = _wfopen(temp.c_str(), L"wb");
#else
  FILE* f = std::fopen(temp.c_str(), "wbe");  // "e": close-on-exec
#endif
  if (f == nullptr) throw_io("Cannot write file", temp, errno);
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  int err = errno;
  ok = ok && std::fflush(f) == 0;
  if (!ok) err = errno;
#ifndef _WIN32
  // Flush to disk so that the rename never exposes an empty file after a power loss.
  if (ok && ::fsync(::fileno(f)) != 0) {
    ok = false;
    err = errno;
  }
#endif
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw_io("Cannot write file", temp, err);
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw fs::filesystem_error("Cannot replace file", temp, path, ec);
  }
}

}  // namespace ferntide
