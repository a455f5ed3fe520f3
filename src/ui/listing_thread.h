// The browse dialog's own thread for cloud listings: they run there one at a time, in the order
// asked, and what each found goes back to the UI thread, so the window stays live while the
// service answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

namespace ferntide::ui {

// The cloud client is used from one thread at a time: calls made on the UI thread go through
// run_alone(), which holds the listings meanwhile.
class ListingThread {
 public:
  struct Job {
    // Asked on the listing thread just before the call; false drops the job unrun. None: wanted.
    std::function<bool()> wanted;
    // The cloud call, on the listing thread. It keeps its own failures.
    std::function<void()> call;
    // On the receiver's thread once the call has returned or the job was dropped.
    std::function<void()> finished;
  };

  // `receiver` is the object on whose thread `finished` runs; it must outlive this thread.
  explicit ListingThread(QObject& receiver);
  ~ListingThread();
  ListingThread(const ListingThread&) = delete;
  ListingThread& operator=(const ListingThread&) = delete;

  void submit(Job job);

  // Runs `work` on the calling (UI) thread with no listing under way: waits, processing
  // events, for the call under way to return, and starts no other until `work` has returned.
  void run_alone(const std::function<void()>& work);

  // Drops the jobs not started and waits, without processing events, for the call under way;
  // nothing runs afterwards. For the end of the dialog, after which others use the client.
  // The call under way is asked to end at once (abandoned()).
  void stop();

  // On the listing thread, during a call: whether nobody waits for it any more, because the
  // thread is stopping or its job's `wanted` now says false. A call that can end early asks
  // this while it waits.
  bool abandoned() const;

 private:
  void loop();
  bool call_under_way();

  QObject& receiver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool running_ = false;
  int held_ = 0;
  std::atomic<bool> stopping_{false};
  // The `wanted` of the job under way; only the listing thread touches it.
  std::function<bool()> current_wanted_;
  std::thread thread_;
};

}  // namespace ferntide::ui
