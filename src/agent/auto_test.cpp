#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_impl.h"
#include "agent/fakes_test.h"
#include "base/files.h"
#include "base/format.h"

namespace cwent::agent {
namespace {

using namespace fakes;

pathengine::Metrics healthy() { return pathengine::MetricsFromSamples({10, 11, 12}, 3); }

TEST(AutoEndpointTest, Classes) {
  struct Case {
    std::string ep;
    bool loopback, relay, roaming;
  } cases[] = {
      {"", false, false, true},
      {" Roaming ", false, false, true},
      {"relay:node-b", false, true, true},
      {"127.0.0.1:40001", true, true, true},
      {"127.9.9.9:1", true, true, true},
      {"[::1]:5", true, true, true},
      {"127.bogus", true, true, true},
      {"192.0.2.10:51820", false, false, false},
      {" 192.0.2.10:51820 ", false, false, false},
      {"[2001:db8::1]:51820", false, false, false},
      {"relay.example:3478", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackEndpoint(c.ep), c.loopback) << c.ep;
    EXPECT_EQ(isRelayEndpoint(c.ep), c.relay) << c.ep;
    EXPECT_EQ(IsRoamingPeerEndpoint(c.ep), c.roaming) << c.ep;
  }
  auto reached = relayMetrics(true, base::Duration::Microseconds(12345), "");
  EXPECT_TRUE(reached.Available);
  EXPECT_DOUBLE_EQ(reached.RTTMs, 12.345);
  EXPECT_EQ(reached.Score, 1e8);
  EXPECT_EQ(reached.Samples, 1);
  auto lost = relayMetrics(false, base::Duration(), "");
  EXPECT_EQ(lost.Error, "target relay session unavailable");
  EXPECT_EQ(lost.LossPct, 100);
  EXPECT_EQ(lost.Score, 1e9);
}

// An agent in the auto mode over the fakes, with its state directory.
struct AutoFixture {
  TempDir dir;
  Fixture f;
  std::shared_ptr<FullControl> control = f.full();
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<AgentImpl> a;
  node::LocalState st = registered();

