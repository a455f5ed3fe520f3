// Riding out passing failures: the retry policy's arithmetic and rules, and the repetitions
// HttpClient and the cloud client make against the local APS service, with the waits recorded
// instead of slept.
#include <algorithm>
#include "autodesk/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/aps_parts.h"
#include "autodesk/http_client.h"
#include "autodesk/object_storage.h"
#include "autodesk/token_store.h"
#include "common/error.h"
#include "common/escape_controls.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The waits a policy asked for, from any thread.
struct RecordedSleeps {
  std::mutex mutex;
  std::vector<milliseconds> waits;

  std::vector<milliseconds> taken() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

// A policy that records its waits and draws 0.5 every time.
RetryPolicy recording_policy(const std::shared_ptr<RecordedSleeps>& sleeps) {
  // Every RetryPolicy field not set here keeps its default, so the backoff arithmetic tested below
  // applies to clients built with this policy.
  RetryPolicy policy;
  // The lambda holds the shared_ptr, so the record outlives every copy of the policy. The lock is
  // needed because parallel part uploads can sleep at the same time.
  policy.sleep = [sleeps](milliseconds wait) {
    std::lock_guard lock(sleeps->mutex);
    sleeps->waits.push_back(wait);
  };
  // A fixed draw of 0.5 makes each backoff exactly half its range: 250 ms after the first failure
  // and 500 ms after the second.
  policy.random = [] { return 0.5; };
  return policy;
}

// Backoff is the draw times a range that starts at 500 ms and doubles per failed try. For example,
// failure 3 with a draw of 0.999 gives 0.999 × 2000 = 1998 ms. A readable Retry-After replaces the
// backoff, up to 60 s. After four failed tries there is no wait at all.
TEST(RetryPolicy, WaitsFollowTheBackoffOrTheServersRetryAfter) {
  const auto now = std::chrono::system_clock::from_time_t(1445412480);  // 21 Oct 2015 07:28:00
  struct Case {
    const char* name;
    int failed_tries;
    double random;
    std::optional<std::string> retry_after;
    std::optional<milliseconds> expected;
  };
  // Rows come in three groups: backoff only; Retry-After given as seconds or as an HTTP-date
  // measured from `now`; and the limits where the answer is no further try.
  const Case cases[] = {
      {"first backoff, half way", 1, 0.5, {}, milliseconds(250)},
      {"second backoff doubles", 2, 0.5, {}, milliseconds(500)},
      {"third backoff, top of its range", 3, 0.999, {}, milliseconds(1998)},
      {"full jitter can wait nothing", 3, 0.0, {}, milliseconds(0)},
      {"no try left after four", 4, 0.5, {}, std::nullopt},
      {"seconds", 1, 0.5, "25", milliseconds(25000)},
      {"seconds with spaces", 2, 0.5, " 7 ", milliseconds(7000)},
      {"zero", 3, 0.5, "0", milliseconds(0)},
      {"HTTP-date", 1, 0.5, "Wed, 21 Oct 2015 07:28:30 GMT", milliseconds(30000)},
      {"HTTP-date in RFC 850 form", 1, 0.5, "Wednesday, 21-Oct-15 07:28:10 GMT",
       milliseconds(10000)},
      {"HTTP-date already past", 1, 0.5, "Wed, 21 Oct 2015 07:00:00 GMT", milliseconds(0)},
      {"longest Retry-After still waited", 1, 0.5, "60", milliseconds(60000)},
      {"longer Retry-After ends the tries", 1, 0.5, "61", std::nullopt},
      {"far HTTP-date ends the tries", 1, 0.5, "Thu, 22 Oct 2015 07:28:00 GMT", std::nullopt},
      {"unreadable Retry-After: backoff", 2, 0.5, "soon", milliseconds(500)},
      {"Retry-After gives no fifth try", 4, 0.5, "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryPolicy policy;
    // The lambda captures the row by reference, which is safe because the policy is used only
    // inside this loop pass.
    policy.random = [&c] { return c.random; };
    EXPECT_EQ(policy.wait_before_next_try(c.failed_tries, c.retry_after, now), c.expected);
  }

  // The cap: 500 ms doubling reaches 8 s on the sixth failure and stays there.
  RetryPolicy long_policy;
  long_policy.max_tries = 20;
  long_policy.random = [] { return 0.999999; };
  // 500 × 2^4 = 8000 ms is the cap, and 0.999999 × 8000 = 7999.992 is truncated to 7999 ms. Later
  // failures stay at the same cap.
  EXPECT_EQ(long_policy.backoff(5), milliseconds(7999));
  EXPECT_EQ(long_policy.backoff(6), milliseconds(7999));
  EXPECT_EQ(long_policy.backoff(19), milliseconds(7999));

  // Without an injected source the draws stay within their range.
  RetryPolicy drawn;
  for (int i = 0; i < 50; ++i) {
    // With the default random source, the second failure's range is 0 to 1000 ms, and the checks
    // below hold the draw to it.
    const milliseconds wait = drawn.backoff(2);
    EXPECT_GE(wait.count(), 0);
    EXPECT_LE(wait.count(), 1000);
  }
}

// The three request kinds differ. Safe requests repeat on 429, 500, 502, 503 and 504. Creating
// requests repeat only on 429 and 503, the answers where the service did not act. Once requests
// never repeat.
TEST(RetryPolicy, WhatMayBeRepeatedDependsOnTheRequestAndTheFailure) {
  struct StatusCase {
    long status;
    bool safe, creating;
  };
  const StatusCase statuses[] = {
      {200, false, false}, {201, false, false}, {400, false, false}, {401, false, false},
      {403, false, false}, {404, false, false}, {409, false, false}, {429, true, true},
      {500, true, false},  {501, false, false}, {502, true, false},  {503, true, true},
      {504, true, false},  {505, false, false},
  };
  for (const StatusCase& c : statuses) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(repeatable_status(c.status, RequestKind::safe), c.safe);
    EXPECT_EQ(repeatable_status(c.status, RequestKind::creating), c.creating);
    // No status, not even 429 or 503, lets a once request repeat.
    EXPECT_FALSE(repeatable_status(c.status, RequestKind::once));
  }

  // Only failures that break an open exchange count as dropped connections. A timeout counts as
  // stalled, and connect, DNS, TLS and local errors count as other.
  const std::pair<CURLcode, TransportFailure> codes[] = {
      {CURLE_GOT_NOTHING, TransportFailure::dropped_connection},
      {CURLE_RECV_ERROR, TransportFailure::dropped_connection},
      {CURLE_SEND_ERROR, TransportFailure::dropped_connection},
      {CURLE_PARTIAL_FILE, TransportFailure::dropped_connection},
      {CURLE_COULDNT_CONNECT, TransportFailure::other},
      {CURLE_COULDNT_RESOLVE_HOST, TransportFailure::other},
      {CURLE_OPERATION_TIMEDOUT, TransportFailure::stalled},
      {CURLE_SSL_CONNECT_ERROR, TransportFailure::other},
      {CURLE_PEER_FAILED_VERIFICATION, TransportFailure::other},
      {CURLE_UNSUPPORTED_PROTOCOL, TransportFailure::other},
      {CURLE_WRITE_ERROR, TransportFailure::other},
  };
  for (const auto& [code, failure] : codes) {
    SCOPED_TRACE(curl_easy_strerror(code));
    EXPECT_EQ(transport_failure_of_curl_code(code), failure);
  }

  // A creating request is not repeated after a dropped connection, because the service may already
  // have acted on it.
  EXPECT_TRUE(repeatable_failure(TransportFailure::dropped_connection, RequestKind::safe));
  EXPECT_FALSE(repeatable_failure(TransportFailure::dropped_connection, RequestKind::creating));
  EXPECT_FALSE(repeatable_failure(TransportFailure::dropped_connection, RequestKind::once));
  // Failures classed as other are never repeated, even for safe requests.
  EXPECT_FALSE(repeatable_failure(TransportFailure::other, RequestKind::safe));
  // A stalled create may have been acted on: its look-up decides, never a blind repeat.
  EXPECT_TRUE(repeatable_failure(TransportFailure::stalled, RequestKind::safe));
  EXPECT_FALSE(repeatable_failure(TransportFailure::stalled, RequestKind::creating));
  EXPECT_FALSE(repeatable_failure(TransportFailure::stalled, RequestKind::once));
}

// HttpClient over a real connection to the local APS service.
class HttpClientRetry : public ::testing::Test {
 protected:
  // sleeps_ is declared before client_, so it is already built when recording_policy reads it
  // here. Swapping the two declarations would hand the policy a null pointer.
  HttpClientRetry()
      : client_(std::make_shared<CurlTransport>(std::chrono::seconds(30)),
                recording_policy(sleeps_)) {}

