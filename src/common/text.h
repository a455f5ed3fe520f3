// Unicode text helpers over UTF-8 std::string: validation, white space, case mapping; and
// reading a run of decimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferntide {

bool is_valid_utf8(std::string_view text);

// Trims characters with the Unicode White_Space property from both ends.
// Text that is not valid UTF-8 is trimmed of ASCII white space only.
std::string trim_unicode(std::string_view text);

// True when the text holds no character other than Unicode white space.
bool is_blank_text(std::string_view text);

// Unicode lower-casing (full mapping, so "STRASSE" stays apart from "straße").
std::string unicode_lower(std::string_view text);

// Whether a name is a federated project file's: it ends in ".ifcfed" in any case (compared
// after Unicode lower-casing, as every name the user sees is).
bool has_ifcfed_suffix(std::string_view name);

// Full Unicode case folding ("STRASSE" and "straße" fold alike).
std::string unicode_casefold(std::string_view text);

// The text in Unicode Normalisation Form C: a name typed on one system ("Façade" as "c" and a
// combining cedilla, as macOS and some SMB shares write it) equals the same name from another.
// Text that is not valid UTF-8 is returned as it is.
std::string nfc(std::string_view text);

// The key under which two names are the same name: Unicode lower-cased, then in NFC.
std::string name_key(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The value of `text` when it is ASCII decimal digits only (no sign, no space, not empty) and
// fits in 64 bits; nullopt otherwise.
std::optional<std::uint64_t> decimal_digits(std::string_view text);

}  // namespace ferntide
