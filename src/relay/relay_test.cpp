/*
 * Checks the relay datagram codec from both ends: packets the node seals are compared byte for
 * byte with independently computed vectors, and packets sealed the way a relay seals them are
 * opened through the node-side functions. Where no fixed vector is given, SealPacket and
 * EncodePeerPayload play the relay, so a test can wrap a malformed body in a packet that still
 * authenticates and reach the checks behind decryption. Failures are matched by exact message text
 * or, for authentication, by crypto::kErrOpen, so rewording an error breaks these tests. The tests
 * share only constants and can run in any order.
 */
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"

namespace cwent::relay {
namespace {

// Expected bytes were computed independently with python3-cryptography:
//   key = bytes(range(32))
//   h = b"CWR1" + bytes([type]) + struct.pack(">Q", seq)
//   datagram = h + AESGCM(key).encrypt(label + struct.pack(">Q", seq), body, h)
//   peer payload = struct.pack(">H", len(id)) + id + data

Bytes Hex(std::string_view s) {
  Bytes out;
  // Two characters make one byte, and the bound i + 1 < size ignores an odd last character. A pair
  // such as "zz" makes std::stoi throw, which fails the test.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Returns a view, not a copy, so the characters must outlive its use; string literals do.
ByteView B(std::string_view s) { return crypto::AsBytes(s); }

// The bytes 0, 1, ... 31, the same key as in the Python recipe above. Changing it invalidates
// every sealed hex vector below.
Bytes TestKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Sent as 32 characters of text, not decoded to 16 bytes.
constexpr std::string_view kProbeID = "0123456789abcdef0123456789abcdef";

TEST(RelayVectors, NodeSealedPacketsMatchIndependentEncoder) {
  // The challenge response takes no sequence number because it is fixed at 1, so the other sealed
  // packets here go on with 2, 3 and 4. Under one key and one direction label a repeated number
  // would repeat the GCM nonce.
  Bytes key = TestKey();
  struct Case {
    const char* name;
    base::Result<Bytes> got;
    const char* want;
  } cases[] = {
      {"register", RegisterPacket("tkt"), "43575231010003746b74"},
      {"challenge response", SealChallengeResponse(key, B("challenge-bytes-0123")),
       "435752310300000000000000019e854b1e41ef2d6f75daaf94084dbc2b1a2a6ad94fc9bc138aa9dc98ea142aa0a021bddd"},
      {"to-relay", SealToRelay(2, key, "node-b", B("hello")),
       "43575231040000000000000002c4de1dc5486653850e4ba6f940930b9b29c771886d8654a4833de88cc6"},
      {"keepalive", SealKeepalive(3, key), "435752310600000000000000039e102c1b7e50826ad554f4c4836d3276b5"},
      {"probe", SealProbe(4, key, "node-b", B(kProbeID)),
       "43575231070000000000000004875b835695a2e80b6e5c9a793a9ba880a7e4a78d56dd08b2ea7a02983b31df972dcc6d6cdb3323f628"
       "023f923acb908642c771f2e5fed144"},
  };
  for (auto& c : cases) {
    // A failed Result must not be dereferenced, so this check stops the test before the comparison
    // reads the packet.
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, Hex(c.want)) << c.name;
  }
}

TEST(RelayVectors, RelaySealedPacketsOpen) {
  Bytes key = TestKey();
  auto ch = OpenChallenge(Hex("435752310200000000000000017eb7c15a799d99276aaa821dabbdc30f1634db7ba5e4b68da34d7b2793d6"
                              "8311956cd92b"),
                          key);
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  EXPECT_EQ(*ch, Bytes(B("challenge-bytes-0123").begin(), B("challenge-bytes-0123").end()));

  auto fr =
      OpenFromRelay(Hex("43575231050000000000000002a64fe1823b0284d3acf6ee272a54c919951febd111d8533d11675203"), key);
  ASSERT_TRUE(fr.ok()) << fr.error().message();
  // The sequence number is read from the clear header, which is covered by authentication as
  // additional data.
  EXPECT_EQ(fr->seq, 2u);
  EXPECT_EQ(fr->peer_id, "node-a");
  EXPECT_EQ(fr->data, Bytes({'p', 'o', 'n', 'g'}));

  auto pr = OpenProbeReply(Hex("43575231080000000000000003eabfa4ff2946fd22e1921f7a5a163bdaa65aae74d37e8b7f480db79beb48"
                               "ded5af495c961598d1c8745feae6eb270dd491"),
                           key);
  ASSERT_TRUE(pr.ok()) << pr.error().message();
  EXPECT_EQ(pr->seq, 3u);
  EXPECT_TRUE(pr->available);
  EXPECT_EQ(pr->probe_id, Bytes(B(kProbeID).begin(), B(kProbeID).end()));
}

TEST(RelayRegister, TicketLengthBounds) {
  EXPECT_EQ(RegisterPacket("").error().message(), "invalid ticket length");
  // 8193 would still fit the 2-byte length field, so this refusal comes from the ticket limit and
  // not from the field's width.
  EXPECT_EQ(RegisterPacket(std::string(8193, 't')).error().message(), "invalid ticket length");
  auto max = RegisterPacket(std::string(8192, 't'));
  ASSERT_TRUE(max.ok());
  // Four magic bytes, one type byte and a 2-byte length make the 7 bytes before the ticket. The
  // length is big-endian: 8192 is 0x2000, hence 0x20 at index 5 and 0x00 at index 6.
  ASSERT_EQ(max->size(), 7u + 8192);
  EXPECT_EQ((*max)[5], 0x20);
  EXPECT_EQ((*max)[6], 0x00);
}

TEST(RelaySeal, KeyMustBe32Bytes) {
  // An empty key and the sizes just either side of 32.
  for (size_t n : {0u, 31u, 33u}) {
    Bytes key(n, 7);
    EXPECT_EQ(SealKeepalive(2, key).error().message(), "session key must be 32 bytes") << n;
    EXPECT_EQ(SealChallengeResponse(key, B("c")).error().message(), "session key must be 32 bytes") << n;
    // Sealed with a valid key and the right type, because OpenChallenge checks the type first and
    // would otherwise report that instead of the key.
    auto good = SealPacket(kTypeChallenge, 1, TestKey(), B("c"), kLabelRelayToNode);
    EXPECT_EQ(OpenChallenge(*good, key).error().message(), "session key must be 32 bytes") << n;
  }
}

TEST(RelaySeal, PeerPayloadBounds) {
  Bytes key = TestKey();
  auto biggest = SealToRelay(9, key, std::string(255, 'p'), Bytes(60000, 1));
  ASSERT_TRUE(biggest.ok()) << biggest.error().message();
  // 13 header bytes + 2 for the ID length + 255 for the ID + 60000 data + 16 tag bytes = 60286.
  EXPECT_EQ(biggest->size(), 60286u);

  // Each row breaks one limit only, so the table does not fix which check runs first when both the
  // ID and the data are bad.
  struct Case {
    size_t id_len, data_len;
    const char* want;
  } cases[] = {
      {256, 10, "invalid peer id"},
      {0, 10, "invalid peer id"},
      {5, 60001, "invalid payload length 60001"},
      {5, 0, "invalid payload length 0"},
  };
  for (const auto& c : cases) {
    std::string id(c.id_len, 'p');
    Bytes data(c.data_len, 1);
    EXPECT_EQ(SealToRelay(2, key, id, data).error().message(), c.want) << c.id_len << "/" << c.data_len;
    // A probe's ID travels as the data of a peer payload, so it meets the same limits and the same
    // messages as ordinary traffic.
    EXPECT_EQ(SealProbe(2, key, id, data).error().message(), c.want) << c.id_len << "/" << c.data_len;
  }
}

TEST(RelaySeal, DatagramSizeLimit) {
  // SealPacket is called directly because the peer payload limits stop SealToRelay at 60286 bytes,
  // well short of this bound. The largest body is 65507 - 29 = 65478 bytes.
  Bytes key = TestKey();
  // 13 header bytes + body + 16 tag bytes may reach 65507, not more.
  auto at = SealPacket(kTypeToRelay, 2, key, Bytes(65507 - 13 - 16, 0), kLabelNodeToRelay);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->size(), 65507u);
  EXPECT_EQ(SealPacket(kTypeToRelay, 2, key, Bytes(65507 - 13 - 16 + 1, 0), kLabelNodeToRelay).error().message(),
            "relay datagram too large");
}

TEST(RelayOpen, WrongTypeBeforeDecryption) {
  Bytes key = TestKey();
  Bytes fr = *SealPacket(kTypeFromRelay, 5, key, *EncodePeerPayload("a", B("x")), kLabelRelayToNode);

  // One byte short of a full header, with magic and type still correct, so only the length can
  // cause the refusal.
  Bytes twelve(fr.begin(), fr.begin() + 12);
  Bytes bad_magic = fr;
  bad_magic[0] = 'X';
  Bytes other_type = fr;
  other_type[4] = kTypeProbeReply;
  // The key is the right one for all three, so the message can't stem from a decryption failure.
  for (const Bytes* d : {&twelve, &bad_magic, &other_type}) {
    EXPECT_EQ(OpenFromRelay(*d, key).error().message(), "wrong packet type");
  }
  // The wrong type is named even when the key is bad: no decryption is tried.
  EXPECT_EQ(OpenChallenge(fr, Bytes(3)).error().message(), "wrong packet type");
  EXPECT_EQ(OpenProbeReply(fr, key).error().message(), "wrong packet type");
}

TEST(RelayOpen, TamperingAndWrongKeyFailAuthentication) {
  Bytes key = TestKey();
  Bytes fr = *SealPacket(kTypeFromRelay, 5, key, *EncodePeerPayload("a", B("xyz")), kLabelRelayToNode);
  // The untouched packet opens, which ties each failure below to the one change made there.
  ASSERT_TRUE(OpenFromRelay(fr, key).ok());

  Bytes other_key = key;
  other_key[0] ^= 1;
  EXPECT_TRUE(OpenFromRelay(fr, other_key).error().Is(crypto::kErrOpen));

  // The body is 2 + 1 + 3 = 6 bytes, so the packet has 13 + 6 + 16 = 35 and its last index, 34,
  // lies in the tag. Indices 5 and 12 are the first and last bytes of the sequence number, which
  // feeds both the nonce and the additional data; 13 is the first ciphertext byte.
  for (size_t i : {size_t{5}, size_t{12}, size_t{13}, fr.size() - 1}) {  // sequence number, ciphertext, tag
    Bytes t = fr;
    t[i] ^= 0x01;
    EXPECT_TRUE(OpenFromRelay(t, key).error().Is(crypto::kErrOpen)) << "byte " << i;
  }
  // The type is authenticated: sealed as a from-relay packet, relabelled.
  Bytes relabelled = fr;
  // OpenChallenge expects this type and uses the same direction label, so the packet passes the
  // type check and the nonce still matches. Only the changed additional data makes it fail.
  relabelled[4] = kTypeChallenge;
  EXPECT_TRUE(OpenChallenge(relabelled, key).error().Is(crypto::kErrOpen));
  // The direction label is part of the nonce: a packet the node sealed does
  // not open as one the relay sealed.
  Bytes mirrored = *SealPacket(kTypeFromRelay, 5, key, *EncodePeerPayload("a", B("xyz")), kLabelNodeToRelay);
  EXPECT_TRUE(OpenFromRelay(mirrored, key).error().Is(crypto::kErrOpen));
  // Shorter than the tag.
  Bytes header_only(fr.begin(), fr.begin() + 13);
  // Exactly 13 bytes satisfy the header check, so the missing tag is reported as an authentication
  // failure and not as a wrong type.
  EXPECT_TRUE(OpenFromRelay(header_only, key).error().Is(crypto::kErrOpen));
}

TEST(RelayOpen, FromRelayPeerPayloadChecks) {
  Bytes key = TestKey();
  struct Case {
    // The smallest body that opens has 4 bytes: two of length, one of ID and one of data. A 3-byte
    // body passes the "short" check but can only end as "bad".
    Bytes body;
    const char* want;  // empty: opens
  } cases[] = {
      {{0, 1}, "short peer payload"},
      {{0, 0, 'x'}, "bad peer payload"},
      {{0, 1, 'a'}, "bad peer payload"},            // no data byte after the ID
      {{0, 5, 'a', 'b', 'c'}, "bad peer payload"},  // ID runs past the end
      {{0, 1, 'a', 'z'}, ""},
  };
  for (const auto& c : cases) {
    // Sealed from raw bytes because EncodePeerPayload refuses an empty ID or empty data and could
    // not produce these bodies.
    Bytes d = *SealPacket(kTypeFromRelay, 3, key, c.body, kLabelRelayToNode);
    auto r = OpenFromRelay(d, key);
    if (*c.want == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->peer_id, "a");
      EXPECT_EQ(r->data, Bytes{'z'});
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(RelayOpen, ProbeReplyChecks) {
  Bytes key = TestKey();
  struct Case {
    // The first byte is the status and the rest is the probe ID. {1} has a valid status but no ID
    // byte; {2, 'p'} is long enough, so its status alone is refused.
    Bytes body;
    const char* want;
    bool available;
  } cases[] = {
      {{1}, "bad probe reply", false}, {{}, "bad probe reply", false}, {{2, 'p'}, "bad probe reply", false},
      {{0, 'p', 'q'}, "", false},      {{1, 'p', 'q'}, "", true},
  };
  for (const auto& c : cases) {
    Bytes d = *SealPacket(kTypeProbeReply, 8, key, c.body, kLabelRelayToNode);
    auto r = OpenProbeReply(d, key);
    if (*c.want == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->seq, 8u);
      // Status 0 is a successful parse that reports the peer as unavailable, not an error.
      EXPECT_EQ(r->available, c.available);
      EXPECT_EQ(r->probe_id, Bytes({'p', 'q'}));
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(RelayBinding, RequestLayout) {
  BindingRequest a = NewBindingRequest();
  BindingRequest b = NewBindingRequest();
  ASSERT_EQ(a.datagram.size(), 64u);
  EXPECT_EQ(std::string(a.datagram.begin(), a.datagram.begin() + 4), "CWR1");
  EXPECT_EQ(a.datagram[4], kTypeBindingRequest);
  EXPECT_TRUE(std::equal(a.tx_id.begin(), a.tx_id.end(), a.datagram.begin() + 5));
  // The transaction ID fills indices 5 to 16; the remaining 64 - 17 = 47 bytes are zero padding.
  EXPECT_TRUE(std::all_of(a.datagram.begin() + 17, a.datagram.end(), [](uint8_t x) { return x == 0; }));
  // Two random 96-bit IDs are equal with negligible probability, so a match means that the ID is
  // not fresh.
  EXPECT_NE(a.tx_id, b.tx_id);
  EXPECT_EQ(PacketType(a.datagram), kTypeBindingRequest);
}

// Builds 4 + 1 + 12 + 1 + 16 + 2 = 36 bytes, provided ip16_hex holds 32 digits; any other length
// breaks the frame size. The transaction ID is 1 to 12, and the port is big-endian: 41641 is
// 0xA2A9, stored as 0xA2, 0xA9.
Bytes BindingResponseBytes(uint8_t family, std::string_view ip16_hex, uint16_t port) {
  Bytes d = {'C', 'W', 'R', '1', kTypeBindingResponse};
  for (uint8_t i = 1; i <= 12; ++i) d.push_back(i);
  d.push_back(family);
  Bytes ip = Hex(ip16_hex);
  d.insert(d.end(), ip.begin(), ip.end());
  d.push_back(static_cast<uint8_t>(port >> 8));
  d.push_back(static_cast<uint8_t>(port));
  return d;
}

TEST(RelayBinding, ParseResponse) {
  constexpr std::string_view kMapped = "00000000000000000000ffffc0000201";  // ::ffff:192.0.2.1
  constexpr std::string_view kV6 = "20010db8000000000000000000000001";      // 2001:db8::1
  // The family byte, not the address, decides the result's form: the same mapped bytes give plain
  // IPv4 under family 4 and stay IPv6 under family 6.
  struct Case {
    const char* name;
    Bytes d;
    const char* want_err;
    const char* want_addr;
  } cases[] = {
      {"v4", BindingResponseBytes(4, kMapped, 41641), "", "192.0.2.1:41641"},
      {"v6", BindingResponseBytes(6, kV6, 443), "", "[2001:db8::1]:443"},
      {"mapped under family 6 stays v6", BindingResponseBytes(6, kMapped, 5), "", "[::ffff:192.0.2.1]:5"},
      {"family 5", BindingResponseBytes(5, kMapped, 5), "bad binding family", ""},
      {"family 4 not mapped", BindingResponseBytes(4, kV6, 5), "bad binding address", ""},
      {"family 4 unspecified", BindingResponseBytes(4, "00000000000000000000ffff00000000", 5), "bad binding address",
       ""},
      {"port 0", BindingResponseBytes(4, kMapped, 0), "bad binding address", ""},
      {"family 6 unspecified", BindingResponseBytes(6, "00000000000000000000000000000000", 5), "bad binding address",
       ""},
  };
  for (auto& c : cases) {
    auto r = ParseBindingResponse(c.d);
    if (*c.want_err == 0) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->addr.String(), c.want_addr) << c.name;
      EXPECT_EQ(r->tx_id, (BindingTxID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.want_err) << c.name;
    }
  }
  // Port 1 is the lowest accepted, next to the refused 0 above.
  EXPECT_TRUE(ParseBindingResponse(BindingResponseBytes(4, kMapped, 1))->addr.ip.Is4());
}

TEST(RelayBinding, NotABindingResponse) {
  Bytes good = BindingResponseBytes(4, "00000000000000000000ffffc0000201", 1);
  // The frame must be exactly 36 bytes, so one byte less and one byte more are both refused.
  Bytes short35(good.begin(), good.end() - 1);
  Bytes long37 = good;
  long37.push_back(0);
  Bytes bad_magic = good;
  bad_magic[3] = '2';
  Bytes request_type = good;
  request_type[4] = kTypeBindingRequest;
  // Family is checked only after the frame: a bad family in a short frame is
  // still "not a binding response".
  Bytes short_bad_family = short35;
  // Index 17 is the family byte, after 4 magic, 1 type and 12 ID bytes.
  short_bad_family[17] = 9;
  for (const Bytes* d : {&short35, &long37, &bad_magic, &request_type, &short_bad_family}) {
    EXPECT_EQ(ParseBindingResponse(*d).error().message(), "not a binding response");
  }
}

TEST(RelayPacketType, NeedsMagicAndFiveBytes) {
  EXPECT_EQ(PacketType(Bytes{'C', 'W', 'R', '1'}), 0);
  EXPECT_EQ(PacketType(Bytes{'C', 'W', 'D', '1', 5}), 0);
  // Five bytes are enough: the type is reported without looking at the rest, so a nonzero answer
  // does not mean that the packet is complete or authentic.
  EXPECT_EQ(PacketType(Bytes{'C', 'W', 'R', '1', 5}), 5);
  EXPECT_EQ(PacketType(*RegisterPacket("t")), kTypeRegister);
}

}  // namespace
}  // namespace cwent::relay
