/*
 * Drives the net check with a scripted socket, a fixed host table and a fixed wall clock, then
 * checks the report, the errors and the JSON that come out. Most run tests go through run(), which
 * installs the fakes, calls runWith() and hands back both the report and the socket, so a test can
 * also see what was asked. The stopwatch reads a clock that the fake socket moves forward on each
 * binding, which makes round trips exact. The remaining tests call the helpers directly: address
 * filter, name prefixes, resolver, classifier and comparison. One of them reads the real
 * interfaces of the machine it runs on.
 */
#include "netcheck/netcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace cwent::netcheck {
namespace {

using base::Duration;
using base::IPv4Addr;
using base::IPv4Prefix;
using stun::AddrPort;

// P() and A() dereference the parse result without a check, so they are for well-formed literals
// only.
IPv4Prefix P(const char* text) { return *IPv4Prefix::Parse(text); }
IPv4Addr A(const char* text) { return *IPv4Addr::Parse(text); }
// Parses through resolve() with no lookup function, so the text must hold a literal address and
// not a host name. Bad text records a test failure and yields a default AddrPort; the test itself
// goes on.
AddrPort AP(const std::string& text) {
  auto r = resolve(text, nullptr);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : AddrPort{};
}

// A socket whose reflectors answer from a table; every binding takes `rtt` on
// the shared stopwatch.
class FakeBinder : public Binder {
 public:
  uint16_t port = 51821;
  // Keys must be spelled as AddrPort::String() prints the resolved reflector, since Binding()
  // searches by that text. A reflector without an entry answers "binding timeout".
  std::map<std::string, base::Result<AddrPort>> answers;  // reflector text -> answer
  Duration rtt = Duration::Microseconds(2500);
  // Moved by Binding() alone; run() exposes it to the code under test as the stopwatch.
  base::Monotonic clock;
  // Each request in call order with the timeout it was given, failed ones included.
  std::vector<std::pair<std::string, Duration>> asked;

