// What uploads (parts) and downloads (byte ranges) share while their requests run on worker
// threads: the stop that ends them and every wait of theirs at once, the tally of bytes moved
// (those of requests still under way included), and when the calling thread reports.
//
// The calling thread owns the progress callback, which is the window with its Cancel: it wakes
// at least every TICK, reports what the tally shows and, when the callback throws, stops the
// workers, whose requests give up at their next transfer callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>

#include "autodesk/retry.h"

namespace ferntide {

// Ends a worker's request or wait once the transfer stopped (a failure elsewhere, or Cancel);
// never leaves the transfer: the one who stopped it has the error that counts.
struct TransferStopped : std::exception {
  const char* what() const noexcept override { return "The transfer was stopped."; }
};

// The stop of one transfer: a flag the requests' callbacks look at, and waits that end as soon
// as it is set.
class TransferStop {
 public:
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // TransferStopped once stopped.
  void check() const {
    if (stopped()) throw TransferStopped();
  }
  // Waits `delay`, or less when stopped meanwhile, and then throws TransferStopped.
  void wait(std::chrono::milliseconds delay);
  // `policy` with its waits before a repetition cut short by this stop (a sleep a test put in
  // stays, followed by the check).
  RetryPolicy retry_policy(RetryPolicy policy);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Bytes of the pieces (parts, ranges) that are done, plus those of pieces still under way; what
// it shows never goes back, also when a piece is sent again from its start. Safe from any thread.
class TransferTally {
 public:
  // Piece `key` has moved `bytes` so far in its current try; less than it was told before is
  // taken as no change.
  void moving(std::uint64_t key, std::uint64_t bytes);
  // Piece `key` is done with `bytes`: they count in place of what it had moved.
  void landed(std::uint64_t key, std::uint64_t bytes);
  std::uint64_t figure();

 private:
  std::mutex mutex_;
  std::uint64_t done_ = 0, shown_ = 0;
  std::map<std::uint64_t, std::uint64_t> moving_;  // piece -> bytes under way
};

// When the calling thread reports a figure: at once after `step` more bytes; else once a TICK
// when it changed, and once the first report was made, once a TICK also when it did not, so
// that the window keeps being served and its Cancel seen while nothing moves.
class ReportPace {
 public:
  static constexpr std::chrono::milliseconds TICK{100};
  using Clock = std::chrono::steady_clock;

  explicit ReportPace(std::uint64_t step = std::numeric_limits<std::uint64_t>::max())
      : step_(step) {}

  bool due(std::uint64_t figure, Clock::time_point now = Clock::now()) const;
  // Whether `figure` differs from the last one reported, or nothing was reported yet.
  bool news(std::uint64_t figure) const { return !any_ || figure != reported_; }
  void reported(std::uint64_t figure, Clock::time_point now = Clock::now());

 private:
  std::uint64_t step_;
  std::uint64_t reported_ = 0;
  bool any_ = false;
  Clock::time_point last_{};
};

}  // namespace ferntide
