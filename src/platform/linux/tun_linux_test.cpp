#include <arpa/inet.h>
#include <fcntl.h>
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
#include <string>
#include <thread>
#include <vector>

#include "platform/wgdev.h"
#include "platform/linux/private_netns_for_test.h"

namespace cwent::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using linux_test::CanCreateTun;
using linux_test::InPrivateNetns;

// Brings `name` up with 10.77.0.1/24.
void ConfigureUp(const std::string& name) {
  // The socket is only a handle for the interface ioctls; nothing is sent on it.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  ifreq ifr{};
  // ifr starts zeroed and one byte is held back, so the name stays null-terminated.
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.0.1", &sin->sin_addr);
  ASSERT_EQ(ioctl(s, SIOCSIFADDR, &ifr), 0) << strerror(errno);
  // The netmask shares a union with the address in ifreq, so the pointer and family set above
  // still serve.
  inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
  ASSERT_EQ(ioctl(s, SIOCSIFNETMASK, &ifr), 0) << strerror(errno);
  // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and IFF_UP is
  // added to them. The flags overlay the address in the union, which is no longer needed here.
  ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0) << strerror(errno);
  close(s);
}

// Internet checksum over big-endian 16-bit words; an odd last byte counts as the high half of a
// word. Over a header whose checksum field is zero it gives the value to store, and over data that
// already holds its correct checksum it gives 0, which is how the tests verify one.
uint16_t IpChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The UDP checksum of an IPv4/UDP packet is right (or absent).
bool UdpChecksumHolds(const uint8_t* p, size_t len) {
  // Over IPv4 a zero field means that the sender computed no UDP checksum.
  if (p[26] == 0 && p[27] == 0) return true;
  size_t udp_len = len - 20;
  // The UDP checksum also covers a pseudo-header: both addresses, a zero byte, protocol 17 and the
  // UDP length. It goes in front of the datagram and both are summed together. The offsets hold
  // for a 20-byte IPv4 header only.
  std::vector<uint8_t> pseudo(p + 12, p + 20);
  pseudo.insert(pseudo.end(), {0, 17, static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len)});
  pseudo.insert(pseudo.end(), p + 20, p + len);
  return IpChecksum(pseudo.data(), pseudo.size()) == 0;
}

// An IPv4/UDP packet 10.77.0.2:7777 -> 10.77.0.1:dport (UDP checksum left 0).
std::vector<uint8_t> UdpPacket(uint16_t dport, const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size());
  // Version 4 with a header of five 32-bit words: UDP starts at offset 20 and the payload at 28.
  // Fields not set below keep the vector's zeros.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  uint8_t src[4] = {10, 77, 0, 2}, dst[4] = {10, 77, 0, 1};
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  // Runs after the other header fields are set and while the checksum field is still zero, since
  // both enter the sum.
  uint16_t c = IpChecksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[20] = 7777 >> 8;
  p[21] = 7777 & 0xff;
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  uint16_t ulen = static_cast<uint16_t>(8 + payload.size());
  p[24] = static_cast<uint8_t>(ulen >> 8);
  p[25] = static_cast<uint8_t>(ulen);
  memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// No privileges or namespace are asked for, since every name here has to be refused. The 16-letter
// name is one too long: IFNAMSIZ is 16 and counts the terminating null.
TEST(LinuxTun, RejectsInvalidNames) {
  for (const char* name : {"", ".", "..", "a/b", "a b", "abcdefghijklmnop", "tun\n"}) {
    auto t = CreateTUN(name, 1420);
    EXPECT_FALSE(t.ok()) << name;
  }
}

TEST(LinuxTun, CreateReportsNameMTUAndUp) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto t = CreateTUN("cwtun0", 1420);
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto& tun = **t;
    EXPECT_EQ(tun.Name(), "cwtun0");
    auto mtu = tun.MTU();
    ASSERT_TRUE(mtu.ok()) << mtu.error().message();
    EXPECT_EQ(*mtu, 1420);
    EXPECT_GE(tun.BatchSize(), 1u);
    // kUp is expected as the first event although the test has not called ConfigureUp.
    EXPECT_EQ(tun.Events().Next(), TunEvent::kUp);
    EXPECT_NE(if_nametoindex("cwtun0"), 0u);

    // MTU answers from the TUN's own namespace, whichever thread asks.
    auto from_other = std::async(std::launch::async, [&] { return tun.MTU(); }).get();
    ASSERT_TRUE(from_other.ok());
    EXPECT_EQ(*from_other, 1420);

    tun.Close();
    // Once closed, the event stream ends with nullopt instead of waiting for another event.
    EXPECT_EQ(tun.Events().Next(), std::nullopt);
    EXPECT_EQ(if_nametoindex("cwtun0"), 0u) << "closing the descriptor removes the interface";
  });
}

