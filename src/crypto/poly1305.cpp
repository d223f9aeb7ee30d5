#include "crypto/poly1305.h"

#include <bit>
#include <cstring>

#include "crypto/cpu_form.h"
#include "crypto/crypto.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CWENT_IFMA_POLY1305 1
#include <immintrin.h>
// As in chacha_wide.cpp: the intrinsics' undefined merge operands.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace cwent::crypto::internal {

namespace {

using U128 = unsigned __int128;

constexpr uint64_t kM44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kM42 = (uint64_t{1} << 42) - 1;
// 2^128 in the top limb (bit 88 + 40).
constexpr uint64_t kHibit = uint64_t{1} << 40;
// Below this many blocks making r^2..r^8 costs more than the wide form saves.
constexpr size_t kWideMin = 16;

uint64_t Le64(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// h = h * r mod 2^130 - 5, partly reduced: limbs below 2^44 + 2^13. 2^132 is
// 20 mod p, so the products past the top limb come back multiplied by 20.
inline __attribute__((always_inline)) void MulReduce(uint64_t h[3], const uint64_t r[3]) {
  const uint64_t s1 = r[1] * 20, s2 = r[2] * 20;
  const U128 d0 = U128{h[0]} * r[0] + U128{h[1]} * s2 + U128{h[2]} * s1;
  U128 d1 = U128{h[0]} * r[1] + U128{h[1]} * r[0] + U128{h[2]} * s2;
  U128 d2 = U128{h[0]} * r[2] + U128{h[1]} * r[1] + U128{h[2]} * r[0];
  uint64_t c = static_cast<uint64_t>(d0 >> 44);
  h[0] = static_cast<uint64_t>(d0) & kM44;
  d1 += c;
  c = static_cast<uint64_t>(d1 >> 44);
  h[1] = static_cast<uint64_t>(d1) & kM44;
  d2 += c;
  c = static_cast<uint64_t>(d2 >> 42);
  h[2] = static_cast<uint64_t>(d2) & kM42;
  h[0] += c * 5;
  c = h[0] >> 44;
  h[0] &= kM44;
  h[1] += c;
}

// n blocks, one at a time in 64-bit words (h = h0 + h1 2^64 + h2 2^128):
// five full products a block where 44-bit limbs take nine. The clamped
// r1 is a multiple of 4, so the products past 2^128 come back as
// h1 r1 2^128 = h1 (5 r1 / 4) mod p, and h2 r1 2^192 likewise at 2^64.
// hibit is 1 for a whole block.
void BlocksScalar(Poly1305& st, const uint8_t* p, size_t n, uint64_t hibit) {
  // From the limbs (below 2^45, 2^45 and 2^43: h2 here is below 2^4, and
  // folding all but its low 2 bits back as times 5 leaves it below 8, as
  // h2 * s1 needs).
  U128 t = U128{st.h[0]} + (U128{st.h[1]} << 44);
  uint64_t h0 = static_cast<uint64_t>(t);
  t = (t >> 64) + (U128{st.h[2]} << 24);
  uint64_t h1 = static_cast<uint64_t>(t);
  uint64_t h2 = static_cast<uint64_t>(t >> 64);
  const uint64_t r0 = st.r[0] | st.r[1] << 44, r1 = st.r[1] >> 20 | st.r[2] << 24, s1 = r1 + (r1 >> 2);
  const auto fold = [&h0, &h1, &h2] {
    const uint64_t c = (h2 >> 2) * 5;
    h2 &= 3;
    U128 s = U128{h0} + c;
    h0 = static_cast<uint64_t>(s);
    s = U128{h1} + static_cast<uint64_t>(s >> 64);
    h1 = static_cast<uint64_t>(s);
    h2 += static_cast<uint64_t>(s >> 64);
  };
  fold();
  for (; n > 0; --n, p += 16) {
    t = U128{h0} + Le64(p);
    h0 = static_cast<uint64_t>(t);
    t = U128{h1} + Le64(p + 8) + static_cast<uint64_t>(t >> 64);
    h1 = static_cast<uint64_t>(t);
    h2 += static_cast<uint64_t>(t >> 64) + hibit;
    const U128 d0 = U128{h0} * r0 + U128{h1} * s1;
    U128 d1 = U128{h0} * r1 + U128{h1} * r0 + U128{h2 * s1};
    h2 *= r0;  // h2 below 8 (the fold and one block's carries), so h2 r0 fits
    h0 = static_cast<uint64_t>(d0);
    d1 += d0 >> 64;
    h1 = static_cast<uint64_t>(d1);
    h2 += static_cast<uint64_t>(d1 >> 64);
    fold();
  }
  // Back to the limbs: h below 2^131, so the top limb stays below 2^43.
  st.h[0] = h0 & kM44;
  st.h[1] = (h0 >> 44 | h1 << 20) & kM44;
  st.h[2] = h1 >> 24 | h2 << 40;
}

bool CpuHasIfma() {
#ifdef CWENT_IFMA_POLY1305
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
#else
  return false;
#endif
}

CpuForm& Ifma() {
  static CpuForm form{CpuHasIfma()};
  return form;
}

// Carries limb to limb, passes times round the top (2^130 = 5 mod p), then
// once more from the bottom limb.
void Carry(uint64_t h[3], int passes) {
  for (int i = 0; i < passes; ++i) {
    h[1] += h[0] >> 44;
    h[0] &= kM44;
    h[2] += h[1] >> 44;
    h[1] &= kM44;
    h[0] += (h[2] >> 42) * 5;
    h[2] &= kM42;
  }
  h[1] += h[0] >> 44;
  h[0] &= kM44;
}

#ifdef CWENT_IFMA_POLY1305

#define CWENT_IFMA __attribute__((target("avx512f,avx512ifma")))
#define CWENT_IFMA_INLINE __attribute__((target("avx512f,avx512ifma"), always_inline)) inline

// Eight accumulators, one a lane, by limb.
struct Lanes {
  __m512i l0, l1, l2;
};

// The limbs of a multiplier and its top two multiplied by 20.
struct Mult {
  __m512i r0, r1, r2, s1, s2;
};

CWENT_IFMA_INLINE __m512i Set1(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

CWENT_IFMA_INLINE __m512i Times20(__m512i v) {
  return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2));
}

CWENT_IFMA_INLINE __m512i Lo(__m512i acc, __m512i a, __m512i b) { return _mm512_madd52lo_epu64(acc, a, b); }
CWENT_IFMA_INLINE __m512i Hi(__m512i acc, __m512i a, __m512i b) { return _mm512_madd52hi_epu64(acc, a, b); }

// MulReduce lane by lane. IFMA gives each 52 x 52-bit product as its low and
// high 52 bits, so a limb's sum is lo + hi * 2^52: its carry into the next
// 44-bit limb is lo >> 44 plus hi << 8 (hi << 10 above the 42-bit top limb).
// Inputs stay below 2^52 as IFMA requires: limbs below 2^46 with a block
// added, multipliers below 2^49.
// h * m + a: a (limbs below 2^46) enters as the low sums' start.
CWENT_IFMA_INLINE Lanes MulLanes(const Lanes& h, const Mult& m, const Lanes& a) {
  const __m512i z = _mm512_setzero_si512();
  __m512i lo0 = Lo(Lo(Lo(a.l0, h.l0, m.r0), h.l1, m.s2), h.l2, m.s1);
  __m512i hi0 = Hi(Hi(Hi(z, h.l0, m.r0), h.l1, m.s2), h.l2, m.s1);
  __m512i lo1 = Lo(Lo(Lo(a.l1, h.l0, m.r1), h.l1, m.r0), h.l2, m.s2);
  __m512i hi1 = Hi(Hi(Hi(z, h.l0, m.r1), h.l1, m.r0), h.l2, m.s2);
  __m512i lo2 = Lo(Lo(Lo(a.l2, h.l0, m.r2), h.l1, m.r1), h.l2, m.r0);
  __m512i hi2 = Hi(Hi(Hi(z, h.l0, m.r2), h.l1, m.r1), h.l2, m.r0);
  const __m512i m44 = Set1(kM44);
  const __m512i m42 = Set1(kM42);
  Lanes out;
  __m512i c = _mm512_add_epi64(_mm512_srli_epi64(lo0, 44), _mm512_slli_epi64(hi0, 8));
  out.l0 = _mm512_and_si512(lo0, m44);
  lo1 = _mm512_add_epi64(lo1, c);
  c = _mm512_add_epi64(_mm512_srli_epi64(lo1, 44), _mm512_slli_epi64(hi1, 8));
  out.l1 = _mm512_and_si512(lo1, m44);
  lo2 = _mm512_add_epi64(lo2, c);
  c = _mm512_add_epi64(_mm512_srli_epi64(lo2, 42), _mm512_slli_epi64(hi2, 10));
  out.l2 = _mm512_and_si512(lo2, m42);
  out.l0 = _mm512_add_epi64(out.l0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
  c = _mm512_srli_epi64(out.l0, 44);
  out.l0 = _mm512_and_si512(out.l0, m44);
  out.l1 = _mm512_add_epi64(out.l1, c);
  return out;
}

// Blocks p[0..7], block j in lane j.
CWENT_IFMA_INLINE Lanes LoadBlocks(const uint8_t* p) {
  const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64);
  const __m512i t0 = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
  const __m512i t1 = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
  const __m512i m44 = Set1(kM44);
  Lanes out;
  out.l0 = _mm512_and_si512(t0, m44);
  out.l1 = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(t0, 44), _mm512_slli_epi64(t1, 20)), m44);
  out.l2 = _mm512_or_si512(_mm512_srli_epi64(t1, 24), Set1(kHibit));
  return out;
}

