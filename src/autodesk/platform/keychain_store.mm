// Keychain backend of the credential store, for macOS: generic-password items with the
// service name as kSecAttrService and the user name as kSecAttrAccount.
#import <CoreFoundation/CoreFoundation.h>
#import <Security/Security.h>

#include "autodesk/credential_store.h"

namespace ferntide::credential_store {

namespace {

// Owns one CoreFoundation reference.
template <typename T>
struct CfRef {
  T ref = nullptr;
  CfRef() = default;
  explicit CfRef(T r) : ref(r) {}
  ~CfRef() {
    if (ref) CFRelease(ref);
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
};

CFStringRef make_string(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

// The query that addresses one entry.
CFMutableDictionaryRef entry_query(CFStringRef service, CFStringRef account) {
  CFMutableDictionaryRef query = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query, kSecAttrService, service);
  CFDictionarySetValue(query, kSecAttrAccount, account);
  return query;
}

std::string describe(OSStatus status) {
  CfRef<CFStringRef> text(SecCopyErrorMessageString(status, nullptr));
  std::string out = "Keychain error " + std::to_string(status);
  if (text.ref) {
    char buffer[512];
    if (CFStringGetCString(text.ref, buffer, sizeof buffer, kCFStringEncodingUTF8)) {
      out += ": ";
      out += buffer;
    }
  }
  return out;
}

// No keychain to use at all, as opposed to a refused or failed operation.
bool means_no_backend(OSStatus status) {
  return status == errSecNotAvailable || status == errSecNoSuchKeychain ||
         status == errSecNoDefaultKeychain;
}

[[noreturn]] void raise(OSStatus status) {
  if (means_no_backend(status)) throw Unavailable(describe(status));
  throw StoreError(describe(status));
}

}  // namespace

std::optional<std::string> read(const std::string& service, const std::string& user) {
  CfRef<CFStringRef> s(make_string(service)), a(make_string(user));
  CfRef<CFMutableDictionaryRef> query(entry_query(s.ref, a.ref));
  CFDictionarySetValue(query.ref, kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(query.ref, kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef result = nullptr;
  const OSStatus status = SecItemCopyMatching(query.ref, &result);
  if (status == errSecItemNotFound) return std::nullopt;
  if (status != errSecSuccess) raise(status);
  CfRef<CFDataRef> data(static_cast<CFDataRef>(result));
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.ref)),
                     static_cast<size_t>(CFDataGetLength(data.ref)));
}

void write(const std::string& service, const std::string& user, const std::string& text) {
  CfRef<CFStringRef> s(make_string(service)), a(make_string(user));
  CfRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                     reinterpret_cast<const UInt8*>(text.data()),
                                     static_cast<CFIndex>(text.size())));
  CfRef<CFMutableDictionaryRef> query(entry_query(s.ref, a.ref));
  CfRef<CFMutableDictionaryRef> update(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(update.ref, kSecValueData, data.ref);
  OSStatus status = SecItemUpdate(query.ref, update.ref);
  if (status == errSecItemNotFound) {
    CFDictionarySetValue(query.ref, kSecValueData, data.ref);
    status = SecItemAdd(query.ref, nullptr);
  }
  if (status != errSecSuccess) raise(status);
}

bool erase(const std::string& service, const std::string& user) {
  CfRef<CFStringRef> s(make_string(service)), a(make_string(user));
  CfRef<CFMutableDictionaryRef> query(entry_query(s.ref, a.ref));
  const OSStatus status = SecItemDelete(query.ref);
  if (status == errSecItemNotFound) return false;
  if (status != errSecSuccess) raise(status);
  return true;
}

}  // namespace ferntide::credential_store
