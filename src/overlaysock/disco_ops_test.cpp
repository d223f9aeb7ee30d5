/*
 * Checks how the overlay socket treats disco traffic: pings and pongs, call-me-maybe bursts,
 * handshake requests, peer trust and batched probes. The fixture drives one socket with a movable
 * clock for rate limits and ages, while message stamps follow the system clock. B's messages go
 * straight to the socket or come wrapped from the relay's address; answers are read at b_ or from
 * the fake relay's sent list. Several tests use a pong as a fence: once it arrives, what B sent
 * before its ping has been handled. The tests outside the fixture use real time, or call the punch
 * helpers directly.
 */
#include <gtest/gtest.h>

#include "overlaysock/overlaysock.h"
#include "overlaysock/test_util_for_test.h"

namespace cwent::overlaysock {
namespace {

using namespace testing;

// Socket A under test, a raw disco peer B on a loopback socket, and a relay
// fake whose datagrams come from relay_sock_.
class Disco : public ::testing::Test {
 protected:
  Disco()
      : conn_(New(nullptr, Options{nullptr, clock_.Fn(),
                                   [this](const PublicKey& peer, const std::vector<stun::AddrPort>& targets) {
                                     // The hook may run on a thread of the socket's while the test
                                     // reads bursts_, hence the lock here and the copy made under
                                     // it in Bursts().
                                     std::lock_guard lk(mu_);
                                     bursts_.emplace_back(peer, targets);
                                   },
                                   nullptr})),
        pump_(conn_),
        relay_(std::make_shared<FakeRelay>(relay_sock_.addr())),
        a_priv_(crypto::X25519NewPrivateKey()),
        a_pub_(crypto::X25519PublicKey(a_priv_)) {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means success. The key
    // has to be set before any test sends, because B seals its messages to a_pub_.
    EXPECT_FALSE(conn_->SetPrivateKey(a_priv_));
    conn_->TrustPeer(b_.pub());
  }

  std::vector<std::pair<PublicKey, std::vector<stun::AddrPort>>> Bursts() {
    std::lock_guard lk(mu_);
    return bursts_;
  }
  // B's message to A, straight to A's socket.
  void FromB(disco::Message m, Peer* from = nullptr) { (from ? *from : b_).SendTo(b_.Seal(a_pub_, m), pump_.addr()); }
  // B's message to A through the relay, from peer ID via.
  void FromBViaRelay(disco::Message m, const std::string& via) {
    // The datagram leaves from relay_sock_ because the socket hands its relay session only what
    // comes from exactly that session's Addr(). Sent from b_ it would count as direct traffic.
    relay_sock_.SendTo(FakeRelay::Wrap(via, b_.Seal(a_pub_, m)), pump_.addr());
  }
  // Opens what A sent to B.
  base::Result<disco::Message> AtB(ByteView d) { return b_.keys().Open(d, base::Now(), a_pub_); }
  // The next datagram A sent through the relay, opened at B.
  std::optional<std::pair<std::string, disco::Message>> RelayedToB(size_t index) {
    // index counts from the first datagram this relay ever sent, not from the last call. A test
    // that reads two answers therefore asks for 0 and then 1.
    if (!WaitFor([&] { return relay_->Sent().size() > index; })) return std::nullopt;
    auto [peer, data] = relay_->Sent()[index];
    auto m = AtB(data);
    EXPECT_TRUE(m.ok()) << m.error().message();
    if (!m.ok()) return std::nullopt;
    return std::make_pair(peer, *m);
  }
  // sent is a system clock time. Moving clock_ does not age a ping; a test that wants a stale one
  // passes an older stamp.
  static disco::Message Ping(base::Time sent = base::Now()) {
    disco::Message m;
    m.Type = disco::kTypePing;
    m.TxID = disco::NewTxID();
    m.Sent = sent;
    return m;
  }

