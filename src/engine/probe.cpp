// Disco probes of direct paths and hole punching. The pings, the
// call-me-maybe, the wait and the punch run without any lock of ours.

#include "engine/probe.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "engine/texts.h"
#include "netcheck/netcheck.h"
#include "overlaysock/overlaysock.h"
#include "pathengine/pathengine.h"
#include "platform/netcfg.h"

namespace cwent::engine {
namespace {

// Measures whether a peer can be reached directly and how well, using disco pings on the engine's
// current transport. The direct and candidate probes first pass a gate that fixes the transport
// and key and wants proof that the peer speaks disco. A candidate probe then plans its targets and
// timing, announces itself, punches, picks the best answering target and pings it again for the
// reported metrics. The liveness check skips the gate and sends one ping per target. A default
// result means nothing was measured, while unavailable metrics with a true flag mean the path was
// tried and failed.
constexpr int kDefaultCount = 3;
// Four tries of 375 ms each let the gate spend about 1.5 s on a silent peer.
constexpr int kRelayPings = 4;
constexpr base::Duration kRelayPingTimeout = base::Duration::Milliseconds(375);
constexpr base::Duration kRelayRTTTimeout = base::Duration::Seconds(1);
constexpr int kPunchRounds = 5;
constexpr base::Duration kPunchInterval = base::Duration::Milliseconds(200);
constexpr base::Duration kMinPunchWindow = base::Duration::Milliseconds(500);
// The cap takes effect at a relay RTT above 750 ms for order 1 and above 800 ms for order 2.
constexpr base::Duration kMaxPunchWait = base::Duration::Milliseconds(400);
constexpr base::Duration kOrderOneLead = base::Duration::Milliseconds(25);
constexpr base::Duration kLiveTrialEvery = base::Duration::Seconds(30);

// Surrounding blanks are accepted, and a parse error becomes an empty value, so callers skip
// malformed text like a missing address.
std::optional<stun::AddrPort> parseTrimmed(const std::string& text) {
  auto ap = overlaysock::ParseAddrPort(base::TrimSpace(text));
  if (!ap.ok()) return std::nullopt;
  return *ap;
}

// Zero and negative counts become 3. Callers replace their count with this value before both the
// pings and the metrics, so the two agree on how many pings were due.
int probeCount(int count) { return count < 1 ? kDefaultCount : count; }

// samples holds only the answered pings and count the number due, so the difference between them
// is the loss. The error text is set only when the metrics came out unavailable.
pathengine::Metrics metricsOr(const std::vector<double>& samples, int count, const char* error) {
  pathengine::Metrics m = pathengine::MetricsFromSamples(samples, count);
  if (!m.Available) m.Error = error;
  return m;
}

// An IPv4 address is read from the last four of the 16 bytes, so the test doesn't depend on the
// prefix in front of it.
bool isUnspecified(const stun::IPAddr& ip) {
  auto b = ip.As16();
  if (ip.Is4()) return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// For IPv4 a first byte from 224 to 239 is multicast, so 240 is not; for IPv6 it is a first byte
// of 0xff.
bool isMulticast(const stun::IPAddr& ip) {
  auto b = ip.As16();
  if (ip.Is4()) return b[12] >= 224 && b[12] <= 239;
  return b[0] == 0xff;
}

}  // namespace

// The order kept here matters later: it decides which targets survive the cut to kMaxPunchTargets
// and which one wins a full tie in bestTarget.
std::vector<stun::AddrPort> usableCandidates(const std::vector<model::Candidate>& candidates) {
  std::vector<stun::AddrPort> out;
  for (const auto& c : candidates) {
    auto ap = parseTrimmed(c.addr);
    if (!ap || !ap->ip.Is4() || ap->port == 0) continue;
    if (std::find(out.begin(), out.end(), *ap) != out.end()) continue;
    out.push_back(*ap);
  }
  return out;
}

// Unlike usableCandidates this lets IPv6 through, because natKeepsPorts uses the result as
// evidence about a NAT and not as a punch target.
std::optional<stun::AddrPort> candidateAddr(const model::Candidate& c) {
  auto ap = parseTrimmed(c.addr);
  if (!ap || ap->port == 0 || isUnspecified(ap->ip) || isMulticast(ap->ip)) return std::nullopt;
  return ap;
}

// Local addresses are collected in a pass of their own, since a reflexive candidate may be listed
// before the local one it must be compared with. With local port 41641, a reflexive candidate on
// another address with port 41641 gives true, and one with port 50213 gives false. Without a valid
// local candidate the answer is false.
bool natKeepsPorts(const std::vector<model::Candidate>& candidates) {
  std::vector<stun::AddrPort> local;
  for (const auto& c : candidates) {
    if (c.kind != "local") continue;
    if (auto ap = candidateAddr(c)) local.push_back(*ap);
  }
  for (const auto& c : candidates) {
    if (c.kind != "reflexive") continue;
    auto ap = candidateAddr(c);
    if (!ap) continue;
    // A reflexive address equal to a local one shows no translation, so its matching port proves
    // nothing about a NAT.
    bool own_address = std::any_of(local.begin(), local.end(), [&](const auto& l) { return l.ip == ap->ip; });
    bool same_port = std::any_of(local.begin(), local.end(), [&](const auto& l) { return l.port == ap->port; });
    if (!own_address && same_port) return true;
  }
  return false;
}

// Seen from our side. If the peer runs the same rule on the same two lists swapped, the answers
// fit together: when only one side keeps ports, that side gets 0 and the other gets 1; when both
// do, both get 2; when neither does, both get 0. The reason also serves as the key for log
// suppression, so it must stay free of values that vary per attempt.
PunchOrder choosePunchOrder(const std::vector<model::Candidate>& peer_candidates,
                            const std::vector<model::Candidate>& own_candidates) {
  bool peer_keeps = natKeepsPorts(peer_candidates);
  bool we_keep = natKeepsPorts(own_candidates);
  if (peer_keeps && !we_keep) return {1, "peer NAT keeps ports, ours doesn't"};
  if (peer_keeps && we_keep) return {2, "both NATs keep ports"};
  if (we_keep) return {0, "our NAT keeps ports, the peer's doesn't"};
  return {0, "neither NAT keeps ports"};
}

// With a relay RTT of 120 ms, order 2 waits 60 ms and order 1 waits 85 ms. At 800 ms order 1 would
// come to 425 ms and is cut to 400 ms.
base::Duration punchWait(int order, base::Duration relay_rtt) {
  if (order == 0) return {};
  base::Duration wait = relay_rtt / 2;
  if (order == 1) wait += kOrderOneLead;
  return std::min(wait, kMaxPunchWait);
}

// A timeout of 2000 ms with 85 ms of wait and 120 ms spent leaves 1795 ms. With 600, 400 and 300
// ms the remainder is -100 ms, so the floor of 500 ms applies. A timeout of 300 ms is its own
// floor and comes back whole.
base::Duration punchBudget(base::Duration timeout, base::Duration wait, base::Duration spent) {
  return std::max(std::min(timeout, kMinPunchWindow), timeout - wait - spent);
}

// Taken by value because sorting would otherwise reorder the caller's replies. Four times of 10,
// 20, 30 and 40 ms give index 2, so 30 ms.
base::Duration median(std::vector<base::Duration> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Reply count outranks speed: five replies at 40 ms beat three at 10 ms. The returned index refers
// to targets, so callers must pass the same list that was punched.
std::optional<size_t> bestTarget(const std::vector<stun::AddrPort>& targets, const overlaysock::ProbeResult& replies) {
  std::optional<size_t> best;
  size_t best_n = 0;
  base::Duration best_median;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto it = replies.find(targets[i]);
    // Skipping empty reply lists also keeps the precondition of median.
    if (it == replies.end() || it->second.empty()) continue;
    size_t n = it->second.size();
    base::Duration med = median(it->second);
    // Both comparisons are strict, so a later target with equal count and equal median doesn't
    // displace the earlier one.
    if (!best || n > best_n || (n == best_n && med < best_median)) {
      best = i;
      best_n = n;
      best_median = med;
    }
  }
  return best;
}

// Empty callables and a null logger get defaults here, so later code calls them unchecked.
// Transport and ResolveEndpoint get none and must be tested at each use.
Prober::Prober(ProberOptions opt) : opt_(std::move(opt)) {
  if (!opt_.Sleep) {
    opt_.Sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.nanoseconds())); };
  }
  if (!opt_.Now) opt_.Now = [] { return base::Monotonic::Now(); };
  if (!opt_.RouteIfaces) opt_.RouteIfaces = [](const std::vector<std::string>& a) { return platform::RouteIfaces(a); };
  if (!opt_.Logger) opt_.Logger = std::make_shared<base::Logger>("", nullptr);
}

