// The window of a transfer stays served while a request of it stalls: reports keep coming and
// count the bytes of the stalled request, and Cancel ends the transfer without waiting for that
// request, leaving no thread behind. The emulator holds one request until the test lets it go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/aps_parts.h"
#include "autodesk/token_store.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

// What a progress window throws once its Cancel was pressed, as far as the client knows.
struct CancelledByUser : std::runtime_error {
  CancelledByUser() : std::runtime_error("Cancelled by the user.") {}
};

// A transport that cannot make another: the transfer then runs on the caller's own thread.
class SoleTransport : public HttpTransport {
 public:
  SoleTransport() : inner_(std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT)) {}
  HttpResponse perform(const HttpRequest& request) override { return inner_->perform(request); }

 private:
  std::shared_ptr<HttpTransport> inner_;
};

// The call's stop on a client's session for the time of one transfer.
class UsingStop {
 public:
  UsingStop(testing::ApsParts& client, const CallStop* stop) : session_(client.session) {
    session_.use_stop(stop);
  }
  ~UsingStop() { session_.use_stop(nullptr); }
  UsingStop(const UsingStop&) = delete;
  UsingStop& operator=(const UsingStop&) = delete;

 private:
  ApsSession& session_;
};

// Threads of this process, where the system tells; -1 elsewhere.
long thread_count() {
#ifdef __linux__
  long n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
#else
  return -1;
#endif
}

