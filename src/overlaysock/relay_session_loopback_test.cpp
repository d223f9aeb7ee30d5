// Relay sessions on real overlay sockets against the Python test relay on
// loopback, with tickets signed by the test ticket helper.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/source_dir_for_test.h"
#include "overlaysock/relay_session.h"
#include "overlaysock/test_util_for_test.h"

namespace cwent::overlaysock {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::HasSubstr;

// The Python relay is started with this secret and ticket.py signs with it. Both sides need the
// same value, or the relay would have no valid ticket to accept.
constexpr const char* kSecret = "relay-session-test-secret";

using base::testing::SourceDir;

// relay_server.py with a ticket secret, on 127.0.0.1.
class PythonRelay {
 public:
  // Runs the relay on a thread of its own and looks for its address line up to 400 times, 25 ms
  // apart, so for about 10 s. If none comes, endpoint() stays empty, which each test asserts on
  // before it builds a Node.
  PythonRelay() {
    dir_ = ::testing::TempDir() + "/cwent_relay_session_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
    std::string out = dir_ + "/out";
    std::string script = SourceDir() + "/tests/fixtures/relay/relay_server.py";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, script, out] {
      base::ProcessOptions opts;
      // After sh -c and its command, the next arguments become $0, $1 and $2, so the script path,
      // secret and output file need no quoting of their own. Port 0 lets the system pick a free
      // port, and exec puts Python in the shell's own process instead of a child of it.
      opts.argv = {"/bin/sh", "-c",
                   "exec /usr/bin/python3 \"$0\" --listen 127.0.0.1:0 --ticket-secret \"$1\" --quiet > \"$2\"", script,
                   kSecret, out};
      opts.ctx = ctx;
      (void)base::Run(opts);
    });
    for (int i = 0; i < 400 && endpoint_.empty(); ++i) {
      auto text = base::ReadFileNoFollow(out);
      if (text.ok() && text->rfind("listening ", 0) == 0 && text->find('\n') != std::string::npos) {
        endpoint_ = text->substr(10, text->find('\n') - 10);
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  ~PythonRelay() {
    // The thread sits in Run until the relay ends, so the cancel must come before the join. The
    // directory goes last, when the relay no longer writes its output there.
    cancel_();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string dir_, endpoint_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Tickets as the test control signs them; the lifetime and targets of the
// next ones can be changed.
class ScriptIssuer : public relay::TicketIssuer {
 public:
  base::Result<model::RelayTicketResponse> RelayTicket(const std::string& node_id, const std::string&) override {
    base::ProcessOptions opts;
    opts.argv = {"/usr/bin/python3", SourceDir() + "/tests/fixtures/relay/ticket.py", "make", "--secret", kSecret,
                 "--node", node_id};
    {
      // Held just long enough to count the request and copy the settings. The script runs
      // unlocked, so Set and Calls never wait for a Python process that may take up to 20 s.
      std::lock_guard lk(mu_);
      ++calls_;
      opts.argv.push_back("--ttl");
      opts.argv.push_back(std::to_string(ttl_));
      for (const auto& t : targets_) {
        opts.argv.push_back("--target");
        opts.argv.push_back(t);
      }
    }
    opts.timeout = base::Duration::Seconds(20);
    auto r = base::Run(opts);
    if (!r.ok()) return r.error();
    if (!r->Success()) return base::Errorf("ticket.py: %s", r->stderr_text);
    return model::DecodeRelayTicketResponse(nlohmann::json::parse(r->stdout_text));
  }
  void Set(int ttl, std::vector<std::string> targets) {
    std::lock_guard lk(mu_);
    ttl_ = ttl;
    targets_ = std::move(targets);
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  int ttl_ = 3600;
  std::vector<std::string> targets_;  // empty: every peer
};

// One device: an overlay socket opened as the WireGuard device would, with
// its disco keys and a relay session.
struct Node {
  // The log and mapping callbacks capture this, and logging needs mu and lines, so those members
  // are declared before conn and outlive it. The pump is built from conn and pub from priv, so
  // that order matters too.
  Node(std::string id, const std::string& relay_endpoint, int ttl = 3600, std::vector<std::string> targets = {},
       base::Duration check_every = {})
      : id(std::move(id)),
        conn(New([this](const std::string& l) {
          std::lock_guard lk(mu);
          lines.push_back(l);
        })),
        pump(std::make_unique<Pump>(conn)),
        priv(crypto::X25519NewPrivateKey()),
        pub(crypto::X25519PublicKey(priv)) {
    EXPECT_FALSE(conn->SetPrivateKey(priv));
    conn->SetMappingChangeHook([this] { ++mapping_changes; });
    // Set before the session exists, so that its very first ticket request already sees this
    // lifetime and these targets.
    issuer->Set(ttl, std::move(targets));
    model::RelayInfo info;
    info.endpoint = relay_endpoint;
    info.protocol = "udp-v1";
    RelayOptions o;
    o.check_every = check_every;
    // The parameter id was moved into the member above and hides it here, hence this->id for both
    // the node id and the token.
    auto r = AttachRelay(conn, issuer, this->id, "tok-" + this->id, info, o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) session = *r;
  }
  ~Node() {
    if (session) session->Close();
    pump->Stop();
  }
  // Registered: a probe for a covered peer nobody has gets its answer.
  bool Ready(const std::string& absent = "node-nobody") {
    // The absent peer must be covered by the ticket: a probe of an uncovered one would ask for
    // another registration and upset the tests that count tickets. An answer saying the peer is
    // unavailable is enough, since it proves that the relay knows this node.
    for (int i = 0; i < 100; ++i) {
      auto r = session->Probe(absent, base::Duration::Seconds(2));
      if (!r.err) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  base::Error Send(const std::string& peer, const Bytes& data) {
    auto ep = conn->ParseEndpoint("relay:" + peer);
    EXPECT_TRUE(ep.ok());
    std::span<const uint8_t> one[1] = {data};
    return conn->Send(one, *ep);
  }
  size_t Received(const std::string& from) {
    auto got = pump->Got();
    // Counts deliveries by source, not distinct payloads, so a packet delivered twice counts
    // twice.
    return static_cast<size_t>(
        std::count_if(got.begin(), got.end(), [&](const Delivered& d) { return d.from == "relay:" + from; }));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }

  std::string id;
  std::shared_ptr<ScriptIssuer> issuer = std::make_shared<ScriptIssuer>();
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> mapping_changes{0};
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Pump> pump;
  crypto::Key32 priv;
  PublicKey pub;
  std::shared_ptr<Relay> session;
};

TEST(RelaySessionLoopbackTest, DiscoPingAndWireGuardPacketsThroughTheRelay) {
  PythonRelay relay;
  ASSERT_FALSE(relay.endpoint().empty()) << "the test relay did not start";
  Node a("node-a", relay.endpoint()), b("node-b", relay.endpoint());
  // Each side is told the other's public key first, since the disco ping below names its peer by
  // that key.
  a.conn->SetPeers({b.pub});
  b.conn->SetPeers({a.pub});
  ASSERT_TRUE(a.Ready() && b.Ready());

  auto reach = a.session->Probe("node-b", base::Duration::Seconds(3));
  ASSERT_FALSE(reach.err) << reach.err.message();
  EXPECT_TRUE(reach.available);

  // The address is left empty, so the relay peer id is what names the path to take.
  auto pong = a.conn->Ping(b.pub, stun::AddrPort{}, "node-b", base::Duration::Seconds(3));
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_TRUE(WaitFor([&] { return b.conn->DiscoCapable(a.pub); }));

  for (int i = 0; i < 10; ++i) ASSERT_FALSE(a.Send("node-b", WGMessage(4, 96, static_cast<uint8_t>(i))));
  EXPECT_TRUE(WaitFor([&] { return b.Received("node-a") == 10; })) << b.Received("node-a");
}

TEST(RelaySessionLoopbackTest, FiveSecondTicketRenewsWithoutLoss) {
  PythonRelay relay;
  ASSERT_FALSE(relay.endpoint().empty()) << "the test relay did not start";
  Node a("node-a", relay.endpoint(), 5), b("node-b", relay.endpoint(), 5);
  ASSERT_TRUE(a.Ready() && b.Ready());
  // Both ways, across at least one renewal of each side.
  int sent = 0;
  auto until = std::chrono::steady_clock::now() + 5s;
  // Runs for at least 5 s and until both sides have asked for a second ticket. A 5 s ticket is due
  // for renewal after 3.5 s, so traffic crosses the switch. At 20 ms a round, the cap of 1000
  // gives up after 20 s or more.
  while (std::chrono::steady_clock::now() < until || a.issuer->Calls() < 2 || b.issuer->Calls() < 2) {
    ASSERT_FALSE(a.Send("node-b", WGMessage(4, 64, static_cast<uint8_t>(sent))));
    ASSERT_FALSE(b.Send("node-a", WGMessage(4, 64, static_cast<uint8_t>(sent))));
    ++sent;
    std::this_thread::sleep_for(20ms);
    ASSERT_LT(sent, 1000) << "no renewal came";
  }
  EXPECT_TRUE(WaitFor([&] { return b.Received("node-a") == size_t(sent) && a.Received("node-b") == size_t(sent); }))
      << "b got " << b.Received("node-a") << ", a got " << a.Received("node-b") << " of " << sent;
  EXPECT_GE(a.issuer->Calls(), 2);
  // A failed registration logs a line starting with "relay register", so a renewal that failed and
  // was then retried is caught here even if no packet was lost.
  for (auto& l : a.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("relay register"))) << l;
}

TEST(RelaySessionLoopbackTest, UncoveredPeerIsHeldThenFlushed) {
  PythonRelay relay;
  ASSERT_FALSE(relay.endpoint().empty()) << "the test relay did not start";
  Node b("node-b", relay.endpoint());
  Node a("node-a", relay.endpoint(), 3600, {"node-x"});
  // Node a has to probe node-x, the one peer its ticket covers. The default node-nobody would
  // start the re-registration that this test wants its own packets to cause.
  ASSERT_TRUE(a.Ready("node-x") && b.Ready());
  // The ticket names node-x only; the next one will name node-b too.
  a.issuer->Set(3600, {"node-x", "node-b"});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(a.Send("node-b", WGMessage(4, 64, static_cast<uint8_t>(i))));
  EXPECT_TRUE(WaitFor([&] { return b.Received("node-a") == 3; })) << b.Received("node-a");
  // One ticket for the start and one for all three packets: the later two join the first in the
  // queue and ask for nothing more.
  EXPECT_EQ(a.issuer->Calls(), 2);
  EXPECT_THAT(a.Lines(), Contains("relay: ticket does not cover peer node-b (it joined after our registration); "
                                  "re-registering"));
  auto reach = a.session->Probe("node-b", base::Duration::Seconds(3));
  EXPECT_TRUE(reach.available) << reach.err.message();
}

TEST(RelaySessionLoopbackTest, MappingChangeIsNoticedAndReRegistered) {
  PythonRelay relay;
  ASSERT_FALSE(relay.endpoint().empty()) << "the test relay did not start";
  Node b("node-b", relay.endpoint());
  Node a("node-a", relay.endpoint(), 3600, {}, base::Duration::Milliseconds(200));
  ASSERT_TRUE(a.Ready() && b.Ready());
  // The first answer sets the mapping that later ones are compared with, so the port must not
  // change before it. With a check every 200 ms, 500 ms leaves room for two.
  std::this_thread::sleep_for(500ms);  // the monitor has its first answer
  uint16_t before = a.pump->port();

  // The socket opens again on another port: the relay sees a new source.
  a.pump->Stop();
  // make_unique builds the new pump before the assignment destroys the old one, so the old one has
  // to be stopped by hand first or both would be at work on the same conn.
  a.pump = std::make_unique<Pump>(a.conn);
  ASSERT_NE(a.pump->port(), before);
  ASSERT_TRUE(WaitFor([&] { return a.mapping_changes.load() == 1; }, 5000ms));
  EXPECT_EQ(a.issuer->Calls(), 2);
  EXPECT_THAT(a.Lines(), Contains("relay: NAT mapping changed 127.0.0.1:" + std::to_string(before) + " -> 127.0.0.1:" +
                                  std::to_string(a.pump->port()) + "; re-registering"));
  // Reached at the new port.
  ASSERT_FALSE(b.Send("node-a", WGMessage(4, 64, 1)));
  EXPECT_TRUE(WaitFor([&] { return a.Received("node-b") == 1; }));
  // Time for two more checks at 200 ms, so that a change reported over and over would show as a
  // second notice.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.mapping_changes.load(), 1);
}

}  // namespace
}  // namespace cwent::overlaysock
