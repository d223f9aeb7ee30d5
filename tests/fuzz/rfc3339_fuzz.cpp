// RFC 3339 times: what parses formats to a text that parses to the same
// instant; building, moving and formatting any time never overflow.
#include <cstdint>
#include <cstring>

#include "base/time.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  // Years 0000 to 9999 in UTC; an offset can move a parsed time just outside,
  // where the four-digit form cannot hold it.
  constexpr int64_t kFirst = -62167219200, kLast = 253402300799;
  if (auto t = base::Time::ParseRFC3339(fuzz::AsText(data, size)); t.ok() && t->Unix() >= kFirst && t->Unix() <= kLast) {
    auto back = base::Time::ParseRFC3339(t->FormatRFC3339Nano());
    CWENT_FUZZ_CHECK(back.ok() && *back == *t);
    auto whole = base::Time::ParseRFC3339(t->FormatRFC3339());
    CWENT_FUZZ_CHECK(whole.ok() && whole->Unix() == t->Unix() && whole->Nanosecond() == 0);
    (void)t->FormatRFC3339Local();
  }
  // The first 24 bytes as raw seconds, nanoseconds and a duration.
  if (size >= 24) {
    int64_t sec, nsec, d;
    std::memcpy(&sec, data, 8);
    std::memcpy(&nsec, data + 8, 8);
    std::memcpy(&d, data + 16, 8);
    const base::Time t = base::Time::FromUnix(sec, nsec);
    CWENT_FUZZ_CHECK(t.Nanosecond() >= 0 && t.Nanosecond() < 1000000000);
    const base::Time n = base::Time::FromUnixNano(nsec);
    CWENT_FUZZ_CHECK(n.UnixNano() == nsec);
    const base::Time moved = t.Add(base::Duration::Nanoseconds(d));
    CWENT_FUZZ_CHECK(moved.Nanosecond() >= 0 && moved.Nanosecond() < 1000000000);
    (void)moved.Sub(t);
    (void)t.UnixNano();
    (void)t.UnixMilli();
    (void)t.FormatRFC3339Nano();
    (void)t.FormatLog();
    (void)t.FormatRFC3339Local();
  }
  return 0;
}
