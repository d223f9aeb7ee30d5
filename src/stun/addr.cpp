#include "stun/addr.h"

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "platform/netif.h"

namespace cwent::stun {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills b from the front and opens the gap for "::" only at the end, once the number of explicit
// bytes is known. The whole argument serves only the error message, since text may have lost its
// zone.
base::Result<IPAddr> ParseV6(std::string_view text, std::string_view whole) {
  auto bad = [&] { return base::Errorf("ParseAddr(%q): invalid IPv6 address", whole); };
  std::array<uint8_t, 16> b{};
  int n = 0;           // bytes filled
  int ellipsis = -1;   // where "::" stands
  size_t i = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == text.size()) return IPAddr::V6(b);
  }
  while (i < text.size()) {
    // A group of up to 4 hex digits, or a dotted quad at the end.
    size_t j = i;
    int value = 0;
    // Reads up to five digits so that an overlong group is seen and rejected below, while value
    // stays within 20 bits.
    while (j < text.size() && j - i < 5 && HexDigit(text[j]) >= 0) {
      value = value * 16 + HexDigit(text[j]);
      ++j;
    }
    if (j < text.size() && text[j] == '.') {
      // Without "::" the quad must supply exactly the last four bytes, so six groups must precede
      // it.
      if (ellipsis < 0 && n != 12) return bad();
      if (n + 4 > 16) return bad();
      // Parsing restarts at i because the digits just read as hex are the first decimal octet.
      auto v4 = base::IPv4Addr::Parse(text.substr(i));
      if (!v4.ok()) return bad();
      for (int k = 0; k < 4; ++k) b[n + k] = v4->octet(k);
      n += 4;
      i = text.size();
      break;
    }
    if (j == i || j - i > 4) return bad();
    if (n + 2 > 16) return bad();
    b[n] = static_cast<uint8_t>(value >> 8);
    b[n + 1] = static_cast<uint8_t>(value);
    n += 2;
    i = j;
    if (i == text.size()) break;
    if (text[i] != ':') return bad();
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (ellipsis >= 0) return bad();
      ellipsis = n;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return bad();  // a trailing single colon
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return bad();
    // For "2001:db8::1", n is 6 and ellipsis is 4, so the 2 tail bytes move to 14 and 15, then
    // bytes 4 to 13 are zeroed. The move must come first, or the zeroing would erase the tail.
    int tail = n - ellipsis;
    std::memmove(b.data() + 16 - tail, b.data() + ellipsis, static_cast<size_t>(tail));
    std::memset(b.data() + ellipsis, 0, static_cast<size_t>(16 - tail - ellipsis));
  } else if (ellipsis >= 0) {
    return bad();  // "::" that stands for no group
  }
  return IPAddr::V6(b);
}

}  // namespace

IPAddr IPAddr::V4(base::IPv4Addr a) {
  IPAddr ip;
  ip.family_ = 4;
  std::memcpy(ip.bytes_.data(), kMappedPrefix.data(), 12);
  for (int k = 0; k < 4; ++k) ip.bytes_[12 + k] = a.octet(k);
  return ip;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.family_ = 6;
  ip.bytes_ = bytes;
  return ip;
}

base::Result<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = base::IPv4Addr::Parse(text);
    if (!v4.ok()) return v4.error();
    return V4(*v4);
  }
  std::string_view addr = text;
  if (size_t pct = addr.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == addr.size()) return base::Errorf("ParseAddr(%q): zone must be a non-empty string", text);
    addr = addr.substr(0, pct);
  }
  return ParseV6(addr, text);
}

bool IPAddr::Is4In6() const {
  return family_ == 6 && std::memcmp(bytes_.data(), kMappedPrefix.data(), 12) == 0;
}

// Changing the tag is enough because the bytes already match what V4() builds, so the result
// compares equal to it.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr ip = *this;
  ip.family_ = 4;
  return ip;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (Is6()) {
    for (int k = 0; k < 15; ++k) {
      if (bytes_[k] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

base::IPv4Addr IPAddr::As4() const {
  return base::IPv4Addr::FromOctets(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IPAddr::String() const {
  if (Is4()) return As4().String();
  if (!Is6()) return "invalid IP";
  if (Is4In6()) return "::ffff:" + As4().String();
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    // The strict comparison keeps the earlier of equal runs, and a lone zero group is printed as
    // "0".
    if (e - k > best_len && e - k >= 2) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // The loop's own increment takes the last step: with best 2 and best_len 5, k becomes 6 and
      // then 7.
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", g[k]);
  }
  return out;
}

std::string AddrPort::String() const {
  if (ip.Is6()) return "[" + ip.String() + "]:" + std::to_string(port);
  return ip.String() + ":" + std::to_string(port);
}

base::Result<AddrPort> ResolveUDP4(const std::string& endpoint, base::Duration timeout) {
  // The last colon splits off the port, so colons inside a bracketed host stay with the host.
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return base::Errorf("address %s: missing port in address", endpoint);
  std::string host = endpoint.substr(0, colon);
  std::string_view port_text = std::string_view(endpoint).substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Checking end rejects trailing characters such as "80x", and the range check must precede the
  // narrowing to 16 bits. Port 0 is accepted.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return base::Errorf("address %s: invalid port", endpoint);
  }
  auto ips = platform::LookupIPv4(host, timeout);
  if (!ips.ok()) return ips.error();
  if (ips->empty()) return base::Errorf("lookup %s: no such host", host);
  return AddrPort{IPAddr::V4(ips->front()), static_cast<uint16_t>(port)};
}

}  // namespace cwent::stun
