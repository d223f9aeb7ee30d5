/*
 * Runs the real client over loopback UDP while the test plays both neighbours: the relay,
 * answering with sealed packets, and WireGuard's listen socket. The usual order is to start the
 * client, answer its register packet, then probe until a reply shows that the session is in force;
 * after that data, probes, keepalives, renewal and closing are checked from what arrives on the
 * two sockets. The scripted relay replies to the port of the last datagram it received and keeps
 * its own outgoing counter, so tests that mix sessions or number packets by hand must mind both.
 * The last part replaces the scripted relay with a relay process and lets two clients talk through
 * it.
 */
#include "relayclient/relayclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/source_dir_for_test.h"
#include "platform/udp.h"
#include "relay/relay.h"

namespace cwent::relayclient {
namespace {

using base::Duration;
using Bytes = std::vector<uint8_t>;

const base::IPv4Addr kLoopback(0x7f000001);

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Hands out the configured tickets and remembers when it was asked.
class FakeIssuer : public TicketIssuer {
 public:
  // Runs on the client's session thread while the test changes the answers from its own, hence the
  // lock. The call is recorded before the error is looked at, so failed asks count too and tests
  // can measure the pause between attempts.
  base::Result<model::RelayTicketResponse> RelayTicket(const std::string& node_id, const std::string& token) override {
    std::lock_guard lk(mu_);
    calls_.push_back(base::Monotonic::Now());
    last_node_ = node_id;
    last_token_ = token;
    if (err_) return err_;
    model::RelayTicketResponse r;
    // The call is already in the list, so the first ticket is "ticket-1". A failed ask uses up a
    // number: after one failure the next good ticket is "ticket-2".
    r.ticket = ticket_ + std::to_string(calls_.size());
    r.session_key = session_key_;
    r.targets = targets_;
    // Without a life the expiry stays unset, which is how a ticket without an end is expressed.
    if (life_ > Duration()) r.expires_at = base::Now().Add(life_);
    return r;
  }

  // Whom the next tickets cover and how long they live (zero: no expiry).
  void Scope(std::optional<std::vector<std::string>> targets, Duration life = Duration()) {
    std::lock_guard lk(mu_);
    targets_ = std::move(targets);
    life_ = life;
  }

