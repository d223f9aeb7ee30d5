// Random bytes from libgcrypt's generator (seeded from getrandom).
#include <gcrypt.h>

#include "crypto/crypto.h"

namespace cwent::crypto {

void RandomBytes(std::span<uint8_t> out) {
  Init();
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

}  // namespace cwent::crypto
