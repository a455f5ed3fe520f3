// Transfers that survive the connector's death: kill -9 of the built connector in the middle of
// a pull, then the same request again from a new process; and two connectors at one partial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "connector_under_test.h"

namespace ferntide {
namespace {

using namespace reliability;
using Span = std::pair<std::int64_t, std::int64_t>;  // first, one past the last

// The byte ranges a partial's record lists; none while there is no record.
std::vector<Span> recorded(const fs::path& destination) {
  std::vector<Span> spans;
  std::error_code ec;
  if (!fs::exists(resumable_record(destination), ec)) return spans;
  try {
    const Json record = Json::parse(testing::read_file(resumable_record(destination)));
    for (const Json& r : record.at("ranges")) spans.emplace_back(r[0], r[1]);
  } catch (const std::exception&) {
  }
  return spans;
}

std::int64_t bytes_of(const std::vector<Span>& spans) {
  std::int64_t total = 0;
  for (const auto& [first, end] : spans) total += end - first;
  return total;
}

// The byte ranges that the signed transfers asked for (a whole body: the object).
std::vector<Span> asked(const std::vector<Json>& transfers) {
  std::vector<Span> spans;
  for (const Json& r : transfers) {
    const std::string range = r["headers"].value("range", "");
    if (range.empty()) {
      spans.emplace_back(0, kBigSize);
      continue;
    }
    const auto dash = range.find('-');
    spans.emplace_back(std::stoll(range.substr(6, dash - 6)),
                       std::stoll(range.substr(dash + 1)) + 1);
  }
  return spans;
}

class ResumeAfterKill : public ConnectorUnderTest {
 protected:
  // A whole pull of the big model: its path and bytes; then the cached copy goes again.
  std::pair<fs::path, std::string> reference() {
    const Json whole = call("pull_models", Json::array({model("urn:r:big")}));
    EXPECT_TRUE(whole["result"][0].is_object()) << whole;
    const fs::path path = whole["result"][0]["path"].get<std::string>();
    std::string bytes = testing::read_file(path);
    fs::remove(path);
    process_->stop();
    return {path, std::move(bytes)};
  }

  void send_pull(testing::ChildProcess& process) {
    process.write(Json{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "pull_models"},
                       {"params", Json::array({model("urn:r:big")})}}
                      .dump() +
                  "\n");
  }

