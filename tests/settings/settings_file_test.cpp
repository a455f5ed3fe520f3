// The settings file as a file of the user's desktop: a link into a dotfiles repository stays a
// link, the mode the user gave it stays, a new file is private, and the temporary files of
// killed saves do not pile up beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <ostream>
#include <string>

#include "settings/settings.h"
#include "support/test_env.h"

namespace ferntide::settings {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedUserDirs;
using testing::read_file;
using testing::write_file;

constexpr const char* kOld = "{\n  \"client_id\": \"old\"\n}\n";
constexpr const char* kNew = "{\n  \"client_id\": \"new\"\n}\n";

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

fs::perms octal(unsigned mode) { return static_cast<fs::perms>(mode); }

struct LinkCase {
  const char* name;
  // Prepares settings.json at `file` in the temp tree `home`; gives the file that a save must
  // write, or nothing when the save must fail and leave everything as it was.
  std::function<fs::path(const fs::path& file, const fs::path& home)> prepare;
  unsigned mode;  // of the written file afterwards
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

fs::path plain_file(const fs::path& file, unsigned mode) {
  write_file(file, kOld);
  fs::permissions(file, octal(mode));
  return file;
}

const LinkCase kLinkCases[] = {
    {"NewFileIsPrivate", [](const fs::path& file, const fs::path&) { return file; }, 0600},
    {"PrivateFileStaysPrivate",
     [](const fs::path& file, const fs::path&) { return plain_file(file, 0600); }, 0600},
    {"GroupReadableFileStaysSo",
     [](const fs::path& file, const fs::path&) { return plain_file(file, 0640); }, 0640},
    {"RelativeLinkIntoDotfiles",
     [](const fs::path& file, const fs::path& home) {
       const fs::path target = plain_file(home / "dotfiles" / "ferntide" / "settings.json", 0644);
       fs::create_symlink(fs::relative(target, file.parent_path()), file);
       return target;
     },
     0644},
    {"ChainOfAbsoluteLinks",
     [](const fs::path& file, const fs::path& home) {
       const fs::path target = plain_file(home / "repo" / "settings.json", 0600);
       fs::create_symlink(target, home / "stow-link");
       fs::create_symlink(home / "stow-link", file);
       return target;
     },
     0600},
    {"DanglingLinkCreatesItsTarget",
     [](const fs::path& file, const fs::path& home) {
       fs::create_directories(home / "dotfiles");
       fs::create_symlink(home / "dotfiles" / "settings.json", file);
       return home / "dotfiles" / "settings.json";
     },
     0600},
    {"DanglingLinkIntoAMissingDirectoryFails",
     [](const fs::path& file, const fs::path& home) {
       fs::create_symlink(home / "gone" / "settings.json", file);
       return fs::path();
     },
     0},
};

class SettingsFileTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  fs::path file() const { return config_root() / "settings.json"; }
  IsolatedUserDirs dirs;
};

TEST_P(SettingsFileTest, SaveWritesThroughLinksAndKeepsTheMode) {
  const LinkCase& c = GetParam();
  const fs::path path = file();
  const fs::path written = c.prepare(path, dirs.home());
  const bool was_link = fs::is_symlink(path);
  const std::string link_target = was_link ? fs::read_symlink(path).string() : "";

  if (written.empty()) {
    EXPECT_THROW(save_client_id("new"), fs::filesystem_error);
  } else {
    save_client_id("new");
    EXPECT_EQ(read_file(written), kNew);
    EXPECT_EQ(mode_of(written), octal(c.mode));
    EXPECT_EQ(stored_client_id(), "new");
  }
  // A link stays the same link; nothing else appears beside it or beside its target.
  EXPECT_EQ(fs::is_symlink(path), was_link);
  if (was_link) {
    EXPECT_EQ(fs::read_symlink(path).string(), link_target);
  }
  for (const fs::path& dir : {path.parent_path(), written.parent_path()}) {
    if (dir.empty()) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, SettingsFileTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DirectoryCase {
  const char* name;
  int config_home_mode;  // of XDG_CONFIG_HOME before, or -1 when it does not exist yet
  int root_mode;         // of ferntide-autodesk in it before, or -1
  unsigned config_home_after;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

const DirectoryCase kDirectoryCases[] = {
    {"FreshUserGetsPrivateDirectories", -1, -1, 0700},
    {"ExistingConfigHomeKeepsItsMode", 0755, -1, 0755},
    {"LooseRootOfAnEarlierVersionIsTightened", 0751, 0755, 0751},
};

class ConfigDirectoryTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(ConfigDirectoryTest, ConnectorDirectoriesArePrivateAndTheUsersKeepTheirMode) {
  const DirectoryCase& c = GetParam();
  IsolatedUserDirs dirs;
  // Below the home directory, so that the temp directory's own mode plays no part.
  const fs::path config_home = dirs.home() / "xdg" / "config";
  dirs.env().set("XDG_CONFIG_HOME", config_home.string());
  fs::create_directories(dirs.home());
  if (c.config_home_mode >= 0) {
    fs::create_directories(config_home);
    fs::permissions(config_home, octal(c.config_home_mode));
    fs::permissions(config_home.parent_path(), octal(0755));
  }
  if (c.root_mode >= 0) {
    fs::create_directory(config_home / "ferntide-autodesk");
    fs::permissions(config_home / "ferntide-autodesk", octal(c.root_mode));
  }
  save_callback_port(9000);

  EXPECT_EQ(mode_of(config_home / "ferntide-autodesk"), octal(0700));
  EXPECT_EQ(mode_of(config_home / "ferntide-autodesk" / "settings.json"), octal(0600));
  EXPECT_EQ(mode_of(config_home), octal(c.config_home_after));
  EXPECT_EQ(mode_of(config_home.parent_path()), octal(c.config_home_mode >= 0 ? 0755 : 0700));
  EXPECT_EQ(stored_callback_port(), 9000);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfigDirectoryTest, ::testing::ValuesIn(kDirectoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

void make_old(const fs::path& path) {
  const timeval two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimes(path.c_str(), two_hours_ago), 0) << path;
}

TEST(SettingsLeftovers, SaveRemovesWhatKilledSavesLeftBesideTheFileAndNothingElse) {
  IsolatedUserDirs dirs;
  // The file lives in a dotfiles directory that holds other things of the user.
  const fs::path dotfiles = dirs.home() / "dotfiles";
  write_file(dotfiles / "settings.json", kOld);
  fs::create_directories(config_root());
  fs::create_symlink(dotfiles / "settings.json", config_root() / "settings.json");

  struct Leftover {
    const char* name;
    bool old;
    bool removed;
  };
  const Leftover cases[] = {
      {".settings.json.0123456789abcdef.part", true, true},
      {".settings.json.fedcba9876543210.part", false, false},  // a save in progress elsewhere
      {".settings.json.part", true, false},
      {"settings.json.0123456789abcdef.part", true, false},
      {".settings.json.0123456789ABCDEF.part", true, false},
      {".settings.json.0123456789abcdef.part~", true, false},
      {".vimrc.0123456789abcdef.part", true, false},  // not the settings' own
  };
  for (const Leftover& c : cases) {
    write_file(dotfiles / c.name, "partial");
    if (c.old) make_old(dotfiles / c.name);
  }
  save_client_id("new");
  EXPECT_EQ(read_file(dotfiles / "settings.json"), kNew);
  for (const Leftover& c : cases) {
    EXPECT_EQ(fs::exists(dotfiles / c.name), !c.removed) << c.name;
  }
}

}  // namespace
}  // namespace ferntide::settings
