#pragma once

// The anti-replay window for transport counters: accepts a counter it has not
// seen that is at most kWindowSize below the highest accepted so far.
// Not thread-safe: one owner validates.

#include <array>
#include <cstdint>

namespace cwent::wireguard {

class ReplayFilter {
 public:
  static constexpr int kBlockBits = 64;
  static constexpr int kRingBlocks = 128;  // 8192 bits
  static constexpr uint64_t kWindowSize = uint64_t{kRingBlocks - 1} * kBlockBits;  // 8128

  // Resets to a fresh window, which accepts any counter below the limit.
  void Reset();
  // true when counter is new and inside the window (and below limit); marks it seen.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace cwent::wireguard