  // The error defaults to none, so setting a good ticket also clears a failure that was set
  // before.
  void Set(std::string ticket, std::string session_key, base::Error err = {}) {
    std::lock_guard lk(mu_);
    ticket_ = std::move(ticket);
    session_key_ = std::move(session_key);
    err_ = std::move(err);
  }
  std::vector<base::Monotonic> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until the issuer was asked n times in all.
  bool WaitCalls(size_t n, Duration within) {
    // Polls every 10 ms and looks once more after the deadline, so a call that came during the
    // last sleep still counts.
    auto end = base::Monotonic::Now().Add(within);
    while (base::Monotonic::Now() < end) {
      if (Calls().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Calls().size() >= n;
  }
  // Read by the test directly. The client sends its register packet after the issuer has returned,
  // so once that packet has arrived these hold the values of the ask behind it.
  std::string last_node_, last_token_;

 private:
  std::mutex mu_;
  std::vector<base::Monotonic> calls_;
  std::string ticket_ = "ticket-";
  std::string session_key_;
  base::Error err_;
  std::optional<std::vector<std::string>> targets_;
  Duration life_;
};

// Collects log lines.
class LineSink : public base::LogSink {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    text_ += bytes;
    return {};
  }
  size_t Count(std::string_view needle) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches would count
    // separately; the log phrases looked for here cannot overlap themselves.
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) n++;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct Datagram {
  Bytes data;
  uint16_t port = 0;
};

// Gives nothing on a timeout and on any other receive error alike. The buffer is larger than the
// largest UDP payload over IPv4, so a datagram is not cut short before the resize to its real
// length.
std::optional<Datagram> Receive(platform::UdpConn& c, Duration within) {
  Bytes buf(65535);
  auto got = c.ReceiveFrom(buf, base::Monotonic::Now().Add(within));
  if (!got.ok()) return std::nullopt;
  buf.resize(got->size);
  return Datagram{std::move(buf), got->port};
}

// An ASSERT macro cannot be used in a function that returns a value, so a failure is recorded and
// null returned; callers use the socket without looking.
std::unique_ptr<platform::UdpConn> OpenSocket() {
  auto c = platform::OpenUdp4(0);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

// A relay played by the test, one datagram at a time, with our codec's
// generic forms for the relay's side.
class ScriptedRelay {
 public:
  // The key follows from the index alone: 1, 8, 15 and so on up to 31 * 7 + 1 = 218, which still
  // fits a byte. Any two scripted relays therefore share one key, and the retry test relies on
  // that.
  ScriptedRelay() : conn(OpenSocket()), key(32) {
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(conn->LocalPort()); }
  std::string KeyText() const { return base::EncodeRawURL(std::span<const uint8_t>(key)); }

  // The next datagram of the given type from the client (others skipped).
  std::optional<Datagram> Expect(uint8_t type, Duration within = Duration::Seconds(3)) {
    // The end is fixed once, so skipped datagrams do not lengthen the wait. Skipped ones are lost
    // to later calls, and they too move client_port to their sender, which matters while two
    // sessions are alive.
    auto end = base::Monotonic::Now().Add(within);
    for (;;) {
      Duration left = end.Since(base::Monotonic::Now());
      if (left <= Duration()) return std::nullopt;
      auto d = Receive(*conn, left);
      if (!d) return std::nullopt;
      client_port = d->port;
      if (relay::PacketType(d->data) == type) return d;
    }
  }

  // Answers a register packet and checks the challenge response. Returns
  // the register packet's ticket.
  std::string Register(platform::UdpConn* from = nullptr) {
    // Waits up to the default 3 s, which leaves room for the 300 ms retry pause of the fast
    // timings. Without a packet the result is an empty ticket and a recorded failure.
    auto reg = Expect(relay::kTypeRegister);
    if (!reg) {
      ADD_FAILURE() << "no register packet";
      return "";
    }
    return Complete(*reg, from);
  }

  // Answers the given register packet (the client's port is its source).
  std::string Complete(const Datagram& reg_packet, platform::UdpConn* from = nullptr) {
    client_port = reg_packet.port;
    const Datagram* reg = &reg_packet;
    // The ticket is what follows the first 7 bytes; it can be read without the session key, since
    // the register packet is not sealed.
    std::string ticket(reg->data.begin() + 7, reg->data.end());
    Bytes challenge = B("challenge-bytes!");
    // Numbering starts over with the registration, as the client sets its last accepted number
    // back to 0 when it adopts one. The challenge then carries 1 and the next automatic packet 2.
    out_seq = 0;
    SendSealed(relay::kTypeChallenge, challenge, from);
    auto resp = Expect(relay::kTypeChallengeResponse);
    if (!resp) {
      ADD_FAILURE() << "no challenge response";
      return ticket;
    }
    auto opened = relay::OpenPacket(resp->data, key, relay::kTypeChallengeResponse, relay::kLabelNodeToRelay);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened.ok()) {
      // The challenge response is number 1 of the client's direction. The client continues from
      // there, so its first data, probe or keepalive packet carries 2.
      EXPECT_EQ(opened->seq, 1u);
      EXPECT_EQ(opened->body, challenge);
    }
    return ticket;
  }

  void SendSealed(uint8_t type, const Bytes& body, platform::UdpConn* from = nullptr, std::optional<uint64_t> seq = {}) {
    // A number given by the caller leaves out_seq where it was. After sending 11 by hand with
    // out_seq at 2, an automatic packet would carry 3 and the client would drop it as old.
    uint64_t n = seq ? *seq : ++out_seq;
    auto d = relay::SealPacket(type, n, key, body, relay::kLabelRelayToNode);
    ASSERT_TRUE(d.ok()) << d.error().message();
    // Inside this function the ASSERT ends only the function itself; the calling test goes on with
    // the failure recorded. An error value converts to true when it is set, hence ASSERT_FALSE for
    // success.
    ASSERT_FALSE((from ? from : conn.get())->SendTo(*d, kLoopback, client_port));
  }
  void SendData(uint64_t seq, const std::string& peer, const std::string& data, platform::UdpConn* from = nullptr) {
    auto body = relay::EncodePeerPayload(peer, B(data));
    ASSERT_TRUE(body.ok());
    SendSealed(relay::kTypeFromRelay, *body, from, seq);
  }
  void SendProbeReply(uint64_t seq, bool available, const std::string& probe_id) {
    // One byte for the answer, then the probe's id exactly as the client sent it; the client finds
    // the waiting probe by those bytes. The braces make a vector of one element, not one of that
    // length.
    Bytes body{static_cast<uint8_t>(available ? 1 : 0)};
    body.insert(body.end(), probe_id.begin(), probe_id.end());
    SendSealed(relay::kTypeProbeReply, body, nullptr, seq);
  }

  // Opens a sealed datagram from the client.
  relay::Opened Open(const Datagram& d, uint8_t type) {
    // The label is that of the node-to-relay direction, the opposite of the one used for sending.
    // A packet that does not open is recorded and replaced by a default value, so the checks after
    // it still run.
    auto o = relay::OpenPacket(d.data, key, type, relay::kLabelNodeToRelay);
    EXPECT_TRUE(o.ok()) << o.error().message();
    return o.ok() ? *o : relay::Opened{};
  }

  std::unique_ptr<platform::UdpConn> conn;
  Bytes key;
  // Source port of the last datagram received, and the destination of whatever the relay sends.
  // Zero until the client has sent something.
  uint16_t client_port = 0;
  uint64_t out_seq = 0;
};

// The short retry pause keeps the tests quick. The 60 s keepalive is as deliberate: a keepalive
// takes a sequence number, and tests that expect exactly 2 and then 3 would otherwise depend on
// timing.
Timings Fast() {
  Timings t;
  t.retry = Duration::Milliseconds(300);
  t.challenge_wait = Duration::Seconds(2);
  t.keepalive = Duration::Seconds(60);
  return t;
}

class Fixture {
 public:
  // The WireGuard socket and the relay must be open before the client is made, because their ports
  // go into its constructor. The client is not started here, so a test can still change tickets or
  // look at the state before registration.
  explicit Fixture(Timings t = Fast(), std::string protocol = "udp-v1") : wg(OpenSocket()) {
    issuer = std::make_shared<FakeIssuer>();
    issuer->Set("ticket-", relay.KeyText());
    model::RelayInfo info;
    info.endpoint = relay.Endpoint();
    info.protocol = std::move(protocol);
    client = New(issuer, "node-a", "tok-a", info, wg->LocalPort(), t,
                 std::make_shared<base::Logger>("", lines));
  }
  ~Fixture() {
    // The pointer is empty when a test has already let go of the client to time its destructor.
    if (client) client->Close();
  }

