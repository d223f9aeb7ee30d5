/*
 * Exercises the parsers, the address classes and the prefix operations of the IPv4 types with
 * tables of literal cases. Accepted texts are parsed and then printed again, refused ones need
 * only fail, and two checks pin the full error message. The later tables build their inputs with
 * Parse, so a parser failure can show up there as well. The input text is streamed into most
 * checks so that a failure names its row.
 */
#include "base/ipv4.h"

#include <gtest/gtest.h>

namespace cwent::base {
namespace {

TEST(IPv4AddrTest, ParseAcceptsCanonicalText) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0.0.0.0", 0},
      {"10.0.0.1", 0x0a000001},
      {"255.255.255.255", 0xffffffff},
      {"192.168.100.200", 0xc0a864c8},
      {"1.20.100.0", 0x01146400},
  };
  for (const auto& c : cases) {
    auto r = IPv4Addr::Parse(c.text);
    // Stops before r-> is used on a failed result. The message after << is evaluated only when the
    // check fails, so error() is not called on a good result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->value(), c.value) << c.text;
    // Printing must give back the input exactly, since an address has just one accepted spelling.
    EXPECT_EQ(r->String(), c.text);
  }
}

TEST(IPv4AddrTest, ParseRefusesNonCanonicalText) {
  const char* cases[] = {
      "",           "1.2.3",        "1.2.3.4.5",     "010.1.2.3",     "1.2.3.00",    "1.2.3.01",
      "256.1.2.3",  "1.2.3.256",    "1.2.3.1000",    "::ffff:1.2.3.4", "1.2.3.4%eth0", " 1.2.3.4",
      "1.2.3.4 ",   "1.2.3.4\n",    "1..2.3",        "1.2.3.",        ".1.2.3",      "1.2.3.4/8",
      "+1.2.3.4",   "1.2.3.-4",     "0x1.2.3.4",     "a.b.c.d",       "1.2.3.4.",    "0001.2.3.4",
  };
  for (const char* text : cases) {
    auto r = IPv4Addr::Parse(text);
    ASSERT_FALSE(r.ok()) << "accepted " << text;
  }
  // The refused text is quoted in the message, so a caller can see what was passed.
  EXPECT_EQ(IPv4Addr::Parse("010.1.2.3").error().message(), "invalid IPv4 address \"010.1.2.3\"");
}

TEST(IPv4AddrTest, Classification) {
  struct Case {
    const char* text;
    // The order here must match the columns of the table, as the rows are filled by position.
    bool loopback, multicast, unspecified, broadcast, priv, link_local, shared;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, false, false},
      {"127.255.255.255", true, false, false, false, false, false, false},
      {"128.0.0.1", false, false, false, false, false, false, false},
      {"224.0.0.1", false, true, false, false, false, false, false},
      {"239.255.255.255", false, true, false, false, false, false, false},
      {"240.0.0.1", false, false, false, false, false, false, false},
      {"0.0.0.0", false, false, true, false, false, false, false},
      {"255.255.255.255", false, false, false, true, false, false, false},
      {"10.255.0.1", false, false, false, false, true, false, false},
      {"172.16.0.1", false, false, false, false, true, false, false},
      {"172.31.255.255", false, false, false, false, true, false, false},
      {"172.32.0.1", false, false, false, false, false, false, false},
      {"172.15.255.255", false, false, false, false, false, false, false},
      {"192.168.1.1", false, false, false, false, true, false, false},
      {"192.169.0.1", false, false, false, false, false, false, false},
      {"169.254.10.1", false, false, false, false, false, true, false},
      {"169.255.0.1", false, false, false, false, false, false, false},
      {"100.64.0.1", false, false, false, false, false, false, true},
      {"100.127.255.255", false, false, false, false, false, false, true},
      {"100.128.0.1", false, false, false, false, false, false, false},
      {"100.63.255.255", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // There is no ok() check before value(), so each address in the table has to parse.
    auto a = IPv4Addr::Parse(c.text).value();
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.text;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.text;
    EXPECT_EQ(a.IsLimitedBroadcast(), c.broadcast) << c.text;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.text;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local) << c.text;
    EXPECT_EQ(a.IsSharedAddressSpace(), c.shared) << c.text;
  }
}

