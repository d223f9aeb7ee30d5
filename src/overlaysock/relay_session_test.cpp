// The relay session against a relay played in process: a fake socket that
// answers registrations with sealed challenges, a fake ticket issuer and a
// clock that moves only when told.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "base/base64.h"
#include "crypto/crypto.h"
#include "overlaysock/relay_session.h"

namespace cwent::overlaysock {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using ::testing::HasSubstr;

// The wall time at which every ManualClock begins. It is fixed, so ticket expiries do not depend
// on when the tests run.
const base::Time kStart = base::Time::FromUnix(1800000000, 0);

// Polls in real time, whatever a ManualClock shows, and looks once more after the limit in case
// this thread was held up. The predicate runs many times, so one that sends a packet or moves a
// clock does so on each poll.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = 5000ms) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Time that moves only when told; waits look at it every millisecond. It
// knows the deadlines being waited for, so a test can move it only once a
// thread has gone to sleep. Advance moves every clock, StepWall the wall
// clock alone (a time sync), Suspend all but the monotonic one (a sleep).
class ManualClock : public RelayClock {
 public:
  base::Monotonic Now() const override { return clock_.Mono(); }
  base::BootTime Boot() const override { return clock_.Boot(); }
  base::Time Wall() const override { return clock_.Now(); }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) const override {
    // Turns the span into a fixed deadline once, so the polling in WaitUntil does not start the
    // span over.
    return WaitUntil(lk, cv, Now().Add(d), pred);
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::Monotonic deadline,
                 const std::function<bool()>& pred) const override {
    // Entered in the waiting list before the first look at the predicate. WaitingUntil can
    // therefore show a deadline slightly before its thread is really asleep, but by then the
    // deadline is settled and moving the clock is harmless.
    Waiter w(*this, deadline);
    while (!pred()) {
      // The predicate is tested first, so a condition that holds at the deadline still counts as
      // met. The short real wait gives up the lock each time, and lets the thread notice a moved
      // clock without anyone notifying cv.
      if (Now() >= deadline) return false;
      cv.wait_for(lk, 1ms);
    }
    return true;
  }
  void Advance(Duration d) { clock_.Advance(d); }
  void StepWall(Duration d) { clock_.Step(d); }
  void Suspend(Duration d) { clock_.Suspend(d); }
  // Whether some thread waits for exactly this time.
  bool WaitingUntil(base::Monotonic deadline) const {
    std::lock_guard lk(mu_);
    // The match is to the nanosecond. A test asks for Now() plus the expected wait, which is true
    // only if the thread began its wait at the present reading of the clock.
    return waiting_.count(deadline.nanoseconds()) > 0;
  }

 private:
  // Keeps one deadline listed for as long as a wait lasts and takes it out on either way out of
  // WaitUntil.
  struct Waiter {
    Waiter(const ManualClock& c, base::Monotonic t) : c(c), at(t.nanoseconds()) {
      std::lock_guard lk(c.mu_);
      c.waiting_.insert(at);
    }
    ~Waiter() {
      std::lock_guard lk(c.mu_);
      // Erases a single entry through its iterator. Erasing by value would also drop the other
      // threads that wait for the same instant.
      c.waiting_.erase(c.waiting_.find(at));
    }
    const ManualClock& c;
    int64_t at;
  };
  base::FakeClock clock_{kStart};
  mutable std::mutex mu_;
  // A multiset, since several threads may share one deadline. Mutable like its mutex, because the
  // waiting methods of a RelayClock are const.
  mutable std::multiset<int64_t> waiting_;
};

// What FakeIssuer does with its coming requests, until another plan replaces it. Absent targets
// and an empty list differ: the first covers every peer, the second none. With err set a request
// is still counted but yields no ticket.
struct TicketPlan {
  Duration ttl = Duration::Hours(1);  // zero: no expiry given
  std::optional<std::vector<std::string>> targets;
  base::Error err;
  std::string session_key;  // empty: a fresh key
  Duration delay;           // how long each request takes, in real time
};

