// Token record text and stamps, PKCE values, and the token stores: Secret Service, memory, none.
#include "autodesk/token_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "autodesk/credential_store.h"
#include "common/digest.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kNoKeyringMessage =
    "No secure keyring backend is available. On macOS, use Keychain; on Windows, use Credential "
    "Manager; on Linux, install a Secret Service backend such as gnome-keyring or KWallet.";

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return UtcTime(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}

TEST(Pkce, ChallengeIsTheS256ValueOfRfc7636) {
  EXPECT_EQ(generate_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAreFreshAndChallengesHaveTheirLength) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string verifier = generate_code_verifier();
    const std::string challenge = generate_code_challenge(verifier);
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of(alphabet), std::string::npos) << verifier;
    EXPECT_EQ(challenge.find_first_not_of(alphabet), std::string::npos) << challenge;
    seen.insert(verifier);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Stamps, AreWrittenWithMicrosecondsOnlyWhenNotZero) {
  EXPECT_EQ(format_utc_stamp(at(2025, 3, 14, 9, 26, 53, 589793)),
            "2025-03-14T09:26:53.589793+00:00");
  EXPECT_EQ(format_utc_stamp(at(2025, 3, 14, 9, 26, 53)), "2025-03-14T09:26:53+00:00");
  EXPECT_EQ(format_utc_stamp(at(2025, 1, 2, 3, 4, 5, 6)), "2025-01-02T03:04:05.000006+00:00");
  EXPECT_EQ(format_utc_stamp(at(812, 1, 2, 0, 0, 0)), "0812-01-02T00:00:00+00:00");
}

TEST(Stamps, ParseBothWrittenFormsAndHonourAnyOffset) {
  const std::pair<const char*, UtcTime> cases[] = {
      {"2025-03-14T09:26:53.589793+00:00", at(2025, 3, 14, 9, 26, 53, 589793)},
      {"2025-03-14T09:26:53+00:00", at(2025, 3, 14, 9, 26, 53)},
      {"2025-03-14T11:26:53+02:00", at(2025, 3, 14, 9, 26, 53)},
      {"2025-03-14T03:56:53.5-05:30", at(2025, 3, 14, 9, 26, 53, 500000)},
      {"2025-03-14T09:26:53Z", at(2025, 3, 14, 9, 26, 53)},
      {"2025-03-14 09:26:53.1234567+0000", at(2025, 3, 14, 9, 26, 53, 123456)},
      {"2025-03-14T09:26:53.00000099999999999999999999+00:00", at(2025, 3, 14, 9, 26, 53)},
      {"2025-01-01T00:30:00+01:00", at(2024, 12, 31, 23, 30, 0)},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_utc_stamp(text), expected) << text;
  }
  StoredToken token{"c", "a", "r", "2025-03-14T09:26:53+00:00", "2025-03-14T11:26:53.000001+02:00",
                    "s"};
  EXPECT_EQ(token.access_token_expires_at(), at(2025, 3, 14, 9, 26, 53));
  EXPECT_EQ(token.refresh_token_expires_at(), at(2025, 3, 14, 9, 26, 53, 1));
}

TEST(Stamps, WithoutAnOffsetOrMalformedFailWithoutRpcError) {
  const char* bad[] = {"2025-03-14T09:26:53",
                       "2025-03-14T09:26:53.5",
                       "2025-13-01T00:00:00Z",
                       "2025-02-30T00:00:00Z",
                       "2025-03-14T24:00:00Z",
                       "2025-03-14",
                       "yesterday",
                       "",
                       "2025-03-14T09:26:53+0",
                       "2025-03-14T09:26:53Zx",
                       "2025-03-14T09:26:53.+00:00",
                       "2025-+3-14T09:26:53Z",
                       "2025-03-14T09:26:53+-1:00"};
  for (const char* text : bad) {
    try {
      parse_utc_stamp(text);
      ADD_FAILURE() << "parsed " << text;
    } catch (const RpcError&) {
      ADD_FAILURE() << "RpcError for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("Unreadable time stamp"));
    }
  }
}

