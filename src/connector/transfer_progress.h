// The cloud client's transfer reports turned into progress-window lines: what is under way in
// the user's words ("Downloading x (2/3)", "Uploading x (part 2 of 7)", "Finishing the upload of
// x") and, once a few seconds of bytes have moved, the rate and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "autodesk/aps_session.h"
#include "connector/ui_port.h"

namespace ferntide {

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// The rate and the time left of one transfer, from its byte counts as they come.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes must have moved this long before a rate means anything.
  static constexpr std::chrono::seconds SHOWN_AFTER{3};
  // The rate is taken over this last stretch, so that it follows a link that changes.
  static constexpr std::chrono::seconds SPAN{5};

  // Notes `done` of `total` bytes at `now`; " · 1.2 MB/s · 20 s left" once shown, else "".
  std::string note(std::int64_t done, std::optional<std::int64_t> total, Clock::time_point now);

 private:
  std::optional<Clock::time_point> first_move_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// "20 s left", "4 min 05 s left", "2 h 10 min left".
std::string time_left_text(std::chrono::seconds left);

// `index` of `total` is shown after the name when `total` is not 0.
ApsProgress download_callback(Report report, int index = 0, int total = 0,
                              ProgressClock clock = std::chrono::steady_clock::now);
ApsProgress upload_callback(Report report, ProgressClock clock = std::chrono::steady_clock::now);

// The first line of an upload in `phase`, naming the part under way when it goes in parts.
std::string upload_line(const TransferReport& report);

}  // namespace ferntide