// Tickets "t1", "t2", ... with fresh keys; remembers each ticket's key.
class FakeIssuer : public relay::TicketIssuer, public relay::IdleCloser, public relay::ConnectionResetter {
 public:
  // Keeps a reference to the clock, so the clock has to outlive the issuer and any session thread
  // still inside a request.
  explicit FakeIssuer(const ManualClock& clock) : clock_(clock) {}
  base::Result<model::RelayTicketResponse> RelayTicket(const std::string& node_id,
                                                       const std::string& token) override {
    std::unique_lock lk(mu_);
    // Counted before the gate, while calls_ is counted after it. Entered() at 2 with Calls() at 1
    // therefore means that a second request is waiting at the gate.
    ++entered_;
    // The plan is read after this wait, so a plan set while a request stands at the gate still
    // decides that request's answer.
    cv_.wait(lk, [&] { return !gated_; });
    if (plan_.delay > Duration()) {
      // The lock is dropped for the real sleep, so a test can read the counters or change the plan
      // while a slow request is under way.
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::nanoseconds(plan_.delay.nanoseconds()));
      lk.lock();
    }
    ++calls_;
    last_node_ = node_id;
    last_token_ = token;
    // The failed call has used up its number. If the second request fails and the third succeeds,
    // the tickets are t1 and t3, and Registered(2) would never come true.
    if (plan_.err) return plan_.err;
    model::RelayTicketResponse r;
    r.ticket = "t" + std::to_string(calls_);
    crypto::Key32 key = crypto::RandomKey32();
    // A key given in the plan replaces the random one in the response alone; keys_ still remembers
    // the random one, so the two ends then disagree.
    r.session_key = plan_.session_key.empty() ? base::EncodeRawURL(key) : plan_.session_key;
    keys_[r.ticket] = Relay::Key(key);
    // The expiry is given in wall time, as a control would give it, and a zero lifetime leaves it
    // out altogether.
    if (plan_.ttl > Duration()) r.expires_at = clock_.Wall().Add(plan_.ttl);
    r.targets = plan_.targets;
    return r;
  }
  void CloseIdleConnections() override { ++idle_closes; }
  void ResetConnections() override {
    std::lock_guard lk(mu_);
    ++resets;
    // Notes how many requests were past the gate at the reset, which lets a test prove that the
    // reset came before the next ticket was asked for.
    resets_before_call = calls_;
  }

  void Plan(TicketPlan p) {
    std::lock_guard lk(mu_);
    plan_ = std::move(p);
  }
  void Gate(bool closed) {
    std::lock_guard lk(mu_);
    gated_ = closed;
    // Needed when the gate opens, since a waiting request has no timeout of its own and would
    // otherwise sleep on.
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  // Empty for a ticket that was never issued. FakeSocket then records the registration but sends
  // no challenge.
  std::optional<Relay::Key> KeyOf(const std::string& ticket) {
    std::lock_guard lk(mu_);
    auto it = keys_.find(ticket);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  std::atomic<int> idle_closes{0};
  std::atomic<int> resets{0};
  std::atomic<int> resets_before_call{-1};  // ticket requests made before the last reset
  std::string last_node_, last_token_;

 private:
  const ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gated_ = false;
  int calls_ = 0;
  int entered_ = 0;
  TicketPlan plan_;
  std::map<std::string, Relay::Key> keys_;
};

struct Sent {
  uint8_t type = 0;
  uint64_t seq = 0;
  std::string peer;
  Bytes data;
};

// The relay's side of the wire: registrations answered at once (unless
// told otherwise), sealed packets opened with the key of the registration.
class FakeSocket : public RelaySocket {
 public:
  explicit FakeSocket(FakeIssuer& issuer) : issuer_(issuer) {}

  base::Error WriteTo(ByteView d, const stun::AddrPort&) override {
    if (closed) return kErrSocketNotOpen;
    uint8_t type = relay::PacketType(d);
    if (type == relay::kTypeRegister) {
      // The ticket is whatever follows the first seven bytes of the datagram. Its key is looked up
      // before the socket's own lock is taken, so the two locks are never nested here.
      std::string ticket(d.begin() + 7, d.end());
      auto key = issuer_.KeyOf(ticket);
      RelaySession* s;
      {
        std::lock_guard lk(mu_);
        registers_.push_back(ticket);
        // The key is merely pending for now. Until the node answers the challenge, other packets
        // are still checked against the key of the registration before.
        if (key) pending_ = *key;
        s = session_;
      }
      if (key && answer && s) {
        Bytes challenge(16, 0x5a);
        // Called without the lock: if the session writes or logs from inside handle, it comes back
        // into this socket and would block on a mutex its own thread holds.
        s->handle(*relay::SealPacket(relay::kTypeChallenge, 1, *key, challenge, relay::kLabelRelayToNode));
      }
      return {};
    }
    std::lock_guard lk(mu_);
    if (type == relay::kTypeChallengeResponse) {
      // The registration is complete once the response opens under the pending key. One that does
      // not open is ignored, key_ stays as it was, and Registered for that ticket fails.
      if (relay::OpenPacket(d, pending_, type, relay::kLabelNodeToRelay).ok()) key_ = pending_;
      return {};
    }
    // Every other packet must be sealed under the confirmed key. This is how the tests notice data
    // sent under a ticket that has already been replaced.
    auto opened = relay::OpenPacket(d, key_, type, relay::kLabelNodeToRelay);
    if (!opened.ok()) {
      ADD_FAILURE() << "a packet of type " << int(type) << " not sealed under the registered key";
      return {};
    }
    Sent s{type, opened->seq, "", {}};
    // Just these two types carry a peer payload. A keepalive is recorded with its type and number
    // and an empty peer.
    if (type == relay::kTypeToRelay || type == relay::kTypeProbe) {
      auto p = relay::DecodePeerPayload(opened->body);
      EXPECT_TRUE(p.ok());
      if (p.ok()) {
        s.peer = p->peer_id;
        s.data = p->data;
      }
    }
    sent_.push_back(std::move(s));
    return {};
  }
  base::Result<stun::AddrPort> Binding(const stun::AddrPort&, Duration) override {
    std::lock_guard lk(mu_);
    // Counted whether or not an answer follows, so a test can wait for a check that fails. An
    // empty queue and an empty entry both give a timeout, and at once, with no wait on any clock.
    ++bindings_;
    if (answers_.empty()) return base::Error::New("binding timeout");
    auto a = answers_.front();
    answers_.pop_front();
    if (!a) return base::Error::New("binding timeout");
    return *a;
  }
  std::shared_ptr<RelaySession> SwapRelay(std::shared_ptr<RelaySession> s) override {
    std::lock_guard lk(mu_);
    // Hands back the session that was attached before, so that the caller can close it.
    auto before = attached_;
    attached_ = s;
    session_ = s.get();
    return before;
  }
  void DetachRelay(const RelaySession* s) override {
    std::lock_guard lk(mu_);
    // Compares first, so an older session that closes late does not detach the one that has taken
    // its place.
    if (attached_.get() == s) attached_.reset();
  }
  void mappingChanged() override { ++mapping_changes; }
  void logf(const std::string& line) override {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
  }

  // Copies the recorded packets of one type in the order they were written, so a test can look at
  // them while the session goes on sending.
  std::vector<Sent> Sent_(uint8_t type) {
    std::lock_guard lk(mu_);
    std::vector<Sent> out;
    for (auto& s : sent_) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t Registers() {
    std::lock_guard lk(mu_);
    return registers_.size();
  }
  int Bindings() {
    std::lock_guard lk(mu_);
    return bindings_;
  }
  void Answers(std::vector<std::optional<stun::AddrPort>> a) {
    std::lock_guard lk(mu_);
    answers_.assign(a.begin(), a.end());
  }
  bool Attached() {
    std::lock_guard lk(mu_);
    return attached_ != nullptr;
  }
  std::shared_ptr<RelaySession> AttachedSession() {
    std::lock_guard lk(mu_);
    return attached_;
  }
  Relay::Key Key() {
    std::lock_guard lk(mu_);
    return key_;
  }
  // The registration's key from the relay's side as from-relay data.
  Bytes FromRelay(const Relay::Key& key, uint64_t seq, const std::string& peer, std::string_view data) {
    // The caller picks both key and number, so a test can build datagrams under an earlier key,
    // repeat a number or send them out of order.
    auto body = relay::EncodePeerPayload(peer, Bytes(data.begin(), data.end()));
    return *relay::SealPacket(relay::kTypeFromRelay, seq, key, *body, relay::kLabelRelayToNode);
  }

  std::atomic<bool> answer{true};
  std::atomic<bool> closed{false};
  std::atomic<int> mapping_changes{0};

 private:
  FakeIssuer& issuer_;
  std::mutex mu_;
  RelaySession* session_ = nullptr;  // the test keeps it alive
  std::shared_ptr<RelaySession> attached_;
  std::vector<std::string> registers_;
  Relay::Key pending_{}, key_{};
  std::vector<Sent> sent_;
  std::vector<std::string> lines_;
  std::deque<std::optional<stun::AddrPort>> answers_;
  int bindings_ = 0;
};

model::RelayInfo Info() {
  model::RelayInfo info;
  info.endpoint = "127.0.0.1:3478";
  info.protocol = "udp-v1";
  return info;
}

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Session {
  // The issuer keeps a reference to clock, so clock is declared first among the members: it is
  // built before the issuer and destroyed after it.
  explicit Session(TicketPlan plan = {}, bool gate = false) : issuer(std::make_shared<FakeIssuer>(clock)) {
    issuer->Plan(std::move(plan));
    // Plan and gate are in place before the attach, since the session may ask for its first ticket
    // right away. With gate set, it stays unregistered until the test opens the gate.
    issuer->Gate(gate);
    sock = std::make_shared<FakeSocket>(*issuer);
    RelayOptions o;
    o.clock = &clock;
    auto r = attachRelay(sock, issuer, "node-a", "tok-a", Info(), o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) relay = *r;
  }
  ~Session() {
    // The gate is opened first, or a thread held in RelayTicket could never end. A use count of 1
    // then shows that the session has let go of its issuer, so the clock can be destroyed.
    issuer->Gate(false);
    if (relay) relay->Close();
    relay.reset();
    // The session's threads end on their own; they read the clock until then.
    EXPECT_TRUE(Eventually([&] { return issuer.use_count() == 1; }, 10000ms)) << "the session was never let go";
  }
  // Waits for the n-th completed registration, then lets the session's
  // threads settle into their next waits.
  bool Registered(int n) {
    // Ticket n must have been issued and its key confirmed by the challenge response. This holds
    // only while n is the latest registration: once the next one completes, the socket's key is
    // another.
    bool ok = Eventually([&] { return issuer->KeyOf("t" + std::to_string(n)) == sock->Key(); });
    Settle();
    return ok;
  }
  // A real pause for threads to work out their next deadline. If the clock moved before that, the
  // wait would start from the new time and the coming Advance would fall short.
  static void Settle() { std::this_thread::sleep_for(20ms); }
  std::vector<std::string> SentTo(const std::string& peer) {
    std::vector<std::string> out;
    for (auto& s : sock->Sent_(relay::kTypeToRelay)) {
      if (s.peer == peer) out.push_back(S(s.data));
    }
    return out;
  }
  ManualClock clock;
  std::shared_ptr<FakeIssuer> issuer;
  std::shared_ptr<FakeSocket> sock;
  std::shared_ptr<Relay> relay;
};

TEST(RelaySessionTest, AttachRefusesOtherProtocolsAndBadEndpoints) {
  ManualClock clock;
  auto issuer = std::make_shared<FakeIssuer>(clock);
  auto sock = std::make_shared<FakeSocket>(*issuer);
  struct Case {
    std::string protocol, endpoint, want;
  } cases[] = {
      {"tcp-v1", "127.0.0.1:3478", "unsupported relay protocol tcp-v1"},
      {"", "127.0.0.1:3478", "unsupported relay protocol "},
      {"udp-v1", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"udp-v1", "127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
  };
  for (const auto& c : cases) {
    model::RelayInfo info;
    info.protocol = c.protocol;
    info.endpoint = c.endpoint;
    auto r = attachRelay(sock, issuer, "n", "t", info);
    ASSERT_FALSE(r.ok()) << c.protocol << " " << c.endpoint;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A refused attach leaves nothing behind: the socket has no session and no ticket was asked for.
  EXPECT_FALSE(sock->Attached());
  EXPECT_EQ(issuer->Calls(), 0);
}

TEST(RelaySessionTest, RegistersWithTheNodeIdentityAndAttachesItself) {
  Session s;
  ASSERT_TRUE(s.Registered(1));
  EXPECT_EQ(s.issuer->last_node_, "node-a");
  EXPECT_EQ(s.issuer->last_token_, "tok-a");
  EXPECT_TRUE(s.sock->Attached());
  EXPECT_EQ(s.relay->Addr().String(), "127.0.0.1:3478");
  auto ep = s.relay->EnsureProxy("node-b");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(*ep, "relay:node-b");
  // Data goes sealed under the registered key, numbers rising after the
  // challenge response's 1.
  ASSERT_FALSE(s.relay->sendData("node-b", B("one")));
  ASSERT_FALSE(s.relay->sendData("node-b", B("two")));
  auto sent = s.sock->Sent_(relay::kTypeToRelay);
  ASSERT_EQ(sent.size(), 2u);
  // The challenge response took number 1 under this key, so the first data packet is 2 and the
  // second 3.
  EXPECT_EQ(sent[0].seq, 2u);
  EXPECT_EQ(sent[1].seq, 3u);
  s.relay->Close();
  EXPECT_FALSE(s.sock->Attached());
}

TEST(RelaySessionTest, AttachingAgainClosesTheSessionBefore) {
  Session s;
  ASSERT_TRUE(s.Registered(1));
  RelayOptions o;
  o.clock = &s.clock;
  s.issuer->Gate(true);  // the second session never registers here
  auto second = attachRelay(s.sock, s.issuer, "node-a2", "tok-a2", Info(), o);
  ASSERT_TRUE(second.ok());
  // The manual clock never moves in this test, so the probe can return only because its session
  // was closed, not because its second ran out.
  auto probe = s.relay->Probe("node-b", Duration::Seconds(1));
  EXPECT_EQ(probe.err.message(), "relay client closed") << "the first session was closed";
  EXPECT_TRUE(s.sock->Attached());
  s.issuer->Gate(false);
  (*second)->Close();
  // Closing the successor does detach it, as it is the session the socket holds.
  EXPECT_FALSE(s.sock->Attached());
}

TEST(RelaySessionTest, TicketTargetsDecideWhichPeersAreHeld) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> targets;
    bool b_held, c_held;
  } cases[] = {
      {"absent covers every peer", std::nullopt, false, false},
      {"empty covers no peer", std::vector<std::string>{}, true, true},
      {"a list covers its peers", std::vector<std::string>{"node-b"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TicketPlan plan;
    plan.targets = c.targets;
    Session s(plan);
    ASSERT_TRUE(s.Registered(1));
    // Without the gate the re-registration could finish and flush the held packets before the
    // checks below.
    s.issuer->Gate(true);  // the re-registration waits at the control
    ASSERT_FALSE(s.relay->sendData("node-b", B("to b")));
    ASSERT_FALSE(s.relay->sendData("node-c", B("to c")));
    EXPECT_EQ(s.SentTo("node-b").empty(), c.b_held);
    EXPECT_EQ(s.SentTo("node-c").empty(), c.c_held);
    // One log line for each uncovered peer: none when the targets are absent, two for the empty
    // list and one for the list that names node-b.
    int uncovered = int(c.b_held) + int(c.c_held);
    auto lines = s.sock->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) { return l.find("does not cover peer") != std::string::npos; }),
              uncovered);
    if (c.c_held) {
      EXPECT_THAT(lines, ::testing::Contains(
                             "relay: ticket does not cover peer node-c (it joined after our registration); "
                             "re-registering"));
    }
    // A second packet within 30 s asks for no second re-registration.
    ASSERT_FALSE(s.relay->sendData("node-c", B("to c again")));
    // The packet is accepted without an error, but adds no log line: either its peer is covered,
    // or its 30 s have only begun.
    EXPECT_EQ(s.sock->Lines().size(), lines.size());
  }
}

TEST(RelaySessionTest, UncoveredPeerIsHeldThenFlushedAfterReRegistration) {
  TicketPlan plan;
  plan.targets = std::vector<std::string>{"node-b"};
  Session s(plan);
  ASSERT_TRUE(s.Registered(1));
  s.issuer->Gate(true);
  plan.targets = std::vector<std::string>{"node-b", "node-c"};
  // In place before the uncovered packet is sent, so the request that the packet causes brings
  // back a ticket that names node-c.
  s.issuer->Plan(plan);
  ASSERT_FALSE(s.relay->sendData("node-c", B("first")));
  ASSERT_FALSE(s.relay->sendData("node-c", B("second")));
  EXPECT_TRUE(s.SentTo("node-c").empty());
  s.issuer->Gate(false);
  ASSERT_TRUE(s.Registered(2));
  ASSERT_TRUE(Eventually([&] { return s.SentTo("node-c").size() == 2; }));
  // Held packets leave in the order in which they were handed in.
  EXPECT_EQ(s.SentTo("node-c"), (std::vector<std::string>{"first", "second"}));
  // Now covered: straight through.
  ASSERT_FALSE(s.relay->sendData("node-c", B("third")));
  EXPECT_EQ(s.SentTo("node-c").size(), 3u);
}

TEST(RelaySessionTest, StillUncoveredAfterTheNewTicketFlowsAnyway) {
  TicketPlan plan;
  plan.targets = std::vector<std::string>{};
  Session s(plan);
  ASSERT_TRUE(s.Registered(1));
  s.issuer->Gate(true);
  ASSERT_FALSE(s.relay->sendData("node-c", B("held")));
  EXPECT_TRUE(s.SentTo("node-c").empty());
  s.issuer->Gate(false);
  ASSERT_TRUE(s.Registered(2));
  // The new ticket still lacks the peer; its traffic flows and the next
  // re-registration for it waits for its 30 s.
  ASSERT_TRUE(Eventually([&] { return s.SentTo("node-c").size() == 1; }));
  // Holding this peer again would stall it for as long as tickets leave it out. The relay gets the
  // packet instead, and no third ticket is asked for yet.
  ASSERT_FALSE(s.relay->sendData("node-c", B("sent")));
  EXPECT_EQ(s.SentTo("node-c").size(), 2u);
  EXPECT_EQ(s.issuer->Calls(), 2);
  // After 30 s the peer may ask again, so the next packet is held once more and brings on the
  // third request.
  s.clock.Advance(Duration::Seconds(30));
  ASSERT_FALSE(s.relay->sendData("node-c", B("held again")));
  EXPECT_TRUE(Eventually([&] { return s.issuer->Calls() == 3; }));
}

// Peers a ticket keeps leaving out (thousands, each asking again after its
// 30 s) must not keep the session registering without a pause: the first
// re-registration for coverage goes at once, the next waits out 2 s.
TEST(RelaySessionTest, ReRegistrationsForCoverageAreSpaced) {
  TicketPlan plan;
  plan.targets = std::vector<std::string>{};
  Session s(plan);
  ASSERT_TRUE(s.Registered(1));
  ASSERT_FALSE(s.relay->sendData("node-b", B("to b")));
  // The clock has not moved since the first registration, which shows that the first one for
  // coverage does not wait.
  ASSERT_TRUE(s.Registered(2));
  ASSERT_FALSE(s.relay->sendData("node-c", B("to c")));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.issuer->Calls(), 2);
  EXPECT_TRUE(s.SentTo("node-c").empty());  // held meanwhile
  // 1900 ms and then 100 ms make up the 2 s pause. The real sleeps around them give a request that
  // comes too soon the chance to show.
  s.clock.Advance(Duration::Milliseconds(1900));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.issuer->Calls(), 2);
  s.clock.Advance(Duration::Milliseconds(100));
  ASSERT_TRUE(s.Registered(3));
  EXPECT_TRUE(Eventually([&] { return s.SentTo("node-c").size() == 1; }));
}