  // Order matters from here on: members are built top to bottom and destroyed bottom to top.
  // clock_, mu_ and bursts_ come before conn_ because its callbacks use them, and relay_sock_
  // comes before relay_, which takes its address.
  MovableClock clock_;
  std::mutex mu_;
  std::vector<std::pair<PublicKey, std::vector<stun::AddrPort>>> bursts_;
  Peer b_, relay_sock_;
  std::shared_ptr<Conn> conn_;
  Pump pump_;
  std::shared_ptr<FakeRelay> relay_;
  crypto::Key32 a_priv_;
  PublicKey a_pub_;
};

TEST_F(Disco, PongsMatchTheirPing) {
  conn_->SwapRelay(relay_);
  Peer other_port, c;
  conn_->TrustPeer(c.pub());
  // How the pong travels back. kSame is direct from B's own socket, kOtherPort is direct from a
  // second socket, kRelayB and kRelayC come through the relay under either peer ID, and
  // kFromOtherPeer uses B's socket with C's key.
  enum class PongPath { kSame, kOtherPort, kRelayB, kRelayC, kFromOtherPeer };
  struct Case {
    std::string name;
    std::string ping_via;
    PongPath pong;
    bool answered;
  };
  std::vector<Case> cases = {
      {"direct", "", PongPath::kSame, true},
      {"direct, pong from another port", "", PongPath::kOtherPort, false},
      {"direct, pong through the relay", "", PongPath::kRelayB, false},
      {"direct, pong sealed by another trusted peer", "", PongPath::kFromOtherPeer, false},
      {"relay", "peer-b", PongPath::kRelayB, true},
      {"relay, pong from another relay peer", "peer-b", PongPath::kRelayC, false},
      {"relay, pong directly", "peer-b", PongPath::kSame, false},
  };
  // The relay's sent list grows across the cases, so this is the index of the next unread ping:
  // the three relay cases read entries 0, 1 and 2.
  size_t relayed = 0;
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    base::Result<PingReply> result = base::Error::New("not run");
    // Ping blocks until its pong or the time-out, so it runs on its own thread while this one
    // plays B. The refused cases wait out their whole time-out, which is why theirs is only 400
    // ms.
    std::thread pinger([&] {
      result = conn_->Ping(b_.pub(), b_.addr(), c_.ping_via,
                           c_.answered ? Duration::Seconds(3) : Duration::Milliseconds(400));
    });
    // B reads the ping where it went.
    Bytes ping;
    if (c_.ping_via.empty()) {
      auto got = b_.Receive();
      ASSERT_TRUE(got);
      ping = got->first;
    } else {
      ASSERT_TRUE(WaitFor([&] { return relay_->Sent().size() > relayed; }));
      // b_.addr() was passed as the destination too, yet the ping is found at the relay: a
      // non-empty via decides the route.
      EXPECT_EQ(relay_->Sent()[relayed].first, "peer-b");
      ping = relay_->Sent()[relayed++].second;
    }
    auto opened = AtB(ping);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->Type, disco::kTypePing);
    disco::Message pong;
    pong.Type = disco::kTypePong;
    // The transaction ID is right in all seven cases, so what separates them is the route and the
    // sealing key alone.
    pong.TxID = opened->TxID;
    switch (c_.pong) {
      case PongPath::kSame:
        FromB(pong);
        break;
      case PongPath::kOtherPort:
        // FromB still seals with B's key here; only the sending socket changes. The key is right
        // and the source port is wrong.
        FromB(pong, &other_port);
        break;
      case PongPath::kRelayB:
        FromBViaRelay(pong, "peer-b");
        break;
      case PongPath::kRelayC:
        FromBViaRelay(pong, "peer-c");
        break;
      case PongPath::kFromOtherPeer:
        // The reverse of the case above: the right source address, but sealed by C. C is trusted,
        // so trust in the sender is not enough to complete a ping addressed to B.
        b_.SendTo(*c.keys().Seal(a_pub_, pong), pump_.addr());
        break;
    }
    // result is written by the pinger thread, so it may be read only after the join.
    pinger.join();
    if (c_.answered) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_GT(result->rtt, Duration());
      EXPECT_EQ(result->pong.TxID, pong.TxID);
    } else {
      EXPECT_EQ(result.error().message(), "disco ping timeout");
    }
  }
}

