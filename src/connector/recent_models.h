// The models this machine pulled lately, kept in a small file in the cache so that the browse
// dialog can offer them again. The file is a convenience: a missing, unreadable or damaged one
// reads as no models, and a record that cannot be read is passed over.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ferntide {

// A model pulled on this machine.
struct RecentModel {
  std::string hub_id;
  std::string project_id;
  std::string item_id;
  std::string name;
  // The project's name and the folders' names down to the folder holding the model.
  std::vector<std::string> location;
  // UTC, ISO 8601 ("2026-12-18T09:00:00Z"): sorts as text, the newest last.
  std::string pulled_at;
};

// How many models the file keeps, the newest.
inline constexpr std::size_t RECENT_MODELS_KEPT = 50;

// The file in the cache root.
std::filesystem::path recent_models_path();

// The models in `file`, newest first; none when it is missing or damaged.
std::vector<RecentModel> read_recent_models(const std::filesystem::path& file);

// Puts `model` first in `file` (an earlier record of the same item goes), keeping the newest
// RECENT_MODELS_KEPT. Written whole under a temporary name and then renamed, so that a reader
// never sees half a file. Throws when it cannot be written.
void note_recent_model(const std::filesystem::path& file, const RecentModel& model);

// The time now in the form `pulled_at` keeps.
std::string utc_now_text();

}  // namespace ferntide
