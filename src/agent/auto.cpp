// The auto path mode: per peer, lead the choice between the direct and the
// relay path, or follow the peer that leads it.

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "agent/agent_impl.h"
#include "base/format.h"
#include "base/strings.h"

namespace cwent::agent {
namespace {

constexpr std::string_view kAuthority = "authority";
constexpr std::string_view kFollower = "follower";
// First measurements per pass: a pass that meets many new peers hands them
// to the device with their preset path after one round of the pool, and
// measures the rest in the passes that follow at once.
constexpr int kFirstProbesPerPass = static_cast<int>(kMeasureWidth);
constexpr int kProbeCount = 3;
// The most peers one worker punches side by side.
constexpr size_t kPunchBatch = 16;
constexpr int kWins = 3;
const base::Duration kHoldDown = base::Duration::Seconds(60);
const base::Duration kProbeTimeout = base::Duration::Milliseconds(1200);
const base::Duration kRelayProbeTimeout = base::Duration::Milliseconds(1500);
const base::Duration kBurstSpacing = base::Duration::Milliseconds(300);
const base::Duration kTrialSettle = base::Duration::Milliseconds(250);
const base::Duration kDefaultProbeEvery = base::Duration::Seconds(30);

const char kOwnCandidatesMissing[] = "own candidates not discovered yet";
const char kPeerNotReady[] = "peer not ready for punching (no disco via relay)";
const char kFollowReason[] = "roaming follower; remote peer controls path";
const char kNoLeaderReason[] = "neither side can lead (both roaming, no punch authority); using relay";
const char kAwaitLeaderReason[] = "roaming follower; using relay until the leading peer finds a direct path";

std::string lower(std::string_view s) { return base::ToLowerASCII(s); }

bool isPath(const std::string& s) { return s == pathengine::kDirect || s == pathengine::kRelay; }

// Passes come one sync interval apart and a little early or late by their own
// timing, so a probe interval counts as passed within a tenth of it (at most
// 1 s): otherwise a pass a few milliseconds early skips the probe and the
// interval doubles.
bool probeDue(base::Duration since, base::Duration every) {
  return since >= every - std::min(base::Duration::Seconds(1), every / 10);
}

pathengine::Metrics fixedMetrics(bool available, double loss, double score, std::string error) {
  pathengine::Metrics m;
  m.Available = available;
  m.LossPct = loss;
  m.Score = score;
  m.Error = std::move(error);
  return m;
}

pathengine::Metrics relayOf(const RelayProbe& rp) { return relayMetrics(rp.reachable, rp.rtt, rp.err.message()); }

}  // namespace

bool isLoopbackEndpoint(const std::string& endpoint) {
  std::string t = trimSpace(endpoint);
  std::string host;
  if (splitHostPort(t, &host)) {
    if (auto a = base::IPv4Addr::Parse(host); a.ok()) return a->IsLoopback();
    std::string h = lower(host);
    if (h == "::1") return true;
    if (h.rfind("::ffff:", 0) == 0) {
      if (auto a = base::IPv4Addr::Parse(h.substr(7)); a.ok()) return a->IsLoopback();
    }
    return false;
  }
  return t.rfind("127.", 0) == 0 || t.rfind("[::1]", 0) == 0;
}

bool isRelayEndpoint(const std::string& endpoint) {
  return isLoopbackEndpoint(endpoint) || trimSpace(endpoint).rfind("relay:", 0) == 0;
}

bool IsRoamingPeerEndpoint(const std::string& endpoint) {
  std::string t = trimSpace(endpoint);
  return t.empty() || lower(t) == "roaming" || isRelayEndpoint(t);
}

pathengine::Metrics relayMetrics(bool reached, base::Duration delay, const std::string& error) {
  if (reached) {
    pathengine::Metrics m = fixedMetrics(true, 0, pathengine::kRelayAnsweredScore, "");
    m.RTTMs = delay.MillisecondsF();
    m.Samples = 1;
    return m;
  }
  return fixedMetrics(false, 100, pathengine::kUnavailableScore,
                      error.empty() ? std::string("target relay session unavailable") : error);
}

base::Duration AgentImpl::probeEvery() const {
  return cfg_.ProbeEvery > base::Duration() ? cfg_.ProbeEvery : kDefaultProbeEvery;
}

std::string AgentImpl::currentEndpoint(const std::string& public_key) const {
  auto ep = deps_.Dataplane->PeerEndpoint(public_key);
  return ep.ok() ? *ep : std::string();
}

base::Result<std::map<std::string, pathengine::PeerState>> AgentImpl::loadPathState() {
  return pathengine::LoadOrEmpty(cfg_.StateDir, [this](const base::Error& err) {
    path_logged_.LogOnce(*log_, "undecodable",
                         base::Sprintf("warning: path state: %v; starting from an empty one", err));
  });
}

bool AgentImpl::punchAuthority(const node::LocalState& st, const model::Peer& peer) const {
  if (!IsRoamingPeerEndpoint(peer.wireguard_endpoint) || peer.candidates.empty()) return false;
  std::string own = trimSpace(cfg_.AdvertiseEndpoint);
  if (!own.empty() && lower(own) != "roaming") return false;
  if (!deps_.Netcheck) return false;
  if (!dynamic_cast<dataplane::CandidateProber*>(deps_.Dataplane.get())) return false;
  return !st.NodeID.empty() && st.NodeID < peer.node_id;
}

// Whether the peer may hold punch authority over this device (seen from
// here): it leads a device that publishes a static endpoint, and a roaming
// one whose candidates it can punch when its node ID sorts first.
bool AgentImpl::peerCanLead(const node::LocalState& st, const model::Peer& peer) const {
  std::string own = trimSpace(cfg_.AdvertiseEndpoint);
  if (!own.empty() && lower(own) != "roaming") return true;
  return !nc_.published.empty() && !peer.node_id.empty() && peer.node_id < st.NodeID;
}

void AgentImpl::markPunched(const model::Peer& peer) {
  punched_[peer.node_id] = {peer.endpoints_version, nc_.version};
}

// The userspace engine measures a peer only once its device holds it; the
// first such measurement waits for the pass that adds it.
bool AgentImpl::awaitsDataplane(const model::Peer& peer) const {
  if (!dynamic_cast<dataplane::OutOfBandProber*>(deps_.Dataplane.get())) return false;
  return !awaitedPeer_.count(peer.node_id) && currentEndpoint(peer.wireguard_public_key).empty();
}

void AgentImpl::holdBack(const model::Peer& peer) {
  awaitedPeer_.insert(peer.node_id);
  soon_ = true;
  log_->Printf("path peer=%s: not in the WireGuard device yet; measuring Direct after this reconcile adds it",
               base::SanitizeForLog(peer.name));
}

// The file holds wall times only: the boot and monotonic copies carry over
// from the pass that set them while the file still shows the same times, and
// are derived from the wall age once otherwise (after a restart, or a file
// written by someone else).
void AgentImpl::adoptPathClocks(std::map<std::string, pathengine::PeerState>& state, const pathengine::Instant& now) {
  for (auto& [id, s] : state) {
    if (auto it = pathClocks_.find(id); it != pathClocks_.end()) {
      if (s.UpdatedAt == it->second.UpdatedAt) s.UpdatedBoot = it->second.UpdatedBoot;
      if (s.LastSwitchAt == it->second.LastSwitchAt) s.LastSwitchMono = it->second.LastSwitchMono;
    }
    pathengine::Restamp(s, now);
  }
}

void AgentImpl::keepPathClocks(const std::map<std::string, pathengine::PeerState>& state) {
  pathClocks_.clear();
  for (const auto& [id, s] : state) {
    pathClocks_[id] = {s.UpdatedAt, s.UpdatedBoot, s.LastSwitchAt, s.LastSwitchMono};
  }
}

void AgentImpl::forgetGonePeers(std::map<std::string, pathengine::PeerState>& state,
                                const std::vector<model::Peer>& peers) {
  std::set<std::string> present;
  for (const auto& p : peers) present.insert(p.node_id);
  for (auto it = state.begin(); it != state.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    const std::string& id = it->first;
    punched_.erase(id);
    firstOwed_.erase(id);
    leadProbed_.erase(id);
    awaitedPeer_.erase(id);
    pathClocks_.erase(id);
    log_->Printf("path peer=%s: left the peer list; its path state is forgotten",
                 base::SanitizeForLog(it->second.Name.empty() ? id : it->second.Name));
    it = state.erase(it);
  }
}

// The measurements below run on the pass's pool: they read the agent's
// settings and collaborators only, and hand their marks and log lines back
// in the result.

bool AgentImpl::refreshDone(const model::Peer& peer, const dataplane::CandidateProbeResult& r, measured& m) const {
  m.punched = true;
  std::string name = base::SanitizeForLog(peer.name);
  if (!r.measured || !r.metrics.Available || r.endpoint.empty() || r.metrics.LossPct > 5) {
    m.lines.push_back(base::Sprintf("path peer=%s direct refresh after candidate change failed (ok=%t avail=%t "
                                    "loss=%.1f); normal checks decide",
                                    name, r.measured, r.metrics.Available, r.metrics.LossPct));
    return false;
  }
  if (r.endpoint == m.state.DirectEndpoint) {
    m.lines.push_back(base::Sprintf(
        "path peer=%s direct path re-verified after candidate change (endpoint %s unchanged) rtt=%.1f", name,
        r.endpoint, r.metrics.RTTMs));
    return true;
  }
  m.lines.push_back(base::Sprintf("path peer=%s direct endpoint refreshed %s -> %s rtt=%.1f (candidates changed; "
                                  "still direct)",
                                  name, m.state.DirectEndpoint, r.endpoint, r.metrics.RTTMs));
  m.state.DirectEndpoint = r.endpoint;
  return true;
}

void AgentImpl::fastCheckDirect(const pathengine::Instant& now, const leadPlan& plan, const model::Peer& peer,
                                measured& m) const {
  if (stopped()) return;
  if (plan.may_hold) {
    m.held = true;
    return;
  }
  pathengine::Metrics direct = deps_.ProbeBurst(pass_ctx_, peer.address, kProbeCount, kBurstSpacing, kProbeTimeout);
  if (stopped() || (direct.Available && direct.LossPct <= 50)) return;
  // A tunnel that does not answer yet (its first handshake still under way
  // after a punch) while the direct endpoint answers disco is no failed
  // path: the relay would carry that tunnel no better, and a failover would
  // hold the pair on the relay for the hold-down and three trials.
  if (auto* op = dynamic_cast<dataplane::OutOfBandProber*>(deps_.Dataplane.get());
      op && !m.state.DirectEndpoint.empty()) {
    dataplane::ProbeResult out = op->ProbeDirect(pass_ctx_, peer.wireguard_public_key, peer.node_id,
                                                 m.state.DirectEndpoint, kProbeCount, kProbeTimeout);
    if (stopped()) return;
    if (out.measured && out.metrics.Available && out.metrics.LossPct <= 50) {
      m.lines.push_back(base::Sprintf("fast-path peer=%s address=%s: the tunnel lost %.1f%% but %s answers disco "
                                      "(loss=%.1f); direct kept",
                                      base::SanitizeForLog(peer.name), peer.address, direct.LossPct,
                                      base::SanitizeForLog(m.state.DirectEndpoint), out.metrics.LossPct));
      return;
    }
  }
  RelayProbe rp = relay_->Probe(peer.node_id, kRelayProbeTimeout);
  pathengine::Metrics relay = relayOf(rp);
  if (rp.reachable && direct.Available) {
    direct.Available = false;
    if (direct.Error.empty()) direct.Error = base::Sprintf("fast direct health degraded: loss %.1f%%", direct.LossPct);
  }
  m.state = pathengine::Select(m.state, direct, relay, now, kHoldDown, kWins);
  m.lines.push_back(base::Sprintf("fast-path peer=%s address=%s direct={loss=%.1f score=%.1f ok=%t} "
                                  "relay={control_rtt=%.1f score=%.1f ok=%t} selected=%s reason=%q",
                                  base::SanitizeForLog(peer.name), peer.address, direct.LossPct, direct.Score,
                                  direct.Available, rp.rtt.MillisecondsF(), relay.Score, relay.Available,
                                  m.state.Selected, m.state.Reason));
}

void AgentImpl::fullProbe(const pathengine::Instant& now, bool authority, const leadPlan& plan,
                          const model::Peer& peer, measured& m) const {
  // A measurement cut short by the stop is dropped: the state stays as it was.
  if (stopped()) return;
  pathengine::PeerState& state = m.state;
  // Held back before the relay probe, whose answer would go unused.
  if (state.Selected == pathengine::kDirect && !state.DirectEndpoint.empty() && plan.may_hold) {
    m.held = true;
    return;
  }
  RelayProbe rp = relay_->Probe(peer.node_id, kRelayProbeTimeout);
  if (stopped()) return;
  pathengine::Metrics relay = relayOf(rp);
  pathengine::Metrics direct = pathengine::UnavailableMetrics();
  bool trial = false, oob = false;
  pathengine::PeerState next = state;
  if (next.Selected == pathengine::kDirect) {
    if (next.DirectEndpoint.empty()) {
      direct.Error = "direct endpoint unknown";
    } else {
      direct = deps_.ProbeBurst(pass_ctx_, peer.address, kProbeCount, kBurstSpacing, kProbeTimeout);
      std::string cur = currentEndpoint(peer.wireguard_public_key);
      if (!cur.empty() && !isRelayEndpoint(cur)) next.DirectEndpoint = cur;
    }
  } else {
    bool recovery = !rp.reachable || next.LastSwitchAt.IsZero() || pathengine::SinceSwitch(next, now) >= kHoldDown;
    if (authority) {
      auto* cp = dynamic_cast<dataplane::CandidateProber*>(deps_.Dataplane.get());
      if (!recovery) {
        direct.Error = "direct recovery hold-down";
      } else if (nc_.published.empty() || cp == nullptr) {
        direct.Error = kOwnCandidatesMissing;
        m.soon = true;
      } else {
        // The punch waits most of its time for answers: the pass's punches
        // go out side by side once every peer is measured (punchPending).
        m.punch = measured::pendingPunch{rp, relay, next};
        return;
      }
    } else {
      if (next.DirectEndpoint.empty()) {
        direct.Error = "direct endpoint unknown";
      } else if (!recovery) {
        direct.Error = "direct recovery hold-down";
      } else {
        dataplane::ProbeResult out;
        auto* op = dynamic_cast<dataplane::OutOfBandProber*>(deps_.Dataplane.get());
        if (op) {
          out = op->ProbeDirect(pass_ctx_, peer.wireguard_public_key, peer.node_id, next.DirectEndpoint, kProbeCount,
                                kProbeTimeout);
        }
        if (stopped()) return;
        if (out.measured) {
          direct = out.metrics;
          oob = true;
        } else if (auto err = deps_.Dataplane->SetPeerEndpoint(peer.wireguard_public_key, peer.address,
                                                              next.DirectEndpoint)) {
          direct.Error = err.message();
        } else {
          // An in-band trial: the pass's configuration sets the endpoint back
          // when the relay stays selected.
          deps_.Sleep(pass_ctx_, kTrialSettle);
          direct = deps_.Probe(pass_ctx_, peer.address, kProbeCount, kProbeTimeout);
          std::string cur = currentEndpoint(peer.wireguard_public_key);
          if (!cur.empty() && !isRelayEndpoint(cur)) next.DirectEndpoint = cur;
        }
      }
      trial = true;
    }
  }
  if (stopped()) return;
  decideProbe(now, authority, peer, rp, relay, std::move(next), direct, trial, oob, m);
}

void AgentImpl::finishPunch(const pathengine::Instant& now, bool authority, const model::Peer& peer,
                            const dataplane::CandidateProbeResult& r, measured& m) const {
  if (!m.punch) return;
  measured::pendingPunch p = std::move(*m.punch);
  m.punch.reset();
  pathengine::Metrics direct = pathengine::UnavailableMetrics();
  m.punched = true;
  if (r.measured) {
    direct = r.metrics;
    if (!r.endpoint.empty()) p.next.DirectEndpoint = r.endpoint;
  } else {
    direct.Error = kPeerNotReady;
    m.soon = true;
  }
  decideProbe(now, authority, peer, p.rp, p.relay, std::move(p.next), direct, true, true, m);
}

void AgentImpl::decideProbe(const pathengine::Instant& now, bool authority, const model::Peer& peer,
                            const RelayProbe& rp, const pathengine::Metrics& relay, pathengine::PeerState next,
                            const pathengine::Metrics& direct, bool trial, bool oob, measured& m) const {
  pathengine::PeerState& state = m.state;
  // The first switch found by hole punching needs one winning probe.
  int wins = authority && next.Selected == pathengine::kRelay && next.LastSwitchAt.IsZero() ? 1 : kWins;
  std::string before = next.Selected;
  state = pathengine::Select(next, direct, relay, now, kHoldDown, wins);
  if (wins == 1 && before == pathengine::kRelay && state.Selected == pathengine::kDirect) {
    state.Reason = "direct established by hole punching";
  }
  m.lines.push_back(base::Sprintf(
      "path peer=%s address=%s direct={rtt=%.1f jitter=%.1f loss=%.1f score=%.1f ok=%t trial=%t oob=%t "
      "ep=%s} relay={control_rtt=%.1f score=%.1f ok=%t} selected=%s best=%s reason=%q",
      base::SanitizeForLog(peer.name), peer.address, direct.RTTMs, direct.JitterMs, direct.LossPct, direct.Score,
      direct.Available, trial, oob, base::SanitizeForLog(state.DirectEndpoint), rp.rtt.MillisecondsF(), relay.Score,
      relay.Available, state.Selected, state.Best, state.Reason));
}

bool AgentImpl::planLead(const pathengine::Instant& now, bool authority, bool was_authority, passBudget& budget,
                         const model::Peer& peer, pathengine::PeerState& state, leadPlan& plan) {
  if (!isPath(state.Selected)) {
    state.Selected = std::string(state.DirectEndpoint.empty() ? pathengine::kRelay : pathengine::kDirect);
  }
  const base::Duration every = probeEvery();
  plan.due = state.UpdatedAt.IsZero() || probeDue(pathengine::SinceUpdated(state, now), every);
  // A punch that could not be tried yet is tried again every pass.
  if (authority && state.Selected == pathengine::kRelay &&
      (state.Direct.Error == kOwnCandidatesMissing || state.Direct.Error == kPeerNotReady)) {
    plan.due = true;
  }
  const std::string& id = peer.node_id;
  if (!was_authority && state.LastSwitchAt.IsZero()) {
    auto lp = leadProbed_.find(id);
    if (lp == leadProbed_.end() || now.mono.Since(lp->second) >= every) firstOwed_.insert(id);
  }
  if (state.UpdatedAt.IsZero() || firstOwed_.count(id)) {
    if (budget.budget <= 0) {
      budget.deferred++;
      return false;
    }
    budget.budget--;
    firstOwed_.erase(id);
    leadProbed_[id] = now.mono;
    plan.due = true;
  }
  if (authority && state.Selected == pathengine::kDirect) {
    auto mark = punched_.find(id);
    bool stale = mark == punched_.end() || mark->second.peerVer != peer.endpoints_version ||
                 mark->second.ownVer != nc_.version;
    plan.refresh = stale && !nc_.published.empty();
  }
  if (!plan.due && state.Selected != pathengine::kDirect && !plan.refresh) return false;
  // Only a direct probe can be held back: a fast check, or a full probe on
  // "direct" with a known endpoint.
  if (state.Selected == pathengine::kDirect && (!plan.due || !state.DirectEndpoint.empty())) {
    plan.may_hold = awaitsDataplane(peer);
  }
  return true;
}

AgentImpl::measured AgentImpl::measureLead(const pathengine::Instant& now, bool authority, const leadPlan& plan,
                                           const model::Peer& peer, pathengine::PeerState state) const {
  measured m;
  m.state = std::move(state);
  // The refresh is a punch: it goes with the pass's batch (punchPending).
  if (plan.refresh) {
    m.refresh = true;
    return m;
  }
  measureRest(now, authority, plan, peer, m);
  return m;
}

void AgentImpl::measureRest(const pathengine::Instant& now, bool authority, const leadPlan& plan,
                            const model::Peer& peer, measured& m) const {
  if (!plan.due && m.state.Selected == pathengine::kDirect) {
    fastCheckDirect(now, plan, peer, m);
  } else if (plan.due) {
    fullProbe(now, authority, plan, peer, m);
  }
}

void AgentImpl::measureAll(size_t n, const std::function<void(size_t)>& task) const {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    while (!stopped()) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      task(i);
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 0; w < std::min(n, kMeasureWidth); ++w) {
    auto started = startThread(worker);
    if (!started.ok()) {
      // Fewer workers, or this thread alone: the pass still measures.
      log_->Printf("measure: %v; %d of %d workers", started.error(), static_cast<int64_t>(pool.size()),
                   static_cast<int64_t>(std::min(n, kMeasureWidth)));
      break;
    }
    pool.push_back(std::move(*started));
  }
  if (pool.empty()) worker();
  for (auto& t : pool) t.join();
}

