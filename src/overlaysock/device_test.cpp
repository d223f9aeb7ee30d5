// Our WireGuard device over the overlay socket on loopback, and a binding
// against the Python test relay acting as a reflector.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/source_dir_for_test.h"
#include "netcheck/netcheck.h"
#include "overlaysock/overlaysock.h"
#include "overlaysock/test_util_for_test.h"
#include "wireguard/device.h"

namespace cwent::overlaysock {
namespace {

using namespace testing;

// Packets from the OS (in) and to the OS (out).
class QueueTun : public platform::Tun {
 public:
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return platform::kErrTunClosed;
    Bytes p = std::move(in_.front());
    in_.pop_front();
    std::memcpy(bufs[0].data() + offset, p.data(), p.size());
    sizes[0] = static_cast<int>(p.size());
    return 1;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lk(mu_);
    for (auto& b : bufs) out_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    return static_cast<int>(bufs.size());
  }
  size_t BatchSize() const override { return 1; }
  base::Result<int> MTU() const override { return 1420; }
  std::string Name() const override { return "qtun"; }
  platform::TunEvents& Events() override { return events_; }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  void Inject(Bytes p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  std::vector<Bytes> Out() {
    std::lock_guard lk(mu_);
    return {out_.begin(), out_.end()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_, out_;
  bool closed_ = false;
  platform::TunEvents events_;
};

Bytes IPv4Packet(uint8_t src_last, uint8_t dst_last, size_t payload, uint8_t mark) {
  Bytes p(20 + payload, mark);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  Bytes addrs = {10, 9, 0, src_last, 10, 9, 0, dst_last};
  std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
  return p;
}

std::string Hex(const crypto::Key32& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

struct Node {
  explicit Node(uint8_t last) : last(last), priv(crypto::X25519NewPrivateKey()), pub(crypto::X25519PublicKey(priv)) {
    conn = New(nullptr);
    auto t = std::make_unique<QueueTun>();
    tun = t.get();
    dev = wireguard::Device::New(std::move(t), DeviceBind(conn), wireguard::Logger{});
    EXPECT_FALSE(conn->SetPrivateKey(priv));
  }
  ~Node() { dev->Close(); }
  // Key, any port, up.
  void Start() {
    Configure("private_key=" + Hex(priv) + "\nlisten_port=0\n");
    ASSERT_FALSE(dev->Up());
  }
  void Configure(const std::string& text) { ASSERT_FALSE(dev->IpcSet(text)) << text; }
  bool Got(const Bytes& p) {
    auto out = tun->Out();
    return std::find(out.begin(), out.end(), p) != out.end();
  }

  uint8_t last;
  crypto::Key32 priv, pub;
  std::shared_ptr<Conn> conn;
  QueueTun* tun;
  std::unique_ptr<wireguard::Device> dev;
};

std::string PeerConf(const Node& peer, bool with_endpoint) {
  std::string s = "public_key=" + Hex(peer.pub) + "\nallowed_ip=10.9.0." + std::to_string(peer.last) + "/32\n";
  if (with_endpoint) s += "endpoint=127.0.0.1:" + std::to_string(peer.conn->LocalPort()) + "\n";
  return s;
}

TEST(DeviceOverConnTest, HandshakeDataAndDiscoShareTheSocket) {
  Node a(1), b(2);
  a.Start();
  b.Start();
  ASSERT_NE(a.conn->LocalPort(), 0);
  a.Configure(PeerConf(b, true));
  b.Configure(PeerConf(a, false));

  Bytes ab = IPv4Packet(1, 2, 200, 0x11);
  a.tun->Inject(ab);
  ASSERT_TRUE(WaitFor([&] { return b.Got(ab); }));
  Bytes ba = IPv4Packet(2, 1, 1300, 0x22);
  b.tun->Inject(ba);
  ASSERT_TRUE(WaitFor([&] { return a.Got(ba); }));
  for (int i = 0; i < 300; ++i) a.tun->Inject(IPv4Packet(1, 2, 100 + i, static_cast<uint8_t>(i)));
  EXPECT_TRUE(WaitFor([&] { return b.tun->Out().size() >= 250; }));  // a few may drop under load
  auto conf = b.dev->IpcGet();
  ASSERT_TRUE(conf.ok());
  EXPECT_NE(conf->find("endpoint=127.0.0.1:" + std::to_string(a.conn->LocalPort())), std::string::npos);

  // Disco on the same socket, beside the tunnel.
  a.conn->TrustPeer(b.pub);
  b.conn->TrustPeer(a.pub);
  // Generously: under wine on a busy machine the answer once took past 2 s.
  auto pong = a.conn->Ping(b.pub, Loopback(b.conn->LocalPort()), "", Duration::Seconds(15));
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong->pong.Observed, Loopback(a.conn->LocalPort()));
  EXPECT_TRUE(b.conn->DiscoCapable(a.pub));

  // A new listen port reopens the socket; the tunnel keeps working. A packet
  // of the burst that B takes in after it is told A's new port would roam it
  // back to the old one: A first sends and B takes in all it will of it.
  auto counter = [](Node& n, const std::string& name) {
    auto c = n.dev->IpcGet();
    size_t at = c.ok() ? c->find(name + "=") : std::string::npos;
    return at == std::string::npos ? std::string() : c->substr(at, c->find('\n', at) - at);
  };
  auto moved = [&] { return counter(a, "tx_bytes") + " " + counter(b, "rx_bytes"); };
  // Bounded: without persistent keepalives the counters stop within a second.
  std::string last = moved();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string now = moved();
    if (now == last) break;
    last = now;
  }
  uint16_t free_port;
  {
    auto probe = platform::OpenUdp4(0);
    ASSERT_TRUE(probe.ok());
    free_port = (*probe)->LocalPort();
  }
  uint16_t old_port = a.conn->LocalPort();
  a.Configure("listen_port=" + std::to_string(free_port) + "\n");
  EXPECT_EQ(a.conn->LocalPort(), free_port);
  EXPECT_NE(a.conn->LocalPort(), old_port);
  b.Configure(PeerConf(a, true));
  Bytes again = IPv4Packet(2, 1, 64, 0x33);
  b.tun->Inject(again);
  EXPECT_TRUE(WaitFor([&] { return a.Got(again); }));
}

TEST(DeviceOverConnTest, EarlyInitiationIsReplayedOnceThePeerIsSet) {
  Node a(1), b(2);
  a.Start();
  b.Start();
  a.Configure(PeerConf(b, true));

  // B does not know A yet: A's initiation goes unanswered.
  Bytes ab = IPv4Packet(1, 2, 100, 0x44);
  a.tun->Inject(ab);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(b.tun->Out().empty());

  // Once B knows A, the remembered initiation completes the handshake well
  // before A's own retry (5 s).
  auto start = base::Monotonic::Now();
  b.Configure(PeerConf(a, false));
  b.conn->ReplayInitiations();
  Bytes ba = IPv4Packet(2, 1, 100, 0x55);
  ASSERT_TRUE(WaitFor([&] {
    auto conf = b.dev->IpcGet();
    return conf.ok() && conf->find("endpoint=127.0.0.1:") != std::string::npos;
  }));
  b.tun->Inject(ba);
  ASSERT_TRUE(WaitFor([&] { return a.Got(ba); }, 5000ms));
  EXPECT_LT(base::Monotonic::Now().Since(start), Duration::Seconds(5));
}

// ---- Against the Python test relay as a reflector ----

using base::testing::SourceDir;

// relay_server.py without a ticket secret: it answers bindings only.
class Reflector {
 public:
  explicit Reflector(std::string listen = "127.0.0.1:0") {
    dir_ = ::testing::TempDir() + "/cwent_reflector_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
    std::string out = dir_ + "/out";
    std::string script = SourceDir() + "/tests/fixtures/relay/relay_server.py";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, script, out, listen] {
      base::ProcessOptions opts;
      opts.argv = {"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" --listen \"$2\" --quiet > \"$1\"", script, out,
                   listen};
      opts.env = {{"CWENT_RELAY_TICKET_SECRET", ""}};
      opts.ctx = ctx;
      (void)base::Run(opts);
    });
    for (int i = 0; i < 400 && addr_.port == 0; ++i) {
      auto text = base::ReadFileNoFollow(out);
      if (text.ok() && text->rfind("listening ", 0) == 0 && text->find('\n') != std::string::npos) {
        addr_ = AP(text->substr(10, text->find('\n') - 10));
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  ~Reflector() {
    cancel_();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  stun::AddrPort addr() const { return addr_; }

 private:
  std::string dir_;
  stun::AddrPort addr_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(BindingTest, AgainstThePythonReflector) {
  Reflector r;
  ASSERT_NE(r.addr().port, 0) << "the test relay did not start";
  auto conn = New(nullptr);
  Pump pump(conn);
  auto got = conn->Binding(r.addr(), Duration::Seconds(3));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, pump.addr());
  // The same through an IPv4-mapped form of the reflector's address.
  stun::AddrPort mapped{stun::IPAddr::V6(r.addr().ip.As16()), r.addr().port};
  auto again = conn->Binding(mapped, Duration::Seconds(3));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, pump.addr());
  EXPECT_TRUE(pump.Got().empty());  // the answers never reached the device
}

// The net check over the socket itself, against reflectors on two loopback
// addresses: both see the same mapping, so the mapping is endpoint
// independent, and the candidates list it before the interface address.
TEST(BindingTest, NetCheckOverTheSocket) {
  Reflector r2("127.0.0.2:0"), r3("127.0.0.3:0");
  ASSERT_NE(r2.addr().port, 0) << "the test relay did not start";
  ASSERT_NE(r3.addr().port, 0) << "the test relay did not start";
  auto conn = New(nullptr);
  Pump pump(conn);
  netcheck::Options opts;
  opts.Reflectors = {r2.addr().String(), r3.addr().String()};
  opts.Timeout = Duration::Seconds(3);
  opts.Interfaces = [] {
    return base::Result<std::vector<netcheck::Iface>>(std::vector<netcheck::Iface>{
        {"lan0", true, false, {*base::IPv4Prefix::Parse("192.168.7.2/24")}},
        {"lo", true, true, {*base::IPv4Prefix::Parse("127.0.0.1/8")}},
    });
  };
  auto report = netcheck::Run(*conn, opts);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->NAT, "eim");
  EXPECT_EQ(report->Port, conn->LocalPort());
  std::string port = std::to_string(conn->LocalPort());
  ASSERT_EQ(report->Candidates.size(), 2u);
  EXPECT_EQ(report->Candidates[0].addr, "127.0.0.1:" + port);
  EXPECT_EQ(report->Candidates[0].kind, "reflexive");
  EXPECT_EQ(report->Candidates[1].addr, "192.168.7.2:" + port);
  EXPECT_EQ(report->Candidates[1].kind, "local");
  ASSERT_EQ(report->Reflexive.size(), 2u);
  for (const auto& o : report->Reflexive) EXPECT_EQ(o.Mapped, "127.0.0.1:" + port) << o.Reflector;
  EXPECT_TRUE(pump.Got().empty());  // the answers never reached the device
}

}  // namespace
}  // namespace cwent::overlaysock
