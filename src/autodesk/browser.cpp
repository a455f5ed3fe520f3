// Starting the browser: a child process that inherits nothing but /dev/null as its standard
// streams (POSIX), or ShellExecute (Windows).
#include "autodesk/browser.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which declares the types it uses.
#include <shellapi.h>

#include "common/paths.h"
#include "common/platform/windows_text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;
#endif

namespace ferntide {

#ifdef _WIN32

using windows::widen;

void open_browser(const std::string& url) {
  // Read as UTF-8, so that a browser under a non-ASCII folder name is found.
  const std::string browser = env_value("BROWSER");
  const std::wstring wurl = widen(url);
  if (!browser.empty()) {
    const std::wstring program = widen(browser);
    // The URL is passed quoted; it holds no quotation marks (form-encoded query).
    const std::wstring parameters = L"\"" + wurl + L"\"";
    ShellExecuteW(nullptr, nullptr, program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
    return;
  }
  ShellExecuteW(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

#else

namespace {

// Waits for the browser beside the connector, so that no zombie stays once it ends.
void reap_when_done(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void open_browser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
#ifdef __APPLE__
  const std::string program = (browser && *browser) ? browser : "open";
#else
  const std::string program = (browser && *browser) ? browser : "xdg-open";
#endif
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};

  // Standard input from nowhere, and the browser's chatter neither on standard output (the
  // JSON-RPC protocol) nor mixed into the connector's standard error.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Nothing else is inherited: a browser stays open long after the sign-in, and a descriptor it
  // held (the redirect listener above all) would keep the port from every later sign-in.
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;  // its own session, apart from the viewer's
#endif
  // The connector ignores SIGPIPE; the browser starts with the default handling and no mask.
  sigset_t defaults, mask;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &mask);
  ::posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  if (::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0) {
    reap_when_done(pid);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
}

#endif

}  // namespace ferntide
