// FileLock on Windows: LockFileEx on the first byte of the file; closing the handle releases it,
// and so does the end of the process.
#include <windows.h>

#include <system_error>

#include "autodesk/file_lock.h"

namespace ferntide {

FileLock::Handle FileLock::open_lock_file(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};  // not inherited
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "Cannot open the lock file '" + path.string() + "'");
  }
  return reinterpret_cast<Handle>(file);
}

bool FileLock::try_lock(Handle handle, const std::filesystem::path& path) {
  OVERLAPPED overlapped{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(handle),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          "Cannot lock '" + path.string() + "'");
}

void FileLock::close_lock_file(Handle handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace ferntide
