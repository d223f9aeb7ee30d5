#pragma once

// What the engine looks for on its shared transport with dynamic_cast: the
// disco operations and the replay of early handshake initiations. Declared
// apart from the socket so that the engine depends on these shapes only.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "disco/disco.h"
#include "stun/addr.h"

namespace cwent::overlaysock {

// A peer's 32-byte WireGuard public key, which is also its disco key.
using PublicKey = disco::PublicKey;

// A pong and the round trip it took.
struct PingReply {
  base::Duration rtt;
  disco::Message pong;
};

// Round-trip times per probed target, in the order the answers came.
using ProbeResult = std::map<stun::AddrPort, std::vector<base::Duration>>;

class discoBind {
 public:
  virtual ~discoBind() = default;
  // Sends this node's candidates (the first 16) to the peer through the relay.
  virtual base::Error CallMeMaybe(const PublicKey& peer, const std::string& via,
                                  const std::vector<stun::AddrPort>& candidates) = 0;
  // A valid disco message from the peer arrived less than 120 s ago.
  virtual bool DiscoCapable(const PublicKey& peer) = 0;
  // One ping and its pong: directly to dst (via empty) or through the relay to via.
  virtual base::Result<PingReply> Ping(const PublicKey& peer, const stun::AddrPort& dst, const std::string& via,
                                       base::Duration timeout) = 0;
  // Rounds of direct pings to every target at once; a target that never
  // answered has no entry.
  virtual ProbeResult PunchProbe(const PublicKey& peer, const std::vector<stun::AddrPort>& targets, int rounds,
                                 base::Duration interval, base::Duration timeout) = 0;
  virtual base::Error RequestHandshake(const PublicKey& peer, const std::string& via) = 0;
  // Runs on a thread of its own for every accepted handshake request.
  virtual void SetHandshakeRequestHook(std::function<void(const PublicKey&)> hook) = 0;
  // Exactly these peers' disco messages are accepted from now on.
  virtual void SetPeers(const std::vector<PublicKey>& keys) = 0;
  // The disco key pair from the raw 32-byte WireGuard private key.
  virtual base::Error SetPrivateKey(std::span<const uint8_t> raw) = 0;
  virtual void TrustPeer(const PublicKey& key) = 0;
};

// One direct disco ping to a peer's endpoint.
struct PingTarget {
  PublicKey peer;
  stun::AddrPort dst;
};

// Pings many peers at once: every ping is sent, then one wait until each
// answered or the time-out passed; per target, whether its pong came.
class discoMultiPinger {
 public:
  virtual ~discoMultiPinger() = default;
  virtual std::vector<bool> PingAll(const std::vector<PingTarget>& targets, base::Duration timeout) = 0;
};

// One peer's part of a punch batch: its targets, when its first round goes
// out, and how long each of its pings may wait for its answer.
struct PunchJob {
  PublicKey peer;
  std::vector<stun::AddrPort> targets;
  base::Monotonic start;
  base::Duration timeout;
};

// Punches many peers at once: each job's rounds go out interval apart from
// its own start, then one wait until every ping is answered or past its
// time-out; per job, what PunchProbe gives.
class discoMultiPuncher {
 public:
  virtual ~discoMultiPuncher() = default;
  virtual std::vector<ProbeResult> PunchProbeAll(const std::vector<PunchJob>& jobs, int rounds,
                                                 base::Duration interval) = 0;
};

class initiationReplayer {
 public:
  virtual ~initiationReplayer() = default;
  // Delivers the remembered recent initiations to the device again, shortly,
  // once new peers are configured.
  virtual void ReplayInitiations() = 0;
};

}  // namespace cwent::overlaysock