  // engine: the userspace engine with a net check that publishes candidates.
  explicit AutoFixture(bool userspace = false, std::string advertise = "",
                       base::Duration every = base::Duration::Seconds(30)) {
    if (userspace) {
      engine = std::make_shared<FakeEngine>();
      f.dp = engine;
      f.deps = [](Deps& d) {
        d.Netcheck = [](const netcheck::Options&) -> base::Result<netcheck::Report> {
          netcheck::Report r;
          r.Candidates = {{"198.51.100.7:51821", "reflexive"}};
          r.NAT = "eim";
          return r;
        };
      };
    }
    f.config = [this, advertise, every](Config& c) {
      c.StateDir = dir.path;
      c.AdvertiseEndpoint = advertise;
      c.ProbeEvery = every;
    };
    a = f.make("auto", {}, true);
  }
  void pass() { ASSERT_FALSE(a->Reconcile()); }
  std::map<std::string, pathengine::PeerState> state() { return *pathengine::Load(dir.path); }
  std::vector<dataplane::PeerConfig> last() { return f.dp->reconciles.back(); }
  std::string events() {
    auto got = base::ReadFileNoFollow(dir.path + "/path-events.jsonl");
    return got.ok() ? *got : std::string();
  }
  void advance(int s) { f.clock->Advance(base::Duration::Seconds(s)); }
};

TEST(AutoRoleTest, PunchAuthorityRulesInOrder) {
  struct Case {
    std::string name;
    bool userspace;
    std::string advertise, peer_id, peer_ep;
    bool candidates, want;
  } cases[] = {
      {"all hold", true, "", "node-b", "", true, true},
      {"roaming text", true, " ROAMING ", "node-b", "relay:node-b", true, true},
      {"peer static", true, "", "node-b", "192.0.2.1:1", true, false},
      {"no candidates", true, "", "node-b", "", false, false},
      {"own static", true, "198.51.100.1:51821", "node-b", "", true, false},
      {"kernel", false, "", "node-b", "", true, false},
      {"peer sorts first", true, "", "node-0", "", true, false},
      {"same id", true, "", "node-a", "", true, false},
  };
  for (const auto& c : cases) {
    AutoFixture t(c.userspace, c.advertise);
    auto p = peer(c.peer_id, "100.80.0.2", "KB=", c.peer_ep);
    if (c.candidates) p.candidates = {{"203.0.113.5:51820", "reflexive"}};
    EXPECT_EQ(t.a->punchAuthority(t.st, p), c.want) << c.name;
  }
  // A device without a node ID never holds it.
  AutoFixture t(true);
  node::LocalState nameless = t.st;
  nameless.NodeID.clear();
  auto p = peer("node-b", "100.80.0.2", "KB=", "");
  p.candidates = {{"203.0.113.5:51820", "reflexive"}};
  EXPECT_FALSE(t.a->punchAuthority(nameless, p));
}

TEST(AutoLeadTest, StaticPeerFailsOverAtOnceAndRecoversAfterHoldDown) {
  AutoFixture t;
  t.control->peers = {peer("b", "100.80.0.2", "KB=", " 192.0.2.10:51820 ")};
  // The first burst gets no answer (the tunnel is not up yet); the relay answers.
  t.pass();
  auto s = t.state().at("b");
  EXPECT_EQ(s.Role, "authority");
  EXPECT_EQ(s.DirectEndpoint, "192.0.2.10:51820");
  EXPECT_EQ(s.RelayEndpoint, "127.0.0.1:41");
  EXPECT_EQ(s.Selected, "relay");
  EXPECT_EQ(s.Reason, "current path unavailable; failover");
  EXPECT_EQ(t.last(), (std::vector<dataplane::PeerConfig>{{"KB=", "100.80.0.2", "127.0.0.1:41", "b", {}, {}}}));
  EXPECT_TRUE(t.a->liveTargets().empty());
  // Leaving the preset of a first sight is no switch.
  EXPECT_EQ(t.events(), "");
  ASSERT_EQ(t.control->reports.size(), 1u);
  EXPECT_TRUE(t.control->reports[0].switches.empty());

  // 30 s later: a full probe, but the last switch is within the hold-down.
  t.f.icmp["100.80.0.2"] = healthy();
  t.advance(30);
  t.pass();
  EXPECT_EQ(t.state().at("b").Direct.Error, "direct recovery hold-down");
  EXPECT_EQ(t.state().at("b").Selected, "relay");
  // After the hold-down: three in-band trials switch back to direct.
  for (int i = 0; i < 3; ++i) {
    t.advance(30);
    t.pass();
  }
  s = t.state().at("b");
  EXPECT_EQ(s.Selected, "direct");
  EXPECT_EQ(s.Reason, "recovered relay -> direct after 3 consecutive direct trials");
  EXPECT_EQ(t.f.dp->set_endpoints.size(), 3u);
  EXPECT_EQ(t.f.sleeps, std::vector<base::Duration>(3, base::Duration::Milliseconds(250)));
  EXPECT_EQ(t.last()[0].Endpoint, "192.0.2.10:51820");
  // The recovery is an event, appended and reported.
  EXPECT_NE(t.events().find("\"from\":\"relay\",\"to\":\"direct\""), std::string::npos);
  EXPECT_EQ(t.control->reports.back().switches.size(), 1u);
  EXPECT_EQ(t.control->reports.back().switches[0].to, "direct");
  ASSERT_EQ(t.a->liveTargets().size(), 1u);
  EXPECT_EQ(t.a->liveTargets()[0].endpoint, "192.0.2.10:51820");
}

TEST(AutoLeadTest, FastCheckKeepsSmallLossAndFailsOverOnLargeLoss) {
  AutoFixture t;
  t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
  t.f.icmp["100.80.0.2"] = healthy();
  t.pass();
  ASSERT_EQ(t.state().at("b").Selected, "direct");
  t.f.icmp_calls.clear();
  t.f.relay->probed.clear();
  // 1 of 3 lost: the fast check records nothing and asks the relay nothing.
  t.f.icmp["100.80.0.2"] = pathengine::MetricsFromSamples({10, 11}, 3);
  t.advance(10);
  t.pass();
  EXPECT_EQ(t.f.icmp_calls, std::vector<std::string>{"burst 100.80.0.2"});
  EXPECT_TRUE(t.f.relay->probed.empty());
  EXPECT_EQ(t.state().at("b").Selected, "direct");
  // 2 of 3 lost while the relay answers: failover at once.
  t.f.icmp["100.80.0.2"] = pathengine::MetricsFromSamples({10}, 3);
  t.advance(10);
  t.pass();
  auto s = t.state().at("b");
  EXPECT_EQ(s.Selected, "relay");
  EXPECT_EQ(s.Reason, "current path unavailable; failover");
  EXPECT_EQ(s.Direct.Error, "fast direct health degraded: loss 66.7%");
  EXPECT_EQ(t.f.lines->count("fast-path peer=b-name address=100.80.0.2 direct={loss=66.7 "), 1);
}

// With the userspace engine a tunnel burst that fails is checked against
// the direct endpoint's disco answer before the path fails over: a tunnel
// whose first handshake is still under way is no failed path.
TEST(AutoLeadTest, FastCheckAsksDiscoBeforeFailingOver) {
  struct Case {
    std::string name;
    bool measured;
    pathengine::Metrics disco;
    std::string selected;
  } cases[] = {
      {"disco answers", true, healthy(), "direct"},
      {"disco loses 2 of 3", true, pathengine::MetricsFromSamples({10}, 3), "relay"},
      {"disco silent", true, pathengine::UnavailableMetrics("disco direct probe: no replies"), "relay"},
      {"no disco possible", false, {}, "relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoFixture t(true);
    t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
    t.engine->endpoints["KB="] = "192.0.2.10:51820";
    t.f.icmp["100.80.0.2"] = healthy();
    t.pass();
    ASSERT_EQ(t.state().at("b").Selected, "direct");
    t.f.icmp.clear();  // the tunnel stops answering
    t.engine->direct["b"] = {c.disco, c.measured};
    t.advance(10);
    t.pass();
    auto s = t.state().at("b");
    EXPECT_EQ(s.Selected, c.selected);
    EXPECT_EQ(t.last()[0].Endpoint, c.selected == "direct" ? "192.0.2.10:51820" : "127.0.0.1:41");
    EXPECT_EQ(t.f.lines->count("fast-path peer=b-name address=100.80.0.2: the tunnel lost 100.0% but "
                               "192.0.2.10:51820 answers disco (loss=0.0); direct kept"),
              c.selected == "direct" ? 1 : 0);
    EXPECT_EQ(t.events().empty(), c.selected == "direct");
  }
}

TEST(AutoLeadTest, FirstProbesAreBudgetedOnePoolRoundPerPass) {
  AutoFixture t;
  const int kPeers = static_cast<int>(kMeasureWidth) + 2;
  for (int i = 0; i < kPeers; ++i) {
    t.control->peers.push_back(peer(base::Sprintf("p%02d", i), "100.80.0." + std::to_string(10 + i),
                                    "K" + std::to_string(i), "192.0.2." + std::to_string(10 + i) + ":51820"));
  }
  t.pass();
  EXPECT_EQ(t.f.relay->probed.size(), kMeasureWidth);
  EXPECT_TRUE(t.f.lines->has("path: 2 first probes deferred to the next reconcile (8 per reconcile)"));
  auto s = t.state();
  EXPECT_TRUE(s.at("p08").UpdatedAt.IsZero());
  EXPECT_FALSE(s.at("p07").UpdatedAt.IsZero());
  EXPECT_EQ(s.at("p08").Selected, "direct");  // the preset, used for the configuration
  EXPECT_EQ(t.last()[8].Endpoint, "192.0.2.18:51820");
  t.advance(1);
  t.pass();
  EXPECT_EQ(t.f.relay->probed.size(), kMeasureWidth + 2);
  EXPECT_FALSE(t.state().at("p09").UpdatedAt.IsZero());
  EXPECT_EQ(t.f.lines->count("path: "), 1);
}

// ICMP probes that each wait until the test lets them go, in the order the
// test chooses; it sees which are in flight at once.
struct HeldProbes {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> in_flight, released;
  size_t most = 0;
  bool open_all = false;

  void hold(const base::Context& ctx, const std::string& addr) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    in_flight.insert(addr);
    most = std::max(most, in_flight.size());
    cv.notify_all();
    cv.wait(lk, [&] { return open_all || released.count(addr) || ctx.Done(); });
    in_flight.erase(addr);
    cv.notify_all();
  }
  // Waits (generously) until exactly these are in flight.
  bool await(const std::set<std::string>& want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return in_flight == want; });
  }
  void release(const std::string& addr) {
    std::lock_guard lk(mu);
    released.insert(addr);
    cv.notify_all();
  }
  void openAll() {
    std::lock_guard lk(mu);
    open_all = true;
    cv.notify_all();
  }
};

