// Storage ids and object addresses of the service's object store.
#include "autodesk/object_storage.h"

#include "autodesk/aps_session.h"
#include "autodesk/http_client.h"
#include "common/error.h"

namespace ferntide {

namespace {
constexpr std::string_view STORAGE_PREFIX = "urn:adsk.objects:os.object:";
}  // namespace

std::pair<std::string, std::string> parse_storage_id(const std::string& storage_id) {
  if (!storage_id.starts_with(STORAGE_PREFIX)) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Unsupported storage identifier '" + storage_id + "'.");
  }
  const std::string rest = storage_id.substr(STORAGE_PREFIX.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Malformed storage identifier '" + storage_id + "'.");
  }
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

std::string object_url(const std::string& bucket_key, const std::string& object_key,
                       std::string_view tail) {
  std::string url = api_origin();
  url += "/oss/v2/buckets/";
  url += percent_encode(bucket_key);
  url += "/objects/";
  url += percent_encode(object_key);
  url += tail;
  return url;
}

}  // namespace ferntide
