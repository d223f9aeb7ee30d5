#include "crypto/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/chacha_wide.h"
#include "crypto/poly1305.h"

namespace cwent::crypto {

const base::Error kErrOpen = base::Error::New("message authentication failed");

namespace {

// A libgcrypt failure on an operation whose inputs we have already validated
// means the library is broken or out of memory; there is no sane recovery.
[[noreturn]] void Fatal(const char* what, gcry_error_t err) {
  std::fprintf(stderr, "cwent crypto: %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

void Check(const char* what, gcry_error_t err) {
  if (err) Fatal(what, err);
}

gcry_buffer_t Buf(ByteView v) {
  gcry_buffer_t b{};
  b.size = v.size();
  b.off = 0;
  b.len = v.size();
  // libgcrypt only reads from these buffers.
  b.data = const_cast<uint8_t*>(v.data());
  return b;
}

// RAII owners for libgcrypt handles.
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

struct Cipher {
  gcry_cipher_hd_t h = nullptr;
  ~Cipher() { gcry_cipher_close(h); }
};

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_check_version("1.9.0")) {
      std::fprintf(stderr, "cwent crypto: libgcrypt >= 1.9.0 required, found %s\n", gcry_check_version(nullptr));
      std::abort();
    }
    // Secure memory is a small, globally locked pool that needs mlock rights;
    // with many peers' cipher handles it would run dry. Key material is wiped
    // explicitly instead (and libgcrypt wipes its own contexts on close).
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

Key32 RandomKey32() {
  Key32 k;
  RandomBytes(k);
  return k;
}

bool Equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | (a[i] ^ b[i]);
  return acc == 0;
}

void Wipe(std::span<uint8_t> buf) {
  if (buf.empty()) return;
#if defined(__GNUC__) || defined(__clang__)
  // memset at full speed (a byte-wise volatile loop over a packet's keystream
  // would cost a third of its encryption); the empty asm that may read the
  // buffer keeps the compiler from dropping the memset.
  std::memset(buf.data(), 0, buf.size());
  __asm__ __volatile__("" : : "r"(buf.data()) : "memory");
#else
  volatile uint8_t* p = buf.data();
  for (size_t i = 0; i < buf.size(); ++i) p[i] = 0;
#endif
}

// ---- X25519 ----

void X25519Clamp(Key32& priv) {
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
}

Key32 X25519NewPrivateKey() {
  Key32 k = RandomKey32();
  X25519Clamp(k);
  return k;
}

namespace {

// Scalar multiplication on the Montgomery curve with RFC 7748 encodings
// (little-endian scalar and u-coordinate).
gcry_error_t MontgomeryMul(const Key32& priv, const Key32& point, Key32& out) {
  Init();
  Key32 scalar = priv;
  X25519Clamp(scalar);
  Key32 u = point;
  u[31] &= 127;  // RFC 7748: the top bit of the u-coordinate is ignored
  gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), u.data());
  Wipe(scalar);
  return err;
}

}  // namespace

Key32 X25519PublicKey(const Key32& priv) {
  static constexpr Key32 kBase = {9};
  Key32 out{};
  Check("x25519 public key", MontgomeryMul(priv, kBase, out));
  return out;
}

base::Result<Key32> X25519(const Key32& priv, const Key32& pub) {
  Key32 out{};
  gcry_error_t err = MontgomeryMul(priv, pub, out);
  static constexpr Key32 kZero{};
  // libgcrypt may itself refuse a point whose product is the identity.
  if (err || Equal(out, kZero)) {
    Wipe(out);
    return base::Error::New("x25519: low-order point");
  }
  return out;
}

// ---- Ed25519 ----

Ed25519KeyPair Ed25519FromSeed(const std::array<uint8_t, 32>& seed) {
  Init();
  Sexp key;
  Check("ed25519 key", gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                                       static_cast<int>(seed.size()), seed.data()));
  gcry_ctx_t ctx = nullptr;
  Check("ed25519 context", gcry_mpi_ec_new(&ctx, key.s, nullptr));
  // "q@eddsa" derives the public key from d and returns its RFC 8032 encoding.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (!q) Fatal("ed25519 public key", GPG_ERR_BAD_SECKEY);
  unsigned int nbits = 0;
  const void* qbytes = gcry_mpi_get_opaque(q, &nbits);
  if (!qbytes || nbits != 256) {
    gcry_mpi_release(q);
    Fatal("ed25519 public key", GPG_ERR_INV_LENGTH);
  }
  Ed25519KeyPair kp;
  std::memcpy(kp.public_key.data(), qbytes, 32);
  gcry_mpi_release(q);
  std::memcpy(kp.private_key.data(), seed.data(), 32);
  std::memcpy(kp.private_key.data() + 32, kp.public_key.data(), 32);
  return kp;
}

