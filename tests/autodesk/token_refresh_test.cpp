// A token the service refuses although its stamp says valid, and the lock that the connectors of
// one user take around reading, refreshing and storing their shared record: the cloud client and
// the session against the local APS service and the test Secret Service.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "support/aps_parts.h"
#include "autodesk/browser.h"
#include "autodesk/token_store.h"
#include "common/error.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const char* const kClient = "token-refresh-test";
const char* const kScope = "data:read data:write data:create";
const char* const kRefused =
    R"({"developerMessage":"The access token provided is invalid.","errorCode":"AUTH-006"})";
const char* const kLockTimeout =
    "Timed out waiting for another Autodesk connector to finish refreshing the sign-in. Try "
    "again, or close the other viewer windows.";

UtcTime now_us() { return time_point_cast<microseconds>(system_clock::now()); }

// The test's own hold on the lock file, through a descriptor of its own, as another connector
// process would hold it.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot hold " << path;
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class TokenRefreshTest : public ::testing::Test {
 protected:
  TokenRefreshTest()
      : store_(std::make_shared<KeyringTokenStore>("ferntide-autodesk-test", kClient,
                                                   lock_file())) {
    dirs_.env().set("APS_API_ORIGIN", service_.origin());
    // A sign-in through the browser is answered at once, by the stand-in browser.
    dirs_.env().set("BROWSER", (fs::path(FERNTIDE_TEST_DIR) / ".." / "support" /
                                "follow-redirect-browser").string());
    service_.register_redirect_uris(kClient, {callback_url_});
    const Json item = service_.item("Façade Études.ifc");
    project_id_ = item.at("project_id").get<std::string>();
    folder_id_ = item.at("folder_id").get<std::string>();
    storage_id_ = item.at("versions").back().at("storage_id").get<std::string>();
    fs::create_directories(dirs_.config_home());
    session(seconds(30));
  }
  ~TokenRefreshTest() override {
    try {
      store_->delete_entry();
    } catch (...) {
    }
  }

  // A new session pair over the test's record, with the lock file and the bound on its wait.
  void session(steady_clock::duration lock_wait) {
    aps_.reset();
    auth_ = std::make_unique<AuthSessionService>(
        kClient, callback_url_, kScope, store_,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT),
        AuthSessionService::system_clock_now, seconds(60), lock_wait);
    aps_ = std::make_unique<testing::ApsParts>(*auth_,
                                       std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT));
  }
  fs::path lock_file() const { return dirs_.config_home() / "token.lock"; }

  // A record of real emulator tokens with the access stamp that far from now.
  StoredToken store_record(seconds access_left) {
    const Json issued = service_.issue_token(kClient);
    const StoredToken token{kClient,
                            issued["access_token"].get<std::string>(),
                            issued["refresh_token"].get<std::string>(),
                            format_utc_stamp(now_us() + access_left),
                            format_utc_stamp(now_us() + hours(24)),
                            kScope};
    store_->save(token.to_json());
    return token;
  }
  StoredToken stored() const { return StoredToken::from_json(*store_->load()); }

  // The requests since the last clear as "METHOD path", signed URLs without their token.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const Json& r : service_.requests()) {
      std::string path = r["path"].get<std::string>();
      for (const char* signed_prefix : {"/__signed/download/", "/__signed/upload/"}) {
        if (path.starts_with(signed_prefix)) path = std::string(signed_prefix) + "…";
      }
      out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  void upload() {
    const fs::path local = dirs_.home() / "Refused.ifc";
    fs::create_directories(local.parent_path());
    testing::write_file(local, "ISO-10303-21;\n");
    aps_->uploads.upload_file_to_folder(project_id_, folder_id_, local);
  }
  void download() { aps_->downloads.download_storage_to_file(storage_id_, dirs_.home() / "download.ifc"); }

  testing::IsolatedUserDirs dirs_;
  // Held for the sign-in's listener, so that no other process is given the port meanwhile.
  testing::ReservedPort callback_port_;
  std::string callback_url_ = "http://localhost:" + std::to_string(callback_port_.port()) + "/";
  testing::EmulatorProcess service_;
  std::shared_ptr<KeyringTokenStore> store_;
  std::unique_ptr<AuthSessionService> auth_;
  std::unique_ptr<testing::ApsParts> aps_;
  std::string project_id_, folder_id_, storage_id_;
};

const std::string kToken = "POST /authentication/v2/token";
const std::string kHubs = "GET /project/v1/hubs";