// A relay ping is the form with an empty address and the peer id; direct pings pass an address and
// an empty id. The first reply ends the loop, and its RTT is kept so that punchOrderWait needn't
// measure again.
std::optional<base::Duration> Prober::discoReachable(const base::Context& ctx, overlaysock::discoBind& t,
                                                     const std::string& peer_id, const overlaysock::PublicKey& key) {
  for (int i = 0; i < kRelayPings && !ctx.Done(); ++i) {
    auto reply = t.Ping(key, stun::AddrPort{}, peer_id, kRelayPingTimeout);
    if (reply.ok()) return reply->rtt;
  }
  return std::nullopt;
}

// The transport is looked up once and held in the gate, so later steps of this probe keep using
// the same one even if the engine replaces it meanwhile.
std::optional<Prober::gate> Prober::discoGate(const base::Context& ctx, const std::string& public_key,
                                              const std::string& peer_id) {
  if (ctx.Done()) return std::nullopt;
  std::shared_ptr<overlaysock::discoBind> t = opt_.Transport ? opt_.Transport() : nullptr;
  if (!t) return std::nullopt;
  auto key = decodeKey(public_key);
  if (!key.ok()) return std::nullopt;
  t->TrustPeer(*key);
  gate g{t, *key, false, {}};
  // A peer already known to speak disco costs no ping here, but rtt_measured stays false, so a
  // punch that needs the relay RTT has to measure it itself.
  if (t->DiscoCapable(*key)) return g;
  // Without a peer id there is no relay ping to send, so an unproven peer can't be tested.
  if (peer_id.empty()) return std::nullopt;
  auto rtt = discoReachable(ctx, *t, peer_id, *key);
  if (!rtt) return std::nullopt;
  g.rtt_measured = true;
  g.rtt = *rtt;
  return g;
}

