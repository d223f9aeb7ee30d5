/*
 * Reads and prints IPv4 text and answers prefix questions with bit masks. Both Parse methods go
 * through ParseAddrText, which reads each part with ParseDecimal and moves one shared position
 * forward. Masked, Contains and Overlaps check IsValid before using MaskBits, since bits of -1
 * would otherwise act like /0.
 */
#include "base/ipv4.h"

#include "base/format.h"

namespace cwent::base {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1..3 digits, no leading zero, at most max. Consumes
// from *pos; false when the text at *pos is not such a number.
bool ParseDecimal(std::string_view s, size_t* pos, uint32_t max, uint32_t* out) {
  size_t start = *pos;
  uint32_t v = 0;
  size_t i = start;
  // Stopping after three digits keeps v at 999 or less, so it cannot overflow.
  while (i < s.size() && IsDigit(s[i]) && i - start < 3) {
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    ++i;
  }
  size_t n = i - start;
  if (n == 0) return false;
  if (i < s.size() && IsDigit(s[i])) return false;  // more than three digits
  // A single "0" is still accepted.
  if (n > 1 && s[start] == '0') return false;
  if (v > max) return false;
  *pos = i;
  *out = v;
  return true;
}

bool ParseAddrText(std::string_view s, uint32_t* out) {
  size_t pos = 0;
  uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    uint32_t octet = 0;
    if (!ParseDecimal(s, &pos, 255, &octet)) return false;
    v = (v << 8) | octet;
  }
  // Refuses leftovers such as a fifth part or a blank.
  if (pos != s.size()) return false;
  *out = v;
  return true;
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined. For 8 the shift is 24,
// giving 0xff000000.
uint32_t MaskBits(int bits) { return bits <= 0 ? 0u : ~uint32_t{0} << (32 - bits); }

}  // namespace

Result<IPv4Addr> IPv4Addr::Parse(std::string_view text) {
  uint32_t v = 0;
  if (!ParseAddrText(text, &v)) return Errorf("invalid IPv4 address %q", text);
  return IPv4Addr(v);
}

std::string IPv4Addr::String() const {
  return Sprintf("%d.%d.%d.%d", octet(0), octet(1), octet(2), octet(3));
}

Result<IPv4Prefix> IPv4Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  uint32_t v = 0;
  if (slash == std::string_view::npos || !ParseAddrText(text.substr(0, slash), &v)) {
    return Errorf("invalid prefix %q", text);
  }
  size_t pos = slash + 1;
  uint32_t bits = 0;
  // The length must also end the text, so "/8/" fails.
  if (!ParseDecimal(text, &pos, 32, &bits) || pos != text.size()) return Errorf("invalid prefix %q", text);
  return IPv4Prefix(IPv4Addr(v), static_cast<int>(bits));
}

IPv4Addr IPv4Prefix::Mask() const { return IPv4Addr(MaskBits(bits_)); }

IPv4Prefix IPv4Prefix::Masked() const {
  if (!IsValid()) return IPv4Prefix();
  return IPv4Prefix(IPv4Addr(addr_.value() & MaskBits(bits_)), bits_);
}

bool IPv4Prefix::Contains(IPv4Addr a) const {
  // Without this, an invalid prefix would have mask 0 and contain every address.
  if (!IsValid()) return false;
  uint32_t m = MaskBits(bits_);
  return (a.value() & m) == (addr_.value() & m);
}

bool IPv4Prefix::Overlaps(const IPv4Prefix& other) const {
  if (!IsValid() || !other.IsValid()) return false;
  // Two prefixes overlap exactly when they agree on the shorter one's bits.
  uint32_t m = MaskBits(bits_ < other.bits_ ? bits_ : other.bits_);
  return (addr_.value() & m) == (other.addr_.value() & m);
}

std::string IPv4Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return Sprintf("%s/%d", addr_.String(), bits_);
}

}  // namespace cwent::base
