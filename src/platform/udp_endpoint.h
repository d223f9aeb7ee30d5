#pragma once

// The endpoint that the standard UDP transports of both platforms hand out
// (an IPv4 address and a port), their per-receiver cache of them and their
// endpoint parser.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/ipv4.h"
#include "platform/bind.h"

namespace cwent::platform {

class UdpEndpoint : public Endpoint {
 public:
  // addr_be: the address as a sockaddr_in holds it (network byte order).
  UdpEndpoint(uint32_t addr_be, uint16_t port) : addr_be_(addr_be), port_(port) {}

  void ClearSrc() override {}
  std::string DstIP() const override {
    uint8_t b[4];
    memcpy(b, &addr_be_, 4);
    return base::IPv4Addr((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]).String();
  }
  // The address bytes, then the port little-endian.
  std::string DstToBytes() const override {
    std::string b(6, '\0');
    memcpy(b.data(), &addr_be_, 4);
    b[4] = static_cast<char>(port_ & 0xff);
    b[5] = static_cast<char>(port_ >> 8);
    return b;
  }
  std::string DstToString() const override { return DstIP() + ":" + std::to_string(port_); }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }

  uint32_t addr_be() const { return addr_be_; }
  uint16_t port() const { return port_; }
  // One number per address and port, for the transports' endpoint caches.
  uint64_t Key() const { return (static_cast<uint64_t>(addr_be_) << 16) | port_; }

 private:
  uint32_t addr_be_;
  uint16_t port_;  // host byte order
};

// One receive function's endpoints by source address and port, so that the
// steady state allocates nothing per packet. Used from one thread.
class UdpEndpointCache {
 public:
  UdpEndpointCache() { cache_.reserve(64); }
  // addr_be: as a sockaddr_in holds it.
  const EndpointPtr& Lookup(uint32_t addr_be, uint16_t port);

 private:
  std::unordered_map<uint64_t, EndpointPtr> cache_;
};

// "a.b.c.d:port" as a UdpEndpoint. Errors give the reason only ("missing
// port", "bad port", "not an IPv4 address", "IPv6 endpoints are not
// supported"); the caller names the text.
base::Result<EndpointPtr> ParseUdpEndpoint(std::string_view text);

}  // namespace cwent::platform
