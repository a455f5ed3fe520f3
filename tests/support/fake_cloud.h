// For connector tests: a cloud that keeps items, versions and bytes in memory, notes every call,
// can fail a chosen call with a chosen error, and can hold a call until the test lets it go.
// Its connections (another()) share one store, so a batch over them sees one cloud.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/call_stop.h"
#include "connector/cloud.h"

namespace ferntide::testing {

class FakeCloud : public Cloud {
 public:
  // The calls a test can fail or hold. `create` is the making of the version, once the bytes
  // are stored and the upload's before_create ran.
  enum class Step { sign_in, get_item, download, upload, create };

  explicit FakeCloud(int connections = 1) : store_(std::make_shared<Store>()) {
    store_->connections = connections;
  }

  // An item of the project `project` whose tip holds `bytes`, named `name`, in folder "folder".
  void put(const std::string& project, const std::string& item_id, const std::string& name,
           const std::string& bytes, bool hidden = false) {
    std::lock_guard lock(store_->mutex);
    Item& item = store_->items[{project, item_id}];
    item.name = name;
    item.hidden = hidden;
    item.versions.push_back(bytes);
  }

  // The call `step` on `key` (an item id, a storage id or an uploaded name; empty: any) fails
  // with `error` the next `times` times (0: every time).
  void fail(Step step, const std::string& key, std::exception_ptr error, int times = 1) {
    std::lock_guard lock(store_->mutex);
    store_->failures.push_back({step, key, std::move(error), times == 0 ? -1 : times});
  }
  // The call `step` on `key` waits when it starts until let_go(step, key) (or the call's stop).
  void hold(Step step, const std::string& key) {
    std::lock_guard lock(store_->mutex);
    store_->held.insert({step, key});
  }
  void let_go(Step step, const std::string& key) {
    {
      std::lock_guard lock(store_->mutex);
      store_->held.erase({step, key});
    }
    store_->changed.notify_all();
  }
  // Waits until `log` holds `line` (a call's start or end, as log() words it).
  void wait_for(const std::string& line) {
    std::unique_lock lock(store_->mutex);
    store_->changed.wait(lock, [&] {
      return std::find(store_->log.begin(), store_->log.end(), line) != store_->log.end();
    });
  }

