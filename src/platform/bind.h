#pragma once

// The WireGuard device's UDP transport and endpoint interfaces. The standard Linux
// transport lives in platform/linux; the node's overlay socket implements the
// same interfaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cwent::platform {

// What a closed transport's receive functions return: the device stops calling them.
extern const base::Error kErrNetClosed;  // "use of closed network connection"

// Where a packet came from or goes to. Operations in slot order.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  // The destination address as text ("" when it has none, e.g. a relay path).
  virtual std::string DstIP() const = 0;
  // Bytes that identify the destination (address bytes then port, little-endian
  // for UDP); the cookie MAC is computed over them.
  virtual std::string DstToBytes() const = 0;
  // "10.0.0.1:51820", or a transport-defined text such as "relay:<node id>".
  virtual std::string DstToString() const = 0;
  virtual std::string SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// One receive call: fills bufs[0..n) with datagrams, sizes[i] with their
// lengths and eps[i] with their sources; returns n (>= 1), or an error
// (kErrNetClosed once the transport is closed). Called repeatedly from one
// thread per function.
using ReceiveFunc = std::function<base::Result<int>(std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                                    std::span<EndpointPtr> eps)>;

// A datagram left where a large receive put it: bytes [offset, offset + len)
// of the caller's buffer number buf.
struct LargeDatagram {
  uint32_t buf = 0;
  uint32_t offset = 0;
  uint32_t len = 0;
  EndpointPtr ep;
};

// How large each buffer of a large receive must be: one merged batch of
// datagrams (a UDP message can carry no more).
inline constexpr size_t kLargeReceiveSize = 65536;
// The most datagrams one buffer can come back with; out needs room for this
// many per buffer, datagrams beyond out's room are dropped.
inline constexpr size_t kLargeMaxDatagrams = 128;

// The optional zero-copy form of a receive function: fills some of bufs (each
// kLargeReceiveSize bytes) with whole batches as they arrived, merged, and
// describes their datagrams in out, in arrival order, without cutting them
// apart; returns how many entries of out it filled (>= 1), or an error as a
// ReceiveFunc does. Buffers no entry names were not kept. Called from one
// thread, and never together with the same receiver's ReceiveFunc.
using LargeReceiveFunc = std::function<base::Result<int>(std::span<std::span<uint8_t>> bufs,
                                                         std::span<LargeDatagram> out)>;

class Bind {
 public:
  virtual ~Bind() = default;
  // How many datagrams one receive call or one Send may carry.
  virtual size_t BatchSize() const = 0;
  // Closes the sockets; blocked receive functions return kErrNetClosed.
  virtual base::Error Close() = 0;
  struct Opened {
    std::vector<ReceiveFunc> receivers;
    // Empty, or one entry per receiver: its large form where it has one (a
    // null entry where it has none).
    std::vector<LargeReceiveFunc> large_receivers;
    uint16_t port = 0;  // the actual port (port 0 asks for any)
  };
  virtual base::Result<Opened> Open(uint16_t port) = 0;
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // Sends every buffer to ep, batched where the transport can.
  virtual base::Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) = 0;
  virtual base::Error SetMark(uint32_t mark) = 0;
};

}  // namespace cwent::platform
