// The Windows-only pieces that need neither Qt, libcurl nor ICU, cross-compiled with MinGW and
// run under Wine (tests/windows/run): Credential Manager records, the per-user folders from
// %APPDATA% / %LOCALAPPDATA%, the file-name rules and the UTF-8 ⇄ UTF-16 conversions.
// GoogleTest is not built for MinGW on Debian, so the checks are plain: each failure prints a
// line, and any failure makes the exit status 1.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincred.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "autodesk/credential_store.h"
#include "common/file_names.h"
#include "common/paths.h"
#include "common/platform/windows_text.h"

namespace {

using namespace ferntide;
namespace store = ferntide::credential_store;

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// Printable form of a wide string for failure lines.
std::string shown(const std::wstring& text) { return windows::narrow(text); }

// Both copies of the environment: the C runtime's (getenv) and the process's (nullptr: unset).
void set_env(const wchar_t* name, const wchar_t* value) {
  _wputenv_s(name, value ? value : L"");
  SetEnvironmentVariableW(name, value);
}

void conversions() {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const std::vector<Case> cases = {
      {"", L""},
      {"plain", L"plain"},
      {"Jürgen Straße", L"J\u00fcrgen Stra\u00dfe"},
      {"東京タワー", L"\u6771\u4eac\u30bf\u30ef\u30fc"},
      {"🏗 site", L"\U0001F3D7 site"},  // outside the BMP: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    check(windows::widen(c.utf8) == c.utf16, "widen(\"" + c.utf8 + "\")");
    check(windows::narrow(c.utf16) == c.utf8, "narrow(\"" + c.utf8 + "\")");
  }
  // Broken input is replaced, never cut short or passed on as bytes of another encoding.
  check(windows::widen("a\xff" "b") == L"a\ufffdb", "widen of an invalid byte gives U+FFFD");
  check(windows::narrow(std::wstring(L"a\xd800" L"b")) == "a\xef\xbf\xbd" "b",
        "narrow of an unpaired surrogate gives U+FFFD");
}

void user_folders() {
  struct Case {
    const char* what;
    const wchar_t* appdata;  // nullptr: unset
    const wchar_t* localappdata;
    const wchar_t* userprofile;
    std::wstring config;
    std::wstring cache;
  };
  const std::vector<Case> cases = {
      {"both set, non-ASCII user", L"C:\\Users\\J\u00fcrgen\\AppData\\Roaming",
       L"C:\\Users\\J\u00fcrgen\\AppData\\Local", L"C:\\Users\\J\u00fcrgen",
       L"C:\\Users\\J\u00fcrgen\\AppData\\Roaming\\ferntide-autodesk",
       L"C:\\Users\\J\u00fcrgen\\AppData\\Local\\ferntide-autodesk\\Cache"},
      {"a user name outside any ANSI code page", L"D:\\\u6771\u4eac\\Roaming",
       L"D:\\\u6771\u4eac\\Local", L"D:\\\u6771\u4eac",
       L"D:\\\u6771\u4eac\\Roaming\\ferntide-autodesk",
       L"D:\\\u6771\u4eac\\Local\\ferntide-autodesk\\Cache"},
      {"unset: the home folder", nullptr, nullptr, L"C:\\Users\\Zo\u00eb",
       L"C:\\Users\\Zo\u00eb\\ferntide-autodesk", L"C:\\Users\\Zo\u00eb\\ferntide-autodesk\\Cache"},
      {"empty: the home folder", L"", L"", L"C:\\Users\\Ann", L"C:\\Users\\Ann\\ferntide-autodesk",
       L"C:\\Users\\Ann\\ferntide-autodesk\\Cache"},
  };
  for (const Case& c : cases) {
    set_env(L"APPDATA", c.appdata);
    set_env(L"LOCALAPPDATA", c.localappdata);
    set_env(L"USERPROFILE", c.userprofile);
    const std::wstring config = user_config_dir().wstring();
    const std::wstring cache = user_cache_dir().wstring();
    check(config == c.config, std::string(c.what) + ": config folder " + shown(config));
    check(cache == c.cache, std::string(c.what) + ": cache folder " + shown(cache));
  }
  set_env(L"APS_CLIENT_ID", L"client-\u00e9\u6771");
  check(env_value("APS_CLIENT_ID") == "client-é東", "env_value reads UTF-8");
  set_env(L"APS_CLIENT_ID", nullptr);
  check(env_value("APS_CLIENT_ID").empty(), "env_value of an unset variable is empty");
  // Longer than the first buffer: read in a second round.
  const std::wstring long_value(1000, L'\u00e4');
  set_env(L"FERNTIDE_LONG", long_value.c_str());
  check(env_value("FERNTIDE_LONG") == windows::narrow(long_value), "env_value of a long value");
}

void file_names() {
  struct Case {
    std::string name;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"", "the name is empty."},
      {".", "the name is not a file name."},
      {"..", "the name is not a file name."},
      {std::string("a\0b.ifc", 7), "the name holds a NUL character."},
      {"a/b.ifc", "the name holds '/'."},
      {"..\\up.ifc", "the name holds '\\'."},
      {"a\\b.ifc", "the name holds '\\'."},
      {"C:plan.ifc", "the name holds ':'."},
      {"plan.ifc:stream", "the name holds ':'."},
      {"Tower.ifc", std::nullopt},
      {"Straße ü.ifc", std::nullopt},
      {"...", std::nullopt},
      {".hidden", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> problem = file_name_problem(c.name);
    check(problem == c.problem,
          "file name '" + c.name + "': " + problem.value_or("accepted") + ", expected " +
              c.problem.value_or("accepted"));
  }
}

// The record as Credential Manager holds it: looked up by the target name directly, so that a
// wrong name or conversion shows even when read() and write() agree with each other.
std::optional<std::pair<std::wstring, std::string>> raw_record(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return std::nullopt;
  std::pair<std::wstring, std::string> out{
      credential->UserName ? credential->UserName : L"",
      std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                  credential->CredentialBlobSize)};
  CredFree(credential);
  return out;
}

