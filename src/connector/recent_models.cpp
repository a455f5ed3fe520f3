// The recent models' file: {"models": [{hub_id, project_id, item_id, name, location,
// pulled_at}, ...]}, newest first.
#include "connector/recent_models.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "cache/cache.h"
#include "common/json.h"

namespace ferntide {

namespace {

// Rejects the whole record when any of the five text fields is missing, not a string or empty.
// "location" may be absent or not an array and reads as empty, but an array holding a non-string
// rejects the record.
std::optional<RecentModel> model_from(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto text = [&record](const char* key) -> std::optional<std::string> {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  RecentModel model;
  // Each pair points at the field it fills, so one loop reads all five texts; the pair is copied,
  // but the pointer still writes into `model`.
  for (auto [key, field] : {std::pair{"hub_id", &model.hub_id}, {"project_id", &model.project_id},
                            {"item_id", &model.item_id}, {"name", &model.name},
                            {"pulled_at", &model.pulled_at}}) {
    std::optional<std::string> value = text(key);
    if (!value) return std::nullopt;
    *field = std::move(*value);
  }
  if (const auto it = record.find("location"); it != record.end() && it->is_array()) {
    for (const Json& name : *it) {
      if (!name.is_string()) return std::nullopt;
      model.location.push_back(name.get<std::string>());
    }
  }
  return model;
}

// Writes the same six keys that model_from reads, so a record written here reads back whole.
Json record_of(const RecentModel& model) {
  return Json{{"hub_id", model.hub_id},     {"project_id", model.project_id},
              {"item_id", model.item_id},   {"name", model.name},
              {"location", model.location}, {"pulled_at", model.pulled_at}};
}

}  // namespace

std::filesystem::path recent_models_path() { return cache::cache_root() / "recent-models.json"; }

std::vector<RecentModel> read_recent_models(const std::filesystem::path& file) {
  std::vector<RecentModel> models;
  std::ifstream in(file, std::ios::binary);
  if (!in) return models;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a malformed text yields a value that is not an object, so a damaged file
  // reads as no models instead of throwing.
  const Json document = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return models;
  const auto list = document.find("models");
  if (list == document.end() || !list->is_array()) return models;
  for (const Json& record : *list) {
    if (std::optional<RecentModel> model = model_from(record)) models.push_back(std::move(*model));
  }
  // pulled_at is fixed-width UTC text, so text order is time order; descending puts the newest
  // first, and records with equal times keep their order in the file.
  std::stable_sort(models.begin(), models.end(), [](const RecentModel& a, const RecentModel& b) {
    return a.pulled_at > b.pulled_at;
  });
  return models;
}

void note_recent_model(const std::filesystem::path& file, const RecentModel& model) {
  std::vector<RecentModel> models = read_recent_models(file);
  // An earlier record of the same item is recognised by project and item id alone; the hub is not
  // compared.
  std::erase_if(models, [&model](const RecentModel& old) {
    return old.project_id == model.project_id && old.item_id == model.item_id;
  });
  models.insert(models.begin(), model);
  // With RECENT_MODELS_KEPT records already kept, the new first one pushes the oldest (the last)
  // out.
  if (models.size() > RECENT_MODELS_KEPT) models.resize(RECENT_MODELS_KEPT);
  Json list = Json::array();
  for (const RecentModel& kept : models) list.push_back(record_of(kept));
  // Another connector may write at the same time: each writes its own temporary file.
  std::filesystem::path temporary = file;
  // The process id keeps connectors' temporaries apart; the same process reuses its name and
  // truncates it.
  temporary += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << Json{{"models", std::move(list)}}.dump();
    // Closing before the check lets a failed flush show in the stream state.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw std::runtime_error("The recent models could not be written to " + temporary.string());
    }
  }
  // Replaces the previous file in one step; the throwing overload reports a failed rename as
  // std::filesystem::filesystem_error.
  std::filesystem::rename(temporary, file);
}

std::string utc_now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  // The formatted text is 20 characters, well inside the buffer with its terminator.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace ferntide
