#include <gtest/gtest.h>

#include <cstring>

#include "overlaysock/overlaysock.h"
#include "overlaysock/test_util_for_test.h"

namespace cwent::overlaysock {
namespace {

using namespace testing;

TEST(ParseEndpointTest, Table) {
  struct Case {
    std::string text;
    std::string err;    // empty: parses
    std::string dst;    // DstToString
    std::string bytes;  // DstToBytes
    std::string ip;     // DstIP
  };
  const std::string v4bytes("\x0a\x00\x00\x01\x6c\xca", 6);  // 51820 little-endian
  std::vector<Case> cases = {
      {"relay:", "overlaysock: empty relay peer id", "", "", ""},
      {"relay:peer-a", "", "relay:peer-a", "relay:peer-a", ""},
      {"relay:Node_09-x", "", "relay:Node_09-x", "relay:Node_09-x", ""},
      {"relay:" + std::string(64, 'a'), "", "relay:" + std::string(64, 'a'), "relay:" + std::string(64, 'a'), ""},
      // The control's ID rule: blanks and slashes are escaped where the ID
      // goes; control bytes and what a relay frame cannot carry are refused.
      {"relay:odd id/1", "", "relay:odd id/1", "relay:odd id/1", ""},
      {"relay:" + std::string(255, 'a'), "", "relay:" + std::string(255, 'a'), "relay:" + std::string(255, 'a'), ""},
      {"relay:" + std::string(256, 'a'), "overlaysock: invalid relay peer id \"" + std::string(40, 'a') + "\"", "", "",
       ""},
      {"relay:a\x01" "b", "overlaysock: invalid relay peer id \"a\\x01b\"", "", "", ""},
      {"relay:..", "overlaysock: invalid relay peer id \"..\"", "", "", ""},
      {"[::ffff:10.0.0.1]:51820", "", "10.0.0.1:51820", v4bytes, "10.0.0.1"},
      {"10.0.0.1:51820", "", "10.0.0.1:51820", v4bytes, "10.0.0.1"},
      {"[2001:db8::1]:51820", "", "[2001:db8::1]:51820",
       std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x6c\xca", 18), "2001:db8::1"},
      {"10.0.0.1", "invalid endpoint \"10.0.0.1\": missing port", "", "", ""},
      {"10.0.0.1:65536", "invalid endpoint \"10.0.0.1:65536\": bad port", "", "", ""},
      {"10.0.0.1:", "invalid endpoint \"10.0.0.1:\": bad port", "", "", ""},
      {"2001:db8::1:51820", "invalid endpoint \"2001:db8::1:51820\": an IPv6 address needs brackets", "", "", ""},
      {"[2001:db8::1]", "invalid endpoint \"[2001:db8::1]\": missing port", "", "", ""},
  };
  auto conn = New(nullptr);
  for (const auto& c : cases) {
    auto ep = conn->ParseEndpoint(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(ep.ok()) << c.text;
      EXPECT_EQ(ep.error().message(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(ep.ok()) << c.text << ": " << ep.error().message();
    EXPECT_EQ((*ep)->DstToString(), c.dst) << c.text;
    EXPECT_EQ((*ep)->DstToBytes(), c.bytes) << c.text;
    EXPECT_EQ((*ep)->DstIP(), c.ip) << c.text;
  }
  // Host names are never resolved.
  EXPECT_FALSE(conn->ParseEndpoint("localhost:1").ok());
}

class OtherEndpoint : public platform::Endpoint {
 public:
  void ClearSrc() override {}
  std::string DstIP() const override { return ""; }
  std::string DstToBytes() const override { return "x"; }
  std::string DstToString() const override { return "x"; }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }
};

TEST(ConnTest, SendErrors) {
  auto conn = New(nullptr);
  Bytes data(32, 4);
  std::span<const uint8_t> one[1] = {data};
  struct Case {
    std::string endpoint;  // empty: a foreign endpoint type
    bool open;
    std::string err;
  };
  std::vector<Case> cases = {
      {"relay:peer-a", false, "overlaysock: no relay session"},
      {"relay:peer-a", true, "overlaysock: no relay session"},
      {"127.0.0.1:9", false, "overlaysock: socket not open"},
      {"[2001:db8::1]:51820", false, "overlaysock: socket not open"},
      {"[2001:db8::1]:51820", true, "overlaysock: IPv6 endpoint [2001:db8::1]:51820 not supported"},
      {"", true, "endpoint type does not correspond with bind type"},
  };
  for (const auto& c : cases) {
    std::optional<Pump> pump;
    if (c.open) pump.emplace(conn);
    platform::EndpointPtr ep = std::make_shared<OtherEndpoint>();
    if (!c.endpoint.empty()) ep = *conn->ParseEndpoint(c.endpoint);
    EXPECT_EQ(conn->Send(one, ep).message(), c.err) << c.endpoint << " open=" << c.open;
  }
  // The disco and binding operations fail the same way while closed.
  auto peer = crypto::X25519PublicKey(crypto::X25519NewPrivateKey());
  ASSERT_FALSE(conn->SetPrivateKey(crypto::X25519NewPrivateKey()));
  EXPECT_EQ(conn->Ping(peer, Loopback(9), "", Duration::Milliseconds(50)).error().message(),
            "overlaysock: socket not open");
  EXPECT_EQ(conn->Binding(Loopback(9), Duration::Milliseconds(50)).error().message(), "overlaysock: socket not open");
  EXPECT_EQ(conn->Ping(peer, Loopback(9), "peer-a", Duration::Milliseconds(50)).error().message(),
            "overlaysock: no relay session");
  EXPECT_EQ(conn->LocalPort(), 0);
}

TEST(ConnTest, OpenTwiceThenCloseAndOpenAgain) {
  auto conn = New(nullptr);
  auto first = conn->Open(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->receivers.size(), 2u);
  EXPECT_EQ(conn->LocalPort(), first->port);
  auto again = conn->Open(0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "bind is already open");
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close());  // nothing open: no error
  EXPECT_EQ(conn->LocalPort(), 0);

  // The old receive and replay functions are finished.
  Bytes buf(2048);
  std::span<uint8_t> bufs[1] = {buf};
  int sizes[1];
  platform::EndpointPtr eps[1];
  for (auto& fn : first->receivers) {
    auto r = fn(bufs, sizes, eps);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(platform::kErrNetClosed));
  }

  // A new queue: a replay reaches the new replay function only.
  Pump pump(conn);
  EXPECT_EQ(conn->LocalPort(), pump.port());
  Peer p;
  p.SendTo(WGMessage(1, 148), pump.addr());
  ASSERT_TRUE(WaitFor([&] { return pump.Count(false) == 1; }));
  conn->ReplayInitiations();
  ASSERT_TRUE(WaitFor([&] { return pump.Count(true) == 1; }));
  auto old_replay = first->receivers.back();
  auto r = old_replay(bufs, sizes, eps);
  EXPECT_TRUE(r.error().Is(platform::kErrNetClosed));
}

TEST(ConnTest, StateSurvivesClose) {
  auto conn = New(nullptr);
  auto relay = std::make_shared<FakeRelay>(Loopback(1));
  conn->SwapRelay(relay);
  int hook_calls = 0;
  conn->SetMappingChangeHook([&] { ++hook_calls; });
  Peer p;
  ASSERT_FALSE(conn->SetPrivateKey(crypto::X25519NewPrivateKey()));
  conn->TrustPeer(p.pub());
  {
    Pump first(conn);
    p.SendTo(WGMessage(1, 148, 5), first.addr());
    ASSERT_TRUE(WaitFor([&] { return first.Count(false) == 1; }));
  }
  Pump second(conn);
  // The initiation remembered before the close is delivered by the new socket.
  conn->ReplayInitiations();
  ASSERT_TRUE(WaitFor([&] { return second.Count(true) == 1; }));
  EXPECT_EQ(second.Got()[0].from, p.addr().String());
  // Keys and accepted peers stay: a ping is answered.
  disco::Message ping;
  ping.Type = disco::kTypePing;
  ping.TxID = disco::NewTxID();
  ping.Sent = base::Now();
  // The socket's public key is needed to seal for it; ask it with a ping of
  // its own, which the peer can open.
  auto reply = std::thread([&] {
    auto got = p.Receive();
    ASSERT_TRUE(got);
    auto sender = disco::Sender(got->first);
    ASSERT_TRUE(sender);
    auto m = p.keys().Open(got->first, base::Now(), *sender);
    ASSERT_TRUE(m.ok());
    disco::Message pong;
    pong.Type = disco::kTypePong;
    pong.TxID = m->TxID;
    p.SendTo(p.Seal(*sender, pong), second.addr());
  });
  auto pong = conn->Ping(p.pub(), p.addr(), "", Duration::Seconds(2));
  reply.join();
  EXPECT_TRUE(pong.ok()) << pong.error().message();
  // The relay and the hook stay too.
  Bytes data(10, 1);
  std::span<const uint8_t> one[1] = {data};
  EXPECT_FALSE(conn->Send(one, *conn->ParseEndpoint("relay:peer-x")));
  conn->mappingChanged();
  EXPECT_EQ(hook_calls, 1);
}

// Sends each initiation from its own socket (one endpoint each) and waits
// until the device saw them.
class InitiationMemory : public ::testing::Test {
 protected:
  InitiationMemory() : conn_(New(nullptr, Options{nullptr, clock_.Fn(), nullptr, nullptr})), pump_(conn_) {}
  Peer& From(size_t i) {
    while (peers_.size() <= i) peers_.push_back(std::make_unique<Peer>());
    return *peers_[i];
  }
  void Initiation(size_t from, uint8_t mark) {
    size_t before = pump_.Count(false);
    From(from).SendTo(WGMessage(1, 148, mark), pump_.addr());
    ASSERT_TRUE(WaitFor([&] { return pump_.Count(false) == before + 1; }));
  }
  // What one replay delivers, as (endpoint text, mark).
  std::vector<std::pair<std::string, uint8_t>> Replay(size_t expect) {
    pump_.Clear();
    conn_->ReplayInitiations();
    if (expect > 0) {
      EXPECT_TRUE(WaitFor([&] { return pump_.Count(true) == expect; }));
    }
    std::this_thread::sleep_for(250ms);  // anything more would come by now
    std::vector<std::pair<std::string, uint8_t>> out;
    for (auto& d : pump_.Got()) {
      if (d.replayed) out.emplace_back(d.from, d.data.back());
    }
    return out;
  }
  std::string Text(size_t i) { return From(i).addr().String(); }

  MovableClock clock_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::shared_ptr<Conn> conn_;
  Pump pump_;
};

TEST_F(InitiationMemory, OneEntryPerEndpointTheNewer) {
  Initiation(0, 1);
  Initiation(0, 2);
  auto got = Replay(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(Text(0), uint8_t{2}));
}

TEST_F(InitiationMemory, SeventeenEndpointsKeepTheNewestSixteen) {
  for (size_t i = 0; i < 17; ++i) Initiation(i, static_cast<uint8_t>(i));
  auto got = Replay(16);
  ASSERT_EQ(got.size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], std::make_pair(Text(i + 1), static_cast<uint8_t>(i + 1)));
}

TEST_F(InitiationMemory, ResponseForgetsOnlyItsOwnEndpoint) {
  Initiation(0, 1);
  Initiation(1, 2);
  Bytes response = WGMessage(2, 92);
  std::span<const uint8_t> one[1] = {response};
  // Other datagrams to an endpoint forget nothing.
  Bytes data = WGMessage(4, 92);
  std::span<const uint8_t> other[1] = {data};
  ASSERT_FALSE(conn_->Send(other, *conn_->ParseEndpoint(Text(1))));
  ASSERT_FALSE(conn_->Send(one, *conn_->ParseEndpoint(Text(0))));
  auto got = Replay(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, Text(1));
}

TEST_F(InitiationMemory, ReplaysAreSpacedAndOldEntriesStay) {
  Initiation(0, 1);
  pump_.Clear();
  conn_->ReplayInitiations();
  std::this_thread::sleep_for(50ms);
  clock_.Advance(Duration::Milliseconds(50));
  conn_->ReplayInitiations();
  ASSERT_TRUE(WaitFor([&] { return pump_.Count(true) == 1; }));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(pump_.Count(true), 1u);  // the second came less than 100 ms after the first
  // The entry stays and is replayed again later, until it is 4 s old.
  clock_.Advance(Duration::Milliseconds(200));
  EXPECT_EQ(Replay(1).size(), 1u);
  clock_.Advance(Duration::Milliseconds(3800));
  EXPECT_EQ(Replay(0).size(), 0u);
}

TEST_F(InitiationMemory, OnlyInitiationShapesAreRemembered) {
  From(0).SendTo(WGMessage(1, 147), pump_.addr());
  From(1).SendTo(WGMessage(1, 149), pump_.addr());
  From(2).SendTo(WGMessage(2, 148), pump_.addr());
  ASSERT_TRUE(WaitFor([&] { return pump_.Count(false) == 3; }));
  EXPECT_EQ(Replay(0).size(), 0u);
}

// ---- The demultiplexer ----

// Over the copying receive functions and over their large forms (false, true).
class Demux : public ::testing::TestWithParam<bool> {
 protected:
  Demux() : conn_(New(nullptr)), pump_(conn_, 2048, GetParam()) {}
  void SetUp() override {
    if (pump_.large_missing()) GTEST_SKIP() << "the transport has no large receives here";
  }
  // Sends a marker through the direct path and waits for it, so that
  // everything sent before has been sorted.
  void Settle() {
    Bytes marker = WGMessage(4, 40, 0xee);
    sender_.SendTo(marker, pump_.addr());
    ASSERT_TRUE(WaitFor([&] {
      auto got = pump_.Got();
      return !got.empty() && got.back().data == marker;
    }));
  }
  std::vector<Delivered> Device() {
    auto got = pump_.Got();
    if (!got.empty()) got.pop_back();  // the marker
    return got;
  }

