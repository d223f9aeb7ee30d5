/*
 * Tests the sealing and opening of disco datagrams between two peers, a_ and b_, built from fixed
 * private keys. A datagram is a clear 49-byte header (magic, type, sender's public key, nonce),
 * then the encrypted body and a 16-byte tag. Most tests seal with a_ and open with b_ through
 * OpenFromA, which passes the fixed clock now_ and a_'s public key as the expected sender. Bodies
 * that Seal would not produce are built by hand in Raw. Constants computed outside this code pin
 * the key derivation and the wire format, which round trips alone could not do.
 */
#include "disco/disco.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace cwent::disco {
namespace {

// Expected values were computed independently with python3-cryptography:
//   A = X25519PrivateKey.from_private_bytes(b"\x11" * 32); B likewise with 0x22
//   lo, hi = sorted([Apub, Bpub])
//   key = HKDF(SHA256(), 32, salt=None, info=b"cwent disco v1 " + lo + hi).derive(A.exchange(Bpub))
//   h = b"CWD1" + bytes([1]) + Apub + bytes(range(100, 112))
//   ping = h + AESGCM(key).encrypt(h[37:], bytes(range(1, 13)) + struct.pack(">q", 1700000000123456789), h)

Bytes Hex(std::string_view s) {
  // Takes two digits per byte; an odd last digit is ignored, and std::stoi throws on a pair that
  // does not start with a hex digit.
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// The text must decode to at most 32 bytes, since the copy does not check the length; a shorter
// one leaves zeros at the end.
crypto::Key32 Key(std::string_view hex) {
  Bytes b = Hex(hex);
  crypto::Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

crypto::Key32 Fill(uint8_t v) {
  crypto::Key32 k;
  k.fill(v);
  return k;
}

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
stun::AddrPort AP(std::string_view ip, uint16_t port) { return {*stun::IPAddr::Parse(ip), port}; }

// The public keys belonging to Fill(0x11) and Fill(0x22). In byte order kBPub sorts first (0x0f <
// 0x7b), so both sides put it first in the derivation and reach the same kPairKey.
constexpr std::string_view kAPub = "7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13";
constexpr std::string_view kBPub = "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20";
constexpr std::string_view kPairKey = "144c553d04404cf280c819be05f16e8bbfa7b62b61daf85419140ca778416ef5";
// Serves both as the time a ping was sent and as the receiver's clock, so a ping sent at now_ has
// age zero.
constexpr int64_t kSentNs = 1700000000123456789;
// Twelve bytes that open every body the tests build from it; the body sizes below count them.
constexpr TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The framework builds a new fixture for each test, so no test sees keys cached by another.
class DiscoTest : public ::testing::Test {
 protected:
  std::shared_ptr<Keys> a_ = *NewKeys(Fill(0x11));
  std::shared_ptr<Keys> b_ = *NewKeys(Fill(0x22));
  base::Time now_ = base::Time::FromUnixNano(kSentNs);

  // A datagram from a_ to b_ with an arbitrary body, sealed by hand so that
  // malformed bodies can be tried.
  Bytes Raw(uint8_t type, const Bytes& body) {
    // Sized up front: g++ 12 at -O3 misreads growing inserts as overflows.
    Bytes d(5 + 32 + 12);
    // The type sits right after the four magic bytes, at offset 4; the public key follows at 5 to
    // 36 and the nonce at 37 to 48.
    const uint8_t magic[5] = {'C', 'W', 'D', '1', type};
    std::copy(std::begin(magic), std::end(magic), d.begin());
    const auto& pub = a_->public_key();
    std::copy(pub.begin(), pub.end(), d.begin() + 5);
    for (uint8_t i = 0; i < 12; ++i) d[37 + i] = i;
    // This view points into d, so it has to be used before the insert below, which may move d's
    // storage. The whole header is passed as associated data, and its last 12 bytes are the nonce.
    ByteView header(d.data(), kHeaderSize);
    Bytes sealed = crypto::Aes256GcmSeal(*a_->PeerKey(b_->public_key()), header.subspan(37, 12), body, header);
    d.insert(d.end(), sealed.begin(), sealed.end());
    return d;
  }
  base::Result<Message> OpenFromA(const Bytes& d) { return b_->Open(d, now_, a_->public_key()); }
};

// Checks the public keys before the pair key, so a failure shows whether the key pair or the
// derivation went wrong.
TEST_F(DiscoTest, KeyDerivationMatchesIndependentVector) {
  EXPECT_EQ(a_->public_key(), Key(kAPub));
  EXPECT_EQ(b_->public_key(), Key(kBPub));
  // Same key whichever side derives it.
  EXPECT_EQ(*a_->PeerKey(b_->public_key()), Key(kPairKey));
  EXPECT_EQ(*b_->PeerKey(a_->public_key()), Key(kPairKey));
}

// A mistake made alike in Seal and Open would survive a round trip; a datagram sealed by another
// implementation exposes it.
TEST_F(DiscoTest, OpensIndependentlySealedPing) {
  Bytes ping = Hex(
      "43574431017b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f136465666768696a6b6c6d6e6f8fb54f2b61d32b"
      "c5dc3597350d51b190fd28afa40d97e783a39faf93cae1367fdd5f4669");
  auto m = OpenFromA(ping);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Type, kTypePing);
  EXPECT_EQ(m->TxID, kTx);
  EXPECT_EQ(m->Sent.UnixNano(), kSentNs);
}

TEST_F(DiscoTest, RoundTripEveryType) {
  struct Case {
    const char* name;
    Message m;
    // Counted from the 12-byte TxID: a ping adds 8 bytes of time (20), a pong adds address and
    // port (12 + 4 + 2 = 18 for IPv4), and a relayed pong has the port field alone (14). A
    // call-me-maybe adds a count byte, then 18 bytes per candidate, IPv4 or IPv6.
    size_t body_size;
  } cases[] = {
      {"ping", {kTypePing, kTx, now_, {}, {}}, 20},
      {"handshake request", {kTypeHandshakeRequest, kTx, now_, {}, {}}, 20},
      {"pong v4", {kTypePong, kTx, {}, AP("192.0.2.7", 41641), {}}, 18},
      {"pong v6", {kTypePong, kTx, {}, AP("2001:db8::7", 5), {}}, 30},
      {"pong through relay", {kTypePong, kTx, {}, {}, {}}, 14},
      {"call-me-maybe empty", {kTypeCallMeMaybe, kTx, {}, {}, {}}, 13},
      {"call-me-maybe", {kTypeCallMeMaybe, kTx, {}, {}, {AP("198.51.100.1", 1000), AP("2001:db8::2", 65535)}}, 13 + 36},
  };
  for (auto& c : cases) {
    auto d = a_->Seal(b_->public_key(), c.m);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
    // For the IPv4 pong this is 49 + 18 + 16 = 83 bytes.
    EXPECT_EQ(d->size(), kHeaderSize + c.body_size + 16) << c.name;
    EXPECT_EQ(Sender(*d), a_->public_key()) << c.name;
    auto m = OpenFromA(*d);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->Type, c.m.Type) << c.name;
    EXPECT_EQ(m->TxID, kTx) << c.name;
    // Pong and call-me-maybe carry no time, so for them this checks that the field comes back at
    // its default.
    EXPECT_EQ(m->Sent, c.m.Sent) << c.name;
    EXPECT_EQ(m->Observed, c.m.Observed) << c.name;
    EXPECT_EQ(m->Candidates, c.m.Candidates) << c.name;
  }
  // IPv4 candidates come back plain, not IPv4-mapped.
  auto m = OpenFromA(*a_->Seal(b_->public_key(), {kTypeCallMeMaybe, kTx, {}, {}, {AP("198.51.100.1", 9)}}));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Candidates.at(0).ip.Is4());
}

