// Sign-in through real browsers from the distribution, headless, against the emulator: each
// signs in twice in a row on the same port while the first browser is still open, as a user's
// browser stays open, and once after a hostile local page has sent the port what it could. A
// browser that is not installed is skipped (scripts/setup installs both).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "autodesk/auth_session.h"
#include "common/digest.h"
#include "support/emulator.h"
#include "support/net.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const fs::path kWrapper = fs::path(FERNTIDE_TEST_DIR) / ".." / "support" / "headless-browser";

std::optional<fs::path> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class RealBrowserSignIn : public ::testing::Test {
 protected:
  ~RealBrowserSignIn() override {
    // Every browser started goes, with all its processes (each leads its own group).
    for (pid_t group : started()) ::kill(-group, SIGKILL);
    // Their profiles go with the temporary directory once they have stopped writing.
    for (int i = 0; i < 100; ++i) {
      bool running = false;
      for (pid_t group : started()) running = running || ::kill(group, 0) == 0;
      if (!running) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    try {
      if (store_) store_->delete_entry();
    } catch (...) {
    }
  }

  // The process groups of the browsers the wrapper started so far.
  std::vector<pid_t> started() const {
    std::vector<pid_t> out;
    if (!fs::exists(log())) return out;
    std::istringstream lines(testing::read_file(log()));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("started ", 0) == 0) out.push_back(std::stoi(line.substr(8)));
    }
    return out;
  }
  fs::path log() const { return dir_.path() / "browser.log"; }

  // Signs in `rounds` times in a row on one port; with `hostile_page` the browser first opens a
  // page on 127.0.0.1 that sends the port a bare error, a wrong state and no query.
  void sign_in(const std::string& browser, int rounds = 2, bool hostile_page = false) {
    if (!find_in_path(browser)) {
      GTEST_SKIP() << browser << " is not installed (scripts/setup installs it): "
                   << "no sign-in through it was tried";
    }
    const std::string client_id = "real-browser-" + base64url(secure_random_bytes(9));
    const testing::ReservedPort callback_port;
    const std::string callback =
        "http://localhost:" + std::to_string(callback_port.port()) + "/";
    emulator_.register_redirect_uris(client_id, {callback});
    fs::create_directories(dir_.path() / "profiles");
    env_.set("APS_API_ORIGIN", emulator_.origin());
    env_.set("BROWSER", kWrapper.string());
    env_.set("FERNTIDE_REAL_BROWSER", browser);
    env_.set("FERNTIDE_TEST_BROWSER_LOG", log().string());
    env_.set("FERNTIDE_TEST_BROWSER_PROFILES", (dir_.path() / "profiles").string());
    env_.set("FERNTIDE_TEST_BROWSER_STAY", "300");
    env_.set("FERNTIDE_TEST_HOSTILE_PAGE", hostile_page ? "1" : "0");
    store_ = std::make_shared<KeyringTokenStore>("ferntide-autodesk", client_id);

    for (int round = 1; round <= rounds; ++round) {
      SCOPED_TRACE(browser + " sign-in " + std::to_string(round));
      store_->delete_entry();
      // A browser's cold start on a loaded machine takes a while; the bound still holds.
      AuthSessionService session(client_id, callback, "data:read data:write data:create", store_,
                                 std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT),
                                 AuthSessionService::system_clock_now, seconds(150));
      try {
        const StoredToken token = session.login_interactive();
        HttpClient http(std::make_shared<CurlTransport>(seconds(30)));
        EXPECT_EQ(http.get(emulator_.origin() + "/project/v1/hubs",
                           {{"Authorization", "Bearer " + token.access_token}})
                      .status,
                  200);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      const std::vector<pid_t> browsers = started();
      ASSERT_EQ(browsers.size(), static_cast<size_t>(round));
      // Every browser started so far is still open: the first one too, during the second sign-in.
      for (pid_t pid : browsers) EXPECT_EQ(::kill(pid, 0), 0) << "browser " << pid << " ended";
    }
    // The page's requests were all answered before it went on to sign in.
    if (hostile_page) {
      EXPECT_NE(testing::read_file(log()).find("GET /strays-answered"), std::string::npos);
    }
  }

  testing::EmulatorProcess emulator_;
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<KeyringTokenStore> store_;
};

TEST_F(RealBrowserSignIn, Chromium) { sign_in("chromium"); }

TEST_F(RealBrowserSignIn, FirefoxEsr) { sign_in("firefox-esr"); }

// A local page that reaches the port before the redirect neither ends nor steers the sign-in.
TEST_F(RealBrowserSignIn, ChromiumAfterAHostileLocalPage) {
  sign_in("chromium", 1, /*hostile_page=*/true);
}

}  // namespace
}  // namespace ferntide
