// Stack traces for the diagnostics of unexpected failures.
//
// Every throw in code linked into this program (ours, and the header-only JSON and Boost code
// it instantiates) records the thrower's stack on its way out: the link wraps __cxa_throw (see
// src/CMakeLists.txt), and recording only stores return addresses. Names are looked up only
// when a trace is printed. Failures thrown inside shared libraries (libstdc++'s own throws,
// say) have no record; their trace is taken where they are caught instead.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace ferntide {

// The stack of `e`: a line saying whether it shows where `e` was thrown or, lacking a record,
// where it is being handled, then one line "    N# function at file:line" per frame (or
// "in module" without debug information). Call it while `e` is being handled.
std::string stack_trace_of(const std::exception& e);

// The recorded stack of the failure being handled on this thread, for the thread that will
// handle it next: a failure passed on as an exception_ptr is printed where it is handled, and
// records are kept per thread.
class ThrownTrace {
 public:
  // Call it while the failure is being handled (inside a catch).
  static ThrownTrace of_current();
  // Makes the record known to this thread, so that stack_trace_of finds where it was thrown.
  void adopt() const;

 private:
  struct Record;
  std::shared_ptr<const Record> record_;
};

// Writes "{line_start}{failure_message(e)}" to standard error, then the failure's type and
// stack trace: the diagnostic of a failure nobody expected.
void diag_failure(std::string_view line_start, const std::exception& e);

}  // namespace ferntide
