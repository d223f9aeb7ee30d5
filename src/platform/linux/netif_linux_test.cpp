/*
 * Runs the interface list, the index lookup and the IPv4 lookup against the real machine, with no
 * fakes in between. The tests rely on a loopback interface called lo that is up, and on a resolver
 * that knows localhost. They share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/netif.h"

namespace cwent::platform {
namespace {

TEST(NetifTest, LoopbackIsListedWithItsPrefix) {
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().message();
  bool found = false;
  for (const auto& i : *ifs) {
    if (i.Name != "lo") continue;
    found = true;
    EXPECT_TRUE(i.Loopback);
    EXPECT_TRUE(i.Up);
    // Stops the test here if the list is empty, since the next line reads its first element.
    ASSERT_FALSE(i.Addrs.empty());
    EXPECT_EQ(i.Addrs[0].String(), "127.0.0.1/8");
  }
  // Without this the test would pass when lo is missing, as the loop would check nothing.
  EXPECT_TRUE(found);
}

TEST(NetifTest, InterfaceIndex) {
  EXPECT_EQ(InterfaceIndex("lo"), 1u);
  EXPECT_EQ(InterfaceIndex("cw-no-such0"), 0u);
  EXPECT_EQ(InterfaceIndex(""), 0u);
}

TEST(NetifTest, LookupIPv4) {
  auto lit = LookupIPv4("192.0.2.7", base::Duration::Seconds(2));
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(lit->at(0).String(), "192.0.2.7");
  auto local = LookupIPv4("localhost", base::Duration::Seconds(2));
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_TRUE(local->at(0).IsLoopback());
  // The reserved .invalid domain never resolves.
  EXPECT_FALSE(LookupIPv4("no-such-host.invalid", base::Duration::Seconds(2)).ok());
}

}  // namespace
}  // namespace cwent::platform