// The pings run one after another, each with the full timeout, so a silent path takes up to count
// times timeout. A lost ping adds no sample. After a stop the series may be cut short, so callers
// check ctx before using it.
std::vector<double> Prober::pingSeries(const base::Context& ctx, overlaysock::discoBind& t,
                                       const overlaysock::PublicKey& key, const stun::AddrPort& dst, int count,
                                       base::Duration timeout) {
  std::vector<double> samples;
  for (int i = 0; i < count && !ctx.Done(); ++i) {
    auto reply = t.Ping(key, dst, "", timeout);
    if (reply.ok()) samples.push_back(reply->rtt.MillisecondsF());
  }
  return samples;
}

dataplane::ProbeResult Prober::ProbeDirect(const base::Context& ctx, const std::string& public_key,
                                           const std::string& peer_id, const std::string& endpoint, int count,
                                           base::Duration timeout) {
  // The gate comes before the endpoint look-up, so a peer that fails it causes no name resolution.
  auto g = discoGate(ctx, public_key, peer_id);
  if (!g) return {};
  base::Result<std::string> resolved =
      opt_.ResolveEndpoint ? opt_.ResolveEndpoint(endpoint) : base::Result<std::string>(endpoint);
  if (!resolved.ok()) return {pathengine::UnavailableMetrics(resolved.error().message()), true};
  // A relay endpoint is no direct path to measure.
  auto dst = overlaysock::ParseAddrPort(*resolved);
  if (!dst.ok()) return {pathengine::UnavailableMetrics("direct endpoint is not an address: " + endpoint), true};
  count = probeCount(count);
  auto samples = pingSeries(ctx, *g->t, g->key, *dst, count, timeout);
  // Pings skipped because of a stop would look like loss in the metrics, so a partial series is
  // thrown away.
  if (ctx.Done()) return {};
  return {metricsOr(samples, count, "disco direct probe: no replies"), true};
}

