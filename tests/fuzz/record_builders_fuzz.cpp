// Fuzzes what the cloud client reads out of service answers: entry records, relationship ids,
// sorting, storage-id parsing and the path and link helpers. Malformed answers fail with an
// error; nothing crashes, and what parses keeps its meaning.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "autodesk/aps_download.h"
#include "autodesk/object_storage.h"
#include "fuzz_check.h"
#include "common/error.h"

namespace {

using ferntide::ApsDownloads;
using ferntide::Json;

const std::string kStoragePrefix = "urn:adsk.objects:os.object:";

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      FUZZ_CHECK(i + 2 < text.size());
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void check_text_helpers(const std::string& text) {
  try {
    const auto [bucket, object] = ferntide::parse_storage_id(text);
    FUZZ_CHECK(!bucket.empty() && !object.empty());
    FUZZ_CHECK(bucket.find('/') == std::string::npos);
    FUZZ_CHECK(kStoragePrefix + bucket + "/" + object == text);
  } catch (const ferntide::RpcError& e) {
    FUZZ_CHECK(e.code == ferntide::JSONRPC_INTERNAL_ERROR);
  }

  const std::string segment = ferntide::list_path_segment(text);
  FUZZ_CHECK(segment.find_first_of("/?#") == std::string::npos);
  FUZZ_CHECK(segment != "." && segment != "..");
  FUZZ_CHECK(percent_decode(segment) == text);

  const std::string encoded = ferntide::percent_encode(text);
  for (char c : encoded) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '%';
    FUZZ_CHECK(unreserved);
  }
  FUZZ_CHECK(percent_decode(encoded) == text);

  try {
    const std::string next = ferntide::resolve_service_link(
        "http://127.0.0.1:1", "http://127.0.0.1:1/data/v1/projects/p/contents?a=1", text);
    // Whatever the link says, the request stays on the API's origin.
    FUZZ_CHECK(next.starts_with("http://127.0.0.1:1/"));
  } catch (const ferntide::RpcError& e) {
    FUZZ_CHECK(e.code == ferntide::JSONRPC_INTERNAL_ERROR);
  } catch (const ferntide::MalformedAnswerError&) {
  }
}

void check_records(const Json& value) {
  try {
    const ferntide::EntryRecord record = ferntide::entry_record(value);
    const Json form = record.to_json();
    FUZZ_CHECK(form.is_object() && form.size() == 5);
    FUZZ_CHECK(record.is_item() == (form["type"] == "items"));
    (void)ferntide::entry_name_matches(record, "Site.ifcfed");
    (void)form.dump();
  } catch (const ferntide::MalformedAnswerError&) {
    // A malformed resource is refused with the builders' one failure; any other is a crash.
  }
  for (const char* name : {"tip", "parent", "storage"}) {
    try {
      const Json id = ferntide::relationship_id(value, name);
      FUZZ_CHECK(id.is_null() || (id.is_string() && !id.get<std::string>().empty()));
    } catch (const ferntide::MalformedAnswerError&) {
    }
  }
  if (value.is_array()) {
    // Each element as a display name, its position as the id.
    std::vector<ferntide::EntryRecord> sorted;
    for (std::size_t i = 0; i < value.size(); ++i) {
      ferntide::EntryRecord record;
      record.id = i;
      record.display_name = value[i];
      sorted.push_back(std::move(record));
    }
    // Any display name sorts, blank or not a string; sorting only reorders.
    ferntide::sort_records_by(sorted, &ferntide::EntryRecord::display_name);
    FUZZ_CHECK(sorted.size() == value.size());
    std::vector<std::string> before, after;
    for (std::size_t i = 0; i < value.size(); ++i) before.push_back(Json{i, value[i]}.dump());
    for (const auto& r : sorted) after.push_back(Json{r.id, r.display_name}.dump());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    FUZZ_CHECK(before == after);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_text_helpers(text);
  Json value;
  try {
    value = ferntide::parse_json_bounded(text);
  } catch (const Json::parse_error&) {
    return 0;
  } catch (const Json::out_of_range&) {
    return 0;  // a number too large for a double ("5E999999"): the parser's own refusal
  } catch (const ferntide::JsonDepthError&) {
    return 0;
  }
  check_records(value);
  return 0;
}
