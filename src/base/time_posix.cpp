// The boot clock on POSIX systems: Linux's CLOCK_BOOTTIME counts the time
// the machine slept, where CLOCK_MONOTONIC (under std::chrono::steady_clock)
// stops.

#include <time.h>

#include "base/time.h"

namespace cwent::base {

BootTime BootTime::Now() {
#ifdef CLOCK_BOOTTIME
  constexpr clockid_t kClock = CLOCK_BOOTTIME;
#else
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
  timespec ts{};
  clock_gettime(kClock, &ts);
  BootTime b;
  b.ns_ = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return b;
}

}  // namespace cwent::base
