// The Data Management reads: listings followed over their pages, items with their tip, and
// the records sorted as the caller shows them.
#include "autodesk/aps_reads.h"

#include <iterator>
#include <map>

#include "common/text.h"

namespace ferntide {

using jsonapi::optional_array;

namespace {

// Builds each element of `data` (optional, default empty array) into a record; `keep`
// (optional) decides which records join.
// A check for get_json and collect_pages: every element of `data` builds into a record, so
// that an answer lacking what a record needs is tried again as a broken one.
template <class Record>
std::function<void(const Json&)> builds(Record (*build)(const Json&)) {
  return [build](const Json& answer) {
    for (const Json& element : optional_array(answer, "data", "")) build(element);
  };
}

template <class Record>
void append_records(const Json& answer, std::vector<Record>& records,
                    const std::function<Record(const Json&)>& build,
                    const std::function<bool(const Record&)>& keep = {}) {
  for (const Json& element : optional_array(answer, "data", "")) {
    Record record = build(element);
    if (!keep || keep(record)) records.push_back(std::move(record));
  }
}

}  // namespace

std::vector<HubRecord> ApsReads::list_hubs() {
  const Json answer =
      session_.get_json(api_origin() + "/project/v1/hubs", "hub listing", builds(hub_record));
  std::vector<HubRecord> records;
  append_records<HubRecord>(answer, records, hub_record);
  sort_records_by(records, &HubRecord::name);
  return records;
}

std::vector<ProjectRecord> ApsReads::list_projects(const std::string& hub_id) {
  std::vector<ProjectRecord> records;
  session_.collect_pages(
      api_origin() + "/project/v1/hubs/" + list_path_segment(hub_id) + "/projects",
      [&records](const Json& answer) {
        append_records<ProjectRecord>(answer, records, project_record);
      },
      "project listing", builds(project_record));
  sort_records_by(records, &ProjectRecord::name);
  return records;
}

std::vector<EntryRecord> ApsReads::list_top_folders(const std::string& hub_id,
                                                    const std::string& project_id) {
  const Json answer =
      session_.get_json(api_origin() + "/project/v1/hubs/" + list_path_segment(hub_id) +
                        "/projects/" + list_path_segment(project_id) + "/topFolders",
                        "top folder listing", builds(entry_record));
  std::vector<EntryRecord> records;
  append_records<EntryRecord>(answer, records, entry_record);
  sort_records_by(records, &EntryRecord::display_name);
  return records;
}

std::vector<EntryRecord> ApsReads::list_folder_contents(
    const std::string& project_id, const std::string& folder_id,
    const std::optional<std::vector<std::string>>& object_types,
    const ExtensionFilter& extension_filter) {
  return folder_contents(project_id, folder_id, object_types, extension_filter, false);
}

void ApsReads::list_folder_pages(const std::string& project_id, const std::string& folder_id,
                                 const std::optional<std::vector<std::string>>& object_types,
                                 const ExtensionFilter& extension_filter,
                                 const PageSink& on_page) {
  folder_pages(project_id, folder_id, object_types, extension_filter, false, on_page);
}

std::vector<EntryRecord> ApsReads::folder_contents(
    const std::string& project_id, const std::string& folder_id,
    const std::optional<std::vector<std::string>>& object_types,
    const ExtensionFilter& extension_filter, bool tip_names) {
  std::vector<EntryRecord> records;
  folder_pages(project_id, folder_id, object_types, extension_filter, tip_names,
               [&records](std::vector<EntryRecord> page, bool) {
                 records.insert(records.end(), std::make_move_iterator(page.begin()),
                                std::make_move_iterator(page.end()));
               });
  sort_records_by(records, &EntryRecord::display_name);
  return records;
}

void ApsReads::folder_pages(const std::string& project_id, const std::string& folder_id,
                            const std::optional<std::vector<std::string>>& object_types,
                            const ExtensionFilter& extension_filter, bool tip_names,
                            const PageSink& on_page) {
  std::string url = api_origin() + "/data/v1/projects/" + list_path_segment(project_id) +
                    "/folders/" + list_path_segment(folder_id) + "/contents";
  HttpFields params;
  if (object_types) {
    for (const auto& type : *object_types) params.emplace_back("filter[type]", type);
  }
  // The largest page the service gives: a big folder takes the fewest round trips, and the
  // next links keep the limit.
  params.emplace_back("page[limit]", std::to_string(FOLDER_PAGE_LIMIT));
  url = with_query(url, params);
  std::function<bool(const EntryRecord&)> keep;
  if (extension_filter) {
    keep = [&extension_filter](const EntryRecord& record) {
      return !record.is_item() || extension_filter(record);
    };
  }
  // The tip versions that the pages include, by id: a tip's name is the item's file name where
  // the item's own display name lacks the extension. A listing needs none of this, so what is
  // not in the expected shape is passed over.
  std::map<std::string, Json> tips;
  const auto note_tips = [&tips](const Json& answer) {
    for (const Json* resource : jsonapi::included(answer, "versions", false)) {
      const Json& id = member_or_null(*resource, "id");
      const Json& attributes = member_or_null(*resource, "attributes");
      if (id.is_string() && attributes.is_object()) tips[id.get<std::string>()] = attributes;
    }
  };
  const auto build = [&tips, tip_names](const Json& resource) {
    EntryRecord record = entry_record(resource);
    if (!record.is_item()) return record;
    Json tip_id;
    try {
      tip_id = relationship_id(resource, "tip");
    } catch (const MalformedAnswerError&) {
      // An unreadable tip reference leaves the entry as the item alone names it.
    }
    const auto tip = tip_id.is_string() ? tips.find(tip_id.get<std::string>()) : tips.end();
    static const Json null_value;
    const Json& tip_name = tip == tips.end() ? null_value : member_or_null(tip->second, "name");
    const Json& tip_display_name =
        tip == tips.end() ? null_value : member_or_null(tip->second, "displayName");
    record.display_name = with_extension(record.display_name, {&tip_name});
    if (tip != tips.end()) {
      jsonapi::VersionAttributes said = jsonapi::version_attributes(tip->second);
      record.version_number = std::move(said.version_number);
      record.last_modified_time_utc = std::move(said.last_modified_time_utc);
      record.last_modified_user_name = std::move(said.last_modified_user_name);
      record.storage_size = std::move(said.storage_size);
    }
    if (tip_names) {
      record.tip_display_name = tip_display_name;
      record.tip_name = tip_name;
    }
    return record;
  };
  session_.collect_pages(
      url,
      [&](const Json& answer) {
        note_tips(answer);
        std::vector<EntryRecord> records;
        append_records<EntryRecord>(answer, records, build, keep);
        sort_records_by(records, &EntryRecord::display_name);
        // The session follows the same link; a page that lacks one is the last.
        const Json& next = member_or_null(member_or_null(answer, "links"), "next");
        on_page(std::move(records), !is_blank(member_or_null(next, "href")));
      },
      "folder listing", builds(entry_record));
}

ItemRecord ApsReads::get_item(const std::string& project_id, const std::string& item_id) {
  const Json answer =
      session_.get_json(api_origin() + "/data/v1/projects/" + percent_encode(project_id) +
                        "/items/" + percent_encode(item_id) + "?include=tip",
                        "item read", [](const Json& answer) { item_record(answer); });
  return item_record(answer);
}

std::optional<EntryRecord> ApsReads::find_item_in_folder(const std::string& project_id,
                                                         const std::string& folder_id,
                                                         const std::string& file_name) {
  std::vector<EntryRecord> entries =
      folder_contents(project_id, folder_id, std::vector<std::string>{"items"}, {}, true);
  // An item may show one name and keep another: a cloud model's tip shows its file name less
  // the extension, and an item's display name can differ from its tip's file name altogether.
  const std::string expected = name_key(file_name);
  const auto matches = [&expected](const Json& name) {
    return name.is_string() && name_key(name.get<std::string>()) == expected;
  };
  for (EntryRecord& entry : entries) {
    if (entry_name_matches(entry, file_name) || matches(entry.tip_display_name) ||
        matches(entry.tip_name)) {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

}  // namespace ferntide