// Every ping goes out before any answer is awaited; each target's pong
// counts for that target alone.
TEST_F(Disco, PingAllSendsEveryPingThenWaitsOnce) {
  Peer c, d;
  conn_->TrustPeer(c.pub());
  conn_->TrustPeer(d.pub());
  std::vector<bool> result;
  std::thread pinger([&] {
    result = conn_->PingAll({{b_.pub(), b_.addr()}, {c.pub(), c.addr()}, {d.pub(), d.addr()}}, Duration::Seconds(2));
  });
  // All three pings arrive while none is answered.
  auto at_b = b_.Receive();
  // Receiving at all three peers before sending a pong is what proves the pings went out together.
  // If PingAll waited for B first, C's ping would come only after B's 2 seconds had run out.
  auto at_c = c.Receive();
  auto at_d = d.Receive();
  ASSERT_TRUE(at_b && at_c && at_d);
  auto opened_b = AtB(at_b->first);
  auto opened_d = d.keys().Open(at_d->first, base::Now(), a_pub_);
  ASSERT_TRUE(opened_b.ok() && opened_d.ok());
  disco::Message pong;
  pong.Type = disco::kTypePong;
  pong.TxID = opened_b->TxID;
  FromB(pong);
  // D answers with B's transaction: not its own, so D stays unanswered;
  // C says nothing.
  d.SendTo(*d.keys().Seal(a_pub_, pong), pump_.addr());
  pinger.join();
  // The flags follow the order of the targets: B answered, C stayed silent, D used a transaction
  // that was not its own.
  EXPECT_EQ(result, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(conn_->PingAll({}, Duration::Seconds(1)), std::vector<bool>{});
}

TEST_F(Disco, PingsAreAnsweredTheWayTheyCame) {
  conn_->SwapRelay(relay_);
  auto ping = Ping();
  FromB(ping);
  auto got = b_.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, pump_.addr());
  auto pong = AtB(got->first);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->Type, disco::kTypePong);
  EXPECT_EQ(pong->TxID, ping.TxID);
  // A direct pong tells the pinger the source address its ping was seen from. The relayed one
  // below has no such address to report, so its Observed stays invalid.
  EXPECT_EQ(pong->Observed, b_.addr());
  EXPECT_TRUE(conn_->DiscoCapable(b_.pub()));

  auto relayed = Ping();
  FromBViaRelay(relayed, "peer-b");
  auto answer = RelayedToB(0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "peer-b");
  EXPECT_EQ(answer->second.Type, disco::kTypePong);
  EXPECT_EQ(answer->second.TxID, relayed.TxID);
  EXPECT_FALSE(answer->second.Observed.ip.IsValid());
}

