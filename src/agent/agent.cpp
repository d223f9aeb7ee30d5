#include <algorithm>
#include <cstdio>
#include <thread>

#include "agent/agent_impl.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "dataplane/kernel.h"
#include "node/state.h"

namespace cwent::agent {

const base::Error kErrRelayClientNotBuilt = base::Error::New("the relay client is not built yet");
const base::Error kErrAutoNotBuilt = base::Error::New("the auto path mode is not built yet");

namespace {

class discardSink : public base::LogSink {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// A published "roaming" endpoint (any case, blanks around) means none.
std::string publishedEndpoint(const std::string& ep) {
  if (base::ToLowerASCII(base::TrimSpace(ep)) == "roaming") return {};
  return ep;
}

std::string pathStatePath(const std::string& dir) { return dir + "/path-state.json"; }

}  // namespace

base::Result<std::unique_ptr<Agent>> Agent::New(std::shared_ptr<base::Logger> logger, Config cfg, Deps deps) {
  return newAgent(std::move(logger), std::move(cfg), std::move(deps), LoopTiming{});
}

base::Result<std::unique_ptr<Agent>> newAgent(std::shared_ptr<base::Logger> log, Config cfg, Deps deps,
                                              LoopTiming timing) {
  if (cfg.PathMode != "direct" && cfg.PathMode != "relay" && cfg.PathMode != "auto") {
    return base::Errorf("invalid path mode %q", cfg.PathMode);
  }
  if (!deps.LoadNode) deps.LoadNode = node::Load;
  if (!deps.NewControl) deps.NewControl = NewClientControl;
  if (!deps.NewRelay) {
    deps.NewRelay = [](std::shared_ptr<Control>, const std::string&, const std::string&, const model::RelayInfo&,
                       int) -> base::Result<std::shared_ptr<Relay>> { return kErrRelayClientNotBuilt; };
  }
  if (!deps.Dataplane) {
    deps.Dataplane = std::make_shared<dataplane::WireGuard>(cfg.Interface, cfg.ListenPort, cfg.StateDir);
  }
  if (!deps.ProbeBurst) {
    if (deps.Probe) {
      auto probe = deps.Probe;
      deps.ProbeBurst = [probe](const std::string& addr, int count, base::Duration, base::Duration timeout) {
        return probe(addr, count, timeout);
      };
    } else {
      deps.ProbeBurst = [](const std::string&, int, base::Duration, base::Duration) {
        pathengine::Metrics m;
        m.LossPct = 100;
        m.Score = 1e9;
        m.Error = "ICMP path probes are not built yet";
        return m;
      };
    }
  }
  if (!deps.Probe) {
    auto burst = deps.ProbeBurst;
    deps.Probe = [burst](const std::string& addr, int count, base::Duration timeout) {
      return burst(addr, count, base::Duration(), timeout);
    };
  }
  if (!deps.Now) deps.Now = [] { return base::Now(); };
  if (!deps.Sleep) {
    deps.Sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.nanoseconds())); };
  }
  if (!deps.Fingerprint) deps.Fingerprint = dataplane::PublicKeyFingerprint;
  if (!deps.Stderr) deps.Stderr = [](const std::string& s) { std::fputs(s.c_str(), stderr); };

  // LAN routing of this device's own prefixes comes with the route policy.
  if (!cfg.AdvertiseRoutes.empty()) cfg.Router = true;
  if (cfg.Router) return base::Error::New("LAN routing (--router, --advertise-routes) is not built yet");

  if (!cfg.AcceptRoutes.empty() && cfg.AcceptRoutes != "private" && cfg.AcceptRoutes != "all" &&
      cfg.AcceptRoutes != "none") {
    return base::Errorf("invalid --accept-routes %q (private, all or none)", cfg.AcceptRoutes);
  }
  return std::unique_ptr<Agent>(new AgentImpl(std::move(log), std::move(cfg), std::move(deps), timing));
}

AgentImpl::AgentImpl(std::shared_ptr<base::Logger> log, Config cfg, Deps deps, LoopTiming timing)
    : log_(log ? std::move(log) : std::make_shared<base::Logger>("", std::make_shared<discardSink>())),
      cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      timing_(timing) {}

AgentImpl::~AgentImpl() = default;

agent::Health AgentImpl::Health() const {
  std::lock_guard lk(health_mu_);
  return health_;
}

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

void AgentImpl::closeRouter() {
  if (deps_.Router && !router_closed_) {
    router_closed_ = true;
    deps_.Router->Close();
  }
}

void AgentImpl::setLive(std::vector<liveTarget> targets) {
  std::lock_guard lk(live_mu_);
  live_ = std::move(targets);
}

