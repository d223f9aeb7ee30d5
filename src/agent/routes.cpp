// The LAN route policy: the peer checks, the accepted peer routes and this
// device's own announced routes.

#include <algorithm>

#include "agent/agent_impl.h"
#include "base/format.h"
#include "base/strings.h"
#include "node/client.h"
#include "platform/netif.h"

namespace cwent::agent {
namespace {

// Applies to routes offered by peers and to this device's own: a /8 is accepted, a /7 refused.
constexpr int kMinRouteBits = 8;
// Age up to which lookup() answers from its cache without asking the resolver.
const base::Duration kLookupFresh = base::Duration::Seconds(60);
// An unchanged announcement is sent again after this time.
const base::Duration kReannounce = base::Duration::Minutes(10);

// The first search fails for text that is empty or all white space; past that point the second one
// always finds a character.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The host of a URL ("" when it has none).
std::string urlHost(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string rest = url.substr(scheme + 3);
  // The path, query and fragment go before the '@' is looked for, since one in there is no user
  // part. "u@host:8443/p" shrinks to "u@host:8443", then "host:8443", then "host".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    // A bracketed IPv6 host comes back without its brackets; an unclosed bracket gives no host.
    return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

// An IPv4 literal, plain or IPv4-mapped; false for anything else.
bool ipv4Literal(const std::string& host, base::IPv4Addr* out) {
  if (auto a = base::IPv4Addr::Parse(host); a.ok()) {
    *out = *a;
    return true;
  }
  std::string low = host;
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  if (low.rfind("::ffff:", 0) == 0) {
    if (auto a = base::IPv4Addr::Parse(low.substr(7)); a.ok()) {
      *out = *a;
      return true;
    }
  }
  return false;
}

// Enough for callers that have already cut off the port and tried IPv4: no host name holds a
// colon.
bool isIPv6Literal(const std::string& host) { return host.find(':') != std::string::npos; }

// Null both for errors that carry no status and for those with another code, so callers can test
// the result as a yes or no.
const node::StatusError* status404(const base::Error& err) {
  const auto* se = err.As<node::StatusError>();
  return se != nullptr && se->Code == 404 ? se : nullptr;
}

// Stands in where the system can't route a LAN. An empty set is accepted, so a device without
// approved routes gets no error; the first real route does.
class unsupported : public Router {
 public:
  base::Error Apply(const std::vector<OSRoute>& routes) override {
    if (routes.empty()) return {};
    return base::Error::New("routing a LAN through this device is supported on Linux only (for now)");
  }
  base::Error Close() override { return {}; }
};

// A route taken for another network whose prefix overlaps this one.
const dataplane::Route* overlapping(const std::map<std::string, std::vector<dataplane::Route>>& taken,
                                    const std::string& network_id, const base::IPv4Prefix& prefix) {
  for (const auto& [node_id, list] : taken) {
    for (const auto& r : list) {
      // Routes of the same network may overlap freely. The result points into the given map and
      // must not be kept across a change to it.
      if (r.NetworkID == network_id) continue;
      if (auto p = base::IPv4Prefix::Parse(r.Prefix); p.ok() && p->Overlaps(prefix)) return &r;
    }
  }
  return nullptr;
}

}  // namespace

// Gives just the host and requires a port separator: "relay.example:3478" gives "relay.example",
// while a bare name or an IPv6 address without brackets is refused. The output is left untouched
// on failure.
bool splitHostPort(const std::string& text, std::string* host) {
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = text.substr(1, close - 1);
    return true;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
  *host = text.substr(0, colon);
  return true;
}

std::string joinText(const std::vector<std::string>& v, std::string_view sep) { return base::Join(v, sep); }

const std::vector<base::IPv4Prefix>& privatePrefixes() {
  static const std::vector<base::IPv4Prefix> kList = {
      base::IPv4Prefix(base::IPv4Addr::FromOctets(10, 0, 0, 0), 8),
      base::IPv4Prefix(base::IPv4Addr::FromOctets(172, 16, 0, 0), 12),
      base::IPv4Prefix(base::IPv4Addr::FromOctets(192, 168, 0, 0), 16),
      base::IPv4Prefix(base::IPv4Addr::FromOctets(100, 64, 0, 0), 10),
  };
  return kList;
}

bool insideAny(const base::IPv4Prefix& p, const std::vector<base::IPv4Prefix>& list) {
  for (const auto& q : list) {
    if (q.IsValid() && p.IsValid() && q.bits() <= p.bits() && q.Contains(p.addr())) return true;
  }
  return false;
}

std::shared_ptr<Router> unsupportedRouter() { return std::make_shared<unsupported>(); }

base::Error validateRoutes(const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    std::string e = trim(raw);
    size_t eq = e.find('=');
    std::string text = eq == std::string::npos ? e : e.substr(eq + 1);
    if (text.empty()) continue;
    auto p = base::IPv4Prefix::Parse(text);
    if (!p.ok() || p->bits() < kMinRouteBits) {
      return base::Errorf("--advertise-routes: %q is not an IPv4 LAN prefix (/%d or longer)", text, kMinRouteBits);
    }
  }
  return {};
}

// Picks the entries meant for one network: those naming it before '=' and those naming none, which
// go to all networks. Text is returned as written, without parsing.
std::vector<std::string> advertised(const std::vector<std::string>& entries, const std::string& network_id) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    std::string e = trim(raw);
    size_t eq = e.find('=');
    if (eq != std::string::npos) {
      if (e.substr(0, eq) == network_id) out.push_back(e.substr(eq + 1));
    } else if (!e.empty()) {
      out.push_back(e);
    }
  }
  // Sorted so that syncRouter's comparison with the last announcement doesn't depend on the order
  // of the settings.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<base::IPv4Prefix> advertisedPrefixes(const std::vector<std::string>& entries,
                                                 const std::string& network_id) {
  std::vector<base::IPv4Prefix> out;
  for (const auto& t : advertised(entries, network_id)) {
    if (auto p = base::IPv4Prefix::Parse(t); p.ok()) out.push_back(p->Masked());
  }
  return out;
}

