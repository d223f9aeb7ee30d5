/*
 * Remembers seen counters as single bits in a ring of 64-bit words; moving forward zeroes the
 * words being entered.
 */
#include "wireguard/replay.h"

namespace cwent::wireguard {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  constexpr uint64_t kMask = kRingBlocks - 1;
  uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    uint64_t current = last_ / kBlockBits;
    uint64_t diff = block - current;
    // However far the jump, the loop clears at most 128 words, and at that cap each ring word
    // exactly once.
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i & kMask] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  uint64_t& word = ring_[block & kMask];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace cwent::wireguard