// The wait is the shorter of 80% of the life and the life less 1.5 s, but at least 1 s. For 5 s
// that is 4 s against 3.5 s, so 3.5 s; for one hour it is 48 min; for 1 s the floor applies.
TEST(RelaySessionTest, RenewalTimes) {
  struct Case {
    Duration life, want;
  } cases[] = {
      {Duration::Hours(1), Duration::Minutes(48)},
      {Duration::Seconds(5), Duration::Milliseconds(3500)},
      {Duration::Seconds(1), Duration::Seconds(1)},
      {Duration::Seconds(3), Duration::Milliseconds(1500)},  // 1.5 s before expiry beats 80%
  };
  // The boot clock starts at two hours while the monotonic one given to Adopt starts at zero, so
  // mixing up the two would give a wrong wait.
  const base::BootTime m0 = base::BootTime().Add(Duration::Hours(2));
  auto issuedFor = [&](Duration life) {
    relay::TicketState t;
    model::RelayTicketResponse r;
    r.expires_at = kStart.Add(life);
    t.Adopt(r, kStart, m0, base::Monotonic(), t.NextAsk());
    return t;
  };
  for (const auto& c : cases) EXPECT_EQ(renewalWait(issuedFor(c.life), m0), c.want) << c.life.String();
  // Computed from the registration, not from when the wait starts; never under 1 s.
  EXPECT_EQ(renewalWait(issuedFor(Duration::Seconds(5)), m0.Add(Duration::Seconds(1))), Duration::Milliseconds(2500));
  // Renewal was due 3.5 s after the ticket came and 4 s have passed, so the remainder is negative
  // and the floor of 1 s applies.
  EXPECT_EQ(renewalWait(issuedFor(Duration::Seconds(5)), m0.Add(Duration::Seconds(4))), Duration::Seconds(1));
}

