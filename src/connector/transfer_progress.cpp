/*
 * Turns the cloud client's transfer reports into a progress window's message and detail lines. The
 * download and upload callbacks each own one TransferRate, which keeps a rolling window of
 * byte-count samples. It adds the rate and time left only once bytes have moved for SHOWN_AFTER,
 * and only while the phase is transferring. Names from the report are passed through name_in_line
 * before they go into a line.
 */
#include "connector/transfer_progress.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/escape_controls.h"
#include "common/format_bytes.h"

namespace ferntide {

std::string TransferRate::note(std::int64_t done, std::optional<std::int64_t> total,
                               Clock::time_point now) {
  // The clock starts at the first report with bytes moved; reports of zero bytes before that are
  // not sampled.
  if (!first_move_) {
    if (done <= 0) return "";
    first_move_ = now;
  }
  // The front is dropped while the second sample is at least SPAN old, so the front stays the
  // newest sample that is SPAN or more back. At least two samples always remain.
  samples_.emplace_back(now, done);
  while (samples_.size() > 2 && now - samples_[1].first >= SPAN) samples_.pop_front();
  if (now - *first_move_ < SHOWN_AFTER) return "";
  const auto& [since, then] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - since).count();
  if (seconds <= 0) return "";
  const double rate = static_cast<double>(done - then) / seconds;
  std::string text = " \u00b7 " + format_bytes(static_cast<std::int64_t>(rate)) + "/s";
  // A rate under 1 B/s gives no time left, which keeps the estimate from growing without bound.
  if (total && *total > done && rate >= 1) {
    // With the front at 0 s and 0 bytes, and 4 MB done at 4 s, the rate is 1 MB/s. With 24 MB in
    // total, 20 MB / 1 MB/s + 0.5 rounds to 20 s.
    const auto left = static_cast<std::int64_t>(static_cast<double>(*total - done) / rate + 0.5);
    text += " \u00b7 " + time_left_text(std::chrono::seconds(std::max<std::int64_t>(left, 1)));
  }
  return text;
}

std::string time_left_text(std::chrono::seconds left) {
  const auto s = left.count();
  if (s < 60) return std::to_string(s) + " s left";
  // 245 s gives "4 min 05 s left". At an hour or more the seconds are dropped: 7800 s gives "2 h
  // 10 min left".
  if (s < 3600) {
    const auto sec = s % 60;
    return std::to_string(s / 60) + " min " + (sec < 10 ? "0" : "") + std::to_string(sec) +
           " s left";
  }
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min left";
}

std::string upload_line(const TransferReport& report) {
  // The name comes from the cloud or the disk: it must not forge a line or reorder the count.
  const std::string name = name_in_line(report.name);
  switch (report.phase) {
    case TransferPhase::finishing:
      return "Finishing the upload of " + name;
    case TransferPhase::creating:
      return "Creating the version of " + name;
    case TransferPhase::starting:
    case TransferPhase::transferring:
      break;
  }
  if (report.parts > 1) {
    // The count is capped, so once all 7 parts are done the line still reads "part 7 of 7".
    const int under_way = std::min(report.parts_done + 1, report.parts);
    return "Uploading " + name + " (part " + std::to_string(under_way) + " of " +
           std::to_string(report.parts) + ")";
  }
  return "Uploading " + name;
}

namespace {

// The detail line: the figures, and the rate and time left while bytes move.
std::string detail_line(TransferRate& rate, const TransferReport& figures,
                        const ProgressClock& clock) {
  std::string detail = progress_detail(figures.percent, figures.done, figures.total);
  if (figures.done && figures.phase == TransferPhase::transferring) {
    detail += rate.note(*figures.done, figures.total, clock());
  }
  return detail;
}

}  // namespace

ApsProgress download_callback(Report report, int index, int total, ProgressClock clock) {
  std::string suffix;
  if (total != 0) suffix = " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
  // Shared, so every copy of the returned callback feeds the same sample window.
  auto rate = std::make_shared<TransferRate>();
  return [report = std::move(report), suffix, rate, clock = std::move(clock)](
             const TransferReport& figures) {
    // The name comes from the cloud or the disk: it must not forge a line or reorder the count.
    report("download", "Downloading " + name_in_line(figures.name) + suffix, figures.percent,
           detail_line(*rate, figures, clock));
  };
}

ApsProgress upload_callback(Report report, ProgressClock clock) {
  auto rate = std::make_shared<TransferRate>();
  return [report = std::move(report), rate, clock = std::move(clock)](
             const TransferReport& figures) {
    report("upload", upload_line(figures), figures.percent, detail_line(*rate, figures, clock));
  };
}

}  // namespace ferntide
