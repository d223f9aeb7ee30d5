#pragma once

// Poly1305 (RFC 8439) for the AEAD: whole 16-byte blocks, which is all the
// AEAD's zero-padded input ever holds, and one closing short block for
// messages of any length. The accumulator keeps limbs of 44, 44 and 42 bits,
// the AVX-512 IFMA form's (eight blocks a step, one lane each); the scalar
// form works in 64-bit words in between. libgcrypt's Poly1305 is scalar and
// was the AEAD's largest crypto cost once ChaCha20 ran sixteen blocks wide.

#include <cstddef>
#include <cstdint>

namespace cwent::crypto::internal {

struct Poly1305 {
  uint64_t h[3];    // the accumulator
  uint64_t r[3];    // the clamped key half
  uint64_t pad[2];  // the added key half
  // r^8, r^7, ..., r^1 by limb (lane j holds r^(8-j)) and r^16, made on the
  // first wide step of a message; a fresh key clears powers_ready.
  uint64_t pw[3][8];
  uint64_t r16[3];
  bool powers_ready;
};

// Whether the IFMA form may be used: built here (x86-64 GCC or clang), the
// CPU has AVX-512 F and IFMA, and tests have not turned it off.
bool UseWidePoly1305();
// For tests: turns the IFMA form off, or back on where the CPU has it;
// returns the previous setting.
bool SetWidePoly1305ForTest(bool on);

void Poly1305Init(Poly1305& st, const uint8_t key[32]);
// n whole blocks, each with its 2^128 bit (RFC 8439's appended 1 byte).
void Poly1305Blocks(Poly1305& st, const uint8_t* p, size_t n);
// A last block of n < 16 bytes: 1 appended, then zeros, no 2^128 bit.
void Poly1305Short(Poly1305& st, const uint8_t* p, size_t n);
// The tag; st is wiped.
void Poly1305Final(Poly1305& st, uint8_t tag[16]);

}  // namespace cwent::crypto::internal