TEST(RelaySessionTest, RenewsOnTheClock) {
  struct Case {
    Duration ttl, renew;
  } cases[] = {
      {Duration(), Duration::Minutes(48)},  // no expiry given: one hour
      {Duration::Seconds(5), Duration::Milliseconds(3500)},
      {Duration::Seconds(1), Duration::Seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.String());
    TicketPlan plan;
    plan.ttl = c.ttl;
    Session s(plan);
    ASSERT_TRUE(s.Registered(1));
    // Stops 100 ms short of the renewal to show that none comes early, then goes the rest. For the
    // 5 s ticket that is 3400 ms and then 100 ms.
    s.clock.Advance(c.renew - Duration::Milliseconds(100));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(s.issuer->Calls(), 1);
    s.clock.Advance(Duration::Milliseconds(100));
    EXPECT_TRUE(s.Registered(2));
  }
}

TEST(RelaySessionTest, HeldPackets) {
  // Before the first registration: the newest 32 are kept.
  {
    Session s({}, /*gate=*/true);
    // Packets handed in before there is a registration report no error. The 33rd pushes out p1, so
    // the flush below runs from p2 to p33.
    for (int i = 1; i <= 33; ++i) ASSERT_FALSE(s.relay->sendData("node-b", B("p" + std::to_string(i))));
    // More than 2048 bytes are never held: with no registration that fails.
    EXPECT_EQ(s.relay->sendData("node-b", Bytes(2049, 1)).message(), "relay not ready");
    s.issuer->Gate(false);
    ASSERT_TRUE(s.Registered(1));
    ASSERT_TRUE(Eventually([&] { return s.SentTo("node-b").size() == 32; }));
    auto got = s.SentTo("node-b");
    EXPECT_EQ(got.front(), "p2");
    EXPECT_EQ(got.back(), "p33");
  }
  // Held too long: dropped at the flush.
  {
    Session s({}, /*gate=*/true);
    ASSERT_FALSE(s.relay->sendData("node-b", B("old")));
    s.clock.Advance(Duration::Seconds(1));
    ASSERT_FALSE(s.relay->sendData("node-b", B("young")));
    s.clock.Advance(Duration::Milliseconds(2500));  // "old" is 3.5 s old, "young" 2.5 s
    s.issuer->Gate(false);
    ASSERT_TRUE(s.Registered(1));
    ASSERT_TRUE(Eventually([&] { return !s.SentTo("node-b").empty(); }));
    // Time for a late "old" to turn up after "young". The check would otherwise pass just because
    // it looked too soon.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.SentTo("node-b"), std::vector<std::string>{"young"});
  }
  // An uncovered peer: the 33rd pushes out the oldest, 2049 bytes go at once.
  {
    TicketPlan plan;
    plan.targets = std::vector<std::string>{};
    Session s(plan);
    ASSERT_TRUE(s.Registered(1));
    s.issuer->Gate(true);
    for (int i = 1; i <= 33; ++i) ASSERT_FALSE(s.relay->sendData("node-c", B("c" + std::to_string(i))));
    // Too big to hold, but unlike the case above there is a registration to send it under, so it
    // goes at once and overtakes the 32 packets that wait.
    ASSERT_FALSE(s.relay->sendData("node-c", Bytes(2049, 7)));
    ASSERT_EQ(s.SentTo("node-c").size(), 1u);
    EXPECT_EQ(s.SentTo("node-c")[0].size(), 2049u);
    plan.targets = std::vector<std::string>{"node-c"};
    s.issuer->Plan(plan);
    s.issuer->Gate(false);
    ASSERT_TRUE(s.Registered(2));
    // The large packet that went ahead plus the 32 held ones. The large one is at index 0, so c2,
    // the oldest one kept, is at index 1.
    ASSERT_TRUE(Eventually([&] { return s.SentTo("node-c").size() == 33; }));
    auto got = s.SentTo("node-c");
    EXPECT_EQ(got[1], "c2");
    EXPECT_EQ(got.back(), "c33");
  }
}

