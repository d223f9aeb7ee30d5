#pragma once

// The agent's dataplane interface and its optional capabilities, found at run
// time with dynamic_cast; a missing capability turns its feature off.

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "dataplane/records.h"
#include "model/model.h"
#include "pathengine/metrics.h"

namespace cwent::dataplane {

// In the cause chain of a pass error that only says some peer's record from
// the control was unusable: that peer was left out and every other peer was
// configured. Another device's bad record must not stop this node's start.
extern const base::Error kErrPeerSkipped;  // "peer skipped"

class Dataplane {
 public:
  virtual ~Dataplane() = default;
  // Brings the interface up with this overlay address (/32); gives the
  // device's WireGuard public key (standard base64 with padding).
  virtual base::Result<std::string> Configure(const std::string& address) = 0;
  // The endpoint the device uses for the peer; empty when none or unknown.
  virtual base::Result<std::string> PeerEndpoint(const std::string& public_key) = 0;
  // Makes the device's peers exactly the listed ones.
  virtual base::Error ReconcilePeers(const std::vector<PeerConfig>& peers) = 0;
  virtual base::Error SetPeerEndpoint(const std::string& public_key, const std::string& address,
                                      const std::string& endpoint) = 0;
};

// A dataplane whose peer reconciliation ends early on the caller's stop: with
// thousands of peers it takes a while, and a stop must not wait for it.
class StoppableReconcile {
 public:
  virtual ~StoppableReconcile() = default;
  // As Dataplane's, but gives ctx's error once ctx is done, between peers;
  // what was not reached yet stays as it was.
  virtual base::Error ReconcilePeers(const base::Context& ctx, const std::vector<PeerConfig>& peers) = 0;
};

// The payload of a ConfigureNetworks error that names only some networks:
// those could not be set up (and are tried again at the next call), every
// other listed network is in place, and the device's key is PublicKey.
struct NetworksFailed {
  std::string PublicKey;
  std::vector<std::string> Networks;
};

class MultiNetworkDataplane {
 public:
  virtual ~MultiNetworkDataplane() = default;
  virtual base::Result<std::string> ConfigureNetworks(const std::vector<NetworkAddress>& networks) = 0;
};

class RouteDataplane {
 public:
  virtual ~RouteDataplane() = default;
  virtual std::string IfaceOfNetwork(const std::string& network_id) = 0;
  virtual base::Error SetLocalRoutes(const std::map<std::string, std::vector<std::string>>& routes) = 0;
};

struct ProbeResult {
  pathengine::Metrics metrics;
  bool measured = false;
};

class OutOfBandProber {
 public:
  virtual ~OutOfBandProber() = default;
  // ctx: the caller's stop, which ends the probe's pings and waits early.
  virtual ProbeResult ProbeDirect(const base::Context& ctx, const std::string& public_key,
                                  const std::string& peer_id, const std::string& endpoint, int count,
                                  base::Duration timeout) = 0;
};

struct CandidateProbeResult {
  std::string endpoint;
  pathengine::Metrics metrics;
  bool measured = false;
};

// One peer of a batch of punches.
struct CandidateProbeRequest {
  std::string public_key;
  std::string peer_id;
  std::vector<model::Candidate> peer_candidates;
};

class CandidateProber {
 public:
  virtual ~CandidateProber() = default;
  virtual CandidateProbeResult ProbeCandidates(const base::Context& ctx, const std::string& public_key,
                                               const std::string& peer_id,
                                               const std::vector<model::Candidate>& peer_candidates,
                                               const std::vector<model::Candidate>& own_candidates, int count,
                                               base::Duration timeout) = 0;
  // Several peers' punches, each as ProbeCandidates makes it; a prober may
  // run them side by side, so that the batch takes about as long as its
  // slowest punch. By default one after another.
  virtual std::vector<CandidateProbeResult> ProbeCandidatesAll(const base::Context& ctx,
                                                               const std::vector<CandidateProbeRequest>& peers,
                                                               const std::vector<model::Candidate>& own_candidates,
                                                               int count, base::Duration timeout) {
    std::vector<CandidateProbeResult> out(peers.size());
    for (size_t i = 0; i < peers.size() && !ctx.Done(); ++i) {
      const auto& p = peers[i];
      out[i] = ProbeCandidates(ctx, p.public_key, p.peer_id, p.peer_candidates, own_candidates, count, timeout);
    }
    return out;
  }
};

struct AliveResult {
  bool alive = false;
  bool probed = false;
};

struct AliveTarget {
  std::string public_key;
  std::string endpoint;
};

class LivenessProber {
 public:
  virtual ~LivenessProber() = default;
  virtual AliveResult ProbeAlive(const std::string& public_key, const std::string& endpoint,
                                 base::Duration timeout) = 0;
  // One result per target, in order. A dataplane that can sends every probe
  // and waits once, so a tick costs no thread per peer; this one probes one
  // after another.
  virtual std::vector<AliveResult> ProbeAliveAll(const std::vector<AliveTarget>& targets, base::Duration timeout) {
    std::vector<AliveResult> out;
    for (const auto& t : targets) out.push_back(ProbeAlive(t.public_key, t.endpoint, timeout));
    return out;
  }
};

class Downer {
 public:
  virtual ~Downer() = default;
  virtual base::Error Down() = 0;
};

// Network ID -> adapter name.
class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  virtual std::map<std::string, std::string> Interfaces() = 0;
};

}  // namespace cwent::dataplane
