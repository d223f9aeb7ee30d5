#pragma once

// IP addresses of either family with ports, as STUN carries them: an IPv4
// socket may still be told an IPv6 mapping.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/time.h"

namespace cwent::stun {

class IPAddr {
 public:
  // The default value is no address (neither family).
  IPAddr() = default;
  static IPAddr V4(base::IPv4Addr a);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes);

  // Dotted IPv4, or IPv6 with "::" and an optional trailing dotted quad; a
  // zone ("%eth0") is accepted and dropped.
  static base::Result<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // ::ffff:a.b.c.d
  bool Is4In6() const;
  // The IPv4 form of an IPv4-mapped IPv6 address; others unchanged.
  IPAddr Unmap() const;
  bool IsLoopback() const;

  // The IPv4 address (only for Is4()).
  base::IPv4Addr As4() const;
  // 16 bytes; an IPv4 address in its IPv4-mapped form.
  std::array<uint8_t, 16> As16() const { return bytes_; }

  // "192.0.2.1", "2001:db8::1" (RFC 5952), "::ffff:192.0.2.1"; "invalid IP"
  // for no address.
  std::string String() const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  uint8_t family_ = 0;
  std::array<uint8_t, 16> bytes_{};
};

struct AddrPort {
  IPAddr ip;
  uint16_t port = 0;

  // "192.0.2.1:3478", "[2001:db8::1]:3478".
  std::string String() const;
  AddrPort Unmap() const { return {ip.Unmap(), port}; }
  auto operator<=>(const AddrPort&) const = default;
};

// "host:port" or "[host]:port" with the host (a name or an IPv4 literal)
// looked up within timeout: its first IPv4 address and the port.
base::Result<AddrPort> ResolveUDP4(const std::string& endpoint, base::Duration timeout);

}  // namespace cwent::stun
