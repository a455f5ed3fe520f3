// The sign-in session against the APS emulator, the Secret Service and a scripted browser that
// follows the authorize redirect to the real listener.
#include "autodesk/auth_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "common/digest.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/scripted_transport.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ferntide::testing::free_port;

using Report = std::tuple<std::string, std::string, std::optional<int>>;

const std::filesystem::path kBrowser =
    std::filesystem::path(FERNTIDE_TEST_DIR) / ".." / "support" / "follow-redirect-browser";

// Wall-clock time cut to whole microseconds, so it converts to UtcTime and compares directly with
// the stamps the session writes.
UtcTime now_us() { return time_point_cast<microseconds>(system_clock::now()); }

// Gives each test a fresh client id, its own keyring entry named by that id, a held callback port,
// and an environment that points the session at the suite's emulator and the scripted browser.
class SignInTest : public ::testing::Test {
 protected:
  // Members are set in declaration order, so reserved_port_ exists before port_ reads it and
  // client_id_ before store_ uses it. The 9 random bytes make the id unique per test, so keyring
  // entries and emulator registrations of different tests never meet.
  SignInTest()
      : client_id_("signin-test-" + base64url(secure_random_bytes(9))),
        port_(reserved_port_.port()),
        store_(std::make_shared<KeyringTokenStore>("ferntide-autodesk", client_id_)) {
    // Reset comes before the registration, so no switch, fault, registration or log entry of an
    // earlier test is seen by this one.
    emulator().reset();
    // The app as registered with the service: its one callback URL.
    emulator().register_redirect_uris(client_id_, {callback_url()});
    // Every APS request of the session goes to the emulator rather than the public origin.
    env_.set("APS_API_ORIGIN", emulator().origin());
    // The session launches this script instead of a real browser.
    env_.set("BROWSER", kBrowser.string());
    // Default behaviour: follow the authorize redirect to the listener; tests that need another
    // behaviour override it.
    env_.set("FERNTIDE_TEST_BROWSER_MODE", "follow");
    // The log lives in the per-test temporary directory, so its existence shows the browser ran
    // during this test.
    env_.set("FERNTIDE_TEST_BROWSER_LOG", browser_log().string());
  }
  // Removes the keyring entry of this test's client id. Exceptions are swallowed because a
  // destructor is noexcept by default, and one leaving it would end the whole test run.
  ~SignInTest() override {
    try {
      store_->delete_entry();
    } catch (...) {
    }
  }

