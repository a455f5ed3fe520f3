#include "connector/aps_cloud.h"

namespace ferntide {

ApsCloud::ApsCloud(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
                   ApsSession::TransferOptions options, RetryPolicy retry)
    : ApsCloud(std::make_unique<ApsSession>(auth, std::move(transport), std::move(options),
                                            std::move(retry))) {}

ApsCloud::ApsCloud(std::unique_ptr<ApsSession> session)
    : session_(std::move(session)),
      reads_(*session_),
      downloads_(*session_),
      uploads_(*session_, reads_) {}

VersionRecord ApsCloud::upload(const UploadRequest& request) {
  uploads_.keep_upload_records_in(request.records);
  return uploads_.upload_file_to_folder(request.project_id, request.folder_id, request.local,
                                        request.name, request.progress, request.hub,
                                        request.sink, request.before_create);
}

std::unique_ptr<Cloud> ApsCloud::another() const {
  std::unique_ptr<ApsSession> session = session_->sibling();
  if (!session) return nullptr;
  return std::make_unique<ApsCloud>(std::move(session));
}

}  // namespace ferntide