Ed25519KeyPair Ed25519Generate() {
  std::array<uint8_t, 32> seed;
  RandomBytes(seed);
  Ed25519KeyPair kp = Ed25519FromSeed(seed);
  Wipe(seed);
  return kp;
}

namespace {

// Copies the value of the token `name` (exactly 32 bytes) out of a signature.
bool SigPart(gcry_sexp_t sig, const char* name, uint8_t* out) {
  Sexp part;
  part.s = gcry_sexp_find_token(sig, name, 0);
  if (!part.s) return false;
  size_t len = 0;
  const char* data = gcry_sexp_nth_data(part.s, 1, &len);
  if (!data || len != 32) return false;
  std::memcpy(out, data, 32);
  return true;
}

// s < L, the group order, little-endian: RFC 8032 rejects larger s so that
// signatures are not malleable.
bool ScalarIsCanonical(const uint8_t* s) {
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

}  // namespace

std::array<uint8_t, 64> Ed25519Sign(const std::array<uint8_t, 64>& private_key, ByteView message) {
  Init();
  Sexp key, data, sig;
  Check("ed25519 key", gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))",
                                       32, private_key.data() + 32, 32, private_key.data()));
  Check("ed25519 data", gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                        static_cast<int>(message.size()), message.data()));
  Check("ed25519 sign", gcry_pk_sign(&sig.s, data.s, key.s));
  std::array<uint8_t, 64> out;
  if (!SigPart(sig.s, "r", out.data()) || !SigPart(sig.s, "s", out.data() + 32)) {
    Fatal("ed25519 sign", GPG_ERR_INV_LENGTH);
  }
  return out;
}

bool Ed25519Verify(const std::array<uint8_t, 32>& public_key, ByteView message, ByteView signature) {
  Init();
  if (signature.size() != 64 || !ScalarIsCanonical(signature.data() + 32)) return false;
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      public_key.data()) ||
      gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) ||
      gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32)) {
    return false;
  }
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

// ---- Hashes and MACs ----

std::array<uint8_t, 32> Sha256(ByteView data) {
  Init();
  std::array<uint8_t, 32> out;
  gcry_buffer_t iov = Buf(data);
  Check("sha256", gcry_md_hash_buffers(GCRY_MD_SHA256, 0, out.data(), &iov, 1));
  return out;
}

std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data) {
  Init();
  // HMAC pads short keys with zeros, so an empty key equals a single zero
  // byte, which spares libgcrypt a zero-length key.
  static constexpr uint8_t kZero = 0;
  if (key.empty()) key = ByteView(&kZero, 1);
  std::array<uint8_t, 32> out;
  gcry_buffer_t iov[2] = {Buf(key), Buf(data)};
  Check("hmac-sha256", gcry_md_hash_buffers(GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC, out.data(), iov, 2));
  return out;
}

Bytes HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  constexpr size_t kHashLen = 32;
  if (length > 255 * kHashLen) return {};
  std::array<uint8_t, 32> prk = HmacSha256(salt, ikm);  // empty salt = zeros, by HMAC's key padding
  Bytes out;
  out.reserve(length);
  Bytes block;
  block.reserve(kHashLen + info.size() + 1);
  std::array<uint8_t, 32> t{};
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HmacSha256(prk, block);
    size_t n = std::min(kHashLen, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
  }
  Wipe(prk);
  Wipe(t);
  Wipe(block);
  return out;
}

