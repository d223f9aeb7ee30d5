// Duration text: what parses prints to a text that parses to the same
// duration; printing and rounding any value never overflow.
#include <cstdint>
#include <cstring>

#include "base/time.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  if (auto d = base::Duration::Parse(fuzz::AsText(data, size)); d.ok()) {
    auto back = base::Duration::Parse(d->String());
    CWENT_FUZZ_CHECK(back.ok() && *back == *d);
  }
  // The first 16 bytes as two raw values: printing, rounding and truncating.
  if (size >= 16) {
    int64_t a, b;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    const base::Duration d = base::Duration::Nanoseconds(a), m = base::Duration::Nanoseconds(b);
    auto back = base::Duration::Parse(d.String());
    CWENT_FUZZ_CHECK(back.ok() && *back == d);
    const base::Duration r = d.Round(m), t = d.Truncate(m);
    if (b > 0) {
      CWENT_FUZZ_CHECK(t.nanoseconds() % b == 0);
      // Round gives a multiple of m unless it saturated at either end.
      CWENT_FUZZ_CHECK(r.nanoseconds() % b == 0 || r.nanoseconds() == INT64_MAX || r.nanoseconds() == INT64_MIN);
    } else {
      CWENT_FUZZ_CHECK(r == d && t == d);
    }
    (void)base::Duration::FromSecondsF(static_cast<double>(a) / 3.0);
  }
  return 0;
}
