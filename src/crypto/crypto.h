#pragma once

// Thin wrappers over libgcrypt: X25519, Ed25519, AES-256-GCM,
// ChaCha20-Poly1305, XChaCha20-Poly1305, BLAKE2s, HMAC, HKDF, SHA-256 and a
// cryptographic random source. Sealed output is ciphertext followed by the
// 16-byte tag.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cwent::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Key32 = std::array<uint8_t, 32>;

inline constexpr size_t kTagSize = 16;

// Must be called once before any other function (idempotent, thread-safe);
// every function below also calls it.
void Init();

// Fills out with cryptographically secure random bytes.
void RandomBytes(std::span<uint8_t> out);
Key32 RandomKey32();
// Unpredictable bytes for values that are sent in the clear and must not
// repeat (nonces, transaction IDs), never for keys: cheaper per call than
// RandomBytes where the library keeps a nonce generator apart.
void NonceBytes(std::span<uint8_t> out);

// Constant-time comparison.
bool Equal(ByteView a, ByteView b);
// Overwrites memory so the compiler cannot drop it.
void Wipe(std::span<uint8_t> buf);

// ---- X25519 (RFC 7748) ----
// Clamps a private key in place (the usual bit fiddling).
void X25519Clamp(Key32& priv);
// A new random private key, clamped.
Key32 X25519NewPrivateKey();
// The public key of priv (priv is clamped before use).
Key32 X25519PublicKey(const Key32& priv);
// DH(priv, pub). Fails on an all-zero shared secret (a low-order public key).
base::Result<Key32> X25519(const Key32& priv, const Key32& pub);

// ---- Ed25519 (RFC 8032) ----
// The private key is the 64-byte form: the 32-byte seed followed by the
// 32-byte public key.
struct Ed25519KeyPair {
  std::array<uint8_t, 32> public_key;
  std::array<uint8_t, 64> private_key;
};
Ed25519KeyPair Ed25519FromSeed(const std::array<uint8_t, 32>& seed);
Ed25519KeyPair Ed25519Generate();
std::array<uint8_t, 64> Ed25519Sign(const std::array<uint8_t, 64>& private_key, ByteView message);
bool Ed25519Verify(const std::array<uint8_t, 32>& public_key, ByteView message, ByteView signature);

// ---- Hashes and MACs ----
std::array<uint8_t, 32> Sha256(ByteView data);
std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data);
// HKDF-SHA-256 (RFC 5869): extract with salt (empty = zeros), expand to length.
// A length over 255 * 32 bytes, which RFC 5869 forbids, yields an empty vector.
Bytes HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length);

// BLAKE2s (RFC 7693). key empty (plain) or 1..32 bytes (keyed). The output
// length is part of BLAKE2s's parameter block, so it cannot be had by
// truncation: out_len must be one libgcrypt offers (16, 20, 28 or 32); any
// other out_len, or a longer key, yields an empty vector.
Bytes Blake2s(ByteView data, size_t out_len = 32, ByteView key = {});
std::array<uint8_t, 32> Blake2s256(ByteView data);
std::array<uint8_t, 32> Blake2s256(std::initializer_list<ByteView> parts);  // hash of the concatenation
std::array<uint8_t, 16> Blake2sMac16(ByteView key, ByteView data);
// HMAC over BLAKE2s-256 (block size 64), as WireGuard uses it.
std::array<uint8_t, 32> HmacBlake2s(ByteView key, ByteView data);

// ---- AEADs ----
// A reusable AEAD context holding one key. Not thread-safe: use one per thread.
// Seal writes plaintext.size() + 16 bytes to out (out may alias plaintext);
// Open writes ciphertext.size() - 16 bytes and returns false on a bad tag or
// a ciphertext shorter than the tag.
class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(const Key32& key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // nonce: 12 bytes.
  void Seal(ByteView nonce, ByteView plaintext, ByteView ad, uint8_t* out);
  bool Open(ByteView nonce, ByteView ciphertext, ByteView ad, uint8_t* out);
  // WireGuard's nonce: 4 zero bytes then the 64-bit little-endian counter.
  void SealCounter(uint64_t counter, ByteView plaintext, ByteView ad, uint8_t* out);
  bool OpenCounter(uint64_t counter, ByteView ciphertext, ByteView ad, uint8_t* out);

  struct Impl;  // the crypto library's own

 private:
  std::unique_ptr<Impl> impl_;
};

// One-shot forms.
Bytes ChaCha20Poly1305Seal(const Key32& key, ByteView nonce12, ByteView plaintext, ByteView ad);
base::Result<Bytes> ChaCha20Poly1305Open(const Key32& key, ByteView nonce12, ByteView ciphertext, ByteView ad);

// XChaCha20-Poly1305: 24-byte nonce (HChaCha20 on the first 16 bytes, then
// ChaCha20-Poly1305 with 4 zero bytes + the last 8).
std::array<uint8_t, 32> HChaCha20(const Key32& key, std::span<const uint8_t, 16> nonce16);
Bytes XChaCha20Poly1305Seal(const Key32& key, ByteView nonce24, ByteView plaintext, ByteView ad);
base::Result<Bytes> XChaCha20Poly1305Open(const Key32& key, ByteView nonce24, ByteView ciphertext, ByteView ad);

// AES-256-GCM with a 12-byte nonce.
Bytes Aes256GcmSeal(const Key32& key, ByteView nonce12, ByteView plaintext, ByteView ad);
base::Result<Bytes> Aes256GcmOpen(const Key32& key, ByteView nonce12, ByteView ciphertext, ByteView ad);

// The same with the key set up once, for a key that seals many messages
// (opening the crypto library's handle costs far more than a short message).
// Not thread-safe: one per thread, or under a lock.
class Aes256Gcm {
 public:
  explicit Aes256Gcm(const Key32& key);
  ~Aes256Gcm();
  Aes256Gcm(const Aes256Gcm&) = delete;
  Aes256Gcm& operator=(const Aes256Gcm&) = delete;

  Bytes Seal(ByteView nonce12, ByteView plaintext, ByteView ad);
  base::Result<Bytes> Open(ByteView nonce12, ByteView ciphertext, ByteView ad);

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
};

// The error of a failed Open (message "message authentication failed").
extern const base::Error kErrOpen;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace cwent::crypto
