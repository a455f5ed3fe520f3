// Starting the browser: a detached child process (POSIX) or ShellExecute (Windows).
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
#include <sys/wait.h>
#include <unistd.h>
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

void open_browser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
#ifdef __APPLE__
  const std::string program = (browser && *browser) ? browser : "open";
#else
  const std::string program = (browser && *browser) ? browser : "xdg-open";
#endif
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  // Fork twice so the browser is not our child: nothing has to reap it, and no zombie stays.
  const pid_t child = ::fork();
  if (child < 0) {
    if (devnull >= 0) ::close(devnull);
    return;
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(0);
    // Standard output belongs to the JSON-RPC protocol: the browser must not write there.
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

#endif

}  // namespace ferntide