TEST(LinuxTun, ReadBatchesAndWriteDelivers) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto t = CreateTUN("cwtun1", 1420);
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto& tun = **t;
    ConfigureUp("cwtun1");

    // Outbound: datagrams to 10.77.0.2 leave through the TUN as IPv4 packets.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
    // The port is left 0, so the kernel picks a free one. getsockname reads it back into local,
    // and the inbound packets below are addressed to it. The bind needs the address that
    // ConfigureUp assigned.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    socklen_t len = sizeof(local);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    inet_pton(AF_INET, "10.77.0.2", &peer.sin_addr);
    constexpr int kCount = 5;
    // All five datagrams are sent before the first Read, so they are already queued and can come
    // back as one batch.
    for (int i = 0; i < kCount; ++i) {
      std::string msg = "packet-" + std::to_string(i);
      ASSERT_EQ(sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)),
                static_cast<ssize_t>(msg.size()));
    }
    // Packets start kOffset bytes into each buffer, which leaves the device room in front for a
    // header of its own. The sizes count the packet alone, without that room.
    constexpr size_t kOffset = 16;
    std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<int> sizes(8);
    std::vector<std::string> seen;
    int first_batch = 0;
    // One Read may return fewer than five packets, or foreign ones among them, so reading goes on
    // until five UDP payloads are collected.
    while (seen.size() < kCount) {
      auto n = tun.Read(bufs, sizes, kOffset);
      ASSERT_TRUE(n.ok()) << n.error().message();
      // Keeps the size of the first batch only, including packets that the filter below skips.
      if (first_batch == 0) first_batch = *n;
      for (int i = 0; i < *n; ++i) {
        const uint8_t* p = bufs[i].data() + kOffset;
        // 28 bytes is an IPv4 header plus a UDP header. The size is tested first, so the bytes
        // read after it belong to the packet.
        if (sizes[i] < 28 || (p[0] >> 4) != 4 || p[9] != 17) continue;  // e.g. IPv6 neighbour traffic
        // Checksums arrive complete, even where the kernel left them to us.
        EXPECT_EQ(IpChecksum(p, 20), 0) << "IPv4 header checksum";
        EXPECT_TRUE(UdpChecksumHolds(p, static_cast<size_t>(sizes[i])));
        seen.emplace_back(reinterpret_cast<const char*>(p + 28), sizes[i] - 28);
      }
    }
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[i], "packet-" + std::to_string(i));
    EXPECT_GE(first_batch, 2) << "packets queued before the read should come in one batch";

    // Inbound: packets written to the TUN reach the local socket.
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 3; ++i) {
      auto pkt = UdpPacket(ntohs(local.sin_port), "in-" + std::to_string(i));
      // The room is filled with 0xee rather than zeros, so a header the device failed to write
      // there would not pass for an all-zero one.
      std::vector<uint8_t> framed(kOffset, 0xee);
      framed.insert(framed.end(), pkt.begin(), pkt.end());
      out.push_back(std::move(framed));
    }
    std::vector<std::span<uint8_t>> wbufs(out.begin(), out.end());
    auto w = tun.Write(wbufs, kOffset);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(*w, 3);
    // With a two-second limit a lost packet makes recv return -1 and fails the test instead of
    // hanging it. The limit holds for the later receives on this socket too.
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    for (int i = 0; i < 3; ++i) {
      char buf[64];
      ssize_t r = recv(s, buf, sizeof(buf), 0);
      ASSERT_GT(r, 0) << strerror(errno);
      EXPECT_EQ(std::string(buf, r), "in-" + std::to_string(i));
    }
    // With no room before the packet for the device's own header.
    auto bare = UdpPacket(ntohs(local.sin_port), "in-bare");
    std::span<uint8_t> bare_buf(bare);
    auto wb = tun.Write(std::span<std::span<uint8_t>>(&bare_buf, 1), 0);
    ASSERT_TRUE(wb.ok()) << wb.error().message();
    EXPECT_EQ(*wb, 1);
    {
      char buf[64];
      ssize_t r = recv(s, buf, sizeof(buf), 0);
      ASSERT_GT(r, 0) << strerror(errno);
      EXPECT_EQ(std::string(buf, r), "in-bare");
    }

    // A packet the kernel refuses (no IP version) fails the call but does not
    // hold back the rest of the batch.
    std::vector<std::vector<uint8_t>> mixed;
    for (const char* what : {"good-a", "", "good-b"}) {
      std::vector<uint8_t> framed(kOffset, 0);
      // The empty string marks the bad packet: 40 zero bytes, whose version nibble is 0. It sits
      // between the good ones, so good-b arrives only if the device carries on after the refusal.
      if (*what) {
        auto pkt = UdpPacket(ntohs(local.sin_port), what);
        framed.insert(framed.end(), pkt.begin(), pkt.end());
      } else {
        framed.resize(kOffset + 40, 0);
      }
      mixed.push_back(std::move(framed));
    }
    std::vector<std::span<uint8_t>> mbufs(mixed.begin(), mixed.end());
    EXPECT_FALSE(tun.Write(mbufs, kOffset).ok());
    for (const char* want : {"good-a", "good-b"}) {
      char buf[64];
      ssize_t r = recv(s, buf, sizeof(buf), 0);
      ASSERT_GT(r, 0) << strerror(errno);
      EXPECT_EQ(std::string(buf, r), want);
    }
    close(s);
  });
}