TEST(IPv4PrefixTest, ParseAndString) {
  struct Case {
    const char* text;
    const char* addr;
    int bits;
    const char* masked;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8, "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3", 8, "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0", 0, "0.0.0.0/0"},
      {"1.2.3.4/0", "1.2.3.4", 0, "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4", 32, "1.2.3.4/32"},
      {"172.31.200.7/12", "172.31.200.7", 12, "172.16.0.0/12"},
      {"192.168.77.129/25", "192.168.77.129", 25, "192.168.77.128/25"},
      {"100.100.1.1/10", "100.100.1.1", 10, "100.64.0.0/10"},
  };
  for (const auto& c : cases) {
    auto r = IPv4Prefix::Parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_TRUE(r->IsValid());
    EXPECT_EQ(r->addr().String(), c.addr);
    EXPECT_EQ(r->bits(), c.bits);
    // Compared with the input, not the masked form, so host bits must survive printing too.
    EXPECT_EQ(r->String(), c.text);
    EXPECT_EQ(r->Masked().String(), c.masked);
  }
}

TEST(IPv4PrefixTest, ParseRefuses) {
  const char* cases[] = {
      "",          "10.0.0.0",    "10.0.0.0/",  "1.2.3.4/33",   "1.2.3.4/08",  "1.2.3.4/-1",  "1.2.3.4/+8",
      "1.2.3/8",   "010.0.0.0/8", "1.2.3.4/8/", "1.2.3.4/8 ",   "1.2.3.4 /8",  "/8",          "1.2.3.4/100",
      "::/0",      "1.2.3.4%eth0/8", "1.2.3.4/0x8", "1.2.3.4//8", "1.2.3.4/00",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(IPv4Prefix::Parse(text).ok()) << "accepted " << text;
  }
  EXPECT_EQ(IPv4Prefix::Parse("1.2.3.4/33").error().message(), "invalid prefix \"1.2.3.4/33\"");
}

// Lengths outside 0..32 collapse to the same invalid state as the default prefix, so 33 and -1
// behave alike.
TEST(IPv4PrefixTest, InvalidPrefix) {
  IPv4Prefix none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(IPv4Prefix(IPv4Addr(0), 33).IsValid());
  EXPECT_FALSE(IPv4Prefix(IPv4Addr(0), -1).IsValid());
  EXPECT_FALSE(none.Masked().IsValid());
  EXPECT_FALSE(none.Contains(IPv4Addr(0)));
  EXPECT_FALSE(none.Overlaps(IPv4Prefix::Parse("0.0.0.0/0").value()));
  EXPECT_EQ(none.String(), "invalid Prefix");
}

TEST(IPv4PrefixTest, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix do not matter
      {"0.0.0.0/0", "255.255.255.255", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"100.64.0.0/10", "100.127.0.1", true},
      {"100.64.0.0/10", "100.128.0.1", false},
  };
  for (const auto& c : cases) {
    auto p = IPv4Prefix::Parse(c.prefix).value();
    auto a = IPv4Addr::Parse(c.addr).value();
    EXPECT_EQ(p.Contains(a), c.want) << c.prefix << " " << c.addr;
  }
}

TEST(IPv4PrefixTest, Overlaps) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"0.0.0.0/0", "192.168.0.0/16", true},
      {"192.168.1.0/24", "192.168.2.0/24", false},
      {"192.168.1.0/24", "192.168.1.77/32", true},
      {"192.168.1.0/25", "192.168.1.128/25", false},
      {"10.1.2.3/8", "10.200.0.0/16", true},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.5/32", false},
  };
  for (const auto& c : cases) {
    auto a = IPv4Prefix::Parse(c.a).value();
    auto b = IPv4Prefix::Parse(c.b).value();
    EXPECT_EQ(a.Overlaps(b), c.want) << c.a << " " << c.b;
    // Overlap is symmetric, so swapping the operands must not change the answer, whichever prefix
    // is shorter.
    EXPECT_EQ(b.Overlaps(a), c.want) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace cwent::base
