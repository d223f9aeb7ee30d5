#pragma once

// IPv4 addresses and prefixes with strict text forms: four decimal parts
// without leading zeros, no zone, no blanks; a prefix length without leading
// zeros. Text that does not follow the form exactly is refused.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cwent::base {

class IPv4Addr {
 public:
  constexpr IPv4Addr() = default;
  constexpr explicit IPv4Addr(uint32_t value) : value_(value) {}
  static constexpr IPv4Addr FromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return IPv4Addr((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d});
  }

  // Errors read `invalid IPv4 address "<text>"`.
  static Result<IPv4Addr> Parse(std::string_view text);

  // The address in host order: 10.0.0.1 is 0x0a000001.
  constexpr uint32_t value() const { return value_; }
  constexpr uint8_t octet(int i) const { return static_cast<uint8_t>(value_ >> (24 - 8 * i)); }

  // Dotted decimal: "10.0.0.1".
  std::string String() const;

  bool IsUnspecified() const { return value_ == 0; }                 // 0.0.0.0
  bool IsLimitedBroadcast() const { return value_ == 0xffffffffu; }  // 255.255.255.255
  bool IsLoopback() const { return (value_ >> 24) == 127; }          // 127.0.0.0/8
  bool IsMulticast() const { return (value_ >> 28) == 0xe; }         // 224.0.0.0/4
  bool IsLinkLocalUnicast() const { return (value_ >> 16) == 0xa9fe; }  // 169.254.0.0/16
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
  bool IsPrivate() const {
    return (value_ >> 24) == 10 || (value_ >> 20) == 0xac1 || (value_ >> 16) == 0xc0a8;
  }
  // 100.64.0.0/10 (carrier-grade NAT).
  bool IsSharedAddressSpace() const { return (value_ >> 22) == (0x64400000u >> 22); }

  constexpr auto operator<=>(const IPv4Addr&) const = default;

 private:
  uint32_t value_ = 0;
};

class IPv4Prefix {
 public:
  // The default prefix is invalid (bits -1).
  constexpr IPv4Prefix() = default;
  // bits outside 0..32 give an invalid prefix. Host bits are kept; see Masked.
  constexpr IPv4Prefix(IPv4Addr addr, int bits) : addr_(addr), bits_(bits >= 0 && bits <= 32 ? bits : -1) {}

  // "10.0.0.0/8"; host bits are kept ("10.1.2.3/8" parses). Errors read
  // `invalid prefix "<text>"`.
  static Result<IPv4Prefix> Parse(std::string_view text);

  bool IsValid() const { return bits_ >= 0; }
  IPv4Addr addr() const { return addr_; }
  int bits() const { return bits_; }
  // The netmask of the prefix length: 255.0.0.0 for /8.
  IPv4Addr Mask() const;

  // The same prefix with the host bits cleared; an invalid prefix stays invalid.
  IPv4Prefix Masked() const;
  bool Contains(IPv4Addr a) const;
  // Whether the two prefixes share any address.
  bool Overlaps(const IPv4Prefix& other) const;

  // "10.0.0.0/8"; "invalid Prefix" for an invalid prefix.
  std::string String() const;

  constexpr auto operator<=>(const IPv4Prefix&) const = default;

 private:
  IPv4Addr addr_;
  int bits_ = -1;
};

}  // namespace cwent::base