// The direct peers' fast checks of one pass run side by side, never more
// than the pool's width at a time, and finish in reverse: their decisions
// still take effect in the peers' order (log lines, events, configurations).
TEST(AutoPoolTest, MeasurementsOverlapBoundedAndApplyInThePeersOrder) {
  AutoFixture t;
  const size_t kPeers = 2 * kMeasureWidth + 3;
  std::map<std::string, pathengine::PeerState> saved;
  std::vector<std::string> addrs;
  for (size_t i = 0; i < kPeers; ++i) {
    const std::string id = base::Sprintf("p%02d", i);
    const std::string addr = base::Sprintf("100.80.0.%d", 10 + i);
    const std::string ep = base::Sprintf("192.0.2.%d:51820", 10 + i);
    t.control->peers.push_back(peer(id, addr, "K" + id, ep));
    addrs.push_back(addr);
    pathengine::PeerState s;
    s.PeerID = id;
    s.Name = id + "-name";
    s.Address = addr;
    s.Role = "authority";
    s.Selected = "direct";
    s.DirectEndpoint = ep;
    s.UpdatedAt = t.f.clock->Now();
    saved[id] = s;
    // Every third peer's burst goes unanswered: it fails over to the relay.
    if (i % 3 != 0) t.f.icmp[addr] = healthy();
  }
  ASSERT_FALSE(pathengine::Save(t.dir.path, saved));
  t.advance(10);  // fast checks: one burst per peer, no full probe

  HeldProbes held;
  t.f.on_icmp = [&](const base::Context& ctx, const std::string& addr) { held.hold(ctx, addr); };
  base::Error err;
  std::thread pass([&] { err = t.a->Reconcile(); });
  for (size_t first = 0; first < kPeers; first += kMeasureWidth) {
    const size_t end = std::min(kPeers, first + kMeasureWidth);
    // The pool takes the peers in order, a full round at a time here, as
    // every one of them waits.
    std::set<std::string> want(addrs.begin() + first, addrs.begin() + end);
    if (!held.await(want)) {
      ADD_FAILURE() << "round from " << first << ": not exactly its peers in flight";
      break;
    }
    for (size_t i = end; i-- > first;) held.release(addrs[i]);
  }
  held.openAll();
  pass.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(held.most, kMeasureWidth);

  std::vector<std::string> fast, failed_over;
  for (const auto& l : t.f.lines->get()) {
    if (l.rfind("fast-path peer=", 0) == 0) fast.push_back(l.substr(15, 3));
  }
  std::vector<dataplane::PeerConfig> configs = t.last();
  ASSERT_EQ(configs.size(), kPeers);
  auto state = t.state();
  std::vector<std::string> want_fast;
  for (size_t i = 0; i < kPeers; ++i) {
    const std::string id = base::Sprintf("p%02d", i);
    EXPECT_EQ(configs[i].PeerID, id);
    EXPECT_EQ(state.at(id).Selected, i % 3 == 0 ? "relay" : "direct") << id;
    EXPECT_EQ(configs[i].Endpoint, i % 3 == 0 ? state.at(id).RelayEndpoint : state.at(id).DirectEndpoint) << id;
    if (i % 3 == 0) want_fast.push_back(id);
  }
  // Only the failing checks log, in the peers' order, and so are their events.
  EXPECT_EQ(fast, want_fast);
  std::string events = t.events();
  std::vector<std::string> event_peers;
  for (size_t at = 0; (at = events.find("\"peer_id\":\"", at)) != std::string::npos; at += 11) {
    event_peers.push_back(events.substr(at + 11, 3));
  }
  EXPECT_EQ(event_peers, want_fast);
}

