// The connector's cloud over the program's client: the authorised-request session and the
// reads, downloads and uploads that send through it.
#pragma once

#include <memory>

#include "autodesk/aps_download.h"
#include "autodesk/aps_reads.h"
#include "autodesk/aps_session.h"
#include "autodesk/aps_upload.h"
#include "connector/cloud.h"

namespace ferntide {

class ApsCloud : public Cloud {
 public:
  // Requests go through `transport`, authorised by `auth`'s tokens, repeated as `retry` allows;
  // transfers as `options` say.
  ApsCloud(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
           ApsSession::TransferOptions options, RetryPolicy retry = {});
  explicit ApsCloud(std::unique_ptr<ApsSession> session);

  void ensure_signed_in() override { session_->ensure_token(); }
  std::vector<HubRecord> list_hubs() override { return reads_.list_hubs(); }
  std::vector<ProjectRecord> list_projects(const std::string& hub_id) override {
    return reads_.list_projects(hub_id);
  }
  std::vector<EntryRecord> list_top_folders(const std::string& hub_id,
                                            const std::string& project_id) override {
    return reads_.list_top_folders(hub_id, project_id);
  }
  std::vector<EntryRecord> list_folder_contents(const std::string& project_id,
                                                const std::string& folder_id,
                                                const std::vector<std::string>& object_types,
                                                const ExtensionFilter& extension_filter) override {
    return reads_.list_folder_contents(project_id, folder_id, object_types, extension_filter);
  }
  void list_folder_pages(const std::string& project_id, const std::string& folder_id,
                         const std::vector<std::string>& object_types,
                         const ExtensionFilter& extension_filter, const FolderPage& page) override {
    reads_.list_folder_pages(project_id, folder_id, object_types, extension_filter, page);
  }
  ItemRecord get_item(const std::string& project_id, const std::string& item_id) override {
    return reads_.get_item(project_id, item_id);
  }
  void stop_reads_when(std::function<bool()> stopped) override {
    session_->stop_reads_when(std::move(stopped));
  }
  void download(const std::string& storage_id, const std::filesystem::path& destination,
                const ApsProgress& progress) override {
    downloads_.download_storage_to_file(storage_id, destination, progress);
  }
  bool downloads_in_ranges(std::int64_t size) const override {
    return downloads_.comes_in_ranges(size);
  }
  VersionRecord upload(const UploadRequest& request) override;
  int connections() const override { return session_->transfer_options().connections; }
  std::unique_ptr<Cloud> another() const override;
  std::uint64_t serial() const override { return session_->serial(); }
  void use_stop(const CallStop* stop) override { session_->use_stop(stop); }
  const CallStop* call_stop() const override { return session_->call_stop(); }

 private:
  // The parts hold the session by reference: it stays where it is.
  std::unique_ptr<ApsSession> session_;
  ApsReads reads_;
  ApsDownloads downloads_;
  ApsUploads uploads_;
};

}  // namespace ferntide
