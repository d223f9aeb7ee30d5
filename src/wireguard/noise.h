#pragma once

// The WireGuard handshake (Noise IKpsk2 over X25519, ChaCha20-Poly1305 and
// BLAKE2s), its wire messages, and the cookie MACs that guard it. Pure
// functions and small state records: the device adds locking, indices and
// timers around them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace cwent::wireguard {

using Key = crypto::Key32;

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr uint8_t kTypeInitiation = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeCookieReply = 3;
inline constexpr uint8_t kTypeTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;  // type, reserved, receiver, counter
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + crypto::kTagSize;
inline constexpr size_t kTimestampSize = 12;

using Tai64n = std::array<uint8_t, kTimestampSize>;
using Mac = std::array<uint8_t, 16>;

// Protocol limits.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr base::Duration kRekeyAfterTime = base::Duration::Seconds(120);
inline constexpr base::Duration kRejectAfterTime = base::Duration::Seconds(180);
inline constexpr base::Duration kRekeyAttemptTime = base::Duration::Seconds(90);
inline constexpr base::Duration kRekeyTimeout = base::Duration::Seconds(5);
inline constexpr base::Duration kRekeyTimeoutJitterMax = base::Duration::Milliseconds(333);
inline constexpr base::Duration kKeepaliveTimeout = base::Duration::Seconds(10);
inline constexpr base::Duration kCookieRefreshTime = base::Duration::Seconds(120);
inline constexpr base::Duration kHandshakeInitiationRate = base::Duration::Milliseconds(20);
inline constexpr int kMaxTimerHandshakes = 90 / 5;

// TAI64N of a wall-clock instant.
Tai64n Tai64nOf(const base::Time& t);

// KDF1..3 over HMAC-BLAKE2s.
void Kdf1(Key& t0, const Key& key, crypto::ByteView input);
void Kdf2(Key& t0, Key& t1, const Key& key, crypto::ByteView input);
void Kdf3(Key& t0, Key& t1, Key& t2, const Key& key, crypto::ByteView input);

// ---- Messages ----
//
// Each starts with its type byte and three zero bytes. Fields(m, f) is its
// layout after them, said once for Marshal and Unmarshal: f(offset, field)
// for every field in wire order (numbers little-endian).

struct MessageInitiation {
  uint32_t sender = 0;
  Key ephemeral{};
  std::array<uint8_t, 32 + 16> encrypted_static{};
  std::array<uint8_t, kTimestampSize + 16> encrypted_timestamp{};
  Mac mac1{};
  Mac mac2{};

  void Marshal(std::span<uint8_t, kInitiationSize> out) const;
  static std::optional<MessageInitiation> Unmarshal(std::span<const uint8_t> in);
  template <class Self, class F>
  static constexpr void Fields(Self& m, F&& f) {
    f(4, m.sender);
    f(8, m.ephemeral);
    f(40, m.encrypted_static);
    f(88, m.encrypted_timestamp);
    f(116, m.mac1);
    f(132, m.mac2);
  }
};

struct MessageResponse {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  Key ephemeral{};
  std::array<uint8_t, 16> encrypted_nothing{};
  Mac mac1{};
  Mac mac2{};

  void Marshal(std::span<uint8_t, kResponseSize> out) const;
  static std::optional<MessageResponse> Unmarshal(std::span<const uint8_t> in);
  template <class Self, class F>
  static constexpr void Fields(Self& m, F&& f) {
    f(4, m.sender);
    f(8, m.receiver);
    f(12, m.ephemeral);
    f(44, m.encrypted_nothing);
    f(60, m.mac1);
    f(76, m.mac2);
  }
};

struct MessageCookieReply {
  uint32_t receiver = 0;
  std::array<uint8_t, 24> nonce{};
  std::array<uint8_t, 16 + 16> encrypted_cookie{};

  void Marshal(std::span<uint8_t, kCookieReplySize> out) const;
  static std::optional<MessageCookieReply> Unmarshal(std::span<const uint8_t> in);
  template <class Self, class F>
  static constexpr void Fields(Self& m, F&& f) {
    f(4, m.receiver);
    f(8, m.nonce);
    f(32, m.encrypted_cookie);
  }
};

