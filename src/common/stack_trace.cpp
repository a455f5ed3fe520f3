#include "common/stack_trace.h"

// On Linux the compiled Boost.Stacktrace library (libbacktrace backend, BOOST_STACKTRACE_LINK
// from the build): function names from the symbol table, files and lines where debug
// information is present. Elsewhere Boost.Stacktrace's header-only default.
#include <boost/stacktrace.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <typeinfo>

#include "common/diagnostics.h"
#include "common/error.h"

namespace {

constexpr std::size_t MAX_FRAMES = 48;
using Frames = std::array<void*, MAX_FRAMES + 1>;  // null-terminated, as safe_dump_to writes

// One throw's stack, keyed by the thrown object and its type.
struct ThrowRecord {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  Frames frames{};
};

// The last few throws of this thread: one failure may be caught and replaced by another while
// the stack unwinds, so the record looked for is not always the newest.
constexpr std::size_t RECORDS = 4;
thread_local std::array<ThrowRecord, RECORDS> records;
thread_local std::size_t next_record = 0;

std::string format_frames(const Frames& frames) {
  std::ostringstream out;
  for (std::size_t i = 0; i < MAX_FRAMES && frames[i]; ++i) {
    // Each address is a return address, just past its call; one byte back is the call itself,
    // in the caller's function even when the call was the function's last instruction.
    const auto call = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    out << "    " << i << "# " << boost::stacktrace::frame(reinterpret_cast<void*>(call)) << '\n';
  }
  return out.str();
}

}  // namespace

#ifdef FERNTIDE_WRAP_CXA_THROW
extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

// Records the thrower's stack, then throws as usual. Stores addresses only, allocates nothing.
// A refusal with a JSON-RPC code is an answer, never printed with a trace: walking the stack for
// each of them would halve the rate at which refused requests are answered.
[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  if (*type == typeid(ferntide::RpcError)) __real___cxa_throw(object, type, destroy);
  ThrowRecord& record = records[next_record];
  next_record = (next_record + 1) % RECORDS;
  record.object = object;
  record.type = type;
  // Skips this function's own frame: the first frame is the throw expression's.
  boost::stacktrace::safe_dump_to(1, record.frames.data(), sizeof(record.frames));
  __real___cxa_throw(object, type, destroy);
}

}  // extern "C"
#endif

namespace ferntide {

std::string stack_trace_of(const std::exception& e) {
  // The thrown object itself: a reference to a base sits at another address when the type
  // derives from more than one class.
  const void* object = dynamic_cast<const void*>(&e);
  for (std::size_t i = 0; i < RECORDS; ++i) {
    const ThrowRecord& record = records[(next_record + RECORDS - 1 - i) % RECORDS];
    // Both must match: the memory of a freed failure is soon reused by the next.
    if (record.object == object && record.type && *record.type == typeid(e)) {
      return "  thrown at:\n" + format_frames(record.frames);
    }
  }
  Frames here{};
  // Skips this function: the first frame is its caller's, where the failure is handled.
  boost::stacktrace::safe_dump_to(1, here.data(), sizeof(here));
  return "  handled at (thrown outside this program's code):\n" + format_frames(here);
}

struct ThrownTrace::Record : ThrowRecord {};

ThrownTrace ThrownTrace::of_current() {
  ThrownTrace trace;
  try {
    throw;
  } catch (const std::exception& e) {
    const void* object = dynamic_cast<const void*>(&e);
    for (std::size_t i = 0; i < RECORDS; ++i) {
      const ThrowRecord& record = records[(next_record + RECORDS - 1 - i) % RECORDS];
      if (record.object == object && record.type && *record.type == typeid(e)) {
        auto copy = std::make_shared<Record>();
        static_cast<ThrowRecord&>(*copy) = record;
        trace.record_ = std::move(copy);
        break;
      }
    }
  } catch (...) {
    // Not a std::exception: no trace is ever printed for it.
  }
  return trace;
}

void ThrownTrace::adopt() const {
  if (!record_) return;
  records[next_record] = *record_;
  next_record = (next_record + 1) % RECORDS;
}

void diag_failure(std::string_view line_start, const std::exception& e) {
  const std::string trace =
      "  exception type: " + describe_exception_type(e) + "\n" + stack_trace_of(e);
  diag(std::string(line_start) + failure_message(e));
  // One diag line per trace line: diag keeps each to one line.
  for (size_t start = 0; start < trace.size();) {
    const size_t end = std::min(trace.find('\n', start), trace.size());
    diag(std::string_view(trace).substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace ferntide
