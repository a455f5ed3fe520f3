// What uploads (parts) and downloads (byte ranges) share while their requests run on worker
// threads: the one loop of a transfer (TransferLoop), which hands pieces to the workers, waits
// for them, reports, gets fresh signed URLs for a piece whose URL expired and hands it out again;
// the stop that ends the workers and every wait of theirs at once; the one tally of bytes moved
// (those of requests still under way included); and when the calling thread reports.
//
// The calling thread owns the progress callback (the window): it wakes at least every TICK and
// reports what the tally shows. A stopped call (the window's Cancel) is seen through the call's
// stop, under which the transfer's own stop is made; the workers' requests give up at their
// next transfer callback.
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
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "autodesk/http_client.h"
#include "autodesk/retry.h"
#include "common/call_stop.h"
#include "common/sleep_clock.h"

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
  // The sum of done and under way before and after a change.
  struct Change {
    std::uint64_t before = 0, after = 0;
  };
  // Piece `key` has moved `bytes` so far; less than it was told before is taken as no change.
  Change moving(std::uint64_t key, std::uint64_t bytes);
  // Piece `key` is done with `bytes`: they count in place of what it had moved.
  void landed(std::uint64_t key, std::uint64_t bytes);
  // Done and under way, never less than it showed before.
  std::uint64_t figure();

 private:
  std::mutex mutex_;
  std::uint64_t done_ = 0, under_way_ = 0, shown_ = 0;
  std::map<std::uint64_t, std::uint64_t> moving_;  // piece -> bytes under way
};

// A signed URL (no credentials go with it) and when it was handed out, on the clock that counts
// sleep.
struct SignedUrl {
  std::string url;
  SleepCountingClock::time_point issued{};
};

