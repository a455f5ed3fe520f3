// The token store on the OS credential store (its platform part: platform/*), built only where
// the platform has one.
#include <utility>

#include "autodesk/credential_store.h"
#include "autodesk/file_lock.h"
#include "autodesk/token_store.h"

namespace ferntide {

namespace {

struct FileRecordLock : TokenStore::Lock {
  explicit FileRecordLock(FileLock lock) : held(std::move(lock)) {}
  FileLock held;
};

}  // namespace

std::optional<Json> KeyringTokenStore::load() const {
  std::optional<std::string> text;
  try {
    text = credential_store::read(service_name, username);
  } catch (const credential_store::Unavailable&) {
    throw no_keyring_error();
  }
  return parse_record_text(text);
}

void KeyringTokenStore::save(const Json& value) const {
  const std::string text = dump_record_text(value);
  try {
    credential_store::write(service_name, username, text);
  } catch (const credential_store::Unavailable&) {
    throw no_keyring_error();
  }
}

void KeyringTokenStore::delete_entry() const {
  try {
    credential_store::erase(service_name, username);
  } catch (const credential_store::Unavailable&) {
    throw no_keyring_error();
  }
}

std::unique_ptr<TokenStore::Lock> KeyringTokenStore::lock(
    std::chrono::steady_clock::duration wait) const {
  if (lock_file.empty()) return free_lock();
  std::optional<FileLock> held = FileLock::acquire(lock_file, wait);
  if (!held) return nullptr;
  return std::make_unique<FileRecordLock>(std::move(*held));
}

}  // namespace ferntide