// Returns the end of a sentence that validPeers logs after the address, or "" when the address is
// acceptable. A network whose prefix isn't known skips the prefix test, but the tests against own
// addresses and LANs still apply.
std::string peerCheck::badAddress(const std::string& network_id, const std::string& address) const {
  auto addr = node::OverlayAddress(address);
  if (!addr.ok()) return "is not a unicast IPv4 address";
  for (const auto& mine : own) {
    if (mine == *addr) return "is this device's own address";
  }
  if (auto it = nets.find(network_id); it != nets.end() && !it->second.Contains(*addr)) {
    return "is outside the network's prefix " + it->second.String();
  }
  for (const auto& lan : lans) {
    if (lan.Contains(*addr)) return "is inside this device's LAN " + lan.String();
  }
  return {};
}

// Builds the network list from the memberships for callers that have none. It refreshes the cache
// shared with syncNames when needed; if the fetch fails, the older memberships are used instead.
std::vector<dataplane::NetworkAddress> AgentImpl::singleNetworks(const std::shared_ptr<Control>& control,
                                                                 const node::LocalState& st) {
  if (needMemberships(deps_.Mono(), st)) {
    if (auto* lister = dynamic_cast<MembershipLister*>(control.get())) {
      auto got = lister->Memberships(st.NodeID, st.NodeAuthToken);
      if (!got.ok()) {
        std::string text = got.error().message();
        if (check_logged_.First("ms|" + text)) {
          log_->Printf("peers: fetch memberships (for the network prefix): %v", base::SanitizeForLog(text));
        }
      } else {
        names_.ms = *got;
        names_.at = deps_.Mono();
      }
    }
  }
  std::vector<dataplane::NetworkAddress> out;
  for (const auto& m : names_.ms) {
    // Cached memberships may name networks this device has left; the local state decides.
    if (st.Networks.count(m.network_id)) out.push_back({m.network_id, m.address, m.cidr});
  }
  return out;
}