  // Starts the client and completes one registration.
  void Ready() {
    client->Start();
    relay.Register();
    WaitReady();
  }
  // Probes do not say "not ready" once the challenge response went out;
  // a short probe that the relay answers shows it.
  void WaitReady(const std::string& peer = "x") {
    // The probe blocks, so the relay's side runs on a helper thread. The peer must be covered by
    // the ticket: for an uncovered one the probe would ask for another registration instead of
    // showing that this one is ready.
    for (int i = 0; i < 100; ++i) {
      std::thread answer([&] {
        auto p = relay.Expect(relay::kTypeProbe, Duration::Milliseconds(200));
        if (!p) return;
        auto body = relay.Open(*p, relay::kTypeProbe);
        auto payload = relay::DecodePeerPayload(body.body);
        // The counter is raised here and passed on, because an explicit number does not raise it
        // by itself. Later numbers stay above this reply's.
        if (payload.ok()) relay.SendProbeReply(++relay.out_seq, true, S(payload->data));
      });
      auto r = client->Probe(peer, Duration::Milliseconds(500));
      // The scripted relay has no lock of its own, so the helper must be finished before the next
      // round or the test touches it.
      answer.join();
      if (!r.err) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "client never became ready";
  }

  // Sends from the WireGuard socket to the peer's proxy.
  void FromWireGuard(const std::string& proxy, const std::string& data, platform::UdpConn* from = nullptr) {
    uint16_t port = static_cast<uint16_t>(std::stoi(proxy.substr(proxy.rfind(':') + 1)));
    ASSERT_FALSE((from ? from : wg.get())->SendTo(B(data), kLoopback, port));
  }

  ScriptedRelay relay;
  std::unique_ptr<platform::UdpConn> wg;
  std::shared_ptr<LineSink> lines = std::make_shared<LineSink>();
  std::shared_ptr<FakeIssuer> issuer;
  // Declared last and so destroyed first, while the relay and WireGuard sockets that its threads
  // send to are still open.
  std::shared_ptr<Client> client;
};

uint16_t PortOf(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

TEST(RelayClientTest, RegistersAndCarriesDataBothWays) {
  Fixture f;
  f.client->Start();
  EXPECT_EQ(f.relay.Register(), "ticket-1");
  EXPECT_EQ(f.issuer->last_node_, "node-a");
  EXPECT_EQ(f.issuer->last_token_, "tok-a");

  auto pb = f.client->EnsureProxy("peer-b");
  ASSERT_TRUE(pb.ok()) << pb.error().message();
  EXPECT_THAT(*pb, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(*f.client->EnsureProxy("peer-b"), *pb);
  auto pc = f.client->EnsureProxy("peer-c");
  ASSERT_TRUE(pc.ok());
  EXPECT_NE(*pc, *pb);

  // Only the WireGuard port's datagrams go out; the first sealed packet after
  // the challenge response carries 2.
  auto stranger = OpenSocket();
  // Sent before the genuine datagram on purpose. Were it forwarded, it would reach the relay first
  // with number 2, and both the number and the payload checked below would differ.
  f.FromWireGuard(*pb, "from a stranger", stranger.get());
  f.FromWireGuard(*pb, "handshake initiation");
  auto out = f.relay.Expect(relay::kTypeToRelay);
  ASSERT_TRUE(out);
  auto opened = f.relay.Open(*out, relay::kTypeToRelay);
  EXPECT_EQ(opened.seq, 2u);
  auto payload = relay::DecodePeerPayload(opened.body);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->peer_id, "peer-b");
  EXPECT_EQ(S(payload->data), "handshake initiation");
  f.FromWireGuard(*pc, "to c");
  out = f.relay.Expect(relay::kTypeToRelay);
  ASSERT_TRUE(out);
  opened = f.relay.Open(*out, relay::kTypeToRelay);
  // One counter serves the whole registration, not one per peer, so the other proxy's packet takes
  // the next number.
  EXPECT_EQ(opened.seq, 3u);
  EXPECT_EQ(S(relay::DecodePeerPayload(opened.body)->data), "to c");

  // From the relay: out of the peer's proxy toward the WireGuard port; a
  // peer without a proxy is dropped.
  f.relay.SendData(1, "nobody", "lost");
  // The datagram for the unknown peer was dropped only after its number had been accepted, so the
  // last number is now 1 and this one has to be higher.
  f.relay.SendData(2, "peer-c", "response");
  auto in = Receive(*f.wg, Duration::Seconds(3));
  ASSERT_TRUE(in);
  EXPECT_EQ(S(in->data), "response");
  // The source port is what tells WireGuard which peer a packet came from, so delivery must leave
  // through that peer's own proxy.
  EXPECT_EQ(in->port, PortOf(*pc));
}

TEST(RelayClientTest, ProxiesListenOnLoopbackOnly) {
  Fixture f;
  // The client has not been started: a proxy needs no registration, so WireGuard can be given its
  // address before the relay answers.
  auto proxy = f.client->EnsureProxy("peer-b");
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  uint16_t port = PortOf(*proxy);
  // Bound to 127.0.0.1 alone, the proxy leaves its port free on every other
  // address (a socket on 0.0.0.0 would hold it on 127.0.0.2 as well), while
  // the port itself is taken.
  auto beside = platform::OpenUdp4(port, base::IPv4Addr::FromOctets(127, 0, 0, 2));
  EXPECT_TRUE(beside.ok()) << beside.error().message();
  auto everywhere = platform::OpenUdp4(port);
  ASSERT_FALSE(everywhere.ok());
  EXPECT_THAT(everywhere.error().message(), ::testing::HasSubstr("address already in use"));
}

TEST(RelayClientTest, OnlyRisingRelaySequenceNumbersAreAccepted) {
  Fixture f;
  f.Ready();  // the probe that showed readiness used relay sequence numbers
  ASSERT_TRUE(f.client->EnsureProxy("peer-b").ok());
  // With a single readiness probe this is 2: the challenge took 1 and the reply 2. The numbers
  // below are then 11, 9, 11, 10 and 12; after 11 is accepted, 9, the repeated 11 and 10 are not
  // higher and are dropped, and 12 passes.
  uint64_t base = f.relay.out_seq;
  f.relay.SendData(base + 9, "peer-b", "nine");
  f.relay.SendData(base + 7, "peer-b", "seven");  // never seen, but below the last one
  f.relay.SendData(base + 9, "peer-b", "nine again");
  f.relay.SendData(base + 8, "peer-b", "eight");
  f.relay.SendData(base + 10, "peer-b", "ten");
  std::vector<std::string> got;
  while (auto d = Receive(*f.wg, Duration::Milliseconds(500))) got.push_back(S(d->data));
  EXPECT_EQ(got, (std::vector<std::string>{"nine", "ten"}));

  // A probe reply raises the counter that data must exceed.
  std::thread answer([&] {
    // On a helper thread an ASSERT leaves only the lambda; the probe then fails by its own timeout
    // and the test still reaches the join.
    auto p = f.relay.Expect(relay::kTypeProbe);
    ASSERT_TRUE(p);
    auto payload = relay::DecodePeerPayload(f.relay.Open(*p, relay::kTypeProbe).body);
    ASSERT_TRUE(payload.ok());
    f.relay.SendProbeReply(base + 20, true, S(payload->data));
  });
  auto r = f.client->Probe("peer-b", Duration::Seconds(3));
  answer.join();
  EXPECT_FALSE(r.err) << r.err.message();
  // Higher than the last data packet, base + 10, yet below the reply's base + 20. It is dropped
  // only because data and probe replies share one counter.
  f.relay.SendData(base + 15, "peer-b", "fifteen");
  f.relay.SendData(base + 21, "peer-b", "twenty-one");
  got.clear();
  while (auto d = Receive(*f.wg, Duration::Milliseconds(500))) got.push_back(S(d->data));
  EXPECT_EQ(got, (std::vector<std::string>{"twenty-one"}));
}

TEST(RelayClientTest, ProbeAsksForThePeerAndReportsTheAnswer) {
  Fixture f;
  {
    // The peer id is checked before the state of the client, so this error appears even though
    // nothing was started.
    auto r = f.client->Probe("", Duration::Seconds(1));
    EXPECT_EQ(r.err.message(), "peer id is required");
    r = f.client->Probe("peer-b", Duration::Seconds(1));
    EXPECT_EQ(r.err.message(), "relay client not ready");
    // The probe gave up before it sent anything, so no round trip was measured.
    EXPECT_EQ(r.rtt, Duration());
  }
  f.Ready();
  for (bool available : {true, false}) {
    SCOPED_TRACE(available);
    std::string probe_id;
    std::thread answer([&] {
      auto p = f.relay.Expect(relay::kTypeProbe);
      ASSERT_TRUE(p);
      auto payload = relay::DecodePeerPayload(f.relay.Open(*p, relay::kTypeProbe).body);
      ASSERT_TRUE(payload.ok());
      EXPECT_EQ(payload->peer_id, "peer-b");
      probe_id = S(payload->data);
      // Puts a known floor of 50 ms under the round trip, since the client measures from just
      // before its send.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // A reply for another probe is not this one's answer.
      f.relay.SendProbeReply(++f.relay.out_seq, !available, "0123456789abcdef0123456789abcdef");
      // The stray reply carries the opposite answer, so accepting it would turn the result round.
      // It has a lower number than this one, which keeps the real reply acceptable.
      f.relay.SendProbeReply(++f.relay.out_seq, available, probe_id);
    });
    // Answered within the probe's time, however busy the machine.
    auto r = f.client->Probe("peer-b", Duration::Seconds(60));
    answer.join();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.available, available);
    EXPECT_GE(r.rtt, Duration::Milliseconds(50));
    EXPECT_LT(r.rtt, Duration::Seconds(60));
    // Sixteen random bytes written as hex give 32 characters.
    EXPECT_THAT(probe_id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  }
}

TEST(RelayClientTest, ProbeTimeoutResetsTheSession) {
  Fixture f;
  f.Ready();
  size_t tickets = f.issuer->Calls().size();
  // A second probe waiting meanwhile loses its session.
  ProbeResult waiting;
  std::thread other([&] { waiting = f.client->Probe("peer-c", Duration::Seconds(60)); });
  // Gives the other probe time to send and wait in the pending list. A probe begun after the reset
  // would report that the client is not ready instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Nothing answers, so after 300 ms the probe marks the session unready and closes its socket.
  // The thread reading that socket notices, drops the connection and fails what is still pending,
  // which is how the other probe ends.
  auto r = f.client->Probe("peer-b", Duration::Milliseconds(300));
  other.join();
  EXPECT_EQ(r.err.message(), "relay probe timeout; session reset");
  EXPECT_GE(r.rtt, Duration::Milliseconds(300));
  // Ended by the reset, not by its own time-out.
  EXPECT_EQ(waiting.err.message(), "relay connection lost");
  EXPECT_LT(waiting.rtt, Duration::Seconds(60));
  // Has to come within the 300 ms retry pause, while no session exists. The probe then returns at
  // once instead of using its second.
  EXPECT_EQ(f.client->Probe("peer-b", Duration::Seconds(1)).err.message(), "relay client not ready");

  // Registered again after the pause, with a new ticket.
  auto start = base::Monotonic::Now();
  EXPECT_EQ(f.relay.Register(), "ticket-" + std::to_string(tickets + 1));
  // The floor is 200 ms rather than the full 300 because part of the pause has passed before the
  // measurement starts.
  EXPECT_GE(base::Monotonic::Now().Since(start), Duration::Milliseconds(200));
  f.WaitReady();
}

TEST(RelayClientTest, ProbeWithoutTimeoutWaitsTheDefault) {
  Timings t = Fast();
  t.default_probe_timeout = Duration::Milliseconds(700);
  Fixture f(t);
  f.Ready();
  auto r = f.client->Probe("peer-b", Duration());
  EXPECT_EQ(r.err.message(), "relay probe timeout; session reset");
  EXPECT_GE(r.rtt, Duration::Milliseconds(700));
  // Well before the standard default (3 s): the configured one was used.
  EXPECT_LT(r.rtt, Timings{}.default_probe_timeout);
}

TEST(RelayClientTest, FailedAttemptsAreRetriedWithANewTicket) {
  // The relay is a temporary made for its key text alone. The fixture's relay derives the same
  // key, and the loop asserts it before relying on it.
  const std::string good_key = ScriptedRelay().KeyText();
  // Parentheses, not braces: 31 bytes of value 1, one short of the 32 that a session key needs.
  Bytes short_key(31, 1);
  struct Case {
    const char* name;
    std::string ticket;
    std::string key;
    base::Error issuer_err;
  };
  std::vector<Case> cases = {
      {"ticket too long", std::string(8193, 't'), good_key, {}},
      {"short session key", "ticket-", base::EncodeRawURL(std::span<const uint8_t>(short_key)), {}},
      {"padded session key", "ticket-", good_key + "=", {}},
      {"standard alphabet", "ticket-", "+" + good_key.substr(1), {}},
      {"issuer fails", "ticket-", good_key, base::Error::New("control returned 503")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.relay.KeyText(), good_key);
    // Set before the start, because the client asks for its first ticket immediately.
    f.issuer->Set(c.ticket, c.key, c.issuer_err);
    f.client->Start();
    ASSERT_TRUE(f.issuer->WaitCalls(2, Duration::Seconds(3)));
    auto calls = f.issuer->Calls();
    // A failed attempt waits out the retry pause, which is 300 ms in the fast timings, before the
    // issuer is asked again.
    EXPECT_GE(calls[1].Since(calls[0]), Duration::Milliseconds(300));
    EXPECT_FALSE(f.relay.Expect(relay::kTypeRegister, Duration::Milliseconds(100)));
    // Once the issuer gives a good ticket the client registers.
    f.issuer->Set("ticket-", good_key);
    f.relay.Register();
    f.WaitReady();
  }
}

TEST(RelayClientTest, OtherProtocolsAreNotTried) {
  Fixture f(Fast(), "tcp");
  f.client->Start();
  // Longer than the 300 ms retry pause, so a second attempt would show as well. The protocol is
  // checked before the issuer is asked, which is why no call is recorded at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(f.issuer->Calls().empty());
  EXPECT_EQ(f.client->Probe("peer-b", Duration::Seconds(1)).err.message(), "relay client not ready");
}

TEST(RelayClientTest, ChallengeThatFailsToOpenEndsTheAttempt) {
  Fixture f;
  f.client->Start();
  auto reg = f.relay.Expect(relay::kTypeRegister);
  ASSERT_TRUE(reg);
  Bytes good = f.relay.key;
  // One flipped bit makes the relay seal with a key other than the one in the client's ticket, so
  // the challenge cannot be opened and the attempt ends without a response.
  f.relay.key[0] ^= 1;
  f.relay.SendSealed(relay::kTypeChallenge, B("challenge-bytes!"));
  // Shorter than the 300 ms retry pause, because this call discards packets of other types and
  // would swallow the next attempt's register packet.
  EXPECT_FALSE(f.relay.Expect(relay::kTypeChallengeResponse, Duration::Milliseconds(200)));
  f.relay.key = good;
  f.relay.Register();
  f.WaitReady();
}

TEST(RelayClientTest, ChallengeFromAnotherPortOfTheRelayIsAcceptedButNotItsData) {
  Fixture f;
  auto side = OpenSocket();
  f.client->Start();
  // During registration the client compares only the address of the challenge's sender, so another
  // port of the same host passes. Its response goes to the configured port, where the relay waits
  // for it.
  f.relay.Register(side.get());
  f.WaitReady();
  ASSERT_TRUE(f.client->EnsureProxy("peer-b").ok());
  // Number 100 is higher than any the client has seen, so the number cannot be the reason for
  // dropping it; the sender's port is.
  f.relay.SendData(100, "peer-b", "from the side port", side.get());
  f.relay.SendData(101, "peer-b", "from the relay");
  auto in = Receive(*f.wg, Duration::Seconds(3));
  ASSERT_TRUE(in);
  EXPECT_EQ(S(in->data), "from the relay");
}

TEST(RelayClientTest, KeepalivesCarryTheNextSequenceNumbers) {
  Timings t = Fast();
  t.keepalive = Duration::Milliseconds(200);
  Fixture f(t);
  // Registers without the readiness probes, which would take sequence numbers and break the exact
  // count below.
  f.client->Start();
  f.relay.Register();
  // The number of the challenge response; the first keepalive must carry 2.
  uint64_t last = 1;
  for (int i = 0; i < 3; ++i) {
    auto k = f.relay.Expect(relay::kTypeKeepalive, Duration::Seconds(2));
    ASSERT_TRUE(k);
    auto o = f.relay.Open(*k, relay::kTypeKeepalive);
    EXPECT_EQ(o.seq, last + 1);
    EXPECT_EQ(o.body, Bytes{1});
    last = o.seq;
  }
}

TEST(RelayClientTest, ConcurrentSendsLeaveInSequenceOrder) {
  // Keepalives and data from two proxies at once: the relay must see the
  // numbers rising in the order the datagrams arrive.
  Timings t = Fast();
  // Makes the keepalive thread compete with both proxy threads for the next number. If taking a
  // number and sending it were not one step, a thread holding 6 could overtake one holding 5.
  t.keepalive = Duration::Milliseconds(1);
  Fixture f(t);
  f.client->Start();
  f.relay.Register();
  auto pb = f.client->EnsureProxy("peer-b");
  auto pc = f.client->EnsureProxy("peer-c");
  ASSERT_TRUE(pb.ok() && pc.ok());
  constexpr int kEach = 150;
  auto burst = [&](const std::string& proxy) {
    for (int i = 0; i < kEach; ++i) f.FromWireGuard(proxy, "x");
  };
  std::thread b([&] { burst(*pb); });
  std::thread c([&] { burst(*pc); });
  uint64_t last = 1;
  int data = 0, out_of_order = 0;
  auto end = base::Monotonic::Now().Add(Duration::Seconds(5));
  while (data < 2 * kEach) {
    Duration left = std::min(end.Since(base::Monotonic::Now()), Duration::Milliseconds(500));
    if (left <= Duration()) break;
    // Loopback may drop some of a burst: a quiet half second ends the count.
    auto d = Receive(*f.relay.conn, left);
    if (!d) break;
    uint8_t type = relay::PacketType(d->data);
    if (type != relay::kTypeToRelay && type != relay::kTypeKeepalive) continue;
    auto o = f.relay.Open(*d, type);
    // A repeated number counts as out of order too. Gaps do not, since lost datagrams leave them.
    if (o.seq <= last) ++out_of_order;
    last = o.seq;
    if (type == relay::kTypeToRelay) ++data;
  }
  b.join();
  c.join();
  EXPECT_EQ(out_of_order, 0);
  EXPECT_GT(data, 0);
}

TEST(RelayClientTest, CloseEndsProbesAndKeepsProxyAddresses) {
  Fixture f;
  f.Ready();
  auto pb = f.client->EnsureProxy("peer-b");
  ASSERT_TRUE(pb.ok());
  ProbeResult waiting;
  std::thread probe([&] { waiting = f.client->Probe("peer-b", Duration::Seconds(5)); });
  // Lets the probe send and start waiting, so that closing interrupts the wait and a round trip
  // time is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  f.client->Close();
  probe.join();
  EXPECT_EQ(waiting.err.message(), "relay client closed");
  EXPECT_GT(waiting.rtt, Duration());
  // A known proxy is looked up before the closed state is checked, so its address remains
  // available; a new one is refused, since nothing would close it any more.
  EXPECT_EQ(*f.client->EnsureProxy("peer-b"), *pb);
  EXPECT_FALSE(f.client->EnsureProxy("peer-new").ok());
  EXPECT_EQ(f.client->Probe("peer-b", Duration::Seconds(1)).err.message(), "relay client closed");
  // The proxy no longer forwards.
  f.FromWireGuard(*pb, "after close");
  EXPECT_FALSE(f.relay.Expect(relay::kTypeToRelay, Duration::Milliseconds(300)));
}

TEST(RelayClientTest, CloseDuringRegistrationStopsAtOnce) {
  Timings t = Fast();
  // Much longer than the limit checked at the end, so the test can pass only if closing interrupts
  // the wait for the challenge.
  t.challenge_wait = Duration::Seconds(120);
  Fixture f(t);
  f.client->Start();
  ASSERT_TRUE(f.relay.Expect(relay::kTypeRegister));  // never answered
  auto start = base::Monotonic::Now();
  // Closes the socket of the registration under way too. Its reader looks at the closed mark
  // between read slices of 100 ms, so the session thread ends soon after.
  f.client->Close();
  f.client.reset();  // joins the session thread
  // Long before the unanswered registration's wait would end.
  EXPECT_LT(base::Monotonic::Now().Since(start), Duration::Seconds(60));
}

TEST(RelayClientTest, RenewalComesAtEightyPercentOfTheTicketsLifeButBeforeItsEnd) {
  struct Case {
    const char* name;
    Duration life;
    Duration want;
  };
  // For 20 s, 80 percent is 16 s. For 5 s that would be 4 s, but 1.5 s before the end is earlier,
  // at 3.5 s. For 2 s the latter gives 0.5 s, which is raised to the floor of 1 s. No life or a
  // negative one counts as an hour: 80 percent of 60 minutes is 48.
  const Case cases[] = {
      {"no life: 1 h", Duration(), Duration::Seconds(48 * 60)},
      {"expired: 1 h", -Duration::Seconds(5), Duration::Seconds(48 * 60)},
      {"20 s", Duration::Seconds(20), Duration::Seconds(16)},
      {"5 s: 1.5 s before the end", Duration::Seconds(5), Duration::Milliseconds(3500)},
      {"2 s: never sooner than 1 s", Duration::Seconds(2), Duration::Seconds(1)},
      {"1 s", Duration::Seconds(1), Duration::Seconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenewalDelay(c.life), c.want) << c.name;
  }
}

// The registration completes right after the challenge response went out.
void SettleAfterRegister() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

TEST(RelayClientTest, UncoveredPeerRegistersAgainOncePer30sPerPeer) {
  const std::string kLine = "relay: ticket does not cover peer ";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> targets;
    // The peers expected to cause a registration of their own under these targets.
    std::set<std::string> uncovered;
  };
  const std::vector<Case> cases = {
      {"targets absent: every peer", std::nullopt, {}},
      {"targets empty: no peer", std::vector<std::string>{}, {"peer-b", "peer-c"}},
      {"targets some", std::vector<std::string>{"peer-b"}, {"peer-c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture so that it outlives the client, which keeps a reference to it.
    base::FakeClock clock(base::Now());
    Timings t = Fast();
    t.clock = &clock;
    Fixture f(t);
    f.issuer->Scope(c.targets);
    f.client->Start();
    // No readiness probe here: its peer "x" is not in the scoped tickets, so it would itself cause
    // another registration and a log line, and upset both counts.
    f.relay.Register();
    SettleAfterRegister();
    std::map<std::string, std::string> proxies;
    for (const std::string peer : {"peer-b", "peer-c"}) {
      size_t before = f.issuer->Calls().size();
      auto proxy = f.client->EnsureProxy(peer);
      ASSERT_TRUE(proxy.ok());
      proxies[peer] = *proxy;
      if (!c.uncovered.count(peer)) {
        EXPECT_FALSE(f.relay.Expect(relay::kTypeRegister, Duration::Milliseconds(300))) << peer;
        continue;
      }
      f.relay.Register();
      EXPECT_EQ(f.issuer->Calls().size(), before + 1) << peer;
      SettleAfterRegister();
      // The new ticket still lacks the peer: no second try within 30 s, by
      // proxy, probe or data, even with the wall clock set forward.
      clock.Step(Duration::Minutes(10));
      // One second short of the spacing, so neither the repeated proxy request nor the data below
      // may ask again.
      clock.Advance(Duration::Seconds(29));
      ASSERT_TRUE(f.client->EnsureProxy(peer).ok());
      f.FromWireGuard(*proxy, "handshake");
      EXPECT_FALSE(f.relay.Expect(relay::kTypeRegister, Duration::Milliseconds(300))) << peer;
    }
    // The line is logged when an ask is made, not when one is held back, so each uncovered peer
    // accounts for one so far.
    EXPECT_EQ(f.lines->Count(kLine), c.uncovered.size());
    if (c.uncovered.empty()) continue;
    // 30 s after its last try, the peer's data asks again, even with the
    // wall clock set back.
    clock.Step(-Duration::Minutes(30));
    clock.Advance(Duration::Seconds(30));
    const std::string& peer = *c.uncovered.begin();
    f.FromWireGuard(proxies[peer], "handshake");
    f.relay.Register();
    // The first ask for this peer and the one just made.
    EXPECT_EQ(f.lines->Count(kLine + peer + " (it joined after our registration); re-registering"), 2u);
  }
}

TEST(RelayClientTest, ProbeForAnUncoveredPeerWaitsForTheNewRegistration) {
  Fixture f;
  // Covers the peer of the readiness probe and nobody else.
  f.issuer->Scope(std::vector<std::string>{"x"});
  f.Ready();
  // Changes the next ticket only. The client still holds the old one, so the probe below finds its
  // peer uncovered and asks for a new registration.
  f.issuer->Scope(std::vector<std::string>{"x", "peer-b"});
  ProbeResult r;
  // The probe blocks until the new registration is in force, so it needs a thread of its own while
  // the test answers as the relay.
  std::thread probe([&] { r = f.client->Probe("peer-b", Duration::Seconds(3)); });
  f.relay.Register();
  auto p = f.relay.Expect(relay::kTypeProbe);
  ASSERT_TRUE(p);
  auto payload = relay::DecodePeerPayload(f.relay.Open(*p, relay::kTypeProbe).body);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->peer_id, "peer-b");
  f.relay.SendProbeReply(++f.relay.out_seq, true, S(payload->data));
  probe.join();
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.available);

  // A registration that does not come in time ends the probe.
  r = f.client->Probe("peer-c", Duration::Milliseconds(300));
  // The relay leaves the new register packet unanswered, so the time runs out while waiting for
  // coverage and no probe is sent.
  EXPECT_EQ(r.err.message(), "relay ticket does not cover the peer yet; re-registering");
  EXPECT_TRUE(f.relay.Expect(relay::kTypeRegister));
}

TEST(RelayClientTest, RenewalRegistersBesideTheOldSessionWhichServesUntilThen) {
  Fixture f;
  // 80 percent of 2.5 s is 2 s, but 1.5 s before the end comes first, at 1 s.
  f.issuer->Scope(std::nullopt, Duration::Milliseconds(2500));  // renewed 1 s after registering
  f.Ready();
  auto registered = base::Monotonic::Now();
  // Kept because receiving the renewal's register packet moves client_port to the new socket.
  const uint16_t old_port = f.relay.client_port;
  auto proxy = f.client->EnsureProxy("peer-b");
  ASSERT_TRUE(proxy.ok());

  // Only received, not answered yet: holding back the challenge keeps the old session and the
  // unfinished one side by side. It must be answered within the 2 s challenge wait.
  auto reg = f.relay.Expect(relay::kTypeRegister);
  ASSERT_TRUE(reg);
  Duration after = base::Monotonic::Now().Since(registered);
  // The ticket's life began before the readiness probe, so the renewal may appear a little less
  // than 1 s after this measurement started.
  EXPECT_GE(after, Duration::Milliseconds(700));
  EXPECT_LT(after, Duration::Milliseconds(2500));  // before the old ticket ends
  EXPECT_NE(reg->port, old_port);

  // Until the relay answers, the old registration carries the data.
  f.FromWireGuard(*proxy, "during renewal");
  auto out = f.relay.Expect(relay::kTypeToRelay);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->port, old_port);
  f.relay.client_port = old_port;
  f.relay.SendData(1000, "peer-b", "to the old session");
  auto in = Receive(*f.wg, Duration::Seconds(3));
  ASSERT_TRUE(in);
  EXPECT_EQ(S(in->data), "to the old session");

