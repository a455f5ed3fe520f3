// The browse dialog's rules: what each mode can pick, how the hubs are told apart, what the
// filter matches and what the status line says.
#include "connector/browse_model.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>

#include "common/escape_controls.h"
#include "common/text.h"

namespace ferntide {

namespace {

// A display name that is not text counts as the empty text.
std::string lower_display_name(const EntryRecord& entry) {
  const Json& name = entry.display_name;
  return name.is_string() ? unicode_lower(name.get<std::string>()) : std::string();
}

bool is_model_name(const std::string& lower_name) {
  return std::any_of(std::begin(MODEL_EXTENSIONS), std::end(MODEL_EXTENSIONS),
                     [&lower_name](const char* ext) { return lower_name.ends_with(ext); });
}

// "1 model", "2 models".
std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string text_or_empty(const Json& value) { return is_blank(value) ? "" : json_text(value); }

}  // namespace

// The destination case breaks to the shared return after the switch, so it and any value outside
// the three named modes both get "destination".
const char* BrowseModel::mode_key(BrowseMode mode) {
  switch (mode) {
    case BrowseMode::ifcfed:
      return "ifcfed";
    case BrowseMode::model:
      return "model";
    case BrowseMode::destination:
      break;
  }
  return "destination";
}

// Folders are decided before any name test. The project-file suffix is tried before the model
// endings, so a name that passes it is a project file whatever else it ends with. Names are
// lowercased first, so "Tower.IFC" is an ifc_model.
EntryKind BrowseModel::entry_kind(const EntryRecord& entry) {
  if (entry.is_folder()) return EntryKind::folder;
  const std::string name = lower_display_name(entry);
  if (has_ifcfed_suffix(name)) return EntryKind::project_file;
  if (name.ends_with(".ifc") || name.ends_with(".ifcview")) return EntryKind::ifc_model;
  if (name.ends_with(".rdb") || name.ends_with(".rdbview")) return EntryKind::rdb_model;
  return EntryKind::file;
}

// Each candidate is tested with is_blank in turn, so a blank display name falls through to the
// name, then the id. "?" appears only when all three are blank.
std::string BrowseModel::row_text(const EntryRecord& entry) {
  for (const Json* value : {&entry.display_name, &entry.name, &entry.id}) {
    if (!is_blank(*value)) return json_text(*value);
  }
  return "?";
}

// In destination mode this returns an empty std::function. Calling that would throw
// std::bad_function_call, so can_pick never invokes it there and listings get no item test.
CloudBrowser::ExtensionFilter BrowseModel::extension_filter() const {
  switch (mode_) {
    case BrowseMode::ifcfed:
      return [](const EntryRecord& entry) {
        return has_ifcfed_suffix(lower_display_name(entry));
      };
    case BrowseMode::model:
      return [](const EntryRecord& entry) { return is_model_name(lower_display_name(entry)); };
    case BrowseMode::destination:
      break;
  }
  return {};
}

bool BrowseModel::can_pick(const EntryRecord& entry) const {
  // Destination mode takes only folders. The other modes take only items whose lowercased display
  // name passes the mode's filter, so a folder is never picked outside destination mode.
  if (mode_ == BrowseMode::destination) return entry.is_folder();
  return entry.is_item() && extension_filter()(entry);
}

std::vector<std::string> BrowseModel::hub_labels(const std::vector<HubRecord>& hubs) {
  // Three known hub types get fixed wording. Any other type shows only the text after its last
  // colon, or the whole type when it has no colon.
  auto kind = [](const HubRecord& hub) {
    const std::string type = text_or_empty(hub.extension_type);
    if (type == "hubs:autodesk.bim360:Account") return std::string("ACC / BIM 360");
    if (type == "hubs:autodesk.core:Hub") return std::string("Fusion team");
    if (type == "hubs:autodesk.a360:PersonalHub") return std::string("personal");
    const auto colon = type.rfind(':');
    return colon == std::string::npos ? type : type.substr(colon + 1);
  };
  // What of each hub may tell it apart from others of its name, in the order it is added.
  using Trait = std::function<std::string(const HubRecord&)>;
  // The order matters: kind, then region, then id. The id test below looks only at the first two
  // traits.
  const Trait traits[] = {kind, [](const HubRecord& h) { return text_or_empty(h.region); },
                          [](const HubRecord& h) { return text_or_empty(h.id); }};

  std::vector<std::string> labels;
  for (const HubRecord& hub : hubs) {
    // Namesakes include the hub itself. A hub whose name is unique gets an empty list of parts and
    // keeps its bare name, because the loop below runs only when there are at least two namesakes.
    std::vector<const HubRecord*> namesakes;
    for (const HubRecord& other : hubs) {
      if (json_text(other.name) == json_text(hub.name)) namesakes.push_back(&other);
    }
    std::vector<std::string> parts;
    // Each trait that differs within the namesakes is added, and the id only when the others
    // leave two hubs alike.
    auto alike = [&](const HubRecord& a, const HubRecord& b, size_t upto) {
      for (size_t t = 0; t < upto; ++t) {
        if (traits[t](a) != traits[t](b)) return false;
      }
      return true;
    };
    for (size_t t = 0; t < std::size(traits) && namesakes.size() > 1; ++t) {
      const bool differs = std::any_of(namesakes.begin(), namesakes.end(), [&](const auto* other) {
        return traits[t](*other) != traits[t](hub);
      });
      // Kind and region are always needed. The id is needed only if another namesake matches this
      // hub on both kind and region. For two "Site" hubs of the same kind, regions "US" and "EU"
      // give "Site (US)" and "Site (EU)". If the regions were also equal, the ids would be added
      // instead.
      const bool needed = t < 2 || std::any_of(namesakes.begin(), namesakes.end(),
                                               [&](const auto* other) {
                                                 return other != &hub && alike(*other, hub, 2);
                                               });
      // A trait this hub lacks (empty text) is never shown, even when it is the one that differs.
      if (differs && needed && !traits[t](hub).empty()) parts.push_back(traits[t](hub));
    }
    std::string label = json_text(hub.name);
    if (!parts.empty()) {
      label += " (";
      for (size_t i = 0; i < parts.size(); ++i) label += (i == 0 ? "" : ", ") + parts[i];
      label += ")";
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

void BrowseModel::set_hubs(std::vector<HubRecord> hubs) {
  hubs_ = std::move(hubs);
}

int BrowseModel::hub_index(const std::string& hub_id) const {
  const auto known = std::find_if(hubs_.begin(), hubs_.end(), [&](const HubRecord& hub) {
    return !is_blank(hub.id) && json_text(hub.id) == hub_id;
  });
  // Positions are 1-based because entry 0 of the menu is the prompt. An unknown id gives 0, and so
  // does a blank one, since blank hub ids never match.
  return known == hubs_.end() ? 0 : static_cast<int>(known - hubs_.begin()) + 1;
}

bool BrowseModel::choose_hub(int index) {
  // Entry 0 is the prompt; every hub, whatever its name, has an entry of its own after it.
  if (index <= 0 || static_cast<size_t>(index) > hubs_.size()) return false;
  hub_ = hubs_[static_cast<size_t>(index) - 1];
  // The project and selection belong to the previous hub, so they are cleared even when the same
  // hub is chosen again.
  project_.reset();
  selected_.clear();
  return true;
}

void BrowseModel::choose_project(const ProjectRecord& project) {
  project_ = project;
  selected_.clear();
}

void BrowseModel::forget_hub() {
  hub_.reset();
  project_.reset();
  selected_.clear();
}

void BrowseModel::set_filter(const std::string& text) {
  // filter_ keeps the trimmed text for display. filter_key_ is its lowercased form, which
  // matches() compares against.
  filter_ = trim_unicode(text);
  filter_key_ = unicode_lower(filter_);
}

bool BrowseModel::matches(const std::string& name) const {
  // This is a plain substring test on the lowercased name. With the filter "  Tow ", the key is
  // "tow", which matches "Tower.ifc" and "Old Tower". An empty key matches everything.
  return filter_key_.empty() || unicode_lower(name).find(filter_key_) != std::string::npos;
}

std::vector<EntryRecord> BrowseModel::picks() const {
  // picks() is recomputed from selected_ on each call, so callers that use it twice do the
  // filtering twice.
  std::vector<EntryRecord> valid;
  for (const EntryRecord& entry : selected_) {
    if (can_pick(entry)) valid.push_back(entry);
  }
  return valid;
}

std::string BrowseModel::project_prompt() const {
  if (!project_) return {};
  const std::string name = json_text(project_->name);
  return mode_ == BrowseMode::destination
             ? "Project: " + name + ". Browse folders and choose a destination."
             : "Project: " + name + ". Browse folders and pick a file.";
}

std::string BrowseModel::selection_status() const {
  // The switch below only reports valid.front() for ifcfed and destination, since those modes
  // select a single entry.
  if (selected_.empty()) return project_prompt();
  const std::vector<EntryRecord> valid = picks();
  // Example: 3 rows selected with 2 pickable gives 2 valid and 1 other. In model mode that reads
  // "2 models selected (1 folder left out)".
  const size_t others = selected_.size() - valid.size();
  if (valid.empty()) {
    const EntryRecord& entry = selected_.front();
    // The folder hint is given only for a lone selected folder. Several unpickable rows, or one
    // unpickable file, give the generic message.
    if (selected_.size() == 1 && entry.is_folder()) {
      return row_text(entry) + (mode_ == BrowseMode::ifcfed
                                    ? " is a folder: open it to pick a project file."
                                    : " is a folder: open it to pick models.");
    }
    return "Nothing here can be chosen.";
  }
  switch (mode_) {
    case BrowseMode::ifcfed:
      return "Project file selected: " + row_text(valid.front());
    case BrowseMode::destination:
      return "Folder selected: " + row_text(valid.front());
    case BrowseMode::model:
      break;
  }
  std::string text = valid.size() == 1 ? "1 model selected: " + row_text(valid.front())
                                       : counted(valid.size(), "model", "models") + " selected";
  if (others > 0) text += " (" + counted(others, "folder", "folders") + " left out)";
  return text;
}

std::string BrowseModel::listing_status(std::size_t shown, bool more_coming) {
  const std::string count = counted(shown, "item", "items");
  // For example, (200, true) gives "Loading more… 200 items shown so far." and (1, false) gives "1
  // item shown.".
  return more_coming ? "Loading more\u2026 " + count + " shown so far." : count + " shown.";
}

std::string BrowseModel::paging_status(std::size_t shown) const {
  const std::string paging = listing_status(shown, true);
  // This always reports loading still in progress. The selection's status comes first, joined by a
  // space.
  return selected_.empty() ? paging : selection_status() + " " + paging;
}

std::optional<BrowseSelection> BrowseModel::accept(std::vector<std::string> location) const {
  std::vector<EntryRecord> valid = picks();
  // A hub, a project and at least one pickable entry are all required. can_accept checks only the
  // project and the picks.
  if (!hub_ || !project_ || valid.empty()) return std::nullopt;
  return BrowseSelection{*hub_, *project_, std::move(valid), std::move(location)};
}

Json BrowseModel::place(const std::vector<std::string>& folder_ids) const {
  // A missing hub or project is written as an empty id rather than omitted.
  return Json{{"hub_id", hub_ ? json_text(hub_->id) : std::string()},
              {"project_id", project_ ? json_text(project_->id) : std::string()},
              {"folder_ids", folder_ids}};
}

std::vector<RecentModel> BrowseModel::recent_here(const std::vector<RecentModel>& recent) const {
  std::vector<RecentModel> here;
  // Destination mode offers no recent models, because a destination is a folder.
  if (!hub_ || !project_ || mode_ == BrowseMode::destination) return here;
  const std::string hub_id = json_text(hub_->id);
  const std::string project_id = json_text(project_->id);
  for (const RecentModel& model : recent) {
    if (model.hub_id != hub_id || model.project_id != project_id) continue;
    const std::string lower = unicode_lower(model.name);
    const bool fits = mode_ == BrowseMode::ifcfed ? has_ifcfed_suffix(lower) : is_model_name(lower);
    if (fits) here.push_back(model);
  }
  // ISO 8601 UTC stamps sort as text.
  std::stable_sort(here.begin(), here.end(), [](const RecentModel& a, const RecentModel& b) {
    return a.pulled_at > b.pulled_at;
  });
  return here;
}

std::string BrowseModel::recent_label(const RecentModel& model) { return name_in_line(model.name); }

std::optional<BrowseSelection> BrowseModel::accept_recent(const RecentModel& model) const {
  if (!hub_ || !project_) return std::nullopt;
  // A model pulled from another hub or project is refused, even though the dialog offered it
  // earlier.
  if (model.hub_id != json_text(hub_->id) || model.project_id != json_text(project_->id)) {
    return std::nullopt;
  }
  EntryRecord entry;
  entry.id = model.item_id;
  // The entry is built here with only an id, the type "items" and the display name. can_pick then
  // applies the mode's rule to it as it would to a listed row; in destination mode it wants a
  // folder and so refuses.
  entry.type = "items";
  entry.display_name = model.name;
  if (!can_pick(entry)) return std::nullopt;
  std::vector<std::string> location = model.location;
  // A recent model with no stored path is shown as lying at the project's top level, under the
  // project's name.
  if (location.empty()) location.push_back(json_text(project_->name));
  return BrowseSelection{*hub_, *project_, {std::move(entry)}, std::move(location)};
}

}  // namespace ferntide
