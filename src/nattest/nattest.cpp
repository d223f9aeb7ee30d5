/*
 * Measures how a NAT maps one local UDP socket by comparing what several STUN servers saw of it.
 * Run opens the socket and hands it to RunOn, which fills in defaults, resolves all servers,
 * queries them in turn and asks the first one that answered again. The answers, kept in query
 * order, go to Classify, which derives the verdict through portAllocation and classOf. All queries
 * must share the one socket, because mappings can be compared only for the same local port.
 * WriteText and MarshalReport then render the finished Report.
 */
#include "nattest/nattest.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/format.h"
#include "base/json.h"
#include "platform/netif.h"
#include "platform/udp.h"

namespace cwent::nattest {
namespace {

constexpr base::Duration kDefaultTimeout = base::Duration::Milliseconds(1500);
// Bounds the lookup of one host, not of the whole list: resolveAll works through the names in
// turn, so three dead names can take about 9 s.
constexpr base::Duration kLookupTimeout = base::Duration::Seconds(3);
constexpr const char* kDefaultPort = "3478";

struct ClassText {
  std::string_view cls;
  std::string_view text;
};
// Each cls must equal a name that classOf returns, character for character; a class without a row
// here gets an empty explanation.
constexpr ClassText kExplanations[] = {
    {"none", "no NAT: every server saw this host's own address and port. Direct paths work if inbound UDP is allowed."},
    {"eim",
     "endpoint-independent mapping: the same public ip:port toward every destination. The mapping a reflector sees is "
     "the one a peer must send to, so hole punching can work."},
    {"address-dependent",
     "address-dependent mapping: a new public port for each destination IP, the same one for one IP on two ports. The "
     "mapping a reflector sees is not the one this NAT uses toward a peer, so punching to the published mapping fails."},
    {"address+port-dependent",
     "address+port-dependent mapping (symmetric NAT): a new public port for each destination ip:port. Punching to the "
     "published mapping fails."},
    {"endpoint-dependent",
     "endpoint-dependent mapping: the public port differs between destination IPs. Whether it also differs per port "
     "was not measured, because no IP answered on two ports."},
    {"multiple-public-ips",
     "the public IP differs between destinations (multi-WAN load balancing, or a CGNAT pool without paired addresses). "
     "Peers can't rely on one published address."},
    {"unknown", "not enough answers to classify."},
};

bool contains(const std::vector<IPAddr>& list, const IPAddr& ip) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

base::Result<std::vector<IPAddr>> systemLookup(const base::Context& ctx, const std::string& host) {
  base::Duration left = kLookupTimeout;
  // The platform call takes a duration, so the deadline is turned into the time left. A deadline
  // already passed gives 0 rather than a negative wait.
  if (ctx.HasDeadline()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.Deadline() - base::Context::Clock::now());
    left = base::Duration::Nanoseconds(std::max<int64_t>(ns.count(), 0));
  }
  auto ips = platform::LookupIPv4(host, left);
  if (!ips.ok()) return ips.error();
  std::vector<IPAddr> out;
  for (const auto& ip : *ips) out.push_back(IPAddr::V4(ip));
  return out;
}

base::Result<std::vector<IPAddr>> systemInterfaceAddrs() {
  auto addrs = platform::InterfaceAddrs();
  if (!addrs.ok()) return addrs.error();
  std::vector<IPAddr> out;
  for (const auto& a : *addrs) {
    if (a.v6) {
      // An IPv4-mapped IPv6 address becomes plain IPv4, so that it compares equal to the unmapped
      // addresses taken from the answers.
      out.push_back(IPAddr::V6(a.bytes).Unmap());
    } else {
      out.push_back(IPAddr::V4(base::IPv4Addr::FromOctets(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3])));
    }
  }
  return out;
}