CWENT_IFMA_INLINE Mult Broadcast(const uint64_t r[3]) {
  return {Set1(r[0]), Set1(r[1]), Set1(r[2]), Set1(r[1] * 20), Set1(r[2] * 20)};
}


// r^2 .. r^8 and r^16 as a tree of products (three deep, not seven in a
// row), so that their multiplications overlap.
void MakePowers(Poly1305& st) {
  uint64_t p[9][3];
  std::memcpy(p[1], st.r, sizeof(p[1]));
  const auto mul = [&p](int to, int a, int b) {
    std::memcpy(p[to], p[a], sizeof(p[to]));
    MulReduce(p[to], p[b]);
  };
  mul(2, 1, 1);
  mul(3, 2, 1);
  mul(4, 2, 2);
  mul(5, 4, 1);
  mul(6, 4, 2);
  mul(7, 4, 3);
  mul(8, 4, 4);
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 3; ++i) st.pw[i][j] = p[8 - j][i];
  }
  std::memcpy(st.r16, p[8], sizeof(st.r16));
  MulReduce(st.r16, p[8]);
  st.powers_ready = true;
}

// groups * 8 blocks: lane j accumulates blocks j, j + 8, ... times r^8 a
// step, then times r^(8-j) so the lanes' sum is the serial result. The
// accumulator so far enters with block 0. Where there are enough blocks
// two such chains (even and odd groups, times r^16 a step) run side by side
// to hide each other's latency, and then merge (even times r^8 plus odd).
CWENT_IFMA void BlocksWide(Poly1305& st, const uint8_t* p, size_t groups) {
  if (!st.powers_ready) MakePowers(st);
  const uint64_t r8_limbs[3] = {st.pw[0][0], st.pw[1][0], st.pw[2][0]};
  const Mult r8 = Broadcast(r8_limbs);
  Lanes acc = LoadBlocks(p);
  acc.l0 = _mm512_add_epi64(acc.l0, _mm512_maskz_set1_epi64(1, static_cast<long long>(st.h[0])));
  acc.l1 = _mm512_add_epi64(acc.l1, _mm512_maskz_set1_epi64(1, static_cast<long long>(st.h[1])));
  acc.l2 = _mm512_add_epi64(acc.l2, _mm512_maskz_set1_epi64(1, static_cast<long long>(st.h[2])));
  size_t g = 1;
  if (groups >= 4) {
    const Mult r16 = Broadcast(st.r16);
    Lanes odd = LoadBlocks(p + 128);
    for (g = 2; g + 2 <= groups; g += 2) {
      acc = MulLanes(acc, r16, LoadBlocks(p + 128 * g));
      odd = MulLanes(odd, r16, LoadBlocks(p + 128 * (g + 1)));
    }
    acc = MulLanes(acc, r8, odd);
  }
  for (; g < groups; ++g) acc = MulLanes(acc, r8, LoadBlocks(p + 128 * g));
  Mult pw;
  pw.r0 = _mm512_loadu_si512(st.pw[0]);
  pw.r1 = _mm512_loadu_si512(st.pw[1]);
  pw.r2 = _mm512_loadu_si512(st.pw[2]);
  pw.s1 = Times20(pw.r1);
  pw.s2 = Times20(pw.r2);
  const Lanes zero = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  acc = MulLanes(acc, pw, zero);
  // Eight limbs below 2^45 each: their sums fit, and one carry pass brings
  // them back under MulReduce's input bounds.
  st.h[0] = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc.l0));
  st.h[1] = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc.l1));
  st.h[2] = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc.l2));
  Carry(st.h, 1);
}

