#include "settings/settings.h"

#include <gtest/gtest.h>

#include <optional>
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
      {"\"+-9000\"", 8080},    {"\"-+9000\"", 8080}, {"\"0x10\"", 8080},   {"\"+\"", 8080},
  };
  for (const auto& [stored, port] : cases) {
    write_file(file(), std::string("{\"callback_port\": ") + stored + "}");
    EXPECT_EQ(stored_callback_port(), port) << stored;
  }
}

TEST_F(SettingsTest, ParallelConnectionsAreReadAsThePortIsAndKeptWithinOneToSixteen) {
  EXPECT_EQ(stored_parallel_connections(), DEFAULT_PARALLEL_CONNECTIONS);
  const std::pair<const char*, int> cases[] = {
      {"8", 8},      {"1", 1},        {"16", 16},        {"\" 12 \"", 12}, {"2.9", 2},
      {"true", 1},   {"0", 4},        {"17", 4},         {"-3", 4},        {"65535", 4},
      {"false", 4},  {"null", 4},     {"\"many\"", 4},  {"[2]", 4},       {"{}", 4},
      {"1e400", 4},  {"\"\"", 4},     {"18446744073709551615", 4},
  };
  for (const auto& [stored, count] : cases) {
    write_file(file(), std::string("{\"callback_port\": 9000, \"parallel_connections\": ") +
                           stored + "}");
    EXPECT_EQ(stored_parallel_connections(), count) << stored;
    EXPECT_EQ(stored_callback_port(), 9000) << stored;
  }
  // A damaged file reads as no settings at all.
  write_file(file(), "{\"parallel_connections\": 8");
  EXPECT_EQ(stored_parallel_connections(), DEFAULT_PARALLEL_CONNECTIONS);
  // Saving the other members carries it unchanged.
  write_file(file(), "{\"parallel_connections\": 6}");
  save_callback_port(9001);
  EXPECT_EQ(stored_parallel_connections(), 6);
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

// A file the connector reads its two members from, whatever the other members hold; a save
// carries those members as written (laid out in the file form), and keeps a file that is not
// a JSON object as settings.json.bak before replacing it.
TEST_F(SettingsTest, OddMembersAreCarriedAndUnreadableFilesKept) {
  Json deep = Json::array();
  for (int i = 1; i < 300; ++i) deep = Json::array({deep});
  const Json canonical = Json{{"client_id", "abc"}, {"deep", deep}, {"callback_port", 7000}};
  Json canonical_saved = canonical;
  canonical_saved["callback_port"] = 9000;
  const std::string deep_compact = std::string(300, '[') + std::string(300, ']');
  const std::string compact_deep_file = "{\"client_id\": " + deep_compact + ", \"deep\": {\"a\": " +
                                        deep_compact + "}, \"callback_port\": \"7000\"}";
  Json compact_deep_saved = Json::parse(compact_deep_file);
  compact_deep_saved["callback_port"] = 9000;
  const std::string fresh = "{\n  \"callback_port\": 9000\n}\n";

  struct Case {
    const char* what;
    std::string content;
    std::string client_id;
    int port;
    std::string saved;  // the whole file after save_callback_port(9000)
    bool kept;          // the old content is kept as settings.json.bak
  };
  const Case cases[] = {
      {"deep member in the file form comes back byte for byte", canonical.dump(2) + "\n", "abc",
       7000, canonical_saved.dump(2) + "\n", false},
      {"deep members, compact, one of them the client id", compact_deep_file, "", 7000,
       compact_deep_saved.dump(2) + "\n", false},
      {"lone surrogates in members, keys and the client id",
       R"({"note": "\ud800 and \uDFFF", "client_id": "ab\udc00", "\ud83c": 1, "callback_port": 7000})",
       "ab\uFFFD", 7000,
       "{\n  \"note\": \"\\ud800 and \\udfff\",\n  \"client_id\": \"ab\\udc00\",\n  \"\\ud83c\": 1,\n"
       "  \"callback_port\": 9000\n}\n",
       false},
      {"numbers no double holds exactly, as written",
       R"({"client_id": -123456789012345678901234567890, "huge": 1e400, "tiny": -1E-400, )"
       R"("long": 12345678901234567890123, "precise": 0.10000000000000000001, "callback_port": 1e400})",
       "-123456789012345678901234567890", 8080,
       "{\n  \"client_id\": -123456789012345678901234567890,\n  \"huge\": 1e400,\n"
       "  \"tiny\": -1E-400,\n  \"long\": 12345678901234567890123,\n"
       "  \"precise\": 0.10000000000000000001,\n  \"callback_port\": 9000\n}\n",
       false},
      {"every kind of value, escapes as written, non-ASCII escaped",
       "{\"s\":\"a\\/b \\u0041 \\u00E9 \xC3\xA9 \xF0\x9F\x8F\x97 \\n\\\"\",\"t\":true,\"f\":false,"
       "\"n\":null,\"o\":{ },\"a\":[ ],\"x\":{\"y\":[1,{\"z\":\"w\"}],\"e\":[]},"
       "\"callback_port\":7000,\"client_id\":\"abc\"}",
       "abc", 7000,
       "{\n"
       "  \"s\": \"a\\/b \\u0041 \\u00e9 \\u00e9 \\ud83c\\udfd7 \\n\\\"\",\n"
       "  \"t\": true,\n  \"f\": false,\n  \"n\": null,\n  \"o\": {},\n  \"a\": [],\n"
       "  \"x\": {\n    \"y\": [\n      1,\n      {\n        \"z\": \"w\"\n      }\n    ],\n"
       "    \"e\": []\n  },\n"
       "  \"callback_port\": 9000,\n  \"client_id\": \"abc\"\n}\n",
       false},
      {"a key written twice keeps its first place and its last value",
       R"({"a": 1, "client_id": "x", "a": [2], "client_id": "y"})", "y", 8080,
       "{\n  \"a\": [\n    2\n  ],\n  \"client_id\": \"y\",\n  \"callback_port\": 9000\n}\n", false},
      {"empty file: nothing to keep", "", "", 8080, fresh, false},
      {"array", "[1, 2]", "", 8080, fresh, true},
      {"cut short", "{\"client_id\": \"abc\",", "", 8080, fresh, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"client_id\": \"abc\"}", "", 8080, fresh, true},
      {"invalid UTF-8", "{\"client_id\": \"abc\", \"x\": \"\xff\"}", "", 8080, fresh, true},
      {"a number that is no JSON number", "{\"client_id\": \"abc\", \"x\": 01e999}", "", 8080, fresh,
       true},
  };
  const fs::path backup = fs::path(file()) += ".bak";
  const std::string kept_line = "The settings file " + file().string() +
                                " is not a JSON object; its old content is kept in " +
                                backup.string() + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(backup);
    write_file(file(), c.content);
    EXPECT_EQ(stored_client_id(), c.client_id);
    EXPECT_EQ(stored_callback_port(), c.port);
    EXPECT_FALSE(fs::exists(backup)) << "reading alone keeps nothing";

    ::testing::internal::CaptureStderr();
    save_callback_port(9000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.kept ? kept_line : "");
    EXPECT_EQ(read_file(file()), c.saved);
    EXPECT_EQ(stored_callback_port(), 9000);
    if (c.kept) {
      EXPECT_EQ(read_file(backup), c.content);
    } else {
      EXPECT_FALSE(fs::exists(backup));
    }

    // The file is settings now: the next save keeps nothing more.
    ::testing::internal::CaptureStderr();
    save_client_id("next");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (c.kept) {
      EXPECT_EQ(read_file(backup), c.content);
    }
  }
}

