// The browse dialog's cloud calls on the connector's session pair.
#include "connector/cloud_browser.h"

#include "connector/cloud.h"
#include "autodesk/auth_session.h"
#include "settings/settings.h"

#include <exception>

namespace ferntide {

// This only checks that the auth session returns a token; nothing here checks whether it is still
// valid.
bool SessionCloudBrowser::has_stored_sign_in() { return auth_.get_token().has_value(); }

void SessionCloudBrowser::sign_in(const SignInProgress& progress) {
  // The interactive sign-in runs even when a token is already stored.
  auth_.login_interactive(progress);
}

// Each listing is passed straight to the shared Cloud connection, so sorting and failures come
// from it.
std::vector<HubRecord> SessionCloudBrowser::list_hubs() { return cloud_.list_hubs(); }

std::vector<ProjectRecord> SessionCloudBrowser::list_projects(const std::string& hub_id) {
  return cloud_.list_projects(hub_id);
}

std::vector<EntryRecord> SessionCloudBrowser::list_top_folders(const std::string& hub_id,
                                           const std::string& project_id) {
  return cloud_.list_top_folders(hub_id, project_id);
}

std::vector<EntryRecord> SessionCloudBrowser::list_folder_contents(const std::string& project_id,
                                               const std::string& folder_id,
                                               const std::vector<std::string>& object_types,
                                               const ExtensionFilter& extension_filter) {
  return cloud_.list_folder_contents(project_id, folder_id, object_types, extension_filter);
}

void SessionCloudBrowser::list_folder_pages(const std::string& project_id,
                                            const std::string& folder_id,
                                            const std::vector<std::string>& object_types,
                                            const ExtensionFilter& extension_filter,
                                            const FolderPage& page) {
  cloud_.list_folder_pages(project_id, folder_id, object_types, extension_filter, page);
}

void SessionCloudBrowser::stop_listings_when(std::function<bool()> stopped) {
  // This sets the Cloud's stop for all of its reads, not only the dialog's listings. It stays in
  // force for that shared connection until it is set again.
  cloud_.stop_reads_when(std::move(stopped));
}

std::optional<Json> SessionCloudBrowser::last_place(const std::string& mode) {
  try {
    // Any std::exception from the settings is treated as no stored place.
    return settings::stored_browse_place(mode);
  } catch (const std::exception&) {
    // No configuration directory: the picker starts at the hub list.
    return std::nullopt;
  }
}

std::vector<RecentModel> SessionCloudBrowser::recent_models() {
  try {
    // A read failure of any std::exception kind yields an empty list rather than an error in the
    // dialog.
    return read_recent_models(recent_models_path());
  } catch (const std::exception&) {
    // No cache directory: nothing to offer.
    return {};
  }
}

void SessionCloudBrowser::remember_place(const std::string& mode, const Json& place) {
  try {
    // Failures are swallowed, so a pick is never undone because its place could not be saved.
    settings::save_browse_place(mode, place);
  } catch (const std::exception&) {
    // A place that cannot be written is only a convenience lost; the pick itself stands.
  }
}

}  // namespace ferntide
