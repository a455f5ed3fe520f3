// Runs the local APS service (tools/aps-emulator) for a test and steers it through its admin
// endpoint: faults, switches, tokens without a browser, and the log of what a client sent.
//
//   ferntide::testing::EmulatorProcess emulator;        // sample seed, fresh data directory
//   ScopedEnv env;
//   env.set("APS_API_ORIGIN", emulator.origin());      // "http://127.0.0.1:PORT"
//   Json token = emulator.issue_token();                // {"access_token", "refresh_token", ...}
//   std::string id = emulator.item("Tower Structure.ifc").at("id");
//   emulator.add_fault({{"path", "/contents"}, {"status", 503}, {"body", "busy"}});
//   ... run the code under test ...
//   Json sent = emulator.requests();                    // [{"method", "path", "query", ...}]
//
// Admin calls throw std::runtime_error when the emulator refuses them (a bad fault or switch).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide::testing {

class EmulatorProcess {
 public:
  struct Options {
    // The seed for a data directory without state; empty: start with no hubs at all.
    std::filesystem::path seed = sample_seed();
    // Keep state here (e.g. to restart on the same state); empty: a fresh directory that the
    // fixture removes when it is destroyed.
    std::filesystem::path data_dir;
  };

  // Starts ${FERNTIDE_BUILD_DIR}/aps-emulator --port 0 (the build tree this was built in when the
  // variable is unset) and waits for its origin line.
  EmulatorProcess();
  explicit EmulatorProcess(Options options);
  // Stops the emulator with SIGTERM if it still runs.
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // tools/aps-emulator/sample-seed.json of the source tree.
  static std::filesystem::path sample_seed();

  const std::string& origin() const { return origin_; }
  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // SIGTERM and wait: the result holds the exit status (0 for a clean stop) and stderr.
  ProcessResult stop();

  // --- admin endpoint (/__admin/...) ---
  // Any admin call: `body` is sent as JSON unless null; returns the parsed answer.
  Json admin(const std::string& method, const std::string& path, const Json& body = nullptr);
  // Switches, merged into the current ones. Members: next_links ("absolute", "relative",
  // "bare", "query", "foreign": the emulator under the host name localhost), page_size, page_cap, chunked_downloads, ignore_ranges
  // (signed downloads answer a Range header with the whole body), expires_in, refresh_token_expires_in (null: omitted
  // from token answers), signed_url_seconds (non-zero: lifetime of new signed URLs, negative:
  // born expired), min_part_size, discard_part_bodies (parts keep only their size and
  // stand for zeros), authorize_error, version_display_names ("name", or "stem":
  // versions show their name less the extension), create_answers ("full", or "abbreviated":
  // POST items / versions answer with the ids only), first_byte_delay_ms (each answer held that
  // long: a round trip), signed_transfer_rate (bytes/s cap of each signed transfer; 0: none),
  // upload_session_seconds (lifetime of new upload keys, which uploadExpiration names),
  // corrupt_downloads ("sha1": a wrong checksum in the answer; "bytes": the object's byte at
  // corrupt_offset, default 0, goes out changed in whichever range holds it).
  // admin("POST", "uploads/expire") ends every unfinished upload's key at once.
  Json set_config(const Json& changes);
  // A fault for the next `count` (default 1, null: all) requests whose method matches
  // ("method", optional) and whose decoded path contains "path". Effects: "status" with "body"
  // (and "content_type") instead of the real answer, "delay_ms", "cut_after" (signed download
  // closes after that many bytes), "shift_range" (a signed download's 206 serves the range that
  // many bytes off the one asked for), "omit" (dotted members removed from the JSON answer),
  // "urls_delta" (signed-upload URL answer: that many real URLs for the following part numbers
  // more than asked for, or fewer when negative), "retry_after" (with "status": the answer's
  // Retry-After header), "rate" (0 to 1: that share of the matching requests, drawn from
  // "seed" the same way on every run), "drop" (the connection breaks after the answer's
  // headers; the request was acted on), "hold" (the request waits before its answer until
  // release(), reset() or clear_faults()), "hold_after" (a signed download waits the same way
  // after that many body bytes). A fault without effects lets its `count` requests
  // pass: before another fault on the same path, it places that one by position.
  void add_fault(const Json& fault);
  void clear_faults();
  // Waits until `count` requests are held by "hold" faults; throws when that does not happen
  // within `limit`.
  void wait_until_held(int count, std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Lets the held requests go on.
  void release();
  // The faults still waiting for their requests: a fault for one request is gone once that
  // request has arrived, before its delay ends. Does not wait for requests under way.
  Json faults();
  // Faults, switches and the request log back to their start values; the state stays. Waits,
  // as clear_requests() does, for the requests in flight to be logged, so that a late one of
  // the last test does not land in the next test's log.
  void reset();
  // Every non-admin request so far: method, path and query as sent (not decoded), headers
  // (lower-case names; Authorization keeps only its scheme), body_size and status.
  Json requests();
  // The logged requests whose path as sent contains `fragment`, of `method` when not empty.
  std::vector<Json> requests_to(const std::string& fragment, const std::string& method = "");
  void clear_requests();
  // Registers the callback URLs of a client id (replacing earlier ones): authorize and token
  // requests of that client with any other redirect_uri are refused. Empty: any is taken again.
  void register_redirect_uris(const std::string& client_id, const std::vector<std::string>& uris);
  // A token answer as the token endpoint gives it, without the authorize round trip.
  Json issue_token(const std::string& client_id = "emulator-test-client",
                   const std::string& scope = "data:read data:write data:create");
  // Expires one token (access or refresh) by value, or every access token when empty.
  void expire_tokens(const std::string& token = "");
  // Revokes one token (access or refresh) by value, or every access token when empty: its next
  // use is refused although the client's stamp still says valid.
  void revoke_tokens(const std::string& token = "");
  // Marks an item deleted (hidden) or restores it.
  void set_item_hidden(const std::string& item_id, bool hidden = true);
  // Hubs, projects, folders and items with their versions, as the emulator holds them.
  Json state();
  // The item of that display name from state() (the first one), or throws.
  Json item(const std::string& display_name);

 private:
  std::unique_ptr<TempDir> owned_dir_;
  std::filesystem::path data_dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string origin_;
  int port_ = 0;
};

// Lets the emulator's held requests go (clear_faults()) once the wait it guards is over, or after
// `limit`: code that waits for a held request instead of ending fails its test rather than
// hanging it. Declared after what waits for that code (the future of a std::async), its end
// comes first on any way out of the test.
class HoldWatcher {
 public:
  explicit HoldWatcher(EmulatorProcess& emulator,
                       std::chrono::milliseconds limit = std::chrono::minutes(1));
  ~HoldWatcher();
  HoldWatcher(const HoldWatcher&) = delete;
  HoldWatcher& operator=(const HoldWatcher&) = delete;

  // The guarded wait is over: true when it ended before the watcher let the requests go.
  bool done();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  bool ended_in_time_ = false;
  std::thread thread_;  // last: it starts once the members it uses are built
};

// One emulator for all tests of a suite: start() in SetUpTestSuite, stop() in TearDownTestSuite.
// Stopping it there checks its exit status inside the test run, so a crash or a sanitizer report
// of the emulator fails the suite (a function-local static would stop after the run and fail
// nothing).
class SuiteEmulator {
 public:
  static void start(EmulatorProcess::Options options = {});
  static void stop();
  // The running emulator; throws when start() failed or was not called.
  static EmulatorProcess& get();
};

}  // namespace ferntide::testing
