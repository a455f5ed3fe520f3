// The facade's one call that builds something: a client over a sibling session.
#include "autodesk/aps_client.h"

namespace ferntide {

std::unique_ptr<ApsClient> ApsClient::sibling() const {
  std::unique_ptr<ApsSession> session = session_->sibling();
  if (!session) return nullptr;
  std::unique_ptr<ApsClient> client(new ApsClient(std::move(session)));
  client->downloads_.set_parallel_download_min_bytes(downloads_.parallel_download_min_bytes());
  client->downloads_.set_download_stretch_bytes(downloads_.download_stretch_bytes());
  return client;
}

}  // namespace ferntide
