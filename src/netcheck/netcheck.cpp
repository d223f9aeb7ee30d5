/*
 * Collects the addresses at which a socket may be reached and names the kind of NAT mapping in
 * front of it. A run resolves the static address, lists the local ones, then asks the reflectors
 * one after another through the given socket. The answers are classified against the local
 * addresses and port, and that class decides how many of them become candidates. Candidates are
 * added as static, reflexive, then local, and this order settles which kind an address found twice
 * is listed under.
 */
#include "netcheck/netcheck.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "platform/netif.h"

namespace cwent::netcheck {
namespace {

// Used when the options give a zero or negative time-out.
constexpr base::Duration kDefaultTimeout = base::Duration::Seconds(1);

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The candidate list in the making: an address text is listed once, under
// the kind that first named it.
class Candidates {
 public:
  void Add(const std::string& addr, const char* kind) {
    if (!seen_.insert(addr).second) return;
    list_.push_back(model::Candidate{addr, kind});
  }
  // Moves the list out but leaves seen_ filled, so it has to be the last call.
  std::vector<model::Candidate> Take() { return std::move(list_); }

 private:
  std::set<std::string> seen_;
  std::vector<model::Candidate> list_;
};

// The prefixes are IPv4, so an IPv6 address is never excluded. The port plays no part.
bool excluded(const stun::AddrPort& a, const std::vector<base::IPv4Prefix>& exclude) {
  if (!a.ip.Is4()) return false;
  return std::any_of(exclude.begin(), exclude.end(), [&](const base::IPv4Prefix& p) { return p.Contains(a.ip.As4()); });
}

std::string hostPort(base::IPv4Addr a, uint16_t port) { return stun::AddrPort{stun::IPAddr::V4(a), port}.String(); }

}  // namespace

// Compared with the start of the name only, so a short entry reaches far: "tun" also covers
// "tunnel0".
const std::vector<std::string_view>& skipPrefixes() {
  static const std::vector<std::string_view> k = {
      "lo",    "docker", "br-",     "veth",       "virbr",     "vnet",   "cni",       "flannel",
      "cali",  "vxlan",  "kube",    "zt",         "zerotier",  "wg",     "wireguard", "cwent",
      "utun",  "tun",    "tap",     "nordlynx",   "vethernet", "isatap", "teredo",    "loopback",
      "npcap", "vmnet",  "vboxnet", "virtualbox", "hyper-v"};
  return k;
}

// Each entry also stands in skipPrefixes. The lists are separate, so a new overlay prefix belongs
// in both if its addresses are to stay out of the local candidates.
const std::vector<std::string_view>& overlayPrefixes() {
  static const std::vector<std::string_view> k = {"zt",   "zerotier", "wg",  "wireguard", "cwent",
                                                  "utun", "tun",      "tap", "nordlynx"};
  return k;
}

bool ifaceExcluded(std::string_view name, const std::vector<std::string_view>& prefixes) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  // An empty prefix would match every name, hence the test for it. " WG0 " is compared as "wg0".
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return !p.empty() && hasPrefix(n, base::ToLowerASCII(p)); });
}

bool OverlayIface(std::string_view name, const std::vector<std::string>& further) {
  // A copy, so the shared list stays as it is. The views added next point into further and are
  // used only during this call.
  std::vector<std::string_view> prefixes = overlayPrefixes();
  prefixes.insert(prefixes.end(), further.begin(), further.end());
  return ifaceExcluded(name, prefixes);
}

bool usable(base::IPv4Addr a) {
  return !a.IsLoopback() && !a.IsUnspecified() && !a.IsLinkLocalUnicast() && !a.IsMulticast();
}

base::Result<std::vector<Iface>> hostInterfaces() {
  auto list = platform::Interfaces();
  if (!list.ok()) return list.error();
  std::vector<Iface> out;
  out.reserve(list->size());
  for (auto& ni : *list) out.push_back(Iface{std::move(ni.Name), ni.Up, ni.Loopback, std::move(ni.Addrs)});
  return out;
}

