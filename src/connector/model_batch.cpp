#include "connector/model_batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "autodesk/auth_session.h"
#include "autodesk/transfer_engine.h"
#include "connector/transfer_progress.h"

namespace ferntide {

namespace {

bool needs_browser_sign_in(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const BrowserSignInNeeded&) {
    return true;
  } catch (...) {
    return false;
  }
}

using Clock = std::chrono::steady_clock;

// The calling thread reports at least this often, so that the window stays served and a Cancel
// is seen while the workers wait on the network.
constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(100);

// Whether a version's object comes in ranges over several connections, as the cloud decides
// it: such downloads take their turns, each with the connections of a whole transfer.
bool large(const Cloud& cloud, const Json& storage_size) {
  return storage_size.is_number_integer() &&
         cloud.downloads_in_ranges(storage_size.get<std::int64_t>());
}

// One entry as the workers leave it for the calling thread.
struct EntryState {
  std::string name;
  std::int64_t done = 0;
  std::optional<std::int64_t> size;
  bool started = false;  // its download began
  bool moving = false;   // and has not ended
  bool ready = false;    // its outcome is in
  BatchOutcome outcome;
};

// What the window is told: the batch's bytes and the entry it names.
struct View {
  int index = -1;  // none: nothing moved yet
  std::string name;
  std::int64_t done = 0;
  std::optional<std::int64_t> size;
};

class Batch {
 public:
  // The batch's stop is made under `call`, the stop of the call it serves (none: its own).
  Batch(int total, const BatchEntry& entry, const CallStop* call)
      : entry_(entry), entries_(total), stop_(call) {}

  void run(const std::vector<Cloud*>& workers, ProgressScope& window,
           const std::string& idle_message, const BatchSettle& settle) {
    // Every wait of the workers (look-ups, downloads before their first byte and mid-body, the
    // waits between tries and at the token gate) ends once the batch stops.
    for (Cloud* client : workers) client->use_stop(&stop_);
    try {
      for (Cloud* client : workers) threads_.emplace_back([this, client] { work(*client); });
      serve(window, idle_message, settle);
    } catch (...) {
      // The window's Cancel, or a failure of settle: the workers end with it.
      stop_.stop(std::current_exception());
      changed_.notify_all();
      finish(workers);
      throw;
    }
    finish(workers);
  }

 private:
  void finish(const std::vector<Cloud*>& workers) {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (Cloud* client : workers) client->use_stop(nullptr);
  }

  void work(Cloud& client) {
    for (;;) {
      int index = 0;
      {
        std::lock_guard lock(mutex_);
        if (stop_.stopped() || next_ >= static_cast<int>(entries_.size())) return;
        index = next_++;
      }
      BatchOutcome outcome;
      try {
        outcome.model = fetch(index, client);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        EntryState& e = entries_[index];
        e.moving = false;
        e.outcome = std::move(outcome);
        e.ready = true;
        changed_flag_ = true;
      }
      changed_.notify_all();
    }
  }

  std::optional<FetchedModel> fetch(int index, Cloud& client) {
    const auto [ref, fallback_name] = entry_(index);
    const std::optional<ModelPlan> plan = plan_model(client, ref, fallback_name);
    if (!plan) return std::nullopt;
    // The same version twice in one batch: the second waits and finds the first's file.
    std::lock_guard same_version(version_lock(plan->directory.string()));
    if (!cached_model(*plan)) {
      std::unique_lock turn(large_turn_, std::defer_lock);
      if (large(client, plan->item.storage_size)) turn.lock();
      stop_.check();
      {
        std::lock_guard lock(mutex_);
        EntryState& e = entries_[index];
        e.name = plan->file_name;
        if (plan->item.storage_size.is_number_integer()) {
          e.size = plan->item.storage_size.get<std::int64_t>();
        }
        e.started = true;
        e.moving = true;
        changed_flag_ = true;
      }
      changed_.notify_all();
      download_model(client, *plan, progress_of(index));
    }
    return fetched_model(*plan);
  }

  std::mutex& version_lock(const std::string& directory) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<std::mutex>& m = versions_[directory];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
  }

  // A worker's transfer reports into the batch's counters. (The batch's stop ends the transfer
  // itself, whether bytes move or not.)
  ApsProgress progress_of(int index) {
    return [this, index](const TransferReport& report) {
      {
        std::lock_guard lock(mutex_);
        EntryState& e = entries_[index];
        e.name = report.name;
        if (report.done) e.done = *report.done;
        if (report.total) e.size = *report.total;
        changed_flag_ = true;
      }
      changed_.notify_all();
    };
  }

