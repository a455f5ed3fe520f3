// A monotonic clock that also counts the time the machine slept. Ages that decide a renewal (a
// signed URL's) are taken on it: a laptop whose lid was closed longer than a URL lives must see
// the URL as old, and std::chrono::steady_clock stops while Linux sleeps.
#pragma once

#include <chrono>

namespace ferntide {

struct SleepCountingClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SleepCountingClock>;
  static constexpr bool is_steady = true;

  // CLOCK_BOOTTIME on Linux; CLOCK_MONOTONIC on macOS, which goes on while the system is asleep
  // there (unlike CLOCK_MONOTONIC_RAW and mach_absolute_time); GetTickCount64 on Windows, which
  // counts sleep (QueryUnbiasedInterruptTime does not); the wall clock elsewhere.
  static time_point now() noexcept;
};

}  // namespace ferntide
