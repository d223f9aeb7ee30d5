// netcheck.json as `cwent endpoints` reads and prints it.
#include <cstdint>

#include "fuzz_util.h"
#include "state_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  static const fuzz::StateDir dir;
  dir.Write("netcheck.json", fuzz::AsText(data, size));
  std::string out;
  const int code = dir.Run({"endpoints"}, &out);
  CWENT_FUZZ_CHECK(code == 0 || code == 1);
  // --json shows the file as it is.
  CWENT_FUZZ_CHECK(dir.Run({"endpoints", "--json"}, &out) == 0);
  CWENT_FUZZ_CHECK(out == fuzz::AsText(data, size));
  return 0;
}