  f.relay.Complete(*reg);
  SettleAfterRegister();
  f.FromWireGuard(*proxy, "after renewal");
  out = f.relay.Expect(relay::kTypeToRelay);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->port, reg->port);
  // The new registration counts from its own challenge response, number 1, and does not continue
  // the old session's numbers.
  EXPECT_EQ(f.relay.Open(*out, relay::kTypeToRelay).seq, 2u);
  EXPECT_EQ(f.issuer->Calls().size(), 2u);
}

// ---- Against the Python test relay ----

using base::testing::SourceDir;

// Given to both the ticket script and the relay, which must agree on it for the relay to accept
// the tickets.
constexpr const char* kSecret = "relay-client-test-secret";

// Tickets signed as the control server signs them.
class ScriptIssuer : public TicketIssuer {
 public:
  // Called on the client's session thread, so running a process here delays that registration and
  // not the test. A failing script becomes an error, which the client treats like any failed
  // attempt and retries.
  base::Result<model::RelayTicketResponse> RelayTicket(const std::string& node_id, const std::string&) override {
    base::ProcessOptions opts;
    opts.argv = {"/usr/bin/python3", SourceDir() + "/tests/fixtures/relay/ticket.py", "make", "--secret", kSecret,
                 "--node", node_id};
    opts.timeout = Duration::Seconds(20);
    auto r = base::Run(opts);
    if (!r.ok()) return r.error();
    if (!r->Success()) return base::Errorf("ticket.py: %s", r->stderr_text);
    return model::DecodeRelayTicketResponse(nlohmann::json::parse(r->stdout_text));
  }
};

class PythonRelay {
 public:
  PythonRelay() {
    std::string script = SourceDir() + "/tests/fixtures/relay/relay_server.py";
    dir_ = ::testing::TempDir() + "/cwent_relay_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
    std::string out = dir_ + "/out";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Running the process blocks until it ends, hence the thread. The context is captured with an
    // initialiser because it comes from a structured binding.
    thread_ = std::thread([ctx = ctx, script, out] {
      base::ProcessOptions opts;
      // The paths and the secret are passed as the shell's positional parameters, so it does not
      // parse their contents. With exec the relay takes the shell's place, and cancelling reaches
      // the relay itself. The shell is needed for sending the output to a file.
      opts.argv = {"/bin/sh", "-c",
                   "exec /usr/bin/python3 \"$0\" --listen 127.0.0.1:0 --ticket-secret \"$1\" --quiet > \"$2\"", script,
                   kSecret, out};
      opts.ctx = ctx;
      (void)base::Run(opts);
    });
    // Up to 400 rounds of 25 ms, about 10 s, for the relay to start and report the port it was
    // given.
    for (int i = 0; i < 400 && endpoint_.empty(); ++i) {
      auto text = base::ReadFileNoFollow(out);
      if (text.ok() && text->find('\n') != std::string::npos) {
        std::string line = text->substr(0, text->find('\n'));
        if (line.rfind("listening ", 0) == 0) endpoint_ = line.substr(10);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_FALSE(endpoint_.empty()) << "the test relay did not start";
  }
  ~PythonRelay() {
    // Must come before the join, which would otherwise wait for a relay that has no reason to
    // stop. The directory goes last, once the process no longer writes to it.
    cancel_();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string dir_;
  std::string endpoint_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

struct Device {
  Device(const std::string& id, const std::string& relay_endpoint) : wg(OpenSocket()) {
    model::RelayInfo info;
    info.endpoint = relay_endpoint;
    info.protocol = "udp-v1";
    client = New(std::make_shared<ScriptIssuer>(), id, "tok-" + id, info, wg->LocalPort(), Fast());
    client->Start();
  }
  ~Device() { client->Close(); }
  std::unique_ptr<platform::UdpConn> wg;
  std::shared_ptr<Client> client;
};

// Retries a probe until both the client and the peer registered (or the
// time is up).
ProbeResult ProbeUntilAvailable(Client& c, const std::string& peer) {
  ProbeResult r;
  for (int i = 0; i < 100; ++i) {
    r = c.Probe(peer, Duration::Seconds(2));
    // Tries again in two cases: this client is not registered yet, or the relay answered that the
    // peer is not there yet. Any other error is returned at once, so a real failure is not hidden
    // by retries.
    if (r.available || (r.err && r.err.message() != "relay client not ready")) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return r;
}

TEST(RelayClientPythonRelayTest, TwoDevicesTalkThroughTheRelay) {
  PythonRelay relay;
  ASSERT_FALSE(relay.endpoint().empty());
  Device a("node-a", relay.endpoint());
  Device b("node-b", relay.endpoint());

  auto r = ProbeUntilAvailable(*a.client, "node-b");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.available);
  r = ProbeUntilAvailable(*b.client, "node-a");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.available);
  r = a.client->Probe("node-nobody", Duration::Seconds(2));
  // An unknown peer is a proper answer, not an error: the relay replied that it is unavailable,
  // and the session goes on.
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.available);

  auto a_to_b = a.client->EnsureProxy("node-b");
  auto b_to_a = b.client->EnsureProxy("node-a");
  ASSERT_TRUE(a_to_b.ok() && b_to_a.ok());
  // Many packets, as WireGuard sends them, both ways.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(a.wg->SendTo(B("ping " + std::to_string(i)), kLoopback, PortOf(*a_to_b)));
    auto in = Receive(*b.wg, Duration::Seconds(3));
    ASSERT_TRUE(in) << "packet " << i << " did not arrive";
    EXPECT_EQ(S(in->data), "ping " + std::to_string(i));
    // It leaves the receiver's proxy for the sender, so a reply to that port travels back to the
    // right peer, as the pong then does.
    EXPECT_EQ(in->port, PortOf(*b_to_a));
    ASSERT_FALSE(b.wg->SendTo(B("pong " + std::to_string(i)), kLoopback, PortOf(*b_to_a)));
    in = Receive(*a.wg, Duration::Seconds(3));
    ASSERT_TRUE(in);
    EXPECT_EQ(S(in->data), "pong " + std::to_string(i));
    EXPECT_EQ(in->port, PortOf(*a_to_b));
  }
}

}  // namespace
}  // namespace cwent::relayclient
