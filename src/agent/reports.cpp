// What a pass carries outward: the net check and the endpoint publication,
// the path-status reports and the names sync.

#include <algorithm>

#include "agent/agent_impl.h"
#include "base/files.h"
#include "base/format.h"
#include "node/client.h"
#include "platform/system.h"

namespace cwent::agent {
namespace {

const base::Duration kNetcheckEvery = base::Duration::Seconds(30);
const base::Duration kRepublish = base::Duration::Minutes(5);
const base::Duration kStatusEvery = base::Duration::Seconds(60);
const base::Duration kMembershipsFresh = base::Duration::Seconds(60);
// While the control keeps failing, switches pile up in the queue; beyond this count the oldest are
// dropped.
constexpr size_t kMaxQueuedSwitches = 256;
// The relay's own endpoint takes the first slot, which leaves room for two of its reflectors.
constexpr size_t kMaxReflectors = 3;

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// netcheck.json is best effort: the file is left as it was on any error.
void writeNetcheck(const std::string& state_dir, const netcheck::Report& report) {
  auto bytes = base::MarshalIndent([&](base::JsonWriter& w) { netcheck::WriteJson(w, report); });
  if (!bytes.ok()) return;
  *bytes += '\n';
  (void)base::WriteFileAtomic(state_dir + "/netcheck.json", *bytes, 0644);
}

}  // namespace

std::string describe(const std::vector<model::Candidate>& candidates) {
  std::string out = "[";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) out += " ";
    out += candidates[i].kind + ":" + candidates[i].addr;
  }
  return out + "]";
}

// The map iterates in key order, so equal states give equal text however they were filled.
// Measurements and reasons are left out: a new RTT alone must not trigger a report.
std::string statusSignature(const std::map<std::string, pathengine::PeerState>& peers) {
  std::string sig;
  for (const auto& [id, p] : peers) sig += id + "=" + p.Role + "/" + p.Selected + ";";
  return sig;
}

// A local address new or gone (a move to another network, an interface
// address removed): the control connections, the long polls' and the relay
// session's included, come from an address that may lead nowhere now, and a
// request on one would wait out its whole time-out. They are dropped (those in
// flight sent again on fresh ones) before the new candidates are published.
void AgentImpl::resetOnMove(const std::shared_ptr<Control>& control, const netcheck::Report& report) {
  std::set<std::string> locals;
  for (const auto& c : report.Candidates) {
    if (c.kind == "local") locals.insert(c.addr);
  }
  // The first report has nothing to be compared with, so it only sets the baseline. Later ones
  // compare whole sets: an added address counts as a move just as a lost one does.
  const bool moved = nc_.seen && locals != nc_.locals;
  nc_.locals = std::move(locals);
  nc_.seen = true;
  if (!moved) return;
  if (auto* resetter = dynamic_cast<relay::ConnectionResetter*>(control.get())) resetter->ResetConnections();
}