  base::Result<AddrPort> Binding(const AddrPort& reflector, Duration timeout) override {
    asked.emplace_back(reflector.String(), timeout);
    // The clock moves before the answer is looked up, so a failed binding takes time too. That
    // lets a test show that a zero round trip on failure is a choice and not a side effect of a
    // stopped clock.
    clock = clock.Add(rtt);
    auto it = answers.find(reflector.String());
    if (it == answers.end()) return base::Error::New("binding timeout");
    return it->second;
  }
  uint16_t LocalPort() const override { return port; }
};

// Names the tests may look up; anything else fails as the resolver does.
base::Result<std::vector<IPv4Addr>> fakeLookup(const std::string& host, Duration timeout) {
  // Checked on each call, so any test that resolves a name through this table also pins the
  // timeout passed to the lookup.
  EXPECT_EQ(timeout, kLookupTimeout);
  // relay.test has two addresses so that a test can tell that the first is taken. Its first
  // address is the one in kR1, and reflector.test has the one in kR2, which lets rows reach the
  // same reflector by name and by address.
  static const std::map<std::string, std::vector<IPv4Addr>> kHosts = {
      {"relay.test", {A("198.51.100.1"), A("198.51.100.9")}},
      {"reflector.test", {A("198.51.100.2")}},
      {"static.test", {A("203.0.113.9")}},
  };
  auto it = kHosts.find(host);
  if (it == kHosts.end()) return base::Errorf("lookup %s: Name or service not known", host);
  return it->second;
}

// The 250 nanoseconds show whether the report keeps the full fraction: they print as .00000025 in
// the JSON test.
const base::Time kStart = base::Time::FromUnix(1714557600, 250);

// An interface that is up and not loopback, so only its name and its addresses can get it skipped.
Iface up(const char* name, std::vector<IPv4Prefix> addrs) { return Iface{name, true, false, std::move(addrs)}; }

std::vector<Iface> lan() { return {up("Ethernet", {P("192.168.1.20/24")})}; }

// run() takes its FakeBinder by value, so the caller's copy never sees the requests; the one used
// comes back here.
struct RunResult {
  base::Result<Report> report;
  FakeBinder binder;
};

// Replaces opts.Interfaces with the given list, whatever the caller had set there. Tests that need
// their own Interfaces function call runWith() instead.
RunResult run(Options opts, FakeBinder b, std::vector<Iface> ifaces) {
  opts.Interfaces = [ifaces] { return base::Result<std::vector<Iface>>(ifaces); };
  Env env;
  env.Lookup = fakeLookup;
  env.Now = [] { return kStart; };
  // The result is built before the run because the stopwatch and runWith() both work on
  // out.binder. The error is a placeholder until the report is assigned.
  RunResult out{base::Error::New("not run"), std::move(b)};
  // Captures out by reference, so it must read the clock of the very binder handed to runWith().
  // Reading b here would watch a moved-from object that no longer advances.
  env.Stopwatch = [&out] { return out.binder.clock; };
  out.report = runWith(out.binder, opts, env);
  return out;
}

using Cands = std::vector<std::pair<std::string, std::string>>;  // addr, kind
// Flattens the candidates to pairs of strings, which keep their order and compare directly with
// the rows below.
Cands cands(const Report& r) {
  Cands out;
  for (const auto& c : r.Candidates) out.emplace_back(c.addr, c.kind);
  return out;
}
// reflector, mapped, error
using Obs = std::vector<std::tuple<std::string, std::string, std::string>>;
// Leaves out the round trip, which has its own test.
Obs obs(const Report& r) {
  Obs out;
  for (const auto& o : r.Reflexive) out.emplace_back(o.Reflector, o.Mapped, o.Error);
  return out;
}

struct RunCase {
  const char* name;
  // Handed to Options as written, surrounding spaces included.
  std::string static_ep;
  std::vector<std::string> reflectors;
  std::map<std::string, std::string> answers;  // resolved reflector -> mapped ("" = binding fails)
  std::vector<Iface> ifaces;
  std::vector<IPv4Prefix> exclude;
  Cands want_cands;
  std::string want_nat;
  Obs want_obs;
};

class RunTableTest : public ::testing::TestWithParam<RunCase> {};

// Turns one row into options and scripted answers, runs it and compares candidates, class and
// observations in order.
TEST_P(RunTableTest, CandidatesClassAndObservations) {
  const RunCase& c = GetParam();
  Options opts;
  opts.Static = c.static_ep;
  opts.Reflectors = c.reflectors;
  opts.Exclude = c.exclude;
  FakeBinder b;
  for (const auto& [k, v] : c.answers) {
    // An empty mapping scripts an explicit socket error. That differs from leaving the reflector
    // out of the map, which FakeBinder answers with "binding timeout"; the failed-bindings row
    // uses both.
    if (v.empty()) {
      b.answers.emplace(k, base::Error::New("read udp4: connection refused"));
    } else {
      b.answers.emplace(k, AP(v));
    }
  }
  auto got = run(opts, b, c.ifaces);
  // Fatal, because the lines after it dereference the report.
  ASSERT_TRUE(got.report.ok()) << got.report.error().message();
  EXPECT_EQ(cands(*got.report), c.want_cands);
  EXPECT_EQ(got.report->NAT, c.want_nat);
  EXPECT_EQ(obs(*got.report), c.want_obs);
  // The default port of FakeBinder, which no row changes.
  EXPECT_EQ(got.report->Port, 51821);
  EXPECT_EQ(got.report->Time, kStart);
}

// The two mappings share an address and differ only in the port, so the rows with both show that a
// changed port alone is enough for "edm".
const char* kR1 = "198.51.100.1:3478";
const char* kR2 = "198.51.100.2:3478";
const char* kM1 = "198.51.100.4:40001";
const char* kM2 = "198.51.100.4:40002";

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTableTest,
    ::testing::Values(
        RunCase{"StaticReflexiveLocal",
                "203.0.113.9:51820",
                {kR1},
                {{kR1, kM1}},
                lan(),
                {},
                {{"203.0.113.9:51820", "static"}, {kM1, "reflexive"}, {"192.168.1.20:51821", "local"}},
                "unknown",
                {{kR1, kM1, ""}}},
        RunCase{"TwoSameAnswersAreEim",
                "",
                {kR1, kR2},
                {{kR1, kM1}, {kR2, kM1}},
                lan(),
                {},
                {{kM1, "reflexive"}, {"192.168.1.20:51821", "local"}},
                "eim",
                {{kR1, kM1, ""}, {kR2, kM1, ""}}},
        RunCase{"DifferentAnswersAreEdmAndKeepTheFirst",
                "",
                {kR1, kR2},
                {{kR1, kM1}, {kR2, kM2}},
                lan(),
                {},
                {{kM1, "reflexive"}, {"192.168.1.20:51821", "local"}},
                "edm",
                {{kR1, kM1, ""}, {kR2, kM2, ""}}},
        RunCase{"LocalAddressWithOwnPortIsNone",
                "",
                {kR1},
                {{kR1, "192.168.1.20:51821"}},
                lan(),
                {},
                {{"192.168.1.20:51821", "reflexive"}},
                "none",
                {{kR1, "192.168.1.20:51821", ""}}},
        // One reflector on the LAN and one across a NAT: "none" wins although
        // the device sits behind a NAT. That order is deliberate.
        RunCase{"NoneWinsOverATranslatedAnswer",
                "",
                {kR1, kR2},
                {{kR1, "192.168.1.20:51821"}, {kR2, kM1}},
                lan(),
                {},
                {{"192.168.1.20:51821", "reflexive"}, {kM1, "reflexive"}},
                "none",
                {{kR1, "192.168.1.20:51821", ""}, {kR2, kM1, ""}}},
        RunCase{"LocalAddressOnAnotherPortIsTranslated",
                "",
                {kR1},
                {{kR1, "192.168.1.20:40000"}},
                lan(),
                {},
                {{"192.168.1.20:40000", "reflexive"}, {"192.168.1.20:51821", "local"}},
                "unknown",
                {{kR1, "192.168.1.20:40000", ""}}},
        RunCase{"StaticEqualToReflexiveListedOnceAsStatic",
                " static.test:40001 ",
                {kR1, kR2},
                {{kR1, "203.0.113.9:40001"}, {kR2, "203.0.113.9:40001"}},
                {},
                {},
                {{"203.0.113.9:40001", "static"}},
                "eim",
                {{kR1, "203.0.113.9:40001", ""}, {kR2, "203.0.113.9:40001", ""}}},
        RunCase{"UnresolvableStaticLeavesNoTrace",
                "nowhere.test:51820",
                {kR1},
                {{kR1, kM1}},
                {},
                {},
                {{kM1, "reflexive"}},
                "unknown",
                {{kR1, kM1, ""}}},
        RunCase{"SameReflectorTwiceAskedOnce",
                "",
                {"relay.test:3478", kR1, "[::ffff:198.51.100.1]:3478"},
                {{kR1, kM1}},
                {},
                {},
                {{kM1, "reflexive"}},
                "unknown",
                {{kR1, kM1, ""}}},
        RunCase{"SameHostOtherPortIsAnotherReflector",
                "",
                {kR1, "198.51.100.1:3479"},
                {{kR1, kM1}, {"198.51.100.1:3479", kM1}},
                {},
                {},
                {{kM1, "reflexive"}},
                "eim",
                {{kR1, kM1, ""}, {"198.51.100.1:3479", kM1, ""}}},
        RunCase{"UnresolvableReflectorObservedAndTheRunGoesOn",
                "",
                {"nowhere.test:3478", "no-port", kR1},
                {{kR1, kM1}},
                {},
                {},
                {{kM1, "reflexive"}},
                "unknown",
                {{"nowhere.test:3478", "", "lookup nowhere.test: Name or service not known"},
                 {"no-port", "", "address no-port: missing port in address"},
                 {kR1, kM1, ""}}},
        RunCase{"Ipv6ReflectorSkippedSilently",
                "",
                {"[2001:db8::1]:3478", kR1},
                {{kR1, kM1}},
                {},
                {},
                {{kM1, "reflexive"}},
                "unknown",
                {{kR1, kM1, ""}}},
        RunCase{"FailedBindingsObservedWithTheirErrors",
                "",
                {kR1, kR2, "reflector.test:3479"},
                {{kR1, ""}, {kR2, kM1}},
                lan(),
                {},
                {{kM1, "reflexive"}, {"192.168.1.20:51821", "local"}},
                "unknown",
                {{kR1, "", "read udp4: connection refused"},
                 {kR2, kM1, ""},
                 {"198.51.100.2:3479", "", "binding timeout"}}},
        RunCase{"NoAnswerIsUnknown",
                "",
                {kR1, kR2},
                {},
                lan(),
                {},
                {{"192.168.1.20:51821", "local"}},
                "unknown",
                {{kR1, "", "binding timeout"}, {kR2, "", "binding timeout"}}},
        RunCase{"ExcludedAddressNeverACandidate",
                "",
                {kR1},
                {{kR1, "100.64.0.7:51821"}},
                {up("Ethernet", {P("192.168.1.20/24")}), up("Ethernet 2", {P("100.64.0.7/10")})},
                {P("100.64.0.7/32")},
                {{"192.168.1.20:51821", "local"}},
                "unknown",
                {{kR1, "100.64.0.7:51821", ""}}},
        RunCase{"EdmWithItsFirstAnswerExcludedHasNoReflexive",
                "",
                {kR1, kR2},
                {{kR1, "100.64.0.7:51821"}, {kR2, kM1}},
                {},
                {P("100.64.0.0/10")},
                {},
                "edm",
                {{kR1, "100.64.0.7:51821", ""}, {kR2, kM1, ""}}},
        RunCase{"LocalCandidatesAscendingAndOnce",
                "",
                {},
                {},
                {up("Ethernet 2", {P("192.168.1.20/24"), P("10.0.0.5/8")}),
                 up("Wi-Fi", {P("172.16.0.3/16"), P("10.0.0.5/8")})},
                {},
                {{"10.0.0.5:51821", "local"}, {"172.16.0.3:51821", "local"}, {"192.168.1.20:51821", "local"}},
                "unknown",
                {}},
        RunCase{"NothingAtAll", "", {}, {}, {}, {}, {}, "unknown", {}}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

TEST(RunTest, SocketNotOpenFailsBeforeAnything) {
  Options opts;
  opts.Reflectors = {kR1};
  opts.Static = "203.0.113.9:51820";
  FakeBinder b;
  // Port 0 stands for a socket that is not open.
  b.port = 0;
  bool listed = false;
  opts.Interfaces = [&listed] {
    listed = true;
    return base::Result<std::vector<Iface>>(lan());
  };
  // Called directly because run() would overwrite the Interfaces function that records whether it
  // was used.
  auto got = runWith(b, opts, Env{fakeLookup, nullptr, nullptr});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "netcheck: WireGuard socket not open");
  // Neither a binding nor an interface listing may have happened by the time the port check fails.
  EXPECT_TRUE(b.asked.empty());
  EXPECT_FALSE(listed);
}

TEST(RunTest, InterfaceErrorFailsTheRunUnchanged) {
  Options opts;
  opts.Reflectors = {kR1};
  opts.Static = "203.0.113.9:51820";
  base::Error cause = base::Error::New("list network interfaces: permission denied");
  // The error must come out with its message as it is, without a prefix added by the run.
  opts.Interfaces = [cause] { return base::Result<std::vector<Iface>>(cause); };
  FakeBinder b;
  auto got = runWith(b, opts, Env{fakeLookup, nullptr, nullptr});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), cause.message());
  // No request went out, so the interfaces are read before the first reflector is asked.
  EXPECT_TRUE(b.asked.empty());
}

