// Two real TUN devices in a private network namespace under one Mux: what
// the kernel routes into one network's adapter never leaves through the
// other network, and what comes out of the tunnel reaches only the adapter of
// the network that owns it.

#if defined(__linux__)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ipv4.h"
#include "crypto/crypto.h"
#include "platform/linux/private_netns_for_test.h"
#include "platform/wgdev.h"
#include "tunmux/fake_tun_for_test.h"
#include "tunmux/mux.h"
#include "wireguard/device.h"
#include "wireguard/uapi.h"

namespace cwent::tunmux {
namespace {

constexpr size_t kOff = 16;

using platform::linux_test::CanCreateTun;
using platform::linux_test::InPrivateNetns;

// Gives `name` the address addr/bits and brings it up.
void ConfigureUp(const std::string& name, const char* addr, const char* mask) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sin->sin_addr);
  ASSERT_EQ(ioctl(s, SIOCSIFADDR, &ifr), 0) << strerror(errno);
  inet_pton(AF_INET, mask, &sin->sin_addr);
  ASSERT_EQ(ioctl(s, SIOCSIFNETMASK, &ifr), 0) << strerror(errno);
  ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0) << strerror(errno);
  close(s);
}

uint16_t IpChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet src:7777 -> dst:dport, framed with kOff bytes of room
// (the UDP checksum is left 0, which IPv4 allows).
Pkt FramedUdp(const char* src, const char* dst, uint16_t dport, const std::string& payload) {
  Pkt p(kOff + 28 + payload.size());
  uint8_t* ip = p.data() + kOff;
  size_t len = 28 + payload.size();
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>(len >> 8);
  ip[3] = static_cast<uint8_t>(len);
  ip[8] = 64;
  ip[9] = 17;
  inet_pton(AF_INET, src, ip + 12);
  inet_pton(AF_INET, dst, ip + 16);
  uint16_t c = IpChecksum(ip, 20);
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  ip[20] = 7777 >> 8;
  ip[21] = 7777 & 0xff;
  ip[22] = static_cast<uint8_t>(dport >> 8);
  ip[23] = static_cast<uint8_t>(dport);
  ip[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  ip[25] = static_cast<uint8_t>(8 + payload.size());
  memcpy(ip + 28, payload.data(), payload.size());
  return p;
}

// A UDP socket bound to addr (port 0: any), with a receive time-out.
int BoundSocket(const char* addr, uint16_t port, int timeout_ms) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(s);
    return -1;
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

bool SendTo(int s, const char* dst, uint16_t port, const std::string& msg) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, dst, &sa.sin_addr);
  return sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) ==
         static_cast<ssize_t>(msg.size());
}

// Network a on cwmux0 (10.1.0.1/16) and network b on cwmux1 (10.2.0.1/16).
void AttachTwoAdapters(Mux& mux) {
  auto ta = platform::CreateTUN("cwmux0", 1420);
  ASSERT_TRUE(ta.ok()) << ta.error().message();
  auto tb = platform::CreateTUN("cwmux1", 1420);
  ASSERT_TRUE(tb.ok()) << tb.error().message();
  ConfigureUp("cwmux0", "10.1.0.1", "255.255.0.0");
  ConfigureUp("cwmux1", "10.2.0.1", "255.255.0.0");
  ASSERT_FALSE(mux.Add("a", std::shared_ptr<platform::Tun>(std::move(*ta)), "10.1.0.1/16"));
  ASSERT_FALSE(mux.Add("b", std::shared_ptr<platform::Tun>(std::move(*tb)), "10.2.0.1/16"));
}

struct Seen {
  std::string src, dst, payload;
};