  std::shared_ptr<Conn> conn_;
  Pump pump_;
  Peer sender_, relay_sock_;
};

// Built at its size: g++ 12 at -O2 misreads growing inserts here as overreads.
Bytes BindingResponse(const relay::BindingTxID& tx, std::array<uint8_t, 4> ip, uint16_t port) {
  Bytes b(relay::kBindingResponseSize, 0);
  std::memcpy(b.data(), "CWR1", 4);
  b[4] = relay::kTypeBindingResponse;
  std::copy(tx.begin(), tx.end(), b.begin() + 5);
  b[17] = 4;  // family, then the address in its IPv4-mapped form
  b[28] = b[29] = 0xff;
  std::copy(ip.begin(), ip.end(), b.begin() + 30);
  b[34] = static_cast<uint8_t>(port >> 8);
  b[35] = static_cast<uint8_t>(port);
  return b;
}

TEST_P(Demux, WhatReachesTheDevice) {
  auto relay = std::make_shared<FakeRelay>(relay_sock_.addr());
  conn_->SwapRelay(relay);
  Bytes to_relay_shape{'C', 'W', 'R', '1', relay::kTypeToRelay, 1, 2, 3};
  Bytes wg = WGMessage(4, 64, 7);
  Bytes inner = WGMessage(4, 48, 9);
  Bytes plain_from_relay = WGMessage(4, 40, 3);
  Bytes binding = BindingResponse(relay::BindingTxID{}, {1, 2, 3, 4}, 5);

  sender_.SendTo(to_relay_shape, pump_.addr());                           // relay magic, not from the relay
  sender_.SendTo(binding, pump_.addr());                                  // never reaches the device
  relay_sock_.SendTo(binding, pump_.addr());                              // nor from the relay
  sender_.SendTo(wg, pump_.addr());                                       // WireGuard
  relay_sock_.SendTo(FakeRelay::Wrap("peer-b", inner), pump_.addr());     // unwrapped by the session
  relay_sock_.SendTo(plain_from_relay, pump_.addr());                     // from the relay, no magic
  relay_sock_.SendTo(FakeRelay::Wrap("big", Bytes(30, 4)), pump_.addr());  // too big for the buffer
  Bytes relay_type0{'C', 'W', 'R', '1', 0, 1, 2, 3};
  relay_sock_.SendTo(relay_type0, pump_.addr());                          // type 0: not for the session
  Settle();

  auto got = Device();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].data, to_relay_shape);
  EXPECT_EQ(got[0].from, sender_.addr().String());
  EXPECT_NE(dynamic_cast<udpEndpoint*>(got[0].ep.get()), nullptr);
  EXPECT_EQ(got[1].data, wg);
  EXPECT_EQ(got[1].ep, got[0].ep);  // one endpoint per source
  EXPECT_EQ(got[2].data, inner);
  EXPECT_EQ(got[2].from, "relay:peer-b");
  EXPECT_NE(dynamic_cast<relayEndpoint*>(got[2].ep.get()), nullptr);
  EXPECT_EQ(got[3].data, plain_from_relay);
  EXPECT_EQ(got[3].from, relay_sock_.addr().String());
  EXPECT_EQ(got[4].data, relay_type0);
  EXPECT_EQ(relay->handled, 2);  // the two wrapped datagrams only
}

