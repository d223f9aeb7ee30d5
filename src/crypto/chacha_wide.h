#pragma once

// The ChaCha20 block function (RFC 8439) over 8, 16 or 24 consecutive blocks
// at once with AVX-512, for the AEAD's keystream. libgcrypt's own ChaCha20 takes
// a much slower path for the last few blocks of a message, which for a
// 1.4 KB packet is a third of its length.

#include <cstddef>
#include <cstdint>

namespace cwent::crypto::internal {

// Whether the wide forms may be used: they are built here (x86-64 GCC or
// clang), the CPU has AVX-512 (F, VL and BW) and tests have not turned them
// off.
bool UseWideChaCha();
// For tests: turns the wide forms off, or back on where the CPU has them;
// returns the previous setting.
bool SetWideChaChaForTest(bool on);

// Where a batch's keystream goes: block 0 to first where that is set (the
// AEAD's Poly1305 key), the following blocks in order over the first n bytes
// of out, XORed with in or, with in null, as they are. in and out may be the
// same buffer; n is at most the batch's bytes.
struct ChaChaSink {
  uint8_t* first;
  const uint8_t* in;
  uint8_t* out;
  size_t n;
};

// The batch for a message's next blocks_left blocks: 8, 16 or 24 (a
// full-sized packet and its key block in one pass).
size_t ChaChaBatch(size_t blocks_left);
// The keystream of blocks counter, counter + 1, ... (batch of them, as
// ChaChaBatch gives) for the initial state st, whose word 12 (the block
// counter) is ignored.
void ChaChaBlocks(size_t batch, const uint32_t st[16], uint32_t counter, const ChaChaSink& sink);
// out = in ^ ks over n bytes.
void XorWide(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n);

}  // namespace cwent::crypto::internal