TEST(MuxOverLinuxTun, NetworksStayOnTheirOwnAdapters) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    Mux mux("cwmux0", 1420);
    AttachTwoAdapters(mux);
    if (::testing::Test::HasFatalFailure()) return;

    // Outbound. The kernel sends a datagram from a's address to b's prefix
    // out of b's adapter; the multiplexer must not let it into the tunnel.
    // b's own marker datagram follows it through the same adapter.
    int from_a = BoundSocket("10.1.0.1", 0, 1000);
    int from_b = BoundSocket("10.2.0.1", 0, 1000);
    ASSERT_GE(from_a, 0);
    ASSERT_GE(from_b, 0);
    ASSERT_TRUE(SendTo(from_a, "10.2.0.7", 9, "leak-a-to-b"));
    ASSERT_TRUE(SendTo(from_b, "10.2.0.7", 9, "b-marker"));
    ASSERT_TRUE(SendTo(from_a, "10.1.0.7", 9, "a-marker"));
    auto read = std::async(std::launch::async, [&] {
      std::vector<Seen> seen;
      std::vector<Pkt> storage(Mux::kBatchSize, Pkt(2048));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<int> sizes(Mux::kBatchSize);
      while (seen.size() < 2) {
        base::Result<int> n = mux.Read(bufs, sizes, kOff);
        if (!n.ok()) break;
        for (int i = 0; i < *n; ++i) {
          const uint8_t* p = storage[i].data() + kOff;
          // Only IPv4 comes through: the kernel's own IPv6 chatter on the
          // new devices is dropped.
          EXPECT_EQ(p[0] >> 4, 4);
          if (sizes[i] < 28 || p[9] != 17) continue;
          auto addr = [&](size_t at) {
            return base::IPv4Addr::FromOctets(p[at], p[at + 1], p[at + 2], p[at + 3]).String();
          };
          seen.push_back({addr(12), addr(16), std::string(reinterpret_cast<const char*>(p + 28), sizes[i] - 28)});
        }
      }
      return seen;
    });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      mux.Close();
      FAIL() << "the datagrams did not come out of the multiplexer";
    }
    std::vector<Seen> seen = read.get();
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
      EXPECT_NE(s.payload, "leak-a-to-b");
      if (s.payload == "b-marker") {
        EXPECT_EQ(s.src, "10.2.0.1");
        EXPECT_EQ(s.dst, "10.2.0.7");
      } else {
        EXPECT_EQ(s.payload, "a-marker");
        EXPECT_EQ(s.src, "10.1.0.1");
        EXPECT_EQ(s.dst, "10.1.0.7");
      }
    }

    // Inbound. One batch from the tunnel: a packet from a's peer addressed to
    // b's address, then b's own packet; only the latter reaches b's socket.
    int at_b = BoundSocket("10.2.0.1", 5555, 1000);
    int at_a = BoundSocket("10.1.0.1", 5556, 1000);
    ASSERT_GE(at_b, 0);
    ASSERT_GE(at_a, 0);
    std::vector<Pkt> in{
        FramedUdp("10.1.0.9", "10.2.0.1", 5555, "leak-a-to-b"), FramedUdp("10.2.0.9", "10.2.0.1", 5555, "for-b"),
        FramedUdp("10.1.0.9", "10.1.0.1", 5556, "for-a"), FramedUdp("10.2.0.9", "10.1.0.1", 5556, "leak-b-to-a")};
    std::vector<std::span<uint8_t>> bufs(in.begin(), in.end());
    base::Result<int> w = mux.Write(bufs, kOff);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(*w, 4);
    auto recv_from = [](int s, std::string* src) {
      char buf[64];
      sockaddr_in sa{};
      socklen_t len = sizeof(sa);
      ssize_t r = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (r < 0) return std::string();
      char text[INET_ADDRSTRLEN];
      *src = inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
      return std::string(buf, static_cast<size_t>(r));
    };
    std::string src;
    EXPECT_EQ(recv_from(at_b, &src), "for-b");
    EXPECT_EQ(src, "10.2.0.9");
    EXPECT_EQ(recv_from(at_a, &src), "for-a");
    EXPECT_EQ(src, "10.1.0.9");
    // Nothing else arrives: the leaks were dropped, not delayed.
    timeval tv{0, 200 * 1000};
    setsockopt(at_a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(at_b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(recv_from(at_b, &src), "");
    EXPECT_EQ(recv_from(at_a, &src), "");

    // Removing b closes its device, which takes the interface away.
    EXPECT_FALSE(mux.Remove("b"));
    EXPECT_EQ(if_nametoindex("cwmux1"), 0u);
    EXPECT_NE(if_nametoindex("cwmux0"), 0u);
    EXPECT_FALSE(mux.Close());
    for (int s : {from_a, from_b, at_a, at_b}) close(s);
  });
}

