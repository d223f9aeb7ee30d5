/*
 * Table-driven checks of address text: parsing and canonical printing of IPv4 and IPv6, the split
 * between IPv4-mapped and plain IPv4 values, and ResolveUDP4 on endpoint strings. Accepted rows
 * are compared through String(), so parser and printer are exercised together. The ResolveUDP4
 * rows use numeric hosts, which keeps name lookup out of the expected results.
 */
#include "stun/addr.h"

#include <gtest/gtest.h>

namespace cwent::stun {
namespace {

TEST(IPAddrTest, ParseAndString) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
    int family;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", 4},
      {"::1", "::1", 6},
      {"::", "::", 6},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},  // the first of two equal runs
      {"2001:DB8::", "2001:db8::", 6},
      {"fe80::1%eth0", "fe80::1", 6},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", 6},  // a single zero group stays
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 6},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"1::2::3", nullptr, 0},
      {"1:2:3:4::5:6:7:8", nullptr, 0},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 6},
      {"1:2", nullptr, 0},
      {"12345::", nullptr, 0},
      {"1:", nullptr, 0},
      {"::1.2.3", nullptr, 0},
      {"01.2.3.4", nullptr, 0},
      {"example.com", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IPAddr::Parse(c.in);
    if (c.out == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is when a value
      // exists to print.
      EXPECT_FALSE(ip.ok()) << ip->String();
      continue;
    }
    ASSERT_TRUE(ip.ok()) << ip.error().message();
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->Is4() ? 4 : 6, c.family);
  }
}

TEST(IPAddrTest, UnmapAndAddrPortText) {
  auto mapped = *IPAddr::Parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IPAddr::V4(base::IPv4Addr::FromOctets(10, 1, 2, 3)));
  // A mapped address and its unmapped form compare unequal, so code that compares peers has to
  // unmap both sides first, as Query does.
  EXPECT_NE(mapped, mapped.Unmap());
  EXPECT_EQ((AddrPort{mapped.Unmap(), 3478}).String(), "10.1.2.3:3478");
  EXPECT_EQ((AddrPort{*IPAddr::Parse("2001:db8::1"), 80}).String(), "[2001:db8::1]:80");
  EXPECT_TRUE(IPAddr::Parse("127.0.0.9")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("::1")->IsLoopback());
  EXPECT_FALSE(IPAddr::Parse("10.0.0.1")->IsLoopback());
}

TEST(ResolveUDP4Test, LiteralsAndRefusals) {
  struct Case {
    const char* in;
    const char* want;  // the address, or the error text
  } cases[] = {
      {"127.0.0.1:3478", "127.0.0.1:3478"},
      {"[127.0.0.2]:9", "127.0.0.2:9"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: invalid port"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:+1", "address 127.0.0.1:+1: invalid port"},
      {"127.0.0.1:1x", "address 127.0.0.1:1x: invalid port"},
  };
  for (const auto& c : cases) {
    auto got = ResolveUDP4(c.in, base::Duration::Seconds(5));
    // One column serves both outcomes, so a row also fails when an expected refusal turns into an
    // address or the reverse.
    EXPECT_EQ(got.ok() ? got->String() : got.error().message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace cwent::stun
