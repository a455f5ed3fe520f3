// Asks the user's web browser to open a URL, without a shell.
#pragma once

#include <string>

namespace ferntide {

// Starts the command in BROWSER when set (the whole value is the program, looked up in PATH,
// with the URL as its one argument), otherwise the platform's opener (xdg-open, open,
// ShellExecute). Does not wait for the browser and does not report whether it started. On POSIX
// the browser inherits no descriptor of the connector: its standard streams are /dev/null.
void open_browser(const std::string& url);

// What shows the user a page of the sign-in, as the token store is what keeps its record: the
// program's opens the system browser; an embedding or a test may put another in its place.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Returns once the page is on its way; must not wait for the user.
  virtual void open(const std::string& url) = 0;
};

class SystemBrowser final : public BrowserOpener {
 public:
  void open(const std::string& url) override { open_browser(url); }
};

}  // namespace ferntide