// A zero or negative timeout becomes one second, while 300 ms is passed on as given. The limit
// applies to each binding: both reflectors get the full value, not a share of it.
TEST(RunTest, TimeoutPerBindingAndRoundTripInWholeMicroseconds) {
  struct Case {
    Duration given, want;
  };
  for (Case c : {Case{Duration(), Duration::Seconds(1)}, Case{Duration::Milliseconds(-5), Duration::Seconds(1)},
                 Case{Duration::Milliseconds(300), Duration::Milliseconds(300)}}) {
    Options opts;
    opts.Reflectors = {kR1, kR2};
    opts.Timeout = c.given;
    FakeBinder b;
    b.answers.emplace(kR1, AP(kM1));
    // 12,345,999 ns is 12,345 whole microseconds, hence 12.345 ms. Rounding to the nearest would
    // give 12.346, so this value tells cutting from rounding.
    b.rtt = Duration::Nanoseconds(12'345'999);
    auto got = run(opts, b, {});
    ASSERT_TRUE(got.report.ok());
    // Fatal size checks guard the indexing that follows. The second reflector has no scripted
    // answer and so covers the failure path.
    ASSERT_EQ(got.binder.asked.size(), 2u);
    EXPECT_EQ(got.binder.asked[0], std::make_pair(std::string(kR1), c.want));
    EXPECT_EQ(got.binder.asked[1], std::make_pair(std::string(kR2), c.want));
    ASSERT_EQ(got.report->Reflexive.size(), 2u);
    EXPECT_DOUBLE_EQ(got.report->Reflexive[0].RTTMs, 12.345);
    EXPECT_EQ(got.report->Reflexive[1].RTTMs, 0);  // failures carry no round trip
  }
}

