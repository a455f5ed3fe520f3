#include "connector/file_probes.h"

#include <system_error>

#include "common/error.h"

namespace ferntide {

namespace {

// The path as the user would write it: separators in the platform's form, empty and "."
// components dropped; ".." stays, since folding it away could name another file.
std::string normal_path_text(const std::filesystem::path& path) {
  std::filesystem::path normal;
  for (const std::filesystem::path& part : path) {
    if (part.empty() || part == ".") continue;
    normal /= part;
  }
  if (normal.empty()) normal = ".";
  return normal.make_preferred().string();
}

}  // namespace

std::filesystem::path existing_local_file(const std::string& path_text) {
  const std::filesystem::path local(path_text);
  std::error_code ec;
  if (!std::filesystem::exists(local, ec)) {
    throw RpcError(JSONRPC_INVALID_PARAMS,
                   "Local file '" + normal_path_text(local) + "' does not exist.");
  }
  return local;
}

bool something_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace ferntide
