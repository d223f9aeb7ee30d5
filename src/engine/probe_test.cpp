/*
 * Drives the prober through scripted transports and a hand-moved clock, then over two real sockets
 * on loopback, and at the end through a running engine. In the scripted tests a probe passes a
 * gate, sends a call-me-maybe, waits, punches and confirms the winner with pings, and the fake
 * transport records each step. Pings and sleeps add to one shared elapsed time, so the tests can
 * state waits and windows to the millisecond. The prober is built once per test and keeps its
 * memory between calls, which the tests on repeated log lines and liveness trials rely on.
 */
#include "engine/probe.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/crypto.h"
#include "engine/fakes_for_test.h"
#include "overlaysock/overlaysock.h"
#include "overlaysock/test_util_for_test.h"

namespace cwent::base {
// Durations in failure messages as "75ms", not as bytes.
void PrintTo(Duration d, std::ostream* os) { *os << d.String(); }
}  // namespace cwent::base

namespace cwent::engine {
namespace {

using base::Duration;
using stun::AddrPort;

Duration Ms(int64_t n) { return Duration::Milliseconds(n); }

// The text must parse: the result is dereferenced without a test.
AddrPort AP(const std::string& text) { return *overlaysock::ParseAddrPort(text); }

// Keeps the order given, which the tests need because targets are punched, capped and tie-broken
// in list order. Nothing is parsed here, so malformed addresses can be passed on purpose.
std::vector<model::Candidate> Cands(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<model::Candidate> out;
  for (auto [addr, kind] : list) out.push_back({addr, kind});
  return out;
}

// A transport whose pings are answered by a script, on a clock that moves
// only when a ping waits or the prober sleeps.
class FakeDisco : public overlaysock::discoBind {
 public:
  struct PingCall {
    AddrPort dst;
    std::string via;
    Duration timeout;
  };
  struct PunchCall {
    std::vector<AddrPort> targets;
    int rounds;
    Duration interval, timeout;
  };
  // The RTT of the answer, or none for a time-out.
  using Script = std::function<std::optional<Duration>(const PingCall&)>;

  // The clock is borrowed and must outlive the fake. Assigning a fresh FakeDisco built on the same
  // clock clears the recordings while the object's address, held by the Transport hook, stays the
  // same.
  explicit FakeDisco(Duration* clock) : clock_(clock) {}

  base::Error CallMeMaybe(const overlaysock::PublicKey&, const std::string& via,
                          const std::vector<AddrPort>& candidates) override {
    // The call is recorded and then reported as failed, so the tests that go on to punch also show
    // that a failed call-me-maybe does not end the attempt.
    calls_me.push_back({via, candidates});
    return base::Error::New("no relay session");  // ignored by the prober
  }
  bool DiscoCapable(const overlaysock::PublicKey&) override { return capable; }
  // Spends time the way a real ping would: an answer costs its RTT and a silence costs the whole
  // timeout. Three pings answered in 20 ms move the clock by 60 ms, while one unanswered 1 s ping
  // moves it by 1000 ms.
  base::Result<overlaysock::PingReply> Ping(const overlaysock::PublicKey&, const AddrPort& dst,
                                            const std::string& via, Duration timeout) override {
    PingCall c{dst, via, timeout};
    // Recorded before the script runs, so a script that reads pings.size() sees the 1-based number
    // of the ping it is answering.
    pings.push_back(c);
    // Without a script the peer is silent, which is what a freshly reset fake gives.
    std::optional<Duration> rtt = script ? script(c) : std::nullopt;
    if (!rtt) {
      *clock_ += timeout;
      return overlaysock::kErrPingTimeout;
    }
    *clock_ += *rtt;
    return overlaysock::PingReply{*rtt, {}};
  }
  // Returns the prepared result whatever the targets are, and leaves the clock alone. A test must
  // therefore name in punch_result an address that is really among the targets, or the reply
  // counts for nothing.
  overlaysock::ProbeResult PunchProbe(const overlaysock::PublicKey&, const std::vector<AddrPort>& targets, int rounds,
                                      Duration interval, Duration timeout) override {
    punches.push_back({targets, rounds, interval, timeout});
    return punch_result;
  }
  base::Error RequestHandshake(const overlaysock::PublicKey&, const std::string&) override { return {}; }
  void SetHandshakeRequestHook(std::function<void(const overlaysock::PublicKey&)>) override {}
  void SetPeers(const std::vector<overlaysock::PublicKey>&) override {}
  base::Error SetPrivateKey(std::span<const uint8_t>) override { return {}; }
  void TrustPeer(const overlaysock::PublicKey&) override { ++trusted; }

  // An empty via marks a ping sent straight to an address; one with a via went through the relay
  // to that peer. Relayed() is the remainder, so the two add up to all pings.
  std::vector<PingCall> Direct() const {
    std::vector<PingCall> out;
    for (const auto& p : pings) {
      if (p.via.empty()) out.push_back(p);
    }
    return out;
  }
  size_t Relayed() const { return pings.size() - Direct().size(); }

  bool capable = true;
  Script script;
  overlaysock::ProbeResult punch_result;
  std::vector<PingCall> pings;
  std::vector<PunchCall> punches;
  std::vector<std::pair<std::string, std::vector<AddrPort>>> calls_me;
  int trusted = 0;

 private:
  // Not owned. It points at the fixture's elapsed time, which the Sleep hook also advances, so
  // waits and pings add up in one sum.
  Duration* clock_;
};

// A transport that punches many peers at once; each job is answered by its
// first target's entry in answers.
class FakeMultiDisco : public FakeDisco, public overlaysock::discoMultiPuncher {
 public:
  using FakeDisco::FakeDisco;
  // Gives one result per job, in job order, since the caller matches them by position. A job
  // without targets, or whose first target has no entry in answers, gets an empty result, meaning
  // nobody replied.
  std::vector<overlaysock::ProbeResult> PunchProbeAll(const std::vector<overlaysock::PunchJob>& jobs, int rounds,
                                                      Duration interval) override {
    batches.push_back(jobs);
    // Taken at the start of the batch, so a test can tell that the call-me-maybes went out before
    // the punch and not between jobs.
    calls_before.push_back(calls_me.size());
    // Targets and timeout stay empty in this record because here they belong to each job; only
    // rounds and interval are common to the batch.
    punches.push_back({{}, rounds, interval, {}});
    std::vector<overlaysock::ProbeResult> out;
    for (const auto& j : jobs) {
      // The emptiness test has to come first: front() on an empty vector is undefined.
      auto it = j.targets.empty() ? answers.end() : answers.find(j.targets.front());
      out.push_back(it == answers.end() ? overlaysock::ProbeResult{} : it->second);
    }
    return out;
  }
  std::map<AddrPort, overlaysock::ProbeResult> answers;
  std::vector<std::vector<overlaysock::PunchJob>> batches;
  std::vector<size_t> calls_before;  // call-me-maybes sent when each batch began
};

const base::Context kBg = base::Context::Background();
// 32 bytes once decoded, the length the gate wants; the gate test uses a 16-byte key to be turned
// away.
const std::string kKey = base::EncodeStd(std::string(32, '\x07'));
const std::string kPeer = "node-b";

// Both sides behind port-keeping NATs: order 2.
const std::vector<model::Candidate> kPeerKeeps =
    Cands({{"203.0.113.6:51821", "reflexive"}, {"10.2.0.2:51821", "local"}});
const std::vector<model::Candidate> kOwnKeeps =
    Cands({{"203.0.113.2:51821", "reflexive"}, {"10.1.0.2:51821", "local"}});
// The reflexive port 40000 differs from the local 51821, so this NAT does not keep ports. As our
// side against kPeerKeeps it gives order 1; as the peer's side it gives order 0.
const std::vector<model::Candidate> kOwnMoves =
    Cands({{"203.0.113.2:40000", "reflexive"}, {"10.1.0.2:51821", "local"}});

class Probes : public ::testing::Test {
 protected:
  Probes() : disco_(&elapsed_) {}