TEST(RunTest, EmptyListsAreNullInTheFile) {
  // No reflectors, no static endpoint and no interfaces leave both lists empty.
  auto got = run(Options{}, FakeBinder{}, {});
  ASSERT_TRUE(got.report.ok());
  auto json = base::MarshalIndent([&](base::JsonWriter& w) { WriteJson(w, *got.report); });
  ASSERT_TRUE(json.ok());
  // Compares the whole text, so it also pins the field order, the indentation and the dropped
  // trailing zeros of the time.
  EXPECT_EQ(*json, R"({
  "time": "2024-05-01T10:00:00.00000025Z",
  "port": 51821,
  "candidates": null,
  "nat": "unknown",
  "reflexive": null
})");
}

TEST(RunTest, ObservationFieldsOmittedWhenEmpty) {
  Options opts;
  opts.Reflectors = {kR1, kR2};
  FakeBinder b;
  b.answers.emplace(kR1, AP(kM1));
  // 1500 microseconds must print as 1.5. The answered reflector has no "error" key; the one that
  // timed out has neither "mapped" nor "rtt_ms", although the fake clock advanced for it too.
  b.rtt = Duration::Microseconds(1500);
  auto got = run(opts, b, {});
  ASSERT_TRUE(got.report.ok());
  auto json = base::Marshal([&](base::JsonWriter& w) { WriteJson(w, *got.report); });
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("reflexive":[{"reflector":"198.51.100.1:3478","mapped":"198.51.100.4:)"
                                          R"(40001","rtt_ms":1.5},{"reflector":"198.51.100.2:3478",)"
                                          R"("error":"binding timeout"}])"));
}

