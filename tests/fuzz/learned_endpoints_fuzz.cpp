// The learned-endpoints file as the engine reads it at start: every entry
// kept has a key the engine can look a peer up by, and writing the entries
// and reading them again gives the same entries and the same text.

#include <cstdint>

#include "engine/learned.h"
#include "fuzz_util.h"
#include "wireguard/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  const engine::Learned learned = engine::parseLearned(fuzz::AsText(data, size));
  for (const auto& [hex, ep] : learned) {
    auto key = wireguard::ParseHexKey(hex);
    CWENT_FUZZ_CHECK(key.ok() && wireguard::HexKey(*key) == hex);
  }
  auto text = engine::formatLearned(learned);
  CWENT_FUZZ_CHECK(text.ok());
  const engine::Learned again = engine::parseLearned(*text);
  CWENT_FUZZ_CHECK(again == learned);
  auto text2 = engine::formatLearned(again);
  CWENT_FUZZ_CHECK(text2.ok() && *text2 == *text);
  return 0;
}
