/*
 * Exercises OpenUdp4 on real sockets: the address it binds, a datagram sent between two sockets
 * over loopback, and the exact text of bind failures. Sockets that must succeed ask for port 0, so
 * the tests do not depend on a fixed port being free.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/udp.h"

namespace cwent::platform {
namespace {

using base::IPv4Addr;

TEST(OpenUdp4Test, BindsTheAddressAsked) {
  struct Case {
    const char* name;
    IPv4Addr address;
  };
  const Case cases[] = {
      {"every interface", IPv4Addr()},
      {"loopback", IPv4Addr::FromOctets(127, 0, 0, 1)},
      {"another loopback address", IPv4Addr::FromOctets(127, 0, 0, 3)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = OpenUdp4(0, tc.address);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c)->LocalAddr(), tc.address);
    EXPECT_NE((*c)->LocalPort(), 0);
  }
}

TEST(OpenUdp4Test, LoopbackSocketTalksOverLoopback) {
  const IPv4Addr lo = IPv4Addr::FromOctets(127, 0, 0, 1);
  auto a = OpenUdp4(0, lo);
  auto b = OpenUdp4(0);
  ASSERT_TRUE(a.ok() && b.ok());
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_FALSE((*b)->SendTo(msg, lo, (*a)->LocalPort()));
  uint8_t buf[16];
  // The deadline turns a lost datagram into a failure instead of a hang.
  auto got = (*a)->ReceiveFrom(buf, base::Monotonic::Now().Add(base::Duration::Seconds(2)));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size, 3u);
  EXPECT_EQ(got->ip, lo);
  EXPECT_EQ(got->port, (*b)->LocalPort());
}

TEST(OpenUdp4Test, BindErrorsNameTheAddress) {
  // Must stay open through the loop, as it keeps the port taken. A wildcard bind to that port
  // collides with it too.
  auto held = OpenUdp4(0, IPv4Addr::FromOctets(127, 0, 0, 1));
  ASSERT_TRUE(held.ok());
  uint16_t port = (*held)->LocalPort();
  struct Case {
    IPv4Addr address;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {IPv4Addr::FromOctets(127, 0, 0, 1), port,
       "listen udp4 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {IPv4Addr(), port, "listen udp4 0.0.0.0:" + std::to_string(port) + ": bind: address already in use"},
      // TEST-NET-1 is on no interface of this host.
      {IPv4Addr::FromOctets(192, 0, 2, 1), 0, "listen udp4 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& tc : cases) {
    auto c = OpenUdp4(tc.port, tc.address);
    ASSERT_FALSE(c.ok()) << tc.want;
    EXPECT_EQ(c.error().message(), tc.want);
  }
}

}  // namespace
}  // namespace cwent::platform
