#pragma once

// The ChaCha20 block function (RFC 8439) over 8 or 16 consecutive blocks at
// once with AVX-512, for the AEAD's keystream. libgcrypt's own ChaCha20 takes
// a much slower path for the last few blocks of a message, which for a
// 1.4 KB packet is a third of its length.

#include <cstddef>
#include <cstdint>

namespace cwent::crypto::internal {

// Whether the wide forms may be used: they are built here (x86-64 GCC or
// clang), the CPU has AVX-512 (F and VL) and tests have not turned them off.
bool UseWideChaCha();
// For tests: turns the wide forms off, or back on where the CPU has them;
// returns the previous setting.
bool SetWideChaChaForTest(bool on);

// The keystream of blocks counter, counter + 1, ... (8 or 16 of them) for the
// initial state st, whose word 12 (the block counter) is ignored: 64 bytes a
// block, in order, written to out.
void ChaChaBlocks8(const uint32_t st[16], uint32_t counter, uint8_t* out);
void ChaChaBlocks16(const uint32_t st[16], uint32_t counter, uint8_t* out);

}  // namespace cwent::crypto::internal
