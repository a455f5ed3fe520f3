// UTF-8 ⇄ UTF-16 for the Windows API: the connector keeps text as UTF-8, Windows takes and
// gives wide strings.
#pragma once

#include <string>
#include <string_view>

namespace ferntide::windows {

// Invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace ferntide::windows