TEST_F(Disco, OnlyAcceptedPeersAreHeard) {
  Peer stranger;
  struct Step {
    std::string name;
    std::function<void()> setup;
    bool answered;
  };
  // The steps build on each other. The third makes the stranger the only accepted peer, and the
  // fourth puts B back and drops the stranger again, which the check after the loop depends on.
  std::vector<Step> steps = {
      {"trusted", [] {}, true},
      {"a stale ping", [] {}, false},
      {"dropped by SetPeers", [&] { conn_->SetPeers({stranger.pub()}); }, false},
      {"in the peer list", [&] { conn_->SetPeers({b_.pub()}); }, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.setup();
    // The name selects the stamp, so renaming that step would turn it into a fresh ping. The age
    // is taken from the system clock, as clock_ plays no part in judging stamps.
    auto ping = Ping(s.name == "a stale ping" ? base::Now().Add(-Duration::Seconds(61)) : base::Now());
    FromB(ping);
    // An expected answer returns as soon as it arrives, within 2 s. An expected silence has to be
    // waited out, so it gets 300 ms.
    auto got = b_.Receive(Duration::Milliseconds(s.answered ? 2000 : 300));
    EXPECT_EQ(got.has_value(), s.answered);
  }
  // A stranger's ping is never answered.
  stranger.SendTo(stranger.Seal(a_pub_, Ping()), pump_.addr());
  EXPECT_FALSE(stranger.Receive(Duration::Milliseconds(300)));
  EXPECT_FALSE(conn_->DiscoCapable(stranger.pub()));
}

TEST_F(Disco, DiscoCapableForLessThan120Seconds) {
  EXPECT_FALSE(conn_->DiscoCapable(b_.pub()));
  FromB(Ping());
  // The pong shows that the ping has been handled, so B's age starts at the clock's present
  // reading.
  ASSERT_TRUE(b_.Receive());
  struct Case {
    Duration advance;
    bool capable;
  };
  // The advances add up: 119 s is still capable, and one more second makes 120 s, which is not.
  // The limit itself is outside the window.
  for (auto c : {Case{Duration::Seconds(119), true}, Case{Duration::Seconds(1), false}}) {
    clock_.Advance(c.advance);
    EXPECT_EQ(conn_->DiscoCapable(b_.pub()), c.capable);
  }
  // A peer that leaves the set is forgotten, not just ignored.
  clock_.Advance(-Duration::Seconds(100));
  // Back at an age of 20 s, B is capable again, so the expired record was still there. That makes
  // the last check meaningful: with the clock unmoved, only removing the record can explain the
  // false.
  EXPECT_TRUE(conn_->DiscoCapable(b_.pub()));
  conn_->SetPeers({});
  conn_->TrustPeer(b_.pub());
  EXPECT_FALSE(conn_->DiscoCapable(b_.pub()));
}

TEST_F(Disco, CallMeMaybeAndHandshakeRequestGoThroughTheRelay) {
  std::vector<stun::AddrPort> cands;
  for (int i = 0; i < 20; ++i) cands.push_back(AP("10.1.0." + std::to_string(i + 1) + ":4000"));
  // The two failures are told apart by what is missing: first there is no session at all, then
  // there is one but no peer ID to send to.
  EXPECT_EQ(conn_->CallMeMaybe(b_.pub(), "peer-b", cands).message(), "overlaysock: no relay session");
  conn_->SwapRelay(relay_);
  EXPECT_EQ(conn_->CallMeMaybe(b_.pub(), "", cands).message(), "overlaysock: no destination address");
  ASSERT_FALSE(conn_->CallMeMaybe(b_.pub(), "peer-b", cands));
  auto cmm = RelayedToB(0);
  ASSERT_TRUE(cmm);
  EXPECT_EQ(cmm->first, "peer-b");
  EXPECT_EQ(cmm->second.Type, disco::kTypeCallMeMaybe);
  EXPECT_EQ(cmm->second.Candidates, std::vector<stun::AddrPort>(cands.begin(), cands.begin() + 16));

  ASSERT_FALSE(conn_->RequestHandshake(b_.pub(), "peer-b"));
  auto req = RelayedToB(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->second.Type, disco::kTypeHandshakeRequest);
  EXPECT_LT(base::Now().Sub(req->second.Sent), Duration::Seconds(60));
  EXPECT_FALSE(b_.Receive(Duration::Milliseconds(100)));  // nothing went directly

  // This socket has neither a key nor a relay, and it reports the key, so the missing key takes
  // precedence over the missing session.
  auto keyless = New(nullptr);
  EXPECT_EQ(keyless->CallMeMaybe(b_.pub(), "peer-b", cands).message(), "overlaysock: private key not set");
  EXPECT_EQ(keyless->RequestHandshake(b_.pub(), "peer-b").message(), "overlaysock: private key not set");
  EXPECT_EQ(keyless->Ping(b_.pub(), b_.addr(), "", Duration::Seconds(1)).error().message(),
            "overlaysock: private key not set");
  // An X25519 private key is 32 bytes long, so 31 must be refused.
  EXPECT_FALSE(keyless->SetPrivateKey(Bytes(31, 1)).ok());
}

TEST_F(Disco, SetPrivateKeyErrorKeepsTheOldKey) {
  // The failed call must leave the earlier key in place. B's next ping is sealed to that key, so a
  // pong shows it is still in use.
  EXPECT_FALSE(conn_->SetPrivateKey(Bytes(31, 1)).ok());
  FromB(Ping());
  EXPECT_TRUE(b_.Receive());  // still answered under the old key
}

TEST(PunchTargetsTest, Table) {
  std::vector<stun::AddrPort> cands = {AP("127.0.0.1:5000"), AP("169.254.1.1:5000"), AP("224.0.0.1:5000"),
                                       AP("255.255.255.255:5000"), AP("10.0.0.5:5000"), AP("10.0.0.5:5000"),
                                       AP("0.0.0.0:5000"), AP("10.0.0.6:0"), AP("::ffff:10.0.0.5:5000"),
                                       AP("[fe80::1]:5000"), AP("[ff02::1]:5000"), AP("::ffff:10.0.0.7:5001")};
  struct Case {
    bool loopback;
    std::vector<std::string> want;
  };
  for (const auto& c : {Case{false, {"10.0.0.5:5000", "10.0.0.7:5001"}},
                        Case{true, {"127.0.0.1:5000", "10.0.0.5:5000", "10.0.0.7:5001"}}}) {
    std::vector<std::string> got;
    for (const auto& t : punchTargets(cands, c.loopback)) got.push_back(t.String());
    EXPECT_EQ(got, c.want) << "loopback " << c.loopback;
  }
}

TEST(PunchAllowanceTest, Arithmetic) {
  base::Monotonic t0 = base::Monotonic().Add(Duration::Seconds(50));
  struct Step {
    Duration at;
    size_t wanted, allowed;
  };
  // Tokens too few for a target are kept. The 2 left at 52 ms grow to 6 by 56 ms, which pays 5 for
  // one target and leaves 1.
  std::vector<Step> steps = {
      {Duration(), 16, 16},                           // the first use finds it full: 80 of 1000
      {Duration(), 200, 184},                         // the other 920
      {Duration::Milliseconds(50), 16, 10},           // 50 tokens came back
      {Duration::Milliseconds(50), 5, 0},
      {Duration::Milliseconds(52), 1, 0},             // 2 tokens: not enough for one
      {Duration::Milliseconds(56), 1, 1},
      {Duration::Seconds(20), 300, 200},              // refills up to 1000 only
      {Duration::Seconds(19), 10, 0},                 // a reading from before: no refill
  };
  // One allowance goes through all the steps, so each result depends on those before it. Its token
  // count starts at 0, so the full first use has to come from there being no earlier reading.
  PunchAllowance a;
  for (const auto& s : steps) EXPECT_EQ(a.Take(t0.Add(s.at), s.wanted), s.allowed) << s.at.String();
}

// Outside the fixture so that tests with their own sockets can use it too. The candidates go in as
// given, so any filtering seen in a burst was done by the receiving socket.
disco::Message CallMeMaybe(std::vector<stun::AddrPort> cands) {
  disco::Message m;
  m.Type = disco::kTypeCallMeMaybe;
  m.TxID = disco::NewTxID();
  m.Candidates = std::move(cands);
  return m;
}

TEST_F(Disco, CallMeMaybeStartsAFilteredBurst) {
  std::vector<stun::AddrPort> cands = {AP("127.0.0.1:5000"),       AP("169.254.1.1:5000"), AP("224.0.0.1:5000"),
                                       AP("255.255.255.255:5000"), AP("10.0.0.5:5000"),    AP("10.0.0.5:5000")};
  struct Case {
    bool loopback_relay;
    std::vector<stun::AddrPort> want;
  };
  std::vector<Case> cases = {{false, {AP("10.0.0.5:5000")}}, {true, {AP("127.0.0.1:5000"), AP("10.0.0.5:5000")}}};
  size_t n = 0;
  for (const auto& c : cases) {
    conn_->SwapRelay(c.loopback_relay ? relay_ : std::make_shared<FakeRelay>(AP("192.0.2.1:3478")));
    // Both cases use the same peer, so the clock has to move past the limit of one call-me-maybe a
    // second or the second would be ignored.
    clock_.Advance(Duration::Seconds(2));
    FromB(CallMeMaybe(cands));
    ASSERT_TRUE(WaitFor([&] { return Bursts().size() == n + 1; }));
    EXPECT_EQ(Bursts()[n].first, b_.pub());
    EXPECT_EQ(Bursts()[n].second, c.want) << "loopback relay " << c.loopback_relay;
    ++n;
  }
}

// The socket's own bursts: call-me-maybes from two peers at once each get
// every round of pings, from the one burst thread, sealed for their sender.
TEST(DiscoBursts, OverlappingBurstsEachSendEveryRound) {
  Peer b, c, relay_sock;
  // With no burst hook in the options, the socket runs the bursts itself and real pings go out.
  auto conn = New(nullptr, Options{});
  Pump pump(conn);
  crypto::Key32 priv = crypto::X25519NewPrivateKey();
  ASSERT_FALSE(conn->SetPrivateKey(priv));
  const PublicKey a_pub = crypto::X25519PublicKey(priv);
  // Loopback candidates are punched only when the relay itself is local.
  conn->SwapRelay(std::make_shared<FakeRelay>(relay_sock.addr()));
  for (Peer* p : {&b, &c}) {
    conn->TrustPeer(p->pub());
    disco::Message cmm;
    cmm.Type = disco::kTypeCallMeMaybe;
    cmm.TxID = disco::NewTxID();
    cmm.Candidates = {p->addr()};
    p->SendTo(p->Seal(a_pub, cmm), pump.addr());
  }
  // B is read to the end before C. Both bursts run meanwhile, and C's pings wait in its socket
  // until they are read.
  for (Peer* p : {&b, &c}) {
    std::set<disco::TxID> seen;
    for (int i = 0; i < 5; ++i) {
      auto got = p->Receive(Duration::Seconds(10));
      ASSERT_TRUE(got) << "ping " << i;
      // Opening with this peer's own keys shows that the ping was sealed for it and not for the
      // other peer.
      auto m = p->keys().Open(got->first, base::Now(), a_pub);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->Type, disco::kTypePing);
      seen.insert(m->TxID);
    }
    // Five different transaction IDs rule out one ping being sent again and counted as several
    // rounds.
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_FALSE(p->Receive(Duration::Milliseconds(500))) << "a sixth round";
  }
}

