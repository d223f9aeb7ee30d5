#pragma once

// Small text helpers with Go's white-space rule (blank, tab, CR, LF, VT, FF;
// TrimUnicodeSpace also the Unicode spaces), and bytes as hex.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cwent::base {

inline bool IsSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// s without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpaceASCII(s[b])) ++b;
  while (e > b && IsSpaceASCII(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// s without the leading and trailing white space Go's unicode.IsSpace knows:
// the ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000 (as UTF-8). For texts a person typed or pasted.
std::string_view TrimUnicodeSpace(std::string_view s);

// The white-space separated words of s.
inline std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpaceASCII(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpaceASCII(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The parts with sep between them.
inline std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The bytes as lower-case hexadecimal, two digits each.
inline std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace cwent::base
