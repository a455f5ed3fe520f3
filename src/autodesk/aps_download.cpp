// ApsClient's object storage download: storage ids, signed URLs (one for the object, or one per
// byte range of an object still stored in chunks), and the streamed transfer that lands in the
// cache only when complete.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "autodesk/aps_client.h"
#include "common/atomic_file.h"
#include "common/error.h"

namespace ferntide {

namespace {

constexpr std::string_view STORAGE_PREFIX = "urn:adsk.objects:os.object:";

[[noreturn]] void no_url() {
  throw RpcError(JSONRPC_INTERNAL_ERROR, "Signed download URL response did not contain a URL.");
}

[[noreturn]] void unusable_ranges(const std::string& what) {
  throw RpcError(JSONRPC_INTERNAL_ERROR, "Signed download URL response " + what + ".");
}

std::string bytes_text(std::int64_t first, std::int64_t last) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

// A whole decimal number, digits only, small enough that one past it still fits.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      value == std::numeric_limits<std::int64_t>::max()) {
    return {};
  }
  return value;
}

}  // namespace

struct ApsClient::SignedDownload {
  struct Range {
    std::int64_t first = 0, last = 0;  // inclusive
    std::string url;
  };
  std::string url;            // one URL for the whole object ("complete", "fallback")
  std::vector<Range> ranges;  // or URLs for byte ranges ("chunked"), by start byte
  std::int64_t size = 0;      // with ranges: the whole object's size
};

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

ApsClient::SignedDownload ApsClient::get_signed_download_url(const std::string& bucket_key,
                                                              const std::string& object_key) {
  const Json answer = get_json(api_origin() + "/oss/v2/buckets/" + percent_encode(bucket_key) +
                               "/objects/" + percent_encode(object_key) + "/signeds3download");
  if (!answer.is_object()) {
    throw MalformedAnswerError(
        "Malformed APS answer: the signed download answer is not an object.");
  }
  const Json& status = member_or_null(answer, "status");
  const Json& url = member_or_null(answer, "url");
  const Json& urls = member_or_null(answer, "urls");
  SignedDownload download;
  const bool chunked = status.is_string() && status.get_ref<const std::string&>() == "chunked";
  if (url.is_string() && !url.get_ref<const std::string&>().empty() &&
      !(chunked && urls.is_object())) {
    download.url = url.get<std::string>();
    return download;
  }
  // An object still stored in chunks: one URL per inclusive byte range "first-last".
  if (!urls.is_object() || urls.empty()) no_url();
  for (const auto& [key, value] : urls.items()) {
    const auto dash = key.find('-');
    const auto first = whole_number(std::string_view(key).substr(0, dash));
    const auto last = dash == std::string::npos
                          ? std::nullopt
                          : whole_number(std::string_view(key).substr(dash + 1));
    if (!first || !last || *last < *first) {
      unusable_ranges("has a malformed byte range '" + key + "'");
    }
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) no_url();
    download.ranges.push_back({*first, *last, value.get<std::string>()});
  }
  std::sort(download.ranges.begin(), download.ranges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::int64_t covered = 0;  // bytes 0 to covered - 1 have a URL
  for (const auto& range : download.ranges) {
    if (range.first > covered) {
      unusable_ranges("leaves " + bytes_text(covered, range.first - 1) + " without a URL");
    }
    if (range.first < covered) {
      unusable_ranges("lists " + bytes_text(range.first, std::min(range.last, covered - 1)) +
                      " twice");
    }
    covered = range.last + 1;
  }
  download.size = covered;
  const Json& size = member_or_null(answer, "size");
  if (!size.is_null()) {
    if (!size.is_number_integer() || size.get<std::int64_t>() < 0) {
      throw MalformedAnswerError(
          "Malformed APS answer: the signed download answer's 'size' is not a byte count.");
    }
    if (size.get<std::int64_t>() != covered) {
      unusable_ranges("covers " + std::to_string(covered) + " bytes of an object of " +
                      size.dump() + " bytes");
    }
  }
  return download;
}

void ApsClient::download_to_file(const SignedDownload& download,
                                 const std::filesystem::path& destination,
                                 const ApsProgress& progress) {
  const std::string name = destination.filename().string();
  // Created when the first answer turns out to be the file; removed unless it gets its final
  // name. Ranges come in order of their start byte without gaps, so appending puts each
  // range's bytes at its offset.
  std::optional<TemporaryFile> part;
  // With byte ranges the total is the whole object's, so progress runs across all of them.
  std::optional<std::int64_t> total;
  if (!download.ranges.empty()) total = download.size;
  std::int64_t done = 0;
  std::int64_t unreported = 0;  // bytes written since the last report

  auto report = [&] {
    unreported = 0;
    if (!progress) return;
    if (total && *total != 0) {
      progress(name, download_percent(done, *total), done, total);
    } else {
      progress(name, std::nullopt, done, total);
    }
  };

  // One signed URL's body into the file; with a range, exactly its bytes at their offset.
  auto fetch = [&](const std::string& url, const SignedDownload::Range* range) {
    const std::int64_t expected = range ? range->last - range->first + 1 : 0;
    std::int64_t received = 0;
    bool success_status = false;
    std::string refused;  // body of a non-2xx answer that came through the stream (3xx)

    HttpStreamHandler handler;
    handler.on_head = [&](const HttpResponse& head) {
      success_status = head.status >= 200 && head.status <= 299;
      if (!success_status) return;
      if (!range) total = head.content_length();
      if (!part) part.emplace(destination);
    };
    handler.on_piece = [&](std::string_view piece) {
      if (!success_status) {
        refused.append(piece);
        return;
      }
      const auto size = static_cast<std::int64_t>(piece.size());
      if (range && received + size > expected) {
        throw RpcError(JSONRPC_INTERNAL_ERROR,
                       "The download of " + bytes_text(range->first, range->last) +
                           " brought more than " + std::to_string(expected) + " bytes.");
      }
      // Each piece is written while it is still in the processor's cache; copying it into a
      // larger buffer first cost more than the write calls it saved.
      part->write(piece);
      received += size;
      done += size;
      unreported += size;
      if (unreported >= static_cast<std::int64_t>(DOWNLOAD_REPORT_BYTES)) report();
    };

    HttpResponse response;
    try {
      // A signed URL carries its own authorisation: no header of ours goes with it.
      response = http_.get_streamed(url, {}, handler);
    } catch (const TransportError& e) {
      throw RpcError(JSONRPC_INTERNAL_ERROR, e.what());
    }
    if (response.status < 200 || response.status > 299) {
      if (response.body.empty()) response.body = std::move(refused);
      throw_for_status(response);
    }
    if (!part) part.emplace(destination);
    if (range && received != expected) {
      throw RpcError(JSONRPC_INTERNAL_ERROR,
                     "The download of " + bytes_text(range->first, range->last) +
                         " ended after " + std::to_string(received) + " of " +
                         std::to_string(expected) + " bytes.");
    }
  };

  if (download.ranges.empty()) {
    fetch(download.url, nullptr);
  } else {
    for (const auto& range : download.ranges) fetch(range.url, &range);
  }
  if (unreported > 0) report();
  part->rename_to(destination);
}

void ApsClient::download_storage_to_file(const std::string& storage_id,
                                         const std::filesystem::path& destination,
                                         const ApsProgress& progress) {
  const auto [bucket_key, object_key] = parse_storage_id(storage_id);
  const SignedDownload download = get_signed_download_url(bucket_key, object_key);
  download_to_file(download, destination, progress);
}

}  // namespace ferntide
