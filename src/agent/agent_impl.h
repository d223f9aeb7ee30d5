#pragma once

// The agent's implementation, shared by its source files and its tests.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/logger.h"
#include "dns/names.h"
#include "pathengine/pathengine.h"

namespace cwent::agent {

// The loop's fixed delays; tests shrink them.
struct LoopTiming {
  base::Duration follow_up_first = base::Duration::Seconds(1);
  base::Duration wake_spacing = base::Duration::Milliseconds(500);
  base::Duration watch_wait = base::Duration::Seconds(25);
  base::Duration watch_retry = base::Duration::Seconds(5);
  base::Duration watch_backoff_max = base::Duration::Seconds(30);
  base::Duration supervisor_every = base::Duration::Seconds(5);
  base::Duration liveness_every = base::Duration::Seconds(1);
  base::Duration liveness_timeout = base::Duration::Milliseconds(700);
  // The watch's waits (back-off, retries): true when ctx ended first. Empty:
  // ctx.WaitFor on the monotonic clock.
  std::function<bool(const base::Context& ctx, base::Duration d)> watch_sleep;
};

// Starts fn on a thread of its own; a start the system refuses (out of
// threads) is an error for the caller, not the end of the process.
template <class F>
base::Result<std::thread> startThread(F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return base::Errorf("start a thread: %s", e.what());
  }
}

// A peer whose direct path the liveness thread watches.
struct liveTarget {
  std::string peerID;
  std::string name;
  std::string pub;
  std::string endpoint;
};

// ---- LAN route policy ----

// The private prefixes, in the order the route check names them.
const std::vector<base::IPv4Prefix>& privatePrefixes();
// Some prefix of list is at most as long as p and contains its address.
bool insideAny(const base::IPv4Prefix& p, const std::vector<base::IPv4Prefix>& list);
// Checks --advertise-routes when the agent is made.
base::Error validateRoutes(const std::vector<std::string>& entries);
// The prefix texts announced into a network, sorted (duplicates kept), and
// the same parsed and masked.
std::vector<std::string> advertised(const std::vector<std::string>& entries, const std::string& network_id);
std::vector<base::IPv4Prefix> advertisedPrefixes(const std::vector<std::string>& entries,
                                                 const std::string& network_id);

// The context of one pass's peer and route checks.
struct peerCheck {
  std::map<std::string, base::IPv4Prefix> nets;  // network ID -> masked prefix
  bool netsOK = false;
  std::vector<base::IPv4Prefix> lans;  // this device's LAN prefixes, masked
  bool lansOK = false;
  std::vector<base::IPv4Addr> own;  // this device's overlay addresses
  std::vector<base::IPv4Addr> avoid;  // the control's and the relay's addresses
  bool avoidOK = false;
  bool resolved = false;

  // Empty when the address is acceptable, else the reason.
  std::string badAddress(const std::string& network_id, const std::string& address) const;
};

// The Deps defaults: the up, non-loopback interfaces' IPv4 prefixes
// (unmasked), and a 2 s IPv4 lookup.
base::Result<std::vector<base::IPv4Prefix>> localPrefixes();
base::Result<std::vector<std::string>> lookupIPv4(const std::string& host);
// "host:port" or "[v6]:port" (brackets removed); false when the text does
// not split so.
bool splitHostPort(const std::string& text, std::string* host);
// A published "roaming" endpoint (any case, blanks around) means none.
std::string publishedEndpoint(const std::string& ep);
// The "direct" mode's peer configurations: each peer with a WireGuard key at
// its published endpoint.
std::vector<dataplane::PeerConfig> directPeers(const std::vector<model::Peer>& peers);
std::string trimSpace(std::string_view s);
// Text joined with sep.
std::string joinText(const std::vector<std::string>& v, std::string_view sep);

// The operating-system router that refuses every route.
std::shared_ptr<Router> unsupportedRouter();

// ---- Per-pass reports ----

// "[kind:addr kind:addr]".
std::string describe(const std::vector<model::Candidate>& candidates);
// Peer ID "=" role "/" selected ";" per peer in ascending ID order.
std::string statusSignature(const std::map<std::string, pathengine::PeerState>& peers);
// The network's DNS domain under the overlay zone.
using dns::DomainFor;
using dns::kOverlayZone;
using dns::Label;

// ---- Multi-network pass ----

struct mergedPeers {
  std::vector<model::Peer> peers;
  std::map<std::string, std::vector<std::string>> extra;  // first address -> other addresses
};
mergedPeers mergePeers(const std::vector<dataplane::NetworkAddress>& nets,
                       const std::map<std::string, std::vector<model::Peer>>& valid);

