/*
 * Drives the device's WireGuard peers from what the control reports, one pass at a time. Each pass
 * loads the node state afresh and branches on its networks: none takes everything down once, one
 * goes through reconcileSingle, more go to reconcileMulti. Run repeats the passes on a regular
 * tick, on a Wake, or on a follow-up timer that a pass asks for through soon_. Passes stay on the
 * loop's thread; the health, the live targets and the wake slot are shared with other threads,
 * each behind its own mutex.
 */
#include <algorithm>
#include <cstdio>
#include <thread>

#include "agent/agent_impl.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "dataplane/kernel.h"
#include "node/state.h"
#include "relayclient/relayclient.h"

namespace cwent::agent {

namespace {

// The kernel-mode relay client as the agent's Relay.
class relayClient : public Relay {
 public:
  explicit relayClient(std::shared_ptr<relayclient::Client> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  base::Result<std::string> EnsureProxy(const std::string& peer_id) override { return c_->EnsureProxy(peer_id); }
  RelayProbe Probe(const std::string& peer_id, base::Duration timeout) override {
    auto r = c_->Probe(peer_id, timeout);
    return RelayProbe{r.available, r.rtt, r.err};
  }

 private:
  std::shared_ptr<relayclient::Client> c_;
};

class discardSink : public base::LogSink {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

}  // namespace

std::string trimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Turns the word "roaming", in any case and with blanks around it, into an empty endpoint. Any
// other value comes back unchanged: " Roaming " gives "", while a padded address keeps its blanks.
std::string publishedEndpoint(const std::string& ep) {
  return base::ToLowerASCII(base::TrimSpace(ep)) == "roaming" ? std::string() : ep;
}

// Peers that have published no key yet are left out, since WireGuard identifies a peer by its
// public key.
std::vector<dataplane::PeerConfig> directPeers(const std::vector<model::Peer>& peers) {
  std::vector<dataplane::PeerConfig> out;
  for (const auto& p : peers) {
    if (p.wireguard_public_key.empty()) continue;
    dataplane::PeerConfig pc;
    pc.PublicKey = p.wireguard_public_key;
    pc.Address = p.address;
    pc.Endpoint = publishedEndpoint(p.wireguard_endpoint);
    out.push_back(std::move(pc));
  }
  return out;
}

base::Result<std::unique_ptr<Agent>> Agent::New(std::shared_ptr<base::Logger> logger, Config cfg, Deps deps) {
  return newAgent(std::move(logger), std::move(cfg), std::move(deps), LoopTiming{});
}

// Checks the settings and fills the empty dependencies before the agent exists, so AgentImpl can
// call the functions filled here without testing them. The order of the steps matters in the two
// places noted below.
base::Result<std::unique_ptr<Agent>> newAgent(std::shared_ptr<base::Logger> log, Config cfg, Deps deps,
                                              LoopTiming timing) {
  if (cfg.PathMode != "direct" && cfg.PathMode != "relay" && cfg.PathMode != "auto") {
    return base::Errorf("invalid path mode %q", cfg.PathMode);
  }
  if (!deps.LoadNode) deps.LoadNode = node::Load;
  if (!deps.NewControl) deps.NewControl = NewClientControl;
  if (!deps.NewRelay) {
    deps.NewRelay = [log](std::shared_ptr<Control> control, const std::string& node_id, const std::string& token,
                          const model::RelayInfo& info, int listen_port) -> base::Result<std::shared_ptr<Relay>> {
      // The client is started before it is wrapped, so the agent receives a relay that is already
      // running.
      auto client = relayclient::New(std::move(control), node_id, token, info, listen_port, {}, log);
      client->Start();
      return std::shared_ptr<Relay>(std::make_shared<relayClient>(std::move(client)));
    };
  }
  if (!deps.Dataplane) {
    deps.Dataplane =
        std::make_shared<dataplane::WireGuard>(cfg.Interface, cfg.ListenPort, cfg.StateDir, dataplane::KernelOps{}, log);
  }
  // Must come before the default for Probe. A caller that injects only Probe gets bursts built on
  // it, with the spacing dropped; if Probe were filled first, this test would find it set each
  // time and the real burst would never be chosen.
  if (!deps.ProbeBurst) {
    if (deps.Probe) {
      auto probe = deps.Probe;
      deps.ProbeBurst = [probe](const base::Context& ctx, const std::string& addr, int count, base::Duration,
                                base::Duration timeout) { return probe(ctx, addr, count, timeout); };
    } else {
      deps.ProbeBurst = [](const base::Context& ctx, const std::string& addr, int count, base::Duration spacing,
                           base::Duration timeout) {
        return pathengine::ProbeBurst(ctx, addr, count, spacing, timeout);
      };
    }
  }
  if (!deps.Probe) {
    deps.Probe = [](const base::Context& ctx, const std::string& addr, int count, base::Duration timeout) {
      return pathengine::Probe(ctx, addr, count, timeout);
    };
  }
  if (!deps.Now) deps.Now = [] { return base::Now(); };
  if (!deps.Mono) deps.Mono = [] { return base::Monotonic::Now(); };
  if (!deps.Boot) deps.Boot = [] { return base::BootTime::Now(); };
  if (!deps.Sleep) {
    deps.Sleep = [](const base::Context& ctx, base::Duration d) { ctx.WaitFor(d); };
  }
  if (!deps.Fingerprint) deps.Fingerprint = dataplane::PublicKeyFingerprint;
  if (!deps.Stderr) deps.Stderr = [](const std::string& s) { std::fputs(s.c_str(), stderr); };

  if (auto err = validateRoutes(cfg.AdvertiseRoutes)) return err;
  // Advertising a route implies the router role. This has to precede the Router default below,
  // which is filled only when the role is on.
  if (!cfg.AdvertiseRoutes.empty()) cfg.Router = true;
  if (!deps.LocalPrefixes) deps.LocalPrefixes = localPrefixes;
  if (!deps.LookupIP) deps.LookupIP = lookupIPv4;
  // An empty value passes as well; only a non-empty word outside the three is refused.
  if (!cfg.AcceptRoutes.empty() && cfg.AcceptRoutes != "private" && cfg.AcceptRoutes != "all" &&
      cfg.AcceptRoutes != "none") {
    return base::Errorf("invalid --accept-routes %q (private, all or none)", cfg.AcceptRoutes);
  }
  if (cfg.Router && !deps.Router) deps.Router = unsupportedRouter();
  return std::unique_ptr<Agent>(new AgentImpl(std::move(log), std::move(cfg), std::move(deps), timing));
}

// A null logger becomes one that writes to discardSink, so the passes can use log_ without a
// check.
AgentImpl::AgentImpl(std::shared_ptr<base::Logger> log, Config cfg, Deps deps, LoopTiming timing)
    : log_(log ? std::move(log) : std::make_shared<base::Logger>("", std::make_shared<discardSink>())),
      cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      timing_(timing) {}

AgentImpl::~AgentImpl() = default;

// Returns a copy taken under the lock, so a caller on another thread never sees a half-written
// record.
agent::Health AgentImpl::Health() const {
  std::lock_guard lk(health_mu_);
  return health_;
}

// Failed passes count too, but leave LastOKAt alone: a success at t1 and then a failure at t2 give
// Count 2, LastAt t2, LastOKAt t1 and the failure's text. The clock is read before locking, so the
// injected function does not run with health_mu_ held.
void AgentImpl::recordReconcile(const base::Error& err) {
  base::Time now = deps_.Now();
  std::lock_guard lk(health_mu_);
  health_.Count++;
  health_.LastAt = now;
  if (err) {
    health_.LastError = err.message();
  } else {
    health_.LastError.clear();
    health_.LastOKAt = now;
  }
}

void AgentImpl::Close() {
  if (relay_) relay_->Close();
}

// Swaps the whole list under the lock; liveTargets hands out copies, so a reader can go on using
// its list while a pass installs a new one.
void AgentImpl::setLive(std::vector<liveTarget> targets) {
  std::lock_guard lk(live_mu_);
  live_ = std::move(targets);
}

std::vector<liveTarget> AgentImpl::liveTargets() const {
  std::lock_guard lk(live_mu_);
  return live_;
}

// The force flag is set before the signal, so the pass that this signal starts can already see it.
// It is kept apart from the slot: a forced wake that finds a signal pending adds no second pass,
// but its force is not lost.
void AgentImpl::Wake(bool force) {
  if (force) forceNetcheck_.exchange(true);
  std::lock_guard lk(wake_mu_);
  // One slot: a signal that finds it full is dropped.
  wake_pending_ = true;
  wake_cv_.notify_all();
}

// Tests and clears the slot under one lock without waiting, so a signal is consumed only once.
bool AgentImpl::takeWake() {
  std::lock_guard lk(wake_mu_);
  bool w = wake_pending_;
  wake_pending_ = false;
  return w;
}

// Waits for a stop, a wake or the deadline, and prefers them in that order when several hold at
// once. The callback is registered before lk is taken because it locks the same mutex; lk is also
// released before reg is destroyed, since locals go in reverse order.
AgentImpl::Woke AgentImpl::waitEvent(const base::Context& ctx, base::Monotonic until) {
  auto reg = ctx.OnDone([this] {
    // Taking the mutex keeps the notification from falling between the Done() check and the wait
    // below, where it would be lost.
    std::lock_guard lk(wake_mu_);
    wake_cv_.notify_all();
  });
  std::unique_lock lk(wake_mu_);
  for (;;) {
    if (ctx.Done()) return Woke::kCancel;
    if (wake_pending_) {
      wake_pending_ = false;
      return Woke::kWake;
    }
    // Worked out again on each round, so a spurious wake-up neither ends the wait early nor
    // lengthens it.
    base::Duration left = until.Since(base::Monotonic::Now());
    if (left <= base::Duration()) return Woke::kTimer;
    wake_cv_.wait_for(lk, std::chrono::nanoseconds(left.nanoseconds()));
  }
}

// Makes the first pass alone, then starts the helper threads and loops until ctx is cancelled.
// Errors of later passes are recorded and logged but do not end the loop.
base::Error AgentImpl::Run(const base::Context& ctx, base::Duration interval) {
  // The passes' probes, punches and waits end on the stop.
  pass_ctx_ = ctx;
  base::Error first = Reconcile();
  recordReconcile(first);
  // A peer left out for its own unusable record is reported in the health
  // and the log, but the node goes on with the others.
  if (first && !first.Is(dataplane::kErrPeerSkipped)) {
    // No thread has been started yet, so only the router needs closing.
    closeRouter();
    return first;
  }
  // A positive interval is also needed by the catch-up loop below, which would never get past the
  // current time in steps of zero.
  if (interval <= base::Duration()) interval = base::Duration::Seconds(10);

  // Named members, not a structured binding: clang 14 cannot capture a binding in a lambda.
  std::pair<base::Context, base::CancelFunc> threads_cancel = base::WithCancel(ctx);
  const base::Context& threads_ctx = threads_cancel.first;
  const base::CancelFunc& stop_threads = threads_cancel.second;
  std::vector<std::thread> threads;
  threads.emplace_back([this, c = threads_ctx] { watchLoop(c); });
  // The liveness thread exists only for a dataplane that implements LivenessProber.
  if (auto* prober = dynamic_cast<dataplane::LivenessProber*>(deps_.Dataplane.get())) {
    threads.emplace_back([this, c = threads_ctx, prober] { livenessLoop(c, prober); });
  }
  // The order is fixed: the threads' context is cancelled first so that the joins can end, and the
  // router is closed once no thread is left.
  auto finish = [&]() -> base::Error {
    stop_threads();
    for (auto& t : threads) t.join();
    closeRouter();
    return ctx.Err();
  };

  base::Monotonic next_tick = base::Monotonic::Now().Add(interval);
  base::Duration delay = timing_.follow_up_first;
  // The follow-up timer: armed when has_follow_up.
  bool has_follow_up = false;
  base::Monotonic follow_up = base::Monotonic::Now();
  base::Monotonic mark = base::Monotonic::Now();
  for (;;) {
    // Follow-ups back off while passes keep asking for them. With a first delay of 2 s and an
    // interval of 10 s, the waits are 2, 4, 8, 10 and 10 s; a pass that does not ask puts the
    // delay back to the first value.
    if (soon_) {
      follow_up = base::Monotonic::Now().Add(delay);
      has_follow_up = true;
      delay = std::min(interval, delay * 2);
    } else {
      has_follow_up = false;
      delay = timing_.follow_up_first;
    }
    // Leaving this inner loop by break means that a pass is due.
    for (;;) {
      base::Monotonic until = next_tick;
      if (has_follow_up && follow_up < until) until = follow_up;
      Woke w = waitEvent(ctx, until);
      if (w == Woke::kCancel) return finish();
      if (w == Woke::kWake) {
        base::Duration since = base::Monotonic::Now().Since(mark);
        // Keeps woken passes apart. With a spacing of 5 s and a wake 2 s after the mark, the loop
        // waits another 3 s. A signal arriving meanwhile fills the slot again. WaitFor gives true
        // when the stop came first.
        if (since < timing_.wake_spacing && ctx.WaitFor(timing_.wake_spacing - since)) return finish();
        break;
      }
      base::Monotonic now = base::Monotonic::Now();
      if (now >= next_tick) {
        // Ticks missed while a pass ran collapse into this one.
        while (next_tick <= now) next_tick = next_tick.Add(interval);
        break;
      }
      if (has_follow_up && now >= follow_up) {
        has_follow_up = false;
        break;
      }
    }
    // Set before the pass, so the wake spacing counts from the start of a pass, not from its end.
    mark = base::Monotonic::Now();
    base::Error err = Reconcile();
    // Checked before the result is recorded, so a pass cut short by the stop does not show up as a
    // failure.
    if (ctx.Done()) return finish();
    recordReconcile(err);
    if (err) log_->Printf("reconcile failed: %v", err);
  }
}

// A dataplane that supports stopping gets the loop's context, so a cancellation can reach it in
// the middle of a change.
base::Error AgentImpl::reconcilePeers(const std::vector<dataplane::PeerConfig>& configs) {
  if (auto* s = dynamic_cast<dataplane::StoppableReconcile*>(deps_.Dataplane.get())) {
    return s->ReconcilePeers(pass_ctx_, configs);
  }
  return deps_.Dataplane->ReconcilePeers(configs);
}

// Clears soon_ first, as each pass has to ask for its follow-up anew. Resetting idle_ once there
// is something to do lets a later leave run its clean-up again.
base::Error AgentImpl::Reconcile() {
  soon_ = false;
  auto loaded = deps_.LoadNode(cfg_.StateDir);
  if (!loaded.ok()) return base::Errorf("load node state: %w", loaded.error());
  const node::LocalState& st = *loaded;
  if (st.Networks.empty() && st.Registered()) return reconcileNone();
  idle_ = false;
  // While multi_active_ is set, a device that is back to one network stays with reconcileMulti.
  if (st.Networks.size() > 1 || multi_active_) return reconcileMulti(st);
  return reconcileSingle(st);
}

// Reads the first entry of Networks, which must not be empty by then. The address is returned as
// OverlayAddress formats it, not as the file spells it.
base::Result<AgentImpl::Chosen> AgentImpl::singleNetwork(const node::LocalState& st) {
  if (st.NodeID.empty()) return base::Error::New("node has not been registered");
  if (st.NodeAuthToken.empty()) return base::Error::New("node authentication token missing; run cwent reauth");
  const auto& [network_id, address] = *st.Networks.begin();
  auto addr = node::OverlayAddress(address);
  if (!addr.ok()) {
    return base::Errorf("node.json: the address of network %s: %w (cwent leave %s, then join again)", network_id,
                        addr.error(), network_id);
  }
  return Chosen{network_id, addr->String()};
}

// Configures the interface first because publishing needs the public key that Configure returns. A
// failed publish or peer fetch ends the pass before reconcilePeers is called; the heartbeat's
// result is ignored.
base::Error AgentImpl::reconcileSingle(const node::LocalState& st) {
  auto chosen = singleNetwork(st);
  if (!chosen.ok()) return chosen.error();
  auto pub = deps_.Dataplane->Configure(chosen->address);
  if (!pub.ok()) return pub.error();
  // Tells reconcileNone that there are peers, and perhaps an interface, to take down after a
  // leave.
  configured_ = true;

  std::shared_ptr<Control> control = deps_.NewControl(st.ControlURL);
  if (auto err = control->PublishWireGuard(st.NodeID, st.NodeAuthToken, *pub, cfg_.AdvertiseEndpoint)) {
    return base::Errorf("publish wireguard endpoint: %w", err);
  }
  (void)control->Heartbeat(st.NodeID, st.NodeAuthToken);
  maybeNetcheck(control, chosen->address, {}, st);

  auto fetched = control->Peers(chosen->network_id, st.NodeID, st.NodeAuthToken);
  if (!fetched.ok()) return base::Errorf("fetch peers: %w", fetched.error());
  peerCheck chk = newPeerCheck(control, nullptr, st);
  // From here on only the checked peers are used, not the fetched list.
  std::vector<model::Peer> peers = validPeers(chk, chosen->network_id, *fetched);

  std::vector<dataplane::PeerConfig> configs;
  if (cfg_.PathMode == "direct") {
    configs = directPeers(peers);
  } else if (cfg_.PathMode == "relay") {
    // Has to succeed before relayPeers, which uses relay_ without a null check.
    if (auto err = ensureRelay(control, st)) return err;
    auto rp = relayPeers(peers);
    if (!rp.ok()) return rp.error();
    configs = std::move(rp).value();
  } else {
    auto ap = autoPeers(control, peers, st);
    if (!ap.ok()) return ap.error();
    configs = std::move(ap).value();
  }

  std::map<std::string, std::vector<dataplane::Route>> routes;
  peerRoutes(chk, chosen->network_id, peers, routes, st);
  if (!routes.empty()) {
    // The routes are keyed by node ID, but the configs are matched by address, so they are keyed
    // again here. If two peers with routes share an address, the first one's routes are kept.
    std::map<std::string, std::vector<dataplane::Route>> by_address;
    for (const auto& p : peers) {
      if (auto it = routes.find(p.node_id); it != routes.end() && !by_address.count(p.address)) {
        by_address[p.address] = it->second;
      }
    }
    for (auto& pc : configs) {
      if (auto it = by_address.find(pc.Address); it != by_address.end()) pc.Routes = it->second;
    }
  }
  if (auto err = reconcilePeers(configs)) return err;
  if (cfg_.Router) {
    syncRouter(control, singleNetworkCIDR(control, chosen->network_id, chosen->address, st), st);
  }
  syncNames(control, {{chosen->network_id, peers}}, nullptr, st);

  log_->Printf("reconciled interface=%s network=%s address=%s/32 listen=%d advertise=%s path=%s wg=%s peers=%d",
               cfg_.Interface, chosen->network_id, chosen->address, cfg_.ListenPort,
               cfg_.AdvertiseEndpoint.empty() ? std::string("roaming") : cfg_.AdvertiseEndpoint, cfg_.PathMode,
               deps_.Fingerprint(*pub), static_cast<int64_t>(configs.size()));
  return {};
}

// Keeps the running session as long as both the node ID and the token are unchanged. The relay
// details are fetched before the old session is closed, so a failed fetch leaves it running.
base::Error AgentImpl::ensureRelay(const std::shared_ptr<Control>& control, const node::LocalState& st) {
  if (relay_ && relayNodeID_ == st.NodeID && relayToken_ == st.NodeAuthToken) return {};
  auto info = control->Relay(st.NodeID, st.NodeAuthToken);
  if (!info.ok()) return base::Errorf("fetch relay: %w", info.error());
  rememberRelay(*info);
  // A new identity (after a re-authentication): the relay knows this node
  // only by what it registered with, so the session starts over.
  if (relay_) {
    log_->Printf("relay: node identity changed; restarting the relay session as %s", base::SanitizeForLog(st.NodeID));
    relay_->Close();
    relay_.reset();
  }
  auto made = deps_.NewRelay(control, st.NodeID, st.NodeAuthToken, *info, cfg_.ListenPort);
  if (!made.ok()) return base::Errorf("start relay: %w", made.error());
  // Stored only after a successful start. If the start fails, relay_ stays null and the next call
  // tries again.
  relay_ = *made;
  relayNodeID_ = st.NodeID;
  relayToken_ = st.NodeAuthToken;
  return {};
}

// The endpoint is the one EnsureProxy returns for the peer, not the one the peer published. One
// failing proxy fails the whole list, so no partial set reaches the dataplane.
base::Result<std::vector<dataplane::PeerConfig>> AgentImpl::relayPeers(const std::vector<model::Peer>& peers) {
  std::vector<dataplane::PeerConfig> out;
  for (const auto& p : peers) {
    if (p.wireguard_public_key.empty()) continue;
    auto ep = relay_->EnsureProxy(p.node_id);
    if (!ep.ok()) return ep.error();
    dataplane::PeerConfig pc;
    pc.PublicKey = p.wireguard_public_key;
    pc.Address = p.address;
    pc.Endpoint = *ep;
    out.push_back(std::move(pc));
  }
  return out;
}

// Takes down what the earlier passes set up, once. idle_ is set only at the end, so a step that
// fails makes the next pass start again from the top; after a success the following passes return
// at once.
base::Error AgentImpl::reconcileNone() {
  if (idle_) return {};
  if (configured_) {
    if (auto err = deps_.Dataplane->ReconcilePeers({})) {
      return base::Errorf("remove the peers of the left network: %w", err);
    }
  }
  // A device in no network holds no relay session (nor asks for its
  // tickets); the next pass that needs the relay attaches a new one.
  if (relay_) {
    relay_->Close();
    relay_.reset();
  }
  // Leaves no target of the left network for liveTargets to hand out.
  setLive({});
  if (deps_.Names) deps_.Names->Update({});
  auto state = loadPathState();
  if (!state.ok()) return state.error();
  // With no stored path state there is nothing to forget, and the file is not written.
  if (!state->empty()) {
    forgetGonePeers(*state, {});
    if (auto err = pathengine::Save(cfg_.StateDir, *state)) return err;
  }
  bool down = false;
  // Removing the interface is optional: it needs a dataplane that implements Downer and an earlier
  // Configure.
  if (auto* d = dynamic_cast<dataplane::Downer*>(deps_.Dataplane.get()); d && configured_) {
    if (auto err = d->Down()) return base::Errorf("remove the interface of the left network: %w", err);
    down = true;
    // With the interface gone, a later join of one network goes through reconcileSingle again.
    multi_active_ = false;
  }
  idle_ = true;
  log_->Printf("in no network: peers removed%s; waiting for a join (cwent join)", down ? " and the interface" : "");
  return {};
}

}  // namespace cwent::agent