  // Logged requests whose path contains `fragment`.
  std::size_t sent_to(const std::string& fragment) {
    // Each check counts only the requests logged since the last clear_requests.
    return emulator_.requests_to(fragment).size();
  }

  std::string token() { return emulator_.issue_token().at("access_token").get<std::string>(); }

  testing::EmulatorProcess emulator_;
  std::shared_ptr<RecordedSleeps> sleeps_ = std::make_shared<RecordedSleeps>();
  HttpClient client_;
};

// The first part also shows how the two kinds of wait mix. Failures 1 and 2 use the backoff (250
// and 500 ms). The third failure's Retry-After of 3 s replaces the backoff.
TEST_F(HttpClientRetry, GetsRepeatUpToFourTriesThenTheLastAnswerStands) {
  const std::string url = emulator_.origin() + "/project/v1/hubs";
  const HttpFields auth = {{"Authorization", "Bearer " + token()}};

  // Three passing failures of different kinds, then the real answer.
  emulator_.add_fault({{"path", "/project/v1/hubs"}, {"status", 503}, {"body", "busy"}});
  // A fault without a status makes the emulator close the connection instead of answering.
  emulator_.add_fault({{"path", "/project/v1/hubs"}, {"drop", true}});
  emulator_.add_fault({{"path", "/project/v1/hubs"},
                       {"status", 429},
                       {"retry_after", "3"},
                       {"body", {{"developerMessage", "Quota limit exceeded."}}}});
  EXPECT_EQ(client_.get(url, auth).status, 200);
  EXPECT_EQ(sent_to("/project/v1/hubs"), 4u);
  // There are four tries in all, with three waits between them.
  EXPECT_THAT(sleeps_->taken(), ElementsAre(milliseconds(250), milliseconds(500), milliseconds(3000)));

  // A failure that lasts: four tries, three waits, and the last answer comes back as it was.
  emulator_.clear_requests();
  sleeps_->waits.clear();
  // A null count keeps the fault for every request, so all four tries fail and the client gives
  // up.
  emulator_.add_fault(
      {{"path", "/project/v1/hubs"}, {"status", 502}, {"body", "bad gateway"}, {"count", nullptr}});
  // The final 502 is returned to the caller rather than thrown, with its body unchanged.
  const HttpResponse last = client_.get(url, auth);
  EXPECT_EQ(last.status, 502);
  EXPECT_EQ(last.body, "bad gateway");
  EXPECT_EQ(sent_to("/project/v1/hubs"), 4u);
  EXPECT_EQ(sleeps_->taken().size(), 3u);

  // Statuses that say the request itself is wrong go back at once.
  emulator_.clear_faults();
  emulator_.clear_requests();
  sleeps_->waits.clear();
  emulator_.add_fault({{"path", "/project/v1/hubs"}, {"status", 404}, {"body", "gone"}});
  EXPECT_EQ(client_.get(url, auth).status, 404);
  // A 404 is not repeatable for any request kind, so one request goes out and no wait is recorded.
  EXPECT_EQ(sent_to("/project/v1/hubs"), 1u);
  EXPECT_TRUE(sleeps_->taken().empty());
}

TEST_F(HttpClientRetry, ADroppedGetThatKeepsDroppingRaisesAfterFourTries) {
  emulator_.add_fault({{"path", "/project/v1/hubs"}, {"drop", true}, {"count", nullptr}});
  try {
    // The query string carries a marker that must not appear in the error text. The message shows
    // the method and the path only.
    client_.get(emulator_.origin() + "/project/v1/hubs?x=secret", {{"Authorization", "Bearer x"}});
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.failure(), TransportFailure::dropped_connection);
    // The message is "GET <origin><path> failed: " followed by the cause, with the query cut off.
    EXPECT_THAT(e.what(), HasSubstr("GET " + emulator_.origin() + "/project/v1/hubs failed: "));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret")));
  }
  EXPECT_EQ(sent_to("/project/v1/hubs"), 4u);
  EXPECT_EQ(sleeps_->taken().size(), 3u);
}

