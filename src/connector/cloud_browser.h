// What the browse dialog asks of the cloud: whether a sign-in is stored, the browser sign-in,
// and the four listings it walks from hub to folder. The connector hands in its session pair
// behind it; tests can hand in a fake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "autodesk/records.h"
#include "common/json.h"
#include "connector/recent_models.h"

namespace ferntide {

class AuthSessionService;
class Cloud;

class CloudBrowser {
 public:
  // The sign-in's steps: phase, message, percent or none.
  using SignInProgress = std::function<void(const std::string& phase, const std::string& message,
                                            std::optional<int> percent)>;
  // Predicate over an item's record; folders are never filtered.
  using ExtensionFilter = std::function<bool(const EntryRecord& entry)>;

  virtual ~CloudBrowser() = default;

  // Whether a sign-in is stored, valid or not: reads the credential store, no network call.
  virtual bool has_stored_sign_in() = 0;
  // The browser sign-in, run also when a sign-in is stored.
  virtual void sign_in(const SignInProgress& progress) = 0;
  // Sorted by name, as the client gives them.
  virtual std::vector<HubRecord> list_hubs() = 0;
  virtual std::vector<ProjectRecord> list_projects(const std::string& hub_id) = 0;
  virtual std::vector<EntryRecord> list_top_folders(const std::string& hub_id, const std::string& project_id) = 0;
  virtual std::vector<EntryRecord> list_folder_contents(const std::string& project_id, const std::string& folder_id,
                                    const std::vector<std::string>& object_types,
                                    const ExtensionFilter& extension_filter) = 0;

  // A page of a folder listing as it arrives, and whether another follows.
  using FolderPage = std::function<void(std::vector<EntryRecord> entries, bool more)>;
  // The folder's contents page by page, on the caller's thread; each page reaches `page`
  // before the next is asked for, and a throw from `page` ends the listing. By default the
  // whole listing as one page.
  virtual void list_folder_pages(const std::string& project_id, const std::string& folder_id,
                                 const std::vector<std::string>& object_types,
                                 const ExtensionFilter& extension_filter, const FolderPage& page) {
    page(list_folder_contents(project_id, folder_id, object_types, extension_filter), false);
  }

  // From now on a listing ends with a failure as soon as `stopped` says true, also in the
  // middle of its request (none: never). Called while no listing runs; `stopped` is asked on
  // the listing's thread.
  virtual void stop_listings_when(std::function<bool()>) {}
  // Where the picker of `mode` ("ifcfed", "model", "destination") was last accepted:
  // {"hub_id", "project_id", "folder_ids"} with the folders from the top level down; none when
  // nothing usable is kept.
  virtual std::optional<Json> last_place(const std::string&) { return std::nullopt; }
  // Keeps `place` for the next picker of `mode`; a place that cannot be kept is forgotten.
  virtual void remember_place(const std::string&, const Json&) {}
  // The models this machine pulled lately, newest first; none when nothing is kept.
  virtual std::vector<RecentModel> recent_models() { return {}; }
};

// The connector's session pair behind the browse dialog.
class SessionCloudBrowser : public CloudBrowser {
 public:
  SessionCloudBrowser(AuthSessionService& auth, Cloud& cloud) : auth_(auth), cloud_(cloud) {}

  bool has_stored_sign_in() override;
  void sign_in(const SignInProgress& progress) override;
  std::vector<HubRecord> list_hubs() override;
  std::vector<ProjectRecord> list_projects(const std::string& hub_id) override;
  std::vector<EntryRecord> list_top_folders(const std::string& hub_id, const std::string& project_id) override;
  std::vector<EntryRecord> list_folder_contents(const std::string& project_id, const std::string& folder_id,
                            const std::vector<std::string>& object_types,
                            const ExtensionFilter& extension_filter) override;
  void list_folder_pages(const std::string& project_id, const std::string& folder_id,
                         const std::vector<std::string>& object_types,
                         const ExtensionFilter& extension_filter, const FolderPage& page) override;
  void stop_listings_when(std::function<bool()> stopped) override;
  std::optional<Json> last_place(const std::string& mode) override;
  void remember_place(const std::string& mode, const Json& place) override;
  std::vector<RecentModel> recent_models() override;

 private:
  AuthSessionService& auth_;
  Cloud& cloud_;
};

}  // namespace ferntide