TEST_F(SettingsTest, AFileThatCannotBeReadIsNotReplaced) {
  fs::create_directories(file());
  EXPECT_EQ(stored_client_id(), "");
  EXPECT_THROW(save_client_id("abc"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(fs::path(file()) += ".bak"));
}

TEST_F(SettingsTest, UnusableConfigDirectoryFailsLoudly) {
  write_file(dirs.config_home(), "a file where a directory belongs");
  EXPECT_THROW(config_root(), fs::filesystem_error);
  EXPECT_THROW(stored_client_id(), fs::filesystem_error);
}

TEST_F(SettingsTest, BrowsePlacesAreReadTolerantlyAndKeptPerMode) {
  const Json good = {{"hub_id", "b.hub"}, {"project_id", "b.p"}, {"folder_ids", {"urn:f1", "urn:f2"}}};
  struct Case {
    const char* what;
    Json places;
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {"a place", {{"model", good}}, good},
      {"no folders member: the project's top", {{"model", {{"hub_id", "h"}, {"project_id", "p"}}}},
       Json{{"hub_id", "h"}, {"project_id", "p"}, {"folder_ids", Json::array()}}},
      {"another mode's place only", {{"ifcfed", good}}, std::nullopt},
      {"not an object", Json::array({good}), std::nullopt},
      {"the place not an object", {{"model", "b.hub"}}, std::nullopt},
      {"a number for an id", {{"model", {{"hub_id", 7}, {"project_id", "p"}}}}, std::nullopt},
      {"an empty id", {{"model", {{"hub_id", ""}, {"project_id", "p"}}}}, std::nullopt},
      {"folders not an array", {{"model", {{"hub_id", "h"}, {"project_id", "p"}, {"folder_ids", "f"}}}},
       std::nullopt},
      {"a folder id not text", {{"model", {{"hub_id", "h"}, {"project_id", "p"}, {"folder_ids", {1}}}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(browse_place_from(&c.places, "model"), c.expected);
  }
  EXPECT_EQ(browse_place_from(nullptr, "model"), std::nullopt);

  // Saved beside the other settings and the other modes' places, read back from the file.
  write_file(file(), "{\n  \"client_id\": \"kept\",\n  \"browse_places\": {\"future\": 1}\n}\n");
  save_browse_place("model", good);
  save_browse_place("destination", {{"hub_id", "h"}, {"project_id", "p"}, {"folder_ids", Json::array()}});
  EXPECT_EQ(stored_browse_place("model"), good);
  EXPECT_EQ(stored_browse_place("destination")->at("project_id"), "p");
  EXPECT_EQ(stored_browse_place("ifcfed"), std::nullopt);
  EXPECT_EQ(stored_client_id(), "kept");
  EXPECT_EQ(read_settings().at("browse_places").at("future"), 1);
  // A file that is no JSON reads as no place.
  write_file(file(), "{ not json");
  EXPECT_EQ(stored_browse_place("model"), std::nullopt);
}

}  // namespace
}  // namespace ferntide::settings