// Each row runs a POST to the storage path. Only 429 and 503 lead to a second send, and the other
// failures are returned or thrown after a single send.
TEST_F(HttpClientRetry, CreatingRequestsRepeatOnlyWhenTheServiceSaysItDidNotActOnThem) {
  const std::string url = emulator_.origin() + "/data/v1/projects/p/storage";
  const HttpFields auth = {{"Authorization", "Bearer " + token()}};
  struct Case {
    const char* name;
    Json fault;
    std::size_t sent;
    bool raises;
  };
  const Case cases[] = {
      {"503 repeated", {{"status", 503}, {"body", "busy"}}, 2, false},
      {"429 repeated", {{"status", 429}, {"retry_after", "1"}, {"body", "slow down"}}, 2, false},
      {"500 not repeated", {{"status", 500}, {"body", "oops"}}, 1, false},
      {"502 not repeated", {{"status", 502}, {"body", "gateway"}}, 1, false},
      {"dropped connection not repeated", {{"drop", true}}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.clear_requests();
    Json fault = c.fault;
    // Method and path are added per row, so the fault hits only the POST and never the token
    // request.
    fault["method"] = "POST";
    fault["path"] = "/storage";
    emulator_.add_fault(fault);
    if (c.raises) {
      EXPECT_THROW(client_.send("POST", url, auth, "{}", "application/json"), TransportError);
    } else {
      client_.send("POST", url, auth, "{}", "application/json");
    }
    // Faults are cleared before counting, so a fault the row did not use cannot leak into the next
    // row.
    emulator_.clear_faults();
    EXPECT_EQ(sent_to("/storage"), c.sent);
  }
}

// post_form sends a token request exactly once, even for 503 and for 429 with a zero Retry-After,
// which would be repeated for a safe request.
TEST_F(HttpClientRetry, TheTokenEndpointIsNeverRepeated) {
  const std::string url = emulator_.origin() + "/authentication/v2/token";
  const Json faults[] = {
      {{"status", 503}, {"body", "busy"}},
      {{"status", 429}, {"retry_after", "0"}, {"body", "slow down"}},
      {{"status", 500}, {"body", "oops"}},
  };
  for (Json fault : faults) {
    SCOPED_TRACE(fault.dump());
    emulator_.clear_requests();
    fault["path"] = "/authentication/v2/token";
    emulator_.add_fault(fault);
    const HttpResponse answer =
        client_.post_form(url, {{"grant_type", "refresh_token"}, {"refresh_token", "r"}});
    // The refused status reaches the caller as it was, with nothing thrown.
    EXPECT_EQ(answer.status, fault["status"].get<long>());
    EXPECT_EQ(sent_to("/authentication/v2/token"), 1u);
  }
  emulator_.add_fault({{"path", "/authentication/v2/token"}, {"drop", true}});
  emulator_.clear_requests();
  // A dropped token request throws after one send, and no wait is recorded anywhere in the test.
  EXPECT_THROW(client_.post_form(url, {{"grant_type", "refresh_token"}}), TransportError);
  EXPECT_EQ(sent_to("/authentication/v2/token"), 1u);
  EXPECT_TRUE(sleeps_->taken().empty());
}

// A streamed GET can be repeated only until the handler has received a body byte. After that, the
// bytes the caller holds would be duplicated.
TEST_F(HttpClientRetry, AStreamedGetRepeatsOnlyBeforeItsFirstBodyByte) {
  // The signed URL of a seeded model's tip.
  const Json item = emulator_.item("Tower Architecture.ifc");
  const std::string storage_id = item["versions"].back()["storage_id"].get<std::string>();
  const auto [bucket, object] = parse_storage_id(storage_id);
  const HttpResponse signed_answer = client_.get(
      emulator_.origin() + "/oss/v2/buckets/" + percent_encode(bucket) + "/objects/" +
          percent_encode(object) + "/signeds3download",
      {{"Authorization", "Bearer " + token()}});
  ASSERT_EQ(signed_answer.status, 200) << signed_answer.body;
  // The signed URL from the emulator points under /__signed/download/. The request carries no
  // Authorization header.
  const std::string url = Json::parse(signed_answer.body).at("url").get<std::string>();

  int heads = 0;
  std::string body;
  HttpStreamHandler handler;
  handler.on_head = [&](const HttpResponse&) { ++heads; };
  handler.on_piece = [&](std::string_view piece) { body.append(piece); };
  // Each run resets the counters, so every call to whole() reflects one get_streamed on its own.
  const auto whole = [&] {
    heads = 0;
    body.clear();
    const HttpResponse answer = client_.get_streamed(url, {}, handler);
    EXPECT_EQ(answer.status, 200);
    return body;
  };
  // A clean run gives the reference body. More than 10 bytes are needed for the cut_after case
  // below.
  const std::string expected = whole();
  ASSERT_GT(expected.size(), 10u);

  // Refused, then broken after the head: neither handed the handler a byte, so both repeat.
  emulator_.clear_requests();
  emulator_.add_fault({{"path", "/__signed/download/"}, {"status", 503}, {"body", "busy"}});
  emulator_.add_fault({{"path", "/__signed/download/"}, {"drop", true}});
  EXPECT_TRUE(whole() == expected);
  // The three sends are the refusal, the drop and the successful try.
  EXPECT_EQ(sent_to("/__signed/download/"), 3u);
  // The head goes to the handler with the first body byte: the broken answer's never did.
  EXPECT_EQ(heads, 1);

  // Broken after some bytes: the caller has them, so only it can go on; no repetition.
  emulator_.clear_requests();
  // The emulator sends 10 body bytes and then closes the connection.
  emulator_.add_fault({{"path", "/__signed/download/"}, {"cut_after", 10}});
  heads = 0;
  body.clear();
  try {
    client_.get_streamed(url, {}, handler);
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.failure(), TransportFailure::dropped_connection);
  }
  // The handler keeps exactly the 10 bytes it received, and the request is not sent again.
  EXPECT_EQ(body, expected.substr(0, 10));
  EXPECT_EQ(sent_to("/__signed/download/"), 1u);
}