// All addresses are looked up in one call and the answers are matched to targets by position, so
// RouteIfaces must keep their order.
std::vector<stun::AddrPort> Prober::dropOverlayRouted(const std::vector<stun::AddrPort>& targets) {
  std::vector<std::string> addresses;
  addresses.reserve(targets.size());
  for (const auto& target : targets) addresses.push_back(target.ip.String());
  std::vector<base::Result<std::string>> ifaces = opt_.RouteIfaces(addresses);
  std::vector<stun::AddrPort> kept;
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& target = targets[i];
    // A missing answer counts as a failed look-up: the target stays.
    const base::Result<std::string>* iface = i < ifaces.size() ? &ifaces[i] : nullptr;
    // Only a successful look-up that names an overlay interface removes a target; an error or an
    // empty name keeps it.
    if (!iface || !iface->ok() || (*iface)->empty() || !netcheck::OverlayIface(**iface, {opt_.Interface})) {
      kept.push_back(target);
      continue;
    }
    // Only the log line is limited to a change of interface; the candidate is dropped each time.
    if (skipLogged_.OnChange(target.String(), **iface)) {
      opt_.Logger->Printf("path: skipping candidate %s: its route leaves through %q, another overlay", target.String(),
                          **iface);
    }
  }
  return kept;
}

// text decides whether there is news, and line is what gets printed. The measured wait and RTT
// appear only in line, because in text they would make nearly every attempt log again.
void Prober::logPunchOrder(const overlaysock::PublicKey& key, const std::string& text, const std::string& line) {
  if (orderLogged_.OnChange(std::string(key.begin(), key.end()), text)) opt_.Logger->Print(line);
}

std::pair<base::Duration, base::Duration> Prober::punchOrderWait(
    const gate& g, const std::string& peer_id, const std::vector<model::Candidate>& peer_candidates,
    const std::vector<model::Candidate>& own_candidates) {
  PunchOrder po = choosePunchOrder(peer_candidates, own_candidates);
  std::string who = base::SanitizeForLog(peer_id);
  // Order 0 waits for nothing, so it returns before a relay ping is spent on an RTT that nobody
  // would use.
  if (po.order == 0) {
    logPunchOrder(g.key, po.reason,
                  base::Sprintf("path: punch order for peer %s: %s; punching at once after CallMeMaybe", who,
                                po.reason));
    return {};
  }
  base::Duration rtt = g.rtt;
  base::Duration spent;
  // An RTT from the gate is reused with spent left at zero, so the gate's own pings are not
  // charged to the punch window.
  if (!g.rtt_measured) {
    base::Monotonic start = opt_.Now();
    auto reply = g.t->Ping(g.key, stun::AddrPort{}, peer_id, kRelayRTTTimeout);
    // Without an RTT there is no wait to derive, so the punch goes at once. The clock supplies the
    // time lost, since a failed ping carries no RTT, and punchBudget subtracts it.
    if (!reply.ok()) {
      logPunchOrder(g.key, po.reason + ", relay RTT unknown",
                    base::Sprintf("path: punch order for peer %s: %s, but the relay RTT could not be measured (%v); "
                                  "punching at once after CallMeMaybe",
                                  who, po.reason, reply.error()));
      return {base::Duration{}, opt_.Now().Since(start)};
    }
    rtt = reply->rtt;
    spent = rtt;
  }
  base::Duration wait = punchWait(po.order, rtt);
  const char* why = po.order == 1 ? "so its punch leaves first" : "so the first punches cross in flight";
  logPunchOrder(g.key, po.reason,
                base::Sprintf("path: punch order for peer %s: %s; waiting %d ms after CallMeMaybe %s (relay RTT %d ms)",
                              who, po.reason, wait.milliseconds(), why, rtt.milliseconds()));
  return {wait, spent};
}

