// The retry policy's arithmetic and the classification of failures.
#include "autodesk/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <thread>

#include "common/text.h"

namespace ferntide {

TransportFailure transport_failure_of_curl_code(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_GOT_NOTHING:    // the server closed the connection without answering
    case CURLE_RECV_ERROR:     // connection reset while reading
    case CURLE_SEND_ERROR:     // connection reset while sending
    case CURLE_PARTIAL_FILE:   // the answer ended before its announced length
    case CURLE_HTTP2_STREAM:   // the server reset this request's stream
      return TransportFailure::dropped_connection;
    case CURLE_OPERATION_TIMEDOUT:  // nothing moved for the whole time-out
      return TransportFailure::stalled;
    default:
      return TransportFailure::other;
  }
}

bool repeatable_status(long status, RequestKind kind) {
  switch (kind) {
    case RequestKind::safe:
      return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    case RequestKind::creating:
      return status == 429 || status == 503;
    case RequestKind::once:
      return false;
  }
  return false;
}

bool repeatable_failure(TransportFailure failure, RequestKind kind) {
  // A creating request whose connection dropped may have been acted on: a repetition could
  // create a second version.
  return kind == RequestKind::safe && failure != TransportFailure::other;
}

std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string text = trim_unicode(value);
  if (text.empty()) return std::nullopt;
  if (const auto seconds = decimal_digits(text)) {
    // Anything beyond a day is as good as forever; keep the arithmetic far from overflow.
    const auto capped = std::min<std::uint64_t>(*seconds, 86400);
    return std::chrono::seconds(static_cast<std::int64_t>(capped));
  }
  // curl_getdate reads the three date forms HTTP allows; the text holds no digits-only value.
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(when) - now;
  if (wait <= std::chrono::system_clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(wait);
}

std::chrono::milliseconds RetryPolicy::backoff(int failed_tries) const {
  // first_delay * 2^(n-1), doubling only while it stays below max_delay.
  std::chrono::milliseconds ceiling = first_delay;
  for (int i = 1; i < failed_tries && ceiling < max_delay; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, max_delay);
  double r = 0;
  if (random) {
    r = random();
  } else {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    r = std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  }
  r = std::clamp(r, 0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(r * static_cast<double>(ceiling.count())));
}

std::optional<std::chrono::milliseconds> RetryPolicy::wait_before_next_try(
    int failed_tries, const std::optional<std::string>& retry_after,
    std::chrono::system_clock::time_point now) const {
  if (failed_tries >= max_tries) return std::nullopt;
  if (retry_after) {
    if (const auto asked = parse_retry_after(*retry_after, now)) {
      if (*asked > longest_retry_after) return std::nullopt;
      return *asked;
    }
  }
  return backoff(failed_tries);
}

void RetryPolicy::pause(std::chrono::milliseconds wait) const {
  if (sleep) {
    sleep(wait);
  } else if (wait.count() > 0) {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace ferntide