// ---- Auto path mode ----

// Measurements of one pass run at most this many at a time. Each holds a
// few sockets and threads (a burst's echoes, a punch's pings) for a second
// or two; the pass waits for the slowest of them once, not for their sum.
inline constexpr size_t kMeasureWidth = 8;

bool isLoopbackEndpoint(const std::string& endpoint);
bool isRelayEndpoint(const std::string& endpoint);
// Empty, "roaming" in any case, or a relay path.
bool IsRoamingPeerEndpoint(const std::string& endpoint);
pathengine::Metrics relayMetrics(bool reached, base::Duration delay, const std::string& error);

class AgentImpl : public Agent {
 public:
  AgentImpl(std::shared_ptr<base::Logger> log, Config cfg, Deps deps, LoopTiming timing);
  ~AgentImpl() override;

  base::Error Run(const base::Context& ctx, base::Duration interval) override;
  base::Error Reconcile() override;
  void Wake(bool force) override;
  agent::Health Health() const override;
  void Close() override;

  // Exposed for tests and for the later path code.
  void setLive(std::vector<liveTarget> targets);
  std::vector<liveTarget> liveTargets() const;
  bool soon() const { return soon_; }
  void setSoon() { soon_ = true; }
  bool takeForceNetcheck() { return forceNetcheck_.exchange(false); }
  const Deps& deps() const { return deps_; }
  base::Logger& log() { return *log_; }

  // The relay path and the pass for a device in no network.
  base::Error ensureRelay(const std::shared_ptr<Control>& control, const node::LocalState& st);
  base::Result<std::vector<dataplane::PeerConfig>> relayPeers(const std::vector<model::Peer>& peers);

  // LAN route policy (routes.cpp). nets: the merged pass's networks, or
  // nullptr for the single-network pass.
  peerCheck newPeerCheck(const std::shared_ptr<Control>& control, const std::vector<dataplane::NetworkAddress>* nets,
                         const node::LocalState& st);
  std::vector<model::Peer> validPeers(const peerCheck& chk, const std::string& network_id,
                                      const std::vector<model::Peer>& peers);
  void peerRoutes(peerCheck& chk, const std::string& network_id, const std::vector<model::Peer>& peers,
                  std::map<std::string, std::vector<dataplane::Route>>& out, const node::LocalState& st);
  std::string badRoute(peerCheck& chk, const std::string& mode, const base::IPv4Prefix& prefix,
                       const node::LocalState& st);
  std::vector<dataplane::NetworkAddress> singleNetworkCIDR(const std::shared_ptr<Control>& control,
                                                           const std::string& network_id, const std::string& address,
                                                           const node::LocalState& st);
  void syncRouter(const std::shared_ptr<Control>& control, const std::vector<dataplane::NetworkAddress>& nets,
                  const node::LocalState& st);
  void rememberRelay(const model::RelayInfo& info);
  void closeRouter();

  // Per-pass reports (reports.cpp).
  void maybeNetcheck(const std::shared_ptr<Control>& control, const std::string& address,
                     const std::vector<base::IPv4Prefix>& extra, const node::LocalState& st);
  void resetOnMove(const std::shared_ptr<Control>& control, const netcheck::Report& report);
  void reportStatus(const std::shared_ptr<Control>& control, const std::map<std::string, pathengine::PeerState>& peers,
                    const std::vector<pathengine::PathEvent>& events, const node::LocalState& st);
  void syncNames(const std::shared_ptr<Control>& control, const std::map<std::string, std::vector<model::Peer>>& peers,
                 const std::map<std::string, std::string>* ifaces, const node::LocalState& st);
  bool needMemberships(base::Monotonic now, const node::LocalState& st) const;

  // Multi-network pass (multi.cpp).
  base::Result<std::vector<dataplane::NetworkAddress>> networksOf(const std::shared_ptr<Control>& control,
                                                                  const node::LocalState& st);

  // Auto path mode (auto.cpp).
  bool punchAuthority(const node::LocalState& st, const model::Peer& peer) const;
  void forgetGonePeers(std::map<std::string, pathengine::PeerState>& state, const std::vector<model::Peer>& peers);
  uint64_t endpointsVersion() const { return nc_.version; }
  const std::vector<model::Candidate>& published() const { return nc_.published; }

 private:
  friend base::Result<std::unique_ptr<Agent>> newAgent(std::shared_ptr<base::Logger>, Config, Deps, LoopTiming);