  // Waits until the partial's record lists at least `bytes`; false when the time runs out.
  static bool wait_for_recorded(const fs::path& destination, std::int64_t bytes) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bytes_of(recorded(destination)) < bytes) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(ResumeAfterKill, APullKilledHalfwayFetchesOnlyTheMissingRangesNextTime) {
  const auto [path, bytes] = reference();
  // 256 KiB/s: the 2 MiB body takes eight seconds, so the kill lands in it.
  emulator_.set_config({{"signed_transfer_rate", 256 * 1024}});
  start();
  send_pull(*process_);
  ASSERT_TRUE(wait_for_recorded(path, kBigSize / 4)) << process_->err();
  process_->stop(SIGKILL);
  const std::vector<Span> kept = recorded(path);
  ASSERT_FALSE(fs::exists(path)) << "the kill came after the download";

  emulator_.set_config({{"signed_transfer_rate", 0}});
  emulator_.clear_requests();
  start();
  const Json again = call("pull_models", Json::array({model("urn:r:big")}));
  ASSERT_TRUE(again["result"][0].is_object()) << again;
  EXPECT_EQ(testing::read_file(path), bytes);
  // What the record kept was not asked for again, and the rest once.
  const std::vector<Span> fetched = asked(emulator_.requests_to("/__signed/download/", "GET"));
  for (const auto& [first, end] : fetched) {
    for (const auto& [kept_first, kept_end] : kept) {
      EXPECT_TRUE(end <= kept_first || first >= kept_end)
          << "asked again for bytes " << first << "-" << end;
    }
  }
  EXPECT_EQ(bytes_of(fetched), kBigSize - bytes_of(kept));
  EXPECT_FALSE(fs::exists(resumable_sibling(path)));
  EXPECT_FALSE(fs::exists(resumable_record(path)));
}

TEST_F(ResumeAfterKill, ASecondConnectorDoesNotWriteThePartialThatTheFirstHolds) {
  const auto [path, bytes] = reference();
  emulator_.set_config({{"signed_transfer_rate", 128 * 1024}});
  start();
  send_pull(*process_);
  ASSERT_TRUE(wait_for_recorded(path, 1)) << process_->err();

  // A second viewer window's connector pulls the same version meanwhile.
  testing::ChildProcess second({connector()}, process_env());
  send_pull(second);
  const auto second_answer = second.read_line(std::chrono::seconds(90));
  ASSERT_TRUE(second_answer) << second.err();
  EXPECT_TRUE(Json::parse(*second_answer)["result"][0].is_object()) << *second_answer;
  EXPECT_THAT(second.err(), ::testing::HasSubstr("Another connector is downloading into"));

  const auto first_answer = process_->read_line(std::chrono::seconds(90));
  ASSERT_TRUE(first_answer) << process_->err();
  EXPECT_TRUE(Json::parse(*first_answer)["result"][0].is_object()) << *first_answer;
  EXPECT_EQ(testing::read_file(path), bytes);
  EXPECT_FALSE(fs::exists(resumable_sibling(path)));
  EXPECT_FALSE(fs::exists(resumable_record(path)));
}

// ---------------------------------------------------------------------------------------------
// Pushes: a 4-part file (three parts of 5 MiB and one of 3 MiB) pushed as a new version of
// small.ifc; the push is killed at a point that a held request fixes.

constexpr std::int64_t kPartSize = 5 * 1048576;
constexpr std::int64_t kPushSize = 3 * kPartSize + 3 * 1048576;
constexpr int kParts = 4;

// The bytes of a pushed file: different in every part and every `salt`.
std::string push_bytes(int salt) {
  std::string bytes(static_cast<std::size_t>(kPushSize), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 31 + i / 4099 + static_cast<std::size_t>(salt) * 7) & 0xff);
  }
  return bytes;
}

class PushResume : public ResumeAfterKill {
 protected:
  PushResume() {
    local_ = seed_dir_.path() / "upload" / "small.ifc";
    fs::create_directories(local_.parent_path());
    testing::write_file(local_, push_bytes(1));
  }

  Json request() const {
    return {{"path", local_.string()},
            {"source",
             {{"connector", "autodesk"},
              {"hub_id", kHub},
              {"project_id", kProject},
              {"item_id", "urn:r:small"}}}};
  }

  void send_push() {
    process_->write(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "push_model"},
                         {"params", request()}}
                        .dump() +
                    "\n");
  }

  fs::path records() const { return cache_home() / "ferntide-autodesk" / "uploads"; }

  // The one upload record, or null.
  Json record() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(records(), ec)) {
      if (e.path().extension() != ".json") continue;
      try {
        return Json::parse(testing::read_file(e.path()));
      } catch (const std::exception&) {
      }
    }
    return nullptr;
  }

  // Waits until the record satisfies `ready`; false when the time runs out.
  bool wait_for_record(const std::function<bool(const Json&)>& ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const Json r = record();
      if (!r.is_null() && ready(r)) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Starts a push, waits for `held` held requests and a record that is `ready`, kills the
  // connector and lets the held requests go; the record as the kill left it.
  Json kill_push_when(int held, const std::function<bool(const Json&)>& ready) {
    start();
    send_push();
    emulator_.wait_until_held(held);
    EXPECT_TRUE(wait_for_record(ready)) << record() << process_->err();
    process_->stop(SIGKILL);
    const Json left = record();
    emulator_.clear_faults();
    emulator_.release();
    return left;
  }

  int versions() { return static_cast<int>(emulator_.item("small.ifc")["versions"].size()); }

  // The object the item's tip holds, as a fresh pull brings it (checked against its SHA-1).
  std::string tip_bytes() {
    fs::remove_all(cache_home() / "ferntide-autodesk" / "models");
    const Json pulled = call("pull_models", Json::array({model("urn:r:small")}));
    EXPECT_TRUE(pulled["result"][0].is_object()) << pulled;
    return testing::read_file(pulled["result"][0]["path"].get<std::string>());
  }

  // Parts PUT, and parts whose URLs were asked for, since the log was cleared.
  int puts() { return static_cast<int>(emulator_.requests_to("/__signed/upload/", "PUT").size()); }
  std::set<int> parts_asked() {
    std::set<int> asked;
    for (const Json& r : emulator_.requests_to("/signeds3upload", "GET")) {
      const std::string query = r["query"].get<std::string>();
      auto number = [&](const std::string& name) {
        const auto at = query.find(name + "=");
        return std::stoi(query.substr(at + name.size() + 1));
      };
      for (int p = number("firstPart"); p < number("firstPart") + number("parts"); ++p) {
        asked.insert(p);
      }
    }
    return asked;
  }

  fs::path local_;
};

