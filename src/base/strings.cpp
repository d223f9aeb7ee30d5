#include "base/strings.h"

#include <cstdint>

namespace cwent::base {
namespace {

// Length of the white space character at the start of s, 0 when there is none.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xc2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xa0) ? 2 : 0;  // NEL, NO-BREAK SPACE
  }
  if (s.size() >= 3) {
    uint32_t r = (uint32_t{c} << 16) | (uint32_t{static_cast<unsigned char>(s[1])} << 8) |
                 static_cast<unsigned char>(s[2]);
    switch (r) {
      case 0xe19a80:  // U+1680
      case 0xe280a8:  // U+2028
      case 0xe280a9:  // U+2029
      case 0xe280af:  // U+202F
      case 0xe2819f:  // U+205F
      case 0xe38080:  // U+3000
        return 3;
      default:
        if (r >= 0xe28080 && r <= 0xe2808a) return 3;  // U+2000..U+200A
    }
  }
  return 0;
}

// Length of the white space character that ends s, 0 when there is none.
size_t SpaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

}  // namespace cwent::base