TEST(AutoLeadTest, HolePunchFirstWinSwitchesAndMissingCandidatesRetry) {
  AutoFixture t(true);
  auto b = peer("node-b", "100.80.0.2", "KB=", "");
  b.candidates = {{"203.0.113.5:51820", "reflexive"}};
  b.endpoints_version = 4;
  t.control->peers = {b};
  // The peer does not speak disco yet: a follow-up and a punch every pass.
  t.pass();
  EXPECT_EQ(t.state().at("node-b").Role, "authority");
  EXPECT_EQ(t.state().at("node-b").Selected, "relay");
  EXPECT_EQ(t.state().at("node-b").Direct.Error, "peer not ready for punching (no disco via relay)");
  EXPECT_TRUE(t.a->soon());
  t.advance(1);
  t.pass();
  EXPECT_EQ(t.engine->punched.size(), 2u);
  // It answers: one winning punch is enough for the first switch.
  dataplane::CandidateProbeResult hit;
  hit.endpoint = "203.0.113.5:51820";
  hit.metrics = healthy();
  hit.measured = true;
  t.engine->punch["node-b"] = hit;
  t.advance(1);
  t.pass();
  auto s = t.state().at("node-b");
  EXPECT_EQ(s.Selected, "direct");
  EXPECT_EQ(s.Reason, "direct established by hole punching");
  EXPECT_EQ(s.DirectEndpoint, "203.0.113.5:51820");
  EXPECT_EQ(t.last()[0].Endpoint, "203.0.113.5:51820");
  // No candidate change: no refresh. A new peer version: a refresh that keeps direct.
  t.engine->endpoints["KB="] = "203.0.113.5:51820";
  size_t punches = t.engine->punched.size();
  t.f.icmp["100.80.0.2"] = healthy();
  t.advance(1);
  t.pass();
  EXPECT_EQ(t.engine->punched.size(), punches);
  t.control->peers[0].endpoints_version = 5;
  hit.endpoint = "203.0.113.5:40000";
  t.engine->punch["node-b"] = hit;
  t.advance(1);
  t.pass();
  EXPECT_EQ(t.engine->punched.size(), punches + 1);
  EXPECT_TRUE(t.f.lines->has("path peer=node-b-name direct endpoint refreshed 203.0.113.5:51820 -> "
                             "203.0.113.5:40000 rtt=11.0 (candidates changed; still direct)"));
  EXPECT_EQ(t.state().at("node-b").DirectEndpoint, "203.0.113.5:40000");
}

// A pass's punches and candidate refreshes go to the engine in batches, one
// per worker and none larger than sixteen peers, each peer once; each result
// decides its own peer alone, and the lines keep the peers' order.
TEST(AutoPoolTest, PunchesGoInBatchesAndEachResultLandsOnItsPeer) {
  AutoFixture t(true);
  const size_t kPeers = 3 * kMeasureWidth + 5;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kPeers; ++i) {
    const std::string id = base::Sprintf("node-p%02d", i);
    auto p = peer(id, base::Sprintf("100.80.0.%d", 10 + i), "K" + id, "");
    p.candidates = {{base::Sprintf("203.0.113.%d:51820", 10 + i), "reflexive"}};
    t.control->peers.push_back(p);
    ids.push_back(id);
    // Every third peer's punch finds its candidate.
    if (i % 3 == 0) {
      dataplane::CandidateProbeResult hit;
      hit.endpoint = base::Sprintf("203.0.113.%d:51820", 10 + i);
      hit.metrics = healthy();
      hit.measured = true;
      t.engine->punch[id] = hit;
      t.f.icmp[p.address] = healthy();
    }
  }
  // First probes come a pool's width per pass; then every peer is due at once.
  for (size_t pass = 0; pass * kMeasureWidth < kPeers; ++pass) {
    t.pass();
    t.advance(1);
  }
  t.engine->punch_batches.clear();
  t.engine->punched.clear();
  t.f.lines->clear();
  // The direct ones publish new candidates: their refreshes go with the
  // punches; the first one's fails, so its full probe follows.
  for (size_t i = 0; i < kPeers; i += 3) t.control->peers[i].endpoints_version = 7;
  t.engine->punch[ids[0]].measured = false;
  t.advance(60);
  t.pass();

  std::multiset<std::string> batched;
  for (const auto& b : t.engine->punch_batches) {
    EXPECT_LE(b.size(), 16u);
    batched.insert(b.begin(), b.end());
  }
  EXPECT_EQ(t.engine->punch_batches.size(), kMeasureWidth);
  // Every peer once: the relayed ones punched, the direct ones refreshed.
  EXPECT_EQ(batched, std::multiset<std::string>(ids.begin(), ids.end()));
  auto state = t.state();
  std::vector<std::string> logged;
  for (const auto& l : t.f.lines->get()) {
    if (l.rfind("path peer=", 0) == 0) logged.push_back(l.substr(10, 8));
  }
  std::vector<std::string> want_logged = ids;
  want_logged.insert(want_logged.begin(), ids[0]);  // its failed refresh, then its full probe
  EXPECT_EQ(logged, want_logged);
  EXPECT_TRUE(t.f.lines->has("path peer=node-p03-name direct path re-verified after candidate change (endpoint "
                             "203.0.113.13:51820 unchanged) rtt=11.0"));
  for (size_t i = 0; i < kPeers; ++i) {
    EXPECT_EQ(state.at(ids[i]).Selected, i % 3 == 0 ? "direct" : "relay") << ids[i];
    if (i % 3 == 0) {
      EXPECT_EQ(state.at(ids[i]).DirectEndpoint, t.engine->punch[ids[i]].endpoint) << ids[i];
    } else {
      EXPECT_EQ(state.at(ids[i]).Direct.Error, "peer not ready for punching (no disco via relay)") << ids[i];
    }
  }
}