  void serve(ProgressScope& window, const std::string& idle_message, const BatchSettle& settle) {
    const int total = static_cast<int>(entries_.size());
    int settled = 0;
    Clock::time_point last_report = Clock::now();
    std::unique_lock lock(mutex_);
    while (settled < total) {
      changed_.wait_until(lock, last_report + REPORT_INTERVAL, [&] { return changed_flag_; });
      const bool changed = changed_flag_;
      changed_flag_ = false;
      while (settled < total && entries_[settled].ready) {
        const BatchOutcome outcome = std::move(entries_[settled].outcome);
        lock.unlock();
        settle(settled, outcome);
        lock.lock();
        ++settled;
      }
      const View view = current_view();
      const bool due = Clock::now() - last_report >= REPORT_INTERVAL;
      // Before any byte moved the window keeps its first line; it is still served, for Cancel.
      if (view.index >= 0 ? changed || due : due) {
        lock.unlock();
        show(window, view, idle_message, total);
        lock.lock();
        last_report = Clock::now();
      }
    }
  }

  // Under mutex_. The first entry still moving is named, else the last one that moved.
  View current_view() const {
    View view;
    bool sizes_known = true;
    int moving = -1;
    for (int i = 0; i < static_cast<int>(entries_.size()); ++i) {
      const EntryState& e = entries_[i];
      if (!e.started) continue;
      view.done += e.done;
      if (e.size) {
        view.size = view.size.value_or(0) + *e.size;
      } else {
        sizes_known = false;
      }
      if (e.moving && moving < 0) moving = i;
      view.index = i;
    }
    if (moving >= 0) view.index = moving;
    if (view.index >= 0) view.name = entries_[view.index].name;
    if (!sizes_known) view.size.reset();
    return view;
  }

  void show(ProgressScope& window, const View& view, const std::string& idle_message, int total) {
    if (view.index < 0) {
      window.report("download", idle_message, std::nullopt, std::nullopt);
      return;
    }
    std::optional<int> percent = shown_percent_;
    if (view.size && *view.size > 0) {
      const int now = transfer_percent(view.done, *view.size);
      // An entry that starts adds its size: the bar holds where it was rather than going back.
      percent = std::max(now, shown_percent_.value_or(0));
    }
    shown_percent_ = percent;
    download_callback(window.reporter(), view.index + 1, total)(
        {.name = view.name, .percent = percent, .done = view.done, .total = view.size});
  }

  const BatchEntry& entry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EntryState> entries_;
  int next_ = 0;
  bool changed_flag_ = false;
  CallStop stop_;
  std::map<std::string, std::unique_ptr<std::mutex>> versions_;
  std::mutex large_turn_;
  std::optional<int> shown_percent_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::vector<Cloud*> BatchClients::take(Cloud& cloud, int count) {
  // By the cloud's serial, not its address: a cloud made where an earlier one was must not
  // get the earlier one's workers.
  if (made_from_ != cloud.serial()) {
    clear();
    made_from_ = cloud.serial();
  }
  while (static_cast<int>(clients_.size()) < count) {
    std::unique_ptr<Cloud> client = cloud.another();
    if (!client) break;
    clients_.push_back(std::move(client));
  }
  std::vector<Cloud*> taken;
  for (int i = 0; i < count && i < static_cast<int>(clients_.size()); ++i) {
    taken.push_back(clients_[i].get());
  }
  return taken;
}

void BatchClients::clear() {
  clients_.clear();
  made_from_ = 0;
}

void pull_model_batch(Cloud& cloud, BatchClients& clients, ProgressScope& window,
                      const std::string& idle_message, int total, const BatchEntry& entry,
                      const BatchSettle& settle) {
  if (total == 0) return;
  bool signed_in = true;
  try {
    cloud.ensure_signed_in();
  } catch (const RpcError& e) {
    if (is_cancelled_by_user(e)) throw;
    signed_in = false;
  } catch (const std::exception&) {
    signed_in = false;
  }
  // One entry fetched on this thread, where a sign-in may run and the window is reported into.
  const auto fetch_here = [&](int index) {
    BatchOutcome outcome;
    try {
      const auto [ref, fallback_name] = entry(index);
      outcome.model = fetch_model(cloud, ref, fallback_name,
                                  download_callback(window.reporter(), index + 1, total));
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  };
  // The setting counts for a batch as for one transfer: 1 is one connection at a time.
  const int connections = cloud.connections();
  const std::vector<Cloud*> workers =
      signed_in ? clients.take(cloud, std::min(total, connections)) : std::vector<Cloud*>{};
  if (workers.empty()) {
    // A transport that cannot make another: one entry after another on this thread.
    for (int i = 0; i < total; ++i) settle(i, fetch_here(i));
    return;
  }
  // A worker cannot sign in through the browser: an entry that needed it (the sign-in ended
  // mid-batch) is fetched again here, where the sign-in runs, once the entries before it settled.
  const BatchSettle settle_here = [&](int index, const BatchOutcome& outcome) {
    settle(index, needs_browser_sign_in(outcome.error) ? fetch_here(index) : outcome);
  };
  Batch(total, entry, cloud.call_stop()).run(workers, window, idle_message, settle_here);
}

}  // namespace ferntide