// Runs the net check when it is due or forced, writes its file, resets connections after a move,
// then publishes the result if it changed or the last publication is old. Publication state
// advances only on success, so a failed attempt is repeated at the next check.
void AgentImpl::maybeNetcheck(const std::shared_ptr<Control>& control, const std::string& address,
                              const std::vector<base::IPv4Prefix>& extra, const node::LocalState& st) {
  if (!deps_.Netcheck) return;
  const base::Monotonic now = deps_.Mono();
  // Taken before the interval test, so that a pending request is used up by this call even when a
  // check was due anyway.
  bool forced = takeForceNetcheck();
  if (!forced && nc_.last && now.Since(*nc_.last) < kNetcheckEvery) return;
  // Stamped before the check runs, so a failing check also waits the full interval instead of
  // running again in the next pass.
  nc_.last = now;

  netcheck::Options opts;
  // Without relay info the check still runs, just with no reflectors to ask.
  if (auto info = control->Relay(st.NodeID, st.NodeAuthToken); info.ok() && !info->endpoint.empty()) {
    opts.Reflectors.push_back(info->endpoint);
    for (const auto& r : info->reflectors) opts.Reflectors.push_back(r);
    if (opts.Reflectors.size() > kMaxReflectors) opts.Reflectors.resize(kMaxReflectors);
  }
  std::string stat = trim(cfg_.AdvertiseEndpoint);
  // The word is matched after trimming and lowering, so " Roaming " counts too and leaves Static
  // unset.
  if (lower(stat) != "roaming") opts.Static = stat;
  if (auto a = base::IPv4Addr::Parse(address); a.ok()) opts.Exclude.push_back(base::IPv4Prefix(*a, 32));
  opts.Exclude.insert(opts.Exclude.end(), extra.begin(), extra.end());
  opts.ExcludeIfaces = {cfg_.Interface};
  opts.Timeout = base::Duration::Seconds(1);

  auto report = deps_.Netcheck(opts);
  if (!report.ok()) {
    log_->Printf("netcheck failed: %v", report.error());
    return;
  }
  writeNetcheck(cfg_.StateDir, *report);
  resetOnMove(control, *report);

  // Compared with what was last published successfully, not with the last report.
  bool same = report->NAT == nc_.pubNAT && netcheck::Equal(report->Candidates, nc_.published);
  if (same && nc_.lastPublish && now.Since(*nc_.lastPublish) < kRepublish) return;
  auto* pub = dynamic_cast<EndpointPublisher*>(control.get());
  if (pub == nullptr) return;
  model::PublishEndpointsRequest req;
  req.candidates = report->Candidates;
  req.nat = report->NAT;
  if (auto err = pub->PublishEndpoints(st.NodeID, st.NodeAuthToken, req)) {
    // The same failure text is logged once until a success clears it or another text replaces it.
    if (err.message() == nc_.pubErr) return;
    log_->Printf("publish endpoints failed (control without the v0.7 endpoints API?): %v",
                 base::SanitizeForLog(err.message()));
    nc_.pubErr = err.message();
    return;
  }
  nc_.pubErr.clear();
  // A republication of unchanged data refreshes the time but leaves the version alone, so the
  // version moves only with the content.
  if (!same) {
    nc_.version++;
    log_->Printf("endpoints published nat=%s candidates=%s", report->NAT, describe(report->Candidates));
  }
  nc_.published = report->Candidates;
  nc_.pubNAT = report->NAT;
  nc_.lastPublish = now;
}

void AgentImpl::reportStatus(const std::shared_ptr<Control>& control,
                             const std::map<std::string, pathengine::PeerState>& peers,
                             const std::vector<pathengine::PathEvent>& events, const node::LocalState& st) {
  const base::Monotonic now = deps_.Mono();
  auto* reporter = dynamic_cast<StatusReporter*>(control.get());
  if (reporter == nullptr || status_.off) return;
  // Events are queued before the decision to send, so those of a failed report go out with a later
  // one.
  for (const auto& e : events) status_.queued.push_back({e.Timestamp, e.PeerID, e.From, e.To, e.Reason});
  if (status_.queued.size() > kMaxQueuedSwitches) {
    // The oldest go first: with 300 queued, the first 44 are erased and the newest 256 stay.
    status_.queued.erase(status_.queued.begin(), status_.queued.end() - kMaxQueuedSwitches);
  }
  std::string sig = statusSignature(peers);
  // A report is held back only when all four hold: same signature, no switch waiting, one sent
  // before, and that less than 60 s ago.
  if (sig == status_.lastSig && status_.queued.empty() && status_.sent && now.Since(status_.lastSent) < kStatusEvery) {
    return;
  }
  model::StatusReport report;
  report.version = cfg_.Version;
  report.os = platform::RunningOS();
  for (const auto& [id, p] : peers) {
    model::PeerPathStatus ps;
    ps.peer_id = id;
    ps.role = p.Role;
    ps.selected = p.Selected;
    ps.direct_rtt_ms = p.Direct.RTTMs;
    ps.direct_loss_pct = p.Direct.LossPct;
    ps.direct_ok = p.Direct.Available;
    ps.relay_rtt_ms = p.Relay.RTTMs;
    ps.relay_ok = p.Relay.Available;
    ps.last_switch_at = p.LastSwitchAt;
    ps.reason = p.Reason;
    report.peers.push_back(std::move(ps));
  }
  // A copy, because the queue must survive a failed send; it is cleared only after success.
  report.switches = status_.queued;
  if (auto err = reporter->PutStatus(st.NodeID, st.NodeAuthToken, report)) {
    const auto* se = err.As<node::StatusError>();
    // A 404 means the control lacks this API, so reporting stops. Other errors leave the sent time
    // and signature as they were, and the next call tries again.
    if (se != nullptr && se->Code == 404) {
      status_.off = true;
      status_.queued.clear();
      log_->Print("status: the control has no status API (404); not reporting");
    }
    return;
  }
  status_.sent = true;
  status_.lastSent = now;
  status_.lastSig = sig;
  status_.queued.clear();
}

