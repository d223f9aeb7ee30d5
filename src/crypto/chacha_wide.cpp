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
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw");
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

size_t ChaChaBatch(size_t blocks_left) {
  if (blocks_left <= 8) return 8;
  return blocks_left <= 16 || blocks_left > 24 ? 16 : 24;
}

#ifdef CWENT_WIDE_CHACHA

#define CWENT_AVX512_TARGET __attribute__((target("avx512f,avx512vl,avx512bw")))
#define CWENT_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw"), always_inline)) inline

// One vector of keystream at byte off of the sink's data: as much of it as
// falls within n, through byte masks (a masked-off byte is never touched,
// so nothing past the buffers is read or written).
// (Whole vectors take plain moves: some CPUs run masked stores slowly.)
CWENT_AVX512 void PutChunk(__m512i v, const ChaChaSink& s, size_t off) {
  if (off >= s.n) return;
  const size_t rem = s.n - off;
  if (rem >= 64) {
    if (s.in != nullptr) v = _mm512_xor_si512(v, _mm512_loadu_si512(s.in + off));
    _mm512_storeu_si512(s.out + off, v);
    return;
  }
  const __mmask64 m = (__mmask64{1} << rem) - 1;
  if (s.in != nullptr) v = _mm512_xor_si512(v, _mm512_maskz_loadu_epi8(m, s.in + off));
  _mm512_mask_storeu_epi8(s.out + off, m, v);
}

CWENT_AVX512 void PutChunk(__m256i v, const ChaChaSink& s, size_t off) {
  if (off >= s.n) return;
  const size_t rem = s.n - off;
  if (rem >= 32) {
    if (s.in != nullptr) v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.in + off)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.out + off), v);
    return;
  }
  const __mmask32 m = (__mmask32{1} << rem) - 1;
  if (s.in != nullptr) v = _mm256_xor_si256(v, _mm256_maskz_loadu_epi8(m, s.in + off));
  _mm256_mask_storeu_epi8(s.out + off, m, v);
}

