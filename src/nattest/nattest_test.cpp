/*
 * Tests the NAT mapping test from its parts up to whole runs: classification, port allocation and
 * server texts on literal tables, then runs over a fake connection, then the text and JSON output.
 * An observation pairs the destination asked with the address it saw, and the order of
 * observations matters because port steps are taken between neighbours. The run fixture keeps its
 * counters for the whole test, so a second run in one test starts from the counts of the first.
 * The text and JSON tests render the same fixed report, so a change to it has to be carried into
 * both expected outputs.
 */
#include "nattest/nattest.h"

#include <gtest/gtest.h>

#include <map>

#include "stun/fake_server_for_test.h"

namespace cwent::nattest {
namespace {

using stun::testing::AP;
using stun::testing::FakeConn;
using stun::testing::IdOf;
using stun::testing::XorSuccess;

// Dereferences the parse result without checking it, so the text must be a valid address literal.
IPAddr IP(std::string_view s) { return *IPAddr::Parse(s); }

Obs O(std::string_view dest_ip, uint16_t dest_port, std::string_view mapped_ip, uint16_t mapped_port) {
  return Obs{AP(dest_ip, dest_port), AP(mapped_ip, mapped_port)};
}

// Expected when ports differ between destination IPs but no IP was heard on two ports. Notes are
// compared whole, so these constants must match the produced text to the letter.
const char* kNoPairsNote =
    "no destination IP answered on two ports, so address-dependent and address+port-dependent mapping can't be told "
    "apart";
const char* kOwnIPNote =
    "a mapped IP is this host's own address but the port differs from the local port: a firewall or NAT on this host "
    "rewrites ports";

// Each case feeds one list of answers to Classify and compares class, notes and port preservation
// together, so a change in the order of the classification rules shows up here.
TEST(ClassifyTest, Classes) {
  const std::vector<IPAddr> local = {IP("127.0.0.1"), IP("192.168.1.10"), IP("198.51.100.5"), IP("2001:db8::5")};
  // Port preservation is judged against this port: answers that all show 40000 give "yes", 41000
  // twice gives "no", and 40000 with 40007 gives "partial".
  const uint16_t port = 40000;
  struct Case {
    const char* name;
    std::vector<Obs> answers;
    std::string cls;
    std::vector<std::string> notes;
    std::string preserved;
  };
  const Case cases[] = {
      {"no answer", {}, "unknown",
       {"no server answered: outbound UDP to the STUN servers is blocked, or there is no internet access"}, "n/a"},
      {"own address and port everywhere: none",
       {O("192.0.2.1", 3478, "198.51.100.5", 40000), O("192.0.2.2", 3478, "198.51.100.5", 40000)}, "none", {}, "yes"},
      {"one own address with the port preserved is still none",
       {O("192.0.2.1", 3478, "198.51.100.5", 40000)}, "none", {}, "yes"},
      {"two public IPs",
       {O("192.0.2.1", 3478, "203.0.113.1", 5000), O("192.0.2.2", 3478, "203.0.113.2", 5000)}, "multiple-public-ips",
       {}, "no"},
      {"one IP on two ports mapped apart: address+port-dependent",
       {O("192.0.2.1", 3478, "203.0.113.1", 5000), O("192.0.2.2", 3478, "203.0.113.1", 5001),
        O("192.0.2.2", 10000, "203.0.113.1", 5002)},
       "address+port-dependent", {}, "no"},
      {"one IP on two ports mapped alike: address-dependent",
       {O("192.0.2.1", 3478, "203.0.113.1", 5000), O("192.0.2.2", 3478, "203.0.113.1", 5001),
        O("192.0.2.2", 10000, "203.0.113.1", 5001)},
       "address-dependent", {}, "no"},
      {"differs between IPs, no IP on two ports: endpoint-dependent",
       {O("192.0.2.1", 3478, "203.0.113.1", 5000), O("192.0.2.2", 3478, "203.0.113.1", 5001)},
       "endpoint-dependent", {kNoPairsNote}, "no"},
      {"one answer", {O("192.0.2.1", 3478, "203.0.113.1", 5000)}, "unknown",
       {"only one server answered: there is nothing to compare"}, "no"},
      {"same mapping from three IPs: eim",
       {O("192.0.2.1", 19302, "203.0.113.1", 40000), O("192.0.2.2", 3478, "203.0.113.1", 40000),
        O("192.0.2.3", 3478, "203.0.113.1", 40000)},
       "eim", {}, "yes"},
      {"same mapping, one destination IP",
       {O("192.0.2.1", 3478, "203.0.113.1", 5000), O("192.0.2.1", 10000, "203.0.113.1", 5000)}, "unknown",
       {"every answer came from one destination IP, so address-dependent mapping can't be seen"}, "no"},
      {"own IP but another port: eim plus the rewrite note",
       {O("192.0.2.1", 3478, "198.51.100.5", 41000), O("192.0.2.2", 3478, "198.51.100.5", 41000)}, "eim",
       {kOwnIPNote}, "no"},
      {"own IP, one port kept, one not: the class note comes first",
       {O("192.0.2.1", 3478, "198.51.100.5", 40000), O("192.0.2.2", 3478, "198.51.100.5", 40007)},
       "endpoint-dependent", {kNoPairsNote, kOwnIPNote}, "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = Classify(c.answers, local, port);
    EXPECT_EQ(v.Class, c.cls);
    // Vector equality also checks the order of the notes, which the last case relies on with its
    // two notes.
    EXPECT_EQ(v.Notes, c.notes);
    EXPECT_EQ(v.PortPreserved, c.preserved);
    // The text is looked up by the expected class, so this only ties explanation to class. The
    // next line is what catches a class without any text.
    EXPECT_EQ(v.Explanation, explanation(c.cls));
    EXPECT_FALSE(v.Explanation.empty());
    // Counts answers, not destination IPs: the cases with one IP on two ports expect 3 from two
    // IPs.
    EXPECT_EQ(v.Answered, static_cast<int>(c.answers.size()));
  }
}

TEST(ClassifyTest, CountsPortsAndSteps) {
  // Mapped ports 40000, 40001 and 40003 in query order give steps of 1 and 2. The last answer
  // returns to the first destination IP on another port, so that answers and destination IPs have
  // different counts.
  Verdict v = Classify({O("192.0.2.1", 3478, "203.0.113.1", 40000), O("192.0.2.2", 3478, "203.0.113.9", 40001),
                        O("192.0.2.1", 10000, "203.0.113.1", 40003)},
                       {}, 1234);
  EXPECT_EQ(v.DestIPs, 2);
  EXPECT_EQ(v.PublicIPs, (std::vector<std::string>{"203.0.113.1", "203.0.113.9"}));
  EXPECT_EQ(v.MappedPorts, (std::vector<uint16_t>{40000, 40001, 40003}));
  EXPECT_EQ(v.PortDeltas, (std::vector<int>{1, 2}));
  EXPECT_EQ(v.PortAllocation, "sequential");
  // None of the mapped ports equals the local port 1234.
  EXPECT_EQ(v.PortPreserved, "no");
}

// Pins the borders between the allocation kinds: {0, 8} is still "sequential" while {1, 9} is
// "increasing", and a negative step makes the list "irregular" even after a positive one, as in
// {3, -1}. A single answer has no steps, hence "n/a" for the empty list.
TEST(ClassifyTest, PortAllocation) {
  struct Case {
    std::vector<int> deltas;
    const char* want;
  };
  const Case cases[] = {
      {{}, "n/a"},           {{0, 0}, "constant"},    {{1, 2}, "sequential"}, {{0, 8}, "sequential"},
      {{20}, "increasing"},  {{1, 9}, "increasing"},  {{-10}, "irregular"},   {{3, -1}, "irregular"},
  };
  // These cases have no name, so the steps themselves are printed on failure.
  for (const auto& c : cases) EXPECT_EQ(portAllocation(c.deltas), c.want) << ::testing::PrintToString(c.deltas);
}

// The split looks only at colons and brackets. An empty host or port is no error here: ":3478"
// splits well and is refused later by the run, with its own "no host in" text.
TEST(SplitServerTest, GoRules) {
  // A null err marks a text that must split; for the others host and port are null and must not be
  // compared.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  const Case cases[] = {
      {"stun.example.net:3478", "stun.example.net", "3478", nullptr},
      {"[2001:db8::1]:3478", "2001:db8::1", "3478", nullptr},
      {":3478", "", "3478", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"a]b:1", nullptr, nullptr, "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    base::Error err = splitServer(c.in, &host, &port);
    if (c.err) {
      EXPECT_EQ(err.message(), c.err);
      // Goes on before the comparisons below, which would otherwise build a string from a null
      // pointer.
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// Run over a fake network: names resolve through a table (counted), each
// destination answers with the mapping its entry gives, or stays silent.
class RunTest : public ::testing::Test {
 protected:
  // One short attempt per server keeps silent destinations cheap and fixes the error text to "no
  // answer (1 attempts x 10ms)". The lookups and interface lists refer to the fixture, so the
  // options must not outlive it.
  RunOptions Options(std::vector<std::string> servers) {
    RunOptions o;
    o.Servers = std::move(servers);
    o.Timeout = base::Duration::Milliseconds(10);
    o.Retries = 0;
    o.Version = "1.6.0";
    o.Lookup = [this](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<IPAddr>> {
      // A run has to bound each name lookup; a context without a deadline fails the test.
      EXPECT_TRUE(ctx.HasDeadline());
      // Recorded before the table is consulted, so failed lookups are counted too.
      lookups.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) return base::Errorf("lookup %s: no such host", host);
      return it->second;
    };
    // Reads the members when called, so a test can change ifaces or iface_error after building its
    // options. A set error wins over the list.
    o.InterfaceAddrs = [this]() -> base::Result<std::vector<IPAddr>> {
      if (iface_error) return iface_error;
      return ifaces;
    };
    return o;
  }

  // Runs the test once over a fresh connection whose local port is given as 40000, so a mapping to
  // port 40000 counts as preserved.
  Report Go(RunOptions o) {
    FakeConn conn([this](const FakeConn::Sent& req, int) -> std::vector<FakeConn::Datagram> {
      std::string to = req.to.String();
      // The count before this query, so the first query to a destination sees 0.
      int n = asked[to]++;
      auto it = mappings.find(to);
      // An empty datagram list means silence, which the run meets as a time-out.
      if (it == mappings.end() || it->second.empty()) return {};
      // Takes the answers in turn and then repeats the last one. With two entries, queries 0, 1
      // and 2 get entries 0, 1 and 1; the empty list was ruled out above, so size() - 1 can't
      // wrap.
      const AddrPort& m = it->second[std::min<size_t>(static_cast<size_t>(n), it->second.size() - 1)];
      // The reply comes from the address that was asked and carries the request's own id, which is
      // how a STUN client matches it to its query.
      return {FakeConn::Datagram{req.to, XorSuccess(IdOf(req.bytes), m)}};
    });
    Report r = RunOn(std::move(o), conn, 40000);
    // Copied out because the connection ends with this call. Each run overwrites it, while asked
    // and lookups keep growing.
    sent = conn.sent.size();
    return r;
  }

  std::map<std::string, std::vector<IPAddr>> names;
  std::map<std::string, std::vector<AddrPort>> mappings;  // destination -> answers in turn
  // Queries so far by destination, re-checks included; it also selects the next answer from
  // mappings.
  std::map<std::string, int> asked;
  std::vector<std::string> lookups;
  std::vector<IPAddr> ifaces = {IP("127.0.0.1"), IP("192.168.1.10"), IP("fe80::1")};
  base::Error iface_error;
  size_t sent = 0;
};

// An empty server list stands for the default one.
TEST_F(RunTest, DefaultServersInOrderWithTheSharedHostResolvedOnce) {
  Report r = Go(Options({}));
  ASSERT_EQ(r.Servers.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.Servers[i].Server, DefaultServers()[i]);
  auto port_of = [](const std::string& s) { return s.substr(s.rfind(':') + 1); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(port_of(DefaultServers()[i]), "19302");
  for (int i = 3; i < 7; ++i) EXPECT_EQ(port_of(DefaultServers()[i]), "3478");
  EXPECT_EQ(port_of(DefaultServers()[7]), "10000");
  // The last two defaults are one host on ports 3478 and 10000. That pair is what lets a run tell
  // address-dependent from address+port-dependent mapping; it is also why eight servers need seven
  // lookups, with the failed result reused.
  EXPECT_EQ(DefaultServers()[6].substr(0, DefaultServers()[6].rfind(':')),
            DefaultServers()[7].substr(0, DefaultServers()[7].rfind(':')));
  EXPECT_EQ(lookups.size(), 7u);  // the fake knows no names: all unresolved, none asked
  EXPECT_EQ(sent, 0u);
  // A search from position 0 only finds the text at the start, so this is a prefix test.
  for (const auto& o : r.Servers) EXPECT_EQ(o.Skipped.rfind("unresolved: lookup ", 0), 0u) << o.Skipped;
  EXPECT_EQ(r.Verdict.Class, "unknown");
}

TEST_F(RunTest, ServerTextsResolutionAndDuplicates) {
  // The IPv6 address comes first, so the run has to pick the IPv4 one and not simply the first.
  names["a.example"] = {IP("2001:db8::7"), IP("192.0.2.1")};
  names["b.example"] = {IP("::ffff:192.0.2.1")};
  names["v6only.example"] = {IP("2001:db8::9")};
  Report r = Go(Options({"a.example", "b.example:3478", "[2001:db8::1]", "192.0.2.9:0", ":3478", "host:x",
                         "v6only.example:1", "nowhere.example:1", "a:b:c", "::ffff:192.0.2.9"}));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& o : r.Servers) got.push_back({o.Resolved, o.Skipped});
  // Pairs of resolved address and skip reason, in the order given. Skipped servers keep their
  // place, and only the duplicate has both.
  std::vector<std::pair<std::string, std::string>> want = {
      {"192.0.2.1:3478", ""},
      {"192.0.2.1:3478", "same address as a.example"},
      {"", "unresolved: IPv6 address: the test socket is IPv4"},
      {"", "bad port in \"192.0.2.9:0\""},
      {"", "no host in \":3478\""},
      {"", "bad port in \"host:x\""},
      {"", "unresolved: no IPv4 address"},
      {"", "unresolved: lookup nowhere.example: no such host"},
      {"", "bad server \"a:b:c\": address a:b:c: too many colons in address"},
      {"", "bad server \"::ffff:192.0.2.9\": address ::ffff:192.0.2.9: too many colons in address"},
  };
  EXPECT_EQ(got, want);
  // a.example resolves but has no entry in mappings, so its one query goes unanswered.
  EXPECT_EQ(r.Servers[0].Error, "no answer (1 attempts x 10ms)");
  EXPECT_EQ(sent, 1u);  // only a.example was asked
}

TEST_F(RunTest, EimWithRecheckAndReports) {
  mappings["192.0.2.1:3478"] = {AP("203.0.113.1", 40000)};
  mappings["192.0.2.2:3478"] = {AP("203.0.113.1", 40000)};
  mappings["192.0.2.3:3478"] = {AP("203.0.113.1", 40000)};
  Report r = Go(Options({"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(r.Verdict.Class, "eim");
  // Three answers with port 40000 give two steps of zero.
  EXPECT_EQ(r.Verdict.PortDeltas, (std::vector<int>{0, 0}));
  EXPECT_EQ(r.Verdict.PortAllocation, "constant");
  ASSERT_TRUE(r.Recheck.has_value());
  EXPECT_EQ(r.Recheck->Server, "192.0.2.1");
  EXPECT_EQ(r.Recheck->Mapped, "203.0.113.1:40000");
  EXPECT_FALSE(r.Recheck->Changed);
  // Once in the list and once for the re-check.
  EXPECT_EQ(asked["192.0.2.1:3478"], 2);
  EXPECT_EQ(r.LocalIPs, (std::vector<std::string>{"192.168.1.10"}));
  EXPECT_EQ(r.LocalAddr, "0.0.0.0:40000");
  EXPECT_EQ(r.TimeoutMs, 10);
  EXPECT_TRUE(r.Verdict.Notes.empty());
}

TEST_F(RunTest, RecheckThatSeesAnotherPort) {
  // The first answer serves the pass over the list, the second the re-check that follows it.
  mappings["192.0.2.1:3478"] = {AP("203.0.113.1", 40000), AP("203.0.113.1", 40050)};
  mappings["192.0.2.2:3478"] = {AP("203.0.113.1", 40000)};
  Report r = Go(Options({"192.0.2.9", "192.0.2.1", "192.0.2.2"}));
  ASSERT_TRUE(r.Recheck.has_value());
  EXPECT_EQ(r.Recheck->Server, "192.0.2.1");  // the first that answered
  EXPECT_TRUE(r.Recheck->Changed);
  EXPECT_EQ(r.Verdict.Class, "eim");  // the re-check is no answer of the list
  EXPECT_EQ(r.Verdict.Notes,
            (std::vector<std::string>{"the mapping toward 192.0.2.1 changed during the test (203.0.113.1:40000, then "
                                      "203.0.113.1:40050): the NAT re-mapped the socket, so repeat the test"}));
  std::string text;
  // WriteText hands its output to the callback, which gathers it into one string.
  WriteText([&](std::string_view s) { text += s; }, r);
  EXPECT_NE(text.find("re-check of the first answer: CHANGED\n"), std::string::npos) << text;

}

// The mapped address and port are the host's own, which would be "none" if the interface list were
// known. Without it the two equal answers can only be read as "eim", with a note saying why.
TEST_F(RunTest, FailedInterfaceListingRulesOutNone) {
  iface_error = base::Error::New("netlink: permission denied");
  mappings["192.0.2.1:3478"] = {AP("192.168.1.10", 40000)};
  mappings["192.0.2.2:3478"] = {AP("192.168.1.10", 40000)};
  Report r = Go(Options({"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(r.Verdict.Class, "eim");
  EXPECT_EQ(r.Verdict.Notes,
            (std::vector<std::string>{
                "can't list local addresses (netlink: permission denied): \"none\" can't be detected"}));
  EXPECT_TRUE(r.LocalIPs.empty());

  // Clearing the error and running again with the same answers shows that the list alone makes the
  // difference. The single entry per destination is repeated for the second run.
  iface_error = base::Error();
  Report with_list = Go(Options({"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(with_list.Verdict.Class, "none");
  EXPECT_EQ(with_list.Verdict.PortPreserved, "yes");
}

TEST_F(RunTest, RecheckWithoutAnswer) {
  mappings["192.0.2.1:3478"] = {AP("203.0.113.1", 40000)};
  mappings["192.0.2.2:3478"] = {AP("203.0.113.1", 40000)};
  // Answer each destination once only.
  RunOptions o = Options({"192.0.2.1", "192.0.2.2"});
  // Uses its own connection because the one in Go repeats its last answer and would never leave
  // the re-check silent.
  FakeConn conn([this](const FakeConn::Sent& req, int) -> std::vector<FakeConn::Datagram> {
    if (asked[req.to.String()]++ > 0) return {};
    return {FakeConn::Datagram{req.to, XorSuccess(IdOf(req.bytes), mappings[req.to.String()][0])}};
  });
  Report r = RunOn(o, conn, 40000);
  ASSERT_TRUE(r.Recheck.has_value());
  EXPECT_EQ(r.Recheck->Error, "no answer (1 attempts x 10ms)");
  // Silence says nothing about the mapping, so it isn't reported as a change; it yields a note
  // instead.
  EXPECT_FALSE(r.Recheck->Changed);
  EXPECT_EQ(r.Verdict.Notes, (std::vector<std::string>{"the re-check of 192.0.2.1 got no answer"}));
}

// Has one row of each shape: answered, skipped before any query, and asked without an answer, plus
// a re-check.
Report FixedReport() {
  Report r;
  r.Version = "1.6.0";
  // The quarter second tells the two outputs apart: the text drops it, the JSON keeps it.
  r.Time = *base::Time::ParseRFC3339("2024-05-01T10:00:00.25Z");
  r.LocalAddr = "0.0.0.0:51831";
  r.LocalPort = 51831;
  r.LocalIPs = {"192.168.1.10", "10.0.0.2"};
  r.Timeout = base::Duration::Milliseconds(1500);
  // Set by hand beside Timeout, so the two must be changed together.
  r.TimeoutMs = 1500;
  // Two retries make three attempts, the number shown in the text and in the error of row c.
  r.Retries = 2;
  Observation a;
  a.Server = "stun.example.net:3478";
  a.Resolved = "192.0.2.1:3478";
  a.Mapped = "203.0.113.1:40000";
  a.RTTMs = 12.3;
  Observation b;
  b.Server = "[::1]";
  b.Skipped = "unresolved: IPv6 address: the test socket is IPv4";
  Observation c;
  c.Server = "192.0.2.2";
  c.Resolved = "192.0.2.2:3478";
  c.Error = "no answer (3 attempts x 1.5s)";
  Observation d;
  d.Server = "192.0.2.3:3478";
  d.Resolved = "192.0.2.3:3478";
  d.Mapped = "203.0.113.1:40003";
  // A whole number, printed as "7.0 ms" in the text and as 7 in the JSON.
  d.RTTMs = 7;
  r.Servers = {a, b, c, d};
  Recheck rc;
  rc.Server = a.Server;
  rc.Resolved = a.Resolved;
  rc.Mapped = a.Mapped;
  rc.RTTMs = 11;
  r.Recheck = rc;
  // Built from the two answered rows, so it must follow any change to a and d. Ports 40000 and
  // 40003 give the step +3.
  r.Verdict = Classify({O("192.0.2.1", 3478, "203.0.113.1", 40000), O("192.0.2.3", 3478, "203.0.113.1", 40003)}, {},
                       51831);
  return r;
}

TEST(ReportTest, Text) {
  std::string text;
  WriteText([&](std::string_view s) { text += s; }, FixedReport());
  // A skipped or silent row puts its reason where the mapping would stand and has no round trip.
  // The silent server counts among the 4 but not among the skipped.
  const char* want =
      "Corwent NAT mapping test (cwent 1.6.0, 2024-05-01T10:00:00Z)\n"
      "Local socket:   0.0.0.0:51831, one socket for every query (3 attempt(s) x 1.5s per server)\n"
      "Local IPv4:     192.168.1.10 10.0.0.2\n"
      "\n"
      "SERVER                       RESOLVED              MAPPED                RTT\n"
      "stun.example.net:3478        192.0.2.1:3478        203.0.113.1:40000     12.3 ms\n"
      "[::1]                        -                     skipped: unresolved: IPv6 address: the test socket is IPv4\n"
      "192.0.2.2                    192.0.2.2:3478        no answer (3 attempts x 1.5s)\n"
      "192.0.2.3:3478               192.0.2.3:3478        203.0.113.1:40003     7.0 ms\n"
      "stun.example.net:3478        192.0.2.1:3478        203.0.113.1:40000     11.0 ms  re-check of the first answer: "
      "unchanged\n"
      "\n"
      "Class:          endpoint-dependent\n"
      "                endpoint-dependent mapping: the public port differs between destination IPs. Whether it also "
      "differs per port was not measured, because no IP answered on two ports.\n"
      "Answered:       2 of 4 servers (1 skipped), 2 destination IP(s)\n"
      "Public IP(s):   203.0.113.1\n"
      "Port preserved: no (local port 51831)\n"
      "Mapped ports:   40000 40003 (query order)\n"
      "Port steps:     +3 (sequential)\n"
      "Note: no destination IP answered on two ports, so address-dependent and address+port-dependent mapping can't be "
      "told apart\n";
  EXPECT_EQ(text, want);
}

// With no version the heading says "dev", and each empty list has its own placeholder.
TEST(ReportTest, TextWithoutAnswers) {
  Report r;
  r.Time = *base::Time::ParseRFC3339("2024-05-01T10:00:00Z");
  r.LocalAddr = "0.0.0.0:1";
  r.LocalPort = 1;
  r.Timeout = base::Duration::Milliseconds(1500);
  r.Verdict = Classify({}, {}, 1);
  std::string text;
  WriteText([&](std::string_view s) { text += s; }, r);
  EXPECT_NE(text.find("(cwent dev, 2024-05-01T10:00:00Z)\n"), std::string::npos);
  EXPECT_NE(text.find("Local IPv4:     (none)\n"), std::string::npos);
  // Four lines in one search, so their order and adjacency are checked too.
  EXPECT_NE(text.find("Public IP(s):   -\nPort preserved: n/a (local port 1)\nMapped ports:   - (query order)\n"
                      "Port steps:     - (n/a)\n"),
            std::string::npos)
      << text;
}

TEST(ReportTest, Json) {
  Report r = FixedReport();
  // Put in by hand to show negative and zero steps in the JSON. The allocation below stays
  // "sequential" because it was computed from the earlier step of 3.
  r.Verdict.PortDeltas = {3, -2, 0};
  auto got = MarshalReport(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Compared byte for byte, so field order and indentation count. Rows leave out what doesn't
  // apply: the skipped one has neither "resolved" nor "rtt_ms".
  const char* want = R"json({
  "schema_version": 1,
  "tool": "cwent nat-test",
  "version": "1.6.0",
  "time": "2024-05-01T10:00:00.25Z",
  "local_addr": "0.0.0.0:51831",
  "local_port": 51831,
  "local_ips": [
    "192.168.1.10",
    "10.0.0.2"
  ],
  "timeout_ms": 1500,
  "retries": 2,
  "servers": [
    {
      "server": "stun.example.net:3478",
      "resolved": "192.0.2.1:3478",
      "mapped": "203.0.113.1:40000",
      "rtt_ms": 12.3
    },
    {
      "server": "[::1]",
      "skipped": "unresolved: IPv6 address: the test socket is IPv4"
    },
    {
      "server": "192.0.2.2",
      "resolved": "192.0.2.2:3478",
      "error": "no answer (3 attempts x 1.5s)"
    },
    {
      "server": "192.0.2.3:3478",
      "resolved": "192.0.2.3:3478",
      "mapped": "203.0.113.1:40003",
      "rtt_ms": 7
    }
  ],
  "recheck": {
    "server": "stun.example.net:3478",
    "resolved": "192.0.2.1:3478",
    "mapped": "203.0.113.1:40000",
    "rtt_ms": 11,
    "changed": false
  },
  "class": "endpoint-dependent",
  "explanation": "endpoint-dependent mapping: the public port differs between destination IPs. Whether it also differs per port was not measured, because no IP answered on two ports.",
  "answered": 2,
  "destination_ips": 2,
  "public_ips": [
    "203.0.113.1"
  ],
  "port_preserved": "no",
  "mapped_ports": [
    40000,
    40003
  ],
  "port_deltas": [
    3,
    -2,
    0
  ],
  "port_allocation": "sequential",
  "notes": [
    "no destination IP answered on two ports, so address-dependent and address+port-dependent mapping can't be told apart"
  ]
})json";
  EXPECT_EQ(*got, want);

  Report empty;
  empty.Verdict = Classify({}, {}, 0);
  // Classify adds a note when nothing answered; it is removed here to see the key vanish with an
  // empty list.
  empty.Verdict.Notes.clear();
  auto e = MarshalReport(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->find("\"version\""), std::string::npos);
  EXPECT_EQ(e->find("\"recheck\""), std::string::npos);
  EXPECT_EQ(e->find("\"notes\""), std::string::npos);
  // Empty lists other than the notes stay in the output as [], so a reader of the JSON finds these
  // keys even without answers.
  EXPECT_NE(e->find("\"local_ips\": [],"), std::string::npos) << *e;
  EXPECT_NE(e->find("\"public_ips\": [],"), std::string::npos);
  EXPECT_NE(e->find("\"mapped_ports\": [],"), std::string::npos);
  EXPECT_NE(e->find("\"port_deltas\": [],"), std::string::npos);
}

}  // namespace
}  // namespace cwent::nattest
