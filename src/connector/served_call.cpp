#include "connector/served_call.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/stack_trace.h"

namespace ferntide {

using Clock = std::chrono::steady_clock;

std::string detail_while_still(const std::optional<std::string>& detail, Clock::duration still) {
  std::string text = detail.value_or("");
  if (still < STILL_AFTER) return text;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(still).count();
  if (!text.empty()) text += " \u00b7 ";
  text += "waiting " + std::to_string(seconds) + " s";
  return text;
}

namespace {

// What the work last reported into one window, kept for the serving thread.
struct Shown {
  std::unique_ptr<ProgressScope> window;  // touched on the serving thread only
  bool reported = false;
  std::string phase, message;
  std::optional<int> percent;
  std::optional<std::string> detail;
  bool fresh = false;             // reported since last served
  Clock::time_point changed_at;   // when what it shows last changed
};

}  // namespace

class CallServer::State {
 public:
  explicit State(ConnectorUi& ui) : ui_(ui) {}

  ConnectorUi& ui() { return ui_; }

  // Whether a call is being served.
  bool serving() {
    std::lock_guard lock(mutex_);
    return stop_ != nullptr;
  }

  // Runs `f` on the serving thread and returns what it returns (throws what it throws); at once
  // when no call is served or this is that thread.
  template <class F>
  auto on_serving_thread(F&& f) -> decltype(f()) {
    if (!serving() || std::this_thread::get_id() == serving_) return f();
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([&task] { task(); });
    }
    changed_.notify_all();
    return result.get();
  }

  std::shared_ptr<Shown> open(std::unique_ptr<ProgressScope> window) {
    if (stop_) window->stop_on_cancel(stop_);
    auto shown = std::make_shared<Shown>();
    shown->window = std::move(window);
    shown->changed_at = Clock::now();
    std::lock_guard lock(mutex_);
    windows_.push_back(shown);
    return shown;
  }

  // On the serving thread. The last report is shown before the window goes.
  void close(const std::shared_ptr<Shown>& shown) {
    bool fresh = false;
    {
      std::lock_guard lock(mutex_);
      std::erase(windows_, shown);
      fresh = shown->fresh && !(stop_ && stop_->stopped());
    }
    if (fresh) serve_window(*shown);
    shown->window.reset();
  }

  void report(Shown& shown, const std::string& phase, const std::string& message,
              std::optional<int> percent, std::optional<std::string> detail) {
    {
      std::lock_guard lock(mutex_);
      if (!shown.reported || message != shown.message || percent != shown.percent ||
          detail != shown.detail) {
        shown.changed_at = Clock::now();
      }
      shown.reported = true;
      shown.phase = phase;
      shown.message = message;
      shown.percent = percent;
      shown.detail = std::move(detail);
      shown.fresh = true;
      fresh_ = true;
    }
    changed_.notify_all();
  }