  // One emulator for the suite; each test starts with its switches, faults and log reset.
  static void SetUpTestSuite() { testing::SuiteEmulator::start(); }
  // Stops the shared emulator once every test of the suite has run.
  static void TearDownTestSuite() { testing::SuiteEmulator::stop(); }
  static testing::EmulatorProcess& emulator() { return testing::SuiteEmulator::get(); }
  // The requests to the APS paths since the last reset, as "METHOD path".
  static std::vector<std::string> requests() {
    std::vector<std::string> out;
    // Each log entry is a JSON object; get<std::string> throws if method or path is missing or not
    // a string.
    for (const auto& entry : emulator().requests()) {
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    }
    return out;
  }
  // Inside dir_, so the log never outlives the test.
  std::filesystem::path browser_log() const { return dir_.path() / "browser.log"; }
  // What the scripted browser saw, once it has finished (it runs beside the session).
  std::string browser_output() const {
    // Polls for up to 600 × 50 ms = 30 s until the script writes its "browser done" marker,
    // because the browser runs beside the session and may still be writing after the session
    // returns.
    for (int i = 0; i < 600; ++i) {
      if (std::filesystem::exists(browser_log())) {
        const std::string text = testing::read_file(browser_log());
        if (text.find("browser done") != std::string::npos) return text;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    // On time out the partial log is returned, or an empty string if the browser never started, so
    // a HasSubstr check fails showing what was seen instead of hanging.
    return std::filesystem::exists(browser_log()) ? testing::read_file(browser_log()) : "";
  }
  // Tests that run several rounds remove the log first, so a file from an earlier round does not
  // count as a start.
  bool browser_started() const { return std::filesystem::exists(browser_log()); }
  // Must match, character for character, the URI registered in the constructor, or the emulator
  // refuses the authorize request.
  std::string callback_url() const { return "http://localhost:" + std::to_string(port_) + "/"; }

  // redirect_limit is how long the session waits for the redirect; tests pass short values to
  // reach the time-out path quickly. clock defaults to the system clock and is replaced to pin
  // "now" exactly.
  std::unique_ptr<AuthSessionService> session(
      const std::string& callback_url, steady_clock::duration redirect_limit = seconds(60),
      AuthSessionService::Clock clock = AuthSessionService::system_clock_now) {
    return std::make_unique<AuthSessionService>(
        client_id_, callback_url, "data:read data:write data:create", store_,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT), clock, redirect_limit);
  }
  // The usual session: the registered callback URL and a 60 s wait.
  std::unique_ptr<AuthSessionService> session() { return session(callback_url()); }

  // Appends each progress report to reports_ in the order given; it captures this, so it must not
  // be called after the fixture is gone.
  Progress recorder() {
    return [this](const std::string& phase, const std::string& message, std::optional<int> pct) {
      reports_.emplace_back(phase, message, pct);
    };
  }

  // A record as a sign-in at some earlier time would have left it, with real emulator tokens.
  StoredToken stored_record(UtcTime access_expiry, UtcTime refresh_expiry) {
    // Real tokens from the emulator, so a refresh or a hubs call with them is accepted; only the
    // stored stamps are chosen by the caller.
    const Json issued = emulator().issue_token(client_id_);
    StoredToken token{client_id_,
                      issued["access_token"].get<std::string>(),
                      issued["refresh_token"].get<std::string>(),
                      format_utc_stamp(access_expiry),
                      format_utc_stamp(refresh_expiry),
                      "data:read data:write data:create"};
    // Overwrites any record the keyring entry held, including one written by an earlier sign-in in
    // the same test.
    store_->save(token.to_json());
    // Clears the log so issuing the tokens does not appear among the requests the test checks.
    emulator().clear_requests();
    return token;
  }

  // Whether the access token opens the APS API.
  int hubs_status(const std::string& access_token) {
    // 200 from the hubs list shows the emulator accepts the token; the status is returned as int
    // for simple comparison.
    HttpClient http(std::make_shared<CurlTransport>(seconds(30)));
    return static_cast<int>(http.get(emulator().origin() + "/project/v1/hubs",
                                     {{"Authorization", "Bearer " + access_token}})
                                .status);
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::string client_id_;
  // Holds the callback port for the fixture's lifetime; port_ copies its number.
  testing::ReservedPort reserved_port_;
  int port_;
  std::shared_ptr<KeyringTokenStore> store_;
  // Filled by recorder(); tests clear it between calls they check separately.
  std::vector<Report> reports_;
};

TEST_F(SignInTest, FirstCallSignsInThroughTheBrowserAndLaterCallsReuseTheStoredToken) {
  store_->save(Json::object());  // an empty stored object counts as no record
  auto auth = session();
  // before and after bracket the sign-in, so the stored expiry can be bounded on both sides.
  const UtcTime before = now_us();
  const std::string access = auth->ensure_access_token(recorder());
  const UtcTime after = now_us();

  // Exactly four reports in this order; only the last carries a percentage.
  EXPECT_THAT(reports_,
              ElementsAre(Report{"auth", "Preparing Autodesk sign-in", std::nullopt},
                          Report{"auth", "Opening browser for Autodesk sign-in", std::nullopt},
                          Report{"auth", "Exchanging authorization code for token", std::nullopt},
                          Report{"auth", "Signed in to Autodesk", 100}));
  // One authorize and one code exchange, with no refresh attempt, because the empty stored object
  // is treated as no record.
  EXPECT_THAT(requests(),
              ElementsAre("GET /authentication/v2/authorize", "POST /authentication/v2/token"));
  EXPECT_EQ(hubs_status(access), 200);
  // The browser received the listener's success page over HTTP/1.0.
  EXPECT_THAT(browser_output(), HasSubstr("HTTP/1.0 200 OK"));
  EXPECT_THAT(browser_output(), HasSubstr("Authentication complete. You can close this window."));

  // The authorize request carried the seven parameters in order, the token request a form.
  const Json log = emulator().requests();
  // Splits the authorize query on '&' and keeps the part before '=' of each pair; e.g. "a=1&b=2"
  // gives parts "a=1", "b=2" and names "a", "b".
  std::vector<std::string> names;
  for (const auto& pair : [&] {
         std::vector<std::string> parts;
         std::string query = log[0]["query"].get<std::string>();
         size_t start = 0;
         for (size_t amp; (amp = query.find('&', start)) != std::string::npos; start = amp + 1) {
           parts.push_back(query.substr(start, amp - start));
         }
         // The text after the last '&' is the final pair; with no '&' it is the whole query.
         parts.push_back(query.substr(start));
         return parts;
       }()) {
    names.push_back(pair.substr(0, pair.find('=')));
  }
  EXPECT_THAT(names, ElementsAre("response_type", "client_id", "redirect_uri", "scope",
                                 "code_challenge", "code_challenge_method", "state"));
  // Spaces encoded as '+', colons as %3A; the '&' on each side proves scope is a whole parameter
  // in the middle of the query.
  EXPECT_THAT(log[0]["query"].get<std::string>(),
              HasSubstr("&scope=data%3Aread+data%3Awrite+data%3Acreate&"));
  EXPECT_THAT(log[1]["headers"]["content-type"].get<std::string>(),
              HasSubstr("application/x-www-form-urlencoded"));
  // The client is identified only inside the form; no Authorization header is sent with the code
  // exchange.
  EXPECT_FALSE(log[1]["headers"].contains("authorization"));

  // The record in the credential store: this client, the emulator's lifetime minus 30 s.
  const auto record = auth->get_token();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->client_id, client_id_);
  EXPECT_EQ(record->access_token, access);
  EXPECT_EQ(record->scope, "data:read data:write data:create");
  // The emulator gives 3599 s; less the 30 s margin, the stamp must lie between before + 3569 s
  // and after + 3569 s.
  EXPECT_GE(record->access_token_expires_at(), before + seconds(3599 - 30));
  EXPECT_LE(record->access_token_expires_at(), after + seconds(3599 - 30));
  // 1296000 s is 15 days; only a lower bound is checked for the refresh stamp.
  EXPECT_GE(record->refresh_token_expires_at(), before + seconds(1296000 - 30));

  // A second call, and a second session over the same entry, use it without any traffic.
  emulator().clear_requests();
  reports_.clear();
  EXPECT_EQ(auth->ensure_access_token(recorder()), access);
  EXPECT_EQ(session()->ensure_access_token(recorder()), access);
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(requests().empty());
}

// An opener put in place of the system browser is the only thing that shows the page: here one
// that follows the redirects itself, on a thread of its own. What it is given is the listener's
// one-time start address, which carries neither the state nor the challenge and leads on to the
// service's sign-in page; opened `opens` times before the sign-in page is followed.
struct FollowingOpener : BrowserOpener {
  // opens sets how many times the start address is fetched before the sign-in page is followed.
  explicit FollowingOpener(int opens) : opens(opens) {}
  int opens;
  std::vector<std::string> opened;
  // HTTP status of each start-address fetch, in order.
  std::vector<long> start_statuses;
  // Must be joined before the opener is destroyed, since a joinable std::thread ends the program
  // in its destructor.
  std::thread follower;
  // 0 while the callback was never reached; -1 when the listener had already closed.
  long callback_status = 0;
  // Returns at once and leaves the fetching to the thread, so the session can wait on its listener
  // meanwhile. The thread captures this; the test keeps the opener alive through its shared_ptr.
  void open(const std::string& url) override {
    opened.push_back(url);
    follower = std::thread([this, url] {
      HttpClient http(std::make_shared<CurlTransport>(seconds(30)));
      std::optional<std::string> sign_in_page;
      for (int i = 0; i < opens; ++i) {
        const HttpResponse start = http.get(url);
        start_statuses.push_back(start.status);
        // Only the first fetch's Location is kept; later fetches just record their status.
        if (!sign_in_page) sign_in_page = start.header("Location");
      }
      // No redirect from the start address: stop without touching the service.
      if (!sign_in_page) return;
      // The emulator's sign-in page redirects straight to the callback with code and state.
      const auto callback = http.get(*sign_in_page).header("Location");
      if (!callback) return;
      try {
        callback_status = http.get(*callback).status;
      } catch (const TransportError&) {
        callback_status = -1;  // nothing listens any more
      }
    });
  }
};

TEST_F(SignInTest, AnOpenerInPlaceOfTheSystemBrowserCarriesTheSignInThroughAOneTimeAddress) {
  // Any launch of the system browser would fail the sign-in, so success proves only the opener was
  // used.
  env_.set("BROWSER", "/bin/false");  // would fail the sign-in if it were started
  auto opener = std::make_shared<FollowingOpener>(1);
  auto auth = session();
  auth->set_browser(opener);
  const std::string access = auth->ensure_access_token(recorder());
  // Joined before its fields are read, so the thread's writes are complete.
  opener->follower.join();
  ASSERT_EQ(opener->opened.size(), 1u);
  // Loopback IPv4, the callback port, and 32 hex digits after /start/.
  EXPECT_THAT(opener->opened[0],
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:" + std::to_string(port_) +
                                      "/start/[0-9a-f]{32}"));
  // A single fetch, answered by redirect to the sign-in page.
  EXPECT_EQ(opener->start_statuses, std::vector<long>{302});
  EXPECT_EQ(opener->callback_status, 200);
  EXPECT_EQ(hubs_status(access), 200);
  // The system browser never ran.
  EXPECT_FALSE(browser_started());
}