namespace {

int Blake2sAlgo(size_t out_len) {
  switch (out_len) {
    case 16: return GCRY_MD_BLAKE2S_128;
    case 20: return GCRY_MD_BLAKE2S_160;
    case 28: return GCRY_MD_BLAKE2S_224;
    case 32: return GCRY_MD_BLAKE2S_256;
    default: return 0;
  }
}

void Blake2sInto(int algo, ByteView key, const gcry_buffer_t* iov, int iovcnt, uint8_t* out, size_t out_len) {
  Init();
  if (key.empty()) {
    Check("blake2s", gcry_md_hash_buffers(algo, 0, out, iov, iovcnt));
    return;
  }
  gcry_md_hd_t h = nullptr;
  Check("blake2s open", gcry_md_open(&h, algo, 0));
  // Without GCRY_MD_FLAG_HMAC, setkey selects BLAKE2's own keyed mode.
  gcry_error_t err = gcry_md_setkey(h, key.data(), key.size());
  if (err) {
    gcry_md_close(h);
    Fatal("blake2s key", err);
  }
  for (int i = 0; i < iovcnt; ++i) gcry_md_write(h, static_cast<const uint8_t*>(iov[i].data) + iov[i].off, iov[i].len);
  std::memcpy(out, gcry_md_read(h, algo), out_len);
  gcry_md_close(h);
}

}  // namespace

Bytes Blake2s(ByteView data, size_t out_len, ByteView key) {
  int algo = Blake2sAlgo(out_len);
  if (algo == 0 || key.size() > 32) return {};
  Bytes out(out_len);
  gcry_buffer_t iov = Buf(data);
  Blake2sInto(algo, key, &iov, 1, out.data(), out_len);
  return out;
}

std::array<uint8_t, 32> Blake2s256(ByteView data) {
  std::array<uint8_t, 32> out;
  gcry_buffer_t iov = Buf(data);
  Blake2sInto(GCRY_MD_BLAKE2S_256, {}, &iov, 1, out.data(), out.size());
  return out;
}

std::array<uint8_t, 32> Blake2s256(std::initializer_list<ByteView> parts) {
  Init();
  std::array<uint8_t, 32> out;
  gcry_md_hd_t h = nullptr;
  Check("blake2s open", gcry_md_open(&h, GCRY_MD_BLAKE2S_256, 0));
  for (ByteView p : parts) gcry_md_write(h, p.data(), p.size());
  std::memcpy(out.data(), gcry_md_read(h, GCRY_MD_BLAKE2S_256), out.size());
  gcry_md_close(h);
  return out;
}

std::array<uint8_t, 16> Blake2sMac16(ByteView key, ByteView data) {
  std::array<uint8_t, 16> out;
  if (key.size() > 32) Fatal("blake2s key", GPG_ERR_INV_KEYLEN);
  gcry_buffer_t iov = Buf(data);
  Blake2sInto(GCRY_MD_BLAKE2S_128, key, &iov, 1, out.data(), out.size());
  return out;
}

std::array<uint8_t, 32> HmacBlake2s(ByteView key, ByteView data) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> pad{};
  if (key.size() > kBlock) {
    std::array<uint8_t, 32> k = Blake2s256(key);
    std::memcpy(pad.data(), k.data(), k.size());
    Wipe(k);
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (uint8_t& b : pad) b ^= 0x36;
  std::array<uint8_t, 32> inner;
  gcry_buffer_t iov[2] = {Buf(pad), Buf(data)};
  Blake2sInto(GCRY_MD_BLAKE2S_256, {}, iov, 2, inner.data(), inner.size());
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  std::array<uint8_t, 32> out;
  iov[1] = Buf(inner);
  Blake2sInto(GCRY_MD_BLAKE2S_256, {}, iov, 2, out.data(), out.size());
  Wipe(pad);
  Wipe(inner);
  return out;
}

// ---- AEADs ----

