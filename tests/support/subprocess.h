// Starting real processes from tests: the connector as the viewer would, the emulator, scripts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferntide::testing {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
  int exit_code = -1;    // -1 when killed by a signal
  int term_signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (no shell) with `input` on its standard input, closing it after the
// last byte; collects standard output and error until the process ends.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const EnvChanges& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A process kept running while a test talks to it line by line.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& data);
  void close_stdin();
  // Closes the reading end of the child's standard output, as a viewer that goes away does.
  void close_stdout();
  // The next line of standard output without its line feed, or nullopt at the end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `sig` (default SIGTERM) and waits; returns the exit status as in ProcessResult.
  ProcessResult stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end by itself.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }
  // Everything read from standard error so far (drained while waiting).
  const std::string& err() const { return err_; }

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errfd_ = -1;
  std::string out_buffer_, err_;
  bool out_eof_ = false;
  std::optional<ProcessResult> result_;
};

}  // namespace ferntide::testing
