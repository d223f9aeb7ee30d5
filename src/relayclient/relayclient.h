#pragma once

// The relay client of the kernel dataplane. The WireGuard interface is not
// ours there, so it cannot be handed relay endpoints of its own kind: each
// peer that goes through the relay gets a loopback UDP socket (its proxy)
// instead, and what WireGuard sends to that socket travels to the relay as
// data for the peer, while what the relay delivers from the peer comes out of
// the same socket toward WireGuard's listen port.
//
// One registration with the relay runs on a socket of its own; it is kept
// alive, answers probes, and starts over with a fresh ticket whenever the
// session breaks. A ticket may name the peers it covers: a peer asked for
// that it does not cover (one that joined after the ticket was issued) makes
// the client fetch a new ticket and register again, at most once per 30 s
// per peer. A ticket is renewed before it expires; the new registration is
// made beside the old one, which serves until the new one is in force.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "model/model.h"
#include "relay/ticket_issuer.h"
#include "relay/ticket_state.h"

namespace cwent::relayclient {

// The source of relay tickets (the node's control client).
using TicketIssuer = relay::TicketIssuer;

struct ProbeResult {
  bool available = false;
  base::Duration rtt;
  base::Error err;
};

class Client {
 public:
  virtual ~Client() = default;

  // Starts the session thread; registration begins at once.
  virtual void Start() = 0;

  // "127.0.0.1:<port>" of the peer's proxy, made on first use. A peer keeps
  // its proxy (and port) for the life of the client.
  virtual base::Result<std::string> EnsureProxy(const std::string& peer_id) = 0;

  // Asks the relay whether the peer is reachable through it. A timeout of
  // zero or less means 3 s; a timeout resets the session.
  virtual ProbeResult Probe(const std::string& peer_id, base::Duration timeout) = 0;

  // Ends the session and closes every proxy. Idempotent.
  virtual void Close() = 0;
};

// Timings, changeable for tests.
struct Timings {
  base::Duration retry = base::Duration::Seconds(2);
  base::Duration challenge_wait = base::Duration::Seconds(5);
  base::Duration keepalive = base::Duration::Seconds(15);
  base::Duration default_probe_timeout = base::Duration::Seconds(3);
  // The clocks: the boot clock for the ticket's life and its renewal, the
  // monotonic one for the per-peer re-registration spacing, the wall clock
  // for reading the control's expiry once; null means the system's.
  const base::Clock* clock = nullptr;
};

using relay::RenewalDelay;

// Never fails: a relay that cannot be reached only keeps probes failing with
// "relay client not ready".
std::shared_ptr<Client> New(std::shared_ptr<TicketIssuer> issuer, std::string node_id, std::string node_token,
                            model::RelayInfo info, int wg_port, Timings timings = {},
                            std::shared_ptr<base::Logger> log = nullptr);

}  // namespace cwent::relayclient