// Fetched a second time, the start address ends the sign-in: another program had it, so the code
// that comes next is not taken, whoever's it is, and nothing is stored.
TEST_F(SignInTest, AStartAddressOpenedTwiceEndsTheSignInAndTakesNoCode) {
  // The system browser is kept from being the one to show the page.
  env_.set("BROWSER", "/bin/false");
  // Two fetches: the second stands for another program reaching the same address.
  auto opener = std::make_shared<FollowingOpener>(2);
  auto auth = session();
  auth->set_browser(opener);
  try {
    auth->login_interactive();
    ADD_FAILURE() << "signed in";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "Another program opened this sign-in address; sign in again.");
  }
  opener->follower.join();
  // First fetch redirects; the second is answered 410 Gone.
  EXPECT_EQ(opener->start_statuses, (std::vector<long>{302, 410}));
  // Whatever code the follower then delivers is not accepted.
  EXPECT_NE(opener->callback_status, 200);
  EXPECT_EQ(store_->load(), std::nullopt);
  // No code exchange at all, whichever request came.
  for (const std::string& r : requests()) EXPECT_NE(r, "POST /authentication/v2/token");
}

TEST_F(SignInTest, ExpiredAccessStampRefreshesWithTheRefreshTokenAndStoresTheNewSet) {
  // Access stamp an hour past, refresh stamp a day ahead: only a refresh is needed.
  const StoredToken old = stored_record(now_us() - hours(1), now_us() + hours(24));
  const std::string access = session()->ensure_access_token(recorder());

  // One token request and no authorize: the browser is not involved.
  EXPECT_THAT(requests(), ElementsAre("POST /authentication/v2/token"));
  EXPECT_THAT(reports_, ElementsAre(Report{"auth", "Refreshing Autodesk session", std::nullopt},
                                    Report{"auth", "Session refreshed", 100}));
  const auto record = session()->get_token();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->access_token, access);
  EXPECT_NE(record->access_token, old.access_token);
  EXPECT_NE(record->refresh_token, old.refresh_token);  // rotated, the old one is not kept
  // A fresh stamp from the emulator's lifetime, well beyond the old one.
  EXPECT_GT(record->access_token_expires_at(), now_us() + minutes(50));
  EXPECT_EQ(hubs_status(access), 200);
}

TEST_F(SignInTest, BothStampsExpiredSignsInAgainThroughTheBrowser) {
  // Both stamps past: no refresh is attempted, the sign-in goes straight to the browser.
  const StoredToken old = stored_record(now_us() - hours(2), now_us() - hours(1));
  const std::string access = session()->ensure_access_token();
  EXPECT_THAT(requests(),
              ElementsAre("GET /authentication/v2/authorize", "POST /authentication/v2/token"));
  EXPECT_NE(access, old.access_token);
  EXPECT_EQ(session()->get_token()->access_token, access);
}

TEST_F(SignInTest, BrowserSignInIsNotHeldUpByAnotherConnectorHoldingTheRecordLock) {
  // Another process is played by this descriptor holding an exclusive flock on the store's lock
  // file.
  const std::filesystem::path lock_file = dir_.path() / "token.lock";
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The store is built over that lock file, and the session gets an added 100 ms argument after
  // the 60 s wait.
  AuthSessionService auth(client_id_, callback_url(), "data:read data:write data:create",
                          std::make_shared<KeyringTokenStore>("ferntide-autodesk", client_id_,
                                                              lock_file),
                          std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT),
                          AuthSessionService::system_clock_now, seconds(60), milliseconds(100));
  // Completes even though the lock stays held the whole time.
  const std::string access = auth.ensure_access_token();
  ::close(held);
  // The browser sign-in and its exchange both ran while the lock was held.
  EXPECT_THAT(requests(),
              ElementsAre("GET /authentication/v2/authorize", "POST /authentication/v2/token"));
  EXPECT_EQ(auth.get_token()->access_token, access);
}

