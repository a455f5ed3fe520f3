#include "common/call_stop.h"

#include <algorithm>

namespace ferntide {

CallStop::CallStop(const CallStop* outer) : outer_(outer) {
  if (!outer_) return;
  std::lock_guard lock(outer_->mutex_);
  // Made under a stop that is set already: set from the start.
  if (outer_->stopped()) {
    reason_ = outer_->reason_;
    stopped_ = true;
    return;
  }
  outer_->inner_.push_back(this);
}

CallStop::~CallStop() {
  if (!outer_) return;
  // Under the outer stop's lock, so that its stop() never reaches this one half destroyed.
  std::lock_guard lock(outer_->mutex_);
  std::erase(outer_->inner_, this);
}

void CallStop::stop(std::exception_ptr reason) {
  std::lock_guard lock(mutex_);
  if (!stopped()) {
    reason_ = std::move(reason);
    stopped_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
  // Still under this lock, so that none of them is destroyed meanwhile; locks go outer to inner.
  for (CallStop* stop : inner_) stop->stop(reason_);
}

void CallStop::check() const {
  if (!stopped()) return;
  std::exception_ptr reason;
  {
    std::lock_guard lock(mutex_);
    reason = reason_;
  }
  if (reason) std::rethrow_exception(reason);
  throw CallStopped();
}

bool CallStop::wait_for(std::chrono::milliseconds delay) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, delay, [this] { return stopped(); });
}

}  // namespace ferntide