// ---- Interfaces and addresses ----

TEST(LocalAddrsTest, SkipsByStateNameAndAddress) {
  Options opts;
  // The empty entry must match nothing; taken as a prefix of every name it would drop all
  // interfaces. "CW-Home" has to catch "cw-home" below, so case is ignored for the caller's
  // prefixes as well.
  opts.ExcludeIfaces = {"", "CW-Home"};
  opts.Exclude = {P("10.7.0.0/16")};
  // The first eight entries each carry an address that would otherwise be accepted, so its absence
  // from the result must come from the name, the down state or the loopback flag. "Ethernet 2"
  // then mixes good and unusable addresses on an interface that is kept.
  std::vector<Iface> ifaces = {
      up("Docker0", {P("172.17.0.1/16")}),
      up("vEthernet (WSL)", {P("172.20.0.1/20")}),
      up("ZeroTier One", {P("10.147.17.5/24")}),
      up("cwent0", {P("100.96.0.2/32")}),
      up("  wg0", {P("10.8.0.2/24")}),
      up("cw-home", {P("10.9.0.2/24")}),
      Iface{"Ethernet 3", false, false, {P("192.168.3.3/24")}},  // down
      Iface{"Ethernet 4", true, true, {P("192.168.4.4/24")}},    // loopback flag
      up("Ethernet 2", {P("192.168.1.20/24"), P("169.254.10.1/16"), P("127.0.0.1/8"), P("224.0.0.1/4"),
                        P("0.0.0.0/0"), P("10.7.0.1/16"), P("10.6.0.1/16")}),
      up("lan0", {IPv4Prefix(A("192.168.9.9"), 33)}),  // a mask that is no prefix still names the address
  };
  opts.Interfaces = [&] { return base::Result<std::vector<Iface>>(ifaces); };
  auto got = localAddrs(opts);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<IPv4Addr>{A("10.6.0.1"), A("192.168.1.20"), A("192.168.9.9")}));
}

