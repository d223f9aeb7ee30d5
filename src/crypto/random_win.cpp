// Random bytes from the system's generator. libgcrypt's Windows seeding scans
// every system information class, the handle list of all processes among
// them: slow on each process's first draw, and under wine it walks the
// server's tables of processes that are being torn down (seen to crash wine
// 8's server when many processes start and end at once).
#ifdef _WIN32

#include <windows.h>
// windows.h first: bcrypt.h builds on its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"

namespace cwent::crypto {

void RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) {
      // As with a failing libgcrypt call: no key may come from anything else.
      std::fprintf(stderr, "cwent crypto: BCryptGenRandom: status 0x%08lx\n", static_cast<unsigned long>(st));
      std::abort();
    }
    done += chunk;
  }
}

void NonceBytes(std::span<uint8_t> out) { RandomBytes(out); }

}  // namespace cwent::crypto

#endif  // _WIN32