TEST(AutoLeadTest, WithoutOwnCandidatesThePunchWaits) {
  AutoFixture t(true);
  t.f.deps = [](Deps& d) {
    d.Netcheck = [](const netcheck::Options&) -> base::Result<netcheck::Report> {
      return base::Error::New("no reflector answered");
    };
  };
  t.a = t.f.make("auto", {}, true);
  auto b = peer("node-b", "100.80.0.2", "KB=", "");
  b.candidates = {{"203.0.113.5:51820", "reflexive"}};
  t.control->peers = {b};
  t.pass();
  EXPECT_EQ(t.state().at("node-b").Direct.Error, "own candidates not discovered yet");
  EXPECT_TRUE(t.a->soon());
  EXPECT_TRUE(t.engine->punched.empty());
}

TEST(AutoLeadTest, UserspaceWaitsForThePeerInTheDevice) {
  AutoFixture t(true);
  t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
  t.pass();
  EXPECT_TRUE(t.f.icmp_calls.empty());
  EXPECT_TRUE(t.a->soon());
  EXPECT_EQ(t.f.lines->count("path peer=b-name: not in the WireGuard device yet; measuring Direct after this "
                             "reconcile adds it"),
            1);
  t.f.icmp["100.80.0.2"] = healthy();
  t.pass();
  EXPECT_EQ(t.f.icmp_calls, std::vector<std::string>{"burst 100.80.0.2"});
  EXPECT_EQ(t.state().at("b").Selected, "direct");
}

TEST(AutoLeadTest, OutOfBandProbeReplacesTheInBandTrial) {
  AutoFixture t(true);
  t.control->peers = {peer("a-peer", "100.80.0.2", "KB=", "192.0.2.10:51820")};
  t.engine->endpoints["KB="] = "127.0.0.1:41";
  dataplane::ProbeResult oob;
  oob.metrics = healthy();
  oob.measured = true;
  t.engine->direct["a-peer"] = oob;
  t.pass();  // fails over: no ICMP answer
  ASSERT_EQ(t.state().at("a-peer").Selected, "relay");
  // The first full probe falls in the hold-down; three out-of-band wins follow.
  for (int i = 0; i < 4; ++i) {
    t.advance(30);
    t.pass();
  }
  EXPECT_EQ(t.state().at("a-peer").Selected, "direct");
  EXPECT_TRUE(t.engine->set_endpoints.empty());
}

TEST(AutoFollowTest, MirrorsTheDeviceEndpointAndRecordsItsSwitches) {
  AutoFixture t(false, "192.0.2.5:51820");  // a static device: the peer leads it
  t.control->peers = {peer("b", "100.80.0.2", "KB=", "roaming")};
  t.f.dp->endpoints["KB="] = "relay:b";
  t.pass();
  auto s = t.state().at("b");
  EXPECT_EQ(s.Role, "follower");
  EXPECT_EQ(s.Selected, "relay");
  EXPECT_EQ(s.Direct.Error, "roaming follower; remote peer currently using relay");
  EXPECT_EQ(s.Reason, "roaming follower; remote peer controls path");
  EXPECT_EQ(t.last(), (std::vector<dataplane::PeerConfig>{{"KB=", "100.80.0.2", "127.0.0.1:41", "b", {}, {}}}));
  EXPECT_EQ(t.f.relay->probed.size(), 1u);
  t.f.dp->endpoints["KB="] = "198.51.100.3:41641";
  t.advance(10);
  t.pass();
  s = t.state().at("b");
  EXPECT_EQ(s.Selected, "direct");
  EXPECT_TRUE(s.Direct.Available);
  EXPECT_EQ(s.DirectEndpoint, "198.51.100.3:41641");
  // The device keeps the endpoint the leader's packets came from.
  EXPECT_EQ(t.last(), (std::vector<dataplane::PeerConfig>{{"KB=", "100.80.0.2", "", "b", {}, {}}}));
  EXPECT_EQ(t.f.relay->probed.size(), 1u);  // the relay is probed every 30 s only
  EXPECT_EQ(t.events(),
            "{\"timestamp\":\"2024-05-01T10:00:10Z\",\"peer_id\":\"b\",\"name\":\"b-name\",\"role\":\"follower\","
            "\"from\":\"relay\",\"to\":\"direct\",\"reason\":\"roaming follower; remote peer controls path\"}\n");
  t.advance(20);
  t.pass();
  EXPECT_EQ(t.f.relay->probed.size(), 2u);
}

