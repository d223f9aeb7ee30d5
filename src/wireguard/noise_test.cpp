#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace cwent::wireguard {
namespace {

Key Seq(uint8_t first) {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Two parties with fixed static keys, each holding a Handshake for the other.
struct Pair {
  StaticIdentity i_id, r_id;
  Handshake i_hs, r_hs;  // i's state for r, r's state for i
  Pair(Key psk = {}) {
    i_id.Set(Seq(1));
    r_id.Set(Seq(33));
    i_hs.remote_static = r_id.public_key;
    r_hs.remote_static = i_id.public_key;
    i_hs.preshared_key = psk;
    r_hs.preshared_key = psk;
    i_hs.Precompute(i_id);
    r_hs.Precompute(r_id);
  }
};

const Tai64n kTs = {0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0, 0, 0, 0, 0x2a};

// Initiation bytes computed independently by this Python 3 script
// (python3-cryptography and hashlib): static keys bytes 1..32 (initiator) and
// 33..64 (responder), ephemeral 65..96, sender 0x11223344, the timestamp kTs.
//   C = H(CONSTRUCTION); Hh = H(H(C, IDENTIFIER), Sr); Hh = H(Hh, Ei); C = KDF1(C, Ei)
//   C, k = KDF2(C, DH(ei, Sr)); st = AEAD(k, Si, Hh); Hh = H(Hh, st)
//   C, k = KDF2(C, DH(si, Sr)); tst = AEAD(k, ts, Hh); Hh = H(Hh, tst)
//   msg = 01000000 || le32(sender) || Ei || st || tst; mac1 = blake2s(msg, 16, key=H("mac1----", Sr))
// with HMAC = hmac.new(k, x, hashlib.blake2s) and KDFn as in the paper.
constexpr const char* kExpectedInitiation =
    "010000004433221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242d151ca97ab90159a"
    "98b67e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa7cf42a182139f8b99026855bdaac0290"
    "c5965165d78a67538445a3fc79bb871a98c6f825c30717cf00000000000000000000000000000000";

TEST(Noise, InitiationMatchesIndependentComputation) {
  Pair p;
  auto msg = CreateInitiation(p.i_id, p.i_hs, Seq(65), 0x11223344, kTs);
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  std::array<uint8_t, kInitiationSize> buf;
  msg->Marshal(buf);
  CookieGenerator gen;
  gen.Init(p.r_id.public_key);
  gen.AddMacs(buf, 1);
  EXPECT_EQ(Hex(buf), kExpectedInitiation);
}

TEST(Noise, FullHandshakeAgreesOnKeysInBothRoles) {
  for (Key psk : {Key{}, Seq(200)}) {
    Pair p(psk);
    auto init = CreateInitiation(p.i_id, p.i_hs, Seq(65), 7, kTs);
    ASSERT_TRUE(init.ok());
    std::array<uint8_t, kInitiationSize> ibuf;
    init->Marshal(ibuf);
    auto parsed = MessageInitiation::Unmarshal(ibuf);
    ASSERT_TRUE(parsed);
    auto intro = OpenInitiationStatic(p.r_id, *parsed);
    ASSERT_TRUE(intro);
    EXPECT_EQ(intro->remote_static, p.i_id.public_key);
    ASSERT_TRUE(ConsumeInitiation(p.r_id, p.r_hs, *intro, *parsed, 1000).ok());
    auto resp = CreateResponse(p.r_hs, Seq(97), 9);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->receiver, 7u);
    std::array<uint8_t, kResponseSize> rbuf;
    resp->Marshal(rbuf);
    auto rparsed = MessageResponse::Unmarshal(rbuf);
    ASSERT_TRUE(rparsed);
    ASSERT_TRUE(ConsumeResponse(p.i_id, p.i_hs, *rparsed).ok());
    auto ik = DeriveSessionKeys(p.i_hs);
    auto rk = DeriveSessionKeys(p.r_hs);
    ASSERT_TRUE(ik.ok() && rk.ok());
    EXPECT_TRUE(ik->is_initiator);
    EXPECT_FALSE(rk->is_initiator);
    EXPECT_EQ(ik->send, rk->receive);
    EXPECT_EQ(ik->receive, rk->send);
    EXPECT_NE(ik->send, ik->receive);
    EXPECT_EQ(ik->remote_index, 9u);
    EXPECT_EQ(rk->remote_index, 7u);
    // Session state is gone after derivation.
    EXPECT_EQ(p.i_hs.state, HandshakeState::kZeroed);
    EXPECT_FALSE(DeriveSessionKeys(p.i_hs).ok());
  }
}

TEST(Noise, MismatchedPresharedKeyFailsResponse) {
  Pair p;
  p.r_hs.preshared_key = Seq(5);
  auto init = CreateInitiation(p.i_id, p.i_hs, Seq(65), 1, kTs);
  auto intro = OpenInitiationStatic(p.r_id, *init);
  ASSERT_TRUE(intro && ConsumeInitiation(p.r_id, p.r_hs, *intro, *init, 1).ok());
  auto resp = CreateResponse(p.r_hs, Seq(97), 2);
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(ConsumeResponse(p.i_id, p.i_hs, *resp).ok());
}

TEST(Noise, ResponderRefusesOldTimestampsAndFloods) {
  Pair p;
  auto consume = [&](const Tai64n& ts, int64_t now) {
    Handshake ih = p.i_hs;
    auto init = CreateInitiation(p.i_id, ih, Seq(65), 1, ts);
    auto intro = OpenInitiationStatic(p.r_id, *init);
    return intro && ConsumeInitiation(p.r_id, p.r_hs, *intro, *init, now).ok();
  };
  Tai64n t1 = Tai64nOf(base::Time::FromUnix(1700000000, 5));
  Tai64n t2 = Tai64nOf(base::Time::FromUnix(1700000001, 0));
  Tai64n t3 = Tai64nOf(base::Time::FromUnix(1700000002, 0));
  const int64_t ms = 1000000;
  EXPECT_TRUE(consume(t1, 1000 * ms));
  EXPECT_FALSE(consume(t1, 2000 * ms));  // replay
  EXPECT_FALSE(consume(t2, 1010 * ms));  // newer, but under 20 ms later
  EXPECT_TRUE(consume(t2, 1021 * ms));
  EXPECT_FALSE(consume(t1, 3000 * ms));  // older
  EXPECT_TRUE(consume(t3, 3000 * ms));
}

TEST(Noise, InitiationForSomeoneElseIsRefused) {
  Pair p;
  StaticIdentity other;
  other.Set(Seq(150));
  auto init = CreateInitiation(p.i_id, p.i_hs, Seq(65), 1, kTs);
  EXPECT_FALSE(OpenInitiationStatic(other, *init));
  // A tampered ciphertext fails too.
  init->encrypted_timestamp[3] ^= 1;
  auto intro = OpenInitiationStatic(p.r_id, *init);
  ASSERT_TRUE(intro);
  EXPECT_FALSE(ConsumeInitiation(p.r_id, p.r_hs, *intro, *init, 1).ok());
}

TEST(Noise, Tai64n) {
  Tai64n t = Tai64nOf(base::Time::FromUnix(1, 2));
  EXPECT_EQ(Hex(t), "400000000000000b00000002");
}

TEST(Noise, UnmarshalChecksTypeAndSize) {
  std::array<uint8_t, kInitiationSize> buf{};
  buf[0] = kTypeInitiation;
  EXPECT_TRUE(MessageInitiation::Unmarshal(buf));
  EXPECT_FALSE(MessageInitiation::Unmarshal(std::span(buf).first(147)));
  buf[2] = 1;
  EXPECT_FALSE(MessageInitiation::Unmarshal(buf));
  buf[2] = 0;
  buf[0] = kTypeResponse;
  EXPECT_FALSE(MessageInitiation::Unmarshal(buf));
  EXPECT_TRUE(MessageResponse::Unmarshal(std::span(buf).first(kResponseSize)));
}

TEST(Cookie, Mac1AndMac2) {
  StaticIdentity r;
  r.Set(Seq(33));
  CookieChecker checker;
  checker.Init(r.public_key);
  CookieGenerator gen;
  gen.Init(r.public_key);
  const int64_t s = 1000000000;

  std::array<uint8_t, kInitiationSize> msg{};
  msg[0] = kTypeInitiation;
  msg[10] = 77;
  gen.AddMacs(msg, 1 * s);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_FALSE(checker.CheckMac2(msg, "src-a", 1 * s));  // no cookie yet: mac2 is zero
  for (int i = 132; i < 148; ++i) EXPECT_EQ(msg[i], 0);

  // Under load the responder answers with a cookie; the initiator stores it.
  MessageCookieReply reply = checker.CreateReply(msg, 42, "src-a", 1 * s);
  EXPECT_EQ(reply.receiver, 42u);
  std::array<uint8_t, kCookieReplySize> rbuf;
  reply.Marshal(rbuf);
  auto parsed = MessageCookieReply::Unmarshal(rbuf);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(gen.ConsumeReply(*parsed, 2 * s));

  gen.AddMacs(msg, 3 * s);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, "src-a", 3 * s));
  EXPECT_FALSE(checker.CheckMac2(msg, "src-b", 3 * s));  // bound to the source

  // A changed byte breaks mac1.
  msg[10] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(msg));
  msg[10] ^= 1;

  // The cookie is dropped 120 s after it arrived.
  gen.AddMacs(msg, 2 * s + kCookieRefreshTime.nanoseconds());
  for (int i = 132; i < 148; ++i) EXPECT_EQ(msg[i], 0);
}

TEST(Cookie, ReplyBoundToLastMac1) {
  StaticIdentity r;
  r.Set(Seq(33));
  CookieChecker checker;
  checker.Init(r.public_key);
  CookieGenerator gen;
  gen.Init(r.public_key);
  std::array<uint8_t, kInitiationSize> msg{};
  msg[0] = kTypeInitiation;
  // Nothing sent yet: no reply is acceptable.
  EXPECT_FALSE(gen.ConsumeReply(checker.CreateReply(msg, 1, "x", 1), 1));
  gen.AddMacs(msg, 1);
  MessageCookieReply reply = checker.CreateReply(msg, 1, "x", 1);
  MessageCookieReply bad = reply;
  bad.encrypted_cookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(bad, 1));
  std::array<uint8_t, kInitiationSize> other = msg;
  other[20] = 9;
  gen.AddMacs(other, 1);  // a newer message: the old reply no longer matches
  EXPECT_FALSE(gen.ConsumeReply(reply, 1));
}

}  // namespace
}  // namespace cwent::wireguard