void write_file_of(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a held transfer showed: the reports that came while the emulator held its request, and
// whether it ended before the test let the request go.
struct HeldRun {
  std::vector<std::int64_t> done_while_held;
  // The longest time between two of those reports, and from the Cancel to the transfer's end.
  std::chrono::steady_clock::duration longest_gap{}, cancel_to_end{};
  bool cancelled = false;
  bool ended_while_held = false;
  long threads_before = 0, threads_after = 0;
};

class TransferLivenessTest : public ::testing::Test {
 protected:
  // Reports wanted while the request is held before Cancel is pressed.
  static constexpr std::size_t REPORTS_WHILE_HELD = 3;
  // Far above the window's pace (a report every tick, 100 ms) and the half second the bench
  // holds a Cancel to, so that a loaded machine meets it; a window that stops being served, or a
  // Cancel that waits for the held request, does not.
  static constexpr std::chrono::seconds GENEROUS{3};

  void SetUp() override {
    env.set("APS_API_ORIGIN", emulator.origin());
    auto store = std::make_shared<MemoryTokenStore>();
    store->save(testing::emulator_token_record(emulator, "liveness-test-client").to_json());
    auth = std::make_unique<AuthSessionService>(
        "liveness-test-client", "http://localhost:1/", "data:read data:write data:create", store,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    const Json existing = emulator.item("Tower Architecture.ifc");
    project_id = existing.at("project_id").get<std::string>();
    folder_id = existing.at("folder_id").get<std::string>();
  }

  std::unique_ptr<testing::ApsParts> client_with(int connections,
                                         std::shared_ptr<HttpTransport> transport = nullptr) {
    if (!transport) transport = std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT);
    ApsSession::TransferOptions options;
    options.connections = connections;
    return std::make_unique<testing::ApsParts>(*auth, std::move(transport), std::move(options));
  }

  // Runs `transfer` with `fault` (one request held) in place. Once the emulator holds the
  // request, every report counts; after REPORTS_WHILE_HELD of them that show bytes, the window's
  // Cancel is pressed. The request is let go when the transfer ended, or after a minute of
  // waiting for that, so that a transfer that waits for it cannot hang the test.
  // `transfer` runs under the call's stop it is given, which the window's Cancel sets.
  HeldRun run_held(const Json& fault,
                   const std::function<void(const ApsProgress&, const CallStop*)>& transfer,
                   bool before_first_byte = false) {
    HeldRun run;
    CallStop stop;
    std::mutex mutex;
    std::condition_variable ended;
    bool over = false;
    std::atomic<bool> held{false};
    emulator.add_fault(fault);
    run.threads_before = thread_count();
    std::thread watcher([&] {
      try {
        emulator.wait_until_held(1);
        held = true;
        std::unique_lock lock(mutex);
        ended.wait_for(lock, std::chrono::minutes(1), [&] { return over; });
        run.ended_while_held = over;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      emulator.release();
    });
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_report, cancelled_at;
    try {
      transfer([&](const TransferReport& report) {
        const std::optional<std::int64_t> done = report.done;
        if (!held || (done.value_or(0) == 0 && !before_first_byte)) return;
        const Clock::time_point now = Clock::now();
        if (last_report) run.longest_gap = std::max(run.longest_gap, now - *last_report);
        last_report = now;
        run.done_while_held.push_back(done.value_or(0));
        if (run.done_while_held.size() >= REPORTS_WHILE_HELD && !cancelled_at) {
          cancelled_at = Clock::now();
          stop.stop(std::make_exception_ptr(CancelledByUser()));
        }
      }, &stop);
    } catch (const CancelledByUser&) {
      run.cancelled = true;
      if (cancelled_at) run.cancel_to_end = Clock::now() - *cancelled_at;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the transfer failed: " << e.what();
    }
    {
      std::lock_guard lock(mutex);
      over = true;
    }
    ended.notify_all();
    watcher.join();
    run.threads_after = thread_count();
    return run;
  }

  void expect_cancelled_while_held(const HeldRun& run) {
    const auto ms = [](std::chrono::steady_clock::duration d) {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("reports at most %lld ms apart while held; ended %lld ms after Cancel\n",
                ms(run.longest_gap), ms(run.cancel_to_end));
    EXPECT_LE(run.longest_gap, GENEROUS) << "the window went unserved while the request was held";
    EXPECT_LE(run.cancel_to_end, GENEROUS) << "the Cancel took that long to end the transfer";
    EXPECT_TRUE(run.cancelled) << "the transfer ended without Cancel";
    EXPECT_TRUE(run.ended_while_held) << "Cancel waited for the held request";
    EXPECT_GE(run.done_while_held.size(), REPORTS_WHILE_HELD);
    EXPECT_EQ(run.threads_after, run.threads_before);
  }

  // An object of `size` bytes in the cloud, for downloads; its storage id.
  std::string stored_object(std::size_t size) {
    const fs::path local = dir.path() / "source.ifc";
    write_file_of(local, size);
    const VersionRecord uploaded =
        client_with(1)->uploads.upload_file_to_folder(project_id, folder_id, local, "fetched.ifc");
    const Json state = emulator.state();
    for (const Json& item : state["items"]) {
      if (item["id"] == uploaded.item_id) {
        return item["versions"].back()["storage_id"].get<std::string>();
      }
    }
    ADD_FAILURE() << "no stored object for the upload";
    return {};
  }

  testing::TempDir dir;
  testing::EmulatorProcess emulator;
  testing::ScopedEnv env;
  std::unique_ptr<AuthSessionService> auth;
  std::string project_id, folder_id;
};

struct Connections {
  std::string name;
  int connections;
  bool sole_transport;  // no second connection: the caller's own thread sends
};

const std::vector<Connections> CONNECTIONS = {
    {"four connections", 4, false},
    {"one connection", 1, false},
    {"no second connection", 4, true},
};

TEST_F(TransferLivenessTest, AnUploadWhosePartIsHeldKeepsReportingItsBytesAndCancelsAtOnce) {
  constexpr std::size_t SIZE = 1 << 20;  // one part
  const fs::path local = dir.path() / "held.ifc";
  write_file_of(local, SIZE);
  for (const Connections& c : CONNECTIONS) {
    SCOPED_TRACE(c.name);
    const auto client =
        client_with(c.connections, c.sole_transport ? std::make_shared<SoleTransport>() : nullptr);
    emulator.clear_requests();
    const HeldRun run = run_held(
        {{"method", "PUT"}, {"path", "/__signed/upload/"}, {"hold", true}},
        [&](const ApsProgress& progress, const CallStop* stop) {
          const UsingStop using_stop(*client, stop);
          client->uploads.upload_file_to_folder(project_id, folder_id, local, "held.ifc", progress);
        });
    expect_cancelled_while_held(run);
    // The one part was held all along: what the reports showed were its bytes under way.
    for (std::int64_t done : run.done_while_held) {
      EXPECT_GT(done, 0);
      EXPECT_LE(done, static_cast<std::int64_t>(SIZE));
    }
    EXPECT_TRUE(emulator.requests_to("/signeds3upload", "POST").empty());
    EXPECT_TRUE(emulator.requests_to("/items", "POST").empty());
  }
}

TEST_F(TransferLivenessTest, ADownloadHeldMidBodyKeepsReportingAndCancelsAtOnce) {
  constexpr std::size_t SIZE = 3 << 20;
  constexpr std::uint64_t HOLD_AFTER = 1 << 19;
  const fs::path local = dir.path() / "source.ifc";
  write_file_of(local, SIZE);
  const VersionRecord uploaded =
      client_with(1)->uploads.upload_file_to_folder(project_id, folder_id, local, "fetched.ifc");
  std::string storage_id;
  const Json state = emulator.state();
  for (const Json& item : state["items"]) {
    if (item["id"] == uploaded.item_id) {
      storage_id = item["versions"].back()["storage_id"].get<std::string>();
    }
  }
  ASSERT_FALSE(storage_id.empty());

  struct Way {
    std::string name;
    std::int64_t parallel_from;  // objects from this size come in ranges at once
  };
  const Way ways[] = {{"one stream", DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES},
                      {"ranges at once", 1}};
  for (const Connections& c : CONNECTIONS) {
    for (const Way& way : ways) {
      SCOPED_TRACE(c.name + ", " + way.name);
      const auto client =
          client_with(c.connections, c.sole_transport ? std::make_shared<SoleTransport>() : nullptr)
              ->ranged_from(way.parallel_from);
      const fs::path target = dir.path() / "fetched.ifc";
      const HeldRun run = run_held(
          {{"method", "GET"}, {"path", "/__signed/download/"}, {"hold_after", HOLD_AFTER}},
          [&](const ApsProgress& progress, const CallStop* stop) {
            const UsingStop using_stop(*client, stop);
            client->downloads.download_storage_to_file(storage_id, target, progress);
          });
      expect_cancelled_while_held(run);
      for (std::int64_t done : run.done_while_held) {
        EXPECT_GT(done, 0);
        EXPECT_LT(done, static_cast<std::int64_t>(SIZE));
      }
      // A transfer that broke off leaves no file.
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(TransferLivenessTest, ADownloadWaitingForItsFirstByteIsServedAndCancelsAtOnce) {
  const std::string storage_id = stored_object(3 << 20);
  ASSERT_FALSE(storage_id.empty());
  struct Way {
    std::string name;
    std::int64_t parallel_from;  // objects from this size come in ranges at once
  };
  const Way ways[] = {{"one stream", DEFAULT_PARALLEL_DOWNLOAD_MIN_BYTES},
                      {"ranges at once", 1}};
  for (const Connections& c : CONNECTIONS) {
    for (const Way& way : ways) {
      SCOPED_TRACE(c.name + ", " + way.name);
      const auto client =
          client_with(c.connections, c.sole_transport ? std::make_shared<SoleTransport>() : nullptr)
              ->ranged_from(way.parallel_from);
      const fs::path target = dir.path() / "fetched.ifc";
      // The answer (its headers too) is held: not one byte arrives until the test lets it go.
      const HeldRun run = run_held(
          {{"method", "GET"}, {"path", "/__signed/download/"}, {"hold", true}},
          [&](const ApsProgress& progress, const CallStop* stop) {
            const UsingStop using_stop(*client, stop);
            client->downloads.download_storage_to_file(storage_id, target, progress);
          },
          /*before_first_byte=*/true);
      expect_cancelled_while_held(run);
      for (std::int64_t done : run.done_while_held) EXPECT_EQ(done, 0);
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(TransferLivenessTest, TheCallsStopEndsAReadThatWaitsForItsAnswer) {
  // A read on the calling thread and one on a sibling's (a batch's worker), each held by the
  // service; the stop of the call they serve ends them without waiting for the answer.
  struct Reader {
    std::string name;
    bool sibling;
  };
  for (const Reader& r : {Reader{"the session", false}, Reader{"a sibling", true}}) {
    SCOPED_TRACE(r.name);
    const auto client = client_with(2);
    std::unique_ptr<testing::ApsParts> sibling = r.sibling ? client->sibling() : nullptr;
    testing::ApsParts& reader = r.sibling ? *sibling : *client;
    CallStop stop;
    reader.session.use_stop(&stop);
    emulator.add_fault({{"method", "GET"}, {"path", "/items/"}, {"hold", true}});
    std::mutex mutex;
    std::condition_variable ended;
    bool over = false, ended_while_held = false;
    std::chrono::steady_clock::time_point pressed;
    std::thread stopper([&] {
      try {
        emulator.wait_until_held(1);
        pressed = std::chrono::steady_clock::now();
        stop.stop(std::make_exception_ptr(CancelledByUser()));
        std::unique_lock lock(mutex);
        ended.wait_for(lock, std::chrono::minutes(1), [&] { return over; });
        ended_while_held = over;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      emulator.release();
    });
    const Json existing = emulator.item("Tower Architecture.ifc");
    EXPECT_THROW(reader.reads.get_item(project_id, existing.at("id").get<std::string>()),
                 CancelledByUser);
    const auto took = std::chrono::steady_clock::now() - pressed;
    {
      std::lock_guard lock(mutex);
      over = true;
    }
    ended.notify_all();
    stopper.join();
    EXPECT_TRUE(ended_while_held) << "the stop waited for the held answer";
    std::printf("a held read stopped after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    reader.session.use_stop(nullptr);
    emulator.clear_faults();
  }
}

}  // namespace
}  // namespace ferntide
