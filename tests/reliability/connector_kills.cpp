// kill -9 of the built connector in the middle of a settings save typed into its window (Xvfb,
// xdotool) and of a manifest write: each file left must be an earlier or the new version, whole.
//
// FERNTIDE_CRASH_KILLS sets the number of kills per case (default 10), FERNTIDE_CRASH_SEED the
// seed of the delays; each case prints one "crash-safety:" line that scripts/crash-safety reads.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "common/json.h"
#include "connector_under_test.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

using namespace reliability;
using Clock = std::chrono::steady_clock;

int kills_per_case() {
  const char* value = std::getenv("FERNTIDE_CRASH_KILLS");
  return value && *value ? std::atoi(value) : 10;
}

unsigned seed_of_delays() {
  const char* value = std::getenv("FERNTIDE_CRASH_SEED");
  return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10))
                         : std::random_device{}();
}

// Files created in one directory, seen through inotify as they appear.
class CreationWatch {
 public:
  explicit CreationWatch(const fs::path& directory) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, directory.c_str(), IN_CREATE) < 0) {
      throw std::system_error(errno, std::generic_category(), "inotify on " + directory.string());
    }
  }
  ~CreationWatch() { ::close(fd_); }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  // Waits until the `nth` (from 1) file whose name `matches` has been created since the watch
  // began; false when the time runs out first.
  bool wait_for(const std::function<bool(const std::string&)>& matches, int nth,
                std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (seen_ < nth) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buffer[16384];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && matches(event->name) && ++seen_ == nth) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

 private:
  int fd_;
  int seen_ = 0;
};

// The temporary sibling of `name` that write_file_atomically creates: ".{name}.{hex}.part".
std::function<bool(const std::string&)> temporary_of(const std::string& name) {
  return [prefix = "." + name + "."](const std::string& created) {
    return created.starts_with(prefix) && created.ends_with(".part");
  };
}

// SIGKILL after the delay; waits for the process to be gone.
void kill_after(testing::ChildProcess& process, std::chrono::microseconds delay) {
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  ::kill(process.pid(), SIGKILL);
  const testing::ProcessResult result = process.stop(SIGKILL);
  EXPECT_EQ(result.term_signal, SIGKILL)
      << "the connector ended before it was killed: " << result.err;
}

// 0-2 ms after the temporary file appeared; a quarter of the kills at once.
struct KillDelays {
  explicit KillDelays(unsigned seed) : random(seed) {}
  std::chrono::microseconds next() {
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) return {};
    return std::chrono::microseconds(std::uniform_int_distribution<int>(1, 2000)(random));
  }
  std::mt19937 random;
};

// Counts by outcome; damaged ones fail the test where they are found.
struct Tally {
  std::map<std::string, int> outcomes;
  int kills = 0;
  int damaged = 0;
  void print(const std::string& file) const {
    std::cout << "crash-safety: " << file << " kills " << kills << " whole " << kills - damaged
              << " damaged " << damaged << " (";
    const char* separator = "";
    for (const auto& [outcome, count] : outcomes) {
      std::cout << separator << outcome << " " << count;
      separator = ", ";
    }
    std::cout << ")" << std::endl;
  }
};

// ---------------------------------------------------------------------------------------------
// Settings: the settings window saves the port, then the client id, each a whole-file write.

