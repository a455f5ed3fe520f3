#include "connector/cache_file_name.h"

#include <cstddef>
#include <optional>

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/file_names.h"
#include "common/text.h"

namespace ferntide {

const std::string& check_cache_file_name(const std::string& name) {
  auto refuse = [&](const std::string& why) -> const std::string& {
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Cannot use '" + to_valid_utf8(name) + "' as a file name in the cache: " + why);
  };
  if (std::optional<std::string> problem = file_name_problem(name)) return refuse(*problem);
  // Invalid bytes cannot name a file portably.
  if (!is_valid_utf8(name)) return refuse("the name is not valid UTF-8.");
  return name;
}

namespace {

// How many more units the longest file made beside a cached file has than the file's own name:
// the temporary that its partial download's record is written through.
std::size_t derived_extra_units() {
  static const std::size_t extra =
      temporary_sibling(resumable_record("x")).filename().string().size() - 1;
  return extra;
}

}  // namespace

std::string cache_disk_name(const std::string& display_name,
                            const std::filesystem::path& directory) {
  return disk_file_name(display_name, directory, derived_extra_units());
}

const Json* first_non_blank(std::initializer_list<const Json*> candidates) {
  for (const Json* c : candidates) {
    if (!is_blank(c)) return c;
  }
  return nullptr;
}

std::string chosen_name(std::initializer_list<const Json*> candidates) {
  const Json* chosen = first_non_blank(candidates);
  if (chosen == nullptr || !chosen->is_string()) {
    const std::string shown = chosen == nullptr ? std::string("nothing") : chosen->dump();
    throw RpcError(JSONRPC_INTERNAL_ERROR,
                   "Cannot use " + shown + " as a file name in the cache: it is not text.");
  }
  return chosen->get<std::string>();
}

std::string choose_cache_file_name(std::initializer_list<const Json*> candidates) {
  std::string name = chosen_name(candidates);
  check_cache_file_name(name);
  return name;
}

}  // namespace ferntide
