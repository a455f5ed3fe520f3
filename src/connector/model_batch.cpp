#include "connector/model_batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "autodesk/auth_session.h"
#include "autodesk/transfer_engine.h"
#include "common/escape_controls.h"
#include "common/format_bytes.h"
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

// The first line while the entries are looked up.
constexpr const char* LOOKING_UP = "Looking up the models";

// One entry as the workers leave it for the calling thread.
struct EntryState {
  std::string name;
  std::int64_t done = 0;
  std::optional<ModelPlan> plan;  // looked up, and still to be downloaded
  bool fetches = false;           // its look-up found it to download
  std::string version;            // then its version's directory and its bytes
  std::optional<std::int64_t> bytes;
  bool started = false;  // its download began
  bool moving = false;   // and has not ended
  bool ready = false;    // its outcome is in
  BatchOutcome outcome;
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

  int size() const { return static_cast<int>(entries_.size()); }

  // Look-ups come first, so that the whole batch's size is known before the first byte moves;
  // a worker with no look-up left downloads what the look-ups found, so that one slow look-up
  // holds back no other entry's bytes.
  void work(Cloud& client) {
    for (;;) {
      int index = 0;
      bool look = false;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (stop_.stopped()) return;
          if (next_lookup_ < size()) {
            index = next_lookup_++;
            look = true;
            break;
          }
          if (!to_download_.empty()) {
            index = *to_download_.begin();
            to_download_.erase(to_download_.begin());
            break;
          }
          if (looked_up_ == size()) return;
          // Another worker's look-up may still find something to download.
          changed_.wait_for(lock, REPORT_INTERVAL);
        }
      }
      if (look) {
        look_up(index, client);
        continue;
      }
      BatchOutcome outcome;
      try {
        outcome.model = download(index, client);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      settle_entry(index, std::move(outcome));
    }
  }

  void settle_entry(int index, BatchOutcome outcome) {
    {
      std::lock_guard lock(mutex_);
      EntryState& e = entries_[index];
      e.moving = false;
      e.plan.reset();
      e.outcome = std::move(outcome);
      e.ready = true;
      changed_flag_ = true;
    }
    changed_.notify_all();
  }

  // The entry is left to be downloaded, or its outcome is in.
  void look_up(int index, Cloud& client) {
    BatchOutcome outcome;
    std::optional<ModelPlan> plan;
    try {
      const auto [ref, fallback_name] = entry_(index);
      plan = plan_model(client, ref, fallback_name);
      // A version cached by an earlier request is done here.
      if (plan && cached_model(*plan)) {
        outcome.model = fetched_model(*plan);
        plan.reset();
      }
    } catch (...) {
      outcome.error = std::current_exception();
      plan.reset();
    }
    {
      std::lock_guard lock(mutex_);
      EntryState& e = entries_[index];
      const bool fetches = plan.has_value();
      if (plan) {
        e.name = plan->file_name;
        e.version = plan->directory.string();
        if (plan->item.storage_size.is_number_integer()) {
          e.bytes = plan->item.storage_size.get<std::int64_t>();
        }
        e.plan = std::move(plan);
      } else {
        e.outcome = std::move(outcome);
        e.ready = true;
      }
      e.fetches = fetches;
      if (fetches) to_download_.insert(index);
      if (++looked_up_ == size()) make_batch_size();
      changed_flag_ = true;
    }
    changed_.notify_all();
  }

  // Under mutex_, once every entry is looked up: the bytes of the whole batch, each version
  // counted once; none when a size is not known.
  void make_batch_size() {
    std::set<std::string> versions;
    std::int64_t bytes = 0;
    for (const EntryState& e : entries_) {
      if (!e.fetches || !versions.insert(e.version).second) continue;
      if (!e.bytes) return;
      bytes += *e.bytes;
    }
    batch_size_ = bytes;
  }

  std::optional<FetchedModel> download(int index, Cloud& client) {
    ModelPlan plan;
    {
      std::lock_guard lock(mutex_);
      plan = *entries_[index].plan;
    }
    // The same version twice in one batch: the second waits and finds the first's file.
    std::lock_guard same_version(version_lock(plan.directory.string()));
    if (!cached_model(plan)) {
      std::unique_lock turn(large_turn_, std::defer_lock);
      if (large(client, plan.item.storage_size)) turn.lock();
      stop_.check();
      {
        std::lock_guard lock(mutex_);
        EntryState& e = entries_[index];
        e.started = true;
        e.moving = true;
        changed_flag_ = true;
      }
      changed_.notify_all();
      download_model(client, plan, progress_of(index));
    }
    return fetched_model(plan);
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
        changed_flag_ = true;
      }
      changed_.notify_all();
    };
  }

  void serve(ProgressScope& window, const std::string& idle_message, const BatchSettle& settle) {
    int settled = 0;
    Clock::time_point last_report = Clock::now();
    std::unique_lock lock(mutex_);
    while (settled < size()) {
      changed_.wait_until(lock, last_report + REPORT_INTERVAL, [&] { return changed_flag_; });
      // The call's Cancel ends the batch whether or not a worker notices it first.
      if (stop_.stopped()) {
        lock.unlock();
        stop_.check();
      }
      const bool changed = changed_flag_;
      changed_flag_ = false;
      while (settled < size() && entries_[settled].ready) {
        const BatchOutcome outcome = std::move(entries_[settled].outcome);
        lock.unlock();
        settle(settled, outcome);
        lock.lock();
        ++settled;
      }
      if (changed || Clock::now() - last_report >= REPORT_INTERVAL) {
        const std::pair<std::string, std::string> lines = this->lines(idle_message, settled);
        const std::optional<int> percent = shown_percent_;
        lock.unlock();
        window.report("download", lines.first, percent, lines.second);
        lock.lock();
        last_report = Clock::now();
      }
    }
    // Every entry is settled: the bar ends full.
    const std::pair<std::string, std::string> lines = this->lines(idle_message, settled);
    const std::optional<int> percent = shown_percent_;
    lock.unlock();
    window.report("download", lines.first, percent, lines.second);
  }

  // Under mutex_: the window's two lines. While entries are looked up, how far that is; then
  // the entry whose bytes move, and one percentage over the whole batch's bytes that never goes
  // back and reaches 100 only once every entry is settled.
  std::pair<std::string, std::string> lines(const std::string& idle_message, int settled) {
    const int total = size();
    bool started = false;
    for (const EntryState& e : entries_) started = started || e.started;
    if (looked_up_ < total && !started) {
      return {std::string(LOOKING_UP) + " (" + std::to_string(looked_up_ + 1) + "/" + std::to_string(total) +
                  ")",
              ""};
    }
    // The first entry still moving is named, else the last one that moved.
    std::int64_t done = 0;
    int moving = -1, named = -1;
    for (int i = 0; i < total; ++i) {
      const EntryState& e = entries_[i];
      if (!e.started) continue;
      done += e.done;
      named = i;
      if (e.moving && moving < 0) moving = i;
    }
    if (moving >= 0) named = moving;
    if (batch_size_ && *batch_size_ > 0) {
      int now = transfer_percent(done, *batch_size_);
      if (settled < total) now = std::min(now, 99);
      shown_percent_ = std::max(now, shown_percent_.value_or(0));
    }
    if (named < 0) return {idle_message, ""};
    std::string detail = progress_detail(shown_percent_, done, batch_size_);
    detail += rate_.note(done, batch_size_, Clock::now());
    return {"Downloading " + name_in_line(entries_[named].name) + " (" + std::to_string(named + 1) +
                "/" + std::to_string(total) + ")",
            detail};
  }

  const BatchEntry& entry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EntryState> entries_;
  int next_lookup_ = 0;
  int looked_up_ = 0;
  std::set<int> to_download_;  // looked up, waiting for a worker
  bool changed_flag_ = false;
  std::optional<std::int64_t> batch_size_;
  CallStop stop_;
  std::map<std::string, std::unique_ptr<std::mutex>> versions_;
  std::mutex large_turn_;
  std::optional<int> shown_percent_;
  TransferRate rate_;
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
  window.report("download", "Signing in", std::nullopt, std::nullopt);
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