std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::ProcessResult r = testing::run_process(argv, "", {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << "xdotool " << args.front() << ": " << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(ConnectorKills, KillDuringASettingsSaveLeavesAnEarlierOrTheNewSettingsFile) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  const unsigned seed = seed_of_delays();
  KillDelays delays(seed);
  Tally tally;
  const std::string connector_exe =
      (fs::path(FERNTIDE_BUILD_DIR_PATH) / "ferntide-autodesk-connector").string();

  for (int kill = 0; kill < kills_per_case(); ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    testing::IsolatedUserDirs dirs;
    dirs.env().set("QT_QPA_PLATFORM", "xcb");
    const fs::path config = dirs.config_home() / "ferntide-autodesk";
    fs::create_directories(config);

    // The connector keeps members it does not know through a save; this one makes each write
    // a few hundred KiB, so that it takes long enough to be hit.
    Json old_settings;
    old_settings["note"] = std::string(384 * 1024, static_cast<char>('a' + kill % 26));
    old_settings["client_id"] = "client-old";
    old_settings["callback_port"] = 8080;
    const std::string new_id = "client-new-" + std::to_string(kill);
    const int new_port = 9000 + kill;
    Json port_saved = old_settings;
    port_saved["callback_port"] = new_port;
    Json both_saved = port_saved;
    both_saved["client_id"] = new_id;
    const std::map<std::string, std::string> versions = {
        {dump_pretty_ascii(old_settings), "old"},
        {dump_pretty_ascii(port_saved), "port saved"},
        {dump_pretty_ascii(both_saved), "new"}};
    testing::write_file(config / "settings.json", dump_pretty_ascii(old_settings));

    testing::ChildProcess connector({connector_exe});
    connector.write(R"({"jsonrpc": "2.0", "id": 1, "method": "open_settings"})"
                    "\n");
    const std::string window =
        xdotool({"search", "--sync", "--onlyvisible", "--name", "^Autodesk Connector Settings$"});
    ASSERT_FALSE(window.empty());
    xdotool({"windowfocus", "--sync", window});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No entry has the focus when the window opens: the first Tab reaches the client id. Save
    // is reached by Tab (past the connections, Sign Out and Close) and pressed with the space
    // bar; the connections are left as they are, so nothing writes them.
    xdotool({"key", "--delay", "40", "Tab", "ctrl+a"});
    xdotool({"type", "--delay", "10", new_id});
    xdotool({"key", "--delay", "40", "Tab", "ctrl+a"});
    xdotool({"type", "--delay", "10", std::to_string(new_port)});
    xdotool({"key", "--delay", "40", "Tab", "Tab", "Tab", "Tab"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The port's save or the client id's, whichever this kill aims at.
    const int target = 1 + kill % 2;
    CreationWatch watch(config);
    testing::ChildProcess press({"xdotool", "key", "space"});
    const bool saving =
        watch.wait_for(temporary_of("settings.json"), target, std::chrono::seconds(30));
    EXPECT_TRUE(saving) << "no save started; connector stderr: " << connector.err();
    kill_after(connector, delays.next());
    press.wait();

    ++tally.kills;
    const std::string left = testing::read_file(config / "settings.json");
    const auto version = versions.find(left);
    if (version != versions.end()) {
      ++tally.outcomes[version->second];
    } else {
      ++tally.damaged;
      ADD_FAILURE() << "damaged settings file of " << left.size() << " bytes";
    }
  }
  tally.print("settings.json");
}

// ---------------------------------------------------------------------------------------------
// Manifest: pull_ifcfed downloads the project file, then writes its manifest.

class ConnectorKillsDuringAPull : public ConnectorUnderTest {};

TEST_F(ConnectorKillsDuringAPull, KillDuringTheManifestWriteLeavesAWholeProjectFileAndManifest) {
  const unsigned seed = seed_of_delays();
  KillDelays delays(seed);
  Tally tally;

  // The new versions, from a pull that runs to its end.
  const Json first = pull_ifcfed();
  ASSERT_TRUE(first.contains("result")) << first;
  process_->stop();
  const fs::path path = first["result"]["path"].get<std::string>();
  const fs::path manifest = cache::manifest_path(path);
  const std::string new_project = testing::read_file(path);
  const std::string new_manifest = testing::read_file(manifest);
  // An earlier copy of the project file; its manifest is the same item's, so the same text.
  const std::string old_project(1048576, 'o');

  for (int kill = 0; kill < kills_per_case(); ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    // Most kills hit a pull over an earlier copy; some a first pull into an empty directory.
    const bool earlier_copy = kill % 4 != 3;
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    if (earlier_copy) {
      testing::write_file(path, old_project);
      testing::write_file(manifest, new_manifest);
    }

    CreationWatch watch(path.parent_path());
    start();
    process_->write(
        Json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "pull_ifcfed"},
             {"params", {{"hub_id", kHub}, {"project_id", kProject}, {"item_id", "urn:r:site"}}}}
            .dump() +
        "\n");
    const bool writing =
        watch.wait_for(temporary_of(manifest.filename().string()), 1, std::chrono::seconds(90));
    EXPECT_TRUE(writing) << "no manifest write started; connector stderr: " << process_->err();
    kill_after(*process_, delays.next());

    ++tally.kills;
    std::string problem;
    std::string outcome = earlier_copy ? "over a copy: " : "first pull: ";
    if (fs::exists(path)) {
      const std::string project = testing::read_file(path);
      if (project == new_project) {
        outcome += "new project";
      } else if (earlier_copy && project == old_project) {
        outcome += "old project";
      } else {
        problem += "damaged project file of " + std::to_string(project.size()) + " bytes; ";
      }
    } else {
      // The manifest's write starts only once the project file is in place.
      problem += "no project file; ";
    }
    if (fs::exists(manifest)) {
      outcome += ", manifest";
      if (testing::read_file(manifest) != new_manifest) problem += "damaged manifest; ";
    } else {
      outcome += ", no manifest";
      if (earlier_copy) problem += "the earlier manifest is gone and no new one is there; ";
    }
    if (problem.empty()) {
      ++tally.outcomes[outcome];
    } else {
      ++tally.damaged;
      std::string left;
      for (const std::string& name : listing(path.parent_path())) left += " " + name;
      ADD_FAILURE() << problem << "left:" << left;
    }
  }
  tally.print("manifest");
}

}  // namespace
}  // namespace ferntide
