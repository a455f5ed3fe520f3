// Token record text and stamps, the token stores, and the PKCE values.
#include "autodesk/token_store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

#include "common/digest.h"
#include "common/text.h"

namespace ferntide {

void noop_progress(const std::string&, const std::string&, std::optional<int>) {}

namespace {

using namespace std::chrono;

std::string two(unsigned v) {
  char buf[16];  // room for any unsigned, though callers pass two digits
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

// Reads exactly `width` decimal digits at `pos`, advancing it.
bool read_digits(std::string_view text, size_t& pos, size_t width, int& out) {
  if (pos + width > text.size()) return false;
  const auto v = decimal_digits(text.substr(pos, width));
  if (!v) return false;
  pos += width;
  out = static_cast<int>(*v);
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_utc_stamp(UtcTime when) {
  const auto day = floor<days>(when);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> hms(when - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%s-%sT%s:%s:%s", static_cast<int>(ymd.year()),
                two(static_cast<unsigned>(ymd.month())).c_str(),
                two(static_cast<unsigned>(ymd.day())).c_str(),
                two(static_cast<unsigned>(hms.hours().count())).c_str(),
                two(static_cast<unsigned>(hms.minutes().count())).c_str(),
                two(static_cast<unsigned>(hms.seconds().count())).c_str());
  std::string out = buf;
  const auto micros = hms.subseconds().count();
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  return out + "+00:00";
}

UtcTime parse_utc_stamp(std::string_view text) {
  auto fail = [&]() -> UtcTime {
    throw std::runtime_error("Unreadable time stamp '" + std::string(text) +
                             "': expected ISO 8601 with an offset, like "
                             "2025-03-14T09:26:53.589793+00:00.");
  };
  size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return fail();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return fail();
  }
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return fail();
  }
  long long micros = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    const size_t end = std::min(text.find_first_not_of("0123456789", pos), text.size());
    if (end == pos) return fail();
    // Digits past the sixth are below a microsecond and dropped.
    std::string six(text.substr(pos, std::min<size_t>(end - pos, 6)));
    six.resize(6, '0');
    micros = static_cast<long long>(*decimal_digits(six));
    pos = end;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh)) return fail();
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (!read_digits(text, pos, 2, om) || oh > 23 || om > 59) return fail();
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return fail();  // no offset: the moment is unknown
  }
  if (pos != text.size()) return fail();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  return UtcTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros) -
         minutes(offset_minutes);
}

std::string dump_record_text(const Json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump(-1, ' ', true);
      out += ": ";
      out += dump_record_text(member);
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += dump_record_text(item);
    }
    return out + "]";
  }
  return value.dump(-1, ' ', true);
}

namespace {

constexpr std::array<const char*, 6> kFieldNames = {"client_id",
                                                    "access_token",
                                                    "refresh_token",
                                                    "access_token_expires_at_utc",
                                                    "refresh_token_expires_at_utc",
                                                    "scope"};

}  // namespace

Json StoredToken::to_json() const {
  Json out = Json::object();
  out["client_id"] = client_id;
  out["access_token"] = access_token;
  out["refresh_token"] = refresh_token;
  out["access_token_expires_at_utc"] = access_token_expires_at_utc;
  out["refresh_token_expires_at_utc"] = refresh_token_expires_at_utc;
  out["scope"] = scope;
  return out;
}

StoredToken StoredToken::from_json(const Json& value) {
  if (!value.is_object()) {
    throw std::runtime_error("The stored token record is not a JSON object.");
  }
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (const char* name : kFieldNames) known = known || key == name;
    if (!known) {
      throw std::runtime_error("The stored token record has an unexpected member '" + key + "'.");
    }
  }
  std::array<std::string, 6> fields;
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    const auto it = value.find(kFieldNames[i]);
    if (it == value.end()) {
      throw std::runtime_error(std::string("The stored token record lacks the member '") +
                               kFieldNames[i] + "'.");
    }
    if (!it->is_string()) {
      throw std::runtime_error(std::string("The stored token record's member '") + kFieldNames[i] +
                               "' is not a string.");
    }
    fields[i] = it->get<std::string>();
  }
  return StoredToken{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

RpcError TokenStore::no_keyring_error() {
  return RpcError(JSONRPC_INTERNAL_ERROR,
                  "No secure keyring backend is available. On macOS, use Keychain; on Windows, "
                  "use Credential Manager; on Linux, install a Secret Service backend such as "
                  "gnome-keyring or KWallet.");
}

std::optional<Json> parse_record_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    return parse_json_bounded(*text);
  } catch (const Json::parse_error& e) {
    // The reader's own message quotes the text it read, which would put a token in the error.
    throw std::runtime_error("The stored token record is not valid JSON (at byte " +
                             std::to_string(e.byte) + ").");
  }
}

std::unique_ptr<TokenStore::Lock> TokenStore::free_lock() { return std::make_unique<Lock>(); }

namespace {

struct MutexRecordLock : TokenStore::Lock {
  explicit MutexRecordLock(std::unique_lock<std::timed_mutex> lock) : held(std::move(lock)) {}
  std::unique_lock<std::timed_mutex> held;
};

}  // namespace

std::optional<Json> MemoryTokenStore::load() const { return parse_record_text(text()); }

void MemoryTokenStore::save(const Json& value) const {
  std::lock_guard guard(mutex_);
  text_ = dump_record_text(value);
}

void MemoryTokenStore::delete_entry() const {
  std::lock_guard guard(mutex_);
  text_.reset();
}

std::unique_ptr<TokenStore::Lock> MemoryTokenStore::lock(
    std::chrono::steady_clock::duration wait) const {
  std::unique_lock held(record_lock_, std::defer_lock);
  if (!held.try_lock_for(wait)) return nullptr;
  return std::make_unique<MutexRecordLock>(std::move(held));
}

std::optional<std::string> MemoryTokenStore::text() const {
  std::lock_guard guard(mutex_);
  return text_;
}

void MemoryTokenStore::set_text(std::optional<std::string> text) {
  std::lock_guard guard(mutex_);
  text_ = std::move(text);
}

std::optional<Json> NullTokenStore::load() const { throw no_keyring_error(); }
void NullTokenStore::save(const Json&) const { throw no_keyring_error(); }
void NullTokenStore::delete_entry() const { throw no_keyring_error(); }
std::unique_ptr<TokenStore::Lock> NullTokenStore::lock(std::chrono::steady_clock::duration) const {
  return free_lock();
}

std::shared_ptr<TokenStore> make_os_token_store(std::string service_name, std::string username,
                                                std::filesystem::path lock_file) {
#ifdef FERNTIDE_NO_CREDENTIAL_STORE
  (void)service_name, (void)username, (void)lock_file;
  return std::make_shared<NullTokenStore>();
#else
  return std::make_shared<KeyringTokenStore>(std::move(service_name), std::move(username),
                                             std::move(lock_file));
#endif
}

std::string generate_code_verifier() { return base64url(secure_random_bytes(48)); }

std::string generate_code_challenge(std::string_view verifier) {
  return base64url(sha256(verifier));
}

}  // namespace ferntide