TEST_F(Disco, OneCallMeMaybePerPeerPerSecond) {
  struct Case {
    Duration gap;
    size_t bursts;
  };
  std::vector<stun::AddrPort> cands = {AP("10.0.0.5:5000")};
  size_t total = 0;
  for (auto c : {Case{Duration::Milliseconds(900), 1}, Case{Duration::Milliseconds(1000), 2}}) {
    // Five seconds clear the limit left by the previous case, so the first call-me-maybe here is
    // accepted.
    clock_.Advance(Duration::Seconds(5));
    FromB(CallMeMaybe(cands));
    ASSERT_TRUE(WaitFor([&] { return Bursts().size() == total + 1; }));
    clock_.Advance(c.gap);
    FromB(CallMeMaybe(cands));
    FromB(Ping());  // answered after the second call-me-maybe was handled
    ASSERT_TRUE(b_.Receive());
    // The count runs 0, 1, 3: one burst when the gap is 900 ms, two when it is 1000 ms. A full
    // second is enough.
    total += c.bursts;
    EXPECT_EQ(Bursts().size(), total) << c.gap.String();
  }
  // A peer that leaves the set and comes back starts afresh.
  FromB(CallMeMaybe(cands));
  FromB(Ping());
  ASSERT_TRUE(b_.Receive());
  // The clock has not moved since the last accepted call-me-maybe, so this one was ignored. The
  // next is accepted at the same reading, which shows that leaving the peer set clears the limit.
  EXPECT_EQ(Bursts().size(), total);
  conn_->SetPeers({});
  conn_->TrustPeer(b_.pub());
  FromB(CallMeMaybe(cands));
  EXPECT_TRUE(WaitFor([&] { return Bursts().size() == total + 1; }));
}

