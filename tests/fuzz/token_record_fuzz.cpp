// Fuzzes the token-record reader with arbitrary credential-store text: a damaged record is
// refused with an error, never a crash, and a record that reads writes back to itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "autodesk/token_store.h"
#include "fuzz_check.h"

namespace {

using ferntide::Json;
using ferntide::StoredToken;

bool same(const StoredToken& a, const StoredToken& b) {
  return a.client_id == b.client_id && a.access_token == b.access_token &&
         a.refresh_token == b.refresh_token &&
         a.access_token_expires_at_utc == b.access_token_expires_at_utc &&
         a.refresh_token_expires_at_utc == b.refresh_token_expires_at_utc && a.scope == b.scope;
}

void check_stamp(const std::string& text) {
  ferntide::UtcTime when;
  try {
    when = ferntide::parse_utc_stamp(text);
  } catch (const std::runtime_error&) {
    return;  // unreadable stamps are refused; that is the expected outcome for most text
  }
  // The connector's own form of a moment reads back as the same moment. An offset can carry a
  // moment at the ends of the calendar past year 1 or 9999, which has no four-digit form.
  const auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(when)).year();
  if (year < std::chrono::year(1) || year > std::chrono::year(9999)) return;
  const std::string written = ferntide::format_utc_stamp(when);
  FUZZ_CHECK(ferntide::parse_utc_stamp(written) == when);
  FUZZ_CHECK(ferntide::format_utc_stamp(ferntide::parse_utc_stamp(written)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_stamp(text);

  Json value;
  try {
    value = ferntide::parse_json_bounded(text);
  } catch (const std::exception&) {
    return 0;
  }
  StoredToken token;
  try {
    token = StoredToken::from_json(value);
  } catch (const std::runtime_error&) {
    return 0;
  }
  check_stamp(token.access_token_expires_at_utc);
  check_stamp(token.refresh_token_expires_at_utc);

  // The record's one-line store form reads back to the same token.
  const std::string line = ferntide::dump_record_text(token.to_json());
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  FUZZ_CHECK(same(StoredToken::from_json(ferntide::parse_json_bounded(line)), token));
  // Any value the reader accepts prints in the store form and reads back unchanged.
  FUZZ_CHECK(ferntide::parse_json_bounded(ferntide::dump_record_text(value)) == value);
  return 0;
}