TEST(AutoFollowTest, WithoutADirectEndpointTheFollowerUsesTheRelay) {
  const std::string kProxy = "127.0.0.1:46";  // the fake relay's proxy for "node-b"
  struct Case {
    std::string name;
    std::string advertise;   // this device's
    std::string peer_id;
    std::string device_ep;   // the device's endpoint for the peer
    std::string selected, endpoint, reason, direct_error;
  } cases[] = {
      {"neither can lead", "", "node-b", "", "relay", kProxy,
       "neither side can lead (both roaming, no punch authority); using relay",
       "no side can lead; direct path not tried"},
      {"neither can lead, on the relay already", "roaming", "node-b", kProxy, "relay", kProxy,
       "neither side can lead (both roaming, no punch authority); using relay",
       "no side can lead; direct path not tried"},
      // No endpoint: the dataplane's learned one or its handshake request.
      {"the peer leads, nothing from it yet", "192.0.2.5:51820", "node-b", "", "relay", "",
       "roaming follower; using relay until the leading peer finds a direct path",
       "roaming follower; no direct endpoint from the leading peer yet"},
      {"the peer leads on the relay", "192.0.2.5:51820", "node-b", kProxy, "relay", kProxy,
       "roaming follower; remote peer controls path", "roaming follower; remote peer currently using relay"},
      {"the peer leads over a direct path", "192.0.2.5:51820", "node-b", "198.51.100.3:41641", "direct", "",
       "roaming follower; remote peer controls path", "roaming follower; observed authenticated direct endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoFixture t(false, c.advertise);
    t.control->peers = {peer(c.peer_id, "100.80.0.2", "KB=", "")};
    if (!c.device_ep.empty()) t.f.dp->endpoints["KB="] = c.device_ep;
    t.pass();
    auto s = t.state().at(c.peer_id);
    EXPECT_EQ(s.Role, "follower");
    EXPECT_EQ(s.Selected, c.selected);
    EXPECT_EQ(s.Best, c.selected);
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.Direct.Error, c.direct_error);
    EXPECT_EQ(s.RelayEndpoint, kProxy);
    ASSERT_EQ(t.last().size(), 1u);
    EXPECT_EQ(t.last()[0].Endpoint, c.endpoint);
    // The status report carries the same.
    ASSERT_FALSE(t.control->reports.empty());
    ASSERT_EQ(t.control->reports.back().peers.size(), 1u);
    EXPECT_EQ(t.control->reports.back().peers[0].selected, c.selected);
    EXPECT_EQ(t.control->reports.back().peers[0].reason, c.reason);
  }
}