  struct Chosen {
    std::string network_id;
    std::string address;
  };
  base::Result<Chosen> singleNetwork(const node::LocalState& st);
  base::Error reconcileSingle(const node::LocalState& st);
  base::Error reconcileMulti(const node::LocalState& st);
  base::Error reconcileNone();
  base::Result<std::vector<dataplane::PeerConfig>> autoPeers(const std::shared_ptr<Control>& control,
                                                             const std::vector<model::Peer>& peers,
                                                             const node::LocalState& st);
  void recordReconcile(const base::Error& err);

  // Route helpers.
  base::Result<std::vector<base::IPv4Addr>> lookup(const std::string& host);
  bool serviceAddrs(const node::LocalState& st, std::vector<base::IPv4Addr>* out);
  std::vector<dataplane::NetworkAddress> singleNetworks(const std::shared_ptr<Control>& control,
                                                        const node::LocalState& st);

  // Auto-mode helpers. The loop thread plans each peer's measurement (the
  // per-peer maps, the budget, the hold-back marks), the pass's pool runs
  // the measurements, and the loop thread applies their results in the
  // peers' order.
  struct passBudget {
    int budget = 8;
    int deferred = 0;
  };
  struct leadPlan {
    bool due = false;
    bool refresh = false;   // a stale punch: a candidate refresh first
    bool may_hold = false;  // awaitDataplanePeer holds the direct probe back
  };
  // One peer's measurement: everything the loop thread applies afterwards.
  struct measured {
    pathengine::PeerState state;
    std::vector<std::string> lines;  // logged in the peers' order
    bool soon = false;
    bool punched = false;  // markPunched
    bool held = false;     // held back by awaitDataplanePeer
    // A full probe whose hole punch waits for the pass's batch of punches
    // (finishPunch): the relay's answer and the state the punch updates.
    struct pendingPunch {
      RelayProbe rp;
      pathengine::Metrics relay;
      pathengine::PeerState next;
    };
    std::optional<pendingPunch> punch;
    // The candidate refresh waits for the same batch; when it fails, the
    // fast check or full probe follows (rest).
    bool refresh = false;
    bool rest = false;
  };
  // A measurement of the pass, as the batches of punches see it.
  struct measuring {
    const model::Peer* peer;
    measured* m;
    bool authority;
    const leadPlan* plan;  // null for a follower
  };
  // false: nothing to measure this pass (state holds the preset).
  bool planLead(const pathengine::Instant& now, bool authority, bool was_authority, passBudget& budget,
                const model::Peer& peer, pathengine::PeerState& state, leadPlan& plan);
  measured measureLead(const pathengine::Instant& now, bool authority, const leadPlan& plan, const model::Peer& peer,
                       pathengine::PeerState state) const;
  // Runs task(i) for i in [0, n), at most kMeasureWidth at a time; a task
  // not started when the pass is stopped is skipped.
  void measureAll(size_t n, const std::function<void(size_t)>& task) const;
  bool peerCanLead(const node::LocalState& st, const model::Peer& peer) const;
  void fastCheckDirect(const pathengine::Instant& now, const leadPlan& plan, const model::Peer& peer,
                       measured& m) const;
  void fullProbe(const pathengine::Instant& now, bool authority, const leadPlan& plan, const model::Peer& peer,
                 measured& m) const;
  // The pending punch's result, then the rest of its full probe.
  void finishPunch(const pathengine::Instant& now, bool authority, const model::Peer& peer,
                   const dataplane::CandidateProbeResult& r, measured& m) const;
  // The decision and log line that end a full probe.
  void decideProbe(const pathengine::Instant& now, bool authority, const model::Peer& peer, const RelayProbe& rp,
                   const pathengine::Metrics& relay, pathengine::PeerState next, const pathengine::Metrics& direct,
                   bool trial, bool oob, measured& m) const;
  // Runs the punches the pool's full probes left, side by side, a batch per
  // worker.
  void punchPending(const pathengine::Instant& now, const std::vector<measuring>& all) const;
  // One round of punchPending: the batches of the pending punches and
  // refreshes.
  void punchBatches(const pathengine::Instant& now, const std::vector<measuring>& all) const;
  // What a leader's measurement does besides the candidate refresh.
  void measureRest(const pathengine::Instant& now, bool authority, const leadPlan& plan, const model::Peer& peer,
                   measured& m) const;
  // The refresh's result: true when the direct path stands (no further check).
  bool refreshDone(const model::Peer& peer, const dataplane::CandidateProbeResult& r, measured& m) const;
  // Whether awaitDataplanePeer would hold the peer back, and its marks.
  bool awaitsDataplane(const model::Peer& peer) const;
  void holdBack(const model::Peer& peer);
  void markPunched(const model::Peer& peer);
  std::string currentEndpoint(const std::string& public_key) const;
  base::Result<std::map<std::string, pathengine::PeerState>> loadPathState();
  base::Duration probeEvery() const;
  bool stopped() const { return pass_ctx_.Done(); }
  // The dataplane's ReconcilePeers, ended early by the stop where it can be.
  base::Error reconcilePeers(const std::vector<dataplane::PeerConfig>& configs);
  void adoptPathClocks(std::map<std::string, pathengine::PeerState>& state, const pathengine::Instant& now);
  void keepPathClocks(const std::map<std::string, pathengine::PeerState>& state);