#undef CWENT_IFMA
#undef CWENT_IFMA_INLINE

#endif

}  // namespace

bool UseWidePoly1305() { return Ifma().On(); }

bool SetWidePoly1305ForTest(bool on) { return Ifma().SetForTest(on); }

void Poly1305Init(Poly1305& st, const uint8_t key[32]) {
  const uint64_t t0 = Le64(key), t1 = Le64(key + 8);
  // RFC 8439's clamping, by limb.
  st.r[0] = t0 & 0xffc0fffffff;
  st.r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
  st.r[2] = (t1 >> 24) & 0x00ffffffc0f;
  st.h[0] = st.h[1] = st.h[2] = 0;
  st.pad[0] = Le64(key + 16);
  st.pad[1] = Le64(key + 24);
  st.powers_ready = false;
}

void Poly1305Blocks(Poly1305& st, const uint8_t* p, size_t n) {
#ifdef CWENT_IFMA_POLY1305
  if (n >= kWideMin && UseWidePoly1305()) {
    const size_t groups = n / 8;
    BlocksWide(st, p, groups);
    p += groups * 128;
    n -= groups * 8;
  }
#endif
  BlocksScalar(st, p, n, 1);
}

void Poly1305Short(Poly1305& st, const uint8_t* p, size_t n) {
  uint8_t b[16] = {};
  std::memcpy(b, p, n);
  b[n] = 1;
  BlocksScalar(st, b, 1, 0);
}

