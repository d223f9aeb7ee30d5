#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include "wireguard/noise.h"

namespace cwent::wireguard {
namespace {

constexpr uint64_t kLimit = kRejectAfterMessages;
constexpr uint64_t kW = ReplayFilter::kWindowSize;

TEST(ReplayFilter, Sequence) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {0, true},  {0, false},                        // duplicate
      {1, true},  {3, true},      {2, true},         // out of order
      {2, false}, {kW + 5, true},                    // a jump
      {5, true},                                     // exactly kW below the highest
      {4, false},                                    // one further: too old
      {kW + 5, false}, {kW + 4, true},  {4 * kW, true}, {3 * kW, true},
      {3 * kW - 1, false}, {4 * kW + 1, true},
  };
  ReplayFilter f;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, kLimit), steps[i].accepted) << "step " << i;
  }
}

TEST(ReplayFilter, LongJumpClearsRing) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 200; ++c) ASSERT_TRUE(f.ValidateCounter(c, kLimit));
  // A jump of more than the ring: counters that collide in the ring with old ones are new.
  uint64_t far = 200 + ReplayFilter::kRingBlocks * 64 * 3;
  EXPECT_TRUE(f.ValidateCounter(far, kLimit));
  EXPECT_TRUE(f.ValidateCounter(far - 64, kLimit));
  EXPECT_FALSE(f.ValidateCounter(far - 64, kLimit));
}

TEST(ReplayFilter, LimitAndReset) {
  ReplayFilter f;
  EXPECT_EQ(kLimit, 18446744073709543423ULL);
  EXPECT_FALSE(f.ValidateCounter(kLimit, kLimit));
  EXPECT_TRUE(f.ValidateCounter(kLimit - 1, kLimit));
  EXPECT_FALSE(f.ValidateCounter(5, kLimit));  // far below the highest
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(5, kLimit));
  EXPECT_FALSE(f.ValidateCounter(10, 10));  // a caller's own limit
}

}  // namespace
}  // namespace cwent::wireguard