TEST_P(Demux, ABatchKeepsItsOrder) {
  Peer disco_peer;
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    Bytes wg = WGMessage(4, 32 + i % 50, static_cast<uint8_t>(i));
    sender_.SendTo(wg, pump_.addr());
    sent.push_back(wg);
    // Interleaved datagrams that the socket keeps for itself.
    if (i % 3 == 0) sender_.SendTo(BindingResponse(relay::BindingTxID{}, {1, 2, 3, 4}, 5), pump_.addr());
    if (i % 5 == 0) {
      disco::Message ping;
      ping.Type = disco::kTypePing;
      sender_.SendTo(disco_peer.Seal(disco_peer.pub(), ping), pump_.addr());
    }
  }
  Settle();
  auto got = Device();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].data, sent[i]) << i;
}

TEST_P(Demux, BindingMatchesOnlyTheAskedReflector) {
  Peer reflector, other;
  std::thread answer([&] {
    auto req = reflector.Receive();
    ASSERT_TRUE(req);
    ASSERT_EQ(req->first.size(), relay::kBindingRequestSize);
    relay::BindingTxID tx;
    std::copy(req->first.begin() + 5, req->first.begin() + 17, tx.begin());
    // The same answer from another address first, then from the reflector.
    other.SendTo(BindingResponse(tx, {9, 9, 9, 9}, 1), pump_.addr());
    std::this_thread::sleep_for(50ms);
    reflector.SendTo(BindingResponse(tx, {198, 51, 100, 7}, 40000), pump_.addr());
  });
  auto got = conn_->Binding(reflector.addr(), Duration::Seconds(3));
  answer.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->String(), "198.51.100.7:40000");

  // Only the wrong reflector answers: a time-out.
  std::thread wrong([&] {
    auto req = reflector.Receive();
    ASSERT_TRUE(req);
    relay::BindingTxID tx;
    std::copy(req->first.begin() + 5, req->first.begin() + 17, tx.begin());
    other.SendTo(BindingResponse(tx, {9, 9, 9, 9}, 1), pump_.addr());
  });
  auto start = base::Monotonic::Now();
  auto timed_out = conn_->Binding(reflector.addr(), Duration::Milliseconds(300));
  wrong.join();
  EXPECT_EQ(timed_out.error().message(), "binding timeout");
  EXPECT_GE(base::Monotonic::Now().Since(start), Duration::Milliseconds(300));
}