  Json run(CallStop& stop, const std::function<Json()>& work) {
    {
      std::lock_guard lock(mutex_);
      stop_ = &stop;
      serving_ = std::this_thread::get_id();
      done_ = false;
      fresh_ = false;
    }
    Json result;
    std::exception_ptr error;
    ThrownTrace trace;
    std::thread worker([&] {
      try {
        result = work();
      } catch (...) {
        error = std::current_exception();
        trace = ThrownTrace::of_current();
      }
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    Clock::time_point due = Clock::now() + SERVE_INTERVAL;
    for (;;) {
      changed_.wait_until(lock, due, [&] { return done_ || !tasks_.empty() || fresh_; });
      while (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      if (done_) break;
      if (fresh_ || Clock::now() >= due) {
        fresh_ = false;
        lock.unlock();
        serve_windows();
        lock.lock();
        due = Clock::now() + SERVE_INTERVAL;
      }
    }
    stop_ = nullptr;
    serving_ = {};
    lock.unlock();
    worker.join();
    if (error) {
      // Where it was thrown, for the diagnostics of a failure nobody expected.
      trace.adopt();
      std::rethrow_exception(error);
    }
    return result;
  }

 private:
  // Shows each window's latest report, or keeps it live; a report that throws (a window's
  // Cancel) stops the call with that error.
  void serve_windows() {
    std::vector<std::shared_ptr<Shown>> windows;
    {
      std::lock_guard lock(mutex_);
      windows = windows_;
    }
    for (const std::shared_ptr<Shown>& shown : windows) serve_window(*shown);
  }

  void serve_window(Shown& shown_window) {
    Shown* shown = &shown_window;
    {
      bool reported = false;
      std::string phase, message;
      std::optional<int> percent;
      std::optional<std::string> detail;
      Clock::duration still{};
      {
        std::lock_guard lock(mutex_);
        reported = shown->reported;
        phase = shown->phase;
        message = shown->message;
        percent = shown->percent;
        detail = shown->detail;
        shown->fresh = false;
        still = Clock::now() - shown->changed_at;
      }
      try {
        // A stopped call shows no figures past its stop (the Cancel): the window stays live
        // while the work winds down.
        if (!reported || (stop_ && stop_->stopped())) {
          shown->window->serve();
        } else {
          std::optional<std::string> line = detail;
          if (still >= STILL_AFTER) line = detail_while_still(detail, still);
          shown->window->report(phase, message, percent, line);
        }
      } catch (...) {
        stop_->stop(std::current_exception());
      }
    }
  }

  ConnectorUi& ui_;
  std::mutex mutex_;
  // Set while a call is served: its stop and the thread that serves it.
  CallStop* stop_ = nullptr;
  std::thread::id serving_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<Shown>> windows_;
  bool fresh_ = false;
  bool done_ = false;
};

namespace {

// A window as the work holds it: its reports are kept for the serving thread.
class ServedWindow : public ProgressScope {
 public:
  ServedWindow(CallServer::State& server, std::shared_ptr<Shown> shown)
      : server_(server), shown_(std::move(shown)) {}
  ~ServedWindow() override {
    server_.on_serving_thread([this] { server_.close(shown_); });
  }
  void report(const std::string& phase, const std::string& message, std::optional<int> percent,
              std::optional<std::string> detail) override {
    server_.report(*shown_, phase, message, percent, std::move(detail));
  }

 private:
  CallServer::State& server_;
  std::shared_ptr<Shown> shown_;
};

}  // namespace

// The UI the work is handed: each call is made on the serving thread.
class CallServer::Ui : public ConnectorUi {
 public:
  explicit Ui(State& server) : server_(server), ui_(server.ui()) {}

  std::unique_ptr<ProgressScope> progress_dialog(const std::string& title) override {
    return served([&] { return ui_.progress_dialog(title); });
  }
  std::unique_ptr<ProgressScope> transfer_dialog(const std::string& title) override {
    return served([&] { return ui_.transfer_dialog(title); });
  }
  std::optional<std::string> prompt_for_filename(const std::string& title,
                                                 const std::string& label,
                                                 const std::string& default_text) override {
    return server_.on_serving_thread(
        [&] { return ui_.prompt_for_filename(title, label, default_text); });
  }
  std::optional<std::string> prompt_for_filename_in(
      const std::string& title, const std::string& label, const std::string& default_text,
      const std::vector<std::string>& location) override {
    return server_.on_serving_thread(
        [&] { return ui_.prompt_for_filename_in(title, label, default_text, location); });
  }
  BrowseSelection browse(CloudBrowser& cloud, BrowseMode mode) override {
    return server_.on_serving_thread([&] { return ui_.browse(cloud, mode); });
  }
  void show_error(const std::string& title, const std::string& message) override {
    server_.on_serving_thread([&] { ui_.show_error(title, message); });
  }
  void show_failure(const std::string& title, const std::string& message,
                    const std::string& details) override {
    server_.on_serving_thread([&] { ui_.show_failure(title, message, details); });
  }
  void request_started(const std::string& method) override {
    server_.on_serving_thread([&] { ui_.request_started(method); });
  }
  void open_settings(SettingsActions& actions) override {
    server_.on_serving_thread([&] { ui_.open_settings(actions); });
  }
  std::optional<CallbackCapture> wait_for_sign_in(CallbackListener& listener,
                                                  const std::string& url,
                                                  Clock::duration limit) override {
    return server_.on_serving_thread([&] { return ui_.wait_for_sign_in(listener, url, limit); });
  }

 private:
  template <class Open>
  std::unique_ptr<ProgressScope> served(Open open) {
    // Outside a served call the window is the caller's own, reported into directly.
    if (!server_.serving()) return open();
    std::shared_ptr<Shown> shown = server_.on_serving_thread([&] { return server_.open(open()); });
    return std::make_unique<ServedWindow>(server_, std::move(shown));
  }

  State& server_;
  ConnectorUi& ui_;
};

CallServer::CallServer(ConnectorUi& ui)
    : state_(std::make_unique<State>(ui)), ui_(std::make_unique<Ui>(*state_)) {}

CallServer::~CallServer() = default;

ConnectorUi& CallServer::ui() { return *ui_; }

Json CallServer::run(CallStop& stop, const std::function<Json()>& work) {
  return state_->run(stop, work);
}

}  // namespace ferntide
