// Windows Credential Manager backend of the credential store: generic credentials whose target
// name is "{user}@{service}", holding the text as UTF-8 bytes.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which declares the types it uses.
#include <wincred.h>

#include <vector>

#include "autodesk/credential_store.h"
#include "common/platform/windows_text.h"

namespace ferntide::credential_store {

namespace {

using windows::widen;

std::wstring target_name(const std::string& service, const std::string& user) {
  return widen(user + "@" + service);
}

std::string describe(DWORD code) {
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string out = "Credential Manager error " + std::to_string(code);
  if (n && buffer) {
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    out += ": " + text;
  }
  if (buffer) LocalFree(buffer);
  return out;
}

// No logon session means no credential set to use (service accounts, some remote sessions).
[[noreturn]] void raise(DWORD code) {
  if (code == ERROR_NO_SUCH_LOGON_SESSION) throw Unavailable(describe(code));
  throw StoreError(describe(code));
}

}  // namespace

std::optional<std::string> read(const std::string& service, const std::string& user) {
  PCREDENTIALW credential = nullptr;
  const std::wstring target = target_name(service, user);
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return std::nullopt;
    raise(code);
  }
  std::string text(reinterpret_cast<const char*>(credential->CredentialBlob),
                   credential->CredentialBlobSize);
  CredFree(credential);
  return text;
}

void write(const std::string& service, const std::string& user, const std::string& text) {
  if (text.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    throw StoreError("The token record (" + std::to_string(text.size()) +
                     " bytes) is larger than Credential Manager allows (" +
                     std::to_string(CRED_MAX_CREDENTIAL_BLOB_SIZE) + " bytes).");
  }
  std::wstring target = target_name(service, user);
  std::wstring user_name = widen(user);
  std::vector<BYTE> blob(text.begin(), text.end());
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user_name.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&credential, 0)) raise(GetLastError());
}

bool erase(const std::string& service, const std::string& user) {
  const std::wstring target = target_name(service, user);
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return false;
    raise(code);
  }
  return true;
}

}  // namespace ferntide::credential_store