TEST(RecordText, IsOneLineWithSpacesAfterSeparatorsAndAsciiEscapes) {
  const StoredToken token{"client",
                          "acc\xC3\xA9ss",
                          "ref\"resh",
                          "2025-03-14T09:26:53+00:00",
                          "2025-03-29T09:26:53.5+00:00",
                          "data:read data:write data:create"};
  EXPECT_EQ(dump_record_text(token.to_json()),
            "{\"client_id\": \"client\", \"access_token\": \"acc\\u00e9ss\", "
            "\"refresh_token\": \"ref\\\"resh\", "
            "\"access_token_expires_at_utc\": \"2025-03-14T09:26:53+00:00\", "
            "\"refresh_token_expires_at_utc\": \"2025-03-29T09:26:53.5+00:00\", "
            "\"scope\": \"data:read data:write data:create\"}");
  EXPECT_EQ(dump_record_text(Json::parse(R"({"a": [1, {"b": null}], "c": {}, "d": []})")),
            R"({"a": [1, {"b": null}], "c": {}, "d": []})");
}

TEST(RecordText, ReadsBackOnlyWithExactlyTheSixStringMembers) {
  const StoredToken token{"c", "a", "r", "x", "y", "s"};
  const StoredToken back = StoredToken::from_json(token.to_json());
  EXPECT_EQ(back.client_id, "c");
  EXPECT_EQ(back.refresh_token_expires_at_utc, "y");
  EXPECT_EQ(back.scope, "s");

  Json extra = token.to_json();
  extra["seventh"] = "x";
  Json missing = token.to_json();
  missing.erase("scope");
  Json not_string = token.to_json();
  not_string["access_token"] = 5;
  const std::pair<Json, const char*> bad[] = {
      {extra, "unexpected member 'seventh'"},
      {missing, "lacks the member 'scope'"},
      {not_string, "'access_token' is not a string"},
      {Json::array({1}), "not a JSON object"},
  };
  for (const auto& [value, expected] : bad) {
    try {
      StoredToken::from_json(value);
      ADD_FAILURE() << value.dump();
    } catch (const RpcError&) {
      ADD_FAILURE() << "RpcError for " << value.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(expected));
    }
  }
}

// The store against the Secret Service that scripts/with-test-services provides. Each test uses
// its own user name, since test processes run in parallel against the one keyring.
class KeyringStoreTest : public ::testing::Test {
 protected:
  KeyringStoreTest() : store_("ferntide-autodesk", "test-" + base64url(secure_random_bytes(9))) {}
  ~KeyringStoreTest() override {
    try {
      store_.delete_entry();
    } catch (...) {
    }
  }
  KeyringTokenStore store_;
};

TEST_F(KeyringStoreTest, MissingEntryLoadsAsNoneAndDeletesSilently) {
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_NO_THROW(store_.delete_entry());
  EXPECT_FALSE(credential_store::erase(store_.service_name, store_.username));
}

TEST_F(KeyringStoreTest, SavedRecordLoadsBackInFieldOrderWithNonAsciiIntact) {
  const StoredToken token{store_.username,
                          "t\xC3\xB6ken\xE2\x82\xAC",
                          "refresh",
                          "2025-03-14T09:26:53+00:00",
                          "2025-03-29T09:26:53.5+00:00",
                          "data:read data:write data:create"};
  store_.save(token.to_json());
  // What the keyring holds is the one-line text with escapes.
  const auto text = credential_store::read(store_.service_name, store_.username);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, dump_record_text(token.to_json()));
  EXPECT_THAT(*text, HasSubstr("t\\u00f6ken\\u20ac"));

  const auto loaded = store_.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, token.to_json());
  std::vector<std::string> keys;
  for (const auto& [key, value] : loaded->items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("client_id", "access_token", "refresh_token",
                                           "access_token_expires_at_utc",
                                           "refresh_token_expires_at_utc", "scope"));

  // Saving replaces; deleting removes; another user name is a different entry.
  store_.save(Json{{"a", "b"}});
  EXPECT_EQ(*store_.load(), (Json{{"a", "b"}}));
  KeyringTokenStore other(store_.service_name, store_.username + "-other");
  EXPECT_EQ(other.load(), std::nullopt);
  store_.delete_entry();
  EXPECT_EQ(store_.load(), std::nullopt);
}