// The machine sleeps: the monotonic clock stands still while the relay
// counts the ticket's life on. A sleep within the life changes nothing; past
// its end the next packet waits for a renewal and goes under the new
// registration (the fake relay refuses one sealed under an old key), none
// under the ticket that ran out.
TEST(RelaySessionTest, ATicketThatRanOutDuringASleepIsRenewedBeforeSending) {
  TicketPlan plan;
  plan.ttl = Duration::Minutes(5);
  Session s(plan);
  ASSERT_TRUE(s.Registered(1));
  s.clock.Suspend(Duration::Minutes(1));
  ASSERT_FALSE(s.relay->sendData("node-b", B("within the life")));
  EXPECT_EQ(s.SentTo("node-b"), std::vector<std::string>{"within the life"});
  // Counts requests that reached the issuer, even ones not yet answered, so this shows that the
  // short sleep caused none at all.
  EXPECT_EQ(s.issuer->Entered(), 1);

  s.issuer->Gate(true);  // the renewal waits, so that the order shows
  s.clock.Suspend(Duration::Minutes(10));
  ASSERT_FALSE(s.relay->sendData("node-b", B("after the sleep")));
  // Looks at Entered because the gate keeps Calls at 1: the renewal has been asked for but cannot
  // finish.
  ASSERT_TRUE(Eventually([&] { return s.issuer->Entered() == 2; }));
  Session::Settle();
  // Still just the packet from before the long sleep. The new one is held, though the session has
  // a key it could have sealed it with.
  EXPECT_EQ(s.SentTo("node-b").size(), 1u);
  s.issuer->Gate(false);
  ASSERT_TRUE(s.Registered(2));
  ASSERT_TRUE(Eventually([&] { return s.SentTo("node-b").size() == 2; }));
  EXPECT_EQ(s.SentTo("node-b").back(), "after the sleep");
}