// AES-GCM breaks down when a nonce repeats under one key, and the two peers share one key for both
// directions. Sealing the same message twice must therefore give different bytes at 37 to 48.
TEST_F(DiscoTest, FreshNonceEveryMessage) {
  Message ping{kTypePing, kTx, now_, {}, {}};
  auto d1 = a_->Seal(b_->public_key(), ping);
  auto d2 = a_->Seal(b_->public_key(), ping);
  EXPECT_NE(Bytes(d1->begin() + 37, d1->begin() + 49), Bytes(d2->begin() + 37, d2->begin() + 49));
}

// The liveness thread, the receive loop and the punches seal and open for
// one peer at once: its cached cipher context must be shared safely.
TEST_F(DiscoTest, ConcurrentSealAndOpenForOnePeer) {
  std::vector<std::thread> threads;
  // One slot per thread, so counting needs no lock; the slots are read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // A new TxID each round makes a message mixed up between threads show as a mismatch, even
        // if it opens without error.
        Message ping{kTypePing, NewTxID(), now_, {}, {}};
        auto d = a_->Seal(b_->public_key(), ping);
        // A failed Seal is turned into a failed result, so the next line counts either failure
        // once.
        auto m = d.ok() ? OpenFromA(*d) : d.error();
        if (!m.ok() || m->TxID != ping.TxID) failures[t]++;
        // A reply the other way, opened by the sender.
        auto back = b_->Seal(a_->public_key(), {kTypePong, ping.TxID, {}, AP("192.0.2.1", 41641), {}});
        if (!back.ok() || !a_->Open(*back, now_, b_->public_key()).ok()) failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Offsets are sent time minus the receiver's clock: exactly 60 s either way opens, one nanosecond
// more is refused. Seal does not judge the age, so stale messages can be made with it.
TEST_F(DiscoTest, PingClockWindowIsInclusive) {
  const base::Duration ns = base::Duration::Nanoseconds(1);
  struct Case {
    base::Duration sent_offset;
    bool ok;
  } cases[] = {
      {base::Duration::Seconds(-60), true},
      {base::Duration::Seconds(60), true},
      {base::Duration::Seconds(-60) - ns, false},
      {base::Duration::Seconds(60) + ns, false},
  };
  for (uint8_t type : {kTypePing, kTypeHandshakeRequest}) {
    for (const auto& c : cases) {
      auto d = a_->Seal(b_->public_key(), {type, kTx, now_.Add(c.sent_offset), {}, {}});
      auto m = OpenFromA(*d);
      if (c.ok) {
        EXPECT_TRUE(m.ok()) << m.error().message();
      } else {
        EXPECT_EQ(m.error().message(), "disco: stale ping");
      }
    }
  }
}

TEST_F(DiscoTest, MalformedBodies) {
  // Puts kTx in front of the parts and joins them without gaps, so body({}) is 12 bytes long.
  auto body = [](std::initializer_list<Bytes> parts) {
    // Sized up front: g++ 12 at -O3 misreads growing inserts as overflows.
    size_t n = kTx.size();
    for (const auto& p : parts) n += p.size();
    Bytes b(n);
    auto out = std::copy(kTx.begin(), kTx.end(), b.begin());
    for (const auto& p : parts) out = std::copy(p.begin(), p.end(), out);
    return b;
  };
  // The IPv4-mapped form of 0.0.0.0. It is not all zero bytes, so a check for the IPv6 unspecified
  // address alone would miss it.
  Bytes mapped_zero = Hex("00000000000000000000ffff00000000");
  Bytes v4 = Hex("00000000000000000000ffffc6336401");
  Bytes sent = Hex("17979cfe3d85cd15");  // kSentNs big-endian
  Bytes sixteen;
  // Sixteen entries of 18 bytes, the largest list that opens. The ports run from 1 to 16 because
  // port 0 is refused.
  for (uint8_t port = 1; port <= 16; ++port) {
    sixteen.insert(sixteen.end(), v4.begin(), v4.end());
    sixteen.insert(sixteen.end(), {0, port});
  }
  // Raw seals these bodies correctly, so they pass authentication and the errors come from the
  // body checks. Sizes in the names include the TxID: "ping 19" is 12 + 7. The count of 17 comes
  // with its full 17 * 18 bytes, so the limit is what refuses it, not the length. The earliest and
  // latest times are the ends of the signed 64-bit range, where a plain subtraction from the clock
  // could overflow.
  struct Case {
    const char* name;
    uint8_t type;
    Bytes body;
    const char* want;  // empty: opens
  } cases[] = {
      {"11-byte body", kTypePing, Bytes(11, 0), "disco: short payload"},
      {"ping ok", kTypePing, body({sent}), ""},
      {"ping 19", kTypePing, body({Bytes(sent.begin(), sent.end() - 1)}), "disco: bad ping"},
      {"ping 21", kTypePing, body({sent, {0}}), "disco: bad ping"},
      {"handshake 21", kTypeHandshakeRequest, body({sent, {0}}), "disco: bad ping"},
      {"ping sent at the earliest time", kTypePing, body({Hex("8000000000000000")}), "disco: stale ping"},
      {"ping sent at the latest time", kTypePing, body({Hex("7fffffffffffffff")}), "disco: stale ping"},
      {"handshake sent at the earliest time", kTypeHandshakeRequest, body({Hex("8000000000000000")}),
       "disco: stale ping"},
      {"pong no port", kTypePong, body({{1}}), "disco: bad pong"},
      {"pong 3-byte address", kTypePong, body({{1, 2, 3, 0, 0}}), "disco: bad pong"},
      {"pong with zone", kTypePong, body({Hex("fe800000000000000000000000000001"), {'e', 't', 'h'}, {1, 0}}), ""},
      {"cmm 12", kTypeCallMeMaybe, body({}), "disco: bad call-me-maybe"},
      {"cmm count 17", kTypeCallMeMaybe, body({{17}, Bytes(17 * 18, 1)}), "disco: bad call-me-maybe"},
      {"cmm short", kTypeCallMeMaybe, body({{2}, v4, {0, 1}}), "disco: bad call-me-maybe"},
      {"cmm long", kTypeCallMeMaybe, body({{1}, v4, {0, 1, 0}}), "disco: bad call-me-maybe"},
      {"cmm port 0", kTypeCallMeMaybe, body({{1}, v4, {0, 0}}), "disco: bad call-me-maybe candidate"},
      {"cmm 0.0.0.0", kTypeCallMeMaybe, body({{1}, mapped_zero, {0, 1}}), "disco: bad call-me-maybe candidate"},
      {"cmm ::", kTypeCallMeMaybe, body({{1}, Bytes(16, 0), {0, 1}}), "disco: bad call-me-maybe candidate"},
      {"cmm 16", kTypeCallMeMaybe, body({{16}, sixteen}), ""},
      {"type 0", 0, body({sent}), "disco: unknown type 0"},
      {"type 5", 5, body({sent}), "disco: unknown type 5"},
  };
  for (auto& c : cases) {
    auto m = OpenFromA(Raw(c.type, c.body));
    if (*c.want == 0) {
      EXPECT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.want) << c.name;
    }
  }
  auto zoned =
      OpenFromA(Raw(kTypePong, body({Hex("fe800000000000000000000000000001"), {'e', 't', 'h'}, {0x39, 0x30}})));
  ASSERT_TRUE(zoned.ok());
  // The zone bytes between address and port are dropped, and the port is little-endian: 0x39, 0x30
  // is 0x3039, or 12345.
  EXPECT_EQ(zoned->Observed.String(), "[fe80::1]:12345");
}