// The limits apply in stages: of 100 published candidates 64 are looked at, unusable and repeated
// ones go, then those routed through an overlay, and at most 16 remain. The order and wait come
// last, because they may cost a relay ping that is wasted when no target is left.
std::variant<Prober::punchPlan, dataplane::CandidateProbeResult> Prober::planPunch(
    const base::Context& ctx, const dataplane::CandidateProbeRequest& peer,
    const std::vector<model::Candidate>& own_candidates, base::Duration timeout) {
  auto g = discoGate(ctx, peer.public_key, peer.peer_id);
  if (!g) return dataplane::CandidateProbeResult{};
  // Nothing bounds what a peer record carries: one attempt looks at a bounded
  // number of its candidates, in the order published.
  const auto& published = peer.peer_candidates;
  std::vector<model::Candidate> looked(published.begin(),
                                       published.begin() + std::min(published.size(), kMaxCandidatesLooked));
  if (published.size() > looked.size()) {
    capLogged_.LogOnce(*opt_.Logger, std::string(g->key.begin(), g->key.end()),
                       base::Sprintf("path: peer %s published %d candidates; looking at the first %d",
                                     base::SanitizeForLog(peer.peer_id), published.size(), looked.size()));
  }
  punchPlan plan{*g, usableCandidates(looked), usableCandidates(own_candidates), false, {}, timeout};
  if (plan.targets.empty()) {
    return dataplane::CandidateProbeResult{"", pathengine::UnavailableMetrics("peer published no usable candidates"),
                                           true};
  }
  size_t usable = plan.targets.size();
  // Filtering by route before the cut to kMaxPunchTargets keeps overlay candidates from using up
  // places that later ones could fill.
  plan.targets = dropOverlayRouted(plan.targets);
  if (plan.targets.empty()) {
    return dataplane::CandidateProbeResult{
        "", pathengine::UnavailableMetrics(base::Sprintf("all %d candidates route through another overlay", usable)),
        true};
  }
  // A peer publishing many candidates must not make one probe unbounded.
  if (plan.targets.size() > kMaxPunchTargets) plan.targets.resize(kMaxPunchTargets);
  if (ctx.Done()) return dataplane::CandidateProbeResult{};
  // Without a peer id no call-me-maybe can be addressed, so the plan keeps a zero wait and the
  // whole timeout as its window.
  if (!peer.peer_id.empty()) {
    // The order is chosen from the candidates looked at and not from the targets, because
    // natKeepsPorts needs their kinds, which the targets no longer carry.
    auto [wait, spent] = punchOrderWait(*g, peer.peer_id, looked, own_candidates);
    plan.call = true;
    plan.wait = wait;
    plan.window = punchBudget(timeout, wait, spent);
  }
  return plan;
}

// The punch replies only choose the target; the reported metrics come from a fresh series to it. A
// path that answered the punch and then fell silent is therefore reported as unavailable, though
// its address is still returned.
dataplane::CandidateProbeResult Prober::confirmPunch(const base::Context& ctx, const punchPlan& plan,
                                                     const overlaysock::ProbeResult& replies, int count,
                                                     base::Duration timeout) {
  count = probeCount(count);
  auto best = bestTarget(plan.targets, replies);
  if (!best) {
    return {"",
            pathengine::UnavailableMetrics(base::Sprintf("punch: none of %d candidates answered", plan.targets.size())),
            true};
  }
  const stun::AddrPort& dst = plan.targets[*best];
  auto samples = pingSeries(ctx, *plan.g.t, plan.g.key, dst, count, timeout);
  if (ctx.Done()) return {};
  return {dst.String(), metricsOr(samples, count, "punched candidate stopped answering"), true};
}