// Compares the two questions asked of a name: whether it is skipped for local candidates, and
// whether it is an overlay. Docker, bridge and Hyper-V names are skipped without being overlays.
TEST(IfaceNameTest, PrefixesIgnoreCaseAndSpace) {
  struct Case {
    const char* name;
    bool skipped;  // for local candidates
    bool overlay;
  };
  for (Case c : {Case{"Docker0", true, false}, Case{"vEthernet (WSL)", true, false}, Case{"ZeroTier One", true, true},
                 Case{"cwent0", true, true}, Case{"WireGuard Tunnel", true, true}, Case{"utun3", true, true},
                 Case{" Tap-Windows ", true, true}, Case{"br-1a2b", true, false}, Case{"Hyper-V Switch", true, false},
                 Case{"Ethernet", false, false}, Case{"Ethernet 2", false, false}, Case{"up0", false, false},
                 Case{"", false, false}}) {
    EXPECT_EQ(ifaceExcluded(c.name, skipPrefixes()), c.skipped) << c.name;
    EXPECT_EQ(OverlayIface(c.name), c.overlay) << c.name;
  }
  // Extra prefixes given by the caller follow the same rules: case is ignored, and an empty one
  // matches nothing.
  EXPECT_TRUE(OverlayIface("myvpn1", {"", "MyVPN"}));
  EXPECT_FALSE(OverlayIface("myvpn1", {""}));
  EXPECT_FALSE(ifaceExcluded("Ethernet", {""}));
}

TEST(IfaceNameTest, ListsHoldTheirEntriesInOrderAndOverlaysAreNeverLocal) {
  using V = std::vector<std::string_view>;
  // The exact lists in order; a prefix added to either one has to be added here too.
  EXPECT_EQ(skipPrefixes(), (V{"lo",        "docker",    "br-",    "veth",   "virbr",    "vnet",
                               "cni",       "flannel",   "cali",   "vxlan",  "kube",     "zt",
                               "zerotier",  "wg",        "wireguard", "cwent", "utun",   "tun",
                               "tap",       "nordlynx",  "vethernet", "isatap", "teredo", "loopback",
                               "npcap",     "vmnet",     "vboxnet", "virtualbox", "hyper-v"}));
  EXPECT_EQ(overlayPrefixes(), (V{"zt", "zerotier", "wg", "wireguard", "cwent", "utun", "tun", "tap", "nordlynx"}));
  // Keeps the two lists in step: an overlay prefix missing from skipPrefixes() would let the
  // overlay's own address be offered as a local candidate. Adding "0" forms a typical interface
  // name such as wg0.
  for (std::string_view p : overlayPrefixes()) {
    EXPECT_TRUE(ifaceExcluded(std::string(p) + "0", skipPrefixes())) << p;
  }
}

TEST(UsableTest, OnlyRoutableUnicast) {
  for (const char* a : {"127.0.0.1", "127.255.0.9", "0.0.0.0", "169.254.10.1", "224.0.0.1", "239.255.255.250"}) {
    EXPECT_FALSE(usable(A(a))) << a;
  }
  for (const char* a : {"192.168.1.20", "10.0.0.1", "100.64.0.1", "203.0.113.9", "169.253.0.1"}) {
    EXPECT_TRUE(usable(A(a))) << a;
  }
}

TEST(HostInterfacesTest, LoopbackCarriesItsFlagAndIsNeverLocal) {
  auto ifaces = hostInterfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().message();
  bool saw_lo = false;
  for (const auto& i : *ifaces) {
    if (i.Name == "lo") {
      saw_lo = true;
      EXPECT_TRUE(i.Loop);
      EXPECT_THAT(i.Addrs, ::testing::Contains(P("127.0.0.1/8")));
    }
  }
  EXPECT_TRUE(saw_lo);
  // Default options have no Interfaces function, so this takes the path that lists the host's own.
  // The addresses found vary by machine, hence only the usable() rule is checked.
  auto local = localAddrs(Options{});
  ASSERT_TRUE(local.ok());
  for (IPv4Addr a : *local) EXPECT_TRUE(usable(a)) << a.String();
}

