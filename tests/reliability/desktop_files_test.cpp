// The built connector's own files on a shared desktop: what it creates in the cache and the
// configuration directory is the user's alone, the user's directories keep their mode, a mode
// given to a manifest stays, and the temporary files of killed pulls and pushes go away without
// taking those of a connector still at work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "common/atomic_file.h"
#include "connector_under_test.h"

namespace ferntide {
namespace {

using namespace reliability;

fs::perms mode_of(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

fs::perms octal(unsigned mode) { return static_cast<fs::perms>(mode); }

void make_old(const fs::path& path, int hours = 2) {
  const std::time_t two_hours_ago = std::time(nullptr) - 3600 * hours;
  const timeval times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

class DesktopFiles : public ConnectorUnderTest {
 protected:
  fs::path config_home() const { return dirs_.path() / "config"; }
  fs::path cache_root() const { return cache_home() / "ferntide-autodesk"; }
  fs::path config_root() const { return config_home() / "ferntide-autodesk"; }

  fs::path local_model() {
    const fs::path local = seed_dir_.path() / "upload" / "small.ifc";
    if (!fs::exists(local)) testing::write_file(local, std::string(300 * 1024, 'm'));
    return local;
  }
  Json push_model_request() {
    return {{"path", local_model().string()},
            {"source",
             {{"connector", "autodesk"},
              {"hub_id", kHub},
              {"project_id", kProject},
              {"item_id", "urn:r:small"}}}};
  }
  static void expect_result(const Json& answer) {
    EXPECT_TRUE(answer.contains("result")) << answer;
  }
};

struct DirectoryCase {
  const char* name;
  int homes_mode;  // of XDG_CONFIG_HOME and XDG_CACHE_HOME before, or -1 when they do not exist
  int roots_mode;  // of the connector's directory in each before, or -1
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

const DirectoryCase kDirectoryCases[] = {
    {"FreshUser", -1, -1},
    {"ExistingXdgDirectories", 0755, -1},
    {"LooseRootsOfAnEarlierVersion", 0751, 0755},
};

class DirectoryModes : public DesktopFiles, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryModes, EverythingThePullsAndPushesCreateIsTheUsersAlone) {
  const DirectoryCase& c = GetParam();
  for (const fs::path& home : {config_home(), cache_home()}) {
    if (c.homes_mode < 0) continue;
    fs::create_directories(home);
    fs::permissions(home, octal(c.homes_mode));
    if (c.roots_mode < 0) continue;
    fs::create_directory(home / "ferntide-autodesk");
    fs::permissions(home / "ferntide-autodesk", octal(c.roots_mode));
  }

  const Json pulled = pull_ifcfed();
  expect_result(pulled);
  expect_result(call("pull_models", Json::array({model("urn:r:small"), model("urn:r:big")})));
  expect_result(call("push_model", push_model_request()));
  const std::string cached = pulled["result"]["path"].get<std::string>();
  expect_result(call("push_ifcfed", {{"path", cached},
                                     {"manifest", Json::parse(testing::read_file(
                                                      cache::manifest_path(cached)))}}));

  for (const fs::path& home : {config_home(), cache_home()}) {
    SCOPED_TRACE(home.string());
    EXPECT_EQ(mode_of(home), octal(c.homes_mode < 0 ? 0700 : c.homes_mode));
    EXPECT_EQ(mode_of(home / "ferntide-autodesk"), octal(0700));
  }
  int directories = 0, files = 0;
  for (const fs::path& root : {config_root(), cache_root()}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory()) {
        ++directories;
        EXPECT_EQ(mode_of(e.path()), octal(0700)) << e.path();
      } else {
        ++files;
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        EXPECT_EQ(mode_of(e.path()), octal(0600)) << e.path();
      }
    }
  }
  // ifcfeds, models and a directory per item or version; the project file, its manifest and
  // the models.
  EXPECT_GE(directories, 6);
  EXPECT_GE(files, 5);
}

INSTANTIATE_TEST_SUITE_P(Users, DirectoryModes, ::testing::ValuesIn(kDirectoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopFiles, ModeGivenToAManifestStaysThroughTheNextPull) {
  const Json first = pull_ifcfed();
  expect_result(first);
  const fs::path manifest = cache::manifest_path(first["result"]["path"].get<std::string>());
  fs::permissions(manifest, octal(0640));
  testing::write_file(manifest, "{}\n");  // so that the next pull surely writes it
  expect_result(pull_ifcfed());
  EXPECT_EQ(mode_of(manifest), octal(0640));
  EXPECT_EQ(Json::parse(testing::read_file(manifest))["item_id"], "urn:r:site");
}

struct Leftover {
  const char* kind;
  bool in_cache;  // under the cache root, otherwise under the configuration directory
  const char* path;
  bool old;
  bool removed;
  int hours_old = 2;  // when old
};

const Leftover kLeftovers[] = {
    {"model download", true, "models/0123456789abcdef/.big.ifc.0123456789abcdef.part", true, true},
    {"project download", true, "ifcfeds/fedcba9876543210/..Site.ifcfed.0011223344556677.part"
                               ".8899aabbccddeeff.part", true, true},
    {"manifest", true, "ifcfeds/fedcba9876543210/.Site.ifcfed.manifest.0123456789abcdef.part",
     true, true},
    {"staged manifest", true, "ifcfeds/.fedcba9876543210.0123456789abcdef.part", true, true},
    {"cache copy", true, "models/.copy.0123456789abcdef.part", true, true},
    {"settings", false, ".settings.json.0123456789abcdef.part", true, true},
    // Held by no process: a connector killed a moment ago left it.
    {"fresh cache copy", true, "models/.copy.89abcdef01234567.part", false, true},
    {"fresh settings", false, ".settings.json.89abcdef01234567.part", false, false},
    {"user's file without the random part", true, "models/.big.ifc.part", true, false},
    {"user's file without the leading dot", true, "models/big.ifc.0123456789abcdef.part", true,
     false},
    {"user's file with capitals", true, "models/.big.ifc.0123456789ABCDEF.part", true, false},
    {"user's file with a longer extension", true, "ifcfeds/.plan.0123456789abcdef.partial", true,
     false},
    {"user's file with too short a number", true, ".notes.0123456789abcde.part", true, false},
    {"user's file in the config directory", false, "settings.json.0123456789abcdef.part", true,
     false},
    {"download waiting to be resumed", true, "models/0123456789abcdef/.big.ifc.resume", true,
     false},
    {"its record", true, "models/0123456789abcdef/.big.ifc.resume.json", true, false},
    {"download left for a day", true, "models/fedcba9876543210/.big.ifc.resume", true, true, 25},
    {"its record", true, "models/fedcba9876543210/.big.ifc.resume.json", true, true, 25},
};

TEST_F(DesktopFiles, TemporaryFilesThatKilledProcessesLeftGoOnTheFirstCacheUse) {
  for (const Leftover& l : kLeftovers) {
    const fs::path path = (l.in_cache ? cache_root() : config_root()) / l.path;
    testing::write_file(path, "partial");
    if (l.old) make_old(path, l.hours_old);
  }
  expect_result(call("pull_models", Json::array({model("urn:r:small")})));
  for (const Leftover& l : kLeftovers) {
    const fs::path path = (l.in_cache ? cache_root() : config_root()) / l.path;
    EXPECT_EQ(fs::exists(path), !l.removed) << l.kind << ": " << path;
  }
  EXPECT_THAT(process_->err(), ::testing::HasSubstr("Removed 8 temporary files"));
}

// A push killed a moment ago left its copy of the model; the next connector's start removes it,
// with no request, while the copy that a live process holds stays.
TEST_F(DesktopFiles, AKilledPushsCopyGoesAtTheNextStartAndALiveOneStays) {
  const fs::path killed = cache_root() / "models" / ".copy.0123456789abcdef.part";
  testing::write_file(killed, std::string(1 << 20, 'c'));
  const TemporaryFile live(cache_root() / "models" / "copy");  // held by this process
  start();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(killed) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(killed)) << process_->err();
  // A request that uses the cache waits for the sweep to end: the live copy outlived all of it.
  expect_result(call("pull_models", Json::array({model("urn:r:small")})));
  EXPECT_TRUE(fs::exists(live.path()));
}

TEST_F(DesktopFiles, PushRemovesLeftoversButNotTheCopyOfAPushStillRunning) {
  // The first push's upload is held by the service until the second push is done, while its
  // cache copy (written as the part is read, before it is sent) sits finished beside the cache
  // directories; the copy is made to look hours old.
  emulator_.add_fault({{"path", "/__signed/upload/"}, {"hold", true}, {"count", 1}});
  start();
  process_->write(Json{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "push_model"},
                       {"params", push_model_request()}}
                      .dump() +
                  "\n");
  emulator_.wait_until_held(1);
  fs::path running;
  for (const std::string& name : listing(cache_root() / "models")) {
    const fs::path path = cache_root() / "models" / name;
    std::error_code ec;
    if (name.starts_with(".copy.") && fs::file_size(path, ec) == 300u * 1024) running = path;
  }
  ASSERT_FALSE(running.empty()) << "no cache copy of the running push; " << process_->err();
  make_old(running);
  const fs::path killed = cache_root() / "models" / ".copy.0123456789abcdef.part";
  testing::write_file(killed, "partial");
  make_old(killed);

  // A second connector, as a second viewer window starts, pushes meanwhile.
  testing::ChildProcess second({connector()}, process_env());
  second.write(Json{{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "push_model"},
                    {"params", push_model_request()}}
                   .dump() +
               "\n");
  const auto second_answer = second.read_line(std::chrono::seconds(90));
  ASSERT_TRUE(second_answer) << second.err();
  expect_result(Json::parse(*second_answer));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running)) << "the running push lost its copy";

  emulator_.release();
  const auto first_answer = process_->read_line(std::chrono::seconds(90));
  ASSERT_TRUE(first_answer) << process_->err();
  const Json first = Json::parse(*first_answer);
  expect_result(first);
  EXPECT_FALSE(fs::exists(running));
  // Each push's copy is in the cache, under the version it created.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(cache_root() / "models")) {
    const fs::path copy = e.path() / "small.ifc";
    copies += fs::exists(copy) && fs::file_size(copy) == 300u * 1024;
  }
  EXPECT_EQ(copies, 2);
}

}  // namespace
}  // namespace ferntide