// A file of `size` bytes whose content tells its parts apart.
void write_patterned_file(const fs::path& path, std::uint64_t size) {
  // The byte at i is (31·i + i/4093) mod 256. The 31·i part repeats every 256 bytes, and the
  // i/4093 term shifts each later 4093-byte stretch, so parts at different offsets hold different
  // content.
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + i / 4093) % 256));
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file is read in binary mode, for exact comparison.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole transfers of the cloud client, with a client signed in by an emulator token.
class ApsClientRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The origin must be set before the sessions below are created, so their requests go to the
    // emulator.
    env_.set("APS_API_ORIGIN", emulator_.origin());
    auto store = std::make_shared<MemoryTokenStore>();
    // A stored emulator token lets calls proceed without a browser sign-in.
    store->save(testing::emulator_token_record(emulator_, "retry-test-client").to_json());
    auth_ = std::make_unique<AuthSessionService>(
        "retry-test-client", "http://localhost:1/", "data:read data:write data:create", store,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    client_ = std::make_unique<testing::ApsParts>(
        *auth_, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), recording_policy(sleeps_));
    const Json existing = emulator_.item("Tower Architecture.ifc");
    project_id_ = existing.at("project_id").get<std::string>();
    folder_id_ = existing.at("folder_id").get<std::string>();
    // This drops the requests made during setup, so each test counts only its own.
    emulator_.clear_requests();
  }

  VersionRecord push(const fs::path& local, const std::string& name) {
    return client_->uploads.upload_file_to_folder(
        project_id_, folder_id_, local, name,
        [this](const TransferReport& report) {
          // Only reports that carry a done count are recorded. They are used to check that
          // progress never goes back.
          if (report.done) progress_.push_back(*report.done);
        });
  }

  // Logged requests with that method whose path contains `fragment`.
  std::vector<Json> sent(const std::string& method, const std::string& fragment) {
    return emulator_.requests_to(fragment, method);
  }

  Json versions_of(const Json& item_id) {
    const Json state = emulator_.state();
    for (const Json& item : state["items"]) {
      // Items are matched by id in the emulator's state. A null result means no such item exists.
      if (item["id"] == item_id) return item["versions"];
    }
    return nullptr;
  }

  testing::TempDir dir_;
  testing::EmulatorProcess emulator_;
  testing::ScopedEnv env_;
  std::shared_ptr<RecordedSleeps> sleeps_ = std::make_shared<RecordedSleeps>();
  std::unique_ptr<AuthSessionService> auth_;
  std::unique_ptr<testing::ApsParts> client_;
  std::string project_id_, folder_id_;
  std::vector<std::int64_t> progress_;
};

