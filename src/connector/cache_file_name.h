// The rule for the names of files placed in cache directories, and the choice of that name
// from a chain of candidates (the item's name, the caller's, the id, ...).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/json.h"

namespace ferntide {

// Fails with -32603 unless `name` is a single path component that is safe on
// this platform; returns it unchanged.
const std::string& check_cache_file_name(const std::string& name);

// The name under which a cached file of `display_name` lies in `directory` (disk_file_name):
// the display name itself when it is one the platform takes and it, and every file made beside
// it under a longer name (its partial download, the records and their temporaries), fits the
// file system's limits; else a Windows-safe or shortened name that keeps the extension. The
// manifest and the metadata keep the display name.
std::string cache_disk_name(const std::string& display_name,
                            const std::filesystem::path& directory);

// The first non-blank of the candidates, or nullptr.
const Json* first_non_blank(std::initializer_list<const Json*> candidates);

// The first non-blank candidate, which must be text; -32603 "Cannot use {value} as a file name
// in the cache: it is not text." otherwise ("nothing" when every candidate is blank).
std::string chosen_name(std::initializer_list<const Json*> candidates);

// chosen_name held to check_cache_file_name.
std::string choose_cache_file_name(std::initializer_list<const Json*> candidates);

}  // namespace ferntide