TEST_F(SignInTest, AStampExactlyOneMinuteAheadIsNotUsedButOneSecondMoreIs) {
  // One instant for the whole test; the sessions' clock always returns it.
  const UtcTime now = now_us();
  const StoredToken old = stored_record(now + minutes(1), now + hours(24));
  auto auth = session(callback_url(), seconds(60), [now] { return now; });
  // A stamp exactly 60 s ahead counts as expired, so the call refreshes rather than returning the
  // stored token.
  EXPECT_NE(auth->ensure_access_token(), old.access_token);  // refreshed
  EXPECT_THAT(requests(), ElementsAre("POST /authentication/v2/token"));

  // Overwrites the refreshed record; 61 s ahead is past the margin, so this token is used as
  // stored.
  const StoredToken kept = stored_record(now + seconds(61), now + hours(24));
  reports_.clear();
  EXPECT_EQ(auth->ensure_access_token(recorder()), kept.access_token);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(reports_.empty());

  // The same strict rule for the refresh stamp: exactly a minute left means sign in again.
  stored_record(now - hours(1), now + minutes(1));
  // The browser starts but never redirects, so the sign-in can only time out.
  env_.set("FERNTIDE_TEST_BROWSER_MODE", "none");
  // 300 ms keeps the time-out short.
  auto waiting = session(callback_url(), milliseconds(300), [now] { return now; });
  EXPECT_THROW(waiting->ensure_access_token(), RpcError);
  // No refresh was tried with the refresh token that had a minute left.
  EXPECT_TRUE(requests().empty());
  // The browser was launched, which proves the browser path was taken.
  EXPECT_THAT(browser_output(), HasSubstr("started"));
}

TEST_F(SignInTest, AFailedRefreshThatIsNoRefusalOfTheGrantIsReportedAndKeepsTheRecord) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A newline of the body is written out: it must not start a line of its own elsewhere.
  const Case cases[] = {
      {500, "upstream down\n", "Token refresh failed: upstream down\\n"},
      {400, R"({"error": "invalid_request"})", R"(Token refresh failed: {"error": "invalid_request"})"},
      {401, R"({"error": "invalid_client"})", R"(Token refresh failed: {"error": "invalid_client"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Clears the previous case's fault, so each case sees only its own.
    emulator().reset();
    const StoredToken old = stored_record(now_us() - hours(1), now_us() + hours(24));
    // Every token POST now returns this status and body.
    emulator().add_fault({{"method", "POST"},
                          {"path", "/authentication/v2/token"},
                          {"status", c.status},
                          {"body", c.body}});
    try {
      session()->ensure_access_token();
      ADD_FAILURE() << "expected the refresh to fail";
    } catch (const RpcError& e) {
      // -32603 is the JSON-RPC internal-error code.
      EXPECT_EQ(e.code, -32603);
      EXPECT_EQ(e.message, c.message);
    }
    // A failure other than invalid_grant leaves the stored record exactly as it was.
    EXPECT_EQ(*store_->load(), old.to_json());
    EXPECT_THAT(requests(), ElementsAre("POST /authentication/v2/token"));
    // Such a failure does not fall back to the browser.
    EXPECT_FALSE(browser_started());
  }
}

// Revoked elsewhere, run out early, or spent by another process: the service answers the refresh
// with invalid_grant, and the record can never work again.
TEST_F(SignInTest, ARefusedRefreshDeletesTheRecordAndSignsInThroughTheBrowserOnce) {
  const StoredToken old = stored_record(now_us() - hours(1), now_us() + hours(24));
  // The emulator will answer a refresh with this token as invalid_grant.
  emulator().revoke_tokens(old.refresh_token);
  emulator().clear_requests();
  auto auth = session();
  const std::string access = auth->ensure_access_token();
  // Copied now, before hubs_status adds its own entry to the log.
  const std::vector<std::string> sent = requests();
  EXPECT_EQ(hubs_status(access), 200);
  const std::string browser = browser_output();
  EXPECT_THAT(browser, HasSubstr("Authentication complete"));
  // The refused refresh, one browser sign-in, its code exchange.
  EXPECT_THAT(sent, ElementsAre("POST /authentication/v2/token", "GET /authentication/v2/authorize",
                                "POST /authentication/v2/token"));
  const std::optional<StoredToken> fresh = auth->get_token();
  ASSERT_TRUE(fresh);
  // The new record carries a new refresh token, not the revoked one.
  EXPECT_NE(fresh->refresh_token, old.refresh_token);

  // Once: the next calls use the new record, and no browser starts again.
  std::filesystem::remove(browser_log());
  // A new session and the first one both return the new token without a browser.
  EXPECT_EQ(session()->ensure_access_token(), access);
  EXPECT_EQ(auth->ensure_access_token(), access);
  EXPECT_FALSE(browser_started());
}

// The record goes at the refusal, not when a browser sign-in replaces it: a declined sign-in
// leaves none behind.
TEST_F(SignInTest, ARefusedRefreshDeletesTheRecordEvenWhenTheSignInIsDeclined) {
  const StoredToken old = stored_record(now_us() - hours(1), now_us() + hours(24));
  emulator().revoke_tokens(old.refresh_token);
  // The sign-in page redirects with this error instead of a code.
  emulator().set_config({{"authorize_error", "access_denied"}});
  emulator().clear_requests();
  try {
    session()->ensure_access_token();
    ADD_FAILURE() << "signed in";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "Autodesk returned OAuth error 'access_denied'.");
  }
  // The listener still sends its completion page, even though the sign-in fails.
  EXPECT_THAT(browser_output(), HasSubstr("Authentication complete"));
  // The refused refresh, then authorize; no code exchange follows.
  EXPECT_THAT(requests(), ElementsAre("POST /authentication/v2/token",
                                      "GET /authentication/v2/authorize"));
  // The refused record is gone, and the failed sign-in stored nothing in its place.
  EXPECT_EQ(store_->load(), std::nullopt);
}

