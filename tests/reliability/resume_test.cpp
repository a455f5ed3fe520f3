// Transfers that survive the connector's death: kill -9 of the built connector in the middle of
// a pull, then the same request again from a new process; and two connectors at one partial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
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

}  // namespace
}  // namespace ferntide