CWENT_AVX512 void StoreU(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }
CWENT_AVX512 void StoreU(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Block b of a batch, held in N vectors.
template <class V, int N>
CWENT_AVX512 void PutBlock(int b, const V (&v)[N], const ChaChaSink& s) {
  size_t off = 64 * static_cast<size_t>(b);
  if (s.first != nullptr) {
    if (b == 0) {
      for (int i = 0; i < N; ++i) StoreU(s.first + i * sizeof(V), v[i]);
      return;
    }
    off -= 64;
  }
  for (int i = 0; i < N; ++i) PutChunk(v[i], s, off + i * sizeof(V));
}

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
  // x as the unpacks leave it (see Blocks): block 4l + k is 128-bit lane l
  // of x[k], x[4 + k], x[8 + k] and x[12 + k]; two lane shuffles gather it.
  CWENT_AVX512 static void Put(const V x[16], const ChaChaSink& s) {
    for (int k = 0; k < 4; ++k) {
      const V p = _mm512_shuffle_i32x4(x[k], x[4 + k], 0x44), q = _mm512_shuffle_i32x4(x[k], x[4 + k], 0xee);
      const V r = _mm512_shuffle_i32x4(x[8 + k], x[12 + k], 0x44), t = _mm512_shuffle_i32x4(x[8 + k], x[12 + k], 0xee);
      const V b0[1] = {_mm512_shuffle_i32x4(p, r, 0x88)}, b1[1] = {_mm512_shuffle_i32x4(p, r, 0xdd)};
      const V b2[1] = {_mm512_shuffle_i32x4(q, t, 0x88)}, b3[1] = {_mm512_shuffle_i32x4(q, t, 0xdd)};
      PutBlock(k, b0, s);
      PutBlock(4 + k, b1, s);
      PutBlock(8 + k, b2, s);
      PutBlock(12 + k, b3, s);
    }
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
  // Block 4l + k as two halves: lane l of x[k] and x[4 + k], then of x[8 + k]
  // and x[12 + k].
  CWENT_AVX512 static void Put(const V x[16], const ChaChaSink& s) {
    for (int k = 0; k < 4; ++k) {
      const V lo[2] = {_mm256_permute2x128_si256(x[k], x[4 + k], 0x20),
                       _mm256_permute2x128_si256(x[8 + k], x[12 + k], 0x20)};
      const V hi[2] = {_mm256_permute2x128_si256(x[k], x[4 + k], 0x31),
                       _mm256_permute2x128_si256(x[8 + k], x[12 + k], 0x31)};
      PutBlock(k, lo, s);
      PutBlock(4 + k, hi, s);
    }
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
CWENT_AVX512 void Start(const uint32_t st[16], uint32_t counter, typename L::V x[16]) {
  for (int i = 0; i < 16; ++i) x[i] = L::Set1(st[i]);
  x[12] = L::Add(L::Set1(counter), L::Counters());
}

template <class L>
CWENT_AVX512 void DoubleRound(typename L::V x[16]) {
  QuarterRound<L>(x[0], x[4], x[8], x[12]);
  QuarterRound<L>(x[1], x[5], x[9], x[13]);
  QuarterRound<L>(x[2], x[6], x[10], x[14]);
  QuarterRound<L>(x[3], x[7], x[11], x[15]);
  QuarterRound<L>(x[0], x[5], x[10], x[15]);
  QuarterRound<L>(x[1], x[6], x[11], x[12]);
  QuarterRound<L>(x[2], x[7], x[8], x[13]);
  QuarterRound<L>(x[3], x[4], x[9], x[14]);
}

template <class L>
CWENT_AVX512 void Finish(const uint32_t st[16], uint32_t counter, typename L::V x[16], const ChaChaSink& sink) {
  using V = typename L::V;
  V in[16];
  Start<L>(st, counter, in);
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
  L::Put(x, sink);
}

template <class L>
CWENT_AVX512 void Blocks(const uint32_t st[16], uint32_t counter, const ChaChaSink& sink) {
  typename L::V x[16];
  Start<L>(st, counter, x);
  for (int r = 0; r < 10; ++r) DoubleRound<L>(x);
  Finish<L>(st, counter, x, sink);
}


// Both widths' rounds in one loop: their chains are independent, so each
// fills the other's waits.
static CWENT_AVX512_TARGET void Blocks24(const uint32_t st[16], uint32_t counter, const ChaChaSink& sink) {
  __m512i x[16];
  __m256i y[16];
  Start<Lanes16>(st, counter, x);
  Start<Lanes8>(st, counter + 16, y);
  for (int r = 0; r < 10; ++r) {
    DoubleRound<Lanes16>(x);
    DoubleRound<Lanes8>(y);
  }
  Finish<Lanes16>(st, counter, x, sink);
  const size_t off = 16 * 64 - (sink.first != nullptr ? 64 : 0);
  const size_t rest = sink.n > off ? sink.n - off : 0;
  Finish<Lanes8>(st, counter + 16, y,
                 {nullptr, sink.in != nullptr ? sink.in + off : nullptr, sink.out + off, rest});
}

CWENT_AVX512_TARGET void ChaChaBlocks(size_t batch, const uint32_t st[16], uint32_t counter, const ChaChaSink& sink) {
  if (batch == 24) {
    Blocks24(st, counter, sink);
  } else if (batch == 16) {
    Blocks<Lanes16>(st, counter, sink);
  } else {
    Blocks<Lanes8>(st, counter, sink);
  }
}

CWENT_AVX512_TARGET void XorWide(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  const ChaChaSink s{nullptr, in, out, n};
  size_t off = 0;
  for (; off + 64 <= n; off += 64) PutChunk(_mm512_loadu_si512(ks + off), s, off);
  if (off < n) PutChunk(_mm512_maskz_loadu_epi8((__mmask64{1} << (n - off)) - 1, ks + off), s, off);
}

#undef CWENT_AVX512
#undef CWENT_AVX512_TARGET

#else

// Never called: UseWideChaCha() is false where these are not built.
void ChaChaBlocks(size_t, const uint32_t*, uint32_t, const ChaChaSink&) { std::abort(); }
void XorWide(uint8_t*, const uint8_t*, const uint8_t*, size_t) { std::abort(); }

#endif

}  // namespace cwent::crypto::internal