// The one rule for a signed URL that the object store refused because it expired: 403 with a
// text that says so ("Request has expired"), or 403 on a URL at least `stale_after` old at `now`
// (a store that says less; its clock and ours may differ by a little). Either way the piece gets
// fresh URLs once before the 403 counts as a refusal.
bool expired_url_answer(const HttpResponse& response, const SignedUrl& url,
                        SleepCountingClock::time_point now, std::chrono::minutes stale_after);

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
  ~TransferWorkers() { join(); }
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

  // Queued jobs are dropped and the workers joined once their jobs are done: nothing of theirs
  // runs afterwards.
  void join() {
    halt();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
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

// What became of one piece (a part, a range) on a worker.
template <class Piece>
struct PieceOutcome {
  enum Kind { done, expired, failed };
  Piece piece{};
  Kind kind = done;
  // failed: the error; expired: the store's refusal, which stands when the piece was given
  // fresh URLs already.
  std::exception_ptr error;
  std::uint64_t key = 0;    // tells the pieces apart
  bool progressed = false;  // expired: bytes moved on the URL before it expired
};

// The one loop of a transfer, on the calling thread: hands pieces to the workers, waits for
// their outcomes a tick at a time, reports (bytes under way counted), gets fresh signed URLs for
// a piece whose URL expired and hands it out again, and ends at the first failure or once the
// call is stopped, with the workers joined. What an upload or a download adds is its Driver.
template <class Piece>
class TransferLoop {
 public:
  using Outcome = PieceOutcome<Piece>;
  using Workers = TransferWorkers<Piece, Outcome>;

  // Called on the calling thread only.
  class Driver {
   public:
    // Hands pieces to submit() while there is room (in_flight() against width()).
    virtual void hand_out() = 0;
    // A piece is done.
    virtual void settle(Outcome& outcome) = 0;
    // Fresh signed URLs for the piece of `outcome`, whose URL expired.
    virtual void renew(Outcome& outcome) = 0;
    // Tells the window the tally's `figure`. What it throws ends the transfer, as the caller's
    // stop.
    virtual void report(std::uint64_t figure) = 0;
    // After each wake, between the waits: work of the transfer's own (hashing what landed,
    // saving a record).
    virtual void between() {}

   protected:
    ~Driver() = default;
  };

  // Made under the stop of the call it serves (none: only its own); the calling thread is woken
  // to report after each `report_step` bytes, and reports at least every ReportPace::TICK.
  TransferLoop(Driver& driver, const CallStop* call,
               std::uint64_t report_step = std::numeric_limits<std::uint64_t>::max())
      : driver_(driver), call_(call), stop_(call), pace_(report_step), step_(report_step) {}
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  TransferStop& stop() { return stop_; }
  TransferTally& tally() { return tally_; }

  // The workers, whose runs `make_run` makes; without any added, each piece runs on the calling
  // thread over `inline_http` as it is handed out.
  void start(typename Workers::MakeRun make_run, HttpClient& inline_http) {
    workers_.emplace(stop_, std::move(make_run), inline_http);
  }
  void add_worker(HttpClient http) { workers_->add(std::move(http)); }
  std::size_t width() const { return workers_->width(); }
  bool on_workers() const { return workers_ && workers_->on_workers(); }
  std::size_t in_flight() const { return in_flight_; }

  void submit(Piece piece) {
    ++in_flight_;
    workers_->submit(std::move(piece));
  }

  // From any thread: piece `key` has moved `bytes` so far; the calling thread wakes to report
  // at each report step.
  void moved(std::uint64_t key, std::uint64_t bytes) {
    const TransferTally::Change change = tally_.moving(key, bytes);
    if (change.before / step_ != change.after / step_) wake();
  }
  // The calling thread's wait ends now, to look at what changed.
  void wake() {
    if (workers_) workers_->wake();
  }

  // Reports the tally when its pace says so, or `always`.
  void report(bool always = false) {
    const std::uint64_t figure = tally_.figure();
    if (!always && !pace_.due(figure)) return;
    pace_.reported(figure);
    try {
      driver_.report(figure);
    } catch (...) {
      report_threw_ = true;
      throw;
    }
  }
  // Whether the tally shows more than the last report did, or nothing was reported yet.
  bool news() { return pace_.news(tally_.figure()); }

  // Runs until no piece is under way after a hand-out; the first failure, or the stop, ends it
  // once the workers are joined.
  void run() {
    try {
      for (;;) {
        stop_.check();
        driver_.hand_out();
        if (in_flight_ == 0) break;
        std::optional<Outcome> outcome = workers_->next(ReportPace::TICK);
        stop_.check();
        if (outcome) {
          --in_flight_;
          take(*outcome);
        }
        report();
        driver_.between();
      }
    } catch (...) {
      if (workers_) {
        workers_->stop();
        workers_->join();
      }
      throw;
    }
    stop_.check();
  }

  // Whether the caller ended the transfer (the user's Cancel): its call was stopped, or the
  // window's report threw. What arrived is then not kept for a later try.
  bool caller_stopped() const { return (call_ && call_->stopped()) || report_threw_; }

 private:
  void take(Outcome& outcome) {
    switch (outcome.kind) {
      case Outcome::failed:
        std::rethrow_exception(outcome.error);
      case Outcome::expired:
        // Fresh URLs once: refused again before a byte moved, the refusal stands.
        if (outcome.progressed) renewed_.erase(outcome.key);
        if (!renewed_.insert(outcome.key).second) std::rethrow_exception(outcome.error);
        driver_.renew(outcome);
        submit(std::move(outcome.piece));
        return;
      case Outcome::done:
        driver_.settle(outcome);
        return;
    }
  }

  Driver& driver_;
  const CallStop* call_;
  TransferStop stop_;
  TransferTally tally_;
  ReportPace pace_;
  std::uint64_t step_;
  std::set<std::uint64_t> renewed_;  // pieces given fresh URLs since they last moved bytes
  std::size_t in_flight_ = 0;
  bool report_threw_ = false;
  // Last: joined before anything their jobs use goes.
  std::optional<Workers> workers_;
};

}  // namespace ferntide