INSTANTIATE_TEST_SUITE_P(Receives, Demux, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Large" : "Copying"; });

TEST(ConnTest, MappingChangeHookAndRelayAttachment) {
  auto conn = New(nullptr);
  conn->mappingChanged();  // no hook: nothing
  int calls = 0;
  conn->SetMappingChangeHook([&] { ++calls; });
  conn->mappingChanged();
  EXPECT_EQ(calls, 1);

  auto a = std::make_shared<FakeRelay>(Loopback(1));
  auto b = std::make_shared<FakeRelay>(Loopback(2));
  EXPECT_EQ(conn->SwapRelay(a), nullptr);
  EXPECT_EQ(conn->SwapRelay(b), a);
  conn->DetachRelay(a.get());  // no longer attached: nothing changes
  Bytes data(10, 1);
  std::span<const uint8_t> one[1] = {data};
  ASSERT_FALSE(conn->Send(one, *conn->ParseEndpoint("relay:peer-x")));
  ASSERT_EQ(b->Sent().size(), 1u);
  EXPECT_EQ(b->Sent()[0].first, "peer-x");
  conn->DetachRelay(b.get());
  EXPECT_EQ(conn->Send(one, *conn->ParseEndpoint("relay:peer-x")).message(), "overlaysock: no relay session");
}

}  // namespace
}  // namespace cwent::overlaysock
