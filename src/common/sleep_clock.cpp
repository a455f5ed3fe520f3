#include "common/sleep_clock.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__) || defined(__APPLE__)
#include <time.h>
#endif

namespace ferntide {

SleepCountingClock::time_point SleepCountingClock::now() noexcept {
#if defined(_WIN32)
  return time_point(std::chrono::milliseconds(GetTickCount64()));
#elif defined(__linux__) || defined(__APPLE__)
#if defined(__linux__)
  constexpr clockid_t CLOCK = CLOCK_BOOTTIME;
#else
  constexpr clockid_t CLOCK = CLOCK_MONOTONIC;
#endif
  timespec ts{};
  clock_gettime(CLOCK, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#else
  return time_point(std::chrono::duration_cast<duration>(
      std::chrono::system_clock::now().time_since_epoch()));
#endif
}

}  // namespace ferntide