void credentials() {
  const std::string service = "ferntide-autodesk";
  const std::string user = "Jürgen-東京";
  const std::wstring target = L"J\u00fcrgen-\u6771\u4eac@ferntide-autodesk";
  const std::string record = R"({"access_token":"a","refresh_token":"r","note":"ü"})";

  check(!store::read(service, user).has_value(), "a missing record reads as none");
  check(!store::erase(service, user), "erasing a missing record reports none");

  store::write(service, user, record);
  check(store::read(service, user) == record, "the record reads back");
  auto raw = raw_record(target);
  check(raw.has_value(), "the record sits under the target '{user}@{service}'");
  if (raw) {
    check(raw->first == L"J\u00fcrgen-\u6771\u4eac", "the user name is stored as UTF-16");
    check(raw->second == record, "the text is stored as its UTF-8 bytes");
  }
  check(!store::read(service, "Jurgen-東京").has_value(), "another user's record is apart");

  store::write(service, user, "second");
  check(store::read(service, user) == "second", "writing again replaces the record");

  // Credential Manager keeps at most CRED_MAX_CREDENTIAL_BLOB_SIZE bytes: a larger record is
  // refused and the stored one stays.
  bool refused = false;
  try {
    store::write(service, user, std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x'));
  } catch (const store::StoreError&) {
    refused = true;
  }
  check(refused, "a record over the size limit is refused with StoreError");
  check(store::read(service, user) == "second", "a refused write keeps the stored record");
  store::write(service, user, std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE, 'y'));
  check(store::read(service, user) == std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE, 'y'),
        "a record of exactly the limit is kept whole");

  store::write(service, user, "");
  check(store::read(service, user) == std::string(), "an empty text is a record, not none");

  check(store::erase(service, user), "erasing the record reports it");
  check(!store::read(service, user).has_value(), "an erased record reads as none");
  check(!raw_record(target).has_value(), "nothing is left in Credential Manager");
}

// The names cached files take on disk: each one, and the longest file made beside it (the
// temporary of a partial download's record, 36 units longer), is created under exactly that
// name, also for names Windows would refuse, turn into a device or strip, and for names that
// would pass the name or the path limit.
void cache_names() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  check(length > 0, "a temporary folder");
  const std::filesystem::path dir =
      std::filesystem::path(std::wstring(temp, length)) /
      (L"ferntide-names-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  std::string long_two_byte;
  for (int i = 0; i < 125; ++i) long_two_byte += "\u00e9";
  const std::vector<std::string> names = {
      "CON.ifc",  "nul",       "Lpt1.IFC",   "AUX .ifc",          "report.",
      "trailing ", "a<b>c|d?.ifc", "tab\there.ifc", std::string(251, 'a') + ".ifc",
      long_two_byte + "x.ifc", std::string(200, 'd') + ".ifcfed", "Tower Architecture.ifc"};
  for (const std::string& name : names) {
    const std::string disk = disk_file_name(name, dir, 36);
    const std::wstring wide = windows::widen(disk);
    const std::wstring beside = L"." + wide + L".resume.json.0123456789abcdef.part";
    for (const std::wstring& file : {wide, beside}) {
      const std::filesystem::path path = dir / file;
      check(path.native().size() <= 259, "'" + name + "' fits the path limit: " + shown(file));
      HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      check(handle != INVALID_HANDLE_VALUE, "'" + name + "' is created as " + shown(file));
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    bool listed = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      listed = listed || entry.path().filename().wstring() == wide;
    }
    check(listed, "'" + name + "' is listed under its disk name " + disk);
    if (name == "Tower Architecture.ifc") check(disk == name, "a plain name stays as it is");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

int main() {
  const std::pair<const char*, void (*)()> groups[] = {{"conversions", conversions},
                                                       {"user folders", user_folders},
                                                       {"file names", file_names},
                                                       {"cache names", cache_names},
                                                       {"credentials", credentials}};
  for (const auto& [name, group] : groups) {
    try {
      group();
    } catch (const std::exception& e) {
      check(false, std::string(name) + " threw: " + e.what());
    }
  }
  std::printf("windows pieces: %s (%d failed checks)\n", failures ? "FAILED" : "passed", failures);
  return failures == 0 ? 0 : 1;
}
