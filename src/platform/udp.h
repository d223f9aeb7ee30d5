#pragma once

// A plain IPv4 UDP socket for short request-and-answer exchanges (STUN
// queries) and loopback proxies: one socket on address:port, send-to,
// receive-from with a deadline. Also the host's interface addresses of both
// families.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/time.h"
#include "platform/stream.h"  // kErrTimeout

namespace cwent::platform {

class UdpConn {
 public:
  virtual ~UdpConn() = default;

  // The address and port the socket is bound to.
  virtual base::IPv4Addr LocalAddr() const = 0;
  virtual uint16_t LocalPort() const = 0;

  virtual base::Error SendTo(std::span<const uint8_t> datagram, base::IPv4Addr ip, uint16_t port) = 0;

  // Waits for one datagram until the deadline (none: no limit) and copies it
  // into buf (cut to buf's size). Fails with an error that Is kErrTimeout
  // when the deadline passes first.
  struct Received {
    size_t size = 0;
    base::IPv4Addr ip;
    uint16_t port = 0;
  };
  virtual base::Result<Received> ReceiveFrom(std::span<uint8_t> buf, std::optional<base::Monotonic> deadline) = 0;

  // Idempotent; also done by the destructor.
  virtual void Close() = 0;
};

// Binds a UDP socket to address:port (0.0.0.0: every interface; port 0: any
// port). Errors read like
// "listen udp4 0.0.0.0:51831: bind: address already in use".
base::Result<std::unique_ptr<UdpConn>> OpenUdp4(uint16_t port, base::IPv4Addr address = base::IPv4Addr());

// One address of a host interface: IPv4 (the first 4 bytes) or IPv6.
struct HostAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// Every IPv4 and IPv6 address of every interface, in interface order
// (IPv4-mapped IPv6 forms made IPv4).
base::Result<std::vector<HostAddr>> InterfaceAddrs();

}  // namespace cwent::platform
