// Two engines over real overlay sockets on loopback: the shared socket is
// the device's transport, survives the device's close and carries the next
// device's tunnel.

#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.h"
#include "engine/fakes_for_test.h"
#include "overlaysock/overlaysock.h"
#include "platform/udp.h"

namespace cwent::engine {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds bound = 5s) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

uint16_t freePort() {
  auto s = platform::OpenUdp4(0);
  EXPECT_TRUE(s.ok());
  return s.ok() ? (*s)->LocalPort() : 0;
}

// An IPv4/UDP packet from 10.9.0.<src> to 10.9.0.<dst>.
std::vector<uint8_t> packet(uint8_t src, uint8_t dst) {
  std::vector<uint8_t> p(60, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = 0;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t addrs[] = {10, 9, 0, src, 10, 9, 0, dst};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  return p;
}

struct node {
  node(const std::filesystem::path& dir, const std::string& name, uint8_t last)
      : last(last), conn(overlaysock::New(nullptr)), port(freePort()) {
    opt.Interface = name;
    opt.ListenPort = port;
    opt.StateDir = (dir / name).string();
    opt.Logger = std::make_shared<base::Logger>("", sink);
    opt.NewTUN = [this](const std::string&, int) -> base::Result<std::unique_ptr<platform::Tun>> {
      auto t = std::make_unique<tunmux::FakeTun>();
      tun = t.get();
      return std::unique_ptr<platform::Tun>(std::move(t));
    };
    opt.NewBind = [c = conn] { return std::shared_ptr<platform::Bind>(c); };
    opt.ConfigureIP = [](const std::string&, const std::string&, int) { return base::Error(); };
    opt.Route = [](const std::string&, const std::string&) { return base::Error(); };
    opt.Unroute = opt.Route;
    engine = New(opt);
  }
  ~node() { engine->Close(); }
  std::string address() const { return "10.9.0." + std::to_string(last); }
  void configure() {
    auto pub = engine->Configure(address());
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    this->pub = *pub;
  }

  uint8_t last;
  std::shared_ptr<overlaysock::Conn> conn;
  uint16_t port;
  Options opt;
  std::shared_ptr<memorySink> sink = std::make_shared<memorySink>();
  tunmux::FakeTun* tun = nullptr;
  std::shared_ptr<Engine> engine;
  std::string pub;
};

dataplane::PeerConfig peerOf(const node& n, const std::string& endpoint) {
  dataplane::PeerConfig p;
  p.PublicKey = n.pub;
  p.Address = n.address();
  p.Endpoint = endpoint;
  p.PeerID = "n" + std::to_string(n.last);
  return p;
}

class EngineOverConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("engine-conn-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(EngineOverConnTest, TunnelComesUpAndSurvivesADeviceRecreation) {
  node a(dir_, "cwa", 1), b(dir_, "cwb", 2);
  a.configure();
  b.configure();
  // The socket was opened on the configured port, never on a random one.
  EXPECT_EQ(a.conn->LocalPort(), a.port);
  EXPECT_EQ(b.conn->LocalPort(), b.port);

  std::string a_at = "127.0.0.1:" + std::to_string(a.port);
  std::string b_at = "127.0.0.1:" + std::to_string(b.port);
  ASSERT_FALSE(a.engine->ReconcilePeers({peerOf(b, b_at)}));
  ASSERT_FALSE(b.engine->ReconcilePeers({peerOf(a, "")}));

  a.tun->Feed(packet(1, 2));
  ASSERT_TRUE(waitFor([&] { return b.tun->Written().size() >= 1; }));
  // B learned where A is from the handshake.
  EXPECT_EQ(*b.engine->PeerEndpoint(a.pub), a_at);

  // A's device goes and comes back over the same socket.
  ASSERT_FALSE(a.engine->Close());
  EXPECT_EQ(a.conn->LocalPort(), 0);
  a.configure();
  EXPECT_EQ(a.conn->LocalPort(), a.port);
  ASSERT_FALSE(a.engine->ReconcilePeers({peerOf(b, b_at)}));
  size_t before = b.tun->Written().size();
  a.tun->Feed(packet(1, 2));
  // A new initiation within 20 ms of the first is dropped by B's flood limit;
  // A's retry comes after the 5 s rekey time-out (plus jitter), so the bound
  // covers one retry.
  EXPECT_TRUE(waitFor([&] { return b.tun->Written().size() > before; }, 15s));
}

}  // namespace
}  // namespace cwent::engine