// Writes a transport header (type 4, receiver, counter) into out[0..16).
void PutTransportHeader(uint8_t* out, uint32_t receiver, uint64_t counter);

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32; }
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- Handshake ----

// The local static identity with what the handshake precomputes from it.
struct StaticIdentity {
  Key private_key{};
  Key public_key{};
  bool has_key = false;

  void Set(const Key& priv);  // clamps
  void Clear();
};

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

// One peer's handshake state (guarded by the caller).
struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  Key hash{};
  Key chaining_key{};
  Key local_ephemeral{};  // private
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  Key remote_static{};
  Key preshared_key{};
  Key precomputed_static_static{};  // DH(local static, remote static); zero when unusable
  bool precomputed_ok = false;
  Tai64n last_timestamp{};  // of the newest initiation accepted from the peer
  int64_t last_initiation_consumed_ns = 0;  // monotonic; 0 = never

  // Re-derives the static-static DH after the local key or the peer changes.
  void Precompute(const StaticIdentity& local);
  // Forgets the session state (not the peer's identity, psk or last timestamp).
  void Clear();
};

// Creates an initiation (without MACs) with the given ephemeral private key,
// sender index and timestamp.
base::Result<MessageInitiation> CreateInitiation(const StaticIdentity& local, Handshake& hs, const Key& ephemeral,
                                                 uint32_t sender_index, const Tai64n& timestamp);

// First half of consuming an initiation: decrypts the initiator's static key.
struct InitiationIntro {
  Key hash{};
  Key chaining_key{};
  Key remote_static{};
  Key remote_ephemeral{};
};
std::optional<InitiationIntro> OpenInitiationStatic(const StaticIdentity& local, const MessageInitiation& msg);

// Second half, with the peer found by its static key: decrypts and checks the
// timestamp (must be newer than the last accepted) and the flood limit, then
// stores the state in hs. An empty error means accepted.
base::Error ConsumeInitiation(const StaticIdentity& local, Handshake& hs, const InitiationIntro& intro,
                              const MessageInitiation& msg, int64_t now_ns);

// Creates the response to the consumed initiation (without MACs).
base::Result<MessageResponse> CreateResponse(Handshake& hs, const Key& ephemeral, uint32_t sender_index);

// Consumes a response to hs's initiation.
base::Error ConsumeResponse(const StaticIdentity& local, Handshake& hs, const MessageResponse& msg);

// Derives the transport keys after a completed handshake and zeroes hs's
// session state. The initiator sends with the first key.
struct SessionKeys {
  Key send{};
  Key receive{};
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};
base::Result<SessionKeys> DeriveSessionKeys(Handshake& hs);

// ---- Cookies ----

// Our side: checks mac1/mac2 of incoming handshake messages and makes cookie
// replies. Not thread-safe.
class CookieChecker {
 public:
  void Init(const Key& local_public);
  // msg is a whole initiation or response.
  bool CheckMac1(std::span<const uint8_t> msg) const;
  bool CheckMac2(std::span<const uint8_t> msg, std::string_view src, int64_t now_ns);
  MessageCookieReply CreateReply(std::span<const uint8_t> msg, uint32_t receiver, std::string_view src,
                                 int64_t now_ns);

 private:
  Mac CookieFor(std::string_view src, int64_t now_ns);
  Key mac1_key_{};
  Key cookie_key_{};
  Key secret_{};
  int64_t secret_set_ns_ = 0;
  bool secret_valid_ = false;
};

// The peer's side: puts MACs on our handshake messages to that peer and holds
// a cookie it sent us. Not thread-safe.
class CookieGenerator {
 public:
  void Init(const Key& remote_public);
  // msg is a whole initiation or response whose MAC fields are filled in.
  void AddMacs(std::span<uint8_t> msg, int64_t now_ns);
  bool ConsumeReply(const MessageCookieReply& reply, int64_t now_ns);
  bool HasCookie(int64_t now_ns) const;

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  Mac cookie_{};
  int64_t cookie_set_ns_ = 0;
  bool has_cookie_ = false;
  Mac last_mac1_{};
  bool has_last_mac1_ = false;
};

}  // namespace cwent::wireguard