TEST_F(TokenRefreshTest, RefusedTokenIsRefreshedOnceAndTheCallRepeatedOnceOnlyForApiCalls) {
  // What becomes of the stored record.
  enum class Record { kept, refreshed, deleted };
  struct Case {
    const char* name;
    seconds access_left;  // of the stored stamp
    std::function<void(const StoredToken&)> arrange;
    std::function<void()> call;
    std::string error;              // empty: the call succeeds
    std::vector<std::string> sent;  // empty: not compared
    int refresh_requests;
    Record record;
  };
  const auto list_hubs = [this] { aps_->reads.list_hubs(); };
  const auto revoke_access = [this](const StoredToken& record) {
    service_.revoke_tokens(record.access_token);
  };
  const Case cases[] = {
      {"revoked access token with a valid stamp",
       hours(1),
       revoke_access,
       list_hubs,
       "",
       {kHubs, kToken, kHubs},
       1,
       Record::refreshed},
      // The grant is dead: the record goes and the browser sign-in runs, here declined.
      {"revoked access token, and the refresh refused too",
       hours(1),
       [this](const StoredToken& record) {
         service_.revoke_tokens(record.access_token);
         service_.revoke_tokens(record.refresh_token);
         service_.set_config({{"authorize_error", "access_denied"}});
       },
       list_hubs,
       "Autodesk returned OAuth error 'access_denied'.",
       {kHubs, kToken, "GET /authentication/v2/authorize"},
       1,
       Record::deleted},
      {"refused again with the refreshed token",
       hours(1),
       [this](const StoredToken&) {
         service_.add_fault(
             {{"path", "/project/v1/hubs"}, {"status", 401}, {"count", 2}, {"body", kRefused}});
       },
       list_hubs,
       kRefused,
       {kHubs, kToken, kHubs},
       1,
       Record::refreshed},
      {"401 from the token endpoint",
       -hours(1),
       [this](const StoredToken&) {
         service_.add_fault({{"path", "/authentication/v2/token"},
                             {"status", 401},
                             {"body", R"({"error":"invalid_client"})"}});
       },
       list_hubs,
       R"(Token refresh failed: {"error":"invalid_client"})",
       {kToken},
       1,
       Record::kept},
      {"401 from a signed download URL",
       hours(1),
       [this](const StoredToken&) {
         service_.add_fault(
             {{"path", "/__signed/download/"}, {"status", 401}, {"body", "Request has expired"}});
       },
       [this] { download(); },
       "Request has expired",
       {},
       0,
       Record::kept},
      {"401 from a signed upload URL",
       hours(1),
       [this](const StoredToken&) {
         service_.add_fault(
             {{"path", "/__signed/upload/"}, {"status", 401}, {"body", "Request has expired"}});
       },
       [this] { upload(); },
       "Request has expired",
       {},
       0,
       Record::kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and switches of the row before (a declined sign-in) go too.
    service_.reset();
    const StoredToken before = store_record(c.access_left);
    c.arrange(before);
    service_.clear_requests();

    if (c.error.empty()) {
      EXPECT_NO_THROW(c.call());
    } else {
      try {
        c.call();
        ADD_FAILURE() << "the call succeeded";
      } catch (const RpcError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    const std::vector<std::string> requests = sent();
    if (!c.sent.empty()) {
      EXPECT_EQ(requests, c.sent);
    }
    EXPECT_EQ(std::count(requests.begin(), requests.end(), kToken), c.refresh_requests);
    const std::optional<Json> left = store_->load();
    switch (c.record) {
      case Record::kept:
        EXPECT_EQ(left, before.to_json());
        break;
      case Record::refreshed:
        EXPECT_TRUE(left && StoredToken::from_json(*left).access_token != before.access_token)
            << (left ? left->dump() : "no record");
        break;
      case Record::deleted:
        EXPECT_EQ(left, std::nullopt);
        break;
    }
  }
  // Made by the first refresh: the user's own, like the record it guards.
  EXPECT_EQ(fs::status(lock_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TokenRefreshTest, RefusedPostIsSentAgainWithItsWholeBody) {
  const StoredToken before = store_record(hours(1));
  service_.add_fault(
      {{"method", "POST"}, {"path", "/storage"}, {"status", 401}, {"body", kRefused}});
  service_.clear_requests();
  upload();
  std::vector<Json> posts;
  for (const Json& r : service_.requests()) {
    if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/storage")) {
      posts.push_back(r);
    }
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["status"], 401);
  EXPECT_LT(posts[1]["status"].get<int>(), 300);
  // The refused request's body went unread; the repeated one is a whole document again, which
  // the service took (it refuses a storage request without its JSON:API body).
  EXPECT_GT(posts[1]["body_size"].get<int>(), 0);
  EXPECT_EQ(posts[1]["headers"]["content-type"], "application/vnd.api+json");
  const std::vector<std::string> requests = sent();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), kToken), 1);
  EXPECT_NE(stored().access_token, before.access_token);
}

TEST_F(TokenRefreshTest, ReplacingARefusedTokenTakesANewerOneThatAnotherConnectorStored) {
  struct Case {
    const char* name;
    seconds newer_access_left;  // of the record another connector stored; 0: none stored
    bool refreshes;
  };
  const Case cases[] = {
      {"another connector stored a newer, valid token", hours(1), false},
      {"the record still holds the refused token", seconds(0), true},
      {"the newer token's stamp has run out as well", -hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredToken refused = store_record(hours(1));
    std::optional<StoredToken> newer;
    if (c.newer_access_left != seconds(0)) newer = store_record(c.newer_access_left);
    service_.clear_requests();

    const std::string token = auth_->replace_rejected_token(refused.access_token);

    EXPECT_NE(token, refused.access_token);
    EXPECT_EQ(token, stored().access_token);
    if (newer) {
      EXPECT_EQ(token == newer->access_token, !c.refreshes);
    }
    EXPECT_EQ(sent(), c.refreshes ? std::vector<std::string>{kToken} : std::vector<std::string>{});
  }
}

TEST_F(TokenRefreshTest, HeldLockBoundsTheWaitOfARefreshButNotTheUseOfAValidToken) {
  session(milliseconds(300));
  struct Case {
    const char* name;
    seconds access_left;
    bool revoked;
    bool needs_lock;
  };
  const Case cases[] = {
      {"access stamp run out", -hours(1), false, true},
      {"token refused by the service", hours(1), true, true},
      {"valid token", hours(1), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredToken before = store_record(c.access_left);
    if (c.revoked) service_.revoke_tokens(before.access_token);
    service_.clear_requests();
    HeldLock held(lock_file());

    if (c.needs_lock) {
      try {
        aps_->reads.list_hubs();
        ADD_FAILURE() << "the call went through while another holder kept the lock";
      } catch (const RpcError& e) {
        EXPECT_EQ(std::string(e.what()), kLockTimeout);
      }
      const std::vector<std::string> requests = sent();
      EXPECT_EQ(std::count(requests.begin(), requests.end(), kToken), 0);
      EXPECT_EQ(stored().access_token, before.access_token);
    } else {
      EXPECT_NO_THROW(aps_->reads.list_hubs());
    }
    held.release();
    // Once the other holder is done the call goes through.
    EXPECT_NO_THROW(aps_->reads.list_hubs());
    EXPECT_EQ(stored().access_token != before.access_token, c.needs_lock);
  }
}

// A token endpoint that answers 200 with something other than JSON (a portal's page, a cut-off
// answer): the refresh fails with a message that says so without quoting the body, which may
// hold a token, and the stored record stays.
TEST_F(TokenRefreshTest, ATokenAnswerThatIsNotJsonFailsWithoutQuotingItAndKeepsTheRecord) {
  const struct {
    const char* name;
    std::string body, content_type;
    std::string message;
  } cases[] = {
      {"a page", "<html>sign-in portal secret-page-text</html>", "text/html",
       "The token endpoint's answer is not JSON (at byte 1)."},
      {"cut off", R"({"access_token": "secret-access-value", "refresh_to)", "application/json",
       "The token endpoint's answer is not JSON (at byte 52)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredToken before = store_record(-hours(1));
    service_.add_fault({{"path", "/authentication/v2/token"},
                        {"status", 200},
                        {"body", c.body},
                        {"content_type", c.content_type}});
    try {
      aps_->reads.list_hubs();
      ADD_FAILURE() << "listed the hubs";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
    EXPECT_EQ(stored().access_token, before.access_token);
    EXPECT_EQ(stored().refresh_token, before.refresh_token);
  }
}

// A browser sign-in that the user has not finished: the sign-in's thread waits in it until the
// test lets it end, as one that timed out.
class UnfinishedSignIn {
 public:
  RedirectWait wait() {
    return [this](CallbackListener&, const std::string&, std::chrono::steady_clock::duration) {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return ended_; });
      return std::optional<CallbackCapture>();
    };
  }
  void wait_until_waiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false, ended_ = false;
};

class SilentBrowser : public BrowserOpener {
 public:
  void open(const std::string&) override {}
};

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

TEST(TokenGate, AThreadWaitingWhileAnotherSignsInSeesItsStop) {
  testing::ReservedPort callback;
  AuthSessionService auth(kClient, "http://localhost:" + std::to_string(callback.port()) + "/",
                          kScope, std::make_shared<MemoryTokenStore>(),
                          std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
  UnfinishedSignIn sign_in;
  auth.set_redirect_wait(sign_in.wait());
  auth.set_browser(std::make_shared<SilentBrowser>());
  ApsSession session(auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), {});
  std::unique_ptr<ApsSession> worker = session.sibling();
  ASSERT_TRUE(worker);
  CallStop stop;
  worker->use_stop(&stop);

  // The calling thread has no token: it signs in through the browser, holding the gate's turn.
  std::thread signing_in([&] { EXPECT_THROW(session.ensure_token(), RpcError); });
  sign_in.wait_until_waiting();
  // The worker waits for the turn; its stop ends that wait while the sign-in still runs.
  std::thread stopper([&] { stop.stop(std::make_exception_ptr(Stopped())); });
  EXPECT_THROW(worker->ensure_token(), Stopped);
  stopper.join();
  sign_in.end();
  signing_in.join();
}

}  // namespace
}  // namespace ferntide
