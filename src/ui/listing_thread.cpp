// One thread, one listing at a time, each outcome posted back to the UI thread.
#include "ui/listing_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <utility>

namespace ferntide::ui {

ListingThread::ListingThread(QObject& receiver)
    : receiver_(receiver), thread_([this] { loop(); }) {}

ListingThread::~ListingThread() { stop(); }

void ListingThread::submit(Job job) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool ListingThread::call_under_way() {
  const std::lock_guard lock(mutex_);
  return running_;
}

void ListingThread::run_alone(const std::function<void()>& work) {
  {
    const std::lock_guard lock(mutex_);
    ++held_;
  }
  struct Release {
    ListingThread& self;
    ~Release() {
      {
        const std::lock_guard lock(self.mutex_);
        --self.held_;
      }
      self.wake_.notify_one();
    }
  } release{*this};
  // Every call posts its `finished` when it returns, which wakes this wait.
  while (call_under_way()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  work();
}

void ListingThread::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool ListingThread::abandoned() const {
  return stopping_ || (current_wanted_ && !current_wanted_());
}

void ListingThread::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || (!queue_.empty() && held_ == 0); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
    }
    if (!job.wanted || job.wanted()) {
      current_wanted_ = job.wanted;
      try {
        job.call();
      } catch (...) {
        // A call keeps its own failures; nothing may end this thread.
      }
      current_wanted_ = nullptr;
    }
    {
      const std::lock_guard lock(mutex_);
      running_ = false;
    }
    // Posted also when empty: a run_alone() waiting for this call wakes on it.
    std::function<void()> finished = job.finished ? std::move(job.finished) : [] {};
    QMetaObject::invokeMethod(&receiver_, std::move(finished), Qt::QueuedConnection);
  }
}

}  // namespace ferntide::ui