// The object store's answer to a request rate it will not take.
const char* const kSlowDown =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code><Message>Please "
    "reduce your request rate.</Message></Error>";

TEST_F(ApsClientRetry, APushRidesOutA503OnAPartAndA429OnTheUrlsAndStoresTheFileExactly) {
  const fs::path local = dir_.path() / "model.ifc";
  // Three full parts plus 12345 bytes make four parts, so the upload is split and parallel.
  const std::uint64_t size = 3 * ApsUploads::UPLOAD_PART_SIZE + 12345;
  write_patterned_file(local, size);
  // This GET for the upload URLs is refused once, with a 25 s Retry-After that the policy obeys.
  emulator_.add_fault({{"method", "GET"},
                       {"path", "/signeds3upload"},
                       {"status", 429},
                       {"retry_after", "25"},
                       {"body", {{"developerMessage", "Quota limit exceeded."}}}});
  // The third part's PUT (the first two pass).
  emulator_.add_fault({{"method", "PUT"}, {"path", "/__signed/upload/"}, {"count", 2}});
  emulator_.add_fault({{"method", "PUT"},
                       {"path", "/__signed/upload/"},
                       {"status", 503},
                       {"body", kSlowDown},
                       {"content_type", "application/xml"}});

  const VersionRecord record = push(local, "Retried.ifc");

  EXPECT_EQ(sent("GET", "/signeds3upload").size(), 2u);
  const std::vector<Json> puts = sent("PUT", "/__signed/upload/");
  // There are five PUTs: one for each of the four parts, plus the repeat of the refused part.
  ASSERT_EQ(puts.size(), 5u);
  // Parts go four at a time, so the refused part's second PUT may follow others: it goes to the
  // same URL, after the refusal, and is taken.
  const auto refused =
      std::find_if(puts.begin(), puts.end(), [](const Json& p) { return p["status"] == 503; });
  ASSERT_NE(refused, puts.end());
  const auto again = std::find_if(std::next(refused), puts.end(), [&](const Json& p) {
    return p["path"] == (*refused)["path"];
  });
  ASSERT_NE(again, puts.end());
  EXPECT_EQ((*again)["status"], 200);
  EXPECT_EQ(std::count_if(puts.begin(), puts.end(),
                          [&](const Json& p) { return p["path"] == (*refused)["path"]; }),
            2);
  // A single POST completes the upload, after every part has been stored.
  EXPECT_EQ(sent("POST", "/signeds3upload").size(), 1u);
  // The service's wait, then the backoff's first.
  const std::vector<milliseconds> waits = sleeps_->taken();
  // The waits are the 429's 25 s, then 250 ms for the part's first failure at the fixed draw of
  // 0.5.
  EXPECT_THAT(waits, ElementsAre(milliseconds(25000), milliseconds(250)));
  // Progress never goes back although the part was sent again.
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), static_cast<std::int64_t>(size));

  const Json versions = versions_of(record.item_id);
  ASSERT_EQ(versions.size(), 1u);
  const fs::path fetched = dir_.path() / "fetched.ifc";
  // Fetching the stored object back and comparing bytes shows the repeated part was stored at its
  // right place.
  client_->downloads.download_storage_to_file(versions[0]["storage_id"].get<std::string>(), fetched);
  EXPECT_EQ(fs::file_size(fetched), size);
  EXPECT_TRUE(file_bytes(fetched) == file_bytes(local));
}