std::vector<liveTarget> AgentImpl::liveTargets() const {
  std::lock_guard lk(live_mu_);
  return live_;
}

void AgentImpl::Wake(bool force) {
  if (force) forceNetcheck_.exchange(true);
  std::lock_guard lk(wake_mu_);
  // One slot: a signal that finds it full is dropped.
  wake_pending_ = true;
  wake_cv_.notify_all();
}

bool AgentImpl::takeWake() {
  std::lock_guard lk(wake_mu_);
  bool w = wake_pending_;
  wake_pending_ = false;
  return w;
}

AgentImpl::Woke AgentImpl::waitEvent(const base::Context& ctx, base::Monotonic until) {
  auto reg = ctx.OnDone([this] {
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
    base::Duration left = until.Since(base::Monotonic::Now());
    if (left <= base::Duration()) return Woke::kTimer;
    wake_cv_.wait_for(lk, std::chrono::nanoseconds(left.nanoseconds()));
  }
}

base::Error AgentImpl::Run(const base::Context& ctx, base::Duration interval) {
  base::Error first = Reconcile();
  recordReconcile(first);
  if (first) {
    closeRouter();
    return first;
  }
  if (interval <= base::Duration()) interval = base::Duration::Seconds(10);

  auto [threads_ctx, stop_threads] = base::WithCancel(ctx);
  std::vector<std::thread> threads;
  threads.emplace_back([this, c = threads_ctx] { watchLoop(c); });
  if (auto* prober = dynamic_cast<dataplane::LivenessProber*>(deps_.Dataplane.get())) {
    threads.emplace_back([this, c = threads_ctx, prober] { livenessLoop(c, prober); });
  }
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
    if (soon_) {
      follow_up = base::Monotonic::Now().Add(delay);
      has_follow_up = true;
      delay = std::min(interval, delay * 2);
    } else {
      has_follow_up = false;
      delay = timing_.follow_up_first;
    }
    for (;;) {
      base::Monotonic until = next_tick;
      if (has_follow_up && follow_up < until) until = follow_up;
      Woke w = waitEvent(ctx, until);
      if (w == Woke::kCancel) return finish();
      if (w == Woke::kWake) {
        base::Duration since = base::Monotonic::Now().Since(mark);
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
    mark = base::Monotonic::Now();
    base::Error err = Reconcile();
    recordReconcile(err);
    if (err) log_->Printf("reconcile failed: %v", err);
  }
}

base::Error AgentImpl::Reconcile() {
  soon_ = false;
  auto loaded = deps_.LoadNode(cfg_.StateDir);
  if (!loaded.ok()) return base::Errorf("load node state: %w", loaded.error());
  const node::LocalState& st = *loaded;
  if (st.Networks.empty() && st.Registered()) return reconcileNone();
  idle_ = false;
  if (st.Networks.size() > 1 || multi_active_) return reconcileMulti(st);
  return reconcileSingle(st);
}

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

base::Error AgentImpl::reconcileSingle(const node::LocalState& st) {
  auto chosen = singleNetwork(st);
  if (!chosen.ok()) return chosen.error();
  auto pub = deps_.Dataplane->Configure(chosen->address);
  if (!pub.ok()) return pub.error();
  configured_ = true;

  std::shared_ptr<Control> control = deps_.NewControl(st.ControlURL);
  if (auto err = control->PublishWireGuard(st.NodeID, st.NodeAuthToken, *pub, cfg_.AdvertiseEndpoint)) {
    return base::Errorf("publish wireguard endpoint: %w", err);
  }
  (void)control->Heartbeat(st.NodeID, st.NodeAuthToken);
  // The net check runs only with a net-check collaborator (userspace).

  auto fetched = control->Peers(chosen->network_id, st.NodeID, st.NodeAuthToken);
  if (!fetched.ok()) return base::Errorf("fetch peers: %w", fetched.error());
  std::vector<model::Peer> peers = validPeers(chosen->network_id, *fetched, st);

  std::vector<dataplane::PeerConfig> configs;
  if (cfg_.PathMode == "direct") {
    for (const auto& p : peers) {
      if (p.wireguard_public_key.empty()) continue;
      dataplane::PeerConfig pc;
      pc.PublicKey = p.wireguard_public_key;
      pc.Address = p.address;
      pc.Endpoint = publishedEndpoint(p.wireguard_endpoint);
      configs.push_back(std::move(pc));
    }
  } else if (cfg_.PathMode == "relay") {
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
  peerRoutes(chosen->network_id, peers, routes);
  if (!routes.empty()) {
    for (auto& pc : configs) {
      for (const auto& p : peers) {
        if (p.address == pc.Address) {
          auto it = routes.find(p.node_id);
          if (it != routes.end()) pc.Routes = it->second;
        }
      }
    }
  }
  if (auto err = deps_.Dataplane->ReconcilePeers(configs)) return err;

  log_->Printf("reconciled interface=%s network=%s address=%s/32 listen=%d advertise=%s path=%s wg=%s peers=%d",
               cfg_.Interface, chosen->network_id, chosen->address, cfg_.ListenPort,
               cfg_.AdvertiseEndpoint.empty() ? std::string("roaming") : cfg_.AdvertiseEndpoint, cfg_.PathMode,
               deps_.Fingerprint(*pub), static_cast<int64_t>(configs.size()));
  return {};
}

base::Error AgentImpl::reconcileMulti(const node::LocalState& st) {
  if (st.NodeID.empty()) return base::Error::New("node has not been registered");
  if (st.NodeAuthToken.empty()) return base::Error::New("node authentication token missing; run cwent reauth");
  if (!dynamic_cast<dataplane::MultiNetworkDataplane*>(deps_.Dataplane.get())) {
    return base::Errorf("this device is in %d networks; one interface per network needs --dataplane userspace",
                        static_cast<int64_t>(st.Networks.size()));
  }
  return base::Error::New("the merged pass over several networks is not built yet");
}

base::Error AgentImpl::ensureRelay(const std::shared_ptr<Control>& control, const node::LocalState& st) {
  if (relay_) return {};
  auto info = control->Relay(st.NodeID, st.NodeAuthToken);
  if (!info.ok()) return base::Errorf("fetch relay: %w", info.error());
  auto made = deps_.NewRelay(control, st.NodeID, st.NodeAuthToken, *info, cfg_.ListenPort);
  if (!made.ok()) return base::Errorf("start relay: %w", made.error());
  relay_ = *made;
  return {};
}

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

base::Result<std::vector<dataplane::PeerConfig>> AgentImpl::autoPeers(const std::shared_ptr<Control>&,
                                                                      const std::vector<model::Peer>&,
                                                                      const node::LocalState&) {
  return kErrAutoNotBuilt;
}

std::vector<model::Peer> AgentImpl::validPeers(const std::string& network_id, const std::vector<model::Peer>& peers,
                                               const node::LocalState& st) {
  std::vector<model::Peer> out;
  for (const auto& p : peers) {
    std::string reason;
    auto addr = node::OverlayAddress(p.address);
    if (!addr.ok()) {
      reason = "is not a unicast IPv4 address";
    } else {
      for (const auto& [id, own] : st.Networks) {
        auto mine = base::IPv4Addr::Parse(own);
        if (mine.ok() && *mine == *addr) reason = "is this device's own address";
      }
    }
    if (reason.empty()) {
      out.push_back(p);
      continue;
    }
    std::string key = network_id + "|" + p.node_id + "|" + p.address;
    if (check_logged_.First(key)) {
      log_->Printf("peer %s (%s) in %s skipped: address %q %s", base::SanitizeForLog(p.name),
                   base::SanitizeForLog(p.node_id), network_id, base::SanitizeForLog(p.address), reason);
    }
  }
  return out;
}

void AgentImpl::peerRoutes(const std::string&, const std::vector<model::Peer>& peers,
                           std::map<std::string, std::vector<dataplane::Route>>&) {
  if (dynamic_cast<dataplane::RouteDataplane*>(deps_.Dataplane.get())) return;
  for (const auto& p : peers) {
    if (p.routes.empty()) continue;
    if (check_logged_.First("routes-ignored")) {
      log_->Printf("routes via %s ignored: LAN routes need --dataplane userspace", base::SanitizeForLog(p.name));
    }
    return;
  }
}

base::Error AgentImpl::reconcileNone() {
  if (idle_) return {};
  if (configured_) {
    if (auto err = deps_.Dataplane->ReconcilePeers({})) {
      return base::Errorf("remove the peers of the left network: %w", err);
    }
  }
  setLive({});
  if (deps_.Names) deps_.Names->Update({});
  // Path state exists only after auto-mode passes, which this build does not run.
  if (base::Exists(pathStatePath(cfg_.StateDir))) {
    return base::Error::New("path state: clearing path-state.json is not built yet");
  }
  bool down = false;
  if (auto* d = dynamic_cast<dataplane::Downer*>(deps_.Dataplane.get()); d && configured_) {
    if (auto err = d->Down()) return base::Errorf("remove the interface of the left network: %w", err);
    down = true;
    multi_active_ = false;
  }
  idle_ = true;
  log_->Printf("in no network: peers removed%s; waiting for a join (cwent join)", down ? " and the interface" : "");
  return {};
}

}  // namespace cwent::agent
