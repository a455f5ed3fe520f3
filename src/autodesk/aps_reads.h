// The Data Management reads of the cloud client: hubs, projects, top folders, folder contents
// and items, as sorted records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "autodesk/aps_session.h"
#include "autodesk/records.h"

namespace ferntide {

// The most entries a folder-contents page holds: the service refuses a larger page[limit].
inline constexpr int FOLDER_PAGE_LIMIT = 200;

class ApsReads {
 public:
  // Reads through `session`, which outlives this.
  explicit ApsReads(ApsSession& session) : session_(session) {}
  ApsReads(const ApsReads&) = delete;
  ApsReads& operator=(const ApsReads&) = delete;

  // Predicate over an item's EntryRecord; folders are never filtered.
  using ExtensionFilter = std::function<bool(const EntryRecord& entry)>;

  // Lists come back sorted.

  // One page, sorted by name.
  std::vector<HubRecord> list_hubs();
  // All pages, sorted by name.
  std::vector<ProjectRecord> list_projects(const std::string& hub_id);
  // One page, sorted by display_name.
  std::vector<EntryRecord> list_top_folders(const std::string& hub_id,
                                            const std::string& project_id);
  // All pages; one filter[type] per element of `object_types` (none or empty: no query);
  // `extension_filter` applies to items only; sorted by display_name. An item whose display name
  // is its tip's file name less the extension shows that file name.
  std::vector<EntryRecord> list_folder_contents(
      const std::string& project_id, const std::string& folder_id,
      const std::optional<std::vector<std::string>>& object_types = {},
      const ExtensionFilter& extension_filter = {});
  // A page of a listing: its records (sorted by display_name within the page), and whether
  // another page follows.
  using PageSink = std::function<void(std::vector<EntryRecord> records, bool more)>;
  // The same listing as each page arrives: `on_page` gets each page before the next is asked
  // for; a throw from it ends the listing there.
  void list_folder_pages(const std::string& project_id, const std::string& folder_id,
                         const std::optional<std::vector<std::string>>& object_types,
                         const ExtensionFilter& extension_filter, const PageSink& on_page);
  // The item with its tip version.
  ItemRecord get_item(const std::string& project_id, const std::string& item_id);
  // The first entry of the folder's sorted items whose name matches `file_name`, ignoring case:
  // the item's display name or name, or its tip's display name or name. An upload's target.
  std::optional<EntryRecord> find_item_in_folder(const std::string& project_id,
                                                 const std::string& folder_id,
                                                 const std::string& file_name);

 private:
  // list_folder_pages; with `tip_names`, each item record also carries the tip's display
  // name and name where the pages include the tip.
  void folder_pages(const std::string& project_id, const std::string& folder_id,
                    const std::optional<std::vector<std::string>>& object_types,
                    const ExtensionFilter& extension_filter, bool tip_names,
                    const PageSink& on_page);
  // All of folder_pages, sorted by display_name.
  std::vector<EntryRecord> folder_contents(
      const std::string& project_id, const std::string& folder_id,
      const std::optional<std::vector<std::string>>& object_types,
      const ExtensionFilter& extension_filter, bool tip_names);

  ApsSession& session_;
};

}  // namespace ferntide
