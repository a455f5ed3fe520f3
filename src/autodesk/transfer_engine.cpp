#include "autodesk/transfer_engine.h"

#include <algorithm>
#include <locale>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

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

TransferTally::Change TransferTally::moving(std::uint64_t key, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Change change{done_ + under_way_, 0};
  std::uint64_t& most = moving_[key];
  if (bytes > most) {
    under_way_ += bytes - most;
    most = bytes;
  }
  change.after = done_ + under_way_;
  return change;
}

void TransferTally::landed(std::uint64_t key, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (const auto piece = moving_.find(key); piece != moving_.end()) {
    under_way_ -= piece->second;
    moving_.erase(piece);
  }
  done_ += bytes;
}

std::uint64_t TransferTally::figure() {
  std::lock_guard lock(mutex_);
  shown_ = std::max(shown_, done_ + under_way_);
  return shown_;
}

bool expired_url_answer(const HttpResponse& response, const SignedUrl& url,
                        SleepCountingClock::time_point now, std::chrono::minutes stale_after) {
  if (response.status != 403) return false;
  return boost::algorithm::icontains(response.body, "expired", std::locale::classic()) ||
         now - url.issued >= stale_after;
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
