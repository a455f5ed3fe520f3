// The shared pieces of the transfer engine: the figure the window shows, when the calling thread
// reports it, and the stop that ends the workers' waits.
#include "autodesk/transfer_engine.h"

#include "autodesk/aps_session.h"
#include "autodesk/token_store.h"
#include "common/parallel_connections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
