// cwent-aeadbench: the reusable AEAD context's seal and open of one message
// size timed in a loop, as the data path uses it (in place, counter nonces).
// Prints the forms in use and the median and best of several rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/chacha_wide.h"
#include "crypto/crypto.h"
#if __has_include("crypto/poly1305.h")
#include "crypto/poly1305.h"
#define CWENT_BENCH_POLY_FORM 1
#endif

namespace {

int Usage() {
  std::fprintf(stderr, "usage: cwent-aeadbench [--size BYTES] [--rounds N] [--ms PER_ROUND] [--no-ifma]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cwent::crypto;
  size_t size = 1424;
  int rounds = 7;
  int ms = 300;
  for (int i = 1; i < argc; ++i) {
#ifdef CWENT_BENCH_POLY_FORM
    // The scalar Poly1305 beside the wide keystream, as on a CPU without IFMA.
    if (std::strcmp(argv[i], "--no-ifma") == 0) {
      cwent::crypto::internal::SetWidePoly1305ForTest(false);
      continue;
    }
#endif
    if (i + 1 >= argc) return Usage();
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) return Usage();
    if (std::strcmp(argv[i], "--size") == 0) {
      size = static_cast<size_t>(v);
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--ms") == 0) {
      ms = static_cast<int>(v);
    } else {
      return Usage();
    }
    ++i;
  }
  const bool wide = cwent::crypto::internal::UseWideChaCha();
#ifdef CWENT_BENCH_POLY_FORM
  const char* poly = !wide ? "libgcrypt aead" : cwent::crypto::internal::UseWidePoly1305() ? "ifma" : "scalar";
#else
  const char* poly = wide ? "libgcrypt mac" : "libgcrypt aead";
#endif
  std::printf("size %zu bytes, keystream %s, poly1305 %s\n", size, wide ? "wide" : "libgcrypt", poly);

  ChaCha20Poly1305 aead(RandomKey32());
  std::vector<uint8_t> buf(size + kTagSize, 0x5a);
  uint64_t counter = 0;
  std::vector<double> ns_per_op;
  using Clock = std::chrono::steady_clock;
  for (int r = 0; r < rounds; ++r) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    uint64_t ops = 0;
    const auto start = Clock::now();
    Clock::time_point now;
    do {
      for (int k = 0; k < 64; ++k, ++counter) {
        aead.SealCounter(counter, ByteView(buf).first(size), {}, buf.data());
        if (!aead.OpenCounter(counter, buf, {}, buf.data())) {
          std::fprintf(stderr, "open failed\n");
          return 1;
        }
      }
      ops += 64;
      now = Clock::now();
    } while (now < until);
    ns_per_op.push_back(std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(ops));
  }
  std::sort(ns_per_op.begin(), ns_per_op.end());
  const double median = ns_per_op[ns_per_op.size() / 2], best = ns_per_op.front();
  // Seal plus open moves the message twice.
  std::printf("seal+open: median %.1f ns (%.0f MB/s), best %.1f ns (%.0f MB/s)\n", median,
              2.0 * static_cast<double>(size) * 1e3 / median, best, 2.0 * static_cast<double>(size) * 1e3 / best);
  return 0;
}
