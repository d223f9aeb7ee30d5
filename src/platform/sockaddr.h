#pragma once

// IPv4 socket addresses as both platforms' BSD-style socket calls take and
// give them. For the per-platform files only: it includes the system's
// socket headers.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/ipv4.h"
#include "platform/udp.h"

namespace cwent::platform::sockaddr_internal {

// addr_be: the address in network byte order, as endpoints keep it.
inline sockaddr_in SockAddr4Be(uint32_t addr_be, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr_be;
  return sa;
}

inline sockaddr_in SockAddr4(base::IPv4Addr ip, uint16_t port) { return SockAddr4Be(htonl(ip.value()), port); }

inline base::IPv4Addr AddrOf(const sockaddr_in& sa) { return base::IPv4Addr(ntohl(sa.sin_addr.s_addr)); }
inline uint16_t PortOf(const sockaddr_in& sa) { return ntohs(sa.sin_port); }

// The IPv4 address (host byte order) in the 16 bytes of an IPv4-mapped IPv6
// address (::ffff:a.b.c.d); nullopt for every other.
inline std::optional<uint32_t> V4OfMapped(const uint8_t* b) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, 12) != 0) return std::nullopt;
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}

// An IPv4 address text, or an IPv4-mapped IPv6 one as its IPv4 address;
// nullopt for every other text.
inline std::optional<base::IPv4Addr> ParseV4OrMapped(const std::string& text) {
  if (auto plain = base::IPv4Addr::Parse(text); plain.ok()) return *plain;
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  if (auto v4 = V4OfMapped(a6.s6_addr)) return base::IPv4Addr(*v4);
  return std::nullopt;
}

// The IPv4 address of sa (host byte order), an IPv4-mapped IPv6 one made
// plain (*mapped tells which); nullopt for every other address.
inline std::optional<uint32_t> V4Of(const sockaddr* sa, bool* mapped = nullptr) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    if (mapped != nullptr) *mapped = false;
    return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  }
  if (sa->sa_family != AF_INET6) return std::nullopt;
  auto v4 = V4OfMapped(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  if (v4 && mapped != nullptr) *mapped = true;
  return v4;
}

// sa as an interface address (IPv4-mapped IPv6 made IPv4); nullopt for
// families other than IPv4 and IPv6.
inline std::optional<HostAddr> HostAddrOf(const sockaddr* sa) {
  HostAddr h;
  if (auto v4 = V4Of(sa)) {
    h.bytes[0] = static_cast<uint8_t>(*v4 >> 24);
    h.bytes[1] = static_cast<uint8_t>(*v4 >> 16);
    h.bytes[2] = static_cast<uint8_t>(*v4 >> 8);
    h.bytes[3] = static_cast<uint8_t>(*v4);
    return h;
  }
  if (sa == nullptr || sa->sa_family != AF_INET6) return std::nullopt;
  h.v6 = true;
  std::memcpy(h.bytes.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr, 16);
  return h;
}

}  // namespace cwent::platform::sockaddr_internal
