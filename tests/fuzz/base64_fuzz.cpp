// Base64 text in all three forms: decoding never fails badly, and whatever
// decodes or is encoded comes back unchanged through the same form.
#include <cstdint>
#include <span>

#include "base/base64.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  const std::string_view text = fuzz::AsText(data, size);
  const std::span<const uint8_t> bytes(data, size);

  struct Form {
    std::string (*encode)(std::span<const uint8_t>);
    base::Result<std::vector<uint8_t>> (*decode)(std::string_view);
  };
  const Form forms[] = {
      {base::EncodeStd, base::DecodeStd},
      {base::EncodeRawStd, base::DecodeRawStd},
      {base::EncodeRawURL, base::DecodeRawURL},
  };
  for (const Form& f : forms) {
    auto round = f.decode(f.encode(bytes));
    CWENT_FUZZ_CHECK(round.ok() && *round == std::vector<uint8_t>(bytes.begin(), bytes.end()));
    auto decoded = f.decode(text);
    if (!decoded.ok()) {
      CWENT_FUZZ_CHECK(!decoded.error().message().empty());
      continue;
    }
    // Decoding what decoded gives the same bytes again (extra bits and line
    // breaks may make the text itself differ).
    auto again = f.decode(f.encode(*decoded));
    CWENT_FUZZ_CHECK(again.ok() && *again == *decoded);
    CWENT_FUZZ_CHECK(decoded->size() <= size);
  }
  return 0;
}