  // Wake signals: one slot; wait returns what ended the wait.
  enum class Woke { kWake, kTimer, kCancel };
  Woke waitEvent(const base::Context& ctx, base::Monotonic until);
  bool takeWake();

  void watchLoop(const base::Context& ctx);
  void watchNetwork(const base::Context& ctx, const std::string& network_id, const std::function<void()>& stop_all);
  void livenessLoop(const base::Context& ctx, dataplane::LivenessProber* prober);

  std::shared_ptr<base::Logger> log_;
  Config cfg_;
  Deps deps_;
  LoopTiming timing_;

  std::shared_ptr<Relay> relay_;
  // The loop's cancellation, which the passes' probes, punches and waits
  // take (Background until Run).
  base::Context pass_ctx_ = base::Context::Background();
  std::string relayNodeID_, relayToken_;  // the identity relay_ registers with
  bool configured_ = false;
  bool idle_ = false;
  bool soon_ = false;
  std::atomic<bool> forceNetcheck_{false};

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;

  mutable std::mutex live_mu_;
  std::vector<liveTarget> live_;

  mutable std::mutex health_mu_;
  agent::Health health_;

  // Shared by the watch threads: the multi-network state's log-once set.
  base::LogOnceSet multi_logged_;
  bool multi_active_ = false;

  // The peer checks' state (checkState).
  struct lookupResult {
    std::vector<base::IPv4Addr> ips;
    base::Monotonic at;
  };
  base::LogOnceSet check_logged_;
  std::map<std::string, lookupResult> lookups_;
  std::vector<std::string> relay_hosts_;

  // The own routes' state (routeState).
  struct {
    bool off = false;
    std::map<std::string, std::string> sent;
    std::map<std::string, base::Monotonic> sentAt;
    base::LogOnceSet logged;
    std::string routerFailed;
  } routes_;
  bool router_closed_ = false;

  // The net check and endpoint publication (netcheckState).
  struct {
    std::optional<base::Monotonic> last;
    std::vector<model::Candidate> published;
    bool seen = false;             // a report came
    std::set<std::string> locals;  // the local candidates of the last report
    std::string pubNAT;
    std::optional<base::Monotonic> lastPublish;
    std::string pubErr;
    uint64_t version = 0;
  } nc_;

  // The status reports (statusState).
  struct {
    bool off = false;
    bool sent = false;
    base::Monotonic lastSent;
    std::string lastSig;
    std::vector<model::PathSwitch> queued;
  } status_;

  // The membership cache shared by the peer checks, the merged pass and the
  // names sync (namesState).
  struct {
    std::vector<model::Membership> ms;
    base::Monotonic at;
    base::LogOnceSet logged;
  } names_;

  // The auto mode's per-peer marks.
  struct punchMark {
    uint64_t peerVer = 0;
    uint64_t ownVer = 0;
  };
  std::map<std::string, punchMark> punched_;
  std::set<std::string> firstOwed_;
  std::map<std::string, base::Monotonic> leadProbed_;
  std::set<std::string> awaitedPeer_;
  // The boot and monotonic copies of each peer's saved times (the file
  // holds only the wall times), with the wall times they belong to.
  struct pathClock {
    base::Time UpdatedAt;
    std::optional<base::BootTime> UpdatedBoot;
    base::Time LastSwitchAt;
    std::optional<base::Monotonic> LastSwitchMono;
  };
  std::map<std::string, pathClock> pathClocks_;
  base::LogOnceSet path_logged_;
};

// Builds the agent with the given loop timing (New uses the defaults).
base::Result<std::unique_ptr<Agent>> newAgent(std::shared_ptr<base::Logger> log, Config cfg, Deps deps,
                                              LoopTiming timing);

// The control client default: a node::Client for the URL, as every
// interface the agent asks for.
std::shared_ptr<Control> NewClientControl(const std::string& url);


}  // namespace cwent::agent