// Brings the loopback interface of the current namespace up.
void LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0) << strerror(errno);
  close(s);
}

wireguard::Key TestKey(uint8_t seed) {
  wireguard::Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(seed * 29 + i);
  crypto::X25519Clamp(k);
  return k;
}

// The WireGuard device over the multiplexer, with a peer device over
// loopback: traffic of network a crosses the tunnel both ways, and what the
// peer sends from a's address into b's network never reaches b's adapter.
TEST(MuxOverLinuxTun, ServesTheWireGuardDevice) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    LoopbackUp();
    auto owned = std::make_unique<Mux>("cwmux0", 1420);
    AttachTwoAdapters(*owned);
    if (::testing::Test::HasFatalFailure()) return;

    const wireguard::Key kx = TestKey(1), ky = TestKey(2);
    std::unique_ptr<wireguard::Device> x = wireguard::Device::New(std::move(owned), platform::NewStdBind(), {});
    auto peer_tun = std::make_unique<FakeTun>();
    FakeTun& y_os = *peer_tun;
    std::unique_ptr<wireguard::Device> y = wireguard::Device::New(std::move(peer_tun), platform::NewStdBind(), {});
    using wireguard::HexKey;
    ASSERT_FALSE(x->IpcSet("private_key=" + HexKey(kx) +
                           "\nlisten_port=51931\npublic_key=" + HexKey(crypto::X25519PublicKey(ky)) +
                           "\nendpoint=127.0.0.1:51932\nallowed_ip=10.1.0.2/32\n"));
    ASSERT_FALSE(y->IpcSet("private_key=" + HexKey(ky) +
                           "\nlisten_port=51932\npublic_key=" + HexKey(crypto::X25519PublicKey(kx)) +
                           "\nendpoint=127.0.0.1:51931\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n"));
    ASSERT_FALSE(x->Up());
    ASSERT_FALSE(y->Up());

    // Out of network a's adapter, through the tunnel, to the peer.
    int from_a = BoundSocket("10.1.0.1", 5556, 1000);
    int at_b = BoundSocket("10.2.0.1", 5555, 1000);
    ASSERT_GE(from_a, 0);
    ASSERT_GE(at_b, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(SendTo(from_a, "10.1.0.2", 9, "hello"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const Pkt& p : y_os.Written()) {
        if (p.size() == 33 && p[9] == 17 && memcmp(p.data() + 28, "hello", 5) == 0) {
          EXPECT_EQ(base::IPv4Addr::FromOctets(p[12], p[13], p[14], p[15]).String(), "10.1.0.1");
          arrived = true;
        }
      }
    }
    ASSERT_TRUE(arrived) << "the datagram did not reach the peer";

    // Back from the peer: the leak into b first, then a's answer.
    auto strip = [](Pkt framed) { return Pkt(framed.begin() + kOff, framed.end()); };
    y_os.Feed(strip(FramedUdp("10.1.0.2", "10.2.0.1", 5555, "leak")));
    y_os.Feed(strip(FramedUdp("10.1.0.2", "10.1.0.1", 5556, "reply")));
    char buf[64];
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ssize_t r = recvfrom(from_a, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    ASSERT_GT(r, 0) << "no answer through the tunnel: " << strerror(errno);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "reply");
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text)), "10.1.0.2");
    EXPECT_LT(recv(at_b, buf, sizeof(buf), MSG_DONTWAIT), 0) << "the packet into b was delivered";

    // Closing the device closes the multiplexer and both adapters.
    x->Close();
    y->Close();
    EXPECT_EQ(if_nametoindex("cwmux0"), 0u);
    EXPECT_EQ(if_nametoindex("cwmux1"), 0u);
    close(from_a);
    close(at_b);
  });
}

}  // namespace
}  // namespace cwent::tunmux

#endif  // __linux__
