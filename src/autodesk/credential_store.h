// The operating system's credential store, one backend per platform (platform/*): entries
// addressed by service name and user name, each holding one text.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace ferntide::credential_store {

// No usable credential store exists (no Secret Service on the session bus, no session bus,
// no keychain, no logon session). Kept apart from every other failure on purpose.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure the store reports (locked collection, refused write, platform error).
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entry's text, or nullopt when there is no such entry.
std::optional<std::string> read(const std::string& service, const std::string& user);
// Creates the entry or replaces its text.
void write(const std::string& service, const std::string& user, const std::string& text);
// Removes the entry; false when there was none.
bool erase(const std::string& service, const std::string& user);

}  // namespace ferntide::credential_store
