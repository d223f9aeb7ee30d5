#pragma once

// A faster form of a primitive that is used where the CPU has what it needs,
// and that tests can turn off to check the other forms on the same CPU.

#include <atomic>

namespace cwent::crypto::internal {

class CpuForm {
 public:
  explicit CpuForm(bool cpu_has) : cpu_has_(cpu_has), on_(cpu_has) {}
  bool On() const { return on_.load(std::memory_order_relaxed); }
  // Turns the form off, or back on where the CPU has it; returns the
  // previous setting.
  bool SetForTest(bool on) { return on_.exchange(on && cpu_has_); }

 private:
  const bool cpu_has_;
  std::atomic<bool> on_;
};

}  // namespace cwent::crypto::internal
