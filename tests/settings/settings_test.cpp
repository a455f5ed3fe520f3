#include "settings/settings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_env.h"

namespace ferntide::settings {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedUserDirs;
using testing::read_file;
using testing::write_file;

class SettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dirs.config_home() / "ferntide-autodesk" / "settings.json"; }
  IsolatedUserDirs dirs;
};

TEST_F(SettingsTest, NothingStoredGivesDefaultsAndCreatesOnlyTheDirectory) {
  EXPECT_EQ(load_client_id(), "");
  EXPECT_EQ(stored_callback_port(), DEFAULT_CALLBACK_PORT);
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, EnvironmentOverridesTheStoredClientId) {
  write_file(file(), "{\n  \"client_id\": \"  stored  \"\n}\n");
  EXPECT_EQ(stored_client_id(), "stored");
  dirs.env().set("APS_CLIENT_ID", " \tfrom-env \u3000");
  EXPECT_EQ(env_client_id(), "from-env");
  // The environment wins without the file being read: a broken file must not matter.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(load_client_id(), "from-env");
  fs::remove(file());
  write_file(file(), "{\n  \"client_id\": \"stored\"\n}\n");
  dirs.env().set("APS_CLIENT_ID", "   ");
  EXPECT_EQ(load_client_id(), "stored");
}

TEST_F(SettingsTest, StoredClientIdFromIntegerAndOtherKinds) {
  write_file(file(), R"({"client_id": -42})");
  EXPECT_EQ(stored_client_id(), "-42");
  write_file(file(), R"({"client_id": null})");
  EXPECT_EQ(stored_client_id(), "");
}

TEST_F(SettingsTest, CallbackPortConversionTable) {
  const std::pair<const char*, int> cases[] = {
      {"9000", 9000},        {"\"9000\"", 9000},   {"\" 9000 \"", 9000}, {"\"+9000\"", 9000},
      {"\"9000.5\"", 8080},  {"\"abc\"", 8080},    {"\"\"", 8080},       {"9000.9", 9000},
      {"-0.5", 8080},        {"0", 8080},          {"-1", 8080},         {"65536", 8080},
      {"1", 1},              {"65535", 65535},     {"true", 1},          {"false", 8080},
      {"null", 8080},        {"[9000]", 8080},     {"{}", 8080},         {"1e400", 8080},
      {"\"99999999999999999999\"", 8080},          {"18446744073709551615", 8080},
  };
  for (const auto& [stored, port] : cases) {
    write_file(file(), std::string("{\"callback_port\": ") + stored + "}");
    EXPECT_EQ(stored_callback_port(), port) << stored;
  }
}

TEST_F(SettingsTest, AnOverflowingNumberSpoilsOnlyItsOwnMember) {
  write_file(file(), R"({"client_id": "abc", "callback_port": 1e400, "other": -1e999})");
  EXPECT_EQ(stored_client_id(), "abc");
  EXPECT_EQ(stored_callback_port(), 8080);
  save_callback_port(9000);
  EXPECT_EQ(stored_client_id(), "abc");
}

TEST_F(SettingsTest, DamagedFilesReadAsEmptySettings) {
  const std::string damaged[] = {
      "[1, 2]", "not json", "\"text\"", "42", "", "{\"client_id\": \"abc\"",
      "\xEF\xBB\xBF{\"client_id\": \"abc\"}", "{\"client_id\": \"a\xff\"}",
      std::string(100000, '[')};
  for (const auto& content : damaged) {
    write_file(file(), content);
    EXPECT_EQ(stored_client_id(), "") << content.substr(0, 40);
    EXPECT_EQ(stored_callback_port(), 8080);
  }
  save_client_id("fresh");
  EXPECT_EQ(read_file(file()), "{\n  \"client_id\": \"fresh\"\n}\n");
}

TEST_F(SettingsTest, SavesKeepOrderAndUnknownMembersAndEscapeNonAscii) {
  write_file(file(),
             "{\"client_id\": \"a\", \"extra\": {\"nested\": [1, {}], \"e\": []}, \"x\": \"\\u00e9\"}");
  save_callback_port(9001);
  save_client_id("  caf\u00e9 \U0001F3D7 ");
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"client_id\": \"caf\\u00e9 \\ud83c\\udfd7\",\n"
            "  \"extra\": {\n"
            "    \"nested\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"x\": \"\\u00e9\",\n"
            "  \"callback_port\": 9001\n"
            "}\n");
  EXPECT_EQ(stored_client_id(), "caf\u00e9 \U0001F3D7");
  EXPECT_EQ(stored_callback_port(), 9001);
}

TEST_F(SettingsTest, FreshFileHoldsPortThenClientId) {
  save_callback_port(8081);
  save_client_id("   ");
  EXPECT_EQ(read_file(file()), "{\n  \"callback_port\": 8081,\n  \"client_id\": \"\"\n}\n");
}

TEST_F(SettingsTest, PortRangeIsCheckedBeforeAnyFileAccess) {
  write_file(file(), "{\"callback_port\": 7000}");
  for (std::int64_t bad : {0LL, -1LL, 65536LL, 70000LL}) {
    try {
      save_callback_port(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Callback port must be between 1 and 65535.");
    }
  }
  EXPECT_EQ(read_file(file()), "{\"callback_port\": 7000}");
  save_callback_port(1);
  EXPECT_EQ(stored_callback_port(), 1);
  save_callback_port(65535);
  EXPECT_EQ(stored_callback_port(), 65535);
}

TEST_F(SettingsTest, SaveReplacesTheFileWithoutLeavingTemporaries) {
  save_client_id("one");
  save_client_id("two");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(stored_client_id(), "two");
}

TEST_F(SettingsTest, UnusableConfigDirectoryFailsLoudly) {
  write_file(dirs.config_home(), "a file where a directory belongs");
  EXPECT_THROW(config_root(), fs::filesystem_error);
  EXPECT_THROW(stored_client_id(), fs::filesystem_error);
}

}  // namespace
}  // namespace ferntide::settings