// Gathers what peers' addresses and routes are tested against: network prefixes, own addresses and
// LANs. Gaps are recorded in netsOK and lansOK instead of failing, since addresses can still be
// checked with partial knowledge while badRoute refuses routes without it.
peerCheck AgentImpl::newPeerCheck(const std::shared_ptr<Control>& control,
                                  const std::vector<dataplane::NetworkAddress>* nets, const node::LocalState& st) {
  peerCheck chk;
  std::vector<dataplane::NetworkAddress> list = nets ? *nets : singleNetworks(control, st);
  for (const auto& n : list) {
    if (auto p = base::IPv4Prefix::Parse(n.CIDR); p.ok()) chk.nets[n.NetworkID] = p->Masked();
  }
  // Unparsed prefixes are missing from chk.nets, so two networks of which one has no prefix give 1
  // against 2 and the flag stays false. No networks at all is false too.
  chk.netsOK = !list.empty() && chk.nets.size() == list.size();
  for (const auto& [id, addr] : st.Networks) {
    if (auto a = base::IPv4Addr::Parse(addr); a.ok()) chk.own.push_back(*a);
  }
  auto prefixes = deps_.LocalPrefixes();
  chk.lansOK = prefixes.ok();
  if (!prefixes.ok()) {
    std::string text = prefixes.error().message();
    if (check_logged_.First("lans|" + text)) {
      log_->Printf("routes: this device's LAN addresses are unknown (%v); no peer route is taken until they are",
                   text);
    }
  } else {
    for (const auto& p : *prefixes) {
      // The adapter's own address is also among the local prefixes. Counted as a LAN, its network
      // would make badAddress reject the peers inside it. The comparison needs the full address,
      // so it comes before masking.
      if (std::find(chk.own.begin(), chk.own.end(), p.addr()) != chk.own.end()) continue;
      chk.lans.push_back(p.Masked());
    }
  }
  return chk;
}

