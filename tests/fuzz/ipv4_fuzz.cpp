// IPv4 addresses and prefixes as text: what parses prints back to the same
// text (the forms are strict), and prefix arithmetic stays consistent.
#include <cstdint>

#include "base/ipv4.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  const std::string_view text = fuzz::AsText(data, size);

  if (auto a = base::IPv4Addr::Parse(text); a.ok()) {
    CWENT_FUZZ_CHECK(a->String() == text);
  }
  auto p = base::IPv4Prefix::Parse(text);
  if (!p.ok()) return 0;
  CWENT_FUZZ_CHECK(p->IsValid());
  CWENT_FUZZ_CHECK(p->String() == text);
  const base::IPv4Prefix m = p->Masked();
  CWENT_FUZZ_CHECK(m.IsValid() && m.bits() == p->bits());
  CWENT_FUZZ_CHECK(m.Contains(p->addr()) && p->Contains(m.addr()));
  CWENT_FUZZ_CHECK(m.Overlaps(*p) && p->Overlaps(m));
  CWENT_FUZZ_CHECK(m.Masked() == m);
  CWENT_FUZZ_CHECK((m.addr().value() & ~m.Mask().value()) == 0);
  // The last address of the prefix is inside, the one after it is not.
  const uint32_t last = m.addr().value() | ~m.Mask().value();
  CWENT_FUZZ_CHECK(m.Contains(base::IPv4Addr(last)));
  if (m.bits() > 0) CWENT_FUZZ_CHECK(!m.Contains(base::IPv4Addr(last + 1)) || last == 0xffffffffu);
  auto back = base::IPv4Prefix::Parse(m.String());
  CWENT_FUZZ_CHECK(back.ok() && *back == m);
  return 0;
}