// A batch of one. front() is valid because the batch returns one entry per peer even when stopped.
dataplane::CandidateProbeResult Prober::ProbeCandidates(const base::Context& ctx, const std::string& public_key,
                                                        const std::string& peer_id,
                                                        const std::vector<model::Candidate>& peer_candidates,
                                                        const std::vector<model::Candidate>& own_candidates,
                                                        int count, base::Duration timeout) {
  return ProbeCandidatesAll(ctx, {{public_key, peer_id, peer_candidates}}, own_candidates, count, timeout).front();
}

// Position i means the same peer in peers, plans, replies and out. An empty plan marks a peer
// whose result was settled during planning, and the later loops skip it.
std::vector<dataplane::CandidateProbeResult> Prober::ProbeCandidatesAll(
    const base::Context& ctx, const std::vector<dataplane::CandidateProbeRequest>& peers,
    const std::vector<model::Candidate>& own_candidates, int count, base::Duration timeout) {
  std::vector<dataplane::CandidateProbeResult> out(peers.size());
  std::vector<std::optional<punchPlan>> plans(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    if (ctx.Done()) return out;
    auto planned = planPunch(ctx, peers[i], own_candidates, timeout);
    if (auto* early = std::get_if<dataplane::CandidateProbeResult>(&planned)) {
      out[i] = std::move(*early);
    } else {
      plans[i] = std::move(std::get<punchPlan>(planned));
    }
  }
  if (ctx.Done()) return std::vector<dataplane::CandidateProbeResult>(peers.size());
  // One transport punches them all side by side; otherwise (a transport
  // without it, or one replaced during the batch) one after another.
  std::shared_ptr<overlaysock::discoMultiPuncher> multi;
  // Each gate looked up its own transport, so a shared punch is possible only if every plan holds
  // the same object. One mismatch clears multi and sends the whole batch down the sequential
  // branch.
  for (const auto& plan : plans) {
    if (!plan) continue;
    auto m = std::dynamic_pointer_cast<overlaysock::discoMultiPuncher>(plan->g.t);
    if (!m || (multi && m != multi)) {
      multi = nullptr;
      break;
    }
    multi = std::move(m);
  }
  std::vector<overlaysock::ProbeResult> replies(peers.size());
  if (multi) {
    // The call-me-maybes go out together, right before the rounds they
    // announce; each peer's wait becomes the start of its own rounds.
    std::vector<overlaysock::PunchJob> jobs;
    // Jobs are packed without the peers that have no plan, so their positions shift. With four
    // peers and the second settled early, index is 0, 2, 3 and the second job's replies belong to
    // peer 2.
    std::vector<size_t> index;
    for (size_t i = 0; i < plans.size(); ++i) {
      if (!plans[i]) continue;
      const punchPlan& plan = *plans[i];
      // The outcome is discarded: a call-me-maybe that fails doesn't stop the punch.
      if (plan.call) (void)plan.g.t->CallMeMaybe(plan.g.key, peers[i].peer_id, plan.own);
      // The start is computed after this peer's call-me-maybe, so the wait counts from that
      // message.
      jobs.push_back({plan.g.key, plan.targets, base::Monotonic::Now().Add(plan.wait), plan.window});
      index.push_back(i);
    }
    std::vector<overlaysock::ProbeResult> got = multi->PunchProbeAll(jobs, kPunchRounds, kPunchInterval);
    // If fewer results than jobs come back, the remaining peers keep empty replies and
    // confirmPunch reports that none of their candidates answered.
    for (size_t k = 0; k < index.size() && k < got.size(); ++k) replies[index[k]] = std::move(got[k]);
  } else {
    for (size_t i = 0; i < plans.size(); ++i) {
      if (!plans[i]) continue;
      const punchPlan& plan = *plans[i];
      if (plan.call) {
        (void)plan.g.t->CallMeMaybe(plan.g.key, peers[i].peer_id, plan.own);
        // The sleep isn't tied to ctx, so a stop is noticed only after it, at most 400 ms later.
        // It also holds up the peers further down the list.
        if (plan.wait > base::Duration{}) opt_.Sleep(plan.wait);
      }
      if (ctx.Done()) {
        // Clearing the plan leaves this peer's default result in place. The plans after it are
        // cleared of any measurement by the ctx check in the last loop.
        plans[i].reset();
        break;
      }
      replies[i] = plan.g.t->PunchProbe(plan.g.key, plan.targets, kPunchRounds, kPunchInterval, plan.window);
    }
  }
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i]) continue;
    // A batch cut short by the stop measures nothing more.
    if (ctx.Done()) {
      out[i] = {};
      continue;
    }
    out[i] = confirmPunch(ctx, *plans[i], replies[i], count, timeout);
  }
  return out;
}