TEST(RelaySessionTest, OldKeyAcceptedUntilTheNextRollOver) {
  Session s;
  ASSERT_TRUE(s.Registered(1));
  Relay::Key k1 = s.sock->Key();
  auto got = s.relay->handle(s.sock->FromRelay(k1, 1, "node-b", "under k1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer_id, "node-b");
  EXPECT_EQ(S(got->data), "under k1");

  // A ticket for one hour is renewed after 48 min, so this one step brings the second
  // registration.
  s.clock.Advance(Duration::Minutes(48));
  ASSERT_TRUE(s.Registered(2));
  Relay::Key k2 = s.sock->Key();
  ASSERT_NE(k1, k2);
  EXPECT_TRUE(s.relay->handle(s.sock->FromRelay(k2, 1, "node-b", "under k2")));
  // k1 is now the previous key and still opens packets that were on their way during the switch.
  // Numbers are tracked for each key apart, so number 2 under k1 is new even after number 1 under
  // k2.
  EXPECT_TRUE(s.relay->handle(s.sock->FromRelay(k1, 2, "node-b", "late under k1")));
  EXPECT_FALSE(s.relay->handle(s.sock->FromRelay(k1, 2, "node-b", "again"))) << "once per number";

  s.clock.Advance(Duration::Minutes(48));
  ASSERT_TRUE(s.Registered(3));
  // Two keys are kept, the present one and the one before. The third registration pushes out k1,
  // so this is refused although its number was never used.
  EXPECT_FALSE(s.relay->handle(s.sock->FromRelay(k1, 3, "node-b", "too old")));
  EXPECT_TRUE(s.relay->handle(s.sock->FromRelay(k2, 2, "node-b", "k2 is the old key now")));
}

TEST(RelaySessionTest, ReplayWindowEdges) {
  Session s;
  ASSERT_TRUE(s.Registered(1));
  Relay::Key k = s.sock->Key();
  // True if the datagram was let through. An accepted number is remembered, so the order of the
  // steps below is part of the test.
  auto accept = [&](uint64_t seq) { return s.relay->handle(s.sock->FromRelay(k, seq, "node-b", "x")).has_value(); };
  const uint64_t kLimit = 18446744073709543423u;  // 2^64 - 2^13 - 1
  struct Step {
    uint64_t seq;
    bool want;
  } steps[] = {
      {10000, true},
      {10000 - 8129, false},  // just outside the window
      {10000 - 8128, true},   // its lowest number
      {9000, true},           // out of order, not seen yet
      {9000, false},          // seen
      {10001, true},
      {kLimit, false},
      {kLimit - 1, true},
  };
  // After 10000 the window reaches down to 1872, so 1871 is refused. The limit itself is refused
  // and its predecessor accepted; that one comes last because it moves the window far beyond the
  // other numbers.
  for (const auto& st : steps) EXPECT_EQ(accept(st.seq), st.want) << st.seq;
  EXPECT_FALSE(s.relay->handle(Bytes{'C', 'W', 'R', '1', 5, 0, 0})) << "short datagrams are dropped";
}

TEST(RelaySessionTest, ProbeBeforeTheFirstRegistration) {
  Session s({}, /*gate=*/true);
  std::atomic<bool> done{false};
  RelayProbeResult r;
  // Probe blocks until the manual clock passes its deadline, so it runs on a thread of its own
  // while this one moves the clock. The result is read after the join.
  std::thread t([&] {
    r = s.relay->Probe("node-b", Duration::Seconds(2));
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "the probe waits";
  // Until it returns: under load the probe may take its deadline only after
  // an advance.
  while (!done) {
    s.clock.Advance(Duration::Seconds(2));
    std::this_thread::sleep_for(5ms);
  }
  t.join();
  EXPECT_EQ(r.err.message(), "relay client not ready: first registration still pending");
  EXPECT_EQ(r.rtt, Duration());
  // An empty peer id is refused straight away, even with no registration and a zero timeout.
  EXPECT_EQ(s.relay->Probe("", Duration()).err.message(), "peer id is required");
}

TEST(RelaySessionTest, ProbeAnswersTimesOutAndCloses) {
  Session s;
  ASSERT_TRUE(s.Registered(1));
  auto reply = [&](uint64_t seq, uint8_t status, size_t nth) {
    // The nth probe, not the one answered before it.
    ASSERT_TRUE(Eventually([&] { return s.sock->Sent_(relay::kTypeProbe).size() == nth; }));
    auto p = s.sock->Sent_(relay::kTypeProbe).back();
    EXPECT_EQ(p.peer, "node-b");
    EXPECT_EQ(p.data.size(), 32u);
    Bytes body{status};
    // A reply is the status byte followed by the 32 bytes of the probe, sent back unchanged, which
    // is how the session can tell which probe it answers.
    body.insert(body.end(), p.data.begin(), p.data.end());
    // Moved between the probe and its reply, so the round trip measured is exactly 40 ms.
    s.clock.Advance(Duration::Milliseconds(40));
    s.relay->handle(*relay::SealPacket(relay::kTypeProbeReply, seq, s.sock->Key(), body, relay::kLabelRelayToNode));
  };
  for (int status : {1, 0}) {
    // Status 1 answers the first probe with number 11 and status 0 the second with number 10. The
    // numbers fall, which the replay window allows.
    std::thread t([&] { reply(static_cast<uint64_t>(status + 10), static_cast<uint8_t>(status), 2 - status); });
    auto r = s.relay->Probe("node-b", Duration::Seconds(3));
    t.join();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.available, status == 1);
    EXPECT_EQ(r.rtt, Duration::Milliseconds(40));
  }

  // A timeout asks for a re-registration and counts it.
  std::thread adv([&] {
    // The clock moves once the third probe is on the wire. Moved earlier, the probe might count
    // its second from the new time and never end.
    ASSERT_TRUE(Eventually([&] { return s.sock->Sent_(relay::kTypeProbe).size() == 3; }));
    s.clock.Advance(Duration::Seconds(1));
  });
  auto r = s.relay->Probe("node-b", Duration::Seconds(1));
  adv.join();
  EXPECT_EQ(r.err.message(), "relay probe timeout; re-registering");
  // A probe without an answer reports the whole time it waited as its round trip.
  EXPECT_EQ(r.rtt, Duration::Seconds(1));
  EXPECT_TRUE(s.Registered(2));
  EXPECT_THAT(s.sock->Lines(),
              ::testing::Contains("relay: probe of peer node-b timed out; re-registering (re-registration 1)"));

  std::thread closer([&] {
    ASSERT_TRUE(Eventually([&] { return s.sock->Sent_(relay::kTypeProbe).size() == 4; }));
    // The clock stands still during the fourth probe, so it is the close that ends it, not its
    // timeout.
    s.relay->Close();
  });
  r = s.relay->Probe("node-b", Duration::Seconds(3));
  closer.join();
  EXPECT_EQ(r.err.message(), "relay client closed");
}

TEST(RelaySessionTest, ProbeOfAnUncoveredPeer) {
  TicketPlan plan;
  plan.targets = std::vector<std::string>{};
  Session s(plan);
  ASSERT_TRUE(s.Registered(1));
  s.issuer->Gate(true);
  std::thread adv([&] {
    // A real pause, so that the probe has most likely taken its deadline before the clock passes
    // it.
    std::this_thread::sleep_for(20ms);
    s.clock.Advance(Duration::Seconds(1));
  });
  auto r = s.relay->Probe("node-c", Duration::Seconds(1));
  adv.join();
  EXPECT_EQ(r.err.message(), "relay ticket does not cover the peer yet; re-registering");
  // The probe waited for coverage and ran out of time, so it never reached the wire.
  EXPECT_TRUE(s.sock->Sent_(relay::kTypeProbe).empty());
}

TEST(RelaySessionTest, KeepaliveEvery15Seconds) {
  Session s;
  ASSERT_TRUE(s.Registered(1));
  EXPECT_TRUE(s.sock->Sent_(relay::kTypeKeepalive).empty());
  s.clock.Advance(Duration::Seconds(15));
  EXPECT_TRUE(Eventually([&] { return s.sock->Sent_(relay::kTypeKeepalive).size() == 1; }));
  // The sender has to start its next 15 s wait before the clock moves again, or the wait would
  // begin at the later time and the second keepalive would not be due.
  Session::Settle();
  s.clock.Advance(Duration::Seconds(15));
  EXPECT_TRUE(Eventually([&] { return s.sock->Sent_(relay::kTypeKeepalive).size() == 2; }));
}

TEST(RelaySessionTest, MappingChangeLogsOnceRegistersOnceNotifiesOnce) {
  Session s;
  ASSERT_TRUE(s.Registered(1));
  auto ap = [](uint16_t port) { return stun::AddrPort{stun::IPAddr::V4(base::IPv4Addr::FromOctets(1, 2, 3, 4)), port}; };
  // One entry for each check, 5 s apart: the first mapping, a timeout, a changed port, and the
  // same port again. Just the third is a change.
  s.sock->Answers({ap(5000), std::nullopt, ap(5001), ap(5001)});
  // The clock moves only once the monitor sleeps towards its next check.
  auto monitorWaits = [&] {
    // True once a wait has begun at the present time and ends in 5 s, which is the gap between two
    // mapping checks.
    return Eventually([&] { return s.clock.WaitingUntil(s.clock.Now().Add(Duration::Seconds(5))); });
  };
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(monitorWaits());
    s.clock.Advance(Duration::Seconds(5));
    ASSERT_TRUE(Eventually([&] { return s.sock->Bindings() == i; }));
    Session::Settle();
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.issuer->Calls(), 1) << "the first answer and a failure change nothing";
  ASSERT_TRUE(monitorWaits());
  s.clock.Advance(Duration::Seconds(5));
  ASSERT_TRUE(s.Registered(2));
  ASSERT_TRUE(Eventually([&] { return s.sock->mapping_changes == 1; }));
  ASSERT_TRUE(monitorWaits());
  s.clock.Advance(Duration::Seconds(5));
  ASSERT_TRUE(Eventually([&] { return s.sock->Bindings() == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.sock->mapping_changes, 1);
  EXPECT_EQ(s.issuer->Calls(), 2);
  // Every control connection from before the change is dropped, the one a
  // request waits on included, before the new ticket is asked for.
  EXPECT_EQ(s.issuer->resets, 1);
  // When the connections were reset, just the first ticket had been asked for, so the reset came
  // before the second request.
  EXPECT_EQ(s.issuer->resets_before_call, 1);
  EXPECT_EQ(s.issuer->idle_closes, 0);
  auto lines = s.sock->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("NAT mapping") != std::string::npos; }), 1);
  EXPECT_THAT(lines, ::testing::Contains("relay: NAT mapping changed 1.2.3.4:5000 -> 1.2.3.4:5001; re-registering"));
}

TEST(RelaySessionTest, MappingHookRunsAfterFiveSecondsWithoutARegistration) {
  Session s;
  ASSERT_TRUE(s.Registered(1));
  auto ap = [](uint16_t port) { return stun::AddrPort{stun::IPAddr::V4(base::IPv4Addr::FromOctets(1, 2, 3, 4)), port}; };
  s.sock->Answers({ap(5000), ap(5001)});
  // Holds the re-registration that the port change will ask for, so the hook cannot be set off by
  // its success.
  s.issuer->Gate(true);
  // Each step only once a thread sleeps towards it: moved earlier, the sleep
  // would start from the new time (seen on a busy machine).
  auto sleepsFiveSeconds = [&] {
    return Eventually([&] { return s.clock.WaitingUntil(s.clock.Now().Add(Duration::Seconds(5))); });
  };
  ASSERT_TRUE(sleepsFiveSeconds());
  s.clock.Advance(Duration::Seconds(5));
  ASSERT_TRUE(Eventually([&] { return s.sock->Bindings() == 1; }));
  Session::Settle();
  ASSERT_TRUE(sleepsFiveSeconds());
  s.clock.Advance(Duration::Seconds(5));
  // The reset shows that the changed port has been noticed. The hook has not run yet, as it gives
  // the new registration 5 s to complete first.
  ASSERT_TRUE(Eventually([&] { return s.issuer->resets == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.sock->mapping_changes, 0);
  ASSERT_TRUE(sleepsFiveSeconds());
  s.clock.Advance(Duration::Seconds(5));
  EXPECT_TRUE(Eventually([&] { return s.sock->mapping_changes == 1; }));
}

TEST(RelaySessionTest, RenewalFailingBeforeAndAfterExpiry) {
  // The expiry is the control's wall time, read once on receipt: a wall
  // clock set back or forward afterwards moves it nowhere.
  for (Duration step : {Duration(), -Duration::Minutes(10), Duration::Minutes(10)}) {
    SCOPED_TRACE("wall clock stepped " + step.String());
    TicketPlan plan;
    // 80% of 50 min puts the renewal at 40 min, which leaves 10 min of valid ticket after it
    // fails.
    plan.ttl = Duration::Minutes(50);
    Session s(plan);
    ASSERT_TRUE(s.Registered(1));
    plan.err = base::Error::New("control returned 503 Service Unavailable: ");
    s.issuer->Plan(plan);
    // The clock is stepped after the ticket came in, so an expiry compared with the wall clock
    // again later would be 10 min off and fail the checks below.
    s.clock.StepWall(step);
    // The renewal at 40 min fails, 10 min before expiry: still ready.
    s.clock.Advance(Duration::Minutes(40));
    ASSERT_TRUE(Eventually([&] { return s.issuer->Calls() == 2; }));
    EXPECT_TRUE(Eventually([&] {
      auto l = s.sock->Lines();
      return !l.empty() && l.back() == "relay register: control returned 503 Service Unavailable: ";
    }));
    EXPECT_FALSE(s.relay->sendData("node-b", B("still flowing")));
    EXPECT_EQ(s.SentTo("node-b").size(), 1u);
    // Past expiry the next failure ends readiness. The clock moves only once
    // the session sleeps before its retry, 2 s after the failure.
    ASSERT_TRUE(Eventually([&] { return s.clock.WaitingUntil(s.clock.Now().Add(Duration::Seconds(2))); }));
    // Now at 50 min, the end of the ticket. The retry was due 2 s after the failure, so this step
    // brings it on as well, and its failure finds the ticket expired.
    s.clock.Advance(Duration::Minutes(10));
    ASSERT_TRUE(Eventually([&] { return s.issuer->Calls() >= 3; }));
    // Each poll sends another small packet. Until the failure has been dealt with they are still
    // accepted, and after it they are refused, not held.
    EXPECT_TRUE(Eventually([&] { return s.relay->sendData("node-b", B("x")).message() == "relay not ready"; }));
    // A registration that works again makes it ready.
    plan.err = {};
    s.issuer->Plan(plan);
    // Restores the plan first and waits for the retry's sleep to begin, so that the 2 s step below
    // is sure to reach it.
    ASSERT_TRUE(Eventually([&] { return s.clock.WaitingUntil(s.clock.Now().Add(Duration::Seconds(2))); }));
    s.clock.Advance(Duration::Seconds(2));
    ASSERT_TRUE(Eventually([&] { return !s.relay->sendData("node-b", B("back")); }));
  }
}

// A time sync sets the wall clock back or forward; renewals, the 30 s
// re-registration spacing, held packets' age, probe deadlines and round trips
// go on at their pace.
TEST(RelaySessionTest, SettingTheWallClockLeavesEveryTimerAtItsPace) {
  for (Duration step : {-Duration::Minutes(10), Duration::Minutes(10)}) {
    SCOPED_TRACE("wall clock stepped " + step.String());
    {  // renewal of a 5 s ticket after 3.5 s
      TicketPlan plan;
      plan.ttl = Duration::Seconds(5);
      Session s(plan);
      ASSERT_TRUE(s.Registered(1));
      // Stepped between the start of a wait and its end. A timer that used wall time would fire
      // early after a step forward and far too late after a step back.
      s.clock.StepWall(step);
      s.clock.Advance(Duration::Milliseconds(3400));
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(s.issuer->Calls(), 1) << "renewed early";
      s.clock.Advance(Duration::Milliseconds(100));
      EXPECT_TRUE(s.Registered(2)) << "not renewed on time";
    }
    {  // a held packet's age
      Session s({}, /*gate=*/true);
      ASSERT_FALSE(s.relay->sendData("node-b", B("old")));
      s.clock.StepWall(step);
      s.clock.Advance(Duration::Seconds(1));
      ASSERT_FALSE(s.relay->sendData("node-b", B("young")));
      // "old" is now 3.5 s old and "young" 2.5 s, the same ages as in HeldPackets. Ages taken from
      // the wall clock would be 10 min off for "old", which was handed in before the step.
      s.clock.Advance(Duration::Milliseconds(2500));
      s.issuer->Gate(false);
      ASSERT_TRUE(s.Registered(1));
      ASSERT_TRUE(Eventually([&] { return !s.SentTo("node-b").empty(); }, 1000ms));
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(s.SentTo("node-b"), std::vector<std::string>{"young"});
    }
    {  // one re-registration per uncovered peer per 30 s
      TicketPlan plan;
      plan.targets = std::vector<std::string>{};
      Session s(plan);
      ASSERT_TRUE(s.Registered(1));
      ASSERT_FALSE(s.relay->sendData("node-c", B("1")));
      ASSERT_TRUE(s.Registered(2));
      s.clock.StepWall(step);
      // 29 s and then 1 s: the second packet must not ask for a ticket, the third must. Both are
      // well past the 2 s pause between re-registrations, so that rule plays no part.
      s.clock.Advance(Duration::Seconds(29));
      ASSERT_FALSE(s.relay->sendData("node-c", B("2")));
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(s.issuer->Calls(), 2) << "asked again within 30 s";
      s.clock.Advance(Duration::Seconds(1));
      ASSERT_FALSE(s.relay->sendData("node-c", B("3")));
      EXPECT_TRUE(Eventually([&] { return s.issuer->Calls() == 3; }, 1000ms)) << "not asked after 30 s";
    }
    {  // a probe's round trip, and its deadline
      Session s;
      ASSERT_TRUE(s.Registered(1));
      std::thread t([&] {
        ASSERT_TRUE(Eventually([&] { return s.sock->Sent_(relay::kTypeProbe).size() == 1; }));
        auto p = s.sock->Sent_(relay::kTypeProbe).back();
        Bytes body{1};
        body.insert(body.end(), p.data.begin(), p.data.end());
        s.clock.StepWall(step);
        // The wall clock jumps 10 min within the round trip, yet the probe must still measure the
        // 40 ms that passed.
        s.clock.Advance(Duration::Milliseconds(40));
        s.relay->handle(*relay::SealPacket(relay::kTypeProbeReply, 10, s.sock->Key(), body, relay::kLabelRelayToNode));
      });
      auto r = s.relay->Probe("node-b", Duration::Seconds(3));
      t.join();
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.rtt, Duration::Milliseconds(40));

      std::atomic<bool> done{false};
      std::thread probe([&] {
        r = s.relay->Probe("node-b", Duration::Seconds(1));
        done = true;
      });
      ASSERT_TRUE(Eventually([&] { return s.sock->Sent_(relay::kTypeProbe).size() == 2; }));
      s.clock.StepWall(step);
      s.clock.Advance(Duration::Milliseconds(900));
      std::this_thread::sleep_for(30ms);
      EXPECT_FALSE(done) << "timed out early";
      s.clock.Advance(Duration::Milliseconds(100));
      EXPECT_TRUE(Eventually([&] { return done.load(); }, 1000ms)) << "not timed out on time";
      // Also ends the probe if the timeout above did not come, so that the join cannot hang.
      s.relay->Close();
      probe.join();
      EXPECT_EQ(r.rtt, Duration::Seconds(1));
    }
  }
}

TEST(RelaySessionTest, DroppingDoesNotWaitForATicketRequest) {
  for (bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed, then dropped" : "dropped");
    TicketPlan plan;
    // A real delay, so a close or drop that waited for the request would take about 3 s instead of
    // staying under 100 ms.
    plan.delay = Duration::Seconds(3);
    Session s(plan);
    ASSERT_TRUE(Eventually([&] { return s.issuer->Entered() == 1; }));
    // Real time, not the manual clock, since what is measured is how long this thread is kept.
    const auto start = base::Monotonic::Now();
    if (close_first) s.relay->Close();
    s.relay.reset();
    const Duration took = base::Monotonic::Now().Since(start);
    EXPECT_LT(took, Duration::Milliseconds(100)) << took.String();
    EXPECT_FALSE(s.sock->Attached());
    // The request ends on its own, sends and logs nothing, and the session's
    // last thread lets go of everything it held.
    EXPECT_TRUE(Eventually([&] { return s.issuer.use_count() == 1; }, 10000ms));
    // The request did run to its end after the session was dropped; what must not follow is a
    // registration or a log line.
    EXPECT_EQ(s.issuer->Calls(), 1);
    EXPECT_EQ(s.sock->Registers(), 0u);
    EXPECT_TRUE(s.sock->Lines().empty());
  }
}

TEST(RelaySessionTest, ADeviceThreadNeverFreesTheSession) {
  // The session owns its socket; the socket's end tells which thread freed it.
  struct SpySocket : FakeSocket {
    SpySocket(FakeIssuer& issuer, std::promise<std::thread::id>& freed) : FakeSocket(issuer), freed(freed) {}
    // The session holds the last reference to the socket by then, so the thread that runs this
    // destructor is the one that freed the session.
    ~SpySocket() override { freed.set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id>& freed;
  };
  ManualClock clock;
  auto issuer = std::make_shared<FakeIssuer>(clock);
  std::promise<std::thread::id> freed;
  auto freed_on = freed.get_future();
  auto sock = std::make_shared<SpySocket>(*issuer, freed);
  RelayOptions o;
  o.clock = &clock;
  auto r = attachRelay(sock, issuer, "node-a", "tok-a", Info(), o);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(Eventually([&] { return issuer->KeyOf("t1") && issuer->KeyOf("t1") == sock->Key(); }));
  // A device thread amid a packet holds the session the socket handed it.
  std::shared_ptr<RelaySession> in_flight = sock->AttachedSession();
  ASSERT_TRUE(in_flight);
  // Gives up the test's own reference. Otherwise the socket would outlive the session and its
  // destructor would say nothing about who freed it.
  sock.reset();
  (*r)->Close();
  r->reset();
  std::this_thread::sleep_for(50ms);  // the session's threads see the close
  std::thread::id device_id;
  std::thread device([&] {
    device_id = std::this_thread::get_id();
    // Drops what may be the last outside reference. The session must still be freed elsewhere, as
    // its end may have to wait for work a packet thread should not be held up by.
    in_flight.reset();
  });
  device.join();
  ASSERT_EQ(freed_on.wait_for(5s), std::future_status::ready);
  const std::thread::id by = freed_on.get();
  EXPECT_NE(by, device_id);
  // Nor may the thread that closed and dropped the handle free it, which leaves a thread of the
  // session itself.
  EXPECT_NE(by, std::this_thread::get_id());
}

TEST(RelaySessionTest, RegistrationErrors) {
  struct Case {
    const char* name;
    std::function<void(Session&)> setup;
    std::string want;
  } cases[] = {
      {"bad key",
       [](Session& s) {
         TicketPlan p;
         p.session_key = "c2hvcnQ";
         s.issuer->Plan(p);
       },
       "relay register: invalid relay session key"},
      {"no challenge",
       [](Session& s) { s.sock->answer = false; },
       "relay register: relay challenge timeout"},
      {"socket closed", [](Session& s) { s.sock->closed = true; }, "relay register: overlaysock: socket not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate holds the first registration until setup has changed the plan or the socket, so
    // that the first attempt already fails in the way the case asks for.
    Session s({}, /*gate=*/true);
    c.setup(s);
    s.issuer->Gate(false);
    EXPECT_TRUE(Eventually([&] {
      // The wait for a challenge runs on the manual clock, so each poll moves it by 100 ms. Later
      // attempts log more lines, hence the look at the first one.
      s.clock.Advance(Duration::Milliseconds(100));
      auto l = s.sock->Lines();
      return !l.empty() && l.front() == c.want;
    })) << (s.sock->Lines().empty() ? "" : s.sock->Lines().front());
    // A small packet would be held and report no error. 3000 bytes are over the 2048 limit for
    // holding, so the missing registration shows as an error.
    EXPECT_EQ(s.relay->sendData("node-b", Bytes(3000, 1)).message(), "relay not ready");
  }
}

}  // namespace
}  // namespace cwent::overlaysock
