#pragma once

// UTF-8 ⇄ UTF-16 for the texts the tray hands to the system, and the
// clipping rule of fields measured in UTF-16 code units. Invalid UTF-8 bytes
// (and surrogates or values above U+10FFFF written in UTF-8) read as U+FFFD,
// one code unit each; unpaired surrogates in UTF-16 read as U+FFFD too.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cwent::tray {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at the start of s (s not empty) and, in *width, how many
// bytes it takes; an invalid sequence is U+FFFD of width 1.
char32_t DecodeUTF8(std::string_view s, size_t* width);
void AppendUTF8(std::string& out, char32_t c);

// How many UTF-16 code units s takes.
size_t UTF16Length(std::string_view s);
std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

// The first n characters (code points) of s, or s when it has fewer; an
// invalid byte counts as one character and is kept as it is.
std::string_view FirstChars(std::string_view s, size_t n, bool* cut);

// text when it fits in limit UTF-16 units; otherwise the longest run of its
// first characters that fits in limit - 1 units, followed by "…". A
// character that does not fit ends the run, so a pair of surrogates is never
// split. The kept characters are written as valid UTF-8 (U+FFFD for an
// invalid byte).
std::string clipUTF16(std::string_view text, size_t limit);

// A text for a call that takes a zero-terminated UTF-16 text: none when the
// text holds a NUL character (it would end the text early).
std::optional<std::u16string> UTF16FromString(std::string_view s);
// UTF16FromString, or "?" when the text cannot be converted.
std::u16string utf16Ptr(std::string_view s);
// Fills a fixed zero-terminated field: the text's units, cut to
// field.size() - 1 of them, then a zero. A text that cannot be converted
// leaves the field untouched.
void copyUTF16(std::span<char16_t> field, std::string_view s);

}  // namespace cwent::tray
