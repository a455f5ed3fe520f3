// Asks the user's web browser to open a URL, without a shell.
#pragma once

#include <string>

namespace ferntide {

// Starts the command in BROWSER when set (the whole value is the program, looked up in PATH,
// with the URL as its one argument), otherwise the platform's opener (xdg-open, open,
// ShellExecute). Does not wait for the browser and does not report whether it started. On POSIX
// the browser inherits no descriptor of the connector: its standard streams are /dev/null.
void open_browser(const std::string& url);

}  // namespace ferntide