// Decides whether the cached memberships can be reused. Besides age, the cached networks must
// match those in the local state: the equal count together with the look-up of each ID catches a
// network joined or left. An empty cache asks again each time, even if the last answer was itself
// empty.
bool AgentImpl::needMemberships(base::Monotonic now, const node::LocalState& st) const {
  if (names_.ms.empty()) return true;
  if (now.Since(names_.at) >= kMembershipsFresh) return true;
  if (names_.ms.size() != st.Networks.size()) return true;
  for (const auto& m : names_.ms) {
    if (!st.Networks.count(m.network_id)) return true;
  }
  return false;
}

void AgentImpl::syncNames(const std::shared_ptr<Control>& control,
                          const std::map<std::string, std::vector<model::Peer>>& peers,
                          const std::map<std::string, std::string>* ifaces, const node::LocalState& st) {
  if (!deps_.Names) return;
  const base::Monotonic now = deps_.Mono();
  if (needMemberships(now, st)) {
    auto* lister = dynamic_cast<MembershipLister*>(control.get());
    if (lister == nullptr) return;
    auto got = lister->Memberships(st.NodeID, st.NodeAuthToken);
    if (!got.ok()) {
      std::string text = got.error().message();
      if (names_.logged.First("ms-err:" + text)) {
        log_->Printf("names: fetch memberships: %v", base::SanitizeForLog(text));
      }
      // Without fresh memberships no update is made, and whatever was handed over last stays in
      // place.
      return;
    }
    // singleNetworks reads and refreshes this same cache, so a fetch by either serves both.
    names_.ms = *got;
    names_.at = now;
  }
  std::vector<Network> nets;
  for (const auto& m : names_.ms) {
    auto list = peers.find(m.network_id);
    // A network with no entry in the peer map is left out; one with an empty peer list stays, with
    // this device as its member.
    if (list == peers.end()) continue;
    auto prefix = base::IPv4Prefix::Parse(m.cidr);
    if (!prefix.ok()) {
      if (names_.logged.First("no-cidr:" + m.network_id)) {
        log_->Printf("names: the control gave no prefix for network %s; names need cwent-control 0.8",
                     base::SanitizeForLog(m.network_id));
      }
      continue;
    }
    Network n;
    n.NetworkID = m.network_id;
    if (ifaces) {
      auto it = ifaces->find(m.network_id);
      // With an adapter map, a missing network gets an empty interface name instead of the
      // configured one.
      n.Interface = it == ifaces->end() ? std::string() : it->second;
    } else {
      n.Interface = cfg_.Interface;
    }
    n.Domain = DomainFor(m.network_id, m.dns_domain);
    n.Prefix = *prefix;
    if (auto own = st.Networks.find(m.network_id); own != st.Networks.end()) {
      if (auto a = base::IPv4Addr::Parse(own->second); a.ok()) {
        // This device goes in first, under its membership name or, when that is empty, the name
        // from the local state.
        n.Members.push_back({st.NodeID, m.node_name.empty() ? st.Name : m.node_name, *a});
      }
    }
    for (const auto& p : list->second) {
      // The peer list may hold this device too; it was added above and must not appear twice.
      if (p.node_id == st.NodeID) continue;
      if (auto a = base::IPv4Addr::Parse(p.address); a.ok()) n.Members.push_back({p.node_id, p.name, *a});
    }
    nets.push_back(std::move(n));
  }
  // The whole set is passed each time, even when empty, so networks that are gone drop out of it.
  deps_.Names->Update(nets);
}

}  // namespace cwent::agent
