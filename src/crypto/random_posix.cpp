// Random bytes from libgcrypt's generator (seeded from getrandom).
#include <gcrypt.h>

#include "crypto/crypto.h"

namespace cwent::crypto {

void RandomBytes(std::span<uint8_t> out) {
  Init();
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

// libgcrypt's nonce generator is seeded from the strong pool and hashes per
// call; the strong pool polls the system and mixes itself on every call.
void NonceBytes(std::span<uint8_t> out) {
  Init();
  if (!out.empty()) gcry_create_nonce(out.data(), out.size());
}

}  // namespace cwent::crypto