// A port is a decimal number from 1 to 65535.
std::optional<uint16_t> parsePort(std::string_view s) {
  // Five digits keep v at 99999 or less, so the sum can't overflow an int. The length counts
  // leading zeros: "03478" passes as 3478, "003478" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// A literal address is used without a lookup. An IPv6 literal is refused with a reason, except an
// IPv4-mapped one, which unwraps to IPv4.
base::Result<IPAddr> resolveHost(const RunOptions& opts, const std::string& host) {
  if (auto lit = IPAddr::Parse(host); lit.ok()) {
    IPAddr ip = lit->Unmap();
    if (!ip.Is4()) return base::Error::New("IPv6 address: the test socket is IPv4");
    return ip;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLookupTimeout);
  auto ips = opts.Lookup(ctx, host);
  cancel();
  if (!ips.ok()) return ips.error();
  // The first IPv4 address wins and the others are ignored, so a name stands for one destination.
  for (const auto& ip : *ips) {
    if (ip.Unmap().Is4()) return ip.Unmap();
  }
  return base::Error::New("no IPv4 address");
}

// Returns one Observation per server, in the order given, with either Dest or Skipped set. RunOn
// relies on this when it dereferences Dest after looking at Skipped alone.
std::vector<Observation> resolveAll(const RunOptions& opts) {
  std::vector<Observation> out;
  // Lookup results by host name, failures included, so a name listed twice is looked up once. It
  // also gives both entries the same IP; a second lookup might return another one and spoil the
  // two-ports comparison in classOf.
  std::map<std::string, base::Result<IPAddr>> hosts;
  for (const auto& server : opts.Servers) {
    Observation o;
    o.Server = server;
    std::string host, port;
    if (base::Error err = splitServer(server, &host, &port)) {
      // A server without a port is tried again with the default one: "stun.example" becomes
      // "stun.example:3478". If that fails too, the message carries the first error, which is
      // about the text as given. An empty server gets past this as ":3478" and is caught below for
      // having no host.
      if (splitServer(server + ":" + kDefaultPort, &host, &port)) {
        o.Skipped = base::Sprintf("bad server %q: %v", server, err);
        out.push_back(std::move(o));
        continue;
      }
    }
    auto p = parsePort(port);
    if (!p) {
      o.Skipped = base::Sprintf("bad port in %q", server);
    } else if (host.empty()) {
      o.Skipped = base::Sprintf("no host in %q", server);
    } else {
      auto it = hosts.find(host);
      // resolveHost runs only when the name is not in the map yet.
      if (it == hosts.end()) it = hosts.emplace(host, resolveHost(opts, host)).first;
      if (!it->second.ok()) {
        o.Skipped = "unresolved: " + it->second.error().message();
      } else {
        o.Dest = AddrPort{*it->second, *p};
        o.Resolved = o.Dest->String();
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Asks o's destination and fills its mapping or error.
void query(stun::PacketConn& conn, const RunOptions& opts, Observation& o) {
  stun::QueryResult r = stun::Query(conn, *o.Dest, opts.Timeout, opts.Retries);
  // Sets either Error or MappedAddr, never both. Silence gets its own text with the total number
  // of attempts: Retries 2 and a time-out of 1.5s read "3 attempts x 1.5s".
  if (r.Err.Is(stun::kErrNoResponse)) {
    o.Error = base::Sprintf("no answer (%d attempts x %v)", opts.Retries + 1, opts.Timeout);
    return;
  }
  if (r.Err) {
    o.Error = r.Err.message();
    return;
  }
  o.MappedAddr = r.Mapped.Unmap();
  o.Mapped = o.MappedAddr->String();
  // Cuts to whole microseconds, then rounds to a tenth of a millisecond: 12345678 ns gives 12345
  // us, then 123.45, then 123, then 12.3 ms.
  int64_t us = r.RTT.nanoseconds() / 1000;
  o.RTTMs = std::round(static_cast<double>(us) / 100) / 10;
}

// A row of the text report, without its line feed.
std::string row(const Observation& o) {
  std::string resolved = o.Resolved.empty() ? "-" : o.Resolved;
  // Skipped and Error are tested before Mapped is printed, because an entry with either of them
  // has no mapping. A duplicate is skipped but still shows its resolved address.
  if (!o.Skipped.empty()) return base::Sprintf("%-28s %-21s skipped: %s", o.Server, resolved, o.Skipped);
  if (!o.Error.empty()) return base::Sprintf("%-28s %-21s %s", o.Server, resolved, o.Error);
  return base::Sprintf("%-28s %-21s %-21s %.1f ms", o.Server, resolved, o.Mapped, o.RTTMs);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// The placeholder keeps a line of the text report from ending blank when there is nothing to list.
std::string listOr(const std::vector<std::string>& v, std::string_view empty) {
  return v.empty() ? std::string(empty) : join(v, " ");
}

// Shared by the server list and the re-check, so both have the same field names. The caller opens
// and closes the surrounding object.
void writeObservationFields(base::JsonWriter& w, const Observation& o) {
  w.String("server", o.Server);
  w.OptString("resolved", o.Resolved);
  w.OptString("mapped", o.Mapped);
  w.OptNumber("rtt_ms", o.RTTMs);
  w.OptString("skipped", o.Skipped);
  w.OptString("error", o.Error);
}

}  // namespace

const std::vector<std::string>& DefaultServers() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> kServers = {
      "stun.l.google.com:19302",      "stun1.l.google.com:19302",  "stun2.l.google.com:19302",
      "stun.cloudflare.com:3478",     "stun.stunprotocol.org:3478", "stun.voip.blackberry.com:3478",
      "stun.sipgate.net:3478",        "stun.sipgate.net:10000",
  };
  return kServers;
}

std::string_view explanation(std::string_view cls) {
  for (const auto& e : kExplanations) {
    if (e.cls == cls) return e.text;
  }
  return {};
}

// Splits at the last colon, with an IPv6 host in brackets: "[::1]:3478" gives "::1" and "3478".
// host and port are written only on success. An empty port is no error here: "host:" succeeds, and
// parsePort refuses it later.
base::Error splitServer(std::string_view hostport, std::string* host, std::string* port) {
  auto addrErr = [&](std::string_view why) {
    return base::Error::New("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  size_t j = 0, k = 0;
  std::string_view h;
  // Reading the first character is allowed because a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    // The closing bracket must stand right before the last colon. "[::1]:1:2" has a colon after
    // the bracket and gets "too many colons"; "[::1]x:1" gets "missing port".
    if (end + 1 != i) return addrErr(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
  }
  // j and k step past the bracket pair already accepted, so these two searches find only stray
  // brackets. Without a pair both start at 0.
  if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return {};
}

// Looks at the steps between neighbouring answers and ignores zero steps. {0, 0} is constant, {0,
// 2, 1} sequential (steps of 1 to 8), {1, 40} increasing and {3, -3} irregular. Fewer than two
// answers leave no steps, hence "n/a".
std::string portAllocation(const std::vector<int>& deltas) {
  if (deltas.empty()) return "n/a";
  bool any = false, small = true, positive = true;
  for (int d : deltas) {
    if (d == 0) continue;
    any = true;
    if (d < 1 || d > 8) small = false;
    if (d <= 0) positive = false;
  }
  if (!any) return "constant";
  // Small steps are positive as well, so this test has to come before the one for "increasing".
  if (small) return "sequential";
  if (positive) return "increasing";
  return "irregular";
}

// The tests run from the special cases to the general ones, and each relies on the earlier ones
// having failed, so their order is part of the result. The second value holds notes on why a class
// could not be narrowed down.
std::pair<std::string, std::vector<std::string>> classOf(const std::vector<Obs>& answers, bool all_local,
                                                         size_t public_ips, size_t dest_ips) {
  // Must come first: Classify leaves all_local true when there are no answers, which would
  // otherwise read as "none".
  if (answers.empty()) {
    return {"unknown",
            {"no server answered: outbound UDP to the STUN servers is blocked, or there is no internet access"}};
  }
  if (all_local) return {"none", {}};
  // Different public IPs also make the mappings unequal, so this has to be settled before the
  // ports are compared.
  if (public_ips > 1) return {"multiple-public-ips", {}};
  bool all_equal = true;
  // Comparing with the first answer is enough to tell whether all are equal. At most one public IP
  // is left here, so a difference lies in the port.
  for (const auto& a : answers) all_equal = all_equal && a.Mapped == answers[0].Mapped;
  if (!all_equal) {
    bool pairs = false, pair_differs = false;
    for (size_t x = 0; x < answers.size(); ++x) {
      for (size_t y = x + 1; y < answers.size(); ++y) {
        const auto& a = answers[x];
        const auto& b = answers[y];
        // Only two answers from one IP on different ports can tell the two dependent classes
        // apart. Say IP A saw port 40001 from its port 3478: if it saw 40002 from its port 10000,
        // the mapping is address+port-dependent. If it saw 40001 again while IP B saw 40007, it is
        // address-dependent.
        if (a.Dest.ip != b.Dest.ip || a.Dest.port == b.Dest.port) continue;
        pairs = true;
        if (a.Mapped != b.Mapped) pair_differs = true;
      }
    }
    if (pair_differs) return {"address+port-dependent", {}};
    if (pairs) return {"address-dependent", {}};
    return {"endpoint-dependent",
            {"no destination IP answered on two ports, so address-dependent and address+port-dependent mapping can't "
             "be told apart"}};
  }
  // A single answer always equals itself, so it needs its own exit with its own note.
  if (answers.size() == 1) return {"unknown", {"only one server answered: there is nothing to compare"}};
  // Equal mappings prove endpoint independence only across at least two destination IPs.
  if (dest_ips > 1) return {"eim", {}};
  return {"unknown", {"every answer came from one destination IP, so address-dependent mapping can't be seen"}};
}

// Needs the answers in query order, since the port steps are taken between neighbours. It does no
// I/O: the result depends on the arguments alone.
Verdict Classify(const std::vector<Obs>& answers, const std::vector<IPAddr>& local, uint16_t local_port) {
  Verdict v;
  v.Answered = static_cast<int>(answers.size());
  std::vector<IPAddr> dests, publics;
  size_t preserved = 0;
  bool all_local = true, own_ip_other_port = false;
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    if (!contains(dests, a.Dest.ip)) dests.push_back(a.Dest.ip);
    // Each public IP is listed once, in the order first seen, while MappedPorts below gets one
    // entry per answer.
    if (!contains(publics, a.Mapped.ip)) {
      publics.push_back(a.Mapped.ip);
      v.PublicIPs.push_back(a.Mapped.ip.String());
    }
    v.MappedPorts.push_back(a.Mapped.port);
    // Steps are signed: ports 40000, 40001 and 39990 give +1 and -11. The first answer has no
    // predecessor, so n answers give n - 1 steps.
    if (i > 0) v.PortDeltas.push_back(int{a.Mapped.port} - int{answers[i - 1].Mapped.port});
    bool same_port = a.Mapped.port == local_port;
    if (same_port) ++preserved;
    bool own_ip = contains(local, a.Mapped.ip);
    // "none" needs both this host's own address and an unchanged port in every answer; one miss
    // rules it out.
    if (!own_ip || !same_port) all_local = false;
    if (own_ip && !same_port) own_ip_other_port = true;
  }
  v.DestIPs = static_cast<int>(dests.size());
  if (answers.empty()) {
    v.PortPreserved = "n/a";
  } else if (preserved == answers.size()) {
    v.PortPreserved = "yes";
  } else {
    v.PortPreserved = preserved > 0 ? "partial" : "no";
  }
  v.PortAllocation = portAllocation(v.PortDeltas);
  auto [cls, notes] = classOf(answers, all_local, publics.size(), dests.size());
  v.Class = cls;
  v.Notes = std::move(notes);
  // Such answers are classed by the general rules, for example as "eim", so the note tells the
  // reader that the rewriting happens on this host.
  if (own_ip_other_port) {
    v.Notes.push_back(
        "a mapped IP is this host's own address but the port differs from the local port: a firewall or NAT on this "
        "host rewrites ports");
  }
  // Looked up last, because it depends on the class just set.
  v.Explanation = std::string(explanation(v.Class));
  return v;
}

// opts is a private copy, so the defaults filled in here don't reach the caller. They must be in
// place before resolveAll and query, which use the time-out, retries and lookup as they find them.
Report RunOn(RunOptions opts, stun::PacketConn& conn, uint16_t local_port) {
  if (opts.Servers.empty()) opts.Servers = DefaultServers();
  if (opts.Timeout <= base::Duration()) opts.Timeout = kDefaultTimeout;
  if (opts.Retries < 0) opts.Retries = 0;
  if (!opts.Lookup) opts.Lookup = systemLookup;
  if (!opts.InterfaceAddrs) opts.InterfaceAddrs = systemInterfaceAddrs;

  Report r;
  r.Version = opts.Version;
  r.Time = base::Now();
  r.LocalPort = local_port;
  r.LocalAddr = base::Sprintf("0.0.0.0:%d", local_port);
  r.TimeoutMs = opts.Timeout.milliseconds();
  r.Timeout = opts.Timeout;
  r.Retries = opts.Retries;
  // All names are resolved before the first query, which keeps lookup waits of up to 3 s from
  // falling between the queries.
  r.Servers = resolveAll(opts);

  std::vector<IPAddr> local;
  std::string local_note;
  // A failed listing doesn't stop the test. local stays empty, no mapped address matches it, and
  // the note says why "none" can't come out.
  if (auto addrs = opts.InterfaceAddrs(); addrs.ok()) {
    for (const auto& a : *addrs) local.push_back(a.Unmap());
  } else {
    local_note = "can't list local addresses (" + addrs.error().message() + "): \"none\" can't be detected";
  }
  for (const auto& ip : local) {
    // The report shows only IPv4 addresses outside loopback, while local keeps them all for the
    // comparison in Classify.
    if (ip.Is4() && !ip.IsLoopback()) r.LocalIPs.push_back(ip.String());
  }

  std::vector<Obs> answers;
  for (size_t i = 0; i < r.Servers.size(); ++i) {
    Observation& o = r.Servers[i];
    if (!o.Skipped.empty()) continue;
    const Observation* earlier = nullptr;
    for (size_t e = 0; e < i && earlier == nullptr; ++e) {
      // An entry with the same IP and port as an earlier one isn't queried again, as it would only
      // add an answer for a destination already asked. Duplicates keep their Dest, but the search
      // stops at the first match, so the text names the entry that was queried. Unresolved entries
      // have no Dest and never match.
      if (r.Servers[e].Dest && *r.Servers[e].Dest == *o.Dest) earlier = &r.Servers[e];
    }
    if (earlier != nullptr) {
      o.Skipped = "same address as " + earlier->Server;
      continue;
    }
    query(conn, opts, o);
    // Only real answers are added, so neighbours in this list may have silent servers between
    // them.
    if (o.MappedAddr) answers.push_back({*o.Dest, *o.MappedAddr});
  }

  std::string recheck_note;
  // Asks the first server that answered once more, after all the others. If its mapping has
  // changed, differences between the answers may come from time rather than from the destination.
  // With no answers the loop finds nothing and Recheck stays absent.
  for (const auto& o : r.Servers) {
    if (!o.MappedAddr) continue;
    nattest::Recheck rc;
    rc.Server = o.Server;
    rc.Resolved = o.Resolved;
    rc.Dest = o.Dest;
    query(conn, opts, rc);
    if (!rc.MappedAddr) {
      // Silence leaves Changed false and adds a note; it is not taken as a new mapping.
      recheck_note = "the re-check of " + o.Server + " got no answer";
    } else if (*rc.MappedAddr != *o.MappedAddr) {
      rc.Changed = true;
      recheck_note = base::Sprintf(
          "the mapping toward %s changed during the test (%s, then %s): the NAT re-mapped the socket, so repeat the "
          "test",
          o.Server, o.Mapped, rc.Mapped);
    }
    r.Recheck = std::move(rc);
    break;
  }

  r.Verdict = Classify(answers, local, local_port);
  // These notes must follow the assignment above, which replaces the whole Verdict.
  if (!local_note.empty()) r.Verdict.Notes.push_back(local_note);
  if (!recheck_note.empty()) r.Verdict.Notes.push_back(recheck_note);
  return r;
}

base::Result<Report> Run(RunOptions opts) {
  auto sock = platform::OpenUdp4(opts.Port);
  if (!sock.ok()) return base::Errorf("bind the test socket: %w", sock.error());
  // conn works on a raw pointer into sock, so sock has to stay open and alive until RunOn returns.
  stun::UdpPacketConn conn(sock->get());
  // The port is read back from the socket, because opts.Port may be 0 while Classify needs the
  // real one.
  Report r = RunOn(std::move(opts), conn, (*sock)->LocalPort());
  (*sock)->Close();
  return r;
}

// Calls w many times with pieces of text, so the writer has to append. It reads only the finished
// report and can't fail itself.
void WriteText(const Writer& w, const Report& r) {
  w(base::Sprintf("Corwent NAT mapping test (cwent %s, %s)\n", r.Version.empty() ? "dev" : r.Version,
                  r.Time.FormatRFC3339()));
  w(base::Sprintf("Local socket:   %s, one socket for every query (%d attempt(s) x %v per server)\n", r.LocalAddr,
                  r.Retries + 1, r.Timeout));
  w(base::Sprintf("Local IPv4:     %s\n", listOr(r.LocalIPs, "(none)")));
  w("\n");
  w(base::Sprintf("%-28s %-21s %-21s %s\n", "SERVER", "RESOLVED", "MAPPED", "RTT"));
  size_t skipped = 0;
  for (const auto& o : r.Servers) {
    w(row(o) + "\n");
    if (!o.Skipped.empty()) ++skipped;
  }
  if (r.Recheck) {
    // Changed is set only after an answer came, so it can't be true together with an Error.
    const char* status = r.Recheck->Changed ? "CHANGED" : !r.Recheck->Error.empty() ? "no answer" : "unchanged";
    w(base::Sprintf("%s  re-check of the first answer: %s\n", row(*r.Recheck), status));
  }
  const Verdict& v = r.Verdict;
  w("\n");
  w(base::Sprintf("Class:          %s\n", v.Class));
  w(base::Sprintf("                %s\n", v.Explanation));
  // The total counts every listed server, skipped ones included; their number follows in brackets.
  w(base::Sprintf("Answered:       %d of %d servers (%d skipped), %d destination IP(s)\n", v.Answered, r.Servers.size(),
                  skipped, v.DestIPs));
  w(base::Sprintf("Public IP(s):   %s\n", listOr(v.PublicIPs, "-")));
  w(base::Sprintf("Port preserved: %s (local port %d)\n", v.PortPreserved, r.LocalPort));
  std::vector<std::string> ports, steps;
  for (uint16_t p : v.MappedPorts) ports.push_back(std::to_string(p));
  // Rises get a plus sign; falls and zeros print as they are: steps 2, 0 and -3 become "+2 0 -3".
  for (int d : v.PortDeltas) steps.push_back(d > 0 ? "+" + std::to_string(d) : std::to_string(d));
  w(base::Sprintf("Mapped ports:   %s (query order)\n", listOr(ports, "-")));
  w(base::Sprintf("Port steps:     %s (%s)\n", listOr(steps, "-"), v.PortAllocation));
  for (const auto& n : v.Notes) w(base::Sprintf("Note: %s\n", n));
}

// The calls below fix the order of the fields. An encoding failure comes back as the Result's
// error, so callers must check ok() before using the text.
base::Result<std::string> MarshalReport(const Report& r) {
  return base::MarshalIndent([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Int("schema_version", r.SchemaVersion);
    w.String("tool", r.Tool);
    w.OptString("version", r.Version);
    w.Time("time", r.Time);
    w.String("local_addr", r.LocalAddr);
    w.Uint("local_port", r.LocalPort);
    w.StringList("local_ips", r.LocalIPs, base::EmptyAs::kEmpty);
    w.Int("timeout_ms", r.TimeoutMs);
    w.Int("retries", r.Retries);
    w.List("servers", r.Servers, base::EmptyAs::kEmpty, [](base::JsonWriter& jw, const Observation& o) {
      jw.BeginObject();
      writeObservationFields(jw, o);
      jw.EndObject();
    });
    // Present only when at least one server answered.
    if (r.Recheck) {
      w.Object("recheck", [&](base::JsonWriter& jw) {
        writeObservationFields(jw, *r.Recheck);
        jw.Bool("changed", r.Recheck->Changed);
      });
    }
    // The verdict's fields go straight into the top-level object, not into one of their own.
    const Verdict& v = r.Verdict;
    w.String("class", v.Class);
    w.String("explanation", v.Explanation);
    w.Int("answered", v.Answered);
    w.Int("destination_ips", v.DestIPs);
    w.StringList("public_ips", v.PublicIPs, base::EmptyAs::kEmpty);
    w.String("port_preserved", v.PortPreserved);
    w.List("mapped_ports", v.MappedPorts, base::EmptyAs::kEmpty,
           [](base::JsonWriter& jw, uint16_t p) { jw.Uint(p); });
    w.List("port_deltas", v.PortDeltas, base::EmptyAs::kEmpty, [](base::JsonWriter& jw, int d) { jw.Int(d); });
    w.String("port_allocation", v.PortAllocation);
    w.OptStringList("notes", v.Notes);
    w.EndObject();
  });
}

}  // namespace cwent::nattest
