// The shared pieces of the transfer engine: the figure the window shows, when the calling thread
// reports it, and the stop that ends the workers' waits.
#include "autodesk/transfer_engine.h"

#include "autodesk/aps_session.h"
#include "autodesk/token_store.h"
#include "common/error.h"
#include "common/parallel_connections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace ferntide {
namespace {

TEST(TransferTally, CountsPiecesUnderWayAndNeverGoesBack) {
  TransferTally tally;
  tally.moving(1, 300);
  tally.moving(2, 200);
  EXPECT_EQ(tally.figure(), 500u);
  // Part 1 sent again from its start: what it had moved still counts.
  tally.moving(1, 50);
  EXPECT_EQ(tally.figure(), 500u);
  // Part 2 fails and its bytes are taken back by a landing of fewer (a file that ended early):
  // the figure shown stays.
  tally.landed(2, 100);
  EXPECT_EQ(tally.figure(), 500u);
  tally.landed(1, 1000);
  EXPECT_EQ(tally.figure(), 1100u);
  tally.moving(3, 10);
  EXPECT_EQ(tally.figure(), 1110u);
}

TEST(ReportPace, ReportsAfterAStepAtOnceElseOnceATickAlsoBeforeTheFirstByte) {
  using namespace std::chrono_literals;
  const ReportPace::Clock::time_point t0{std::chrono::hours(1)};
  ReportPace pace(1000, t0);
  // Nothing moved yet: within the first tick nothing is due, then the window is served once a
  // tick all the same, so that its Cancel is seen while the first byte is awaited.
  EXPECT_FALSE(pace.due(0, t0 + 99ms));
  EXPECT_TRUE(pace.due(0, t0 + ReportPace::TICK));
  EXPECT_TRUE(pace.news(0));
  pace.reported(0, t0 + ReportPace::TICK);
  EXPECT_FALSE(pace.due(0, t0 + ReportPace::TICK + 99ms));
  EXPECT_TRUE(pace.due(0, t0 + 2 * ReportPace::TICK));
  // The first byte is reported at once.
  ReportPace fresh(1000, t0);
  EXPECT_TRUE(fresh.due(1, t0));
  fresh.reported(1, t0);
  EXPECT_FALSE(fresh.news(1));
  // Within a tick: only a whole step more is due.
  EXPECT_FALSE(fresh.due(500, t0 + 50ms));
  EXPECT_TRUE(fresh.due(1001, t0 + 50ms));
  // After a tick: due whether the figure changed or not, so that Cancel is seen.
  EXPECT_TRUE(fresh.due(500, t0 + ReportPace::TICK));
  EXPECT_TRUE(fresh.due(1, t0 + ReportPace::TICK));
  fresh.reported(500, t0 + ReportPace::TICK);
  EXPECT_FALSE(fresh.due(600, t0 + ReportPace::TICK + 99ms));
}

TEST(TransferPercent, IsTheIntegerPartOfTheDoubleRatioAtMost100And100WhenNothingMoves) {
  EXPECT_EQ(transfer_percent(29, 100), 28);  // 29 / 100 * 100 is just below 29 in doubles
  EXPECT_EQ(transfer_percent(100, 300), 33);
  EXPECT_EQ(transfer_percent(200, 300), 66);
  EXPECT_EQ(transfer_percent(300, 300), 100);
  EXPECT_EQ(transfer_percent(400, 300), 100);
  EXPECT_EQ(transfer_percent(0, 300), 0);
  // An empty file is all sent once its one empty part is.
  EXPECT_EQ(transfer_percent(0, 0), 100);
}

TEST(TransferStop, AStopEndsAWaitAndTheRetryPolicysWaitsWithTransferStopped) {
  TransferStop stop;
  EXPECT_NO_THROW(stop.check());
  EXPECT_NO_THROW(stop.wait(std::chrono::milliseconds(0)));
  // A wait of an hour, ended by the stop of another thread.
  std::thread stopper([&] { stop.stop(); });
  EXPECT_THROW(stop.wait(std::chrono::hours(1)), TransferStopped);
  stopper.join();
  EXPECT_TRUE(stop.stopped());
  // A test's sleep stays in the policy, followed by the check.
  int slept = 0;
  RetryPolicy given;
  given.sleep = [&](std::chrono::milliseconds) { ++slept; };
  const RetryPolicy policy = stop.retry_policy(given);
  EXPECT_THROW(policy.pause(std::chrono::milliseconds(5)), TransferStopped);
  EXPECT_EQ(slept, 1);
}

// The pool both directions share, with jobs that stand in for parts and ranges: what matters
// here is where they run, what comes back, and what a stop and a wake do.
using Workers = TransferWorkers<int, int>;
constexpr auto LONG = std::chrono::hours(1);

TEST(TransferWorkers, JobsRunOnTheWorkersOrOnTheCallersThreadAndEachOutcomeComesBack) {
  for (const int width : {0, 3}) {
    SCOPED_TRACE(std::to_string(width) + " workers");
    TransferStop stop;
    HttpClient own(nullptr);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    Workers workers(
        stop,
        [&](HttpClient&) -> Workers::Run {
          return [&](int& job) {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return job * 2;
          };
        },
        own);
    for (int i = 0; i < width; ++i) workers.add(HttpClient(nullptr));
    EXPECT_EQ(workers.width(), width == 0 ? 1u : 3u);
    for (int job = 1; job <= 10; ++job) workers.submit(job);
    std::multiset<int> outcomes;
    // The wait ends with an outcome, never by the hour passing.
    while (outcomes.size() < 10) {
      const std::optional<int> outcome = workers.next(LONG);
      ASSERT_TRUE(outcome);
      outcomes.insert(*outcome);
    }
    EXPECT_EQ(outcomes, (std::multiset<int>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
    std::lock_guard lock(mutex);
    if (width == 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
      EXPECT_LE(threads.size(), 3u);
    }
  }
}

// Three workers run three jobs at once, and never a fourth beside them: each job waits until as
// many are running as there are workers (a gate, not a clock), so jobs run one after another
// would find the gate shut and fail after its guard of a minute.
TEST(TransferWorkers, AsManyJobsRunAtOnceAsThereAreWorkersAndNeverMore) {
  constexpr int kWidth = 3;
  TransferStop stop;
  HttpClient own(nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most = 0;
  bool gate_open = false, gate_timed_out = false;
  Workers workers(
      stop,
      [&](HttpClient&) -> Workers::Run {
        return [&](int& job) {
          std::unique_lock lock(mutex);
          most = std::max(most, ++running);
          if (running == kWidth) gate_open = true;
          changed.notify_all();
          if (!changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate_open; })) {
            gate_timed_out = gate_open = true;
            changed.notify_all();
          }
          --running;
          return job;
        };
      },
      own);
  for (int i = 0; i < kWidth; ++i) workers.add(HttpClient(nullptr));
  for (int job = 1; job <= 10; ++job) workers.submit(job);
  int outcomes = 0;
  while (outcomes < 10) {
    ASSERT_TRUE(workers.next(LONG));
    ++outcomes;
  }
  std::lock_guard lock(mutex);
  EXPECT_FALSE(gate_timed_out) << "fewer than " << kWidth << " jobs ever ran at once";
  EXPECT_EQ(most, kWidth);
}

TEST(TransferWorkers, AWakeEndsTheCallersWaitAndAStopEndsTheJobUnderWayAndDropsTheQueued) {
  TransferStop stop;
  HttpClient own(nullptr);
  Workers* pool = nullptr;
  std::mutex mutex;
  int started = 0;
  Workers workers(
      stop,
      [&](HttpClient&) -> Workers::Run {
        return [&](int& job) {
          {
            std::lock_guard lock(mutex);
            ++started;
          }
          // A request under way: it tells the caller something changed, then runs until the
          // transfer stops.
          pool->wake();
          try {
            stop.wait(LONG);
          } catch (const TransferStopped&) {
            return -job;
          }
          return job;
        };
      },
      own);
  pool = &workers;
  workers.add(HttpClient(nullptr));
  workers.submit(1);
  workers.submit(2);
  // Woken without an outcome: the first job runs on, the second waits in the queue.
  EXPECT_FALSE(workers.next(LONG));
  workers.stop();
  EXPECT_EQ(workers.next(LONG), -1);
  EXPECT_TRUE(stop.stopped());
  std::lock_guard lock(mutex);
  EXPECT_EQ(started, 1);
}

TEST(TransferWorkers, WorkersThatGoLeaveTheStopTheyWereLentAsItIs) {
  // The stop belongs to the transfer (or its call): workers done with their jobs end without
  // setting it, so that what else waits on it goes on.
  TransferStop stop;
  HttpClient own(nullptr);
  {
    Workers workers(
        stop, [](HttpClient&) -> Workers::Run { return [](int& job) { return job; }; }, own);
    workers.add(HttpClient(nullptr));
    workers.submit(7);
    EXPECT_EQ(workers.next(LONG), 7);
  }
  EXPECT_FALSE(stop.stopped());
}

TEST(ExpiredUrlAnswer, A403ThatSaysExpiredOrComesOnAStaleUrlIsAnExpiryAndNothingElseIs) {
  using namespace std::chrono_literals;
  const SleepCountingClock::time_point issued{std::chrono::hours(5)};
  const SignedUrl url{"https://store.example/part?X-Signature=s", issued};
  struct Case {
    std::string name;
    int status;
    std::string body;
    SleepCountingClock::duration age;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"the store's text, young URL", 403,
       "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>", 0s, true},
      {"the text in other case", 403, "REQUEST HAS EXPIRED", 0s, true},
      {"no word of it, stale URL", 403, "<Error><Code>AccessDenied</Code></Error>", 9min, true},
      {"no word of it, one second short of stale", 403, "AccessDenied", 9min - 1s, false},
      {"no word of it, young URL", 403, "<Error><Code>AccessDenied</Code></Error>", 0s, false},
      {"the word with another status", 404, "expired", 0s, false},
      {"a stale URL answered with another status", 400, "", 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    EXPECT_EQ(expired_url_answer(response, url, issued + c.age, std::chrono::minutes(9)),
              c.expired);
  }
}

TEST(TransferTally, TellsTheSumBeforeAndAfterEachMove) {
  TransferTally tally;
  EXPECT_EQ(tally.moving(1, 300).after, 300u);
  const TransferTally::Change second = tally.moving(2, 200);
  EXPECT_EQ(second.before, 300u);
  EXPECT_EQ(second.after, 500u);
  // Less than before is no change.
  const TransferTally::Change back = tally.moving(1, 100);
  EXPECT_EQ(back.before, 500u);
  EXPECT_EQ(back.after, 500u);
  tally.landed(1, 300);
  EXPECT_EQ(tally.moving(3, 1).after, 501u);
}

// A loop whose pieces run on the calling thread (no workers), driven by a script: each piece's
// tries in turn, an expiry or a success, with or without bytes moved before the expiry.
class ScriptedDriver final : public TransferLoop<int>::Driver {
 public:
  enum Try { ok, expires, expires_after_bytes };
  using Loop = TransferLoop<int>;

  explicit ScriptedDriver(std::vector<std::vector<Try>> script, const CallStop* call = nullptr)
      : script_(std::move(script)), loop_(*this, call) {
    loop_.start(
        [this](HttpClient&) -> Loop::Workers::Run {
          return [this](int& piece) { return attempt(piece); };
        },
        http_);
  }

  void run() { loop_.run(); }
  void hand_out() override {
    while (next_ < static_cast<int>(script_.size()) && loop_.in_flight() < loop_.width()) {
      loop_.submit(next_++);
    }
  }
  void settle(Loop::Outcome& outcome) override {
    settled.push_back(outcome.piece);
    if (on_settle) on_settle();
  }
  void renew(Loop::Outcome& outcome) override { renewed.push_back(outcome.piece); }
  void report(std::uint64_t) override {}
  bool caller_stopped() const { return loop_.caller_stopped(); }

  std::vector<int> settled, renewed;
  std::function<void()> on_settle;

 private:
  Loop::Outcome attempt(int piece) {
    Loop::Outcome outcome;
    outcome.piece = piece;
    outcome.key = static_cast<std::uint64_t>(piece);
    const Try t = script_[piece][tries_[piece]++];
    if (t == ok) return outcome;
    outcome.kind = Loop::Outcome::expired;
    outcome.error = std::make_exception_ptr(
        RpcError(JSONRPC_INTERNAL_ERROR, "refused " + std::to_string(piece)));
    outcome.progressed = t == expires_after_bytes;
    return outcome;
  }

  std::vector<std::vector<Try>> script_;
  std::map<int, int> tries_;
  int next_ = 0;
  HttpClient http_{std::make_shared<CurlTransport>(std::chrono::seconds(5))};
  Loop loop_;
};

TEST(TransferLoop, APieceWhoseUrlExpiredGetsFreshUrlsOnceUnlessBytesMovedOnThem) {
  using T = ScriptedDriver::Try;
  struct Case {
    std::string name;
    std::vector<std::vector<T>> script;
    std::vector<int> renewed;
    std::optional<std::string> error;  // none: every piece settled
  };
  const std::vector<Case> cases = {
      {"each piece expires once", {{T::expires, T::ok}, {T::expires, T::ok}}, {0, 1}, {}},
      {"a fresh URL refused again", {{T::ok}, {T::expires, T::expires, T::ok}}, {1}, "refused 1"},
      {"bytes moved on the fresh URL before it expired",
       {{T::expires, T::expires_after_bytes, T::ok}},
       {0, 0},
       {}},
      {"bytes moved, then the fresh URL refused before a byte",
       {{T::expires_after_bytes, T::expires}},
       {0},
       "refused 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDriver driver(c.script);
    try {
      driver.run();
      EXPECT_FALSE(c.error) << "ended without the refusal";
      EXPECT_EQ(driver.settled.size(), c.script.size());
    } catch (const RpcError& e) {
      EXPECT_EQ(std::optional<std::string>(e.message), c.error);
    }
    EXPECT_EQ(driver.renewed, c.renewed);
  }
}

TEST(TransferLoop, TheCallsStopEndsTheLoopWithItsReasonAndTellsTheCallerStoppedIt) {
  using T = ScriptedDriver::Try;
  CallStop call;
  ScriptedDriver driver({{T::ok}, {T::ok}, {T::ok}}, &call);
  driver.on_settle = [&] { call.stop(std::make_exception_ptr(std::runtime_error("Cancelled"))); };
  EXPECT_FALSE(driver.caller_stopped());
  try {
    driver.run();
    ADD_FAILURE() << "went on after the stop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cancelled");
  }
  // The first piece ran and the stop came as it settled: no other piece was handed out.
  EXPECT_EQ(driver.settled, std::vector<int>{0});
  EXPECT_TRUE(driver.caller_stopped());
}

TEST(ParallelConnections, OneRuleForTheSettingAndTheSession) {
  struct Case {
    std::int64_t asked;
    int used;
  };
  // Out of range says nothing of what was meant: the default, not the nearer bound.
  const Case cases[] = {{1, 1}, {7, 7}, {16, 16}, {0, 4}, {-3, 4}, {17, 4}, {1000, 4}};
  AuthSessionService auth("client", "http://localhost:1/", "data:read",
                          std::make_shared<MemoryTokenStore>(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(usable_parallel_connections(c.asked), c.used);
    ApsSession::TransferOptions options;
    options.connections = static_cast<int>(c.asked);
    const ApsSession session(auth, nullptr, options);
    EXPECT_EQ(session.transfer_options().connections, c.used);
  }
}

}  // namespace
}  // namespace ferntide