void AgentImpl::punchPending(const pathengine::Instant& now, const std::vector<measuring>& all) const {
  punchBatches(now, all);
  if (stopped()) return;
  // A refresh that failed leaves the peer to its usual check; a refresh is
  // only for a peer on "direct", whose check punches nothing.
  std::vector<size_t> rest;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].m->rest) rest.push_back(i);
  }
  if (rest.empty()) return;
  measureAll(rest.size(), [&](size_t k) {
    const measuring& x = all[rest[k]];
    x.m->rest = false;
    measureRest(now, x.authority, *x.plan, *x.peer, *x.m);
  });
}

void AgentImpl::punchBatches(const pathengine::Instant& now, const std::vector<measuring>& all) const {
  std::vector<size_t> pending;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].m->punch || all[i].m->refresh) pending.push_back(i);
  }
  if (pending.empty()) return;
  auto* cp = dynamic_cast<dataplane::CandidateProber*>(deps_.Dataplane.get());
  // A batch per worker, and none larger than kPunchBatch: a batch takes about
  // as long as one punch plus its peers' gates.
  const size_t batches =
      std::max(std::min(pending.size(), kMeasureWidth), (pending.size() + kPunchBatch - 1) / kPunchBatch);
  measureAll(batches, [&](size_t b) {
    std::vector<size_t> mine;
    std::vector<dataplane::CandidateProbeRequest> peers;
    for (size_t k = b; k < pending.size(); k += batches) {
      const model::Peer& p = *all[pending[k]].peer;
      mine.push_back(pending[k]);
      peers.push_back({p.wireguard_public_key, p.node_id, p.candidates});
    }
    std::vector<dataplane::CandidateProbeResult> results;
    if (cp != nullptr) results = cp->ProbeCandidatesAll(pass_ctx_, peers, nc_.published, kProbeCount, kProbeTimeout);
    // A measurement cut short by the stop is dropped: the state stays as it was.
    if (stopped()) return;
    for (size_t k = 0; k < mine.size(); ++k) {
      const measuring& x = all[mine[k]];
      const dataplane::CandidateProbeResult r = k < results.size() ? results[k] : dataplane::CandidateProbeResult{};
      if (x.m->refresh) {
        x.m->refresh = false;
        // Without a prober there was no refresh: the usual check decides.
        x.m->rest = cp == nullptr || !refreshDone(*x.peer, r, *x.m);
        if (cp == nullptr) x.m->punched = true;
      } else {
        finishPunch(now, x.authority, *x.peer, r, *x.m);
      }
    }
  });
}

