#include "common/file_names.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ferntide {

std::optional<std::string> file_name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty.";
  if (name == "." || name == "..") return "the name is not a file name.";
  // A C++ path stops at NUL.
  if (name.find('\0') != std::string_view::npos) return "the name holds a NUL character.";
  if (name.find('/') != std::string_view::npos) return "the name holds '/'.";
#ifdef _WIN32
  // A second separator, and the drive or alternate-data-stream mark.
  if (name.find('\\') != std::string_view::npos) return "the name holds '\\'.";
  if (name.find(':') != std::string_view::npos) return "the name holds ':'.";
#endif
  return std::nullopt;
}

namespace {

constexpr std::size_t kNameLimit = 255;
#ifdef _WIN32
// MAX_PATH less the terminating NUL: the longest path the usual Windows calls accept.
constexpr std::size_t kPathLimit = 259;
#endif
// Longer endings are not taken for an extension ("a." followed by 200 letters).
constexpr std::size_t kMaxExtensionBytes = 32;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// UTF-16 code units of the character whose lead byte is `byte`.
std::size_t utf16_width(unsigned char byte) { return byte >= 0xF0 ? 2 : 1; }

std::size_t units_of(std::string_view text, bool utf16) {
  if (!utf16) return text.size();
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_continuation(byte)) units += utf16_width(byte);
  }
  return units;
}

// FNV-1a over 64 bits: enough to keep apart the long names that could meet in one folder.
std::string hash_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
  return hex;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_reserved_device(std::string_view stem) {
  // Windows ignores spaces before the extension when it looks for a device.
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (upper == device) return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

std::string shortened_file_name(const std::string& name, std::size_t max_units, bool utf16) {
  if (units_of(name, utf16) <= max_units) return name;
  const auto dot = name.rfind('.');
  std::string extension;
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) {
    extension = name.substr(dot);
  }
  std::string mark(1, '~');
  mark += hash_hex(name);
  const std::size_t fixed = units_of(mark, utf16) + units_of(extension, utf16);
  const std::size_t room = max_units > fixed ? max_units - fixed : 0;
  const std::string_view stem(name.data(), name.size() - extension.size());
  // Whole characters only: a character's bytes end where the next lead byte starts.
  std::size_t end = 0, used = 0;
  for (std::size_t i = 0; i < stem.size();) {
    std::size_t next = i + 1;
    while (next < stem.size() && is_continuation(static_cast<unsigned char>(stem[next]))) ++next;
    const std::size_t width = utf16 ? utf16_width(static_cast<unsigned char>(stem[i])) : next - i;
    if (used + width > room) break;
    used += width;
    end = i = next;
  }
  return std::string(stem.substr(0, end)) + mark + extension;
}

std::string windows_safe_file_name(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  for (auto it = safe.rbegin(); it != safe.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
  if (!is_reserved_device(std::string_view(safe).substr(0, safe.find('.')))) return safe;
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on an insert at the front.
  std::string prefixed(1, '_');
  prefixed += safe;
  return prefixed;
}

std::string disk_file_name(const std::string& display_name, const std::filesystem::path& directory,
                           std::size_t extra_units) {
  const std::size_t name_room = kNameLimit > extra_units ? kNameLimit - extra_units : 0;
#ifdef _WIN32
  // The directory, its separator, the name and the longest ending made beside it in one path.
  const std::size_t taken = directory.native().size() + 1 + extra_units;
  const std::size_t path_room = kPathLimit > taken ? kPathLimit - taken : 0;
  // Within 255 bytes as well as 255 UTF-16 units: a folder may lie on a file system that keeps
  // names as UTF-8 underneath (a Samba share, Wine's drives).
  const std::string in_bytes =
      shortened_file_name(windows_safe_file_name(display_name), name_room, false);
  return shortened_file_name(in_bytes, std::min(name_room, path_room), true);
#else
  static_cast<void>(directory);
  return shortened_file_name(display_name, name_room, false);
#endif
}

}  // namespace ferntide