TEST_F(Disco, HandshakeRequestsRunTheHookOncePerSecond) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<PublicKey> who;
  // The hook runs apart from the test's thread, so the counter is atomic and the list has its own
  // lock.
  conn_->SetHandshakeRequestHook([&](const PublicKey& k) {
    std::lock_guard lk(mu);
    who.push_back(k);
    ++calls;
  });
  auto request = [](base::Time sent) {
    disco::Message m;
    m.Type = disco::kTypeHandshakeRequest;
    m.TxID = disco::NewTxID();
    m.Sent = sent;
    return m;
  };
  // Each step sends a request, then a ping whose pong shows it was handled.
  struct Step {
    std::string name;
    Duration advance;
    Duration age;
    int calls;
  };
  // The refused request at 0.5 s does not restart the limit. If it did, the last one would come
  // only 0.5 s after it and the count would stay at 1 rather than reach 2.
  std::vector<Step> steps = {
      {"61 s old", Duration(), Duration::Seconds(61), 0},
      {"valid", Duration::Seconds(5), Duration(), 1},
      {"0.5 s later", Duration::Milliseconds(500), Duration(), 1},
      {"1 s after the first", Duration::Milliseconds(500), Duration(), 2},
  };
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    FromB(request(base::Now().Add(-s.age)));
    FromB(Ping());
    ASSERT_TRUE(b_.Receive());
    if (s.calls > 0) {
      EXPECT_TRUE(WaitFor([&] { return calls.load() >= s.calls; }));
    }
    // The pong shows that the request was handled, but a hook call could still be on its way. The
    // short wait gives an unwanted one time to show up in the count.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.load(), s.calls) << s.name;
  }
  std::lock_guard lk(mu);
  for (const auto& k : who) EXPECT_EQ(k, b_.pub());
}

