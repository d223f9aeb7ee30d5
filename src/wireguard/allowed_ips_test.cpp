/*
 * Exercises the allowed-IPs table through its insert, lookup, list and remove calls, with the
 * addresses of local ints as owners. The first test pins down longest-prefix matching; the second
 * follows one /24 as it changes owner and checks that removal respects who holds it now.
 */
#include "wireguard/allowed_ips.h"

#include <gtest/gtest.h>

namespace cwent::wireguard {
namespace {

base::IPv4Prefix P(const char* s) { return *base::IPv4Prefix::Parse(s); }
uint32_t A(const char* s) { return base::IPv4Addr::Parse(s)->value(); }

TEST(AllowedIPs, LongestPrefixMatch) {
  AllowedIPs<const int*> t;
  int a = 1, b = 2, c = 3;
  t.Insert(P("10.0.0.0/8"), &a);
  t.Insert(P("10.1.0.0/16"), &b);
  t.Insert(P("10.1.2.3/32"), &c);
  t.Insert(P("0.0.0.0/0"), &c);
  struct {
    const char* addr;
    const int* want;
  } cases[] = {
      {"10.9.9.9", &a}, {"10.1.9.9", &b}, {"10.1.2.3", &c}, {"10.1.2.4", &b}, {"11.0.0.1", &c},
  };
  for (const auto& tc : cases) EXPECT_EQ(t.Lookup(A(tc.addr)), tc.want) << tc.addr;
}

TEST(AllowedIPs, PrefixMovesBetweenOwnersAndRemovalIsPerOwner) {
  AllowedIPs<const int*> t;
  int a = 1, b = 2;
  t.Insert(P("10.0.0.7/24"), &a);  // host bits cleared
  t.Insert(P("192.168.1.0/24"), &a);
  EXPECT_EQ(t.Lookup(A("10.0.0.200")), &a);
  t.Insert(P("10.0.0.0/24"), &b);  // moves
  EXPECT_EQ(t.Lookup(A("10.0.0.200")), &b);
  EXPECT_EQ(t.PrefixesOf(&a), std::vector<base::IPv4Prefix>{P("192.168.1.0/24")});
  EXPECT_EQ(t.PrefixesOf(&b), std::vector<base::IPv4Prefix>{P("10.0.0.0/24")});

  EXPECT_FALSE(t.Remove(P("10.0.0.0/24"), &a));  // not a's any more
  EXPECT_EQ(t.Lookup(A("10.0.0.1")), &b);
  EXPECT_TRUE(t.Remove(P("10.0.0.0/24"), &b));
  EXPECT_EQ(t.Lookup(A("10.0.0.1")), nullptr);

  t.Insert(P("10.2.0.0/16"), &a);
  t.RemoveOwner(&a);
  EXPECT_EQ(t.Lookup(A("192.168.1.1")), nullptr);
  EXPECT_EQ(t.Lookup(A("10.2.0.1")), nullptr);
  EXPECT_TRUE(t.PrefixesOf(&a).empty());
}

}  // namespace
}  // namespace cwent::wireguard
