// The cloud client as its callers hold it: one object that owns the authorised-request core and
// the reads, downloads and uploads over it, and passes calls on (no logic of its own).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autodesk/aps_download.h"
#include "autodesk/aps_reads.h"
#include "autodesk/aps_session.h"
#include "autodesk/aps_upload.h"

namespace ferntide {

class ApsClient {
 public:
  // Requests go through `transport`, authorised by `auth`'s tokens, repeated as `retry` allows
  // (tests replace its sleep); transfers as `options` say. (No default options in the first: a
  // nested type's member defaults cannot serve a default argument of its own class.)
  ApsClient(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
            ApsSession::TransferOptions options, RetryPolicy retry = {})
      : ApsClient(std::make_unique<ApsSession>(auth, std::move(transport), std::move(options),
                                               std::move(retry))) {}
  ApsClient(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
            RetryPolicy retry = {})
      : ApsClient(auth, std::move(transport), ApsSession::TransferOptions{}, std::move(retry)) {}
  ApsClient(const ApsClient&) = delete;
  ApsClient& operator=(const ApsClient&) = delete;

  ApsSession& session() { return *session_; }
  ApsReads& reads() { return reads_; }
  ApsDownloads& downloads() { return downloads_; }
  ApsUploads& uploads() { return uploads_; }

  // A client over a sibling session (ApsSession::sibling) with the same download threshold and stretch;
  // none when the transport cannot make another.
  std::unique_ptr<ApsClient> sibling() const;
  const ApsSession::TransferOptions& transfer_options() const {
    return session_->transfer_options();
  }
  void ensure_token() { session_->ensure_token(); }
  void stop_reads_when(std::function<bool()> stopped) {
    session_->stop_reads_when(std::move(stopped));
  }

  std::vector<HubRecord> list_hubs() { return reads_.list_hubs(); }
  std::vector<ProjectRecord> list_projects(const std::string& hub_id) {
    return reads_.list_projects(hub_id);
  }
  std::vector<EntryRecord> list_top_folders(const std::string& hub_id,
                                            const std::string& project_id) {
    return reads_.list_top_folders(hub_id, project_id);
  }
  std::vector<EntryRecord> list_folder_contents(
      const std::string& project_id, const std::string& folder_id,
      const std::optional<std::vector<std::string>>& object_types = {},
      const ApsReads::ExtensionFilter& extension_filter = {}) {
    return reads_.list_folder_contents(project_id, folder_id, object_types, extension_filter);
  }
  ItemRecord get_item(const std::string& project_id, const std::string& item_id) {
    return reads_.get_item(project_id, item_id);
  }

  void download_storage_to_file(const std::string& storage_id,
                                const std::filesystem::path& destination,
                                const ApsProgress& progress = {}) {
    downloads_.download_storage_to_file(storage_id, destination, progress);
  }
  void set_parallel_download_min_bytes(std::int64_t bytes) {
    downloads_.set_parallel_download_min_bytes(bytes);
  }
  void set_download_stretch_bytes(std::int64_t bytes) {
    downloads_.set_download_stretch_bytes(bytes);
  }

  VersionRecord upload_file_to_folder(const std::string& project_id, const std::string& folder_id,
                                      const std::filesystem::path& local_path,
                                      const std::optional<std::string>& display_name = {},
                                      const ApsProgress& progress = {},
                                      const ApsUploads::HubHint& hub = {},
                                      const ApsUploads::PartSink& sink = {},
                                      const std::function<void()>& before_create = {}) {
    return uploads_.upload_file_to_folder(project_id, folder_id, local_path, display_name,
                                          progress, hub, sink, before_create);
  }
  void keep_upload_records_in(std::filesystem::path folder) {
    uploads_.keep_upload_records_in(std::move(folder));
  }

 private:
  explicit ApsClient(std::unique_ptr<ApsSession> session)
      : session_(std::move(session)),
        reads_(*session_),
        downloads_(*session_),
        uploads_(*session_, reads_) {}

  // The parts hold the session by reference: it stays where it is while this moves nowhere.
  std::unique_ptr<ApsSession> session_;
  ApsReads reads_;
  ApsDownloads downloads_;
  ApsUploads uploads_;
};

}  // namespace ferntide