  // Builds the prober on first use and returns the same one afterwards, so what it remembers
  // carries over between probes of a test. The hooks capture the fixture and read its fields when
  // called, which lets a test change down_, routes_ or the script between two probes without
  // rebuilding anything.
  Prober& prober() {
    if (!prober_) {
      ProberOptions o;
      o.Interface = "cw0";
      // The fake lives in the fixture: shared without ownership.
      o.Transport = [this]() -> std::shared_ptr<overlaysock::discoBind> {
        // No transport is how a stopped engine looks to the prober. The hook is asked again on
        // later probes, so one prober can meet both states.
        if (down_) return nullptr;
        // The aliasing constructor with an empty owner gives a non-null pointer that has no
        // control block, so releasing it never deletes the fixture's member.
        if (multi_on_) return std::shared_ptr<overlaysock::discoBind>(std::shared_ptr<void>(), &multi_);
        return std::shared_ptr<overlaysock::discoBind>(std::shared_ptr<void>(), &disco_);
      };
      o.ResolveEndpoint = [](const std::string& text) -> base::Result<std::string> {
        if (text == "nowhere.invalid:1") return base::Error::New("resolve endpoint \"nowhere.invalid:1\": no such host");
        return text;
      };
      // Answers in the order of the addresses, one result each, because the prober pairs them by
      // position. An address missing from routes_ leaves through lan0, an ordinary interface, so
      // its candidate is kept.
      o.RouteIfaces = [this](const std::vector<std::string>& addresses) {
        // One entry per call, holding the number of addresses, which shows both how often the
        // routes are looked up and how large each look-up is.
        route_lookups_.push_back(addresses.size());
        std::vector<base::Result<std::string>> out;
        for (const auto& addr : addresses) {
          auto it = routes_.find(addr);
          if (it == routes_.end()) {
            out.emplace_back(std::string("lan0"));
          } else if (it->second == "!") {
            out.emplace_back(base::Error::New("network is unreachable"));
          } else {
            out.emplace_back(it->second);
          }
        }
        return out;
      };
      // Returns at once and moves the fake clock instead, so a 400 ms wait costs the test no real
      // time.
      o.Sleep = [this](Duration d) {
        slept_.push_back(d);
        elapsed_ += d;
      };
      // Computed from a fixed start plus elapsed_, so the time the prober reads through this hook
      // depends only on scripted pings, sleeps and the test's own additions.
      o.Now = [this] { return base::Monotonic().Add(Duration::Seconds(100) + elapsed_); };
      o.Logger = std::make_shared<base::Logger>("", sink_);
      prober_.emplace(std::move(o));
    }
    return *prober_;
  }

  // The default timeout of 1200 ms is the figure from which the punch windows below are worked
  // out: it shrinks by the wait and by the time spent measuring the relay.
  dataplane::CandidateProbeResult Punch(const std::vector<model::Candidate>& peer,
                                        const std::vector<model::Candidate>& own, const std::string& peer_id = kPeer,
                                        int count = 3, Duration timeout = Ms(1200)) {
    return prober().ProbeCandidates(kBg, kKey, peer_id, peer, own, count, timeout);
  }

