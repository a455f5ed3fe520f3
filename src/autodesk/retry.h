// Riding out passing failures of the service: which requests may be repeated after which
// failures, how many tries, and how long to wait between them.
//
// Interface in short:
// - `RequestKind` says what a repetition could do: a `safe` request (a GET, a part PUT that
//   replaces itself) may go again after 429, 500, 502, 503, 504 or a dropped connection; a
//   `creating` one (POST storage, items, versions, the upload completion) only after 429 or 503,
//   which say it was not acted on; a `once` request (the token endpoint, whose refresh tokens
//   are single-use) never.
// - `RetryPolicy` holds the numbers (at most 4 tries; full-jitter exponential backoff from
//   `first_delay`, each wait at most `max_delay`) and the two outside effects, `sleep` and
//   `random`, which tests replace so that they never wait.
// - A `Retry-After` of seconds or an HTTP-date is waited for as given; one beyond
//   `longest_retry_after` ends the tries, since the window would sit silent for that long.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ferntide {

enum class RequestKind { safe, creating, once };

// How a request that got no answer failed: `dropped_connection` for a connection reset, an
// empty reply or a transfer cut short; `stalled` for a time-out (nothing moved for the whole
// limit); `other` for everything else (no connection made, TLS or certificate failures, a
// refused protocol).
enum class TransportFailure { other, dropped_connection, stalled };

// libcurl's result code of a failed transfer as a TransportFailure.
TransportFailure transport_failure_of_curl_code(int curl_code);

// Whether an answer with `status` may be followed by another try of a request of `kind`.
bool repeatable_status(long status, RequestKind kind);
// Whether a transport failure may be followed by another try of a request of `kind`: a safe
// one after a dropped connection or a stall (HttpClient gives a stall one more try only, since
// each costs the whole time-out).
bool repeatable_failure(TransportFailure failure, RequestKind kind);

// A Retry-After value as a wait from `now`: whole seconds ("25") or an HTTP-date (a date
// already past waits 0). nullopt when it is neither.
std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

struct RetryPolicy {
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  // A number in [0, 1), uniformly distributed.
  using Random = std::function<double()>;

  int max_tries = 4;
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{8000};
  std::chrono::seconds longest_retry_after{60};
  Sleep sleep;    // empty: the calling thread sleeps
  Random random;  // empty: a generator per thread, seeded from the system

  // The wait before the next try after `failed_tries` tries failed (1 after the first), or
  // nullopt when no try is left. `retry_after` is the failed answer's header, if any.
  std::optional<std::chrono::milliseconds> wait_before_next_try(
      int failed_tries, const std::optional<std::string>& retry_after = std::nullopt,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // The backoff alone: uniform in [0, min(max_delay, first_delay * 2^(failed_tries - 1))].
  std::chrono::milliseconds backoff(int failed_tries) const;

  void pause(std::chrono::milliseconds wait) const;
};

}  // namespace ferntide
