#include "crypto/chacha_wide.h"

#include <cstdlib>

#include "crypto/cpu_form.h"

// On Windows GCC does not realign the stack beyond 16 bytes yet may spill
// these 32- and 64-byte vectors with aligned moves: the Windows build
// assembles every aligned vector move as an unaligned one
// (cmake/windows.cmake), which costs nothing where the data is aligned.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CWENT_WIDE_CHACHA 1
#include <immintrin.h>
// GCC's AVX-512 intrinsics pass a deliberately undefined vector as the
// unused merge operand, which its own uninitialized-use check reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace cwent::crypto::internal {

namespace {

bool CpuHasWide() {
#ifdef CWENT_WIDE_CHACHA
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

CpuForm& Wide() {
  static CpuForm form{CpuHasWide()};
  return form;
}

}  // namespace

bool UseWideChaCha() { return Wide().On(); }

bool SetWideChaChaForTest(bool on) { return Wide().SetForTest(on); }

#ifdef CWENT_WIDE_CHACHA

#define CWENT_AVX512 __attribute__((target("avx512f,avx512vl"), always_inline)) inline

// The two widths: 16 blocks in 512-bit vectors, 8 in 256-bit ones.
struct Lanes16 {
  using V = __m512i;
  CWENT_AVX512 static V Set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  CWENT_AVX512 static V Counters() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
  CWENT_AVX512 static V Add(V a, V b) { return _mm512_add_epi32(a, b); }
  CWENT_AVX512 static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  template <int N>
  CWENT_AVX512 static V Rol(V a) {
    return _mm512_rol_epi32(a, N);
  }
  CWENT_AVX512 static V Lo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  CWENT_AVX512 static V Hi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  CWENT_AVX512 static V Lo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  CWENT_AVX512 static V Hi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
  // Stores 128-bit lane l of v at out + l * stride.
  CWENT_AVX512 static void StoreLanes(V v, uint8_t* out, size_t stride) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_castsi512_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + stride), _mm512_extracti32x4_epi32(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * stride), _mm512_extracti32x4_epi32(v, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * stride), _mm512_extracti32x4_epi32(v, 3));
  }
};

struct Lanes8 {
  using V = __m256i;
  CWENT_AVX512 static V Set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  CWENT_AVX512 static V Counters() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  CWENT_AVX512 static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  CWENT_AVX512 static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  template <int N>
  CWENT_AVX512 static V Rol(V a) {
    return _mm256_rol_epi32(a, N);
  }
  CWENT_AVX512 static V Lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  CWENT_AVX512 static V Hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  CWENT_AVX512 static V Lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  CWENT_AVX512 static V Hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  CWENT_AVX512 static void StoreLanes(V v, uint8_t* out, size_t stride) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + stride), _mm256_extracti128_si256(v, 1));
  }
};

template <class L>
CWENT_AVX512 void QuarterRound(typename L::V& a, typename L::V& b, typename L::V& c, typename L::V& d) {
  a = L::Add(a, b);
  d = L::template Rol<16>(L::Xor(d, a));
  c = L::Add(c, d);
  b = L::template Rol<12>(L::Xor(b, c));
  a = L::Add(a, b);
  d = L::template Rol<8>(L::Xor(d, a));
  c = L::Add(c, d);
  b = L::template Rol<7>(L::Xor(b, c));
}

// Word i of every block sits in x[i], a block per 32-bit lane: the rounds
// run on all blocks at once, and a transpose at the end puts each block's
// words back in order.
template <class L>
CWENT_AVX512 void Blocks(const uint32_t st[16], uint32_t counter, uint8_t* out) {
  using V = typename L::V;
  V x[16], in[16];
  for (int i = 0; i < 16; ++i) in[i] = L::Set1(st[i]);
  in[12] = L::Add(L::Set1(counter), L::Counters());
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < 10; ++r) {
    QuarterRound<L>(x[0], x[4], x[8], x[12]);
    QuarterRound<L>(x[1], x[5], x[9], x[13]);
    QuarterRound<L>(x[2], x[6], x[10], x[14]);
    QuarterRound<L>(x[3], x[7], x[11], x[15]);
    QuarterRound<L>(x[0], x[5], x[10], x[15]);
    QuarterRound<L>(x[1], x[6], x[11], x[12]);
    QuarterRound<L>(x[2], x[7], x[8], x[13]);
    QuarterRound<L>(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] = L::Add(x[i], in[i]);
  // Two unpack stages leave, in 128-bit lane l of x[4g + k], words 4g..4g+3
  // of block 4l + k.
  V t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = L::Lo32(x[i], x[i + 1]);
    t[i + 1] = L::Hi32(x[i], x[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    x[i] = L::Lo64(t[i], t[i + 2]);
    x[i + 1] = L::Hi64(t[i], t[i + 2]);
    x[i + 2] = L::Lo64(t[i + 1], t[i + 3]);
    x[i + 3] = L::Hi64(t[i + 1], t[i + 3]);
  }
  for (int g = 0; g < 4; ++g) {
    for (int k = 0; k < 4; ++k) L::StoreLanes(x[4 * g + k], out + k * 64 + g * 16, 256);
  }
}

__attribute__((target("avx512f,avx512vl"))) void ChaChaBlocks16(const uint32_t st[16], uint32_t counter,
                                                                 uint8_t* out) {
  Blocks<Lanes16>(st, counter, out);
}

__attribute__((target("avx512f,avx512vl"))) void ChaChaBlocks8(const uint32_t st[16], uint32_t counter,
                                                                uint8_t* out) {
  Blocks<Lanes8>(st, counter, out);
}

#undef CWENT_AVX512

#else

// Never called: UseWideChaCha() is false where these are not built.
void ChaChaBlocks16(const uint32_t*, uint32_t, uint8_t*) { std::abort(); }
void ChaChaBlocks8(const uint32_t*, uint32_t, uint8_t*) { std::abort(); }

#endif

}  // namespace cwent::crypto::internal