TEST_F(SignInTest, FailedSignInsReportTheirCauseAndStoreNothing) {
  struct Case {
    const char* name;
    const char* browser_mode;
    Json config;  // emulator switches
    Json fault;   // injected on the token endpoint
    std::string message;
    const char* browser_saw;
  };
  // The token endpoint's error body; the expected message quotes it in full.
  const std::string token_error = "{\"error\":\"invalid_grant\",\"error_description\":\"no\"}";
  const Case cases[] = {
      {"error redirect, whatever the state",
       "follow",
       {{"authorize_error", "access_denied"}},
       nullptr,
       "Autodesk returned OAuth error 'access_denied'.",
       "Authentication complete"},
      // Control characters of what the redirect says reach no message.
      {"error redirect with a newline", "follow", {{"authorize_error", "access_denied\nforged"}},
       nullptr, "Autodesk returned an unknown error.", "Authentication complete"},
      {"error redirect with a code RFC 6749 does not know", "follow",
       {{"authorize_error", "nonsense"}}, nullptr, "Autodesk returned an unknown error.",
       "Authentication complete"},
      {"empty code", "empty-code", nullptr, nullptr,
       "OAuth callback did not return an authorization code.", "Authentication complete"},
      {"token endpoint answers 400",
       "follow",
       nullptr,
       {{"method", "POST"},
        {"path", "/authentication/v2/token"},
        {"status", 400},
        {"body", token_error}},
       "Token exchange failed: " + token_error,
       "Authentication complete"},
      // None ends the wait: the redirect may still come, until the time limit.
      {"a wrong state", "wrong-state", nullptr, nullptr, "Autodesk sign-in timed out.",
       "This address was not expected"},
      {"first request on another path", "wrong-path", nullptr, nullptr,
       "Autodesk sign-in timed out.", "HTTP/1.0 404 Not Found"},
      {"connection closed without a request", "close", nullptr, nullptr,
       "Autodesk sign-in timed out.", "started"},
  };
  // Each case runs a fresh sign-in with its own browser mode, emulator switches and fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears config and faults of the previous case.
    emulator().reset();
    // Otherwise browser_output could return the previous case's log, which already has its
    // "browser done" marker.
    std::filesystem::remove(browser_log());
    env_.set("FERNTIDE_TEST_BROWSER_MODE", c.browser_mode);
    // A null Json means the case sets no switch or fault.
    if (!c.config.is_null()) emulator().set_config(c.config);
    if (!c.fault.is_null()) emulator().add_fault(c.fault);
    try {
      // 5 s bounds the time-out cases.
      session(callback_url(), seconds(5))->ensure_access_token();
      ADD_FAILURE() << "signed in";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, -32603);
      EXPECT_EQ(e.message, c.message);
    }
    // What the browser was shown names the cause seen from its side.
    EXPECT_THAT(browser_output(), HasSubstr(c.browser_saw));
    EXPECT_EQ(store_->load(), std::nullopt);
  }
}

TEST_F(SignInTest, ABrowserThatNeverRedirectsEndsInATimeOut) {
  // The browser starts but never brings the redirect.
  env_.set("FERNTIDE_TEST_BROWSER_MODE", "none");
  // 300 ms is the whole wait for the redirect.
  auto auth = session(callback_url(), milliseconds(300));
  try {
    auth->login_interactive(recorder());
    FAIL() << "signed in";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, -32603);
    EXPECT_EQ(e.message, "Autodesk sign-in timed out.");
  }
  EXPECT_THAT(browser_output(), HasSubstr("started"));
  // Preparing and opening only; no exchange and no success report.
  EXPECT_EQ(reports_.size(), 2u);  // prepared, browser opened; nothing exchanged
  EXPECT_EQ(store_->load(), std::nullopt);
}

TEST_F(SignInTest, CallbackUrlMustBeHttpOnLoopbackAndDecidesWhereTheListenerBinds) {
  // HTTPS, a host other than loopback, an IPv6 literal and text that is no URL are each refused.
  for (const std::string bad :
       {"https://localhost:8080/", "http://example.com:8080/", "http://[::1]:8080/", "not a url"}) {
    SCOPED_TRACE(bad);
    reports_.clear();
    try {
      session(bad)->login_interactive(recorder());
      ADD_FAILURE() << "accepted";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.message, "Callback URL must be http://localhost or http://127.0.0.1.");
    }
    // The check comes after the first progress report and before the browser opens.
    EXPECT_THAT(reports_, ElementsAre(Report{"auth", "Preparing Autodesk sign-in", std::nullopt}));
    EXPECT_FALSE(browser_started());  // no browser was started
  }

  // An upper-case host passes; a path of its own is the only one accepted.
  const std::string upper_case = "http://LOCALHOST:" + std::to_string(port_) + "/";
  // A second held port, so the /cb listener does not clash with the fixture's port.
  const testing::ReservedPort other_port;
  const std::string with_path =
      "http://127.0.0.1:" + std::to_string(other_port.port()) + "/cb";
  // Replaces the registration with these two URIs.
  emulator().register_redirect_uris(client_id_, {upper_case, with_path});
  EXPECT_EQ(hubs_status(session(upper_case)->login_interactive().access_token), 200);
  EXPECT_EQ(hubs_status(session(with_path)->login_interactive().access_token), 200);
  // The browser asks for a path other than /cb; it is not accepted, so the sign-in times out
  // within 3 s.
  env_.set("FERNTIDE_TEST_BROWSER_MODE", "wrong-path");
  EXPECT_THROW(session(with_path, seconds(3))->login_interactive(), RpcError);
}

