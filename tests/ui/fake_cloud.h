// A cloud for the browse dialog where no service is needed, as for its pictures: one hub with
// one project, whose folders and files the test gives as a tree. Entries are listed in the
// order given; folder contents pass through the requested types and the extension filter as
// the client's do. A gate holds every call while it is shut, so that a test can act while a
// listing is under way; the fake notes which thread made each call and whether two overlapped.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connector/cloud_browser.h"

namespace ferntide::ui::testing {

class FakeCloud : public CloudBrowser {
 public:
  struct Entry {
    std::string name;
    bool is_folder = false;
    std::vector<Entry> contents;
  };
  static Entry folder(std::string name, std::vector<Entry> contents = {}) {
    return {std::move(name), true, std::move(contents)};
  }
  static Entry file(std::string name) { return {std::move(name), false, {}}; }

  FakeCloud(std::string hub, std::string project, const std::vector<Entry>& top_level)
      : hub_(std::move(hub)), project_(std::move(project)) {
    add("top", top_level);
  }

  // The tip's columns of the item named `name` wherever it is listed.
  void set_tip(const std::string& name, const Json& version_number, const Json& modified,
               const Json& user, const Json& size) {
    for (auto& [folder, entries] : contents_) {
      for (EntryRecord& entry : entries) {
        if (entry.display_name == name) {
          entry.version_number = version_number;
          entry.last_modified_time_utc = modified;
          entry.last_modified_user_name = user;
          entry.storage_size = size;
        }
      }
    }
  }

  // A call made from then on waits until the gate opens; one under way goes on.
  void shut_gate() {
    const std::lock_guard lock(mutex_);
    shut_ = true;
  }
  void open_gate() {
    {
      const std::lock_guard lock(mutex_);
      shut_ = false;
    }
    changed_.notify_all();
  }
  // Calls that have started and not returned; of them, those waiting at the shut gate.
  int under_way() const {
    const std::lock_guard lock(mutex_);
    return under_way_;
  }
  int held() const {
    const std::lock_guard lock(mutex_);
    return held_;
  }
  // The most calls under way at one time.
  int most_at_once() const {
    const std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  // "method folder-or-project-id" of each call as it started, and its thread.
  std::vector<std::pair<std::string, std::thread::id>> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  // A call held at the shut gate ends with a failure once the dialog's `stopped` says true,
  // as a request under way does.
  void stop_listings_when(std::function<bool()> stopped) override {
    const std::lock_guard lock(mutex_);
    stopped_ = std::move(stopped);
  }
  // Calls that ended early because the dialog stopped them.
  int stopped_calls() const {
    const std::lock_guard lock(mutex_);
    return stopped_calls_;
  }
  // The place the dialog remembered last per mode, and the one it is to find.
  std::optional<Json> last_place(const std::string& mode) override {
    const std::lock_guard lock(mutex_);
    const auto it = places.find(mode);
    return it == places.end() ? std::nullopt : std::optional<Json>(it->second);
  }
  void remember_place(const std::string& mode, const Json& place) override {
    const std::lock_guard lock(mutex_);
    places[mode] = place;
  }
  std::map<std::string, Json> places;
  // What the dialog reads as the models pulled lately.
  std::vector<RecentModel> recent;
  std::vector<RecentModel> recent_models() override { return recent; }

  bool has_stored_sign_in() override { return true; }
  void sign_in(const SignInProgress&) override { Call call(*this, "sign_in"); }
  std::vector<HubRecord> list_hubs() override {
    Call call(*this, "list_hubs");
    return {{"hub-1", hub_, nullptr, nullptr}};
  }
  std::vector<ProjectRecord> list_projects(const std::string& hub_id) override {
    Call call(*this, "list_projects " + hub_id);
    return {{"project-1", project_, nullptr, nullptr}};
  }
  std::vector<EntryRecord> list_top_folders(const std::string&,
                                            const std::string& project_id) override {
    Call call(*this, "list_top_folders " + project_id);
    return contents_.at("top");
  }
  std::vector<EntryRecord> list_folder_contents(const std::string&, const std::string& folder_id,
                                                const std::vector<std::string>& object_types,
                                                const ExtensionFilter& extension_filter) override {
    Call call(*this, "list_folder_contents " + folder_id);
    std::vector<EntryRecord> listed;
    for (const EntryRecord& entry : contents_.at(folder_id)) {
      const std::string type = entry.type.get<std::string>();
      if (!object_types.empty() &&
          std::find(object_types.begin(), object_types.end(), type) == object_types.end()) {
        continue;
      }
      if (entry.is_item() && extension_filter && !extension_filter(entry)) continue;
      listed.push_back(entry);
    }
    return listed;
  }

 private:
  // One call's time: counted while it runs, held while the gate is shut.
  class Call {
   public:
    Call(FakeCloud& cloud, std::string what) : cloud_(cloud) {
      std::unique_lock lock(cloud_.mutex_);
      cloud_.calls_.emplace_back(std::move(what), std::this_thread::get_id());
      ++cloud_.under_way_;
      cloud_.most_at_once_ = std::max(cloud_.most_at_once_, cloud_.under_way_);
      ++cloud_.held_;
      bool stopped = false;
      // The dialog's `stopped` is asked now and then while the call waits, as curl does.
      while (!cloud_.changed_.wait_for(lock, std::chrono::milliseconds(20),
                                       [this] { return !cloud_.shut_; })) {
        if (cloud_.stopped_ && cloud_.stopped_()) {
          stopped = true;
          break;
        }
      }
      --cloud_.held_;
      if (stopped) {
        ++cloud_.stopped_calls_;
        --cloud_.under_way_;
        throw std::runtime_error("stopped");
      }
    }
    ~Call() {
      const std::lock_guard lock(cloud_.mutex_);
      --cloud_.under_way_;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    FakeCloud& cloud_;
  };

  void add(const std::string& id, const std::vector<Entry>& entries) {
    std::vector<EntryRecord> listed;
    for (const Entry& entry : entries) {
      const std::string entry_id = id + "/" + entry.name;
      EntryRecord record;
      record.id = entry_id;
      record.type = entry.is_folder ? "folders" : "items";
      record.name = entry.name;
      record.display_name = entry.name;
      record.extension_type = "";
      listed.push_back(std::move(record));
      if (entry.is_folder) add(entry_id, entry.contents);
    }
    contents_[id] = std::move(listed);
  }

  std::string hub_;
  std::string project_;
  // The entries of each folder by its id; "top" holds the project's top level.
  std::map<std::string, std::vector<EntryRecord>> contents_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_ = false;
  int under_way_ = 0;
  int held_ = 0;
  int most_at_once_ = 0;
  std::function<bool()> stopped_;
  int stopped_calls_ = 0;
  std::vector<std::pair<std::string, std::thread::id>> calls_;
};

}  // namespace ferntide::ui::testing