// The leader's direct packets move the device while the pass still probes:
// the relay read at the start of the pass must not be written over them.
TEST(AutoFollowTest, ADeviceThatLeftTheRelayDuringThePassIsNotPutBack) {
  const std::string kProxy = "127.0.0.1:46";
  struct Case {
    std::string name, advertise, moved_to;
    std::string endpoint, selected;
  } cases[] = {
      {"the peer leads, moved direct", "192.0.2.5:51820", "198.51.100.3:41641", "", "direct"},
      {"the peer leads, still on the relay", "192.0.2.5:51820", kProxy, kProxy, "relay"},
      {"neither can lead, moved direct", "", "198.51.100.3:41641", "", "direct"},
      {"neither can lead, still on the relay", "", kProxy, kProxy, "relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoFixture t(false, c.advertise);
    t.control->peers = {peer("node-b", "100.80.0.2", "KB=", "")};
    t.f.dp->endpoints["KB="] = kProxy;
    t.pass();  // settled on the relay
    ASSERT_EQ(t.last()[0].Endpoint, kProxy);
    t.advance(30);
    t.f.relay->on_probe = [&](const std::string&) { t.f.dp->endpoints["KB="] = c.moved_to; };
    t.pass();
    EXPECT_EQ(t.last()[0].Endpoint, c.endpoint);
    auto s = t.state().at("node-b");
    EXPECT_EQ(s.Selected, c.selected);
    EXPECT_EQ(s.Best, c.selected);
    std::string events = t.events();
    if (c.selected == "direct") {
      EXPECT_EQ(s.DirectEndpoint, c.moved_to);
      EXPECT_EQ(s.Reason, "roaming follower; remote peer controls path");
      EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
      EXPECT_NE(events.find("\"from\":\"relay\",\"to\":\"direct\""), std::string::npos) << events;
    } else {
      EXPECT_EQ(events, "");
    }
  }
}

// A time sync moves the wall clock between passes, with the node running or
// stopped (the saved times then lie in the future): the probe interval and
// the hold-down keep their pace, and the file still shows wall times.
struct ClockStep {
  std::string name;
  int step_s;
  bool restart;
} const kClockSteps[] = {
    {"no step", 0, false},
    {"set back 10 min", -600, false},
    {"set forward 10 min", 600, false},
    {"set back 10 min while stopped", -600, true},
};

// A restarted node runs its first pass at once, over the saved file.
void stepClock(AutoFixture& t, const ClockStep& c) {
  t.f.clock->Step(base::Duration::Seconds(c.step_s));
  if (!c.restart) return;
  t.a = t.f.make("auto", {}, true);
  t.pass();
}

TEST(AutoClockTest, ProbeIntervalKeepsItsPaceAcrossWallClockSteps) {
  for (const auto& c : kClockSteps) {
    SCOPED_TRACE(c.name);
    AutoFixture t;
    t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
    t.f.icmp["100.80.0.2"] = healthy();
    t.pass();  // the first full probe
    ASSERT_EQ(t.f.relay->probed.size(), 1u);
    stepClock(t, c);
    ASSERT_EQ(t.f.relay->probed.size(), 1u);
    const size_t bursts = t.f.icmp_calls.size();
    // A pass every 10 s: fast checks between full probes (the only relay
    // probes) every 30 s.
    std::vector<size_t> full;
    for (int i = 0; i < 6; ++i) {
      t.advance(10);
      t.pass();
      full.push_back(t.f.relay->probed.size());
      EXPECT_EQ(t.f.icmp_calls.size(), bursts + i + 1);  // one burst every pass
    }
    EXPECT_EQ(full, (std::vector<size_t>{1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(t.state().at("b").UpdatedAt, t.f.clock->Now());
  }
}

// Passes come one sync interval apart, give or take their own timing: a
// pass a little before the probe interval is up still gives the full probe
// (within a tenth of the interval, at most 1 s), one earlier than that leaves
// it to the next pass.
TEST(AutoClockTest, FullProbeDueWithinASmallToleranceOfItsInterval) {
  struct Case {
    int every_s;
    int64_t gap_ms;              // between passes
    std::vector<size_t> full;    // full probes (the only relay probes) so far, after each pass
  } cases[] = {
      {10, 9995, {2, 3, 4, 5}},   // a few ms early: every pass
      {10, 10000, {2, 3, 4, 5}},
      {10, 9000, {2, 3, 4, 5}},   // 1 s early: the edge
      {10, 8900, {1, 2, 2, 3}},
      {30, 29000, {2, 3, 4, 5}},  // 1 s, not a tenth
      {30, 28900, {1, 2, 2, 3}},
      {5, 4500, {2, 3, 4, 5}},    // a tenth, under 1 s
      {5, 4400, {1, 2, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("every %ds, passes %dms apart", c.every_s, c.gap_ms));
    AutoFixture t(false, "", base::Duration::Seconds(c.every_s));
    t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
    t.f.icmp["100.80.0.2"] = healthy();
    t.pass();  // the first full probe
    ASSERT_EQ(t.f.relay->probed.size(), 1u);
    std::vector<size_t> full;
    for (int i = 0; i < 4; ++i) {
      t.f.clock->Advance(base::Duration::Milliseconds(c.gap_ms));
      t.pass();
      full.push_back(t.f.relay->probed.size());
    }
    EXPECT_EQ(full, c.full);
  }
}

// The machine sleeps 10 minutes: its measurements are that much older when
// it wakes (the peers and paths changed on meanwhile), so the next pass
// probes in full; the hold-down, an interval, goes on where it stood.
TEST(AutoClockTest, ASleepAgesTheMeasurementsButNotTheHoldDown) {
  AutoFixture t;
  t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
  t.pass();  // no answer through the tunnel: failover to the relay
  ASSERT_EQ(t.state().at("b").Selected, "relay");
  ASSERT_EQ(t.f.relay->probed.size(), 1u);
  t.f.icmp["100.80.0.2"] = healthy();
  t.advance(10);
  t.pass();
  EXPECT_EQ(t.f.relay->probed.size(), 1u);  // not due yet
  t.f.clock->Suspend(base::Duration::Minutes(10));
  t.pass();
  EXPECT_EQ(t.f.relay->probed.size(), 2u);
  auto s = t.state().at("b");
  EXPECT_EQ(s.Direct.Error, "direct recovery hold-down");
  EXPECT_EQ(s.Selected, "relay");
  EXPECT_EQ(s.UpdatedAt, t.f.clock->Now());
}

TEST(AutoClockTest, HoldDownKeepsItsPaceAcrossWallClockSteps) {
  for (const auto& c : kClockSteps) {
    SCOPED_TRACE(c.name);
    AutoFixture t;
    t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
    t.pass();  // no answer through the tunnel: failover to the relay
    ASSERT_EQ(t.state().at("b").Selected, "relay");
    t.f.icmp["100.80.0.2"] = healthy();
    stepClock(t, c);
    // A full probe every 30 s; the 60 s hold-down holds the first one only.
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
      t.advance(30);
      t.pass();
      auto s = t.state().at("b");
      seen.push_back(s.Direct.Error.empty() ? s.Reason : s.Direct.Error);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"direct recovery hold-down", "direct recovery trial 1/3",
                                              "direct recovery trial 2/3",
                                              "recovered relay -> direct after 3 consecutive direct trials"}));
    auto s = t.state().at("b");
    EXPECT_EQ(s.Selected, "direct");
    EXPECT_EQ(s.LastSwitchAt, t.f.clock->Now());
    EXPECT_NE(t.events().find("\"timestamp\":\"" + t.f.clock->Now().FormatRFC3339Nano() + "\""),
              std::string::npos);
  }
}

// The node's stop comes while a pass that leads many peers waits on their
// probes: the probes in flight (a full round of the pool) end, no further
// one starts, nothing of the pass is saved, and Run returns the
// cancellation long before the probes' own waits would have ended.
TEST(AutoStopTest, AStopEndsThePassAtTheProbeInFlight) {
  const base::Duration kBlock = base::Duration::Seconds(20);  // each probe's own wait
  const int kPeers = static_cast<int>(kMeasureWidth) + 4;
  for (bool userspace : {true, false}) {
    SCOPED_TRACE(userspace ? "punches (userspace)" : "bursts (kernel)");
    AutoFixture t(userspace);
    std::map<std::string, pathengine::PeerState> saved;
    for (int i = 0; i < kPeers; ++i) {
      const std::string id = base::Sprintf("node-p%02d", i);
      const std::string addr = base::Sprintf("100.80.0.%d", 10 + i);
      const std::string ep = base::Sprintf("192.0.2.%d:51820", 10 + i);
      model::Peer p = peer(id, addr, "K" + id, userspace ? "" : ep);
      if (userspace) p.candidates = {{base::Sprintf("203.0.113.%d:51820", 10 + i), "reflexive"}};
      t.control->peers.push_back(p);
      // Led peers measured just now: the userspace ones retry their punch
      // every pass, the kernel ones get their fast check.
      pathengine::PeerState s;
      s.PeerID = id;
      s.Name = p.name;
      s.Address = addr;
      s.Role = "authority";
      s.Selected = userspace ? "relay" : "direct";
      if (userspace) s.Direct.Error = "peer not ready for punching (no disco via relay)";
      if (!userspace) s.DirectEndpoint = ep;
      s.UpdatedAt = t.f.clock->Now();
      saved[id] = s;
    }
    ASSERT_FALSE(pathengine::Save(t.dir.path, saved));
    const auto before = base::ReadFileNoFollow(t.dir.path + "/path-state.json");
    ASSERT_TRUE(before.ok());
    std::atomic<int>& started = userspace ? t.engine->probes_blocked : t.f.icmp_blocked;
    (userspace ? t.engine->probe_block : t.f.icmp_block) = kBlock;

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err;
    std::atomic<bool> ended{false};
    const base::Monotonic start = base::Monotonic::Now();
    std::thread loop([&, ctx = ctx] {
      err = t.a->Run(ctx, base::Duration::Seconds(10));
      ended = true;
    });
    const int kRound = static_cast<int>(kMeasureWidth);
    while (started.load() < kRound && !ended && base::Monotonic::Now().Since(start) < base::Duration::Seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(started.load(), kRound);
    cancel();
    loop.join();
    EXPECT_TRUE(err.Is(base::kErrCanceled)) << err.message();
    EXPECT_EQ(started.load(), kRound);  // nothing started after the stop
    // Bounded against one probe's own wait; two rounds would take twice as long.
    EXPECT_LT(base::Monotonic::Now().Since(start), kBlock);
    EXPECT_TRUE(*base::ReadFileNoFollow(t.dir.path + "/path-state.json") == *before) << "the pass saved its state";
    EXPECT_EQ(t.f.lines->count("reconcile failed"), 0);
  }
}

TEST(AutoStateTest, GonePeersAreForgottenAndKeylessPeersKept) {
  AutoFixture t;
  t.f.icmp["100.80.0.2"] = healthy();
  t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820"),
                      peer("c", "100.80.0.3", "KC=", "192.0.2.11:51820")};
  t.pass();
  t.control->peers[1].wireguard_public_key.clear();
  t.pass();
  EXPECT_EQ(t.state().size(), 2u);
  EXPECT_EQ(t.last().size(), 1u);
  t.control->peers.pop_back();
  t.pass();
  EXPECT_EQ(t.state().count("c"), 0u);
  EXPECT_EQ(t.f.lines->count("path peer=c-name: left the peer list; its path state is forgotten"), 1);
  // Leaving every network forgets the rest.
  t.f.setState(registered({}));
  t.pass();
  EXPECT_TRUE(t.state().empty());
  EXPECT_EQ(t.f.lines->count("path peer=b-name: left the peer list"), 1);
}

TEST(AutoStateTest, UndecodablePathStateStartsEmptyWithOneWarning) {
  AutoFixture t;
  ASSERT_FALSE(base::WriteFileAtomic(t.dir.path + "/path-state.json", "{not json", 0600));
  t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
  t.pass();
  EXPECT_EQ(t.state().size(), 1u);
  ASSERT_FALSE(base::WriteFileAtomic(t.dir.path + "/path-state.json", "{not json", 0600));
  t.pass();
  EXPECT_EQ(t.f.lines->count("warning: path state: "), 1);
}

TEST(AutoStateTest, SaveAndAppendFailures) {
  AutoFixture t;
  t.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
  // A directory in place of the events file: the append fails, the pass does not.
  ASSERT_FALSE(base::MkdirAll(t.dir.path + "/path-events.jsonl", 0700));
  t.f.icmp["100.80.0.2"] = healthy();
  t.pass();
  t.f.icmp.clear();
  t.advance(10);
  t.pass();  // the fast check fails over: one event
  EXPECT_NE(t.f.stderr_text.find("warning: append path event for b: "), std::string::npos);
  // A state directory that cannot be made fails the pass before any report.
  AutoFixture u;
  u.f.config = [](Config& c) { c.StateDir = "/proc/cwent-no-such/dir"; };
  u.a = u.f.make("auto", {}, true);
  u.control->peers = {peer("b", "100.80.0.2", "KB=", "192.0.2.10:51820")};
  base::Error err = u.a->Reconcile();
  EXPECT_EQ(err.message().rfind("save path state: ", 0), 0u) << err.message();
  EXPECT_TRUE(u.control->reports.empty());
}

}  // namespace
}  // namespace cwent::agent