TEST_F(ApsClientRetry, ACreateVersionWhoseConnectionDropsIsLookedUpNotRepeatedAndThePushSucceeds) {
  const fs::path local = dir_.path() / "local.ifc";
  // 1000 bytes fit in one part.
  write_patterned_file(local, 1000);
  const std::string item_id = emulator_.item("Tower Architecture.ifc").at("id");
  const std::size_t versions_before = versions_of(item_id).size();
  emulator_.add_fault({{"method", "POST"}, {"path", "/versions"}, {"drop", true}});

  // The name matches an existing item, so the push adds a version to it.
  const VersionRecord record = push(local, "Tower Architecture.ifc");

  // The dropped create is sent only once, and the look-up that follows uses no policy wait.
  EXPECT_EQ(sent("POST", "/versions").size(), 1u);
  // The service acted on it before the answer was lost: the item's tip holds the uploaded
  // object, so that version is the push's result, and no second one is made.
  const Json versions = versions_of(item_id);
  ASSERT_EQ(versions.size(), versions_before + 1);
  EXPECT_EQ(record.version_id, versions.back()["id"]);
  EXPECT_TRUE(sleeps_->taken().empty());
}

TEST_F(ApsClientRetry, APartThatKeepsFailingEndsThePushWithItsMessageAfterFourTries) {
  const fs::path local = dir_.path() / "local.ifc";
  write_patterned_file(local, 1000);
  // The 503 lasts, so the single part fails on every try.
  emulator_.add_fault({{"method", "PUT"},
                       {"path", "/__signed/upload/"},
                       {"status", 503},
                       {"body", kSlowDown},
                       {"content_type", "application/xml"},
                       {"count", nullptr}});
  try {
    push(local, "Never.ifc");
    ADD_FAILURE() << "the push succeeded";
  } catch (const RpcError& e) {
    // Before the error reaches the caller, the service's body is turned into the message with
    // escape_controls.
    EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    // The service's text, with its line break written out.
    EXPECT_EQ(e.message, escape_controls(kSlowDown));
  }
  // There are four tries of the part with three waits. Neither the completion request nor the item
  // creation is ever sent.
  EXPECT_EQ(sent("PUT", "/__signed/upload/").size(), 4u);
  EXPECT_TRUE(sent("POST", "/signeds3upload").empty());
  EXPECT_TRUE(sent("POST", "/items").empty());
  EXPECT_EQ(sleeps_->taken().size(), 3u);
}