TEST_F(DiscoTest, AuthenticationAndSender) {
  Bytes d = *a_->Seal(b_->public_key(), {kTypePing, kTx, now_, {}, {}});
  ASSERT_TRUE(OpenFromA(d).ok());

  // Every byte of the header is authenticated, as is the ciphertext.
  for (size_t i : {size_t{4}, size_t{37}, size_t{48}, size_t{49}, d.size() - 1}) {
    // Starts from a fresh copy so that one byte differs at a time. Offset 4 is the type, 37 and 48
    // the ends of the nonce, 49 the first encrypted byte, and the last byte belongs to the tag.
    Bytes t = d;
    t[i] ^= 0x01;
    EXPECT_EQ(OpenFromA(t).error().message(), "disco: authentication failed") << "byte " << i;
  }
  // A complete header with no tag behind it gets as far as authentication; one byte less and no
  // sender can be read, which gives the other error.
  Bytes header_only(d.begin(), d.begin() + 49);
  EXPECT_EQ(OpenFromA(header_only).error().message(), "disco: authentication failed");
  Bytes too_short(d.begin(), d.begin() + 48);
  EXPECT_EQ(OpenFromA(too_short).error().message(), "disco: not from expected peer");
  // Sealed by a for b, but b expects someone else.
  auto c = *NewKeys(Fill(0x33));
  EXPECT_EQ(b_->Open(d, now_, c->public_key()).error().message(), "disco: not from expected peer");
  // Sealed for c, opened by b: the keys differ.
  Bytes for_c = *a_->Seal(c->public_key(), {kTypePing, kTx, now_, {}, {}});
  // The header names a_, so the sender check passes; the failure comes from b_ using the a-b key
  // on data sealed with the a-c key.
  EXPECT_EQ(OpenFromA(for_c).error().message(), "disco: authentication failed");
}