namespace {

// One AEAD operation on an open handle whose key is set. in and out may be
// the same buffer. Returns false on a bad tag (open only).
bool AeadRun(gcry_cipher_hd_t h, bool seal, ByteView nonce, ByteView in, ByteView ad, uint8_t* out) {
  gcry_error_t err = gcry_cipher_setiv(h, nonce.data(), nonce.size());
  if (err) Fatal("aead nonce", err);
  if (!ad.empty()) {
    err = gcry_cipher_authenticate(h, ad.data(), ad.size());
    if (err) Fatal("aead ad", err);
  }
  if (seal) {
    if (!in.empty()) {
      // A null input tells libgcrypt to work in place.
      err = in.data() == out ? gcry_cipher_encrypt(h, out, in.size(), nullptr, 0)
                             : gcry_cipher_encrypt(h, out, in.size(), in.data(), in.size());
      if (err) Fatal("aead encrypt", err);
    }
    err = gcry_cipher_gettag(h, out + in.size(), kTagSize);
    if (err) Fatal("aead tag", err);
    return true;
  }
  if (in.size() < kTagSize) return false;
  size_t n = in.size() - kTagSize;
  // The tag is copied out first so that no output placement can clobber it.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + n, kTagSize);
  if (n > 0) {
    err = in.data() == out ? gcry_cipher_decrypt(h, out, n, nullptr, 0) : gcry_cipher_decrypt(h, out, n, in.data(), n);
    if (err) Fatal("aead decrypt", err);
  }
  err = gcry_cipher_checktag(h, tag, kTagSize);
  if (err) {
    // Unauthenticated plaintext must not be used; leave nothing behind.
    Wipe({out, n});
    return false;
  }
  return true;
}

gcry_cipher_hd_t OpenCipher(int algo, int mode, const Key32& key) {
  Init();
  gcry_cipher_hd_t h = nullptr;
  Check("cipher open", gcry_cipher_open(&h, algo, mode, 0));
  gcry_error_t err = gcry_cipher_setkey(h, key.data(), key.size());
  if (err) {
    gcry_cipher_close(h);
    Fatal("cipher key", err);
  }
  return h;
}

// Seal and open on a handle whose key is set: the one-shot forms and the
// reusable AES-GCM context share them.
Bytes SealOn(gcry_cipher_hd_t h, ByteView nonce12, ByteView plaintext, ByteView ad) {
  if (nonce12.size() != 12) Fatal("aead nonce", GPG_ERR_INV_LENGTH);
  Bytes out(plaintext.size() + kTagSize);
  AeadRun(h, true, nonce12, plaintext, ad, out.data());
  return out;
}

base::Result<Bytes> OpenOn(gcry_cipher_hd_t h, ByteView nonce12, ByteView ciphertext, ByteView ad) {
  if (nonce12.size() != 12) return base::Error::New("aead: nonce must be 12 bytes");
  if (ciphertext.size() < kTagSize) return kErrOpen;
  Bytes out(ciphertext.size() - kTagSize);
  if (!AeadRun(h, false, nonce12, ciphertext, ad, out.data())) return kErrOpen;
  return out;
}

Bytes OneShotSeal(int algo, int mode, const Key32& key, ByteView nonce12, ByteView plaintext, ByteView ad) {
  if (nonce12.size() != 12) Fatal("aead nonce", GPG_ERR_INV_LENGTH);
  Cipher c{OpenCipher(algo, mode, key)};
  return SealOn(c.h, nonce12, plaintext, ad);
}

base::Result<Bytes> OneShotOpen(int algo, int mode, const Key32& key, ByteView nonce12, ByteView ciphertext,
                                ByteView ad) {
  // Refused before the key is set up.
  if (nonce12.size() != 12 || ciphertext.size() < kTagSize) return OpenOn(nullptr, nonce12, ciphertext, ad);
  Cipher c{OpenCipher(algo, mode, key)};
  return OpenOn(c.h, nonce12, ciphertext, ad);
}

void CounterNonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

struct ChaCha20Poly1305::Impl {
  // With the wide keystream (h null): ChaCha20's key words, the rest of the
  // state being set per message; otherwise libgcrypt's AEAD.
  uint32_t key_words[8] = {};
  gcry_cipher_hd_t h = nullptr;
};

namespace {

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Poly1305 over data padded with zeros to a whole 16-byte block.
void MacPadded(internal::Poly1305& mac, const uint8_t* p, size_t n) {
  internal::Poly1305Blocks(mac, p, n / 16);
  if (n % 16 != 0) {
    uint8_t last[16] = {};
    std::memcpy(last, p + n / 16 * 16, n % 16);
    internal::Poly1305Blocks(mac, last, 1);
  }
}

void MacTag(internal::Poly1305& mac, size_t ad_len, size_t ct_len, uint8_t tag[kTagSize]) {
  uint8_t lens[16];
  for (int i = 0; i < 8; ++i) {
    lens[i] = static_cast<uint8_t>(static_cast<uint64_t>(ad_len) >> (8 * i));
    lens[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(ct_len) >> (8 * i));
  }
  internal::Poly1305Blocks(mac, lens, 1);
  internal::Poly1305Final(mac, tag);
}

// RFC 8439's AEAD with the wide keystream and our Poly1305 (eight blocks a
// step where the CPU has IFMA; MacTag wipes its state): block 0 keys
// Poly1305 and blocks 1.. encrypt; an opened message is authenticated
// before any of it is decrypted. in and out may be the same buffer.
bool WideRun(ChaCha20Poly1305::Impl& im, bool seal, const uint8_t nonce[12], ByteView in, ByteView ad,
             uint8_t* out) {
  namespace wide = internal;
  size_t n = in.size();
  uint8_t tag[kTagSize];
  if (!seal) {
    if (n < kTagSize) return false;
    n -= kTagSize;
    std::memcpy(tag, in.data() + n, kTagSize);
  }
  uint32_t st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::memcpy(st + 4, im.key_words, sizeof(im.key_words));
  st[12] = 0;
  for (int i = 0; i < 3; ++i) st[13 + i] = LoadLe32(nonce + 4 * i);
  const size_t blocks = 1 + (n + 63) / 64;
  size_t batch = wide::ChaChaBatch(blocks);
  // The first batch: block 0 keys Poly1305; a seal encrypts the rest of it at
  // once, an open keeps its keystream until the tag has been checked.
  const size_t first = std::min(n, batch * 64 - 64);
  uint8_t key_block[64];
  uint8_t ks[1536];
  wide::ChaChaBlocks(batch, st, 0, {key_block, seal ? in.data() : nullptr, seal ? out : ks, first});
  internal::Poly1305 mac;
  internal::Poly1305Init(mac, key_block);
  MacPadded(mac, ad.data(), ad.size());
  bool ok = true;
  if (!seal) {
    uint8_t want[kTagSize];
    MacPadded(mac, in.data(), n);
    MacTag(mac, ad.size(), n, want);
    ok = Equal(ByteView(want, kTagSize), ByteView(tag, kTagSize));
    if (ok) wide::XorWide(out, in.data(), ks, first);
    Wipe({ks, first});
  }
  if (ok) {
    uint32_t counter = static_cast<uint32_t>(batch);
    for (size_t pos = first; pos < n; counter += static_cast<uint32_t>(batch)) {
      batch = wide::ChaChaBatch(blocks - counter);
      const size_t take = std::min(n - pos, batch * 64);
      wide::ChaChaBlocks(batch, st, counter, {nullptr, in.data() + pos, out + pos, take});
      pos += take;
    }
    if (seal) {
      MacPadded(mac, out, n);
      MacTag(mac, ad.size(), n, out + n);
    }
  }
  // A refused message leaves out zeroed, as libgcrypt's AEAD does (nothing
  // was decrypted into it).
  if (!ok) Wipe({out, n});
  Wipe(key_block);
  Wipe({reinterpret_cast<uint8_t*>(st), sizeof(st)});
  return ok;
}

bool Run(ChaCha20Poly1305::Impl& im, bool seal, const uint8_t nonce[12], ByteView in, ByteView ad, uint8_t* out) {
  if (im.h == nullptr) return WideRun(im, seal, nonce, in, ad, out);
  return AeadRun(im.h, seal, ByteView(nonce, 12), in, ad, out);
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(const Key32& key) : impl_(std::make_unique<Impl>()) {
  Init();
  if (internal::UseWideChaCha()) {
    for (int i = 0; i < 8; ++i) impl_->key_words[i] = LoadLe32(key.data() + 4 * i);
  } else {
    impl_->h = OpenCipher(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, key);
  }
}

ChaCha20Poly1305::~ChaCha20Poly1305() {
  Wipe({reinterpret_cast<uint8_t*>(impl_->key_words), sizeof(impl_->key_words)});
  if (impl_->h != nullptr) gcry_cipher_close(impl_->h);
}

void ChaCha20Poly1305::Seal(ByteView nonce, ByteView plaintext, ByteView ad, uint8_t* out) {
  if (nonce.size() != 12) Fatal("chacha20-poly1305 nonce", GPG_ERR_INV_LENGTH);
  Run(*impl_, true, nonce.data(), plaintext, ad, out);
}

bool ChaCha20Poly1305::Open(ByteView nonce, ByteView ciphertext, ByteView ad, uint8_t* out) {
  if (nonce.size() != 12) return false;
  return Run(*impl_, false, nonce.data(), ciphertext, ad, out);
}

void ChaCha20Poly1305::SealCounter(uint64_t counter, ByteView plaintext, ByteView ad, uint8_t* out) {
  uint8_t nonce[12];
  CounterNonce(counter, nonce);
  Run(*impl_, true, nonce, plaintext, ad, out);
}

bool ChaCha20Poly1305::OpenCounter(uint64_t counter, ByteView ciphertext, ByteView ad, uint8_t* out) {
  uint8_t nonce[12];
  CounterNonce(counter, nonce);
  return Run(*impl_, false, nonce, ciphertext, ad, out);
}

Bytes ChaCha20Poly1305Seal(const Key32& key, ByteView nonce12, ByteView plaintext, ByteView ad) {
  return OneShotSeal(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, key, nonce12, plaintext, ad);
}

base::Result<Bytes> ChaCha20Poly1305Open(const Key32& key, ByteView nonce12, ByteView ciphertext, ByteView ad) {
  return OneShotOpen(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, key, nonce12, ciphertext, ad);
}

namespace {

inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = Rotl(d, 16);
  c += d; b ^= c; b = Rotl(b, 12);
  a += b; d ^= a; d = Rotl(d, 8);
  c += d; b ^= c; b = Rotl(b, 7);
}

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, 32> HChaCha20(const Key32& key, std::span<const uint8_t, 16> nonce16) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce16.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  Wipe({reinterpret_cast<uint8_t*>(x), sizeof(x)});
  return out;
}

namespace {

// The subkey and the inner 12-byte nonce of XChaCha20-Poly1305.
void XChaChaDerive(const Key32& key, ByteView nonce24, Key32& subkey, uint8_t nonce12[12]) {
  subkey = HChaCha20(key, std::span<const uint8_t, 16>(nonce24.data(), 16));
  std::memset(nonce12, 0, 4);
  std::memcpy(nonce12 + 4, nonce24.data() + 16, 8);
}

}  // namespace

Bytes XChaCha20Poly1305Seal(const Key32& key, ByteView nonce24, ByteView plaintext, ByteView ad) {
  if (nonce24.size() != 24) Fatal("xchacha20-poly1305 nonce", GPG_ERR_INV_LENGTH);
  Key32 subkey;
  uint8_t nonce12[12];
  XChaChaDerive(key, nonce24, subkey, nonce12);
  Bytes out = ChaCha20Poly1305Seal(subkey, ByteView(nonce12, 12), plaintext, ad);
  Wipe(subkey);
  return out;
}

base::Result<Bytes> XChaCha20Poly1305Open(const Key32& key, ByteView nonce24, ByteView ciphertext, ByteView ad) {
  if (nonce24.size() != 24) return base::Error::New("xchacha20-poly1305: nonce must be 24 bytes");
  Key32 subkey;
  uint8_t nonce12[12];
  XChaChaDerive(key, nonce24, subkey, nonce12);
  base::Result<Bytes> out = ChaCha20Poly1305Open(subkey, ByteView(nonce12, 12), ciphertext, ad);
  Wipe(subkey);
  return out;
}

Bytes Aes256GcmSeal(const Key32& key, ByteView nonce12, ByteView plaintext, ByteView ad) {
  return OneShotSeal(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, key, nonce12, plaintext, ad);
}

base::Result<Bytes> Aes256GcmOpen(const Key32& key, ByteView nonce12, ByteView ciphertext, ByteView ad) {
  return OneShotOpen(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, key, nonce12, ciphertext, ad);
}

struct Aes256Gcm::Handle {
  Cipher c;
};

Aes256Gcm::Aes256Gcm(const Key32& key)
    : h_(new Handle{Cipher{OpenCipher(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, key)}}) {}

Aes256Gcm::~Aes256Gcm() = default;

Bytes Aes256Gcm::Seal(ByteView nonce12, ByteView plaintext, ByteView ad) {
  // setiv starts a new message on the handle: nothing of the last one stays.
  return SealOn(h_->c.h, nonce12, plaintext, ad);
}

base::Result<Bytes> Aes256Gcm::Open(ByteView nonce12, ByteView ciphertext, ByteView ad) {
  return OpenOn(h_->c.h, nonce12, ciphertext, ad);
}

}  // namespace cwent::crypto