// ---- Resolving, classifying, comparing ----

TEST(ResolveTest, LiteralsAndLookups) {
  struct Case {
    const char* text;
    const char* want;  // address text, or the error
    bool ok;
  };
  // An IPv4-mapped IPv6 literal is reduced to plain IPv4, which is how two spellings of a
  // reflector can turn out equal. Brackets demand a literal, so [relay.test] fails without a
  // lookup although the name is in the table. Port 65536 is one above the 16-bit range.
  for (Case c : {
           Case{"198.51.100.1:3478", "198.51.100.1:3478", true},
           Case{"[::ffff:198.51.100.1]:3478", "198.51.100.1:3478", true},
           Case{"[2001:db8::1]:3478", "[2001:db8::1]:3478", true},
           Case{"relay.test:443", "198.51.100.1:443", true},  // the first address
           Case{"[relay.test]:443", "address [relay.test]:443: invalid IP address", false},
           Case{"nowhere.test:3478", "lookup nowhere.test: Name or service not known", false},
           Case{"198.51.100.1", "address 198.51.100.1: missing port in address", false},
           Case{"2001:db8::1:3478", "address 2001:db8::1:3478: too many colons in address", false},
           Case{"198.51.100.1:", "address 198.51.100.1:: invalid port", false},
           Case{"198.51.100.1:65536", "address 198.51.100.1:65536: invalid port", false},
           Case{"198.51.100.1:-1", "address 198.51.100.1:-1: invalid port", false},
           Case{":3478", "address :3478: missing host", false},
       }) {
    auto got = resolve(c.text, fakeLookup);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    // One column serves both outcomes: the printed address on success, the error message
    // otherwise.
    EXPECT_EQ(got.ok() ? got->String() : got.error().message(), c.want) << c.text;
  }
}

TEST(ResolveTest, EmptyAnswerIsNoSuchHost) {
  // The lookup succeeds with an empty list; resolve() must turn that into an error, as there is no
  // first address to take.
  auto got = resolve("empty.test:1", [](const std::string&, Duration) {
    return base::Result<std::vector<IPv4Addr>>(std::vector<IPv4Addr>{});
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "lookup empty.test: no such host");
}

TEST(ClassifyTest, Table) {
  std::vector<IPv4Addr> local = {A("192.168.1.20")};
  struct Case {
    std::vector<std::string> mappings;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "unknown"},
           {{kM1}, "unknown"},
           {{kM1, kM1}, "eim"},
           {{kM1, kM1, kM1}, "eim"},
           {{kM1, kM2}, "edm"},
           {{kM1, kM1, kM2}, "edm"},
           {{kM1, "198.51.100.5:40001"}, "edm"},
           {{"192.168.1.20:51821"}, "none"},
           {{kM1, kM2, "192.168.1.20:51821"}, "none"},
           {{"192.168.1.20:51822"}, "unknown"},
           {{"192.168.1.21:51821"}, "unknown"},
       }) {
    std::vector<AddrPort> m;
    for (const auto& s : c.mappings) m.push_back(AP(s));
    EXPECT_EQ(classify(m, local, 51821), c.want) << ::testing::PrintToString(c.mappings);
  }
}

TEST(EqualTest, OrderAndKindMatter) {
  std::vector<model::Candidate> a = {{"203.0.113.9:51820", "static"}, {"192.168.1.20:51821", "local"}};
  // The same two candidates in the other order count as a change, since the order of the list
  // carries preference.
  std::vector<model::Candidate> swapped = {a[1], a[0]};
  std::vector<model::Candidate> rekind = {{"203.0.113.9:51820", "reflexive"}, a[1]};
  EXPECT_TRUE(Equal(a, a));
  EXPECT_FALSE(Equal(a, swapped));
  EXPECT_FALSE(Equal(a, rekind));
  // A shorter list that matches as far as it goes is still unequal.
  EXPECT_FALSE(Equal(a, {a[0]}));
  EXPECT_TRUE(Equal({}, {}));
}

}  // namespace
}  // namespace cwent::netcheck
