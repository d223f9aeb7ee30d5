// The local status document as the command line reads it from the node:
// decoded, printed as text, and written again; writing what was read and
// reading it back gives the same document.
#include <cstdint>
#include <sstream>

#include "base/json.h"
#include "fuzz_util.h"
#include "localapi/client.h"
#include "localapi/printer.h"
#include "localapi/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  auto j = base::ParseFirstJson(fuzz::AsText(data, size));
  if (!j.ok()) return 0;
  auto s = localapi::DecodeStatus(*j);
  if (!s.ok()) return 0;
  std::ostringstream text;
  localapi::writeLocalStatus(text, base::Time::FromUnix(1714557600, 0), *s);

  auto once = base::Marshal([&](base::JsonWriter& w) { localapi::WriteJson(w, *s); });
  CWENT_FUZZ_CHECK(once.ok());
  auto j2 = base::ParseFirstJson(*once);
  CWENT_FUZZ_CHECK(j2.ok());
  auto s2 = localapi::DecodeStatus(*j2);
  CWENT_FUZZ_CHECK(s2.ok());
  auto twice = base::Marshal([&](base::JsonWriter& w) { localapi::WriteJson(w, *s2); });
  CWENT_FUZZ_CHECK(twice.ok() && *twice == *once);
  return 0;
}
