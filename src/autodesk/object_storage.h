// Where an object of the service's object store lives: its storage id taken apart, and the
// address of the object under the API origin.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ferntide {

// "urn:adsk.objects:os.object:{bucket}/{object}" to (bucket key, object key), or RpcError.
std::pair<std::string, std::string> parse_storage_id(const std::string& storage_id);

// {API origin}/oss/v2/buckets/{bucket}/objects/{object}{tail}, the keys percent-encoded; `tail`
// names what of the object is asked for ("/signeds3download", "/details").
std::string object_url(const std::string& bucket_key, const std::string& object_key,
                       std::string_view tail);

}  // namespace ferntide