  // The single fake clock. Both fakes hold its address, and the tests advance it directly to let
  // time pass between probes.
  Duration elapsed_;
  FakeDisco disco_;
  FakeMultiDisco multi_{&elapsed_};
  bool multi_on_ = false;  // the transport is multi_
  bool down_ = false;
  std::map<std::string, std::string> routes_;  // address -> interface; "!" fails
  std::vector<size_t> route_lookups_;          // addresses asked, per call of the route hook
  std::vector<Duration> slept_;
  std::shared_ptr<memorySink> sink_ = std::make_shared<memorySink>();
  // Declared last and so destroyed first, while the fakes, routes and sink its hooks refer to
  // still exist.
  std::optional<Prober> prober_;
};

// The relay carries the call-me-maybe one way in about half the RTT. Order 2 waits that half, so
// both sides punch at about the same moment; order 1 waits three quarters, so the peer's punch
// leaves first; order 0 does not wait.
TEST(PunchArithmetic, WaitBeforePunching) {
  struct Case {
    int order;
    Duration rtt, want;
  };
  // With an RTT of 100 ms the waits are 75 and 50 ms. With 1 s they would be 750 and 500 ms, and
  // both are cut to the 400 ms limit; 798 ms gives 399, just under it.
  for (const auto& c : std::vector<Case>{{1, Ms(100), Ms(75)},
                                         {2, Ms(100), Ms(50)},
                                         {1, Duration::Seconds(1), Ms(400)},
                                         {2, Duration::Seconds(1), Ms(400)},
                                         {2, Ms(798), Ms(399)},
                                         {0, Ms(100), Ms(0)},
                                         {0, Duration::Seconds(1), Ms(0)}}) {
    EXPECT_EQ(punchWait(c.order, c.rtt), c.want) << "order " << c.order << " rtt " << c.rtt.String();
  }
}

// The window is the timeout less the wait and the time already spent, but at least 500 ms, or the
// whole timeout if that is shorter.
TEST(PunchArithmetic, WindowNeverBelowHalfASecondOrTheTimeout) {
  struct Case {
    Duration timeout, wait, spent, want;
  };
  // 1200 - 75 - 100 leaves 1025. 1200 - 400 - 900 would be -100 and becomes 500. For a timeout of
  // 300 the remainder of 150 is raised to 300 and not to 500, so the window does not outgrow what
  // the caller asked for.
  for (const auto& c : std::vector<Case>{{Ms(1200), Ms(75), Ms(100), Ms(1025)},
                                         {Ms(1200), Ms(400), Ms(900), Ms(500)},
                                         {Ms(300), Ms(50), Ms(100), Ms(300)},
                                         {Ms(2000), Ms(0), Ms(0), Ms(2000)}}) {
    EXPECT_EQ(punchBudget(c.timeout, c.wait, c.spent), c.want) << c.timeout.String() << " " << c.wait.String();
  }
}

// With an even count the higher of the two middle values is taken: 10, 20, 30, 40 gives 30, not
// 25. The input need not be sorted.
TEST(PunchArithmetic, UpperMedian) {
  EXPECT_EQ(median({Ms(10), Ms(30), Ms(20), Ms(40)}), Ms(30));
  EXPECT_EQ(median({Ms(9)}), Ms(9));
  EXPECT_EQ(median({Ms(3), Ms(1), Ms(2)}), Ms(2));
}

// The number of replies ranks first, then the median RTT, then the earlier place in targets. The
// answer is an index into targets, held in an optional because 0 is a valid index and must differ
// from "nobody answered".
TEST(PunchArithmetic, BestTarget) {
  const std::vector<AddrPort> targets = {AP("192.0.2.1:1"), AP("192.0.2.2:2"), AP("192.0.2.3:3")};
  struct Case {
    std::string name;
    overlaysock::ProbeResult replies;
    std::optional<size_t> want;
  };
  // Four replies around 95 ms beat three around 2 ms, since a path that loses fewer probes is
  // preferred to a faster one. In the full tie both medians are 7 ms, so index 1 stays ahead of
  // index 2.
  std::vector<Case> cases = {
      {"same count, smaller median wins",
       {{targets[0], {Ms(20), Ms(18), Ms(25)}}, {targets[1], {Ms(12), Ms(11), Ms(14)}}},
       1},
      {"more replies win whatever the medians",
       {{targets[0], {Ms(90), Ms(80), Ms(95), Ms(99)}}, {targets[1], {Ms(1), Ms(2), Ms(3)}}},
       0},
      {"a full tie keeps the earlier", {{targets[1], {Ms(5), Ms(7)}}, {targets[2], {Ms(7), Ms(5)}}}, 1},
      {"only the last answered", {{targets[2], {Ms(40)}}}, 2},
      {"an empty list is no answer", {{targets[0], {}}}, std::nullopt},
      {"a reply from a target not probed is ignored", {{AP("192.0.2.9:9"), {Ms(1)}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bestTarget(targets, c.replies), c.want) << c.name;
}

// Blanks are trimmed and IPv4 addresses written as mapped IPv6 are unwrapped before duplicates are
// dropped, so the second spelling of an address falls away and the first keeps its place. IPv6,
// port 0 and unparsable text are dropped. Seven entries leave two.
TEST(Candidates, UsableOnesKeepTheirOrder) {
  auto got = usableCandidates(Cands({{" 198.51.100.7:4000 ", "reflexive"},
                                     {"[::ffff:10.0.0.1]:5000", "local"},
                                     {"[2001:db8::1]:4000", "local"},
                                     {"198.51.100.8:0", "local"},
                                     {"not an address", "local"},
                                     {"198.51.100.7:4000", "static"},
                                     {"10.0.0.1:5000", "whatever"}}));
  EXPECT_EQ(got, (std::vector<AddrPort>{AP("198.51.100.7:4000"), AP("10.0.0.1:5000")}));
}

// True when a reflexive candidate has the port of some local one but a different address. Equal
// address and port mean there is no NAT at all, which counts as false, and the comparison is made
// after mapped addresses are unwrapped.
TEST(Candidates, NatKeepsPorts) {
  struct Case {
    std::string name;
    std::vector<model::Candidate> cands;
    bool want;
  };
  std::vector<Case> cases = {
      {"reflexive port equals a local one", kPeerKeeps, true},
      {"any local port counts",
       Cands({{"10.2.0.2:1000", "local"}, {"203.0.113.6:2000", "reflexive"}, {"10.2.0.3:2000", "local"}}), true},
      {"the NAT chose another port", kOwnMoves, false},
      {"no NAT: the reflexive address is a local one",
       Cands({{"198.51.100.4:51821", "reflexive"}, {"198.51.100.4:51821", "local"}}), false},
      {"no NAT, written mapped", Cands({{"[::ffff:198.51.100.4]:51821", "reflexive"}, {"198.51.100.4:51821", "local"}}),
       false},
      {"kinds compare exactly", Cands({{"203.0.113.6:51821", "Reflexive"}, {"10.2.0.2:51821", "local"}}), false},
      {"static is not reflexive", Cands({{"203.0.113.6:51821", "static"}, {"10.2.0.2:51821", "local"}}), false},
      {"a local port 0 is ignored", Cands({{"203.0.113.6:0", "reflexive"}, {"10.2.0.2:0", "local"}}), false},
      {"an unspecified local address is ignored",
       Cands({{"203.0.113.6:51821", "reflexive"}, {"0.0.0.0:51821", "local"}}), false},
      {"a multicast reflexive address is ignored",
       Cands({{"239.1.1.1:51821", "reflexive"}, {"10.2.0.2:51821", "local"}}), false},
      {"no local candidates", Cands({{"203.0.113.6:51821", "reflexive"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(natKeepsPorts(c.cands), c.want) << c.name;
}

// The peer's side decides first: if its NAT does not keep ports the order is 0 whatever ours does,
// and otherwise ours chooses between 1 and 2. An empty own list counts as not keeping ports. The
// reason is compared too, because the log repeats it and prints again when it changes.
TEST(Candidates, PunchOrder) {
  struct Case {
    std::vector<model::Candidate> peer, own;
    int order;
    std::string reason;
  };
  std::vector<Case> cases = {
      {kPeerKeeps, kOwnMoves, 1, "peer NAT keeps ports, ours doesn't"},
      {kPeerKeeps, kOwnKeeps, 2, "both NATs keep ports"},
      {kOwnMoves, kOwnKeeps, 0, "our NAT keeps ports, the peer's doesn't"},
      {kOwnMoves, {}, 0, "neither NAT keeps ports"},
  };
  for (const auto& c : cases) {
    PunchOrder po = choosePunchOrder(c.peer, c.own);
    EXPECT_EQ(po.order, c.order) << c.reason;
    EXPECT_EQ(po.reason, c.reason);
  }
}

// The gate needs a transport, a key of the right length, and a peer that is disco-capable or
// answers through the relay. If it stays shut the result is "not measured", which differs from a
// measured failure: it says nothing about the path.
TEST_F(Probes, NothingIsMeasuredWithoutTheGate) {
  struct Case {
    std::string name;
    bool down, capable;
    std::string key, peer_id;
    size_t relay_pings;
  };
  std::vector<Case> cases = {
      {"engine down", true, true, kKey, kPeer, 0},
      {"key not decodable", false, true, "not-a-key", kPeer, 0},
      {"short key", false, true, base::EncodeStd(std::string(16, 'k')), kPeer, 0},
      {"not disco-capable, no peer ID", false, false, kKey, "", 0},
      {"not disco-capable, relay unreachable", false, false, kKey, kPeer, 4},
  };
  for (const auto& c : cases) {
    // Clears what the previous case recorded and restores the defaults; the prober itself is kept.
    disco_ = FakeDisco(&elapsed_);
    down_ = c.down;
    disco_.capable = c.capable;
    auto direct = prober().ProbeDirect(kBg, c.key, c.peer_id, "198.51.100.1:51820", 3, Ms(700));
    EXPECT_FALSE(direct.measured) << c.name;
    EXPECT_EQ(disco_.Relayed(), c.relay_pings) << c.name;
    auto punched = prober().ProbeCandidates(kBg, c.key, c.peer_id, kPeerKeeps, kOwnKeeps, 3, Ms(1200));
    EXPECT_FALSE(punched.measured) << c.name;
    EXPECT_EQ(punched.endpoint, "") << c.name;
    // A closed gate must leave no trace on the network beyond the relay test: no direct ping, no
    // punch and no call-me-maybe.
    EXPECT_TRUE(disco_.Direct().empty()) << c.name;
    EXPECT_TRUE(disco_.punches.empty()) << c.name;
    EXPECT_TRUE(disco_.calls_me.empty()) << c.name;
  }
  // The relay test is four pings of 375 ms each.
  ASSERT_EQ(disco_.pings.size(), 8u);
  // These are the recordings of the last case, the only one that reaches the relay: four pings
  // from ProbeDirect and four more from ProbeCandidates, because a failed gate is tested again on
  // the next probe. Four times 375 ms bounds each test at 1.5 s.
  for (const auto& p : disco_.pings) {
    EXPECT_EQ(p.via, kPeer);
    EXPECT_EQ(p.timeout, Ms(375));
  }
}

// The node's stop comes while a probe waits on a ping: nothing further is
// sent, and the probe gives no measurement (the caller drops it).
TEST_F(Probes, AStopEndsTheProbeAtItsNextStep) {
  struct Case {
    std::string name;
    bool punch, capable;
    size_t stop_in_ping;  // the ping (1-based) during which the stop comes
    size_t want_pings;
    bool want_punch;
  } cases[] = {
      {"direct, first ping", false, true, 1, 1, false},
      {"direct, relay test", false, false, 2, 2, false},
      {"punch, relay RTT ping", true, true, 1, 1, false},
      {"punch, first confirming ping", true, true, 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old script holds references to the previous round's locals, so it has to be replaced
    // before any ping is sent in this round.
    disco_ = FakeDisco(&elapsed_);
    disco_.capable = c.capable;
    auto [ctx, cancel] = base::WithCancel(kBg);
    // The relay test goes unanswered; everything else answers.
    disco_.script = [&, cancel = cancel](const FakeDisco::PingCall& call) -> std::optional<Duration> {
      // The ping in progress is already counted, so with stop_in_ping at 2 the stop comes inside
      // the second ping, whose own answer is still delivered.
      if (disco_.pings.size() == c.stop_in_ping) cancel();
      if (!c.capable && !call.via.empty()) return std::nullopt;
      return Ms(20);
    };
    disco_.punch_result = {{AP("203.0.113.6:51821"), {Ms(20)}}};
    bool measured = c.punch ? prober().ProbeCandidates(ctx, kKey, kPeer, kPeerKeeps, kOwnKeeps, 3, Ms(1200)).measured
                            : prober().ProbeDirect(ctx, kKey, kPeer, "198.51.100.1:51820", 3, Ms(700)).measured;
    // Even an answered ping gives no measurement once the context is cancelled, or a half-finished
    // probe would pass for a result.
    EXPECT_FALSE(measured);
    // The relay test stops after two of its four pings, and the punch case after the first of its
    // three confirmations.
    EXPECT_EQ(disco_.pings.size(), c.want_pings);
    EXPECT_EQ(disco_.punches.size(), c.want_punch ? 1u : 0u);
  }
}

TEST_F(Probes, ReachableThroughTheRelayPassesTheGateWithItsRTT) {
  disco_.capable = false;
  int relay_pings = 0;
  disco_.script = [&](const FakeDisco::PingCall& p) -> std::optional<Duration> {
    // Only the third relay ping is answered, so the gate opens late but needs no fourth ping.
    if (!p.via.empty()) return ++relay_pings == 3 ? std::optional(Ms(100)) : std::nullopt;
    return Ms(20);
  };
  disco_.punch_result = {{AP("203.0.113.6:51821"), {Ms(20)}}};
  auto r = Punch(kPeerKeeps, kOwnMoves);
  EXPECT_TRUE(r.measured);
  EXPECT_EQ(r.endpoint, "203.0.113.6:51821");
  EXPECT_EQ(disco_.trusted, 1);
  // Order 1 with the gate's 100 ms: 75 ms, and no second relay ping.
  EXPECT_EQ(relay_pings, 3);
  EXPECT_EQ(slept_, std::vector<Duration>{Ms(75)});
  ASSERT_EQ(disco_.punches.size(), 1u);
  // 1200 - 75 waited. Nothing is taken off for the relay, since the RTT came from the gate; the
  // 850 ms the gate used up (375 + 375 + 100) is not charged to the punch window.
  EXPECT_EQ(disco_.punches[0].timeout, Ms(1125));
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{
                                "path: punch order for peer node-b: peer NAT keeps ports, ours doesn't; waiting 75 ms "
                                "after CallMeMaybe so its punch leaves first (relay RTT 100 ms)"});
}

// Once the gate is open each failure is a measurement: measured is true, the error is filled in
// and the loss is 100 percent. Refused and unresolvable endpoints end that way before any ping is
// sent.
TEST_F(Probes, ProbeDirect) {
  struct Case {
    std::string name;
    std::string endpoint;
    int count;
    bool answers;
    std::string error;
    size_t pings;
  };
  std::vector<Case> cases = {
      {"a relay endpoint is refused", "relay:node-b", 3, true, "direct endpoint is not an address: relay:node-b", 0},
      {"the resolver's error", "nowhere.invalid:1", 3, true, "resolve endpoint \"nowhere.invalid:1\": no such host", 0},
      {"silent", "198.51.100.1:51820", 2, false, "disco direct probe: no replies", 2},
      {"count 0 sends 3", "198.51.100.1:51820", 0, true, "", 3},
      {"count below 0 sends 3", "198.51.100.1:51820", -4, true, "", 3},
  };
  for (const auto& c : cases) {
    disco_ = FakeDisco(&elapsed_);
    if (c.answers) disco_.script = [](const FakeDisco::PingCall&) { return std::optional(Ms(12)); };
    auto r = prober().ProbeDirect(kBg, kKey, kPeer, c.endpoint, c.count, Ms(700));
    EXPECT_TRUE(r.measured) << c.name;
    EXPECT_EQ(r.metrics.Error, c.error) << c.name;
    EXPECT_EQ(r.metrics.Available, c.error.empty()) << c.name;
    // The count is asserted before the loop below, which would pass without checking anything if
    // no ping had been sent.
    ASSERT_EQ(disco_.Direct().size(), c.pings) << c.name;
    for (const auto& p : disco_.Direct()) {
      EXPECT_EQ(p.dst, AP("198.51.100.1:51820"));
      EXPECT_EQ(p.timeout, Ms(700));
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.metrics.LossPct, 100) << c.name;
      EXPECT_EQ(r.metrics.Score, 1e9) << c.name;
      EXPECT_EQ(r.metrics.Samples, 0) << c.name;
    } else {
      // Both successful cases ask for a count of zero or less, which is replaced by 3, so three
      // samples are expected in each.
      EXPECT_EQ(r.metrics.Samples, 3) << c.name;
      EXPECT_DOUBLE_EQ(r.metrics.RTTMs, 12) << c.name;
    }
  }
}

// The whole path for a capable peer with order 2: one relay ping for the RTT, the call-me-maybe,
// the wait, the punch, then pings to the winner alone. The four published candidates shrink to two
// targets, as one is IPv6 and one a repeat.
TEST_F(Probes, PunchesTheBestCandidateAndConfirmsIt) {
  const std::vector<model::Candidate> peer = Cands({{"10.2.0.2:51821", "local"},
                                                    {"203.0.113.6:51821", "reflexive"},
                                                    {"[2001:db8::6]:51821", "reflexive"},
                                                    {"10.2.0.2:51821", "local"}});
  // Capable, so the relay RTT comes from one 1 s ping.
  disco_.script = [](const FakeDisco::PingCall& p) { return std::optional(p.via.empty() ? Ms(30) : Ms(100)); };
  // The local address is ten times faster but replied once, while the reflexive one replied twice
  // and therefore wins.
  disco_.punch_result = {{AP("10.2.0.2:51821"), {Ms(3)}}, {AP("203.0.113.6:51821"), {Ms(30), Ms(31)}}};
  // A count of 0 again means 3, here for the confirming pings.
  auto r = Punch(peer, kOwnKeeps, kPeer, 0, Ms(1200));
  EXPECT_TRUE(r.measured);
  EXPECT_EQ(r.endpoint, "203.0.113.6:51821");
  EXPECT_TRUE(r.metrics.Available);
  EXPECT_EQ(r.metrics.Samples, 3);

  ASSERT_EQ(disco_.calls_me.size(), 1u);
  EXPECT_EQ(disco_.calls_me[0].first, kPeer);
  // The peer is sent our own candidates in their given order, so that it knows where to punch
  // towards.
  EXPECT_EQ(disco_.calls_me[0].second, (std::vector<AddrPort>{AP("203.0.113.2:51821"), AP("10.1.0.2:51821")}));
  // Half of the 100 ms relay RTT, as both NATs keep ports.
  EXPECT_EQ(slept_, std::vector<Duration>{Ms(50)});
  ASSERT_EQ(disco_.punches.size(), 1u);
  const auto& punch = disco_.punches[0];
  EXPECT_EQ(punch.targets, (std::vector<AddrPort>{AP("10.2.0.2:51821"), AP("203.0.113.6:51821")}));
  EXPECT_EQ(punch.rounds, 5);
  EXPECT_EQ(punch.interval, Ms(200));
  EXPECT_EQ(punch.timeout, Ms(1050));  // 1200 - 50 waited - 100 spent on the RTT
  // One ping through the relay and three to the winner; the losing target is not pinged again.
  ASSERT_EQ(disco_.pings.size(), 4u);
  EXPECT_EQ(disco_.pings[0].via, kPeer);
  EXPECT_EQ(disco_.pings[0].timeout, Duration::Seconds(1));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(disco_.pings[i].dst, AP("203.0.113.6:51821"));
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{
                                "path: punch order for peer node-b: both NATs keep ports; waiting 50 ms after "
                                "CallMeMaybe so the first punches cross in flight (relay RTT 100 ms)"});
}

// A batch: each peer's gate and punch order in turn, every call-me-maybe
// before the one punch of all peers (no wait slept in between: a peer's wait
// is the start of its own rounds), then the confirmation of each peer that
// answered; each result lands in its peer's place.
TEST_F(Probes, ABatchPunchesItsPeersSideBySide) {
  // Switches the Transport hook to the fake that can punch in batches. Without it the prober would
  // get the plain fake, which has no batch call.
  multi_on_ = true;
  multi_.script = [](const FakeDisco::PingCall& p) { return std::optional(p.via.empty() ? Ms(30) : Ms(100)); };
  multi_.answers = {{AP("203.0.113.6:51821"), {{AP("203.0.113.6:51821"), {Ms(30), Ms(32)}}}}};
  const std::vector<dataplane::CandidateProbeRequest> peers = {
      {kKey, "node-a", kPeerKeeps},                                         // answers; order 2
      {kKey, "node-b", Cands({{"[2001:db8::6]:51821", "reflexive"}})},       // nothing usable
      {kKey, "node-c", Cands({{"203.0.113.9:51821", "reflexive"}})},        // silent; order 0
  };
  // Read from the real clock and not from the fixture's elapsed time, as the start of a job is
  // compared with it further on.
  const base::Monotonic before = base::Monotonic::Now();
  auto got = prober().ProbeCandidatesAll(kBg, peers, kOwnKeeps, 3, Ms(1200));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].endpoint, "203.0.113.6:51821");
  EXPECT_TRUE(got[0].measured && got[0].metrics.Available);
  EXPECT_EQ(got[0].metrics.Samples, 3);
  // A peer with nothing to punch gets its own measured failure and no job, so three peers make two
  // jobs, and the results of later jobs must still land in the right places.
  EXPECT_TRUE(got[1].measured);
  EXPECT_EQ(got[1].metrics.Error, "peer published no usable candidates");
  EXPECT_TRUE(got[2].measured);
  EXPECT_FALSE(got[2].metrics.Available);
  EXPECT_EQ(got[2].metrics.Error, "punch: none of 1 candidates answered");

  ASSERT_EQ(multi_.batches.size(), 1u);
  const auto& jobs = multi_.batches[0];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].targets, (std::vector<AddrPort>{AP("203.0.113.6:51821"), AP("10.2.0.2:51821")}));
  // The second job belongs to the third peer, because the one without usable candidates was left
  // out.
  EXPECT_EQ(jobs[1].targets, std::vector<AddrPort>{AP("203.0.113.9:51821")});
  EXPECT_EQ(jobs[0].timeout, Ms(1050));  // 1200 - 50 waited - 100 spent on the RTT
  // Order 0 needs no relay RTT and no wait, so this peer keeps its full 1200 ms although the first
  // peer's relay ping took 100.
  EXPECT_EQ(jobs[1].timeout, Ms(1200));
  EXPECT_GE(jobs[0].start, before.Add(Ms(50)));  // its wait, as the start of its rounds
  EXPECT_EQ(multi_.punches[0].rounds, 5);
  EXPECT_EQ(multi_.punches[0].interval, Ms(200));
  // One batch, started after two call-me-maybes: those of the two peers that had something to
  // punch.
  EXPECT_EQ(multi_.calls_before, std::vector<size_t>{2});
  EXPECT_TRUE(slept_.empty());
  // The relay RTT of node-a, then its three confirming pings; none for the others.
  ASSERT_EQ(multi_.pings.size(), 4u);
  EXPECT_EQ(multi_.pings[0].via, "node-a");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(multi_.pings[i].dst, AP("203.0.113.6:51821"));
  EXPECT_TRUE(disco_.pings.empty() && disco_.punches.empty());
}

// Failures past the gate, at each later stage: no usable candidate, all filtered by route, no
// reply to the punch, and a winner that fails its confirmation. Only the last names an endpoint,
// since a target was chosen there, yet the path is still not available.
TEST_F(Probes, PunchFailures) {
  struct Case {
    std::string name;
    std::vector<model::Candidate> peer;
    std::map<std::string, std::string> routes;
    overlaysock::ProbeResult replies;
    std::string endpoint, error;
    bool punched;
  };
  // Routes through our own interface cw0 count as overlay, and CW0 is matched too, so case does
  // not matter. In the third case one of two candidates is filtered, which is why the error speaks
  // of 1 and not 2.
  std::vector<Case> cases = {
      {"nothing usable", Cands({{"[2001:db8::1]:1", "local"}, {"bad", "local"}}), {}, {}, "",
       "peer published no usable candidates", false},
      {"every route through an overlay", kPeerKeeps, {{"203.0.113.6", "wg0"}, {"10.2.0.2", "CW0"}}, {}, "",
       "all 2 candidates route through another overlay", false},
      {"nobody answered", kPeerKeeps, {{"10.2.0.2", "cw0"}}, {}, "", "punch: none of 1 candidates answered", true},
      {"the winner went silent", kPeerKeeps, {}, {{AP("10.2.0.2:51821"), {Ms(2)}}}, "10.2.0.2:51821",
       "punched candidate stopped answering", true},
  };
  for (const auto& c : cases) {
    disco_ = FakeDisco(&elapsed_);
    disco_.script = [](const FakeDisco::PingCall& p) -> std::optional<Duration> {
      // Direct pings are silent while the relay answers, so the winner of the punch fails at
      // confirmation and not earlier.
      if (p.via.empty()) return std::nullopt;
      return Ms(100);
    };
    disco_.punch_result = c.replies;
    routes_ = c.routes;
    auto r = Punch(c.peer, kOwnKeeps);
    EXPECT_TRUE(r.measured) << c.name;
    EXPECT_EQ(r.endpoint, c.endpoint) << c.name;
    EXPECT_FALSE(r.metrics.Available) << c.name;
    EXPECT_EQ(r.metrics.Error, c.error) << c.name;
    EXPECT_EQ(r.metrics.LossPct, 100) << c.name;
    EXPECT_EQ(disco_.punches.size(), c.punched ? 1u : 0u) << c.name;
  }
}

// Punching through another overlay would measure a tunnel inside a tunnel, so such candidates are
// dropped. The skip is logged once for each interface a candidate is seen on.
TEST_F(Probes, OverlayRoutedCandidatesAreSkippedAndLoggedOncePerInterface) {
  disco_.script = [](const FakeDisco::PingCall&) { return std::optional(Ms(10)); };
  const auto peer = Cands({{"203.0.113.6:51821", "reflexive"},
                           {"10.2.0.2:51821", "local"},
                           {"10.2.0.3:51821", "local"},
                           {"10.2.0.4:51821", "local"}});
  routes_ = {{"10.2.0.2", "cw0"}, {"10.2.0.3", "!"}, {"10.2.0.4", ""}};
  disco_.punch_result = {{AP("203.0.113.6:51821"), {Ms(10)}}};
  Punch(peer, kOwnKeeps);
  Punch(peer, kOwnKeeps);
  // The first two attempts log cw0 once between them; moving the route to another interface makes
  // the third attempt log again.
  routes_["10.2.0.2"] = "tun7";
  Punch(peer, kOwnKeeps);
  // A failed look-up or no interface keeps the candidate.
  for (const auto& p : disco_.punches) {
    EXPECT_EQ(p.targets, (std::vector<AddrPort>{AP("203.0.113.6:51821"), AP("10.2.0.3:51821"), AP("10.2.0.4:51821")}));
  }
  std::vector<std::string> skips;
  for (const auto& l : sink_->lines()) {
    if (l.starts_with("path: skipping")) skips.push_back(l);
  }
  EXPECT_EQ(skips, (std::vector<std::string>{
                       "path: skipping candidate 10.2.0.2:51821: its route leaves through \"cw0\", another overlay",
                       "path: skipping candidate 10.2.0.2:51821: its route leaves through \"tun7\", another "
                       "overlay"}));
}

// The first 16 usable candidates are punched in published order, and the error counts those 16 and
// not the 40 published.
TEST_F(Probes, AtMostSixteenTargetsArePunched) {
  std::vector<model::Candidate> peer;
  for (int i = 1; i <= 40; ++i) peer.push_back({"198.51.100." + std::to_string(i) + ":4000", "local"});
  disco_.script = [](const FakeDisco::PingCall&) { return std::optional(Ms(10)); };
  auto r = Punch(peer, {});
  ASSERT_EQ(disco_.punches.size(), 1u);
  ASSERT_EQ(disco_.punches[0].targets.size(), 16u);
  EXPECT_EQ(disco_.punches[0].targets.back(), AP("198.51.100.16:4000"));
  EXPECT_EQ(r.metrics.Error, "punch: none of 16 candidates answered");
}

// A peer decides how many candidates it publishes, so the work per attempt has to be bounded: the
// list is cut to 64 first, then filtered by route, then cut to 16.
TEST_F(Probes, AFloodOfCandidatesCostsOneBoundedRouteLookupPerAttempt) {
  std::vector<model::Candidate> peer;
  std::vector<AddrPort> all;
  for (int i = 0; i < 5000; ++i) {
    // Gives 5000 different addresses, since i / 250 and i % 250 together identify i: 251 becomes
    // 10.1.1.1. Repeats would be dropped and spoil the counts below.
    std::string ip = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
    peer.push_back({ip + ":4000", "local"});
    all.push_back(AP(ip + ":4000"));
    // The first ten leave through another overlay: filtered before the 16 cap.
    if (i < 10) routes_[ip] = "cw0";
  }
  disco_.script = [](const FakeDisco::PingCall&) { return std::optional(Ms(10)); };
  Punch(peer, {});
  Punch(peer, {});
  // One look-up per attempt covers the whole shortened list; a look-up per candidate would show
  // here as many entries of 1.
  EXPECT_EQ(route_lookups_, (std::vector<size_t>{kMaxCandidatesLooked, kMaxCandidatesLooked}));
  ASSERT_EQ(disco_.punches.size(), 2u);
  // The ten overlay routes go before the cap of 16, so indexes 10 to 25 are punched. With the cap
  // applied first only six would be left.
  EXPECT_EQ(disco_.punches[0].targets, std::vector<AddrPort>(all.begin() + 10, all.begin() + 26));
  std::vector<std::string> cut;
  for (const auto& l : sink_->lines()) {
    if (l.find("published") != std::string::npos) cut.push_back(l);
  }
  // Two attempts, one line: the cut is not logged again for the same peer and count.
  EXPECT_EQ(cut, (std::vector<std::string>{"path: peer node-b published 5000 candidates; looking at the first 64"}));

  // Candidates past the cap are never looked at, even when those looked at are all filtered.
  for (size_t i = 0; i < kMaxCandidatesLooked; ++i) routes_[all[i].ip.String()] = "cw0";
  auto r = Punch(peer, {});
  // The candidate at index 64 has an ordinary route, but it lies past the cut, so the attempt
  // fails without a punch and the count stays at the two made before.
  EXPECT_EQ(r.metrics.Error, "all 64 candidates route through another overlay");
  EXPECT_EQ(route_lookups_.size(), 3u);
  EXPECT_EQ(disco_.punches.size(), 2u);
}

// Repeated attempts on the same peer must not fill the log. The line is tied to the reason and not
// to the numbers in it, so a changed RTT is silent while a failed RTT measurement is a new reason.
TEST_F(Probes, PunchOrderLinesOnlyWhenTheReasonChanges) {
  Duration relay_rtt = Ms(100);
  bool relay_answers = true;
  disco_.script = [&](const FakeDisco::PingCall& p) -> std::optional<Duration> {
    if (p.via.empty()) return Ms(10);
    // Both variables are captured by reference, so changing them between attempts changes what the
    // next relay ping returns.
    return relay_answers ? std::optional(relay_rtt) : std::nullopt;
  };
  Punch(kPeerKeeps, kOwnKeeps);
  relay_rtt = Ms(60);  // another wait, the same reason: no line
  Punch(kPeerKeeps, kOwnKeeps);
  // Half of 100 and half of 60 ms: the wait follows the newest RTT even when nothing is logged.
  EXPECT_EQ(slept_, (std::vector<Duration>{Ms(50), Ms(30)}));

  relay_answers = false;
  Punch(kPeerKeeps, kOwnKeeps);
  Punch(kPeerKeeps, kOwnKeeps);
  // Punching at once: no sleep, and the 1 s spent on the failed ping leaves
  // only the minimum window.
  EXPECT_EQ(slept_.size(), 2u);
  // 1200 less the 1000 ms of the unanswered relay ping leaves 200, which is raised to the 500 ms
  // floor.
  EXPECT_EQ(disco_.punches.back().timeout, Ms(500));

  Punch(kOwnMoves, kOwnKeeps);  // order 0: no relay ping at all
  EXPECT_EQ(disco_.punches.back().timeout, Ms(1200));
  EXPECT_EQ(sink_->lines(),
            (std::vector<std::string>{
                "path: punch order for peer node-b: both NATs keep ports; waiting 50 ms after CallMeMaybe so the "
                "first punches cross in flight (relay RTT 100 ms)",
                "path: punch order for peer node-b: both NATs keep ports, but the relay RTT could not be measured "
                "(disco ping timeout); punching at once after CallMeMaybe",
                "path: punch order for peer node-b: our NAT keeps ports, the peer's doesn't; punching at once after "
                "CallMeMaybe"}));
  // One per attempt, in all three situations: order 0 and a missing relay RTT drop the wait, not
  // the call-me-maybe.
  EXPECT_EQ(disco_.calls_me.size(), 5u);
}

// The peer ID is the address for the relay. Without it there is no relay RTT to measure and nobody
// to call, so the punch starts at once, keeps the full 700 ms and logs no order, although both
// NATs keep ports.
TEST_F(Probes, WithoutPeerIDThereIsNoCallMeMaybeAndNoWait) {
  disco_.script = [](const FakeDisco::PingCall&) { return std::optional(Ms(10)); };
  disco_.punch_result = {{AP("203.0.113.6:51821"), {Ms(10)}}};
  auto r = Punch(kPeerKeeps, kOwnKeeps, "", 3, Ms(700));
  EXPECT_EQ(r.endpoint, "203.0.113.6:51821");
  EXPECT_TRUE(disco_.calls_me.empty());
  EXPECT_TRUE(slept_.empty());
  ASSERT_EQ(disco_.punches.size(), 1u);
  EXPECT_EQ(disco_.punches[0].timeout, Ms(700));
  EXPECT_TRUE(sink_->lines().empty());
}

// A peer not known to speak disco is tried at most once in 30 s. Only an answer counts there:
// silence is reported as "not probed", since such a peer may be alive and simply unable to reply.
TEST_F(Probes, LivenessTrialEveryThirtySecondsForPeersWithoutDisco) {
  bool answers = true;
  disco_.script = [&](const FakeDisco::PingCall&) { return answers ? std::optional(Ms(5)) : std::nullopt; };
  disco_.capable = false;
  // The blanks around the endpoint are deliberate: the ping must still go to the bare address.
  const std::string ep = " 198.51.100.1:51820 ";
  auto alive = [&] { return prober().ProbeAlive(kKey, ep, Ms(700)); };

  auto first = alive();
  EXPECT_TRUE(first.alive);
  EXPECT_TRUE(first.probed);
  elapsed_ += Ms(29000);
  auto between = alive();
  EXPECT_FALSE(between.alive);
  // No ping was sent, so the caller must not read alive == false as a dead peer; probed tells the
  // two apart.
  EXPECT_FALSE(between.probed);
  EXPECT_EQ(disco_.pings.size(), 1u);
  // The first ping took 5 ms, so 5 + 29000 + 995 makes exactly 30000. The interval runs from the
  // start of the trial, and the limit itself already allows the next one.
  elapsed_ += Ms(995);  // exactly 30 s after the first trial began
  answers = false;
  auto silent = alive();
  EXPECT_FALSE(silent.alive);
  EXPECT_FALSE(silent.probed);
  EXPECT_EQ(disco_.pings.size(), 2u);
  EXPECT_EQ(disco_.pings[1].dst, AP("198.51.100.1:51820"));
  EXPECT_EQ(disco_.pings[1].timeout, Ms(700));

  // A disco-capable peer is pinged every time, and an unanswered ping is a
  // probed "not alive".
  disco_.capable = true;
  // The two calls follow each other with far less than 30 s between them, and both send a ping, so
  // the interval does not apply to capable peers.
  for (int i = 0; i < 2; ++i) {
    auto r = alive();
    EXPECT_FALSE(r.alive);
    EXPECT_TRUE(r.probed);
  }
  EXPECT_EQ(disco_.pings.size(), 4u);
  // Asking whether a peer is alive does not make it trusted; the direct and candidate probes do
  // that.
  EXPECT_EQ(disco_.trusted, 0);

  // A relay endpoint, an empty one and one without a port are refused before any ping. The peer is
  // still capable here, so the endpoint alone is what stops them.
  for (const std::string bad : {"relay:node-b", "", "198.51.100.1"}) {
    auto r = prober().ProbeAlive(kKey, bad, Ms(700));
    EXPECT_FALSE(r.probed) << bad;
  }
  EXPECT_FALSE(prober().ProbeAlive("junk", ep, Ms(700)).probed);
  EXPECT_EQ(disco_.pings.size(), 4u);
}

// Two real overlay sockets on loopback: the prober's key text and the
// socket's disco keys agree, and a punched path is measured end to end.
TEST(ProbesOverSockets, PunchDirectAndAlive) {
  // Sleep, Now and RouteIfaces stay unset in this test, so the timeouts below are not run on the
  // fixture's fake clock.
  auto a = overlaysock::New(nullptr), b = overlaysock::New(nullptr);
  overlaysock::testing::Pump pa(a), pb(b);
  auto ka = crypto::X25519NewPrivateKey(), kb = crypto::X25519NewPrivateKey();
  auto pub_a = crypto::X25519PublicKey(ka), pub_b = crypto::X25519PublicKey(kb);
  // An Error is true when something failed, so ASSERT_FALSE means the key was accepted.
  ASSERT_FALSE(a->SetPrivateKey(ka));
  ASSERT_FALSE(b->SetPrivateKey(kb));
  // B trusts A from the start, while A comes to trust B only through its first probe. That probe
  // is therefore needed although it measures nothing.
  b->TrustPeer(pub_a);
  ProberOptions o;
  o.Interface = "cw0";
  o.Transport = [&]() -> std::shared_ptr<overlaysock::discoBind> { return a; };
  Prober prober(std::move(o));
  const std::string key_b = base::EncodeStd(std::span<const uint8_t>(pub_b));
  const std::string at_b = pb.addr().String();

  // A has heard nothing from B and there is no relay to ask.
  EXPECT_FALSE(prober.ProbeDirect(kBg, key_b, "", at_b, 1, Ms(300)).measured);
  // B's ping makes B disco-capable at A, once A trusts B (the probe did that).
  ASSERT_TRUE(b->Ping(pub_a, pa.addr(), "", Duration::Seconds(2)).ok());

  // The silent address comes first, so the second can win only by its replies and not by its place
  // in the list.
  const std::vector<model::Candidate> peer = {{"127.0.0.1:9", "local"}, {at_b, "local"}};
  // With an empty peer ID the relay cannot open the gate; it opens because B's ping has just made
  // B disco-capable at A.
  auto punched = prober.ProbeCandidates(kBg, key_b, "", peer, {}, 2, Ms(700));
  EXPECT_TRUE(punched.measured);
  EXPECT_EQ(punched.endpoint, at_b);
  EXPECT_TRUE(punched.metrics.Available) << punched.metrics.Error;
  EXPECT_EQ(punched.metrics.Samples, 2);

  auto direct = prober.ProbeDirect(kBg, key_b, "", at_b, 2, Ms(700));
  EXPECT_TRUE(direct.measured);
  EXPECT_TRUE(direct.metrics.Available) << direct.metrics.Error;
  auto alive = prober.ProbeAlive(key_b, at_b, Ms(700));
  EXPECT_TRUE(alive.alive);
  EXPECT_TRUE(alive.probed);
  // The address is B's but the key is A's own, so the answer must not count: a path is alive for a
  // certain key and not for any host that listens there.
  auto wrong = prober.ProbeAlive(base::EncodeStd(std::span<const uint8_t>(pub_a)), at_b, Ms(200));
  EXPECT_FALSE(wrong.alive);
}

// A transport whose peer always answers, so that what reaches it shows the
// engine forwarded the probe.
class answeringBind : public discoQuietBind {
 public:
  bool DiscoCapable(const overlaysock::PublicKey&) override { return true; }
  base::Result<overlaysock::PingReply> Ping(const overlaysock::PublicKey&, const AddrPort& dst, const std::string&,
                                            Duration) override {
    // Guards the two lists in case the engine calls in from another thread than the test's.
    std::lock_guard lk(m_);
    pinged.push_back(dst.String());
    return overlaysock::PingReply{Ms(4), {}};
  }
  overlaysock::ProbeResult PunchProbe(const overlaysock::PublicKey&, const std::vector<AddrPort>& targets, int,
                                      Duration, Duration) override {
    // The last target replies once. back() needs at least one target, which holds because the
    // prober does not punch an empty list.
    return {{targets.back(), {Ms(4)}}};
  }
  void TrustPeer(const overlaysock::PublicKey& key) override {
    std::lock_guard lk(m_);
    // Stored as hex so that the list can be compared with the hex form of the test peer's key.
    trusted.push_back(wireguard::HexKey(key));
  }
  std::vector<std::string> pinged, trusted;
};

// Checks that the engine passes probes on to its own transport. Callers find each ability by
// casting the dataplane to its interface, so an engine that lost one of them would fail the casts
// here.
TEST_F(EngineFixture, ProbesAreCapabilitiesOfTheEngine) {
  auto disco = std::make_shared<answeringBind>();
  // Hands out the same object each time, so the test can read afterwards what the engine sent
  // through it.
  opt_.NewBind = [disco] { return std::shared_ptr<platform::Bind>(disco); };
  opt_.RouteIfaces = [](const std::vector<std::string>& a) {
    return std::vector<base::Result<std::string>>(a.size(), std::string("lan0"));
  };
  // The options are filled in before start(), which builds the engine from them. This sleep does
  // nothing, so waits cost no time.
  opt_.Sleep = [](Duration) {};
  start();
  std::shared_ptr<dataplane::Dataplane> dp = engine_;
  auto* direct = dynamic_cast<dataplane::OutOfBandProber*>(dp.get());
  auto* candidates = dynamic_cast<dataplane::CandidateProber*>(dp.get());
  auto* liveness = dynamic_cast<dataplane::LivenessProber*>(dp.get());
  ASSERT_TRUE(direct && candidates && liveness);
  testPeer b = testPeer::Make();

  // The engine's endpoint rule refuses the relay endpoint as a direct path.
  auto refused = direct->ProbeDirect(kBg, b.pub, "nb", " relay:nb ", 3, Ms(700));
  EXPECT_TRUE(refused.measured);
  // The endpoint is quoted as it was given, not trimmed, which explains the two spaces after the
  // colon and the one at the end.
  EXPECT_EQ(refused.metrics.Error, "direct endpoint is not an address:  relay:nb ");
  auto measured = direct->ProbeDirect(kBg, b.pub, "nb", "192.0.2.7:51820", 2, Ms(700));
  EXPECT_TRUE(measured.metrics.Available);
  EXPECT_EQ(measured.metrics.Samples, 2);
  auto punched = candidates->ProbeCandidates(kBg, b.pub, "nb", {{"198.51.100.4:51821", "local"}}, {}, 1, Ms(700));
  EXPECT_EQ(punched.endpoint, "198.51.100.4:51821");
  EXPECT_TRUE(punched.metrics.Available);
  auto alive = liveness->ProbeAlive(b.pub, "192.0.2.7:51820", Ms(700));
  EXPECT_TRUE(alive.alive && alive.probed);
  // Two direct samples, one confirmation of the punched address and one liveness ping. The refused
  // endpoint adds nothing.
  EXPECT_EQ(disco->pinged, (std::vector<std::string>{"192.0.2.7:51820", "192.0.2.7:51820", "198.51.100.4:51821",
                                                     "192.0.2.7:51820"}));
  // One entry each for the refused, the direct and the candidate probe: trust is given before the
  // endpoint is checked, and the liveness probe gives none.
  EXPECT_EQ(disco->trusted, (std::vector<std::string>{b.hex, b.hex, b.hex}));
  EXPECT_EQ(sink_->count("path: punch order for peer nb: neither NAT keeps ports; punching at once after CallMeMaybe"),
            1);

  // Down: no transport, nothing measured.
  ASSERT_FALSE(engine_->Close());
  // The interface pointers are still valid after Close() because dp keeps the engine object alive;
  // only its transport is gone.
  EXPECT_FALSE(direct->ProbeDirect(kBg, b.pub, "nb", "192.0.2.7:51820", 2, Ms(700)).measured);
  EXPECT_FALSE(liveness->ProbeAlive(b.pub, "192.0.2.7:51820", Ms(700)).probed);
  // Still the four pings from before, so neither probe reached the old transport after the close.
  EXPECT_EQ(disco->pinged.size(), 4u);
}

}  // namespace
}  // namespace cwent::engine
