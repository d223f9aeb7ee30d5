#pragma once

// A userspace WireGuard device over a TUN device and a UDP transport,
// configured through the cross-platform text configuration protocol.
// (Public API agreed between the device and its users; implementation details
// may change.)

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/bind.h"
#include "platform/stream.h"
#include "platform/tun.h"

namespace cwent::wireguard {

// The device's error-level log lines ("<prefix>message").
struct Logger {
  std::function<void(const std::string&)> errorf;  // empty: discard
  std::string prefix;
};

class Peer;   // per-peer handle (see LookupPeer)
class Clock;  // wireguard/timers.h

// Knobs for tests and tuning; the defaults suit production.
struct DeviceOptions {
  const Clock* clock = nullptr;  // null: the real clocks
  int workers = 0;               // encryption threads; 0: half the hardware threads, at least two
  // Ephemeral private keys for handshakes; empty: random.
  std::function<std::array<uint8_t, 32>()> new_ephemeral;
  // Handshake messages waiting before the device counts as under load and
  // answers with cookie replies; 0: the default.
  size_t under_load_queue = 0;
  // Messages sent on one keypair before the initiator starts a new handshake,
  // and before the keypair is no longer used at all; 0: the protocol's.
  uint64_t rekey_after_messages = 0;
  uint64_t reject_after_messages = 0;
  // Packet elements the device may hold at once; 0: the default.
  size_t pool_size = 0;
};

class Device {
 public:
  // Takes ownership of tun and bind. The device starts down.
  static std::unique_ptr<Device> New(std::unique_ptr<platform::Tun> tun, std::unique_ptr<platform::Bind> bind,
                                     Logger logger);
  static std::unique_ptr<Device> New(std::unique_ptr<platform::Tun> tun, std::unique_ptr<platform::Bind> bind,
                                     Logger logger, DeviceOptions options);
  virtual ~Device() = default;

  virtual base::Error Up() = 0;
  virtual base::Error Down() = 0;
  // Closes the TUN and the transport and joins every thread. Idempotent.
  virtual void Close() = 0;

  // The text configuration protocol's set and get operations. IpcSet applies
  // all or nothing; its error carries the errno to answer (see IpcErrno).
  virtual base::Error IpcSet(std::string_view config) = 0;
  virtual base::Result<std::string> IpcGet() = 0;
  // One peer's part of IpcGet's text (from its public_key line), or an empty
  // text when the device has no such peer: what a caller asking about one
  // peer needs, at a cost that does not grow with the other peers.
  virtual base::Result<std::string> IpcGetPeer(const std::array<uint8_t, 32>& public_key) = 0;
  // Serves one text-configuration connection until it ends.
  virtual void ServeUAPI(platform::Stream& conn) = 0;

  // Per-peer operations, by 32-byte public key.
  virtual bool HasPeer(const std::array<uint8_t, 32>& public_key) = 0;
  virtual base::Error SendKeepalive(const std::array<uint8_t, 32>& public_key) = 0;
  virtual base::Error SendHandshakeInitiation(const std::array<uint8_t, 32>& public_key) = 0;  // first attempt
  virtual base::Error ExpireCurrentKeypairs(const std::array<uint8_t, 32>& public_key) = 0;
  // While held, an authenticated message arriving from an endpoint without an
  // address of its own (a relay path of the transport) no longer becomes the
  // peer's endpoint; one from another address still does, and a configured
  // endpoint is always taken. A removed and re-added peer starts unheld.
  virtual base::Error HoldDirectEndpoint(const std::array<uint8_t, 32>& public_key, bool hold) = 0;
};

// The errno a failed IpcSet/IpcGet answers with (EINVAL for a bad request, ...).
int IpcErrno(const base::Error& err);

}  // namespace cwent::wireguard