// Two real sockets: A probes B and a target that never answers.
TEST(PunchProbeTest, RoundsAndTheFinalWait) {
  auto a = New(nullptr);
  auto b = New(nullptr);
  Pump pa(a), pb(b);
  auto ka = crypto::X25519NewPrivateKey(), kb = crypto::X25519NewPrivateKey();
  ASSERT_FALSE(a->SetPrivateKey(ka));
  ASSERT_FALSE(b->SetPrivateKey(kb));
  a->TrustPeer(crypto::X25519PublicKey(kb));
  b->TrustPeer(crypto::X25519PublicKey(ka));
  Peer silent;

  auto start = base::Monotonic::Now();
  // The five rounds start 200 ms apart, which makes 800 ms, and the silent target then costs one
  // final wait of 1 s: 1.8 s in all.
  ProbeResult got = a->PunchProbe(crypto::X25519PublicKey(kb), {pb.addr(), silent.addr()}, 5,
                                  Duration::Milliseconds(200), Duration::Seconds(1));
  Duration took = base::Monotonic::Now().Since(start);
  // A target without answers has no entry at all. Presence is tested with count because indexing
  // the map would create an empty entry.
  ASSERT_EQ(got.count(pb.addr()), 1u);
  EXPECT_EQ(got[pb.addr()].size(), 5u);
  for (auto rtt : got[pb.addr()]) EXPECT_GT(rtt, Duration());
  EXPECT_EQ(got.count(silent.addr()), 0u);
  // Four intervals and one final wait: below a time-out per round (5 s).
  EXPECT_GE(took, Duration::Milliseconds(1800));
  EXPECT_LT(took, Duration::Seconds(5));
  // Every ping got a distinct ping at the silent target.
  int seen = 0;
  while (silent.Receive(Duration::Milliseconds(50))) ++seen;
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(b->DiscoCapable(crypto::X25519PublicKey(ka)));

  // When every target answers, the probe does not wait out the time-out.
  start = base::Monotonic::Now();
  // The 60 s time-out is only a ceiling. Three rounds 100 ms apart, all answered, must finish
  // before it.
  got = a->PunchProbe(crypto::X25519PublicKey(kb), {pb.addr()}, 3, Duration::Milliseconds(100), Duration::Seconds(60));
  EXPECT_EQ(got[pb.addr()].size(), 3u);
  EXPECT_LT(base::Monotonic::Now().Since(start), Duration::Seconds(60));
}

// Three peers punched in one batch from one thread: each job's rounds from
// its own start, each answer counted for its own job, and a silent peer
// leaves its job empty without holding up the others' answers.
TEST(PunchProbeTest, ABatchCountsEachPeersAnswersForItsOwnJob) {
  auto a = New(nullptr);
  auto b = New(nullptr);
  auto c = New(nullptr);
  Pump pa(a), pb(b), pc(c);
  auto ka = crypto::X25519NewPrivateKey(), kb = crypto::X25519NewPrivateKey(), kc = crypto::X25519NewPrivateKey();
  ASSERT_FALSE(a->SetPrivateKey(ka));
  ASSERT_FALSE(b->SetPrivateKey(kb));
  ASSERT_FALSE(c->SetPrivateKey(kc));
  Peer silent;
  for (const auto& k : {kb, kc}) a->TrustPeer(crypto::X25519PublicKey(k));
  // The silent peer is trusted like the others, so the only reason its job ends empty is that it
  // does not answer.
  a->TrustPeer(silent.pub());
  b->TrustPeer(crypto::X25519PublicKey(ka));
  c->TrustPeer(crypto::X25519PublicKey(ka));

  const auto now = base::Monotonic::Now();
  // C's job starts 300 ms after the others, whose last round is due at 200 ms, so its rounds must
  // be timed from its own start.
  const Duration later = Duration::Milliseconds(300);
  std::vector<PunchJob> jobs = {
      {crypto::X25519PublicKey(kb), {pb.addr()}, now, Duration::Seconds(1)},
      {silent.pub(), {silent.addr()}, now, Duration::Seconds(1)},
      {crypto::X25519PublicKey(kc), {pc.addr()}, now.Add(later), Duration::Seconds(1)},
  };
  std::vector<ProbeResult> got = a->PunchProbeAll(jobs, 3, Duration::Milliseconds(100));
  // Results are matched to jobs by position, and the silent job keeps its empty place between the
  // other two.
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][pb.addr()].size(), 3u);
  EXPECT_TRUE(got[1].empty());
  ASSERT_EQ(got[2].size(), 1u);
  EXPECT_EQ(got[2][pc.addr()].size(), 3u);
  // The silent target got its three pings all the same.
  int seen = 0;
  while (silent.Receive(Duration::Milliseconds(50))) ++seen;
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(b->DiscoCapable(crypto::X25519PublicKey(ka)));
  EXPECT_TRUE(c->DiscoCapable(crypto::X25519PublicKey(ka)));
  EXPECT_TRUE(a->PunchProbeAll({}, 3, Duration::Milliseconds(100)).empty());
}