TEST_F(KeyringStoreTest, EmptyTextIsNoRecordAndBadJsonFailsWithoutEchoingIt) {
  credential_store::write(store_.service_name, store_.username, "");
  EXPECT_EQ(store_.load(), std::nullopt);
  credential_store::write(store_.service_name, store_.username, "{\"access_token\": secret-xyz");
  try {
    store_.load();
    FAIL() << "expected a failure";
  } catch (const RpcError&) {
    FAIL() << "bad JSON must not be an RpcError";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("not valid JSON"));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret-xyz")));
  }
}

// Another connector process changing the entry: FERNTIDE_TEST_ENTRY_USER names the entry,
// FERNTIDE_TEST_ENTRY_TEXT (when set) is written into it, otherwise it is erased.
TEST(DISABLED_OtherProcessChild, ChangesTheEntry) {
  const char* user = std::getenv("FERNTIDE_TEST_ENTRY_USER");
  ASSERT_NE(user, nullptr);
  if (const char* text = std::getenv("FERNTIDE_TEST_ENTRY_TEXT")) {
    credential_store::write("ferntide-autodesk", user, text);
  } else {
    EXPECT_TRUE(credential_store::erase("ferntide-autodesk", user));
  }
}

// Reads of one entry are served from the item found by the previous read; whatever another
// process did to the entry in between must still be what the next read sees.
TEST_F(KeyringStoreTest, ReadsSeeWhatAnotherProcessDidToTheEntry) {
  struct Step {
    std::optional<std::string> text;  // nullopt: erase
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<std::string> expected;
  } cases[] = {
      {"replaced", {{"record B"}}, "record B"},
      {"removed", {{std::nullopt}}, std::nullopt},
      {"removed and stored again", {{std::nullopt}, {"record C"}}, "record C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    credential_store::write(store_.service_name, store_.username, "record A");
    ASSERT_EQ(credential_store::read(store_.service_name, store_.username), "record A");
    for (const Step& step : c.steps) {
      const auto result = testing::run_process(
          {std::filesystem::read_symlink("/proc/self/exe").string(),
           "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_OtherProcessChild.*"},
          "", {{"FERNTIDE_TEST_ENTRY_USER", store_.username}, {"FERNTIDE_TEST_ENTRY_TEXT", step.text}});
      ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    }
    EXPECT_EQ(credential_store::read(store_.service_name, store_.username), c.expected);
    // And again, from whatever the read before found.
    EXPECT_EQ(credential_store::read(store_.service_name, store_.username), c.expected);
  }
}

// Each of the three operations fails with the "no keyring" error, and nothing else does.
void expect_no_keyring_from_every_operation(const TokenStore& store) {
  int failures = 0;
  auto expect_no_keyring = [&](const std::function<void()>& operation) {
    try {
      operation();
      ADD_FAILURE() << "operation succeeded";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, -32603);
      EXPECT_EQ(e.message, kNoKeyringMessage);
      ++failures;
    }
  };
  expect_no_keyring([&] { store.load(); });
  expect_no_keyring([&] { store.save(Json{{"a", "b"}}); });
  expect_no_keyring([&] { store.delete_entry(); });
  EXPECT_EQ(failures, 3);
}

// Runs in a child process without a usable Secret Service (see NoBackend below).
TEST(DISABLED_NoBackendChild, EveryOperationFailsWithTheNoKeyringError) {
  expect_no_keyring_from_every_operation(
      KeyringTokenStore("ferntide-autodesk", "no-backend-client"));
}

// The store of a build without a credential store fails the same way, and its lock holds
// nothing, so that a sign-in reaches the store's own failure.
TEST(NullTokenStore, EveryOperationFailsWithTheNoKeyringError) {
  NullTokenStore store;
  expect_no_keyring_from_every_operation(store);
  EXPECT_NE(store.lock(seconds(0)), nullptr);
}

