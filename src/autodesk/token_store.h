// The token record, the stores that keep it (OS credential store, memory, none), and the PKCE
// values.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

// Where the one token record of a client id is kept. The operations throw RpcError -32603 with
// TokenStore::no_keyring_error() when there is no usable credential store, std::runtime_error
// for a record that is not JSON (without quoting it), and the store's own errors otherwise.
class TokenStore {
 public:
  virtual ~TokenStore() = default;

  // The parsed record, or nullopt when there is none or its text is empty.
  virtual std::optional<Json> load() const = 0;
  // Stores dump_record_text(value), replacing any earlier record.
  virtual void save(const Json& value) const = 0;
  // Removes the record; a missing one is no error.
  virtual void delete_entry() const = 0;

  // Held while a connector reads, refreshes and stores the record, so that two connectors never
  // spend one refresh token.
  class Lock {
   public:
    virtual ~Lock() = default;
  };
  // The record's lock, waiting at most `wait`; nullptr when another holder kept it that long.
  virtual std::unique_ptr<Lock> lock(std::chrono::steady_clock::duration wait) const = 0;

  // The failure for "no usable credential store", from each of the three operations.
  static RpcError no_keyring_error();

 protected:
  // A lock that holds nothing, for a store that no other holder shares.
  static std::unique_ptr<Lock> free_lock();
};

// The record in its stored text (empty text is no record); text that is not JSON throws
// std::runtime_error without quoting it.
std::optional<Json> parse_record_text(const std::optional<std::string>& text);

// The OS credential store's entry (service name, user name), one backend per platform
// (platform/*, chosen by the build). `lock_file` (empty: none) is the file whose lock every
// connector of this user takes around the record; it is what makes the lock shared between
// processes.
class KeyringTokenStore : public TokenStore {
 public:
  KeyringTokenStore(std::string service_name, std::string username,
                    std::filesystem::path lock_file = {})
      : service_name(std::move(service_name)),
        username(std::move(username)),
        lock_file(std::move(lock_file)) {}

  std::optional<Json> load() const override;
  void save(const Json& value) const override;
  void delete_entry() const override;
  std::unique_ptr<Lock> lock(std::chrono::steady_clock::duration wait) const override;

  const std::string service_name;
  const std::string username;
  const std::filesystem::path lock_file;
};

// A record kept in memory, read and written by the same rules as the credential store's text;
// for tests that need some store rather than the OS one. Its lock is shared by the threads of
// this process only.
class MemoryTokenStore : public TokenStore {
 public:
  std::optional<Json> load() const override;
  void save(const Json& value) const override;
  void delete_entry() const override;
  std::unique_ptr<Lock> lock(std::chrono::steady_clock::duration wait) const override;

  // The stored text as the credential store would hold it; nullopt when there is no record.
  std::optional<std::string> text() const;
  void set_text(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::string> text_;
  mutable std::timed_mutex record_lock_;
};

// No credential store at all: every operation fails with no_keyring_error(); the lock is free.
class NullTokenStore : public TokenStore {
 public:
  std::optional<Json> load() const override;
  void save(const Json& value) const override;
  void delete_entry() const override;
  std::unique_ptr<Lock> lock(std::chrono::steady_clock::duration wait) const override;
};

// The store of the token record of `username` under `service_name`: the platform's credential
// store, or the null store where the build has none.
std::shared_ptr<TokenStore> make_os_token_store(std::string service_name, std::string username,
                                                std::filesystem::path lock_file = {});

// PKCE (RFC 7636, S256): a 64-character verifier from 48 random bytes, and its 43-character
// challenge.
std::string generate_code_verifier();
std::string generate_code_challenge(std::string_view verifier);

}  // namespace ferntide
