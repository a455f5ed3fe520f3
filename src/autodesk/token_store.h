// The token record kept in the OS credential store, the store wrapper, and the PKCE values.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/error.h"

namespace ferntide {

// What the sign-in session reports through: phase ("auth"), message, percent or none.
using Progress = std::function<void(const std::string& phase, const std::string& message,
                                    std::optional<int> percent)>;

// The progress callback that ignores everything; the default wherever a Progress is taken.
void noop_progress(const std::string& phase, const std::string& message,
                   std::optional<int> percent = std::nullopt);

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2025-03-14T09:26:53.589793+00:00", or without the fraction when the microseconds are zero.
std::string format_utc_stamp(UtcTime when);
// ISO 8601 date-time with an offset ("Z", "+hh:mm" or "+hhmm"), any fraction of a second
// (truncated to microseconds), "T" or a space between date and time. Throws
// std::runtime_error for text without an offset or that does not parse.
UtcTime parse_utc_stamp(std::string_view text);

// One-line JSON in the token record style: ", " between members and items, ": " after keys,
// non-ASCII as \uXXXX escapes, members in the object's order, no line end.
std::string dump_record_text(const Json& value);

// One sign-in's tokens; immutable once built.
struct StoredToken {
  std::string client_id;
  std::string access_token;
  std::string refresh_token;
  std::string access_token_expires_at_utc;
  std::string refresh_token_expires_at_utc;
  std::string scope;

  UtcTime access_token_expires_at() const { return parse_utc_stamp(access_token_expires_at_utc); }
  UtcTime refresh_token_expires_at() const { return parse_utc_stamp(refresh_token_expires_at_utc); }

  // The six fields as an object, in field order.
  Json to_json() const;
  // From an object holding exactly the six field names, each a string; throws
  // std::runtime_error naming the problem otherwise.
  static StoredToken from_json(const Json& value);
};

// The credential-store entry (service name, user name) that holds one token record.
class KeyringTokenStore {
 public:
  KeyringTokenStore(std::string service_name, std::string username)
      : service_name(std::move(service_name)), username(std::move(username)) {}

  // The parsed entry text, or nullopt when there is no entry or its text is empty.
  std::optional<Json> load() const;
  // Stores dump_record_text(value), replacing any earlier text.
  void save(const Json& value) const;
  // Removes the entry; a missing entry is no error.
  void delete_entry() const;

  // The failure for "no usable credential store", from each of the three operations.
  static RpcError no_keyring_error();

  const std::string service_name;
  const std::string username;
};

// PKCE (RFC 7636, S256): a 64-character verifier from 48 random bytes, and its 43-character
// challenge.
std::string generate_code_verifier();
std::string generate_code_challenge(std::string_view verifier);

}  // namespace ferntide