TEST(MemoryTokenStore, KeepsTheRecordAsTheCredentialStoreTextWouldBe) {
  MemoryTokenStore store;
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_NO_THROW(store.delete_entry());

  const Json record = {{"client_id", "c"}, {"access_token", "t\xC3\xB6ken"}};
  store.save(record);
  EXPECT_EQ(store.text(), dump_record_text(record));
  EXPECT_EQ(*store.load(), record);
  store.delete_entry();
  EXPECT_EQ(store.text(), std::nullopt);

  store.set_text("");
  EXPECT_EQ(store.load(), std::nullopt);
  store.set_text("{\"access_token\": secret-xyz");
  try {
    store.load();
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("not valid JSON"));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret-xyz")));
  }
}

// Its lock is exclusive among the threads of the process: a second holder waits, in vain while
// the first keeps it, and gets it once the first lets go.
TEST(MemoryTokenStore, LockIsExclusiveUntilReleased) {
  MemoryTokenStore store;
  // Taken and let go on one thread each, as a mutex wants.
  auto taken_elsewhere = [&store](steady_clock::duration wait) {
    bool taken = false;
    std::thread([&] { taken = store.lock(wait) != nullptr; }).join();
    return taken;
  };
  auto first = store.lock(seconds(0));
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(taken_elsewhere(milliseconds(50)));
  first.reset();
  EXPECT_TRUE(taken_elsewhere(seconds(0)));
}

testing::ProcessResult run_no_backend_child(const testing::EnvChanges& env) {
  return testing::run_process(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=DISABLED_NoBackendChild.*"},
      "", env);
}

TEST(NoBackend, WithoutASessionBus) {
  const auto result =
      run_no_backend_child({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("[  PASSED  ] 1 test"));
}

TEST(NoBackend, OnABusWithoutASecretServiceProvider) {
  // A private bus with no service directories: nothing can be activated on it.
  testing::TempDir dir;
  const auto config = dir.path() / "bus.conf";
  testing::write_file(config,
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                      "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:dir=" +
                          dir.path().string() +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  testing::ChildProcess bus(
      {"dbus-daemon", "--nofork", "--print-address", "--config-file=" + config.string()});
  const auto address = bus.read_line();
  ASSERT_TRUE(address) << bus.err();
  const auto result = run_no_backend_child({{"DBUS_SESSION_BUS_ADDRESS", *address}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("[  PASSED  ] 1 test"));
}

// Runs in a child process whose Secret Service has no usable collection (see below).
TEST(DISABLED_NoCollectionChild, LookupFindsNothingAndStoreFailsAsAStoreError) {
  KeyringTokenStore store("ferntide-autodesk", "no-collection-client");
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_NO_THROW(store.delete_entry());
  try {
    store.save(Json{{"access_token", "secret-value"}});
    ADD_FAILURE() << "stored without a collection";
  } catch (const RpcError& e) {
    ADD_FAILURE() << "reported as no backend: " << e.message;
  } catch (const credential_store::StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Secret Service store failed"));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret-value")));
  }
}

// A Secret Service that runs but was never unlocked has no default collection: that is a
// failure of the store, not the absence of one.
TEST(NoBackend, AServiceWithoutACollectionIsAnotherFailure) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data");
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  const std::string script =
      "XDG_DATA_HOME=\"$1/data\" XDG_RUNTIME_DIR=\"$1/run\" "
      "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1\n"
      "for i in $(seq 1 200); do\n"
      "  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true && break\n"
      "  sleep 0.05\n"
      "done\n"
      "\"$2\" --gtest_also_run_disabled_tests --gtest_filter='DISABLED_NoCollectionChild.*'\n"
      "status=$?\n"
      "pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets "
      "| tr -dc 0-9)\n"
      "[ -n \"$pid\" ] && kill \"$pid\"\n"
      "exit $status\n";
  const auto result = testing::run_process(
      {"dbus-run-session", "--", "bash", "-c", script, "child", dir.path().string(),
       std::filesystem::read_symlink("/proc/self/exe").string()},
      "", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace ferntide
