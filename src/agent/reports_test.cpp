/*
 * Drives the agent's outward reports against a fake control, a fake clock and a scripted net
 * check, and checks what is sent, written and logged. The net check and publication tests go
 * through whole Reconcile passes, while the status and names tests call their methods directly
 * with hand-made peers. Time moves in two ways: Advance lets intervals elapse, Step shifts the
 * wall clock alone. Most scheduling tests are therefore a timeline, in which the number of
 * recorded calls after each step shows whether one was due. Failures are set on the fake control
 * and cleared again to watch retries and log lines.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/agent_impl.h"
#include "agent/fakes_test.h"
#include "base/files.h"

namespace cwent::agent {
namespace {

using namespace fakes;

// One reflector answers and the other times out, so the golden file shows both shapes of a
// reflexive entry: mapped address with RTT, or the error alone.
netcheck::Report sampleReport() {
  netcheck::Report r;
  r.Time = *base::Time::ParseRFC3339("2024-05-01T10:00:00.5Z");
  r.Port = 51821;
  r.Candidates = {{"198.51.100.7:51821", "static"}, {"192.168.1.20:51821", "local"}};
  r.NAT = "eim";
  r.Reflexive = {{"203.0.113.1:3478", "198.51.100.7:51821", 12.345, ""}, {"relay.example:3478", "", 0, "timeout"}};
  return r;
}

// An agent with a scripted net check over the full control.
struct NetFixture {
  TempDir dir;
  Fixture f;
  // Initialised from f, so it must stay declared after it.
  std::shared_ptr<FullControl> control = f.full();
  std::vector<netcheck::Options> runs;
  // What the next net check returns; a test replaces it with another report or with an error
  // before a pass.
  base::Result<netcheck::Report> next = sampleReport();
  // Declared last, so the agent is destroyed before the members that its net check callback
  // reaches through this.
  std::unique_ptr<AgentImpl> a;
  explicit NetFixture(std::string advertise = "") {
    // Both hooks capture this and must be set before f.make() builds the agent from them. A copied
    // or moved fixture would leave them pointing at the old object.
    f.config = [this, advertise](Config& c) {
      c.StateDir = dir.path;
      c.AdvertiseEndpoint = advertise;
    };
    f.deps = [this](Deps& d) {
      d.Netcheck = [this](const netcheck::Options& o) -> base::Result<netcheck::Report> {
        runs.push_back(o);
        return next;
      };
    };
    a = f.make();
  }
  // A failed ASSERT here returns from pass() alone; the test that called it runs on.
  void pass() { ASSERT_FALSE(a->Reconcile()); }
};

// Pins the exact bytes of netcheck.json: field order, indentation, the final newline and which
// empty fields are omitted. Changing the writer's format breaks this test on purpose.
TEST(NetcheckFileTest, GoldenBytes) {
  NetFixture n;
  n.pass();
  auto got = base::ReadFileNoFollow(n.dir.path + "/netcheck.json");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({
  "time": "2024-05-01T10:00:00.5Z",
  "port": 51821,
  "candidates": [
    {
      "addr": "198.51.100.7:51821",
      "kind": "static"
    },
    {
      "addr": "192.168.1.20:51821",
      "kind": "local"
    }
  ],
  "nat": "eim",
  "reflexive": [
    {
      "reflector": "203.0.113.1:3478",
      "mapped": "198.51.100.7:51821",
      "rtt_ms": 12.345
    },
    {
      "reflector": "relay.example:3478",
      "error": "timeout"
    }
  ]
}
)");
  struct stat sb;
  ASSERT_EQ(stat((n.dir.path + "/netcheck.json").c_str(), &sb), 0);
  // The mask cuts off the file type bits, leaving the permissions to compare.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  // A report with nothing filled in but the NAT class: empty lists are written as null, not as [],
  // and the zero time as year 1.
  netcheck::Report empty;
  empty.NAT = "unknown";
  n.next = empty;
  // Exactly one interval, so that the next pass runs the check again and replaces the file.
  n.f.clock->Advance(base::Duration::Seconds(30));
  n.pass();
  EXPECT_EQ(*base::ReadFileNoFollow(n.dir.path + "/netcheck.json"), R"({
  "time": "0001-01-01T00:00:00Z",
  "port": 0,
  "candidates": null,
  "nat": "unknown",
  "reflexive": null
}
)");
}

// The interval is measured on the monotonic clock: jumps of the wall clock by 10 minutes forward
// and 20 back neither bring a check forward nor hold it up.
TEST(NetcheckScheduleTest, EveryThirtySecondsOrForced) {
  NetFixture n;
  n.pass();
  ASSERT_EQ(n.runs.size(), 1u);
  // A time sync setting the wall clock forward or back moves no run.
  n.f.clock->Step(base::Duration::Minutes(10));
  for (int i = 0; i < 2; ++i) {
    n.f.clock->Advance(base::Duration::Seconds(10));
    n.pass();
  }
  EXPECT_EQ(n.runs.size(), 1u);  // 20 s after the first run
  n.f.clock->Step(-base::Duration::Minutes(20));
  n.f.clock->Advance(base::Duration::Seconds(9));
  n.pass();
  EXPECT_EQ(n.runs.size(), 1u);  // 29 s
  n.f.clock->Advance(base::Duration::Seconds(1));
  n.pass();
  EXPECT_EQ(n.runs.size(), 2u);  // 30 s
  n.f.clock->Advance(base::Duration::Seconds(1));
  // Only 1 s after the last run, so the third run can come from the forced wake alone. The pass
  // after it adds none, which shows that the request is used up.
  n.a->Wake(true);
  n.pass();
  EXPECT_EQ(n.runs.size(), 3u);
  n.pass();
  EXPECT_EQ(n.runs.size(), 3u);
}

// Five addresses are on offer, the endpoint and four reflectors, and the first three are kept with
// the endpoint in front. The padded, capitalised setting checks that the roaming word is trimmed
// and lowered before it is compared.
TEST(NetcheckScheduleTest, OptionsFromRelayInfoAndSettings) {
  NetFixture n(" Roaming ");
  n.control->relay_info.endpoint = "relay.example:3478";
  n.control->relay_info.reflectors = {"r1:3478", "r2:3478", "r3:3478", "r4:3478"};
  n.pass();
  ASSERT_EQ(n.runs.size(), 1u);
  const auto& o = n.runs[0];
  EXPECT_EQ(o.Reflectors, (std::vector<std::string>{"relay.example:3478", "r1:3478", "r2:3478"}));
  EXPECT_EQ(o.Static, "");
  // The device's own address in the network is excluded as a /32, so that it is not taken for a
  // way to reach the device.
  EXPECT_EQ(o.Exclude, (std::vector<base::IPv4Prefix>{P("100.80.0.1/32")}));
  EXPECT_EQ(o.ExcludeIfaces, (std::vector<std::string>{"cwt0"}));
  EXPECT_EQ(o.Timeout, base::Duration::Seconds(1));
  EXPECT_FALSE(o.Interfaces);

  NetFixture s(" 198.51.100.7:51821 ");
  // A failing relay query must not stop the check: it runs with no reflectors, and the static
  // endpoint still comes through trimmed.
  s.control->relay_err = base::Error::New("down");
  s.pass();
  EXPECT_EQ(s.runs[0].Static, "198.51.100.7:51821");
  EXPECT_TRUE(s.runs[0].Reflectors.empty());
}

// Follows publications over time: the first at once, the second after five unchanged minutes, the
// third as soon as the NAT class differs. The version counts changes of content and so ends at 2,
// not 3.
TEST(EndpointPublicationTest, ChangedOrFiveMinutesOld) {
  NetFixture n;
  n.pass();
  ASSERT_EQ(n.control->endpoint_pubs.size(), 1u);
  EXPECT_EQ(n.control->endpoint_pubs[0].nat, "eim");
  EXPECT_EQ(n.a->endpointsVersion(), 1u);
  EXPECT_EQ(n.f.lines->count("endpoints published nat=eim candidates=[static:198.51.100.7:51821 "
                             "local:192.168.1.20:51821]"),
            1);
  // Unchanged: republished only once 5 minutes have passed, without a new version or line.
  for (int i = 0; i < 9; ++i) {
    n.f.clock->Advance(base::Duration::Seconds(30));
    n.pass();
  }
  // The first run plus nine at 30 s steps; the net check keeps running while publication is held
  // back.
  EXPECT_EQ(n.runs.size(), 10u);
  EXPECT_EQ(n.control->endpoint_pubs.size(), 1u);  // 4m30s
  n.f.clock->Advance(base::Duration::Seconds(30));
  n.pass();
  EXPECT_EQ(n.control->endpoint_pubs.size(), 2u);  // 5m
  EXPECT_EQ(n.a->endpointsVersion(), 1u);
  EXPECT_EQ(n.f.lines->count("endpoints published"), 1);
  // A changed NAT class is published at once and raises the version.
  auto r = sampleReport();
  r.NAT = "edm";
  n.next = r;
  n.f.clock->Advance(base::Duration::Seconds(30));
  n.pass();
  EXPECT_EQ(n.control->endpoint_pubs.size(), 3u);
  EXPECT_EQ(n.a->endpointsVersion(), 2u);
}

// A move to another network: the net check finds its local address gone
// and a new one. The control connections, made from the old address, are
// dropped before the new candidates are published in the same pass; the
// first report, an unchanged local address or a changed reflexive one alone
// drop nothing (the relay session watches the NAT mapping).
TEST(EndpointPublicationTest, ALocalAddressNewOrGoneResetsTheControlConnectionsFirst) {
  NetFixture n;
  // The 30 s advance makes a check due, so each call runs exactly one with the given candidates.
  auto pass_with = [&](std::vector<model::Candidate> cands) {
    auto r = sampleReport();
    r.Candidates = std::move(cands);
    n.next = r;
    n.f.clock->Advance(base::Duration::Seconds(30));
    n.pass();
  };
  n.pass();
  // The public candidate differs but the local one is the same: this publishes and must not reset.
  pass_with({{"198.51.100.9:51821", "reflexive"}, {"192.168.1.20:51821", "local"}});
  EXPECT_TRUE(n.control->resets.empty());
  ASSERT_EQ(n.control->endpoint_pubs.size(), 2u);
  pass_with({{"198.51.100.9:51821", "reflexive"}, {"10.1.0.5:51821", "local"}});  // moved
  // The 2 matches the number of publications made before the move, so the reset came ahead of the
  // third one.
  EXPECT_EQ(n.control->resets, std::vector<size_t>{2});
  ASSERT_EQ(n.control->endpoint_pubs.size(), 3u);
  EXPECT_EQ(n.control->endpoint_pubs[2].candidates[1].addr, "10.1.0.5:51821");
  // A second local address appears, then the first goes away. Each is a change of the set and so a
  // reset of its own, at 3 and 4 publications.
  pass_with({{"198.51.100.9:51821", "reflexive"}, {"10.1.0.5:51821", "local"}, {"10.2.0.5:51821", "local"}});
  pass_with({{"198.51.100.9:51821", "reflexive"}, {"10.2.0.5:51821", "local"}});  // one address gone
  EXPECT_EQ(n.control->resets, (std::vector<size_t>{2, 3, 4}));
  pass_with({{"198.51.100.9:51821", "reflexive"}, {"10.2.0.5:51821", "local"}});
  EXPECT_EQ(n.control->resets.size(), 3u);
}

// Five attempts: the 404 text is logged once and silent the second time, the 500 text is logged, a
// success clears the memory, and the same 500 text is logged again. That gives one line for the
// first text and two for the second.
TEST(EndpointPublicationTest, FailuresLogOncePerTextAndRetry) {
  NetFixture n;
  auto step = [&] {
    n.f.clock->Advance(base::Duration::Seconds(30));
    n.pass();
  };
  n.control->endpoints_err = base::Error::New("control returned 404 Not Found: ");
  n.pass();
  step();
  n.control->endpoints_err = base::Error::New("control returned 500 x: y");
  step();
  n.control->endpoints_err = {};
  step();
  n.control->endpoints_err = base::Error::New("control returned 500 x: y");
  // A different NAT class makes a publication due at once; with unchanged data the recent success
  // would hold it back and the last error would go unseen.
  n.next = [] {
    auto r = sampleReport();
    r.NAT = "edm";
    return r;
  }();
  step();
  EXPECT_EQ(n.control->endpoint_pubs.size(), 5u);
  EXPECT_EQ(n.f.lines->count("publish endpoints failed (control without the v0.7 endpoints API?): control returned "
                             "404 Not Found: "),
            1);
  EXPECT_EQ(n.f.lines->count("publish endpoints failed (control without the v0.7 endpoints API?): control returned "
                             "500 x: y"),
            2);
  // Just one of the five attempts succeeded, and failed ones don't raise the version.
  EXPECT_EQ(n.a->endpointsVersion(), 1u);
}

// Unlike publication errors, a failing net check is logged at each run, hence two lines for two
// passes.
TEST(EndpointPublicationTest, NetcheckFailureWritesAndPublishesNothing) {
  NetFixture n;
  n.next = base::Error::New("no socket");
  n.pass();
  n.f.clock->Advance(base::Duration::Seconds(30));
  n.pass();
  EXPECT_EQ(n.f.lines->count("netcheck failed: no socket"), 2);
  EXPECT_FALSE(base::Exists(n.dir.path + "/netcheck.json"));
  EXPECT_TRUE(n.control->endpoint_pubs.empty());
}

// Each case changes one thing in a copy of the base map and says whether the signature must
// differ. The base is filled as b, a, while the expected text has a first, as the map sorts its
// keys.
TEST(StatusSignatureTest, OnlyRolesSelectionsAndMembershipCount) {
  auto ps = [](std::string role, std::string sel, double rtt = 0) {
    pathengine::PeerState s;
    s.Role = role;
    s.Selected = sel;
    s.Direct.RTTMs = rtt;
    return s;
  };
  std::map<std::string, pathengine::PeerState> base_map = {{"b", ps("authority", "direct")},
                                                           {"a", ps("follower", "relay")}};
  EXPECT_EQ(statusSignature(base_map), "a=follower/relay;b=authority/direct;");
  EXPECT_EQ(statusSignature({}), "");
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, pathengine::PeerState>&)> change;
    bool differs;
  } cases[] = {
      {"measurement", [](auto& m) { m["b"].Direct.RTTMs = 99; }, false},
      {"reason", [](auto& m) { m["b"].Reason = "x"; }, false},
      {"role", [](auto& m) { m["b"].Role = "follower"; }, true},
      {"selection", [](auto& m) { m["a"].Selected = "direct"; }, true},
      {"added", [&](auto& m) { m["c"] = ps("authority", "direct"); }, true},
      {"removed", [](auto& m) { m.erase("a"); }, true},
  };
  for (const auto& c : cases) {
    auto m = base_map;
    c.change(m);
    EXPECT_EQ(statusSignature(m) != statusSignature(base_map), c.differs) << c.name;
  }
}

// Calls reportStatus directly with chosen peers and events, without a Reconcile pass, so nothing
// but the test itself causes a report.
struct StatusFixture {
  Fixture f;
  std::shared_ptr<FullControl> control = f.full();
  std::unique_ptr<AgentImpl> a = f.make();
  node::LocalState st = registered();
  std::map<std::string, pathengine::PeerState> peers;
  StatusFixture() {
    pathengine::PeerState s;
    s.PeerID = "b";
    s.Role = "authority";
    s.Selected = "direct";
    s.Direct.Available = true;
    s.Direct.RTTMs = 12.5;
    s.Direct.LossPct = 33.3;
    s.Relay.Available = true;
    s.Relay.RTTMs = 40;
    s.Reason = "direct remains best";
    peers["b"] = s;
  }
  void report(std::vector<pathengine::PathEvent> events = {}) {
    a->reportStatus(control, peers, events, st);
  }
  void advance(int s) { f.clock->Advance(base::Duration::Seconds(s)); }
};

// The number goes into both the time and the peer ID, so a test can tell from the ID which events
// were kept and in what order.
pathengine::PathEvent event(int i) {
  pathengine::PathEvent e;
  e.Timestamp = base::Time::FromUnix(1714557600 + i, 0);
  e.PeerID = "p" + std::to_string(i);
  e.From = "direct";
  e.To = "relay";
  e.Reason = "r";
  return e;
}

// Timeline: sent at 0 s, held at 10 s, sent at 20 s for the changed selection, held at 79 s, sent
// at 80 s when 60 s have passed, and sent at 81 s because a switch is waiting.
TEST(StatusReportTest, FirstAlwaysThenOnChangeOrEverySixtySeconds) {
  StatusFixture s;
  s.report();
  ASSERT_EQ(s.control->reports.size(), 1u);
  const auto& r = s.control->reports[0];
  EXPECT_EQ(r.version, "1.6.0");
  EXPECT_EQ(r.os, "linux");
  ASSERT_EQ(r.peers.size(), 1u);
  EXPECT_EQ(r.peers[0].peer_id, "b");
  EXPECT_EQ(r.peers[0].direct_rtt_ms, 12.5);
  EXPECT_EQ(r.peers[0].direct_loss_pct, 33.3);
  EXPECT_TRUE(r.peers[0].direct_ok);
  EXPECT_EQ(r.peers[0].relay_rtt_ms, 40);
  EXPECT_TRUE(r.peers[0].last_switch_at.IsZero());
  EXPECT_TRUE(r.switches.empty());

  s.advance(10);
  s.peers["b"].Direct.RTTMs = 20;  // a measurement alone is no change
  s.report();
  EXPECT_EQ(s.control->reports.size(), 1u);
  s.advance(10);
  s.peers["b"].Selected = "relay";
  s.report();
  EXPECT_EQ(s.control->reports.size(), 2u);
  s.advance(59);
  s.report();
  EXPECT_EQ(s.control->reports.size(), 2u);
  s.advance(1);
  s.report();
  EXPECT_EQ(s.control->reports.size(), 3u);
  // Switches waiting always go out.
  s.advance(1);
  s.report({event(1)});
  ASSERT_EQ(s.control->reports.size(), 4u);
  EXPECT_EQ(s.control->reports[3].switches.size(), 1u);
  EXPECT_EQ(s.control->reports[3].switches[0].peer_id, "p1");
}

// The 300 failing reports leave p44 to p299 in the queue, as 300 - 256 = 44 are dropped from the
// front. The next report succeeds and carries them all.
TEST(StatusReportTest, QueueKeepsNewest256UntilSent) {
  StatusFixture s;
  // The payload needs a code other than 404, which would turn reporting off and clear the queue.
  s.control->status_err = base::Error::WithPayload(node::StatusError{500, "500", ""}, "control returned 500");
  for (int i = 0; i < 300; ++i) s.report({event(i)});
  s.control->status_err = {};
  s.report();
  const auto& last = s.control->reports.back();
  ASSERT_EQ(last.switches.size(), 256u);
  EXPECT_EQ(last.switches.front().peer_id, "p44");
  EXPECT_EQ(last.switches.back().peer_id, "p299");
  s.advance(1);
  s.report();
  // 300 failed attempts and one success; the fake records failed ones too.
  EXPECT_EQ(s.control->reports.size(), 301u);  // sent: the queue is empty, nothing changed
}

TEST(StatusReportTest, NotFoundStopsReportingForGood) {
  StatusFixture s;
  s.control->status_err = notFound();
  s.report({event(1)});
  s.control->status_err = {};
  // Well past the 60 s interval and with the error cleared, so the silence can come only from the
  // switch-off.
  s.advance(120);
  s.report({event(2)});
  EXPECT_EQ(s.control->reports.size(), 1u);
  EXPECT_EQ(s.f.lines->count("status: the control has no status API (404); not reporting"), 1);
}

// net1 covers the full path: the membership's name wins over the local one, this device comes
// first and its copy in the peer list is skipped. net2 has no prefix and so is left out, with a
// single log line over two calls.
TEST(NamesTest, SyncBuildsNetworksWithMembers) {
  Fixture f;
  auto control = f.full();
  auto names = std::make_shared<FakeNames>();
  f.deps = [&](Deps& d) { d.Names = names; };
  auto m1 = membership("net1", "100.80.0.1", "100.80.0.0/16");
  m1.node_name = "My Box";
  m1.dns_domain = "home.cwent.internal";
  control->memberships = {m1, membership("net2", "100.81.0.1", "")};
  // The networks must match the memberships above, or the cache would count as stale and the
  // second call would fetch again.
  auto st = registered({{"net1", "100.80.0.1"}, {"net2", "100.81.0.1"}});
  st.Name = "fallback";
  auto a = f.make();
  std::map<std::string, std::vector<model::Peer>> peers = {
      {"net1", {peer("b", "100.80.0.2", "K", ""), peer("node-a", "100.80.0.1", "K", "")}},
      {"net2", {peer("c", "100.81.0.3", "K", "")}}};
  // Two calls in a row: the memberships are fetched once, yet both calls hand over an update.
  a->syncNames(control, peers, nullptr, st);
  a->syncNames(control, peers, nullptr, st);
  ASSERT_EQ(names->updates.size(), 2u);
  ASSERT_EQ(names->updates[0].size(), 1u);
  const Network& n = names->updates[0][0];
  EXPECT_EQ(n.NetworkID, "net1");
  EXPECT_EQ(n.Interface, "cwt0");
  EXPECT_EQ(n.Domain, "home.cwent.internal");
  EXPECT_EQ(n.Prefix, P("100.80.0.0/16"));
  ASSERT_EQ(n.Members.size(), 2u);
  EXPECT_EQ(n.Members[0].NodeID, "node-a");
  EXPECT_EQ(n.Members[0].Name, "My Box");
  EXPECT_EQ(n.Members[1].NodeID, "b");
  EXPECT_EQ(control->membership_calls, 1);
  EXPECT_EQ(f.lines->count("names: the control gave no prefix for network net2; names need cwent-control 0.8"), 1);

  // The cache lives 60 s; an adapter map names the interface (empty when it lacks the network).
  f.clock->Advance(base::Duration::Seconds(60));
  std::map<std::string, std::string> ifaces = {{"net9", "x"}};
  m1.node_name.clear();
  control->memberships = {m1};
  // An empty peer list still yields this device as a member, and with the membership's name
  // cleared the local one is used.
  a->syncNames(control, {{"net1", {}}}, &ifaces, st);
  EXPECT_EQ(control->membership_calls, 2);
  EXPECT_EQ(names->updates[2][0].Interface, "");
  EXPECT_EQ(names->updates[2][0].Members[0].Name, "fallback");
}

// Two failed fetches give no update and one log line. Two empty answers give two empty updates,
// and since an empty cache is always refetched, the calls add up to four.
TEST(NamesTest, FetchFailureSkipsTheUpdateAndEmptyAnswersAskAgain) {
  Fixture f;
  auto control = f.full();
  auto names = std::make_shared<FakeNames>();
  f.deps = [&](Deps& d) { d.Names = names; };
  auto a = f.make();
  auto st = registered();
  control->memberships_err = base::Error::New("timeout");
  a->syncNames(control, {{"net1", {}}}, nullptr, st);
  a->syncNames(control, {{"net1", {}}}, nullptr, st);
  EXPECT_TRUE(names->updates.empty());
  EXPECT_EQ(f.lines->count("names: fetch memberships: timeout"), 1);
  control->memberships_err = {};
  a->syncNames(control, {{"net1", {}}}, nullptr, st);
  a->syncNames(control, {{"net1", {}}}, nullptr, st);
  EXPECT_EQ(control->membership_calls, 4);
  EXPECT_EQ(names->updates, (std::vector<std::vector<Network>>{{}, {}}));
}

}  // namespace
}  // namespace cwent::agent
