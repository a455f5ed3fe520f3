// Kills a process at random moments while it saves settings or writes a manifest: the file
// left behind is always the old or the new version, whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/json.h"
#include "crash_contents.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 20;

fs::path crash_writer() { return fs::path(FERNTIDE_BUILD_DIR_PATH) / "ferntide-crash-writer"; }

struct Mode {
  const char* name;
  Json (*version)(int);
  fs::path (*file)(const fs::path& dir);
};

const Mode kModes[] = {
    {"settings", crash::settings_version,
     [](const fs::path& dir) { return dir / "ferntide-autodesk" / "settings.json"; }},
    {"manifest", crash::manifest_version,
     [](const fs::path& dir) { return dir / "site.ifcfed.manifest"; }},
};

class CrashSafety : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashSafety, KillAtRandomMomentsLeavesTheOldOrTheNewFile) {
  const Mode& mode = GetParam();
  const std::string old_text = dump_pretty_ascii(mode.version(0));
  const std::string new_text = dump_pretty_ascii(mode.version(1));
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 40000);

  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    testing::TempDir dir;
    testing::ChildProcess writer({crash_writer().string(), mode.name, dir.path().string()});
    ASSERT_EQ(writer.read_line(), "ready") << writer.err();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    testing::ProcessResult result = writer.stop(SIGKILL);
    ASSERT_EQ(result.term_signal, SIGKILL) << "the writer ended before it was killed";

    const std::string text = testing::read_file(mode.file(dir.path()));
    EXPECT_TRUE(text == old_text || text == new_text)
        << "damaged file of " << text.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, CrashSafety, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferntide
