// The stop of one call: set once (Cancel, a closed dialog, a failure that ends the call), seen by
// every wait of the call, whichever thread waits.
//
// A stop may be made under another (a download's own stop under the call's): stopping the outer
// one stops the inner ones with the same reason, while an inner one stops alone. An inner stop
// must not outlive the outer one it was made under.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace ferntide {

// What a wait throws once its stop was set without a reason: the one who stopped it has the
// error that counts, so this one never leaves the work it ends.
struct CallStopped : std::exception {
  const char* what() const noexcept override { return "The work was stopped."; }
};

class CallStop {
 public:
  CallStop() = default;
  // A stop that is also set, with the same reason, when `outer` is (none: on its own).
  explicit CallStop(const CallStop* outer);
  ~CallStop();
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  // Sets the stop and those made under it; the first reason given stays. Safe from any thread.
  void stop(std::exception_ptr reason = nullptr);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Once stopped: throws the reason, or CallStopped when none was given.
  void check() const;
  // Waits `delay`, or less when the stop is set meanwhile; true when it is set.
  bool wait_for(std::chrono::milliseconds delay) const;
  // wait_for, then check().
  void wait(std::chrono::milliseconds delay) const {
    wait_for(delay);
    check();
  }

 private:
  const CallStop* outer_ = nullptr;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::exception_ptr reason_;                // under mutex_
  mutable std::vector<CallStop*> inner_;     // under mutex_
};

}  // namespace ferntide
