#include "autodesk/transfer_engine.h"

#include <algorithm>
#include <utility>

namespace ferntide {

int transfer_percent(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 100;
  const double percent =
      static_cast<double>(std::max<std::int64_t>(done, 0)) / static_cast<double>(total) * 100.0;
  return percent >= 100.0 ? 100 : static_cast<int>(percent);
}

RetryPolicy TransferStop::retry_policy(RetryPolicy policy) const {
  policy.sleep = [this, given = std::move(policy.sleep)](std::chrono::milliseconds delay) {
    if (!given) return wait(delay);
    given(delay);
    check();
  };
  return policy;
}

void TransferTally::moving(std::uint64_t key, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  std::uint64_t& most = moving_[key];
  most = std::max(most, bytes);
}

void TransferTally::landed(std::uint64_t key, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  moving_.erase(key);
  done_ += bytes;
}

std::uint64_t TransferTally::figure() {
  std::lock_guard lock(mutex_);
  std::uint64_t figure = done_;
  for (const auto& [key, bytes] : moving_) figure += bytes;
  shown_ = std::max(shown_, figure);
  return shown_;
}

bool ReportPace::due(std::uint64_t figure, Clock::time_point now) const {
  // The first byte is shown at once: the window leaves its first line.
  if (!any_ && figure != 0) return true;
  if (figure >= reported_ && figure - reported_ >= step_) return true;
  return now - last_ >= TICK;
}

void ReportPace::reported(std::uint64_t figure, Clock::time_point now) {
  reported_ = figure;
  any_ = true;
  last_ = now;
}

}  // namespace ferntide
