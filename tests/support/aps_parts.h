// For the cloud client's own tests: one session and the reads, downloads and uploads over it,
// held together in the order they need (the parts hold the session by reference).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "autodesk/aps_download.h"
#include "autodesk/aps_reads.h"
#include "autodesk/aps_session.h"
#include "autodesk/aps_upload.h"

namespace ferntide::testing {

class ApsParts {
 public:
  ApsParts(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
           ApsSession::TransferOptions options, RetryPolicy retry = {})
      : ApsParts(auth, std::make_unique<ApsSession>(auth, std::move(transport), options, retry),
                 retry) {}
  ApsParts(AuthSessionService& auth, std::shared_ptr<HttpTransport> transport,
           RetryPolicy retry = {})
      : ApsParts(auth, std::move(transport), ApsSession::TransferOptions{}, std::move(retry)) {}

  // The same parts over a new session of the same transport whose objects from `bytes` come in
  // ranges (and with `stretch`, in rounds of ranges at most that long).
  std::unique_ptr<ApsParts> ranged_from(std::int64_t bytes,
                                        std::optional<std::int64_t> stretch = {}) const {
    ApsSession::TransferOptions options = session.transfer_options();
    options.parallel_download_min_bytes = bytes;
    if (stretch) options.download_stretch_bytes = *stretch;
    return std::make_unique<ApsParts>(auth_, session.transport(), std::move(options), retry_);
  }
  // The parts over a sibling session (ApsSession::sibling); none when the transport cannot
  // make another.
  std::unique_ptr<ApsParts> sibling() const {
    std::unique_ptr<ApsSession> made = session.sibling();
    if (!made) return nullptr;
    return std::unique_ptr<ApsParts>(new ApsParts(auth_, std::move(made), retry_));
  }

 private:
  ApsParts(AuthSessionService& auth, std::unique_ptr<ApsSession> made, RetryPolicy retry)
      : auth_(auth), retry_(std::move(retry)), owned_(std::move(made)), session(*owned_),
        reads(session), downloads(session), uploads(session, reads) {}

  AuthSessionService& auth_;
  RetryPolicy retry_;
  std::unique_ptr<ApsSession> owned_;

 public:
  ApsSession& session;
  ApsReads reads;
  ApsDownloads downloads;
  ApsUploads uploads;
};

}  // namespace ferntide::testing
