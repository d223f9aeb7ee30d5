#pragma once

// The NAT mapping test: from one local UDP socket, STUN Binding requests to
// several servers in turn, the public address and port each one saw, one
// re-check of the first answer, and a classification of the mapping.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "stun/addr.h"
#include "stun/stun.h"

namespace cwent::nattest {

using stun::AddrPort;
using stun::IPAddr;

// Eight public servers: three on 19302, four on 3478, then the host of the
// last 3478 entry again on 10000 (one IP on two ports).
const std::vector<std::string>& DefaultServers();

// host -> its addresses; the context carries the lookup's time-out.
using LookupFunc = std::function<base::Result<std::vector<IPAddr>>(const base::Context&, const std::string& host)>;
// This host's interface addresses, both families.
using InterfaceAddrsFunc = std::function<base::Result<std::vector<IPAddr>>()>;

struct RunOptions {
  std::vector<std::string> Servers;  // "host:port"; empty: DefaultServers()
  uint16_t Port = 0;                 // 0: any
  base::Duration Timeout;            // per attempt; <= 0: 1.5s
  int Retries = 0;                   // extra attempts per server; < 0: 0
  std::string Version;
  LookupFunc Lookup;                  // absent: the system resolver, IPv4 only
  InterfaceAddrsFunc InterfaceAddrs;  // absent: every interface's addresses
};

struct Observation {
  std::string Server;
  std::string Resolved;
  std::string Mapped;
  double RTTMs = 0;
  std::string Skipped;
  std::string Error;
  // Not serialised.
  std::optional<AddrPort> Dest;
  std::optional<AddrPort> MappedAddr;
};

struct Recheck : Observation {
  bool Changed = false;
};

// One answer.
struct Obs {
  AddrPort Dest;
  AddrPort Mapped;
};

struct Verdict {
  std::string Class;
  std::string Explanation;
  int Answered = 0;
  int DestIPs = 0;
  std::vector<std::string> PublicIPs;
  std::string PortPreserved;
  std::vector<uint16_t> MappedPorts;
  std::vector<int> PortDeltas;
  std::string PortAllocation;
  std::vector<std::string> Notes;
};

struct Report {
  int SchemaVersion = 1;
  std::string Tool = "cwent nat-test";
  std::string Version;
  base::Time Time;
  std::string LocalAddr;
  uint16_t LocalPort = 0;
  std::vector<std::string> LocalIPs;
  int64_t TimeoutMs = 0;
  int Retries = 0;
  std::vector<Observation> Servers;
  std::optional<nattest::Recheck> Recheck;
  nattest::Verdict Verdict;
  // Not serialised: the time-out as given, for the text report.
  base::Duration Timeout;
};

// Opens the test socket on 0.0.0.0 and Port and runs the test. The only
// error is a socket that cannot be opened ("bind the test socket: ...").
base::Result<Report> Run(RunOptions opts);

// The test over a socket the caller opened (bound to local_port).
Report RunOn(RunOptions opts, stun::PacketConn& conn, uint16_t local_port);

Verdict Classify(const std::vector<Obs>& answers, const std::vector<IPAddr>& local, uint16_t local_port);
std::pair<std::string, std::vector<std::string>> classOf(const std::vector<Obs>& answers, bool all_local,
                                                         size_t public_ips, size_t dest_ips);
// "n/a", "constant", "sequential", "increasing" or "irregular".
std::string portAllocation(const std::vector<int>& deltas);

// The class's explanation; "" for an unknown class name.
std::string_view explanation(std::string_view cls);

// Go's net.SplitHostPort.
base::Error splitServer(std::string_view hostport, std::string* host, std::string* port);

using Writer = std::function<void(std::string_view)>;
void WriteText(const Writer& w, const Report& r);
// The report as JSON indented by two blanks, without a final line feed.
base::Result<std::string> MarshalReport(const Report& r);

}  // namespace cwent::nattest