std::set<int> acknowledged(const Json& record) {
  std::set<int> parts;
  for (const Json& p : record.value("parts", Json::array())) parts.insert(p.get<int>());
  return parts;
}

TEST_F(PushResume, APushKilledBeforeOrAmongItsPartsSendsOnlyTheMissingPartsNextTime) {
  struct Case {
    const char* name;
    int passed;  // part PUTs that go through before the rest are held
  };
  for (const Case c : {Case{"before the first part", 0}, Case{"among the parts", 2}}) {
    SCOPED_TRACE(c.name);
    emulator_.reset();
    const int before = versions();
    if (c.passed > 0) emulator_.add_fault({{"path", "/__signed/upload/"}, {"count", c.passed}});
    emulator_.add_fault({{"path", "/__signed/upload/"}, {"hold", true}, {"count", nullptr}});
    const Json left = kill_push_when(1, [&](const Json& r) {
      return r.contains("upload_key") && static_cast<int>(acknowledged(r).size()) >= c.passed;
    });
    ASSERT_TRUE(left.is_object());
    const std::set<int> done = acknowledged(left);

    emulator_.clear_requests();
    start();
    const Json answer = call("push_model", request());
    ASSERT_TRUE(answer.contains("result")) << answer << process_->err();
    // The same object under the same key: no new storage, and no part the service had
    // acknowledged is asked for or sent again.
    EXPECT_TRUE(emulator_.requests_to("/storage", "POST").empty());
    EXPECT_EQ(puts(), kParts - static_cast<int>(done.size()));
    for (int part : parts_asked()) EXPECT_EQ(done.count(part), 0u) << "part " << part;
    EXPECT_EQ(versions(), before + 1);
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(tip_bytes(), push_bytes(1));
    process_->stop();
  }
}