// Keeps the peers with a usable address, in their order. A skipped peer is logged once per
// network, node and address, so the same peer with a new bad address is logged again.
std::vector<model::Peer> AgentImpl::validPeers(const peerCheck& chk, const std::string& network_id,
                                               const std::vector<model::Peer>& peers) {
  std::vector<model::Peer> out;
  for (const auto& p : peers) {
    std::string reason = chk.badAddress(network_id, p.address);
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

// Resolves a host to its IPv4 addresses: literals directly, names through a 60 s cache. When the
// resolver fails, an older answer of any age is preferred to an error.
base::Result<std::vector<base::IPv4Addr>> AgentImpl::lookup(const std::string& host) {
  base::IPv4Addr lit;
  if (ipv4Literal(host, &lit)) return std::vector<base::IPv4Addr>{lit};
  // Success with no addresses, not a failure: an IPv4 route can't cover an IPv6 host, so such a
  // host must not block routes.
  if (host.empty() || isIPv6Literal(host)) return std::vector<base::IPv4Addr>{};
  const base::Monotonic now = deps_.Mono();
  auto it = lookups_.find(host);
  if (it != lookups_.end() && now.Since(it->second.at) < kLookupFresh) return it->second.ips;
  auto got = deps_.LookupIP(host);
  if (got.ok()) {
    std::vector<base::IPv4Addr> ips;
    for (const auto& t : *got) {
      base::IPv4Addr a;
      // Answers that aren't IPv4 are dropped, so a name may resolve successfully to an empty list.
      if (ipv4Literal(t, &a)) ips.push_back(a);
    }
    lookups_[host] = {ips, now};
    return ips;
  }
  std::string text = got.error().message();
  if (check_logged_.First("lookup|" + host + "|" + text)) {
    log_->Printf("routes: look up %s: %v", base::SanitizeForLog(host), base::SanitizeForLog(text));
  }
  // The entry keeps its old time, so the next call asks the resolver again.
  if (it != lookups_.end()) return it->second.ips;
  return got.error();
}

// Collects the addresses of the relay, its reflectors and the control. One failed name doesn't
// stop the others, but the false result tells the caller that the list is incomplete.
bool AgentImpl::serviceAddrs(const node::LocalState& st, std::vector<base::IPv4Addr>* out) {
  std::vector<std::string> hosts = relay_hosts_;
  hosts.push_back(urlHost(st.ControlURL));
  bool ok = true;
  for (const auto& h : hosts) {
    auto got = lookup(h);
    if (!got.ok()) {
      ok = false;
      continue;
    }
    out->insert(out->end(), got->begin(), got->end());
  }
  return ok;
}

// Replaces the host list used by serviceAddrs. Entries that aren't host and port are left out, and
// all reflectors are kept here, unlike in the net check, which limits their number.
void AgentImpl::rememberRelay(const model::RelayInfo& info) {
  relay_hosts_.clear();
  std::string host;
  if (splitHostPort(info.endpoint, &host)) relay_hosts_.push_back(host);
  for (const auto& r : info.reflectors) {
    if (splitHostPort(r, &host)) relay_hosts_.push_back(host);
  }
}

// Returns why a peer's route must be refused, or "" to accept it. Missing knowledge counts as a
// refusal. The tests that need no look-up come first, so names are resolved only for routes that
// passed the rest.
std::string AgentImpl::badRoute(peerCheck& chk, const std::string& mode, const base::IPv4Prefix& prefix,
                                const node::LocalState& st) {
  if (mode == "none") return "routes are off (--accept-routes=none)";
  if (prefix.bits() < kMinRouteBits) return base::Sprintf("it is wider than /%d", kMinRouteBits);
  if (mode != "all" && !insideAny(prefix, privatePrefixes())) {
    return "it is not a private prefix (--accept-routes=all takes public ones)";
  }
  if (!chk.netsOK) return "the control gave no prefix for one of this device's networks";
  for (const auto& [id, net] : chk.nets) {
    if (prefix.Overlaps(net)) return "it overlaps network " + id + " " + net.String();
  }
  if (!chk.lansOK) return "this device's LAN addresses are unknown";
  for (const auto& lan : chk.lans) {
    if (prefix.Overlaps(lan)) return "it overlaps this device's LAN " + lan.String();
  }
  // Done once per peerCheck, even when it fails, so a long list of routes costs one round of
  // look-ups.
  if (!chk.resolved) {
    chk.avoid.clear();
    chk.avoidOK = serviceAddrs(st, &chk.avoid);
    chk.resolved = true;
  }
  if (!chk.avoidOK) return "the control's or the relay's address is unknown";
  for (const auto& a : chk.avoid) {
    // A route over these addresses could draw the tunnel's own control and relay traffic into the
    // tunnel.
    if (prefix.Contains(a)) return "it covers the control's or the relay's address " + a.String();
  }
  return {};
}

// Adds the accepted routes of one network's peers to out, which is keyed by node ID and already
// holds those of networks handled earlier. Prefixes are masked first, so differently written forms
// of one prefix are compared as equal.
void AgentImpl::peerRoutes(peerCheck& chk, const std::string& network_id, const std::vector<model::Peer>& peers,
                           std::map<std::string, std::vector<dataplane::Route>>& out, const node::LocalState& st) {
  // Without a data plane that takes routes there is nothing to fill in; one log line, naming the
  // first peer that offers routes, says so.
  if (!dynamic_cast<dataplane::RouteDataplane*>(deps_.Dataplane.get())) {
    for (const auto& p : peers) {
      if (p.routes.empty()) continue;
      if (check_logged_.First("routes-ignored")) {
        log_->Printf("routes via %s ignored: LAN routes need --dataplane userspace", base::SanitizeForLog(p.name));
      }
      return;
    }
    return;
  }
  // Who routes each prefix already (a prefix has one owner: later claims are
  // skipped), so the check stays one look-up per route.
  std::map<std::string, std::pair<std::string, std::string>> owner;  // prefix -> node ID, network ID
  for (const auto& [node_id, list] : out) {
    for (const auto& r : list) owner.emplace(r.Prefix, std::make_pair(node_id, r.NetworkID));
  }
  for (const auto& p : peers) {
    for (const auto& text : p.routes) {
      auto parsed = base::IPv4Prefix::Parse(text);
      if (!parsed.ok()) continue;
      base::IPv4Prefix prefix = parsed->Masked();
      std::string ptext = prefix.String();
      std::string reason = badRoute(chk, cfg_.AcceptRoutes, prefix, st);
      if (!reason.empty()) {
        if (check_logged_.First("route|" + ptext + "|" + reason)) {
          log_->Printf("route %s via %s skipped: %s", ptext, base::SanitizeForLog(p.name), reason);
        }
        continue;
      }
      // An existing entry is left alone by emplace, so the first claim stands and the iterator
      // shows its owner. Another node is refused even within the same network.
      auto [it, fresh] = owner.emplace(ptext, std::make_pair(p.node_id, network_id));
      if (!fresh && it->second != std::make_pair(p.node_id, network_id)) {
        if (check_logged_.First("dup|" + ptext + "|" + p.node_id + "|" + network_id)) {
          log_->Printf("route %s via %s in %s skipped: another network already routes it", ptext,
                       base::SanitizeForLog(p.name), network_id);
        }
        continue;
      }
      // Packets from a LAN route's addresses reach the adapter of its
      // network: a route that overlaps another network's would let that
      // network's peers into this one. The network earlier in the pass keeps it.
      if (const auto* other = overlapping(out, network_id, prefix)) {
        if (check_logged_.First("overlap|" + ptext + "|" + network_id + "|" + other->Prefix + "|" + other->NetworkID)) {
          log_->Printf("route %s via %s in %s skipped: it overlaps route %s of network %s", ptext,
                       base::SanitizeForLog(p.name), base::SanitizeForLog(network_id), other->Prefix,
                       base::SanitizeForLog(other->NetworkID));
        }
        continue;
      }
      out[p.node_id].push_back({ptext, network_id});
    }
  }
}

// Yields the one network with its prefix, in the shape syncRouter takes. It asks the control at
// each call, without the shared cache, and returns nothing when routing is off, the fetch fails or
// the prefix is missing.
std::vector<dataplane::NetworkAddress> AgentImpl::singleNetworkCIDR(const std::shared_ptr<Control>& control,
                                                                    const std::string& network_id,
                                                                    const std::string& address,
                                                                    const node::LocalState& st) {
  auto* lister = dynamic_cast<MembershipLister*>(control.get());
  if (!cfg_.Router || routes_.off || lister == nullptr) return {};
  auto got = lister->Memberships(st.NodeID, st.NodeAuthToken);
  if (!got.ok()) {
    std::string text = got.error().message();
    if (routes_.logged.First("ms|" + text)) log_->Printf("routes: fetch memberships: %v", base::SanitizeForLog(text));
    return {};
  }
  for (const auto& m : *got) {
    if (m.network_id == network_id && !m.cidr.empty()) return {{network_id, address, m.cidr}};
  }
  routes_.logged.LogOnce(*log_, "no-cidr",
                         base::Sprintf("routes: the control gave no prefix for network %s; routing needs "
                                       "cwent-control 0.8",
                                       network_id));
  return {};
}

// Works in two halves: announce this device's routes per network, then read back the control's
// records and put the approved ones into the data plane and the OS. Approval is thus picked up by
// a later call, with no new announcement needed.
void AgentImpl::syncRouter(const std::shared_ptr<Control>& control, const std::vector<dataplane::NetworkAddress>& nets,
                           const node::LocalState& st) {
  auto* rc = dynamic_cast<RouteControl*>(control.get());
  if (!cfg_.Router || routes_.off || rc == nullptr) return;
  // A 404 from either call ends up here. The flag makes later calls return at once, and
  // singleNetworkCIDR as well.
  auto switchOff = [&] {
    routes_.off = true;
    log_->Print("routes: the control has no routes API (an older control or the file store); not routing");
  };
  const base::Monotonic now = deps_.Mono();
  for (const auto& n : nets) {
    std::vector<std::string> list = advertised(cfg_.AdvertiseRoutes, n.NetworkID);
    std::string joined = joinText(list, ",");
    auto sent = routes_.sent.find(n.NetworkID);
    // The time is read only when an entry exists, which the first condition ensures. Changed text
    // goes out at once, unchanged text again after 10 minutes.
    if (sent != routes_.sent.end() && sent->second == joined && now.Since(routes_.sentAt[n.NetworkID]) < kReannounce) {
      continue;
    }
    if (list.empty()) continue;
    model::AdvertiseRoutesRequest req;
    req.network_id = n.NetworkID;
    req.routes = list;
    req.nat = cfg_.AdvertiseNAT;
    auto got = rc->AdvertiseRoutes(st.NodeID, st.NodeAuthToken, req);
    if (!got.ok()) {
      if (status404(got.error())) {
        switchOff();
        return;
      }
      std::string text = got.error().message();
      if (routes_.logged.First("announce|" + text)) {
        log_->Printf("routes: announce %s into %s: %v", joined, n.NetworkID, base::SanitizeForLog(text));
      }
      // Nothing is recorded as sent, so the next call tries this network again; the remaining
      // networks still get their turn.
      continue;
    }
    routes_.sent[n.NetworkID] = joined;
    routes_.sentAt[n.NetworkID] = now;
  }

  auto records = rc->NodeRoutes(st.NodeID, st.NodeAuthToken);
  if (!records.ok()) {
    if (status404(records.error())) {
      switchOff();
      return;
    }
    std::string text = records.error().message();
    if (routes_.logged.First("read|" + text)) {
      log_->Printf("routes: fetch this device's routes: %v", base::SanitizeForLog(text));
    }
    // Leaving here skips both the data plane and the router, so a failed read doesn't take away
    // routes already in force.
    return;
  }
  std::map<std::string, std::string> overlay;
  for (const auto& n : nets) {
    if (auto p = base::IPv4Prefix::Parse(n.CIDR); p.ok()) overlay[n.NetworkID] = p->Masked().String();
  }
  auto* rd = dynamic_cast<dataplane::RouteDataplane*>(deps_.Dataplane.get());
  std::map<std::string, std::vector<std::string>> local;
  // Creates an empty list for each network with a known prefix, so the data plane is also told
  // when a network has no approved route left.
  for (const auto& [id, pfx] : overlay) local[id];
  std::vector<OSRoute> os;
  for (const auto& r : *records) {
    if (r.status == "approved") {
      auto p = base::IPv4Prefix::Parse(r.prefix);
      auto ov = overlay.find(r.network_id);
      if (!p.ok() || ov == overlay.end()) continue;
      base::IPv4Prefix masked = p->Masked();
      if (insideAny(masked, advertisedPrefixes(cfg_.AdvertiseRoutes, r.network_id))) {
        local[r.network_id].push_back(masked.String());
        // Per-network adapters come from the data plane when it handles routes; otherwise there is
        // the one configured interface.
        os.push_back({masked.String(), rd ? rd->IfaceOfNetwork(r.network_id) : cfg_.Interface, ov->second, r.nat});
      } else if (routes_.logged.First("outside|" + r.id + "|" + r.prefix)) {
        log_->Printf("route %s into %s is approved but not inside this device's --advertise-routes; not routing it",
                     base::SanitizeForLog(r.prefix), base::SanitizeForLog(r.network_id));
      }
    } else if (r.status == "pending") {
      if (routes_.logged.First("pending|" + r.id)) {
        log_->Printf("route %s into %s is waiting for approval in the Corwent panel", base::SanitizeForLog(r.prefix),
                     base::SanitizeForLog(r.network_id));
      }
    }
  }
  if (rd) {
    // A failure here is logged and the OS routes are still applied below.
    if (auto err = rd->SetLocalRoutes(local)) {
      if (routes_.logged.First("local|" + err.message())) log_->Printf("routes: %v", err);
    }
  }
  if (deps_.Router) {
    // Receives the complete set, even when it is empty. An error is logged when its text changes,
    // and success clears the memory, so a failure that returns later is logged again.
    if (auto err = deps_.Router->Apply(os)) {
      if (err.message() != routes_.routerFailed) {
        routes_.routerFailed = err.message();
        log_->Printf("routes: the OS can't route them: %v", err);
      }
    } else {
      routes_.routerFailed.clear();
    }
  }
}

void AgentImpl::closeRouter() {
  if (deps_.Router && !router_closed_) {
    // Set before Close runs, so repeated calls do nothing, even after a cleanup that failed.
    router_closed_ = true;
    if (auto err = deps_.Router->Close()) log_->Printf("routes: cleanup: %v", err);
  }
}

// The defaults of the interface prefixes and of the name lookup.
base::Result<std::vector<base::IPv4Prefix>> localPrefixes() {
  auto ifs = platform::Interfaces();
  if (!ifs.ok()) return ifs.error();
  std::vector<base::IPv4Prefix> out;
  for (const auto& i : *ifs) {
    // Addresses on interfaces that are down or loopback don't count as a LAN of this device.
    if (!i.Up || i.Loopback) continue;
    // Kept with their host bits: newPeerCheck needs the full address to recognise this device's
    // own and masks the rest itself.
    out.insert(out.end(), i.Addrs.begin(), i.Addrs.end());
  }
  return out;
}

// Waits at most 2 s for the resolver and returns the addresses as text, which lookup() parses
// again.
base::Result<std::vector<std::string>> lookupIPv4(const std::string& host) {
  auto got = platform::LookupIPv4(host, base::Duration::Seconds(2));
  if (!got.ok()) return got.error();
  std::vector<std::string> out;
  for (const auto& a : *got) out.push_back(a.String());
  return out;
}

}  // namespace cwent::agent
