#pragma once

// How long one poll of a socket may wait on the way to a deadline, for the
// per-platform receive loops.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "base/time.h"

namespace cwent::platform::poll_internal {

// Milliseconds until deadline, rounded up so that a wait never ends before
// it; -1 (no limit) without one; nullopt once it has passed.
inline std::optional<int> WaitMs(std::optional<base::Monotonic> deadline) {
  if (!deadline) return -1;
  int64_t left = deadline->nanoseconds() - base::Monotonic::Now().nanoseconds();
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
}

}  // namespace cwent::platform::poll_internal