TEST_F(PushResume, APushKilledAfterItsCompletionOrItsCreateMakesOneVersion) {
  struct Case {
    const char* name;
    const char* held;  // the request that is held when the kill comes
    const char* method;
    const char* mark;  // what the record says by then
  };
  const Case cases[] = {
      // The service completes the upload, but the connector dies before it notes that: the
      // record has every part and a key the service no longer takes.
      {"while its completion is in flight", "/signeds3upload", "POST", ""},
      // The folder listing that looks for the item comes between completion and create.
      {"after the completion", "/contents", "GET", "completed"},
      // An answer with only the ids makes the connector read the version back.
      {"after the create, before its answer", "/versions/", "GET", "create_asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.reset();
    emulator_.set_config({{"create_answers", "abbreviated"}});
    const int before = versions();
    const bool after_create = std::string(c.mark) == "create_asked";
    emulator_.add_fault({{"method", c.method}, {"path", c.held}, {"hold", true}, {"count", nullptr}});
    const bool in_completion = std::string(c.mark).empty();
    auto ready = [&](const Json& r) {
      return in_completion ? static_cast<int>(acknowledged(r).size()) == kParts
                           : r.value(c.mark, false);
    };
    const Json left = kill_push_when(1, ready);
    ASSERT_TRUE(ready(left)) << left;
    EXPECT_EQ(versions(), before + (after_create ? 1 : 0));

    emulator_.clear_requests();
    start();
    const Json answer = call("push_model", request());
    ASSERT_TRUE(answer.contains("result")) << answer << process_->err();
    EXPECT_EQ(puts(), 0);
    EXPECT_TRUE(emulator_.requests_to("/storage", "POST").empty());
    EXPECT_EQ(versions(), before + 1);
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(tip_bytes(), push_bytes(1));
    process_->stop();
  }
}

TEST_F(PushResume, AChangedFileOrAnEndedKeyStartsAFreshUpload) {
  struct Case {
    const char* name;
    std::function<void()> between;  // what happens between the two pushes
    const char* diagnosed;
    int salt;  // of the file the second push sends
  };
  const Case cases[] = {
      {"the file changed", [&] { testing::write_file(local_, push_bytes(2)); },
       "An interrupted upload of this file is not resumed: the file or its destination changed.",
       2},
      {"the service ended the key", [&] { emulator_.admin("POST", "uploads/expire", Json::object()); },
       "The service refused the key of an interrupted upload: it starts afresh.", 1},
      {"the key ends too soon", [] {},
       "An interrupted upload of this file is not resumed: its upload key has expired.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_.reset();
    testing::write_file(local_, push_bytes(1));
    // A key that lives only minutes is taken for one that cannot carry the rest of the parts.
    emulator_.set_config(
        {{"upload_session_seconds", std::string(c.name) == "the key ends too soon" ? 120 : 86400}});
    emulator_.add_fault({{"path", "/__signed/upload/"}, {"count", 2}});
    emulator_.add_fault({{"path", "/__signed/upload/"}, {"hold", true}, {"count", nullptr}});
    kill_push_when(1, [](const Json& r) { return acknowledged(r).size() >= 2; });
    c.between();

    emulator_.clear_requests();
    start();
    const Json answer = call("push_model", request());
    ASSERT_TRUE(answer.contains("result")) << answer << process_->err();
    EXPECT_THAT(process_->err(), ::testing::HasSubstr(c.diagnosed));
    EXPECT_EQ(puts(), kParts);
    EXPECT_EQ(emulator_.requests_to("/storage", "POST").size(), 1u);
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(tip_bytes(), push_bytes(c.salt));
    process_->stop();
  }
}

TEST_F(PushResume, TwoConnectorsResumingOnePushMakeWholeObjects) {
  emulator_.add_fault({{"path", "/__signed/upload/"}, {"count", 2}});
  emulator_.add_fault({{"path", "/__signed/upload/"}, {"hold", true}, {"count", nullptr}});
  kill_push_when(1, [](const Json& r) { return acknowledged(r).size() >= 2; });
  const int before = versions();

  // Two viewer windows push the same file at once: one resumes, the other uploads afresh.
  start();
  testing::ChildProcess second({connector()}, process_env());
  send_push();
  second.write(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "push_model"},
                    {"params", request()}}
                   .dump() +
               "\n");
  const auto first_answer = process_->read_line(std::chrono::seconds(90));
  const auto second_answer = second.read_line(std::chrono::seconds(90));
  ASSERT_TRUE(first_answer && second_answer) << process_->err() << second.err();
  EXPECT_TRUE(Json::parse(*first_answer).contains("result")) << *first_answer;
  EXPECT_TRUE(Json::parse(*second_answer).contains("result")) << *second_answer;
  EXPECT_EQ(versions(), before + 2);
  // Each version holds the whole file, byte for byte (the pull checks the object's SHA-1).
  const Json item = emulator_.item("small.ifc");
  ASSERT_EQ(item["versions"].size(), static_cast<std::size_t>(before + 2));
  EXPECT_NE(item["versions"][before]["storage_id"], item["versions"][before + 1]["storage_id"]);
  for (int v = before; v < before + 2; ++v) EXPECT_EQ(item["versions"][v]["size"], kPushSize);
  EXPECT_EQ(tip_bytes(), push_bytes(1));
}

}  // namespace
}  // namespace ferntide
