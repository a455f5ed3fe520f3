// What uploads (parts) and downloads (byte ranges) share while their requests run on worker
// threads: the workers themselves, the stop that ends them and every wait of theirs at once,
// the tally of bytes moved (those of requests still under way included), and when the calling
// thread reports.
//
// The calling thread owns the progress callback, which is the window with its Cancel: it wakes
// at least every TICK, reports what the tally shows and, when the callback throws, stops the
// workers, whose requests give up at their next transfer callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "autodesk/http_client.h"
#include "autodesk/retry.h"
#include "common/call_stop.h"

namespace ferntide {

// What the window shows as the percent of a transfer: the integer part of done / total * 100 in
// double precision, at most 100; 100 when there is nothing to move.
int transfer_percent(std::int64_t done, std::int64_t total);

// Ends a worker's request or wait once the transfer stopped without a reason of its own (a
// failure elsewhere): the one who stopped it has the error that counts.
using TransferStopped = CallStopped;

// The stop of one transfer, made under the stop of the call it serves (the session's), so that
// the call's Cancel reaches each of its requests and waits, while a failure of one request stops
// this transfer alone.
class TransferStop : public CallStop {
 public:
  using CallStop::CallStop;
  // `policy` with its waits before a repetition cut short by this stop (a sleep a test put in
  // stays, followed by the check).
  RetryPolicy retry_policy(RetryPolicy policy) const;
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

// When the calling thread reports a figure: at once after `step` more bytes; else once a TICK,
// whether it changed or not and from the start on, before the first byte too, so that the window
// keeps being served and its Cancel seen while nothing moves.
class ReportPace {
 public:
  static constexpr std::chrono::milliseconds TICK{100};
  using Clock = std::chrono::steady_clock;

  explicit ReportPace(std::uint64_t step = std::numeric_limits<std::uint64_t>::max(),
                      Clock::time_point start = Clock::now())
      : step_(step), last_(start) {}

  bool due(std::uint64_t figure, Clock::time_point now = Clock::now()) const;
  // Whether `figure` differs from the last one reported, or nothing was reported yet.
  bool news(std::uint64_t figure) const { return !any_ || figure != reported_; }
  void reported(std::uint64_t figure, Clock::time_point now = Clock::now());

 private:
  std::uint64_t step_;
  std::uint64_t reported_ = 0;
  bool any_ = false;
  Clock::time_point last_;  // of the last report, or the start
};

// The workers of one transfer: threads that each send over a connection of their own (an
// HttpClient over its own transport), run the jobs handed to them in the order given and hand
// back each job's outcome to the calling thread. That thread alone talks to the window and asks
// the service for anything more (signed URLs), so it waits for outcomes a tick at a time.
//
// A worker's `Run` is made on its own thread from its client, so that it can keep what serves
// every job of that worker (a file handle, a buffer). Without workers (a transport that cannot
// make another connection) a job runs on the calling thread as it is handed in, over
// `inline_http`. `Run` must not throw: a failure is part of its outcome. Destruction stops and
// joins, so nothing a job uses may be destroyed before the workers.
template <class Job, class Outcome>
class TransferWorkers {
 public:
  using Run = std::function<Outcome(Job&)>;
  using MakeRun = std::function<Run(HttpClient&)>;

  TransferWorkers(TransferStop& stop, MakeRun make_run, HttpClient& inline_http)
      : stop_(stop), make_run_(std::move(make_run)), inline_http_(inline_http) {}
  // Leaves the stop it was lent as it is: whose it is decides whether the transfer stopped.
  ~TransferWorkers() {
    halt();
    for (std::thread& worker : workers_) worker.join();
  }
  TransferWorkers(const TransferWorkers&) = delete;
  TransferWorkers& operator=(const TransferWorkers&) = delete;

  // Starts a worker over `http`.
  void add(HttpClient http) {
    workers_.emplace_back([this, http = std::move(http)]() mutable { work(http); });
  }
  // Jobs under way at once: the workers, or one on the calling thread.
  std::size_t width() const { return workers_.empty() ? 1 : workers_.size(); }
  bool on_workers() const { return !workers_.empty(); }

  // Queues `job` for the next worker that is free; without workers it runs now.
  void submit(Job job) {
    if (workers_.empty()) {
      if (!inline_run_) inline_run_ = make_run_(inline_http_);
      Outcome outcome = inline_run_(job);
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
  }

  // The next outcome, waiting for one at most `limit`; none when the time passed or a worker
  // woke the caller (wake) first.
  std::optional<Outcome> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return !outcomes_.empty() || woken_; });
    woken_ = false;
    if (outcomes_.empty()) return std::nullopt;
    Outcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    return outcome;
  }

  // Callable from a job: the calling thread's wait ends now, to look at what the job changed.
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  // Queued jobs are dropped; those under way give up at their next transfer callback or wait.
  void stop() {
    halt();
    stop_.stop();
  }

 private:
  // Queued jobs are dropped and each worker leaves once its job is done.
  void halt() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    changed_.notify_all();
  }

  void work(HttpClient& http) {
    Run run = make_run_(http);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Outcome outcome = run(job);
      {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
      }
      changed_.notify_all();
    }
  }

  TransferStop& stop_;
  MakeRun make_run_;
  HttpClient& inline_http_;
  Run inline_run_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  // One condition for the workers' queue and the caller's outcomes: few threads, few changes.
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::deque<Outcome> outcomes_;
  bool woken_ = false;
  bool stopping_ = false;
};

}  // namespace ferntide