TEST_F(SignInTest, PortInUseFailsWithTheAddressPortAndReasonBeforeTheBrowserOpens) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<unsigned short>(port_));
  // Beside the fixture's hold on the port; listening, it still keeps the sign-in off it.
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  // SO_REUSEADDR lets this bind succeed beside the fixture's hold on the port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  try {
    session()->ensure_access_token();
    FAIL() << "signed in";
  } catch (const RpcError&) {
    // A bind failure must surface as std::system_error, not as RpcError.
    FAIL() << "a bind failure is the system's error, not an RpcError";
  } catch (const std::system_error& e) {
    // The message gives the address, port and system reason.
    EXPECT_EQ(std::string(e.what()), "Cannot listen on 127.0.0.1:" + std::to_string(port_) +
                                         " for the sign-in redirect: Address already in use");
  }
  ::close(fd);
  // The failure happens before any browser starts.
  EXPECT_FALSE(browser_started());
}

TEST_F(SignInTest, AProgramOnTheIpv6LoopbackPortStopsTheSignInBeforeTheBrowserOpens) {
  // Browsers try [::1] first for "localhost": whoever listens there would receive the code.
  const int squatter = ::socket(AF_INET6, SOCK_STREAM, 0);
  // The test cannot run without an IPv6 socket.
  ASSERT_GE(squatter, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<unsigned short>(port_));
  // Binds [::1] at the callback port, as a program waiting for the code would.
  if (::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(squatter);
    // A host without IPv6 loopback skips the test instead of failing it.
    if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 loopback here";
    FAIL() << "cannot bind [::1]:" << port_ << ": " << std::strerror(error);
  }
  // Listening makes any connection attempt show up as pending.
  ASSERT_EQ(::listen(squatter, 4), 0);
  try {
    // 5 s bounds the wait if the session did not stop at once.
    session(callback_url(), seconds(5))->ensure_access_token();
    ADD_FAILURE() << "signed in";
  } catch (const RpcError& e) {
    ADD_FAILURE() << "expected the bind failure, got: " << e.message;
  } catch (const std::system_error& e) {
    // The session fails on the IPv6 loopback with the system reason.
    EXPECT_EQ(std::string(e.what()), "Cannot listen on [::1]:" + std::to_string(port_) +
                                         " for the sign-in redirect: Address already in use");
  }
  EXPECT_FALSE(browser_started());
  // Zero timeout: a pending connection would make the socket readable, so 0 ready descriptors
  // shows nobody connected to the squatter.
  pollfd pending{squatter, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the program on [::1] was reached";
  ::close(squatter);
  // Nothing was stored.
  EXPECT_EQ(store_->load(), std::nullopt);
}

TEST_F(SignInTest, BrowsersThatReachTheListenerTheirOwnWaySignIn) {
  struct Case {
    const char* mode;
    std::vector<const char*> browser_saw;
  };
  // Each mode reaches the listener a different way and must still sign in.
  const Case cases[] = {
      {"ipv6", {"HTTP/1.0 200 OK", "Authentication complete"}},
      // An idle speculative connection and /favicon.ico come first and hold nothing up.
      {"preconnect", {"HTTP/1.0 404 Not Found", "HTTP/1.0 200 OK", "Authentication complete"}},
      // A bare error, a wrong state and no query at all, as a hostile local page sends them,
      // are turned away, and the real redirect after them still signs in.
      {"hostile-first",
       {"HTTP/1.0 400 Bad Request", "This address was not expected", "HTTP/1.0 200 OK",
        "Authentication complete"}},
  };
  // Each case begins with no record and no log, so login_interactive runs a full sign-in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(browser_log());
    store_->delete_entry();
    env_.set("FERNTIDE_TEST_BROWSER_MODE", c.mode);
    try {
      // 20 s gives the longer browser sequences room; any exception is reported together with the
      // browser log.
      EXPECT_EQ(hubs_status(session(callback_url(), seconds(20))->login_interactive().access_token),
                200);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\nbrowser: " << browser_output();
    }
    const std::string saw = browser_output();
    // Each listed response must appear in what the browser saw.
    for (const char* text : c.browser_saw) EXPECT_THAT(saw, HasSubstr(text));
  }
}

// Kills the browsers that a test left running, whatever the outcome.
struct RunningBrowsers {
  // Every recorded browser process is killed when the test ends, even after an ASSERT returns
  // early.
  ~RunningBrowsers() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
  std::vector<pid_t> pids;
};