  // Every call in the order they happened, of every connection: "get_item {item}",
  // "download {storage} start" / "download {storage} end", "upload {name}",
  // "create {name}", "ranges? {size}".
  std::vector<std::string> log() const {
    std::lock_guard lock(store_->mutex);
    return store_->log;
  }
  int count(const std::string& line) const {
    const std::vector<std::string> lines = log();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // The most downloads in ranges (downloads_in_ranges) that ran at once.
  int most_ranged_at_once() const {
    std::lock_guard lock(store_->mutex);
    return store_->most_ranged;
  }
  // Objects from this size come in ranges.
  void set_ranged_from(std::int64_t bytes) { store_->ranged_from = bytes; }
  // The versions an upload made, per item, and the bytes of an item's tip.
  int versions_of(const std::string& project, const std::string& item_id) const {
    std::lock_guard lock(store_->mutex);
    const auto it = store_->items.find({project, item_id});
    return it == store_->items.end() ? 0 : static_cast<int>(it->second.versions.size());
  }

  static std::string storage_of(const std::string& item_id, std::size_t version) {
    return "urn:adsk.objects:os.object:fake/" + item_id + ".v" + std::to_string(version);
  }

  void ensure_signed_in() override { step(Step::sign_in, "", "sign_in"); }
  std::vector<HubRecord> list_hubs() override { return {}; }
  std::vector<ProjectRecord> list_projects(const std::string&) override { return {}; }
  std::vector<EntryRecord> list_top_folders(const std::string&, const std::string&) override {
    return {};
  }
  std::vector<EntryRecord> list_folder_contents(const std::string&, const std::string&,
                                                const std::vector<std::string>&,
                                                const ExtensionFilter&) override {
    return {};
  }
  void stop_reads_when(std::function<bool()>) override {}

  ItemRecord get_item(const std::string& project, const std::string& item_id) override {
    step(Step::get_item, item_id, "get_item " + item_id);
    std::lock_guard lock(store_->mutex);
    const auto it = store_->items.find({project, item_id});
    if (it == store_->items.end()) {
      RpcError error(JSONRPC_INTERNAL_ERROR, "Item not found");
      error.kind = FailureKind::not_found;
      throw error;
    }
    const Item& item = it->second;
    ItemRecord record;
    record.id = item_id;
    record.display_name = item.name;
    record.hidden = item.hidden;
    record.version_id = item_id + ".v" + std::to_string(item.versions.size());
    record.storage_id = storage_of(item_id, item.versions.size());
    record.version_number = static_cast<int>(item.versions.size());
    record.parent_folder_id = "folder";
    record.storage_size = static_cast<std::int64_t>(item.versions.back().size());
    return record;
  }

  void download(const std::string& storage_id, const std::filesystem::path& destination,
                const ApsProgress& progress) override {
    std::string bytes;
    bool ranged = false;
    {
      std::lock_guard lock(store_->mutex);
      for (const auto& [key, item] : store_->items) {
        for (std::size_t v = 0; v < item.versions.size(); ++v) {
          if (storage_of(key.second, v + 1) == storage_id) bytes = item.versions[v];
        }
      }
      ranged = static_cast<std::int64_t>(bytes.size()) >= store_->ranged_from;
      if (ranged) store_->most_ranged = std::max(store_->most_ranged, ++store_->ranged_now);
    }
    struct Done {
      FakeCloud& cloud;
      bool ranged;
      ~Done() {
        if (!ranged) return;
        std::lock_guard lock(cloud.store_->mutex);
        --cloud.store_->ranged_now;
      }
    } done{*this, ranged};
    step(Step::download, storage_id, "download " + storage_id + " start");
    const std::filesystem::path partial = destination.string() + ".fake-part";
    {
      std::ofstream out(partial, std::ios::binary);
      out << bytes;
    }
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (progress) progress({.name = destination.filename().string(), .percent = 100, .done = size,
                            .total = size});
    std::filesystem::rename(partial, destination);
    note("download " + storage_id + " end");
  }

  bool downloads_in_ranges(std::int64_t size) const override {
    note("ranges? " + std::to_string(size));
    return size >= store_->ranged_from;
  }

  VersionRecord upload(const UploadRequest& request) override {
    step(Step::upload, request.name, "upload " + request.name);
    std::ifstream in(request.local, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (request.sink) request.sink(0, bytes);
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (request.progress) {
      request.progress({.name = request.local.filename().string(), .percent = 100, .done = size,
                        .total = size});
    }
    if (request.before_create) request.before_create();
    // The version is made before a failure of its create is reported: the answer was lost.
    std::string item_id;
    std::size_t version = 0;
    {
      std::lock_guard lock(store_->mutex);
      auto found = std::find_if(store_->items.begin(), store_->items.end(), [&](const auto& i) {
        return i.first.first == request.project_id && i.second.name == request.name;
      });
      if (found == store_->items.end()) {
        item_id = "urn:fake:item:" + std::to_string(store_->items.size() + 1);
        found = store_->items.emplace(std::pair{request.project_id, item_id}, Item{request.name})
                    .first;
      }
      item_id = found->first.second;
      found->second.versions.push_back(bytes);
      version = found->second.versions.size();
    }
    step(Step::create, request.name, "create " + request.name);
    VersionRecord record;
    record.item_id = item_id;
    record.version_id = item_id + ".v" + std::to_string(version);
    record.display_name = request.name;
    record.version_number = static_cast<int>(version);
    return record;
  }

  int connections() const override { return store_->connections; }
  std::unique_ptr<Cloud> another() const override {
    return std::unique_ptr<Cloud>(new FakeCloud(store_));
  }
  std::uint64_t serial() const override { return serial_; }
  void use_stop(const CallStop* stop) override { stop_ = stop; }
  const CallStop* call_stop() const override { return stop_; }

 private:
  struct Item {
    std::string name;
    std::vector<std::string> versions{};
    bool hidden = false;
  };
  struct Failure {
    Step step;
    std::string key;
    std::exception_ptr error;
    int left;  // -1: every time
  };
  struct Store {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Item> items;
    std::vector<Failure> failures;
    std::set<std::pair<Step, std::string>> held;
    std::vector<std::string> log;
    int connections = 1;
    std::atomic<std::int64_t> ranged_from{INT64_MAX};
    int ranged_now = 0, most_ranged = 0;
  };

  explicit FakeCloud(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void note(const std::string& line) const {
    {
      std::lock_guard lock(store_->mutex);
      store_->log.push_back(line);
    }
    store_->changed.notify_all();
  }

  // Notes the call, waits while it is held (seeing the call's stop), then fails it if told to.
  void step(Step s, const std::string& key, const std::string& line) {
    note(line);
    std::unique_lock lock(store_->mutex);
    const auto held = [&] {
      return store_->held.count({s, key}) != 0 || store_->held.count({s, ""}) != 0;
    };
    while (held()) {
      if (stop_) {
        lock.unlock();
        stop_->wait(std::chrono::milliseconds(5));
        lock.lock();
      } else {
        store_->changed.wait(lock);
      }
    }
    for (Failure& f : store_->failures) {
      if (f.step != s || f.left == 0 || (!f.key.empty() && f.key != key)) continue;
      if (f.left > 0) --f.left;
      std::rethrow_exception(f.error);
    }
  }

  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serial{1u << 20};
    return ++serial;
  }

  std::shared_ptr<Store> store_;
  const CallStop* stop_ = nullptr;
  const std::uint64_t serial_ = next_serial();
};

}  // namespace ferntide::testing