// Is looks at length and magic alone: 49 bytes are enough even with no body, so true does not mean
// that the datagram will open.
TEST_F(DiscoTest, IsAndSender) {
  Bytes d = *a_->Seal(b_->public_key(), {kTypePing, kTx, now_, {}, {}});
  EXPECT_TRUE(Is(d));
  EXPECT_TRUE(Is(ByteView(d).first(49)));
  EXPECT_FALSE(Is(ByteView(d).first(48)));
  EXPECT_FALSE(Sender(ByteView(d).first(48)).has_value());
  Bytes wrong = d;
  wrong[3] = '2';
  EXPECT_FALSE(Is(wrong));
}

TEST_F(DiscoTest, SealErrors) {
  Message cmm{kTypeCallMeMaybe, kTx, {}, {}, std::vector<stun::AddrPort>(17, AP("192.0.2.1", 1))};
  EXPECT_EQ(a_->Seal(b_->public_key(), cmm).error().message(), "disco: at most 16 candidates");
  // Sixteen is the limit on both sides, as Open refuses a count of 17.
  cmm.Candidates.resize(16);
  EXPECT_TRUE(a_->Seal(b_->public_key(), cmm).ok());
  EXPECT_EQ(a_->Seal(b_->public_key(), {9, kTx, {}, {}, {}}).error().message(), "unknown disco type 9");
  // A low-order peer key gives an all-zero secret: refused, on every try.
  crypto::Key32 zero{};
  // The same key is tried through Seal and then PeerKey, so a failed first derivation must not
  // leave a usable cached key.
  EXPECT_FALSE(a_->Seal(zero, {kTypePing, kTx, now_, {}, {}}).ok());
  EXPECT_FALSE(a_->PeerKey(zero).ok());
}

TEST(DiscoKeys, PrivateKeySize) {
  EXPECT_FALSE(NewKeys(Bytes(31, 1)).ok());
  EXPECT_FALSE(NewKeys(Bytes(33, 1)).ok());
  EXPECT_TRUE(NewKeys(Bytes(32, 1)).ok());
}

// A constant or a generator reseeded alike on each call would fail here.
TEST(DiscoTxID, Random) { EXPECT_NE(NewTxID(), NewTxID()); }

}  // namespace
}  // namespace cwent::disco
