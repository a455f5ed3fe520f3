// ApsClient's object storage download: storage ids, signed URLs, and the streamed transfer that
// lands in the cache only when complete.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

#include "autodesk/aps_client.h"
#include "common/atomic_file.h"
#include "rpc/rpc_error.h"

namespace ferntide {

namespace {

constexpr std::string_view STORAGE_PREFIX = "urn:adsk.objects:os.object:";

}  // namespace

int download_percent(std::int64_t done, std::int64_t total) {
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return percent >= 100.0 ? 100 : static_cast<int>(percent);
}

std::pair<std::string, std::string> ApsClient::parse_storage_id(const std::string& storage_id) {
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

std::string ApsClient::get_signed_download_url(const std::string& bucket_key,
                                               const std::string& object_key) {
  const Json answer = get_json(api_origin() + "/oss/v2/buckets/" + percent_encode(bucket_key) +
                               "/objects/" + percent_encode(object_key) + "/signeds3download");
  if (!answer.is_object()) {
    throw MalformedAnswerError(
        "Malformed APS answer: the signed download answer is not an object.");
  }
  auto url = answer.find("url");
  if (url == answer.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, "Signed download URL response did not contain a URL.");
  }
  return url->get<std::string>();
}

void ApsClient::download_to_file(const std::string& url, const std::filesystem::path& destination,
                                 const ApsProgress& progress) {
  const std::string name = destination.filename().string();
  // Created when the answer turns out to be the file; removed unless it gets its final name.
  std::optional<TemporaryFile> part;
  std::optional<std::int64_t> total;
  std::int64_t done = 0;
  bool success_status = false;
  std::int64_t unreported = 0;  // bytes written since the last report
  std::string refused;          // body of a non-2xx answer that came through the stream (3xx)

  auto report = [&] {
    unreported = 0;
    if (!progress) return;
    if (total && *total != 0) {
      progress(name, download_percent(done, *total), done, total);
    } else {
      progress(name, std::nullopt, done, total);
    }
  };

  HttpStreamHandler handler;
  handler.on_head = [&](const HttpResponse& head) {
    success_status = head.status >= 200 && head.status <= 299;
    if (!success_status) return;
    total = head.content_length();
    part.emplace(destination);
  };
  handler.on_piece = [&](std::string_view piece) {
    if (!success_status) {
      refused.append(piece);
      return;
    }
    // Each piece is written while it is still in the processor's cache; copying it into a
    // larger buffer first cost more than the write calls it saved.
    part->write(piece);
    done += static_cast<std::int64_t>(piece.size());
    unreported += static_cast<std::int64_t>(piece.size());
    if (unreported >= static_cast<std::int64_t>(DOWNLOAD_REPORT_BYTES)) report();
  };

  HttpResponse response;
  try {
    // A signed URL carries its own authorisation: no header of ours goes with it.
    response = http.get_streamed(url, {}, handler);
  } catch (const TransportError& e) {
    throw RpcError(JSONRPC_INTERNAL_ERROR, e.what());
  }
  if (response.status < 200 || response.status > 299) {
    if (response.body.empty()) response.body = std::move(refused);
    throw_for_status(response);
  }
  if (!part) part.emplace(destination);
  if (unreported > 0) report();
  part->rename_to(destination);
}

void ApsClient::download_storage_to_file(const std::string& storage_id,
                                         const std::filesystem::path& destination,
                                         const ApsProgress& progress) {
  const auto [bucket_key, object_key] = parse_storage_id(storage_id);
  const std::string url = get_signed_download_url(bucket_key, object_key);
  download_to_file(url, destination, progress);
}

}  // namespace ferntide