base::Result<std::vector<base::IPv4Addr>> localAddrs(const Options& opts) {
  auto ifaces = opts.Interfaces ? opts.Interfaces() : hostInterfaces();
  if (!ifaces.ok()) return ifaces.error();
  std::vector<std::string_view> skip = skipPrefixes();
  skip.insert(skip.end(), opts.ExcludeIfaces.begin(), opts.ExcludeIfaces.end());
  std::vector<base::IPv4Addr> out;
  for (const Iface& ifc : *ifaces) {
    if (!ifc.Up || ifc.Loop || ifaceExcluded(ifc.Name, skip)) continue;
    for (const base::IPv4Prefix& p : ifc.Addrs) {
      base::IPv4Addr a = p.addr();
      // The port 0 is a filler, as excluded looks at the IP alone.
      if (!usable(a) || excluded({stun::IPAddr::V4(a), 0}, opts.Exclude)) continue;
      out.push_back(a);
    }
  }
  // Makes the candidate order independent of the order in which the system lists interfaces.
  // Repeats remain here and are dropped by Candidates.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<stun::AddrPort> resolve(std::string_view text, const LookupFunc& lookup) {
  std::string t(text);
  // The last colon, since a bracketed IPv6 address has colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("address %s: missing port in address", t);
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // In "2001:db8::1:3478" the last group could be address or port, so IPv6 needs brackets.
  if (!bracketed && host.find(':') != std::string_view::npos) {
    return base::Errorf("address %s: too many colons in address", t);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing text such as "34x". 65536 fits in unsigned and must be refused
  // here, or the cast below would turn it into 0.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return base::Errorf("address %s: invalid port", t);
  }
  if (host.empty()) return base::Errorf("address %s: missing host", t);
  if (auto lit = stun::IPAddr::Parse(host); lit.ok()) return stun::AddrPort{*lit, static_cast<uint16_t>(port)}.Unmap();
  if (bracketed) return base::Errorf("address %s: invalid IP address", t);
  auto ips = lookup(std::string(host), kLookupTimeout);
  if (!ips.ok()) return ips.error();
  if (ips->empty()) return base::Errorf("lookup %s: no such host", std::string(host));
  return stun::AddrPort{stun::IPAddr::V4(ips->front()), static_cast<uint16_t>(port)};
}

std::string classify(const std::vector<stun::AddrPort>& mappings, const std::vector<base::IPv4Addr>& local,
                     uint16_t port) {
  if (mappings.empty()) return "unknown";
  // Reflectors that see the socket untranslated decide it, even when others
  // answer across a NAT.
  for (const auto& m : mappings) {
    if (m.port == port && m.ip.Is4() && std::find(local.begin(), local.end(), m.ip.As4()) != local.end()) {
      return "none";
    }
  }
  bool same = std::all_of(mappings.begin(), mappings.end(), [&](const stun::AddrPort& m) { return m == mappings[0]; });
  if (!same) return "edm";
  // One answer has nothing to be compared with, so it can't show that the mapping is stable.
  return mappings.size() >= 2 ? "eim" : "unknown";
}

base::Result<Report> runWith(Binder& binder, const Options& opts, const Env& env) {
  uint16_t port = binder.LocalPort();
  if (port == 0) return base::Error::New("netcheck: WireGuard socket not open");
  base::Duration timeout = opts.Timeout > base::Duration() ? opts.Timeout : kDefaultTimeout;
  LookupFunc lookup = env.Lookup ? env.Lookup : LookupFunc(platform::LookupIPv4);
  auto stopwatch = env.Stopwatch ? env.Stopwatch : base::Monotonic::Now;

  Report r;
  r.Time = env.Now ? env.Now() : base::Now();
  r.Port = port;
  Candidates cands;

  std::string_view stat = base::TrimSpace(opts.Static);
  if (!stat.empty()) {
    // A static address that doesn't resolve is left out, and the run goes on.
    if (auto s = resolve(stat, lookup); s.ok()) cands.Add(s->String(), "static");
  }

  // Listed before any reflector is asked, so a failure here ends the run without a query.
  auto local = localAddrs(opts);
  if (!local.ok()) return local.error();

  std::vector<stun::AddrPort> mappings;
  std::set<stun::AddrPort> asked;
  for (const std::string& text : opts.Reflectors) {
    auto dst = resolve(text, lookup);
    if (!dst.ok()) {
      // A reflector that fails is recorded with its error and doesn't stop the others.
      r.Reflexive.push_back(Observation{text, "", 0, dst.error().message()});
      continue;
    }
    // Repeats are found after resolving, so two names for one address cost one query. Neither a
    // repeat nor an IPv6 reflector leaves an observation.
    if (!dst->ip.Is4() || !asked.insert(*dst).second) continue;
    base::Monotonic start = stopwatch();
    auto got = binder.Binding(*dst, timeout);
    base::Duration rtt = stopwatch().Since(start);
    if (!got.ok()) {
      r.Reflexive.push_back(Observation{dst->String(), "", 0, got.error().message()});
      continue;
    }
    stun::AddrPort mapped = got->Unmap();
    // Cut to whole microseconds by the integer division: 12345678 ns becomes 12345 and then 12.345
    // ms.
    double rtt_ms = static_cast<double>(rtt.nanoseconds() / 1000) / 1000.0;
    r.Reflexive.push_back(Observation{dst->String(), mapped.String(), rtt_ms, ""});
    mappings.push_back(mapped);
  }

  r.NAT = classify(mappings, *local, port);
  for (const auto& m : mappings) {
    // Excluded addresses still took part in the classification above; they are only kept from the
    // candidates.
    if (!excluded(m, opts.Exclude)) cands.Add(m.String(), "reflexive");
    // Under "edm" each destination may see another port, so only the first answer is considered,
    // even if it was just excluded.
    if (r.NAT == "edm") break;
  }
  // With the class "none", an address already added as reflexive isn't listed again as local.
  for (base::IPv4Addr a : *local) cands.Add(hostPort(a, port), "local");
  r.Candidates = cands.Take();
  return r;
}

base::Result<Report> Run(Binder& binder, const Options& opts) { return runWith(binder, opts, Env{}); }

}  // namespace cwent::netcheck