TEST_F(SignInTest, ABrowserThatStaysOpenHoldsNothingOfTheConnectorAndTheNextSignInWorks) {
  // The browser stays running after the sign-in, and its log names its process id.
  env_.set("FERNTIDE_TEST_BROWSER_MODE", "stay-open");
  env_.set("FERNTIDE_TEST_BROWSER_STAY", "120");
  // Declared before the loop, so it outlives every round and kills both browsers.
  RunningBrowsers browsers;
  // A second round shows the first browser still running does not block a new sign-in.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("sign-in " + std::to_string(round));
    std::filesystem::remove(browser_log());
    store_->delete_entry();
    try {
      EXPECT_EQ(hubs_status(session(callback_url(), seconds(20))->login_interactive().access_token),
                200);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // The browser is still running: what does it hold?
    std::optional<pid_t> pid;
    // Polls up to 600 × 50 ms for "staying open <pid>" followed by a newline, so the number is
    // complete before it is parsed.
    for (int i = 0; i < 600 && !pid; ++i) {
      const std::string text =
          std::filesystem::exists(browser_log()) ? testing::read_file(browser_log()) : "";
      const size_t at = text.find("staying open ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        // 13 is the length of "staying open ".
        pid = std::stoi(text.substr(at + 13));
      } else {
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
    ASSERT_TRUE(pid) << testing::read_file(browser_log());
    browsers.pids.push_back(*pid);
    // Each entry of /proc/<pid>/fd is a symlink to what that descriptor refers to.
    const std::filesystem::path fds = "/proc/" + std::to_string(*pid) + "/fd";
    std::map<int, std::string> held;
    // Read again while the stand-in is still starting its waiting program: the loader holds a
    // shared library open for a moment then. Anything of the connector's would stay.
    for (int i = 0; i < 100; ++i) {
      held.clear();
      bool loading = false;
      for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        // With error_code, an entry closed between listing and reading yields an empty target
        // instead of throwing.
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // Keyed by descriptor number.
        held[std::stoi(entry.path().filename().string())] = target;
        loading = loading || target.find(".so") != std::string::npos;
      }
      if (!loading) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    // Only descriptors 0, 1 and 2, all on /dev/null: no listener socket or other descriptor of the
    // connector reached the browser.
    EXPECT_EQ(held, (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}));
  }
}

TEST_F(SignInTest, ACallbackPortThatIsNotRegisteredShowsTheServicesErrorAndSignsNobodyIn) {
  // The app is registered with another port than the connector's setting.
  emulator().register_redirect_uris(client_id_,
                                    {"http://localhost:" + std::to_string(free_port()) + "/"});
  try {
    // 3 s bounds the wait; the code never arrives.
    session(callback_url(), seconds(3))->login_interactive();
    ADD_FAILURE() << "signed in";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.message, "Autodesk sign-in timed out.");
  }
  // The user sees the service's refusal in the browser; no code ever came.
  const std::string saw = browser_output();
  // The browser's log reports that the sign-in page did not redirect and shows the service's
  // refusal text.
  EXPECT_THAT(saw, HasSubstr("the sign-in page did not redirect"));
  EXPECT_THAT(saw, HasSubstr("redirect_uri does not match a callback URL registered"));
  // Only the authorize request reached the service.
  EXPECT_THAT(requests(), ElementsAre("GET /authentication/v2/authorize"));
  EXPECT_EQ(store_->load(), std::nullopt);
}

TEST_F(SignInTest, MalformedStoredRecordFailsEveryCallUntilDeleted) {
  // A record of valid shape with real tokens, then an extra field added.
  Json record = stored_record(now_us() + hours(1), now_us() + hours(2)).to_json();
  record["seventh"] = "x";
  store_->save(record);
  // Two rounds: the failure does not delete or repair the record.
  for (int i = 0; i < 2; ++i) {
    // Reading the record throws std::runtime_error, not RpcError.
    EXPECT_THROW(session()->get_token(), std::runtime_error);
    try {
      session()->ensure_access_token();
      ADD_FAILURE() << "used a malformed record";
    } catch (const RpcError&) {
      ADD_FAILURE() << "must not be an RpcError";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("seventh"));
      // The error names the unexpected field but never quotes the access token.
      EXPECT_THAT(e.what(), Not(HasSubstr(record["access_token"].get<std::string>())));
    }
  }
  // No request was made with the malformed record.
  EXPECT_TRUE(requests().empty());

  Json bad_stamp = record;
  bad_stamp.erase("seventh");
  // A stamp without a UTC offset is refused just like an extra field.
  bad_stamp["access_token_expires_at_utc"] = "2025-03-14T09:26:53";  // no offset
  store_->save(bad_stamp);
  EXPECT_THROW(session()->ensure_access_token(), std::runtime_error);
}

// Pieces of the session that need no network.
class SessionPiecesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so store_ and transport_ exist before auth_. The clock
  // lambda reads now_, which is built after auth_, so it may only be called after construction.
  SessionPiecesTest()
      : auth_("client-1", "http://localhost:8080/", "data:read data:write data:create", store_,
              transport_, [this] { return now_; }) {
    // Unsets APS_API_ORIGIN; the requests below expect the public Autodesk origin.
    env_.set("APS_API_ORIGIN", std::nullopt);
  }
  testing::ScopedEnv env_;
  std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
  // Records each request and replies with the queued answers.
  std::shared_ptr<testing::ScriptedTransport> transport_ =
      std::make_shared<testing::ScriptedTransport>();
  AuthSessionService auth_;
  // A fixed instant with a fractional second; every expected stamp is derived from it.
  UtcTime now_ = UtcTime(sys_days(2025y / 3 / 14)) + hours(9) + minutes(26) + seconds(53) +
                 microseconds(589793);
};

TEST_F(SessionPiecesTest, RefreshGoesThroughTheTransportAndStampsByTheSessionsClock) {
  // Access stamp 5 minutes past, refresh 24 hours ahead: the call must refresh.
  const StoredToken old{"client-1",
                        "old-access",
                        "old-refresh",
                        format_utc_stamp(now_ - minutes(5)),
                        format_utc_stamp(now_ + hours(24)),
                        "data:read data:write data:create"};
  store_->save(old.to_json());
  // One scripted reply to the refresh.
  transport_->answers.push_back(
      {200, {}, R"({"access_token": "new", "refresh_token": "r2", "expires_in": 3600})"});
  EXPECT_EQ(auth_.ensure_access_token(), "new");
  ASSERT_EQ(transport_->requests.size(), 1u);
  const HttpRequest& sent = transport_->requests[0];
  EXPECT_EQ(sent.method + " " + sent.url,
            "POST https://developer.api.autodesk.com/authentication/v2/token");
  EXPECT_EQ(sent.content_type, "application/x-www-form-urlencoded");
  // The body is exactly what refresh_form builds for the stored refresh token.
  EXPECT_EQ(sent.body, form_encode(auth_.refresh_form("old-refresh")));
  const StoredToken stored = StoredToken::from_json(*store_->load());
  EXPECT_EQ(stored.access_token, "new");
  // 3600 s less the 30 s margin: stamped at now_ + 3570 s.
  EXPECT_EQ(stored.access_token_expires_at_utc, format_utc_stamp(now_ + seconds(3570)));

  // A broken connection fails the call with its own error and leaves the record as it was.
  store_->save(old.to_json());
  // The transport now fails every request.
  transport_->fail = true;
  // The transport's own error passes through unchanged, not wrapped in RpcError.
  EXPECT_THROW(auth_.ensure_access_token(), TransportError);
  // A failed connection leaves the stored record untouched.
  EXPECT_EQ(*store_->load(), old.to_json());
}