dataplane::AliveResult Prober::ProbeAlive(const std::string& public_key, const std::string& endpoint,
                                          base::Duration timeout) {
  return ProbeAliveAll({{public_key, endpoint}}, timeout).front();
}

// A target with an undecodable key, an unparsable endpoint or a recent trial keeps its default
// result, which is different from a peer that was pinged and found silent.
std::vector<dataplane::AliveResult> Prober::ProbeAliveAll(const std::vector<dataplane::AliveTarget>& targets,
                                                          base::Duration timeout) {
  std::vector<dataplane::AliveResult> out(targets.size());
  std::shared_ptr<overlaysock::discoBind> t = opt_.Transport ? opt_.Transport() : nullptr;
  if (!t) return out;
  std::vector<overlaysock::PingTarget> pings;
  std::vector<size_t> index;
  std::vector<bool> capable;
  {
    // The lock covers only the choice of targets and ends before the pings, so a slow network
    // doesn't block other callers. Now and DiscoCapable run under it and must not call back into
    // this method, as the mutex isn't recursive.
    std::lock_guard lk(liveMu_);
    base::Monotonic now = opt_.Now();
    // Trials that are over need no memory: the map holds at most the peers
    // tried within the last kLiveTrialEvery.
    std::erase_if(liveTried_, [&](const auto& kv) { return now.Since(kv.second) >= kLiveTrialEvery; });
    for (size_t i = 0; i < targets.size(); ++i) {
      auto key = decodeKey(targets[i].public_key);
      auto dst = parseTrimmed(targets[i].endpoint);
      if (!key.ok() || !dst) continue;
      bool disco = t->DiscoCapable(*key);
      if (!disco) {
        // A peer that never spoke disco may not answer at all: try it sparingly.
        if (liveTried_.count(*key)) continue;
        // The trial is recorded before its ping is sent, so a concurrent call or a second entry
        // for the same peer skips it. A peer tried at 0 s is skipped at 29 s and tried again from
        // 30 s on.
        liveTried_[*key] = now;
      }
      pings.push_back({*key, *dst});
      index.push_back(i);
      // Holds the capability as it was before the ping, because that is what decides how silence
      // is read below.
      capable.push_back(disco);
    }
  }
  if (pings.empty()) return out;
  std::vector<bool> answered;
  // A transport without the batch call is pinged one target at a time, so silent targets add up
  // their timeouts.
  if (auto multi = std::dynamic_pointer_cast<overlaysock::discoMultiPinger>(t)) {
    answered = multi->PingAll(pings, timeout);
  } else {
    for (const auto& p : pings) answered.push_back(t->Ping(p.peer, p.dst, "", timeout).ok());
  }
  // An answer gives alive for any peer, and silence gives not alive only for a disco-capable one.
  // Targets beyond a short answer list stay unmeasured.
  for (size_t k = 0; k < pings.size() && k < answered.size(); ++k) {
    // A silent peer that never spoke disco says nothing about its path.
    if (answered[k] || capable[k]) out[index[k]] = {answered[k], true};
  }
  return out;
}

}  // namespace cwent::engine