// The path a follower's device endpoint shows: the relay until the leader's
// packets arrive directly, which is also where two devices stay when neither
// can lead.
static void mirrorDevice(pathengine::PeerState& state, const std::string& cur, bool peer_can_lead) {
  state.Reason = kFollowReason;
  if (cur.empty() || isRelayEndpoint(cur)) {
    state.Selected = state.Best = std::string(pathengine::kRelay);
    std::string why = !peer_can_lead ? "no side can lead; direct path not tried"
                      : !cur.empty() ? "roaming follower; remote peer currently using relay"
                                     : "roaming follower; no direct endpoint from the leading peer yet";
    state.Direct = fixedMetrics(false, 100, pathengine::kUnavailableScore, why);
    if (!peer_can_lead) {
      state.Reason = kNoLeaderReason;
    } else if (cur.empty()) {
      state.Reason = kAwaitLeaderReason;
    }
  } else {
    state.DirectEndpoint = cur;
    state.Selected = state.Best = std::string(pathengine::kDirect);
    state.Direct = fixedMetrics(true, 0, pathengine::kRelayAnsweredScore,
                                "roaming follower; observed authenticated direct endpoint");
  }
}

base::Result<std::vector<dataplane::PeerConfig>> AgentImpl::autoPeers(const std::shared_ptr<Control>& control,
                                                                      const std::vector<model::Peer>& peers,
                                                                      const node::LocalState& st) {
  if (auto err = ensureRelay(control, st)) return err;
  auto loaded = loadPathState();
  if (!loaded.ok()) return base::Errorf("load path state: %w", loaded.error());
  std::map<std::string, pathengine::PeerState> paths = std::move(loaded).value();
  const pathengine::Instant now{deps_.Now(), deps_.Mono(), deps_.Boot()};
  adoptPathClocks(paths, now);
  passBudget budget;
  budget.budget = kFirstProbesPerPass;
  std::set<std::string> leaders;
  std::vector<pathengine::PathEvent> events;
  std::vector<liveTarget> watched;
  std::vector<dataplane::PeerConfig> configs;
  struct relayedFollower {
    size_t config;
    std::string old;
    bool can_lead;
  };
  std::vector<relayedFollower> relayed;
  auto noteSwitch = [&](const std::string& old, const pathengine::PeerState& state) {
    if (!isPath(old) || !isPath(state.Selected) || old == state.Selected) return;
    pathengine::PathEvent e;
    e.Timestamp = deps_.Now();
    e.PeerID = state.PeerID;
    e.Name = state.Name;
    e.Role = state.Role;
    e.From = old;
    e.To = state.Selected;
    e.Reason = state.Reason;
    events.push_back(std::move(e));
  };

  // Each peer's role, endpoints and plan are settled here, on the loop
  // thread, in the peers' order.
  struct slot {
    const model::Peer* peer;
    pathengine::PeerState state;
    std::string old;
    bool lead = false, authority = false, can_lead = false;
    bool measure = false;  // a measurement is due
    leadPlan plan;
    measured result;
  };
  std::vector<slot> slots;
  for (const auto& p : peers) {
    if (stopped()) return pass_ctx_.Err();
    if (p.wireguard_public_key.empty()) continue;
    slot& sl = slots.emplace_back();
    sl.peer = &p;
    pathengine::PeerState& state = sl.state;
    if (auto it = paths.find(p.node_id); it != paths.end()) state = it->second;
    sl.old = state.Selected;
    const bool was_authority = state.Role == kAuthority;
    state.PeerID = p.node_id;
    state.Name = p.name;
    state.Address = p.address;
    const bool roaming = IsRoamingPeerEndpoint(p.wireguard_endpoint);
    sl.authority = punchAuthority(st, p);
    sl.lead = !roaming || sl.authority;
    state.Role = std::string(sl.lead ? kAuthority : kFollower);
    if (!roaming) {
      state.DirectEndpoint = trimSpace(p.wireguard_endpoint);
    } else if (std::string cur = currentEndpoint(p.wireguard_public_key); !cur.empty() && !isRelayEndpoint(cur)) {
      state.DirectEndpoint = cur;
    }
    auto proxy = relay_->EnsureProxy(p.node_id);
    if (!proxy.ok()) return proxy.error();
    state.RelayEndpoint = *proxy;
    if (sl.lead) {
      leaders.insert(p.node_id);
      sl.measure = planLead(now, sl.authority, was_authority, budget, p, state, sl.plan);
    } else {
      // A follower takes the path on which the leader's packets arrive, and
      // has its relay path probed every ProbeEvery.
      sl.can_lead = peerCanLead(st, p);
      mirrorDevice(state, currentEndpoint(p.wireguard_public_key), sl.can_lead);
      state.Candidate.clear();
      state.CandidateWins = 0;
      sl.measure = state.UpdatedAt.IsZero() || probeDue(pathengine::SinceUpdated(state, now), probeEvery());
    }
  }

  // The measurements run side by side; the loop thread waits for them once.
  std::vector<size_t> due;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].measure) due.push_back(i);
  }
  measureAll(due.size(), [&](size_t k) {
    slot& sl = slots[due[k]];
    if (sl.lead) {
      sl.result = measureLead(now, sl.authority, sl.plan, *sl.peer, sl.state);
      return;
    }
    sl.result.state = sl.state;
    if (stopped()) return;
    sl.result.state.Relay = relayOf(relay_->Probe(sl.peer->node_id, kRelayProbeTimeout));
    sl.result.state.UpdatedAt = now.wall;
    sl.result.state.UpdatedBoot = now.boot;
  });
  if (stopped()) return pass_ctx_.Err();
  {
    std::vector<measuring> batch;
    for (size_t i : due) {
      slot& sl = slots[i];
      batch.push_back({sl.peer, &sl.result, sl.authority, sl.lead ? &sl.plan : nullptr});
    }
    punchPending(now, batch);
  }
  if (stopped()) return pass_ctx_.Err();

  // The results take effect in the peers' order.
  for (slot& sl : slots) {
    const model::Peer& p = *sl.peer;
    if (sl.measure) {
      measured& m = sl.result;
      if (m.held) holdBack(p);
      if (m.punched) markPunched(p);
      if (m.soon) soon_ = true;
      for (const auto& line : m.lines) log_->Print(line);
      sl.state = std::move(m.state);
    }
    const pathengine::PeerState& state = sl.state;
    dataplane::PeerConfig pc;
    pc.PublicKey = p.wireguard_public_key;
    pc.Address = p.address;
    pc.PeerID = p.node_id;
    if (sl.lead) {
      if (state.Selected == pathengine::kRelay || state.DirectEndpoint.empty()) {
        pc.Endpoint = state.RelayEndpoint;
      } else {
        pc.Endpoint = state.DirectEndpoint;
      }
      if (state.Selected == pathengine::kDirect && pc.Endpoint != state.RelayEndpoint &&
          !isRelayEndpoint(pc.Endpoint)) {
        watched.push_back({p.node_id, p.name, p.wireguard_public_key, pc.Endpoint});
      }
    } else if (state.Selected == pathengine::kRelay && state.Reason != kAwaitLeaderReason) {
      // On the relay the device is told the proxy: when no side can lead,
      // nothing would ever come to it otherwise. A leader not heard from yet
      // gets no endpoint, so that the dataplane gives it the one it learned
      // before a restart, or asks it through the relay to start a handshake.
      pc.Endpoint = state.RelayEndpoint;
      relayed.push_back({configs.size(), sl.old, sl.can_lead});
    }
    noteSwitch(sl.old, state);
    paths[p.node_id] = state;
    configs.push_back(std::move(pc));
  }

  if (stopped()) return pass_ctx_.Err();
  // The relay endpoints above were read before the rest of the pass's
  // probes: a leader's direct packets may have moved the device since, and
  // writing the relay now would pull the pair back onto it. Read again.
  for (const auto& f : relayed) {
    dataplane::PeerConfig& pc = configs[f.config];
    std::string cur = currentEndpoint(pc.PublicKey);
    if (cur.empty() || isRelayEndpoint(cur)) continue;
    pc.Endpoint.clear();
    pathengine::PeerState& state = paths[pc.PeerID];
    mirrorDevice(state, cur, f.can_lead);
    std::erase_if(events, [&](const pathengine::PathEvent& e) { return e.PeerID == pc.PeerID; });
    noteSwitch(f.old, state);
  }

  setLive(std::move(watched));
  if (budget.deferred > 0) {
    log_->Printf("path: %d first probes deferred to the next reconcile (%d per reconcile)",
                 static_cast<int64_t>(budget.deferred), static_cast<int64_t>(kFirstProbesPerPass));
    Wake(false);
  }
  for (auto it = firstOwed_.begin(); it != firstOwed_.end();) {
    it = leaders.count(*it) ? std::next(it) : firstOwed_.erase(it);
  }
  for (auto it = leadProbed_.begin(); it != leadProbed_.end();) {
    it = now.mono.Since(it->second) >= probeEvery() ? leadProbed_.erase(it) : std::next(it);
  }
  forgetGonePeers(paths, peers);
  keepPathClocks(paths);
  if (auto err = pathengine::Save(cfg_.StateDir, paths)) return base::Errorf("save path state: %w", err);
  reportStatus(control, paths, events, st);
  for (const auto& e : events) {
    if (auto err = pathengine::AppendEvent(cfg_.StateDir, e)) {
      deps_.Stderr(base::Sprintf("warning: append path event for %s: %v\n", e.PeerID, err));
    }
  }
  return configs;
}

}  // namespace cwent::agent
