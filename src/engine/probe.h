#pragma once

// Direct-path measurements over the engine's transport: a known direct
// endpoint, hole punching toward a roaming peer's published candidates, and
// the quick liveness check of a peer's current endpoint. Every collaborator
// is injected, so the probes run without an engine or a network.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "dataplane/dataplane.h"
#include "model/model.h"
#include "overlaysock/capabilities.h"
#include "pathengine/metrics.h"
#include "stun/addr.h"

namespace cwent::engine {

// Targets probed at once, the same cap as the candidates of a call-me-maybe.
inline constexpr size_t kMaxPunchTargets = 16;
// Published candidates of one peer looked at per punch attempt (parsed and
// route-checked); the rest are ignored.
inline constexpr size_t kMaxCandidatesLooked = 64;

struct ProberOptions {
  // The engine's adapter name; a candidate routed through it (or any other
  // overlay) is not punched.
  std::string Interface;
  // The transport's disco operations, looked up for each probe; null while
  // the engine is down or when the transport has none (nothing is measured).
  std::function<std::shared_ptr<overlaysock::discoBind>()> Transport;
  // The engine's endpoint-text rule ("relay:<id>", address and port, or a
  // host name resolved once).
  std::function<base::Result<std::string>(const std::string&)> ResolveEndpoint;
  // The interface the route to each IPv4 address leaves through, in order;
  // called once per punch attempt with all its candidates. Empty:
  // platform::RouteIfaces.
  std::function<std::vector<base::Result<std::string>>(const std::vector<std::string>&)> RouteIfaces;
  // Empty: a real sleep and the monotonic clock.
  std::function<void(base::Duration)> Sleep;
  std::function<base::Monotonic()> Now;
  // Null: lines are dropped.
  std::shared_ptr<base::Logger> Logger;
};

// When to punch relative to the call-me-maybe message.
struct PunchOrder {
  int order = 0;  // 0 at once, 1 after the peer's punch leaves, 2 crossing in flight
  std::string reason;
};

class Prober {
 public:
  explicit Prober(ProberOptions opt);

  // ctx is the caller's stop: no ping, punch or wait starts after it, and
  // the probe then cannot measure (flag false).
  dataplane::ProbeResult ProbeDirect(const base::Context& ctx, const std::string& public_key,
                                     const std::string& peer_id, const std::string& endpoint, int count,
                                     base::Duration timeout);
  dataplane::CandidateProbeResult ProbeCandidates(const base::Context& ctx, const std::string& public_key,
                                                  const std::string& peer_id,
                                                  const std::vector<model::Candidate>& peer_candidates,
                                                  const std::vector<model::Candidate>& own_candidates, int count,
                                                  base::Duration timeout);
  // The gates and punch orders one peer after another, then every peer's
  // call-me-maybe and punch side by side where the transport offers it, then
  // the confirming pings of each peer that answered.
  std::vector<dataplane::CandidateProbeResult> ProbeCandidatesAll(
      const base::Context& ctx, const std::vector<dataplane::CandidateProbeRequest>& peers,
      const std::vector<model::Candidate>& own_candidates, int count, base::Duration timeout);
  dataplane::AliveResult ProbeAlive(const std::string& public_key, const std::string& endpoint,
                                    base::Duration timeout);
  // Every target's ping goes out before the one wait.
  std::vector<dataplane::AliveResult> ProbeAliveAll(const std::vector<dataplane::AliveTarget>& targets,
                                                    base::Duration timeout);

 private:
  struct gate {
    std::shared_ptr<overlaysock::discoBind> t;
    overlaysock::PublicKey key{};
    bool rtt_measured = false;
    base::Duration rtt;
  };
  // A punch up to its call-me-maybe: what to punch, the wait after the
  // call-me-maybe and the window of the punch's pings.
  struct punchPlan {
    gate g;
    std::vector<stun::AddrPort> targets;
    std::vector<stun::AddrPort> own;
    bool call = false;  // a call-me-maybe goes to the peer first
    base::Duration wait;
    base::Duration window;
  };
  // The gate, the candidates and the punch order: a plan, or the result that
  // ends the probe before any punch.
  std::variant<punchPlan, dataplane::CandidateProbeResult> planPunch(
      const base::Context& ctx, const dataplane::CandidateProbeRequest& peer,
      const std::vector<model::Candidate>& own_candidates, base::Duration timeout);
  // The best target of the punch's replies and its confirming pings.
  dataplane::CandidateProbeResult confirmPunch(const base::Context& ctx, const punchPlan& plan,
                                               const overlaysock::ProbeResult& replies, int count,
                                               base::Duration timeout);
  // The transport, the key and the peer's answer to disco; none when the
  // probe cannot measure.
  std::optional<gate> discoGate(const base::Context& ctx, const std::string& public_key, const std::string& peer_id);
  std::optional<base::Duration> discoReachable(const base::Context& ctx, overlaysock::discoBind& t,
                                               const std::string& peer_id, const overlaysock::PublicKey& key);
  std::vector<stun::AddrPort> dropOverlayRouted(const std::vector<stun::AddrPort>& targets);
  // (wait, time already spent measuring the relay RTT).
  std::pair<base::Duration, base::Duration> punchOrderWait(const gate& g, const std::string& peer_id,
                                                           const std::vector<model::Candidate>& peer_candidates,
                                                           const std::vector<model::Candidate>& own_candidates);
  void logPunchOrder(const overlaysock::PublicKey& key, const std::string& text, const std::string& line);
  // count sequential pings to dst; the samples in ms.
  std::vector<double> pingSeries(const base::Context& ctx, overlaysock::discoBind& t,
                                 const overlaysock::PublicKey& key, const stun::AddrPort& dst, int count,
                                 base::Duration timeout);

  ProberOptions opt_;
  std::mutex liveMu_;
  std::map<overlaysock::PublicKey, base::Monotonic> liveTried_;  // peers that are not disco-capable
  base::LogOnChangeSet skipLogged_;   // candidate -> interface last logged as overlay-routed
  base::LogOnChangeSet orderLogged_;  // raw peer key -> punch-order text last logged
  base::LogOnceSet capLogged_;        // raw peer keys whose candidates were cut
};

// ---- The pieces of the probes, open to the tests ----

// The candidates' IPv4 address-and-port values with a port, unmapped, in
// order, without repeats; kinds are not looked at.
std::vector<stun::AddrPort> usableCandidates(const std::vector<model::Candidate>& candidates);

// A candidate's address, unmapped; none for port 0, an unspecified or a
// multicast address, or text that is no address and port.
std::optional<stun::AddrPort> candidateAddr(const model::Candidate& c);

// The NAT in front of the publisher keeps its local port on the outside.
bool natKeepsPorts(const std::vector<model::Candidate>& candidates);

PunchOrder choosePunchOrder(const std::vector<model::Candidate>& peer_candidates,
                            const std::vector<model::Candidate>& own_candidates);

// Half the relay RTT (plus 25 ms for order 1), at most 400 ms; 0 for order 0.
base::Duration punchWait(int order, base::Duration relay_rtt);

// The time-out of the punch pings: what remains of timeout, but never below
// the smaller of timeout and 500 ms.
base::Duration punchBudget(base::Duration timeout, base::Duration wait, base::Duration spent);

// The upper middle element of the sorted times; times must not be empty.
base::Duration median(std::vector<base::Duration> times);

// The index of the target with the most replies, then the smaller median,
// the earlier on a full tie; none when no target answered.
std::optional<size_t> bestTarget(const std::vector<stun::AddrPort>& targets, const overlaysock::ProbeResult& replies);

}  // namespace cwent::engine