// The socket's own burst: five pings to each target, 200 ms apart.
TEST(PunchBurstTest, FiveRoundsOfPings) {
  auto a = New(nullptr);
  Pump pa(a);
  Peer b, relay_sock;
  auto ka = crypto::X25519NewPrivateKey();
  ASSERT_FALSE(a->SetPrivateKey(ka));
  a->TrustPeer(b.pub());
  a->SwapRelay(std::make_shared<FakeRelay>(relay_sock.addr()));  // a loopback relay lets loopback through
  disco::Message cmm = CallMeMaybe({b.addr()});
  auto start = base::Monotonic::Now();
  b.SendTo(b.Seal(crypto::X25519PublicKey(ka), cmm), pa.addr());
  std::vector<Duration> at;
  // The loop ends at the first full second without a ping, well beyond the spacing of the rounds,
  // so a sixth ping would be counted too.
  for (auto got = b.Receive(Duration::Seconds(1)); got; got = b.Receive(Duration::Seconds(1))) {
    auto m = b.keys().Open(got->first, base::Now(), crypto::X25519PublicKey(ka));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Type, disco::kTypePing);
    at.push_back(base::Monotonic::Now().Since(start));
  }
  ASSERT_EQ(at.size(), 5u);
  // Four gaps of 200 ms make 800 ms. The 50 ms of slack allows for a first ping that was read
  // late.
  EXPECT_GE(at[4] - at[0], Duration::Milliseconds(750));
}

// Two sockets whose relay sessions forward to each other over a loopback
// "relay" socket: disco through the relay end to end.
TEST(RelayedDiscoTest, PingCallMeMaybeAndHandshakeRequest) {
  Peer relay_sock;
  auto a = New(nullptr), b = New(nullptr);
  Pump pa(a), pb(b);
  auto ka = crypto::X25519NewPrivateKey(), kb = crypto::X25519NewPrivateKey();
  PublicKey pub_a = crypto::X25519PublicKey(ka), pub_b = crypto::X25519PublicKey(kb);
  ASSERT_FALSE(a->SetPrivateKey(ka));
  ASSERT_FALSE(b->SetPrivateKey(kb));
  a->SetPeers({pub_b});
  b->SetPeers({pub_a});
  // Both sessions give relay_sock's address, so both sockets take its datagrams as relay traffic.
  // It is also a loopback address, which lets B punch at A's loopback candidate.
  auto ra = std::make_shared<FakeRelay>(relay_sock.addr());
  auto rb = std::make_shared<FakeRelay>(relay_sock.addr());
  // The label changes on the way: A names the destination, node-b, while the datagram B receives
  // names the source, node-a. The other direction mirrors this.
  ra->forward = [&](const std::string& peer, ByteView d) {
    EXPECT_EQ(peer, "node-b");
    relay_sock.SendTo(FakeRelay::Wrap("node-a", d), pb.addr());
  };
  rb->forward = [&](const std::string& peer, ByteView d) {
    EXPECT_EQ(peer, "node-a");
    relay_sock.SendTo(FakeRelay::Wrap("node-b", d), pa.addr());
  };
  a->SwapRelay(ra);
  b->SwapRelay(rb);

  // A call-me-maybe makes B punch A's candidate: B's pings are the first
  // disco A hears from B. Then A probes B directly.
  ASSERT_FALSE(a->CallMeMaybe(pub_b, "node-b", {pa.addr()}));
  EXPECT_TRUE(WaitFor([&] { return a->DiscoCapable(pub_b); }));
  ProbeResult probed = a->PunchProbe(pub_b, {pb.addr()}, 5, Duration::Milliseconds(200), Duration::Seconds(1));
  EXPECT_EQ(probed[pb.addr()].size(), 5u);

  // The destination can be left empty because the ping goes by way of node-b.
  auto pong = a->Ping(pub_b, stun::AddrPort{}, "node-b", Duration::Seconds(3));
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_FALSE(pong->pong.Observed.ip.IsValid());

  std::atomic<int> hooks{0};
  b->SetHandshakeRequestHook([&](const PublicKey& k) {
    EXPECT_EQ(k, pub_a);
    ++hooks;
  });
  ASSERT_FALSE(a->RequestHandshake(pub_b, "node-b"));
  ASSERT_FALSE(a->RequestHandshake(pub_b, "node-b"));  // within the second: ignored
  EXPECT_TRUE(WaitFor([&] { return hooks.load() == 1; }));
  // Waiting for the count to reach 1 does not show that it stops there, so a second hook call gets
  // 100 ms to appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hooks.load(), 1);
}

}  // namespace
}  // namespace cwent::overlaysock
