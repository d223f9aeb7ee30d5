/*
 * Checks the crypto wrappers against fixed answers, against each other, and against libgcrypt
 * called directly. Hex strings become bytes through small helpers, go through a wrapper, and come
 * back as hex or byte vectors for comparison, so a failure prints readable values. The reusable
 * ChaCha20-Poly1305 context and the bare Poly1305 code run once per implementation form. A scoped
 * object sets process-wide switches for the form and puts them back when the test's fixture is
 * destroyed. Negative cases alter one input at a time and expect a refusal, and several then use
 * the same context again to show that a failure leaves it usable.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include "crypto/chacha_wide.h"
#include "crypto/poly1305.h"

#include <gcrypt.h>

#include <optional>
#include <string>

// Vectors are the published ones (RFC 7748, 8032, 8439, 5869, 4231, 7693 and
// draft-irtf-cfrg-xchacha). Where no publication covers a case (keyed and
// short BLAKE2s, HMAC-BLAKE2s, AES-256-GCM), the expected values were computed
// with Python 3's hashlib/hmac and the `cryptography` package, an
// implementation independent of ours.

namespace cwent::crypto {
namespace {

// Reads two digits per byte, so "af82" gives 0xaf, 0x82. The bound i + 1 < size keeps substr on
// whole pairs, so a lone last digit is dropped, and an empty string gives an empty vector.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The length check is an EXPECT because gtest's ASSERT macros need a function returning void.
// After a mismatch the test goes on with a zero-padded or cut array, and the copy is bounded by
// the shorter of the two lengths.
template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view hex) {
  Bytes b = Hex(hex);
  EXPECT_EQ(b.size(), N) << hex;
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// Writes the high nibble first and in lower case. Expected strings in this file must be lower case
// too, since they are compared as text.
std::string ToHex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Makes an owning copy, unlike AsBytes, whose view is good only while the string behind it lives.
// Case tables that hold Bytes need the copy.
Bytes AsBytesVec(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Half-open: Range(0, 3) is 0, 1, 2, and from >= to gives an empty vector. Values wrap at 256, so
// Range(0, 1000) repeats the pattern 0..255, and callers may ask for lengths beyond one byte's
// range.
Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// ---- X25519 ----

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  // Section 5.2. The second u has its top bit set, which must be ignored.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    auto r = X25519(HexArray<32>(c.scalar), HexArray<32>(c.u));
    // Stops the test before *r is read: a failed Result holds no value to compare.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ToHex(*r), c.out);
  }
}

// Feeds each output back in as the next scalar, so one wrong bit anywhere in the chain changes the
// final value. Key32{9} sets byte 0 to 9 and the rest to zero, which is the number 9 in X25519's
// little-endian encoding.
TEST(X25519, Rfc7748Iterated) {
  // Section 5.2: k = X25519(k, u), u = old k, starting from k = u = 9.
  Key32 k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto r = X25519(k, u);
    ASSERT_TRUE(r.ok());
    // The old k must be saved into u before k is overwritten. In the other order both would hold
    // the new output.
    u = k;
    k = *r;
    // The value after one round separates a plain arithmetic error from one that shows only for
    // rarer inputs later in the chain.
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  // Section 6.1.
  Key32 alice = HexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = HexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // The public keys used below are the computed ones, not the published strings, so the exchange
  // also proves that X25519PublicKey and X25519 agree on encoding and clamping.
  Key32 alice_pub = X25519PublicKey(alice);
  Key32 bob_pub = X25519PublicKey(bob);
  EXPECT_EQ(ToHex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto a = X25519(alice, bob_pub);
  auto b = X25519(bob, alice_pub);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ToHex(*a), shared);
  EXPECT_EQ(ToHex(*b), shared);
}

TEST(X25519, RandomKeysAgree) {
  Key32 a = X25519NewPrivateKey();
  Key32 b = X25519NewPrivateKey();
  EXPECT_NE(a, b);
  // Checks the clamped shape: the low three bits of byte 0 are clear, which makes the scalar a
  // multiple of 8, and in byte 31 bit 7 is clear and bit 6 is set. The mask 0xc0 picks those two
  // top bits, and 0x40 is the one allowed result.
  for (const Key32& k : {a, b}) {
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 0xc0, 0x40);
  }
  auto ab = X25519(a, X25519PublicKey(b));
  auto ba = X25519(b, X25519PublicKey(a));
  ASSERT_TRUE(ab.ok());
  ASSERT_TRUE(ba.ok());
  EXPECT_EQ(*ab, *ba);
}

// The key must really change under clamping or the test would prove nothing. Here byte 0 goes from
// 0x77 to 0x70 and byte 31 from 0x2a to 0x6a, yet both forms must give the same public key.
TEST(X25519, UnclampedKeyIsClampedBeforeUse) {
  Key32 raw = HexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 clamped = raw;
  X25519Clamp(clamped);
  EXPECT_NE(raw, clamped);
  EXPECT_EQ(X25519PublicKey(raw), X25519PublicKey(clamped));
}

TEST(X25519, LowOrderPointsRefused) {
  // Points of small order and non-canonical encodings of 0 and 1 (p, p+1).
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // One random key is enough. Clamping makes the scalar a multiple of 8, which sends a point of
  // small order to the all-zero result whatever the other bits are.
  Key32 priv = X25519NewPrivateKey();
  for (const char* p : points) {
    auto r = X25519(priv, HexArray<32>(p));
    EXPECT_FALSE(r.ok()) << p;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one, and the
    // loop still reports the remaining points.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "x25519: low-order point");
    }
  }
}

// ---- Ed25519 ----

struct EdCase {
  // All four fields are hex. The message may be empty, as in the first case, so a test that alters
  // a message byte has to choose another case.
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, tests 1-3.
const EdCase kEdCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const EdCase& c : kEdCases) {
    SCOPED_TRACE(c.seed);
    Ed25519KeyPair kp = Ed25519FromSeed(HexArray<32>(c.seed));
    EXPECT_EQ(ToHex(kp.public_key), c.pub);
    // The 64-byte private key is the seed followed by the public key, so joining the two hex
    // strings gives its expected text.
    EXPECT_EQ(ToHex(kp.private_key), std::string(c.seed) + c.pub);
    Bytes msg = Hex(c.msg);
    // Ed25519 signing is deterministic: the same key and message give the same signature, so it
    // can be compared with a fixed value and not just verified.
    EXPECT_EQ(ToHex(Ed25519Sign(kp.private_key, msg)), c.sig);
    EXPECT_TRUE(Ed25519Verify(HexArray<32>(c.pub), msg, Hex(c.sig)));
  }
}

TEST(Ed25519, VerifyRejectsForgeries) {
  // The case with the two-byte message, so that there is a byte 0 to flip.
  const EdCase& c = kEdCases[2];
  auto pub = HexArray<32>(c.pub);
  Bytes msg = Hex(c.msg);
  Bytes sig = Hex(c.sig);

  Bytes other_msg = msg;
  other_msg[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, other_msg, sig));
  // A signature is two 32-byte halves, R and then s. These positions are the first and last byte
  // of each half, so damage to either half must be noticed.
  for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    Bytes bad = sig;
    bad[at] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad)) << "byte " << at;
  }
  EXPECT_FALSE(Ed25519Verify(HexArray<32>(kEdCases[0].pub), msg, sig));
  // A signature has to be exactly 64 bytes. One byte less is refused, and so is a valid signature
  // with an extra zero byte behind it, which must not simply be ignored.
  EXPECT_FALSE(Ed25519Verify(pub, msg, ByteView(sig).first(63)));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(Ed25519Verify(pub, msg, longer));

  // s + L verifies under the bare group equation; RFC 8032 demands s < L.
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  Bytes malleated = sig;
  unsigned carry = 0;
  // Adds the group order L to s, the second half of the signature, byte by byte from the least
  // significant end. With this signature the first step is 0x18 + 0xed = 0x105, which stores 0x05
  // and carries 1. The next is 0xff + 0xd3 + 1 = 0x1d3, which stores 0xd3 and carries 1.
  for (int i = 0; i < 32; ++i) {
    unsigned v = malleated[32 + i] + kOrder[i] + carry;
    malleated[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // s and L are both below 2^253, so the sum fits in 32 bytes. A carry out would mean that the
  // bytes hold something other than s + L, and the refusal below would prove nothing.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Ed25519Verify(pub, msg, malleated));
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
  Ed25519KeyPair kp = Ed25519Generate();
  // Takes the seed back out of the first 32 private key bytes and derives the key again. A
  // generated pair must obey the same layout as one made from a given seed.
  EXPECT_EQ(Ed25519FromSeed(HexArray<32>(ToHex(ByteView(kp.private_key).first(32)))).public_key, kp.public_key);
  // Long enough to span several of the 128-byte blocks of SHA-512, which Ed25519 hashes with. The
  // published messages above are at most two bytes.
  Bytes msg = Range(0, 1000);
  auto sig = Ed25519Sign(kp.private_key, msg);
  EXPECT_TRUE(Ed25519Verify(kp.public_key, msg, sig));
  EXPECT_NE(Ed25519Generate().public_key, kp.public_key);
}

// ---- Hashes and MACs ----

TEST(Sha256, Abc) {
  EXPECT_EQ(ToHex(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      // RFC 4231 tests 1 and 2.
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Hex("4a656665"), "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Empty key (Python hmac).
      {{}, "abc", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
  };
  // AsBytes only views c.data, which is fine here because the case table outlives the call.
  for (const Case& c : cases) EXPECT_EQ(ToHex(HmacSha256(c.key, AsBytes(c.data))), c.mac) << c.data;
}

TEST(HkdfSha256, Rfc5869Vectors) {
  struct Case {
    Bytes ikm, salt, info;
    size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {Bytes(22, 0x0b), Range(0x00, 0x0d), Range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // The lengths are not multiples of the 32-byte hash, so the last block has to be cut: 42 is one
  // block and 10 bytes, 82 is two blocks and 18 bytes. The third case leaves both salt and info
  // empty.
  for (const Case& c : cases) EXPECT_EQ(ToHex(HkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
}

TEST(HkdfSha256, LengthLimits) {
  Bytes ikm(32, 1);
  EXPECT_TRUE(HkdfSha256(ikm, {}, {}, 0).empty());
  // 255 * 32 = 8160 bytes is the longest output allowed, because HKDF numbers its blocks with a
  // single byte starting at 1. This request must succeed in full, while one byte more must give
  // nothing.
  Bytes max = HkdfSha256(ikm, {}, {}, 255 * 32);
  ASSERT_EQ(max.size(), 255u * 32);
  // Expansion is a prefix: a shorter output is the start of a longer one.
  Bytes short_okm = HkdfSha256(ikm, {}, {}, 33);
  // 33 bytes is one whole block and one byte of the next, so the comparison also covers the step
  // from the first block to the second.
  EXPECT_TRUE(std::equal(short_okm.begin(), short_okm.end(), max.begin()));
  EXPECT_TRUE(HkdfSha256(ikm, {}, {}, 255 * 32 + 1).empty());
}

TEST(Blake2s, Vectors) {
  struct Case {
    Bytes data;
    size_t out_len;
    Bytes key;
    const char* digest;
  };
  const Case cases[] = {
      // RFC 7693 appendix B.
      {Hex("616263"), 32, {}, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      // The rest from Python's hashlib.blake2s. The 16-byte digest of "abc"
      // differs from a truncated 32-byte one (508c5e8c...).
      {Hex("616263"), 16, {}, "aa4938119b1dc7b87cbad0ffd200d0ae"},
      {Hex("616263"), 20, {}, "5ae3b99be29b01834c3b508521ede60438f8de17"},
      {Hex("616263"), 28, {}, "0b033fc226df7abde29f67a05d3dc62cf271ef3dfea4d387407fbd55"},
      {Range(0, 64), 32, Range(0, 32), "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {Range(0, 64), 16, Range(0, 32), "f1efa90d2547036841ecd3627fafbc36"},
      {{}, 16, Hex("6b"), "5175c87d8aa9480d45ba9a546f2a436f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(Blake2s(c.data, c.out_len, c.key)), c.digest) << c.out_len << " " << c.key.size();
  }
  // The fixed-size helpers are held to the same table by position: row 0 is the plain 32-byte
  // digest and row 5 the keyed 16-byte one. Rows added or moved above these need the indexes
  // changed too.
  EXPECT_EQ(ToHex(Blake2s256(Hex("616263"))), cases[0].digest);
  EXPECT_EQ(ToHex(Blake2sMac16(cases[5].key, cases[5].data)), cases[5].digest);
}

TEST(Blake2s, UnsupportedParametersGiveEmpty) {
  Bytes data = Hex("616263");
  // Covers zero, both sides of supported lengths (15, 31, 33) and a length above the largest
  // digest. Each must give an empty result, not a digest of some nearby size.
  for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{31}, size_t{33}, size_t{64}}) {
    EXPECT_TRUE(Blake2s(data, len).empty()) << len;
  }
  // A key of 33 bytes is one over the BLAKE2s limit. The output length is a valid one, so only the
  // key can cause the refusal.
  EXPECT_TRUE(Blake2s(data, 32, Bytes(33, 1)).empty());
}

TEST(Blake2s, PartsHashAsConcatenation) {
  Bytes all = Range(0, 200);
  ByteView v(all);
  // The parts are 1, 63, 0 and 136 bytes. The first two fill one 64-byte BLAKE2s block exactly,
  // and the empty part falls right on that boundary, where it must add nothing to the hash.
  EXPECT_EQ(Blake2s256({v.first(1), v.subspan(1, 63), ByteView(), v.subspan(64)}), Blake2s256(all));
  EXPECT_EQ(Blake2s256({}), Blake2s256(ByteView()));
}

TEST(HmacBlake2s, MatchesPythonHmac) {
  struct Case {
    Bytes key, data;
    const char* mac;
  };
  // hmac.new(key, data, hashlib.blake2s): a 32-byte key, a key longer than
  // the 64-byte block (hashed first), empty inputs, exactly one block.
  const Case cases[] = {
      {Range(0, 32), Bytes{'W', 'i', 'r', 'e', 'G', 'u', 'a', 'r', 'd'},
       "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d"},
      {Range(0, 100), Bytes{'l', 'o', 'n', 'g', ' ', 'k', 'e', 'y'},
       "096d2dec44b647196383c466daf27592cf0c187793f83d1e9f8a19efc137d0d1"},
      {{}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {Range(0, 64), Range(0, 200), "690ee478866a3698f0ed2e87e8b25fcb63e56f6c2e6baa69acec75b6d645d1ae"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToHex(HmacBlake2s(c.key, c.data)), c.mac) << c.key.size();
}

// ---- AEADs ----

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// The reusable AEAD context's forms: libgcrypt's AEAD; the wide keystream
// with the scalar Poly1305; the wide keystream with the IFMA Poly1305.
enum class AeadForm { kLibrary, kWide, kWideIfma };

// Turns the wide forms on or off for a test and back after it; Skip names
// a form this CPU lacks.
struct WideForms {
  // Each setter hands back the previous setting, which is kept for the destructor. The switches
  // are process-wide, so without this a form chosen for one test would leak into the next.
  WideForms(bool chacha, bool poly)
      : was_chacha(internal::SetWideChaChaForTest(chacha)), was_poly(internal::SetWidePoly1305ForTest(poly)) {}
  ~WideForms() {
    internal::SetWideChaChaForTest(was_chacha);
    internal::SetWidePoly1305ForTest(was_poly);
  }
  // Call it after the constructor has asked for the forms: it compares what was wanted with what
  // is now in use. A form that was not wanted is never reported, and nullptr means that the test
  // can run. ChaCha is looked at first, so when both are missing that reason is the one given.
  const char* Missing(bool chacha, bool poly) const {
    if (chacha && !internal::UseWideChaCha()) return "no AVX-512 on this CPU";
    if (poly && !internal::UseWidePoly1305()) return "no AVX-512 IFMA on this CPU";
    return nullptr;
  }
  bool was_chacha, was_poly;
};

// RFC 8439 section 2.8.2. Each case runs with the reusable context in each
// form the CPU has. The one-shot forms always use libgcrypt's AEAD, the
// reference for all.
struct ChaCha20Poly1305Test : ::testing::TestWithParam<AeadForm> {
  void SetUp() override {
    // Maps the parameter to two switches: kLibrary is off and off, kWide is on and off, kWideIfma
    // is on and on.
    const bool chacha = GetParam() != AeadForm::kLibrary, poly = GetParam() == AeadForm::kWideIfma;
    forms_.emplace(chacha, poly);
    // A skip in SetUp keeps the test body from running. Otherwise a CPU without the form would run
    // another one under this form's name and pass.
    if (const char* why = forms_->Missing(chacha, poly)) GTEST_SKIP() << why;
  }
  // Optional because its arguments depend on the parameter, which SetUp reads. gtest builds a new
  // fixture for each test, so the old settings return after each one, also when it fails or is
  // skipped.
  std::optional<WideForms> forms_;

  Key32 key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = Hex("070000004041424344454647");
  Bytes ad = Hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = Bytes(kSunscreen.begin(), kSunscreen.end());
  // 114 bytes of ciphertext followed by the 16-byte tag on the last line. The plaintext is one
  // full 64-byte block and 50 bytes more, so a partial block is covered as well.
  std::string sealed =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec6"
      "4b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST_P(ChaCha20Poly1305Test, Rfc8439Vector) {
  EXPECT_EQ(ToHex(ChaCha20Poly1305Seal(key, nonce, plaintext, ad)), sealed);
  auto opened = ChaCha20Poly1305Open(key, nonce, Hex(sealed), ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plaintext);

  ChaCha20Poly1305 aead(key);
  // The context writes to a raw pointer and cannot check the room behind it, so the caller must
  // provide the plaintext size plus the tag.
  Bytes out(plaintext.size() + kTagSize);
  aead.Seal(nonce, plaintext, ad, out.data());
  EXPECT_EQ(ToHex(out), sealed);
  Bytes back(plaintext.size());
  ASSERT_TRUE(aead.Open(nonce, out, ad, back.data()));
  EXPECT_EQ(back, plaintext);
}

TEST_P(ChaCha20Poly1305Test, InPlace) {
  ChaCha20Poly1305 aead(key);
  Bytes buf = plaintext;
  // Room for the tag is made before any view or pointer into buf is taken, since resize may move
  // the storage.
  buf.resize(plaintext.size() + kTagSize);
  aead.Seal(nonce, ByteView(buf).first(plaintext.size()), ad, buf.data());
  EXPECT_EQ(ToHex(buf), sealed);
  ASSERT_TRUE(aead.Open(nonce, buf, ad, buf.data()));
  // Opening overwrites only the 114 message bytes. The tag is still behind them, so just the front
  // of the buffer is compared.
  EXPECT_EQ(ToHex(ByteView(buf).first(plaintext.size())), ToHex(plaintext));
}

TEST_P(ChaCha20Poly1305Test, TamperingFailsOpen) {
  Bytes good = Hex(sealed);
  struct Case {
    const char* name;
    Bytes ct, ad, nonce;
  };
  // Takes the vector by value and returns the changed copy, so good, ad and nonce stay intact for
  // the other cases and for the final check.
  auto flip = [](Bytes b, size_t at) {
    b[at] ^= 0x80;
    return b;
  };
  const Case cases[] = {
      {"tag", flip(good, good.size() - 1), ad, nonce},
      {"ciphertext", flip(good, 0), ad, nonce},
      {"ad", good, flip(ad, 3), nonce},
      {"missing ad", good, {}, nonce},
      {"nonce", good, ad, flip(nonce, 11)},
      {"truncated", Bytes(good.begin(), good.end() - 1), ad, nonce},
  };
  ChaCha20Poly1305 aead(key);
  for (const Case& c : cases) {
    auto r = ChaCha20Poly1305Open(key, c.nonce, c.ct, c.ad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(kErrOpen)) << c.name;
    // Unauthenticated plaintext is not left in the output.
    Bytes out(c.ct.size() - kTagSize, 0xaa);
    // The buffer starts out as 0xaa, so the zeros expected next must have been written by Open.
    // For the truncated case the buffer is 129 - 16 = 113 bytes, matching what a caller would
    // allocate.
    EXPECT_FALSE(aead.Open(c.nonce, c.ct, c.ad, out.data())) << c.name;
    EXPECT_EQ(out, Bytes(out.size(), 0)) << c.name;
  }
  // The handle still works after failures.
  Bytes out(plaintext.size());
  EXPECT_TRUE(aead.Open(nonce, good, ad, out.data()));
  EXPECT_EQ(out, plaintext);
}

TEST_P(ChaCha20Poly1305Test, ShorterThanTag) {
  ChaCha20Poly1305 aead(key);
  uint8_t out[16];
  // Below 16 bytes there is no whole tag, and size - 16 in size_t would wrap to a huge length.
  // Such input must be turned away before that subtraction is used.
  for (size_t n : {size_t{0}, size_t{15}}) {
    Bytes ct(n, 0);
    EXPECT_FALSE(aead.Open(nonce, ct, ad, out)) << n;
    auto r = ChaCha20Poly1305Open(key, nonce, ct, ad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrOpen));
  }
}

TEST_P(ChaCha20Poly1305Test, CounterNonceAndHandleReuse) {
  // One handle over many messages of varied sizes must give exactly what a
  // fresh one-shot context gives, and the counter goes into bytes 4..11
  // little-endian.
  ChaCha20Poly1305 aead(key);
  // 255 and 256 show the carry from the first counter byte into the second. The value with eight
  // different bytes shows a wrong byte order, and the last one sets every bit.
  const uint64_t counters[] = {0, 1, 255, 256, 0x0102030405060708ull, ~uint64_t{0}};
  size_t len = 0;
  for (uint64_t counter : counters) {
    Bytes msg = Range(0, static_cast<int>(len));
    Bytes n(4, 0);
    // Builds the nonce by hand, lowest byte first. Counter 256 gives 00 01 00 00 00 00 00 00 after
    // the four zero bytes, and 0x0102030405060708 gives 08 07 06 05 04 03 02 01.
    for (int i = 0; i < 8; ++i) n.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    Bytes expect = ChaCha20Poly1305Seal(key, n, msg, {});
    Bytes out(msg.size() + kTagSize);
    aead.SealCounter(counter, msg, {}, out.data());
    EXPECT_EQ(out, expect) << counter;
    Bytes back(msg.size());
    EXPECT_TRUE(aead.OpenCounter(counter, out, {}, back.data())) << counter;
    EXPECT_EQ(back, msg);
    // The next counter is another nonce, so the tag must not match. For the largest counter the
    // unsigned sum wraps to 0, which is still a different nonce.
    EXPECT_FALSE(aead.OpenCounter(counter + 1, out, {}, back.data())) << counter;
    len = len * 2 + 1;  // 0, 1, 3, 7, ... crosses the 64-byte block size
  }
}

TEST_P(ChaCha20Poly1305Test, EmptyPlaintextIsJustATag) {
  // A keepalive: no payload, only the tag.
  ChaCha20Poly1305 aead(key);
  uint8_t out[kTagSize];
  aead.SealCounter(7, {}, {}, out);
  // With no plaintext there is nothing to write, so the output pointer may be null. The tag still
  // has to be checked, as the flipped bit below shows.
  EXPECT_TRUE(aead.OpenCounter(7, ByteView(out, kTagSize), {}, nullptr));
  out[0] ^= 1;
  EXPECT_FALSE(aead.OpenCounter(7, ByteView(out, kTagSize), {}, nullptr));
}

TEST_P(ChaCha20Poly1305Test, MatchesOneShotAcrossBlockAndBatchEdges) {
  // Lengths around the 64-byte block and the 8- and 16-block batches (the
  // first block keys Poly1305, so a batch holds 448 or 960 bytes of the
  // first part of a message), packet sizes, and a message of several
  // batches; with and without associated data; one context for them all.
  const size_t lengths[] = {1,   15,  16,  17,  63,  64,   65,   447,  448,  449,  511,  512,  959,
                            960, 961, 1023, 1024, 1025, 1408, 1424, 1471, 1472, 1473, 1983, 1984, 1985, 9216};
  ChaCha20Poly1305 aead(key);
  for (size_t ad_len : {size_t{0}, size_t{5}, size_t{16}, size_t{33}}) {
    Bytes extra = Range(100, 100 + static_cast<int>(ad_len));
    for (size_t len : lengths) {
      SCOPED_TRACE(testing::Message() << "length " << len << " ad " << ad_len);
      Bytes msg(len);
      // The pattern depends on the length as well as the position, so data left from a message of
      // another length would not match by chance.
      for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 31 + len);
      // The one-shot form gives the reference for each length. Of the edges tried, 1984 is a first
      // batch of 960 bytes followed by a full one of 1024, and its neighbours fall one byte to
      // either side.
      Bytes expect = ChaCha20Poly1305Seal(key, nonce, msg, extra);
      Bytes out(len + kTagSize);
      aead.Seal(nonce, msg, extra, out.data());
      ASSERT_EQ(out, expect);
      // In place, as the data path uses it.
      Bytes buf = msg;
      buf.resize(len + kTagSize);
      aead.Seal(nonce, ByteView(buf).first(len), extra, buf.data());
      ASSERT_EQ(buf, expect);
      ASSERT_TRUE(aead.Open(nonce, buf, extra, buf.data()));
      ASSERT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len)), msg);
      // A flipped bit in the last ciphertext byte fails, and leaves nothing.
      expect[len - 1] ^= 1;
      // expect has served as the reference and is now the damaged input. The 0xaa filling makes
      // sure that the zeros found afterwards come from Open.
      Bytes back(len, 0xaa);
      ASSERT_FALSE(aead.Open(nonce, expect, extra, back.data()));
      ASSERT_EQ(back, Bytes(len, 0));
    }
  }
}

TEST_P(ChaCha20Poly1305Test, MatchesOneShotAtEveryLength) {
  // Every length up to a full packet, so that each count of whole and
  // partial blocks meets the keystream batches and the Poly1305 steps; with
  // associated data of 0, 7 and 300 bytes (the last long enough for its own
  // wide Poly1305 steps, whose powers the ciphertext's then reuse).
  ChaCha20Poly1305 aead(key);
  for (size_t ad_len : {size_t{0}, size_t{7}, size_t{300}}) {
    const Bytes extra = Range(0, static_cast<int>(ad_len));
    // The message is filled once and shorter ones are prefixes of it. out and back are reused to
    // save allocations in some 4500 rounds, and assign resets their size and content each time.
    Bytes msg(1500), out, back;
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t len = 0; len <= msg.size(); ++len) {
      SCOPED_TRACE(testing::Message() << "length " << len << " ad " << ad_len);
      const ByteView m = ByteView(msg).first(len);
      const Bytes expect = ChaCha20Poly1305Seal(key, nonce, m, extra);
      out.assign(len + kTagSize, 0);
      aead.Seal(nonce, m, extra, out.data());
      ASSERT_EQ(out, expect);
      back.assign(len, 0xaa);
      // Opens what the one-shot form sealed, not this context's own output, so a mistake shared by
      // its Seal and Open cannot cancel out.
      ASSERT_TRUE(aead.Open(nonce, expect, extra, back.data()));
      ASSERT_TRUE(std::equal(back.begin(), back.end(), m.begin()));
      // A flipped tag bit fails.
      out[len] ^= 0x10;
      ASSERT_FALSE(aead.Open(nonce, out, extra, back.data()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ChaCha20Poly1305Test,
                         ::testing::Values(AeadForm::kLibrary, AeadForm::kWide, AeadForm::kWideIfma),
                         [](const ::testing::TestParamInfo<AeadForm>& p) {
                           // gtest makes these strings part of the test names, so they must be
                           // unique and hold only letters, digits and underscores.
                           switch (p.param) {
                             case AeadForm::kLibrary: return "Library";
                             case AeadForm::kWide: return "Wide";
                             case AeadForm::kWideIfma: return "WideIfma";
                           }
                           return "";
                         });

// ---- Poly1305 ----

std::array<uint8_t, 16> OurPoly1305(ByteView key, ByteView msg, size_t split = 0) {
  // Runs the internal steps in the order they require: init with the 32-byte key, whole 16-byte
  // blocks, at most one short tail, then the tag. Only a pointer to the key is passed on, so a
  // shorter key would be read past its end.
  internal::Poly1305 st;
  internal::Poly1305Init(st, key.data());
  // split: the whole blocks in two calls, the first of split blocks.
  const size_t blocks = msg.size() / 16, first = std::min(split, blocks);
  // For 40 bytes and split 1 this feeds one block, then one more, then a tail of 8 bytes. A split
  // beyond the message is cut to its block count, so the second call gets zero blocks. With the
  // default of 0 it is the first call that gets none.
  internal::Poly1305Blocks(st, msg.data(), first);
  internal::Poly1305Blocks(st, msg.data() + 16 * first, blocks - first);
  if (msg.size() % 16 != 0) internal::Poly1305Short(st, msg.data() + 16 * blocks, msg.size() % 16);
  std::array<uint8_t, 16> tag;
  internal::Poly1305Final(st, tag.data());
  return tag;
}

std::array<uint8_t, 16> LibraryPoly1305(ByteView key, ByteView msg) {
  // This function calls libgcrypt directly, not through a wrapper that would initialise it, so it
  // has to do so itself before the first call.
  Init();
  gcry_mac_hd_t h = nullptr;
  EXPECT_EQ(gcry_mac_open(&h, GCRY_MAC_POLY1305, 0, nullptr), 0u);
  EXPECT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0u);
  EXPECT_EQ(gcry_mac_write(h, msg.data(), msg.size()), 0u);
  std::array<uint8_t, 16> tag{};
  // Passed by address: gcry_mac_read takes the buffer's size from it and stores the length
  // written.
  size_t len = tag.size();
  EXPECT_EQ(gcry_mac_read(h, tag.data(), &len), 0u);
  gcry_mac_close(h);
  return tag;
}

// Poly1305 alone, scalar (false) and with IFMA (true).
struct Poly1305Test : ::testing::TestWithParam<bool> {
  void SetUp() override {
    // Passes the current ChaCha setting straight back, so only the Poly1305 switch changes.
    // Missing is likewise asked about Poly1305 alone, as the keystream form has no part in these
    // tests.
    forms_.emplace(internal::UseWideChaCha(), GetParam());
    if (const char* why = forms_->Missing(false, GetParam())) GTEST_SKIP() << why;
  }
  std::optional<WideForms> forms_;
};

TEST_P(Poly1305Test, Rfc8439Vectors) {
  const std::string ietf =
      "Any submission to the IETF intended by the Contributor for publication as all or part of an IETF "
      "Internet-Draft or RFC and any statement made within the context of an IETF activity is considered an \"IETF "
      "Contribution\". Such statements include oral statements in IETF sessions, as well as written and electronic "
      "communications made at any time or place, which are addressed to";
  const std::string jabberwocky =
      "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the borogoves,\nAnd "
      "the mome raths outgrabe.";
  // These are counts of hex digits: 32 digits make 16 bytes, half of a Poly1305 key. The first
  // half of a key is r and the second is s, which is added at the end.
  const std::string zero16(32, '0'), ff16(32, 'f');
  const std::string r14 = "01000000000000000400000000000000" + zero16;
  // Four blocks of 16 bytes. Vector 10 takes them all and vector 11 only the first three, so the
  // pair shows the state before and after the last block.
  const Bytes ten = Hex(
      "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000"
      "0000000000000000000000000000000001000000000000000000000000000000");
  struct Case {
    const char* name;
    Bytes key, msg;
    const char* tag;
  };
  // Section 2.5.2 and appendix A.3; vectors 5 to 11 drive h to the edges
  // of its reduction mod 2^130 - 5.
  const Case cases[] = {
      {"2.5.2", Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
       AsBytesVec("Cryptographic Forum Research Group"), "a8061dc1305136c6c22b8baf0c0127a9"},
      {"#1", Bytes(32, 0), Bytes(64, 0), "00000000000000000000000000000000"},
      {"#2", Hex(zero16 + "36e5f6b5c5e06070f0efca96227a863e"), AsBytesVec(ietf), "36e5f6b5c5e06070f0efca96227a863e"},
      {"#3", Hex("36e5f6b5c5e06070f0efca96227a863e" + zero16), AsBytesVec(ietf), "f3477e7cd95417af89a6b8794c310cf0"},
      {"#4", Hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"), AsBytesVec(jabberwocky),
       "4541669a7eaaee61e708dc7cbcc5eb62"},
      {"#5", Hex("02" + std::string(62, '0')), Hex(ff16), "03000000000000000000000000000000"},
      {"#6", Hex("02" + std::string(30, '0') + ff16), Hex("02" + std::string(30, '0')),
       "03000000000000000000000000000000"},
      {"#7", Hex("01" + std::string(62, '0')), Hex(ff16 + "f0" + std::string(30, 'f') + "11" + std::string(30, '0')),
       "05000000000000000000000000000000"},
      {"#8", Hex("01" + std::string(62, '0')),
       Hex(ff16 + "fbfefefefefefefefefefefefefefefe01010101010101010101010101010101"),
       "00000000000000000000000000000000"},
      {"#9", Hex("02" + std::string(62, '0')), Hex("fd" + std::string(30, 'f')), "faffffffffffffffffffffffffffffff"},
      {"#10", Hex(r14), ten, "14000000000000005500000000000000"},
      {"#11", Hex(r14), Bytes(ten.begin(), ten.begin() + 48), "13000000000000000000000000000000"},
  };
  // Vector 5 by hand: r is 2 and the block is all ones, so with the added 2^128 bit h is 2^129 -
  // 1. Doubled it is 2^130 - 2, which is 3 modulo 2^130 - 5. Vector 9 gives 2^130 - 6, one below
  // the modulus, so it must not be reduced, and its low 16 bytes are fa ff ... ff.
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(OurPoly1305(c.key, c.msg)), c.tag) << c.name;
    // The library gets the same vectors, because the next test relies on it as the reference.
    EXPECT_EQ(ToHex(LibraryPoly1305(c.key, c.msg)), c.tag) << c.name;
  }
}

TEST_P(Poly1305Test, MatchesLibraryAcrossLengthsAndExtremes) {
  // Every length to 700 bytes (the wide form takes runs of 16 blocks and
  // more, eight at a time, the rest scalar), whole blocks also fed in two
  // calls (the accumulator enters a second wide run, or a scalar one), with
  // inputs that stress the limbs' carries: all-ones message bytes under the
  // largest clamped r, and mixed bytes under a mixed key.
  struct Input {
    const char* name;
    Key32 key;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It
    // gives the message byte for a position.
    uint8_t (*byte)(size_t);
  };
  Key32 mixed;
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(i * 89 + 17);
  Key32 ones;
  // The key is all ones in both halves, so s is also at its maximum and the last addition, modulo
  // 2^128, is stressed as well as the multiplication.
  ones.fill(0xff);
  const Input inputs[] = {
      {"ones", ones, [](size_t) -> uint8_t { return 0xff; }},
      {"mixed", mixed, [](size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 3)); }},
  };
  for (const Input& in : inputs) {
    Bytes msg;
    for (size_t len = 0; len <= 700; ++len) {
      SCOPED_TRACE(testing::Message() << in.name << " length " << len);
      const auto want = LibraryPoly1305(in.key, msg);
      ASSERT_EQ(ToHex(OurPoly1305(in.key, msg)), ToHex(want));
      // split counts whole blocks, so the two-call form is tried only where the message has no
      // tail. At 640 bytes, which is 40 blocks, the splits give 3 + 37, 16 + 24, 17 + 23 and 24 +
      // 16.
      if (len % 16 == 0) {
        for (size_t split : {size_t{3}, size_t{16}, size_t{17}, size_t{24}}) {
          ASSERT_EQ(ToHex(OurPoly1305(in.key, msg, split)), ToHex(want)) << "split " << split;
        }
      }
      // Appended last, so that msg holds exactly len bytes at the top of each round.
      msg.push_back(in.byte(len));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Poly1305Test, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Ifma" : "Scalar"; });

TEST(HChaCha20, DraftVector) {
  // draft-irtf-cfrg-xchacha section 2.2.1.
  Key32 key = HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = HexArray<16>("000000090000004a0000000031415927");
  EXPECT_EQ(ToHex(HChaCha20(key, nonce)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XChaCha20Poly1305, DraftVector) {
  // draft-irtf-cfrg-xchacha section A.3.1.
  Key32 key = HexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ad = Hex("50515253c0c1c2c3c4c5c6c7");
  Bytes pt(kSunscreen.begin(), kSunscreen.end());
  const char* sealed =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  EXPECT_EQ(ToHex(XChaCha20Poly1305Seal(key, nonce, pt, ad)), sealed);
  auto opened = XChaCha20Poly1305Open(key, nonce, Hex(sealed), ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, pt);

  Bytes bad = Hex(sealed);
  // Byte 5 lies in the ciphertext, ahead of the tag.
  bad[5] ^= 1;
  auto r = XChaCha20Poly1305Open(key, nonce, bad, ad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrOpen));
  Bytes other_nonce = nonce;
  other_nonce[20] ^= 1;  // in the part that goes to the inner nonce
  EXPECT_FALSE(XChaCha20Poly1305Open(key, other_nonce, Hex(sealed), ad).ok());
  // A nonce of the wrong length comes back as a failed Result, even though the key, ciphertext and
  // associated data are all right.
  EXPECT_FALSE(XChaCha20Poly1305Open(key, ByteView(nonce).first(12), Hex(sealed), ad).ok());
}

TEST(Aes256Gcm, Vectors) {
  // Python cryptography's AESGCM, key 00..1f, nonce 00..0b.
  Key32 key = HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes nonce = Range(0, 12);
  struct Case {
    std::string pt, ad;
    const char* sealed;
  };
  const Case cases[] = {
      {"The quick brown fox jumps over the lazy dog", "header",
       "136ab33bb490ab78e661f5f9de9e164de5b9ff149a0e320c4b478af3781b20c669758e90cebb6bb810cb1857e9aaa820b13300068fff5923"
       "a9ac41"},
      {"", "", "f4c2db1dc38805a37b92171c5d0a81cc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(Aes256GcmSeal(key, nonce, AsBytes(c.pt), AsBytes(c.ad))), c.sealed);
    auto opened = Aes256GcmOpen(key, nonce, Hex(c.sealed), AsBytes(c.ad));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), c.pt);
    Bytes bad = Hex(c.sealed);
    // The last byte belongs to the tag, so this works for the empty plaintext too, whose sealed
    // form is nothing but the tag.
    bad.back() ^= 1;
    auto r = Aes256GcmOpen(key, nonce, bad, AsBytes(c.ad));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrOpen));
  }
  // The associated data is not part of the output but is covered by the tag, so opening with
  // another value has to fail.
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, Hex(cases[0].sealed), AsBytes("other")).ok());
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, Bytes(15, 0), {}).ok());
}

// One context seals and opens many messages: each must come out as the
// one-shot form's, also right after a message that failed to open.
TEST(Aes256Gcm, ReusedContextMatchesOneShot) {
  Key32 key = HexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Aes256Gcm ctx(key);
  // Sizes on and around multiples of the 16-byte AES block, with the empty message and a
  // packet-sized one.
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 64, 100, 1400}) {
    const int len = static_cast<int>(n);
    Bytes nonce = Range(0, 12);
    // Gives each message its own nonce under the shared key, which GCM depends on. 1400 is cut to
    // 120, which is none of the other lengths.
    nonce[0] = static_cast<uint8_t>(len);
    Bytes pt = Range(len, 2 * len);
    Bytes ad = Range(7, 7 + len % 50);
    Bytes want = Aes256GcmSeal(key, nonce, pt, ad);
    ASSERT_EQ(ctx.Seal(nonce, pt, ad), want) << n;
    Bytes bad = want;
    // The middle byte falls in the tag for messages of up to 16 bytes and in the ciphertext for
    // longer ones, so both kinds of damage occur. For n = 0 it is byte 8 of the tag, and for n =
    // 1400 it is byte 708 of the ciphertext.
    bad[bad.size() / 2] ^= 0x40;
    auto r = ctx.Open(nonce, bad, ad);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_TRUE(r.error().Is(kErrOpen));
    // Follows a failed Open on the same context with no new key set up. Any state left from the
    // failure would spoil this result.
    auto opened = ctx.Open(nonce, want, ad);
    ASSERT_TRUE(opened.ok()) << n;
    EXPECT_EQ(*opened, pt);
  }
  EXPECT_FALSE(ctx.Open(Range(0, 12), Bytes(15, 0), {}).ok());
  // The sealed message is valid under its own 12-byte nonce, so the refusal must come from the
  // 8-byte one.
  EXPECT_FALSE(ctx.Open(Range(0, 8), Aes256GcmSeal(key, Range(0, 12), {}, {}), {}).ok());
}

// ---- Helpers ----

TEST(Equal, Cases) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{0x80, 2, 3}, {0, 2, 3}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {0}, false},
  };
  // The unequal pairs differ in the last byte, in only the top bit of the first byte, or in length
  // alone. An empty view against a single zero byte checks that a missing byte is not taken for
  // zero.
  for (const Case& c : cases) EXPECT_EQ(Equal(c.a, c.b), c.equal) << ToHex(c.a) << " vs " << ToHex(c.b);
}

TEST(Wipe, ZeroesEveryByte) {
  // 37 is not a multiple of a machine word, so a wipe that worked in words and missed the tail
  // would leave 0xff bytes behind.
  Bytes b(37, 0xff);
  Wipe(b);
  EXPECT_EQ(b, Bytes(37, 0));
}

TEST(Random, FillsAndDiffers) {
  Key32 a = RandomKey32(), b = RandomKey32();
  // Two random 32-byte keys are equal with a chance of 2^-256, so a failure here means a broken
  // source and not bad luck.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Key32{});
  Bytes big(4096, 0);
  RandomBytes(big);
  // Only an untouched buffer fails this. In 4096 random bytes about 16 zeros are expected, so the
  // test must not demand that there are none.
  EXPECT_NE(std::count(big.begin(), big.end(), 0), 4096);
  RandomBytes({});  // an empty span is fine
  std::array<uint8_t, 12> n1{}, n2{};
  NonceBytes(n1);
  NonceBytes(n2);
  EXPECT_NE(n1, n2);
  NonceBytes({});
}

}  // namespace
}  // namespace cwent::crypto
