#include "wireguard/ratelimiter.h"

#include <gtest/gtest.h>

#include <string>

namespace cwent::wireguard {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000000000000;  // any monotonic start

// How many of n messages from source, sent at `now`, pass.
int Passed(HandshakeRateLimiter& l, const std::string& source, int n, int64_t now) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += l.Allow(source, now) ? 1 : 0;
  return ok;
}

TEST(HandshakeRateLimiterTest, BurstThenSustainedRate) {
  struct Case {
    const char* name;
    int64_t wait_ns;  // after the burst
    int want;         // messages of a second burst that pass
  };
  const Case cases[] = {
      {"no time passed", 0, 0},
      {"just short of one token", 49 * kMs, 0},
      {"one token (50 ms at 20/s)", 50 * kMs, 1},
      {"three tokens", 150 * kMs, 3},
      {"a long pause refills the bucket, no more", 60000 * kMs, 5},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HandshakeRateLimiter l;
    EXPECT_EQ(Passed(l, "10.0.0.1", 100, kT0), 5);
    EXPECT_EQ(Passed(l, "10.0.0.1", 100, kT0 + tc.wait_ns), tc.want);
  }
}

TEST(HandshakeRateLimiterTest, FloodGetsOnlyTheRateWhileOthersPass) {
  HandshakeRateLimiter l;
  int flood = 0;
  // One second of a flood, one message every 10 us.
  for (int64_t t = 0; t < 1000 * kMs; t += kMs / 100) {
    flood += l.Allow("198.51.100.7", kT0 + t) ? 1 : 0;
    if (t % (100 * kMs) == 0) {
      EXPECT_TRUE(l.Allow("10.0.0.2", kT0 + t)) << "at " << t / kMs << " ms";
    }
  }
  EXPECT_GE(flood, 5 + 19);
  EXPECT_LE(flood, 5 + 20);
}

TEST(HandshakeRateLimiterTest, MemoryStaysBounded) {
  HandshakeRateLimiter::Limits limits;
  limits.max_sources = 64;
  HandshakeRateLimiter l(limits);
  // Spoofed sources beyond the cap push out the least recently seen ...
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(l.Allow("src" + std::to_string(i), kT0 + i));
  EXPECT_EQ(l.Size(), 64u);
  // ... and a source pushed out starts again with a full bucket.
  EXPECT_EQ(Passed(l, "src0", 10, kT0 + 1000), 5);
  // Sources quiet long enough to be full again are pruned.
  EXPECT_TRUE(l.Allow("late", kT0 + 10000 * kMs));
  EXPECT_EQ(l.Size(), 1u);
}

TEST(HandshakeRateLimiterTest, RecentlySeenSourceIsKeptOverOlderOnes) {
  HandshakeRateLimiter::Limits limits;
  limits.max_sources = 3;
  HandshakeRateLimiter l(limits);
  EXPECT_EQ(Passed(l, "busy", 5, kT0), 5);
  l.Allow("b", kT0 + 1);
  l.Allow("c", kT0 + 2);
  EXPECT_FALSE(l.Allow("busy", kT0 + 3));  // seen again: now the most recent
  l.Allow("d", kT0 + 4);                   // pushes out "b", not "busy"
  EXPECT_FALSE(l.Allow("busy", kT0 + 5));  // still limited: its bucket was kept
}

TEST(HandshakeRateLimiterTest, ClockGoingBackGivesNoTokens) {
  HandshakeRateLimiter l;
  EXPECT_EQ(Passed(l, "a", 5, kT0 + 1000 * kMs), 5);
  EXPECT_EQ(Passed(l, "a", 5, kT0), 0);
  EXPECT_EQ(Passed(l, "a", 5, kT0 + 1050 * kMs), 1);
}

}  // namespace
}  // namespace cwent::wireguard