TEST_F(ApsClientRetry, ARejectedTokenIsReplacedOnceAndPassingFailuresAroundItAreRiddenOut) {
  // 503, then 401 (token revoked), then 503 again on the same listing: one replacement token,
  // and the listing arrives.
  emulator_.add_fault({{"path", "/project/v1/hubs"}, {"status", 503}, {"body", "busy"}});
  // The 401 counts as a refused token, not as a passing failure. One refresh is made, and the
  // listing goes on with the backoff.
  emulator_.add_fault({{"path", "/project/v1/hubs"}, {"status", 401}, {"body", "revoked"}});
  emulator_.add_fault({{"path", "/project/v1/hubs"}, {"status", 503}, {"body", "busy"}});
  EXPECT_FALSE(client_->reads.list_hubs().empty());
  // There are four GETs in all: the 503, the 401, the 503 again, then the success.
  EXPECT_EQ(sent("GET", "/project/v1/hubs").size(), 4u);
  EXPECT_EQ(sent("POST", "/authentication/v2/token").size(), 1u);

  // A 401 that lasts ends after one replacement, never looping.
  emulator_.clear_requests();
  emulator_.add_fault(
      {{"path", "/project/v1/hubs"}, {"status", 401}, {"body", "revoked"}, {"count", nullptr}});
  // A lasting 401 ends the call after one refresh and one repeat of the GET.
  EXPECT_THROW(client_->reads.list_hubs(), RpcError);
  EXPECT_EQ(sent("GET", "/project/v1/hubs").size(), 2u);
}

}  // namespace
}  // namespace ferntide