void Poly1305Final(Poly1305& st, uint8_t tag[16]) {
  // Full carry (twice round: the first can carry out of the top limb
  // again), then h - p where h >= p, chosen without a branch.
  Carry(st.h, 2);
  uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
  uint64_t g0 = h0 + 5;
  uint64_t g1 = h1 + (g0 >> 44);
  g0 &= kM44;
  uint64_t g2 = h2 + (g1 >> 44) - (uint64_t{1} << 42);
  g1 &= kM44;
  const uint64_t use_g = (g2 >> 63) - 1;  // all ones where h + 5 reached 2^130
  h0 = (h0 & ~use_g) | (g0 & use_g);
  h1 = (h1 & ~use_g) | (g1 & use_g);
  h2 = (h2 & ~use_g) | (g2 & use_g);
  // + the key's second half, mod 2^128.
  const uint64_t t0 = st.pad[0], t1 = st.pad[1];
  h0 += t0 & kM44;
  h1 += (((t0 >> 44) | (t1 << 20)) & kM44) + (h0 >> 44);
  h0 &= kM44;
  h2 += (t1 >> 24) + (h1 >> 44);
  h1 &= kM44;
  PutLe64(tag, h0 | h1 << 44);
  PutLe64(tag + 8, h1 >> 20 | h2 << 24);
  Wipe({reinterpret_cast<uint8_t*>(&st), sizeof(st)});
}

}  // namespace cwent::crypto::internal