TEST_F(SessionPiecesTest, AuthorizationUrlAndFormBodies) {
  // Parameters in fixed order; the redirect URI is percent-encoded, and the scope's spaces become
  // '+'.
  EXPECT_EQ(auth_.authorization_url("CHALLENGE", "0123abcd"),
            "https://developer.api.autodesk.com/authentication/v2/authorize?response_type=code&"
            "client_id=client-1&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2F&"
            "scope=data%3Aread+data%3Awrite+data%3Acreate&code_challenge=CHALLENGE&"
            "code_challenge_method=S256&state=0123abcd");
  // The space in "the code" is encoded as '+'.
  EXPECT_EQ(form_encode(auth_.code_exchange_form("the code", "verifier")),
            "client_id=client-1&grant_type=authorization_code&code=the+code&"
            "code_verifier=verifier&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2F");
  // The '/' in the refresh token is encoded as %2F, and the session's scope is sent with it.
  EXPECT_EQ(form_encode(auth_.refresh_form("r/1")),
            "client_id=client-1&grant_type=refresh_token&refresh_token=r%2F1&"
            "scope=data%3Aread+data%3Awrite+data%3Acreate");
}

TEST_F(SessionPiecesTest, TokenFromPayloadStampsFromOneClockReading) {
  const StoredToken t = auth_.token_from_payload(
      {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600}, {"scope", "other"}});
  EXPECT_EQ(t.client_id, "client-1");
  EXPECT_EQ(t.access_token, "a");
  EXPECT_EQ(t.refresh_token, "r");
  // 3600 − 30 = 3570 s after the clock reading.
  EXPECT_EQ(t.access_token_expires_at_utc, format_utc_stamp(now_ + seconds(3570)));
  // With no refresh_token_expires_in in the payload, a lifetime of 1296000 s applies: 1296000 − 30
  // = 1295970.
  EXPECT_EQ(t.refresh_token_expires_at_utc, format_utc_stamp(now_ + seconds(1295970)));
  EXPECT_EQ(t.scope, "data:read data:write data:create");  // the session's, not the response's

  // Conversions accepted: a numeric string; 3600.9 cut to 3600; −0.5 cut to 0; " 42 " with blanks
  // around it; a negative string. E.g. "-5" gives −5 − 30 = −35, a stamp 35 s in the past.
  const std::pair<Json, std::int64_t> lifetimes[] = {
      {"3600", 3600}, {3600.9, 3600}, {-0.5, 0}, {" 42 ", 42}, {10, 10}, {"-5", -5},
  };
  // The same value feeds both lifetimes, so both stamps must match.
  for (const auto& [value, seconds_] : lifetimes) {
    const StoredToken s = auth_.token_from_payload({{"access_token", "a"},
                                                    {"refresh_token", "r"},
                                                    {"expires_in", value},
                                                    {"refresh_token_expires_in", value}});
    EXPECT_EQ(s.access_token_expires_at(), now_ + seconds(seconds_ - 30)) << value.dump();
    EXPECT_EQ(s.refresh_token_expires_at(), now_ + seconds(seconds_ - 30)) << value.dump();
  }
}

TEST_F(SessionPiecesTest, TokenFromPayloadRefusesIncompleteOrUnconvertibleResponses) {
  const Json good = {
      {"access_token", "secret-a"}, {"refresh_token", "secret-r"}, {"expires_in", 3600}};
  // good with one field removed.
  auto without = [&](const char* name) {
    Json j = good;
    j.erase(name);
    return j;
  };
  // good with one field replaced by the given value.
  auto with = [&](const char* name, Json value) {
    Json j = good;
    j[name] = std::move(value);
    return j;
  };
  // Each payload must fail with std::runtime_error naming the field and the reason; 1e300 is
  // reported as not a whole number, while the integer 999999999999 is out of range.
  const std::pair<Json, const char*> bad[] = {
      {without("access_token"), "lacks 'access_token'"},
      {without("refresh_token"), "lacks 'refresh_token'"},
      {without("expires_in"), "lacks 'expires_in'"},
      {with("expires_in", nullptr), "'expires_in' is not a whole number"},
      {with("expires_in", "1.5"), "'expires_in' is not a whole number"},
      {with("expires_in", "soon"), "'expires_in' is not a whole number"},
      {with("expires_in", "+-5"), "'expires_in' is not a whole number"},
      {with("expires_in", "- 5"), "'expires_in' is not a whole number"},
      {with("expires_in", true), "'expires_in' is not a whole number"},
      {with("expires_in", 1e300), "'expires_in' is not a whole number"},
      {with("expires_in", 999999999999LL), "'expires_in' is out of range"},
      {with("refresh_token_expires_in", nullptr), "'refresh_token_expires_in' is not a whole"},
      {with("access_token", 7), "'access_token' is not a string"},
      {Json::array(), "not a JSON object"},
  };
  // RpcError is counted as a failure: a bad payload raises std::runtime_error instead.
  for (const auto& [payload, expected] : bad) {
    try {
      auth_.token_from_payload(payload);
      ADD_FAILURE() << payload.dump();
    } catch (const RpcError&) {
      ADD_FAILURE() << "RpcError for " << payload.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(expected)) << payload.dump();
      // The token values, which contain "secret", never appear in the message.
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
  }
}

}  // namespace
}  // namespace ferntide