// Large reads: nothing queued answers at once when not waiting; a plain
// packet is one packet to cut, and cutting completes the checksum the kernel
// left to us and refuses what is not there or does not fit.
TEST(LinuxTun, LargeReadsHandOutPacketsToCut) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto t = CreateTUN("cwtun3", 1420);
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto& tun = **t;
    // A size of 0 means that large reads are not available; otherwise it is the buffer size
    // ReadLarge is given.
    if (tun.LargeReadSize() == 0) GTEST_SKIP() << "kernel without TUN offloads";
    std::vector<uint8_t> buf(tun.LargeReadSize());
    // Passing false asks for no waiting. This comes before ConfigureUp, because an interface that
    // is up may already carry the kernel's own neighbour traffic and the count would not be 0.
    auto none = tun.ReadLarge(buf, false);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_EQ(none->packets, 0u);

    ConfigureUp("cwtun3");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    inet_pton(AF_INET, "10.77.0.2", &peer.sin_addr);
    std::string msg(300, 'x');
    ASSERT_EQ(sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)),
              static_cast<ssize_t>(msg.size()));
    close(s);
    for (;;) {
      auto r = tun.ReadLarge(buf, true);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->packets, 1u);
      // ip_offset says where the IP packet starts in buf, while len counts from the start of buf,
      // so CutLarge gets everything from there.
      const uint8_t* ip = buf.data() + r->ip_offset;
      if ((ip[0] >> 4) != 4 || ip[9] != 17) continue;  // e.g. IPv6 neighbour traffic
      std::span<const uint8_t> got(buf.data(), r->len);
      std::vector<uint8_t> pkt(2048);
      size_t len = tun.CutLarge(got, 0, pkt);
      // 28 header bytes and 300 of payload make 328.
      ASSERT_EQ(len, 28 + msg.size());
      // A plain packet yields piece 0 only, so index 1 gives 0, and so does room for 327 bytes.
      // The checks below still read pkt, so the refused calls must not spoil it.
      EXPECT_EQ(tun.CutLarge(got, 1, pkt), 0u);
      EXPECT_EQ(tun.CutLarge(got, 0, std::span(pkt).first(len - 1)), 0u);
      EXPECT_EQ(IpChecksum(pkt.data(), 20), 0);
      EXPECT_TRUE(UdpChecksumHolds(pkt.data(), len));
      EXPECT_EQ(std::string(pkt.begin() + 28, pkt.begin() + static_cast<std::ptrdiff_t>(len)), msg);
      break;
    }
  });
}

TEST(LinuxTun, CloseWakesBlockedRead) {
  if (!CanCreateTun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  InPrivateNetns([] {
    auto t = CreateTUN("cwtun2", 1420);
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto& tun = **t;
    // Reads on a second thread, on an interface that has had no ConfigureUp, so the call should
    // block. The return time is taken on that thread, right after Read comes back.
    auto read = std::async(std::launch::async, [&] {
      std::vector<uint8_t> storage(2048);
      std::span<uint8_t> buf(storage);
      int size = 0;
      auto n = tun.Read(std::span<std::span<uint8_t>>(&buf, 1), std::span<int>(&size, 1), 0);
      return std::make_pair(n.ok() ? base::Error() : n.error(), steady_clock::now());
    });
    // Gives the thread time to enter Read; the zero wait then shows that it has not returned.
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(read.wait_for(milliseconds(0)), std::future_status::timeout) << "read returned on a down TUN";
    // Taken before Close, so the 100 ms limit below covers Close itself as well as the wake-up.
    // The longer wait of one second only keeps get() from blocking forever.
    auto closed_at = steady_clock::now();
    ASSERT_TRUE(tun.Close().ok());
    ASSERT_EQ(read.wait_for(milliseconds(1000)), std::future_status::ready);
    auto [err, at] = read.get();
    EXPECT_TRUE(err.Is(kErrTunClosed)) << err.message();
    EXPECT_LT(at - closed_at, milliseconds(100));

    std::vector<uint8_t> storage(64);
    std::span<uint8_t> buf(storage);
    int size = 0;
    // Closing is lasting: later reads and writes must report kErrTunClosed too, not just the call
    // that was blocked.
    auto again = tun.Read(std::span<std::span<uint8_t>>(&buf, 1), std::span<int>(&size, 1), 0);
    EXPECT_TRUE(!again.ok() && again.error().Is(kErrTunClosed));
    auto w = tun.Write(std::span<std::span<uint8_t>>(&buf, 1), 0);
    EXPECT_TRUE(!w.ok() && w.error().Is(kErrTunClosed));
  });
}

}  // namespace
}  // namespace cwent::platform
