#pragma once

// Discovery messages between two nodes ("CWD1"): ping, pong, call-me-maybe
// and handshake request. Each is sealed with AES-256-GCM under a key both
// nodes derive from their X25519 key pairs (the WireGuard key pairs), so a
// peer's disco identity is its WireGuard public key.
//
// Layout: magic, type, the sender's 32-byte public key, a 12-byte random
// nonce (the 49-byte header, all of it additional data), then the sealed
// body. Every body starts with the 12-byte transaction ID.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "stun/addr.h"

namespace cwent::disco {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using PublicKey = crypto::Key32;
using TxID = std::array<uint8_t, 12>;

inline constexpr std::string_view kMagic = "CWD1";

inline constexpr uint8_t kTypePing = 1;
inline constexpr uint8_t kTypePong = 2;
inline constexpr uint8_t kTypeCallMeMaybe = 3;
inline constexpr uint8_t kTypeHandshakeRequest = 4;

inline constexpr size_t kHeaderSize = 49;
inline constexpr size_t kMaxCandidates = 16;
// How far a ping's send time may lie from the receiver's clock, either way.
inline constexpr base::Duration kMaxClockSkew = base::Duration::Seconds(60);

// The key-derivation label; every node of a system uses the same one.
inline constexpr std::string_view kKeyLabel = "cwent disco v1 ";

struct Message {
  uint8_t Type = 0;
  ::cwent::disco::TxID TxID{};
  base::Time Sent;                         // ping and handshake request
  stun::AddrPort Observed;                 // pong; the empty address through the relay
  std::vector<stun::AddrPort> Candidates;  // call-me-maybe, IPv4 unmapped
};

// At least 49 bytes starting with the magic.
bool Is(ByteView datagram);
// The sender's public key when Is holds.
std::optional<PublicKey> Sender(ByteView datagram);
TxID NewTxID();

// This node's disco key pair and the per-peer key cache (filled on first use,
// never emptied). Safe for concurrent use; a missing peer key is derived once
// under the lock.
class Keys {
 public:
  explicit Keys(const crypto::Key32& private_key);
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys();

  const PublicKey& public_key() const { return public_; }

  base::Result<Bytes> Seal(const PublicKey& peer, const Message& m);
  // Authenticates, decrypts and checks a message from the expected peer;
  // now judges a ping's send time.
  base::Result<Message> Open(ByteView datagram, base::Time now, const PublicKey& expected_peer);

  // The symmetric key shared with peer (derived once, then cached).
  base::Result<crypto::Key32> PeerKey(const PublicKey& peer);

 private:
  // One peer's key and its AEAD context, set up once: a liveness ping a
  // second to each of many peers would otherwise set the cipher up twice per
  // exchange.
  struct Peer {
    crypto::Key32 key;
    std::mutex mu;
    crypto::Aes256Gcm aead;  // guarded by mu
    explicit Peer(const crypto::Key32& k) : key(k), aead(k) {}
  };
  base::Result<Peer*> peer(const PublicKey& peer);

  crypto::Key32 private_;
  PublicKey public_;
  std::mutex mu_;
  std::map<PublicKey, std::unique_ptr<Peer>> cache_;  // guarded by mu_; entries never move
};

// Keys for a 32-byte X25519 private key (the WireGuard private key); any
// other size is refused.
base::Result<std::shared_ptr<Keys>> NewKeys(ByteView private_key);

// The standard binary form of an address and port: 0, 4 or 16 address bytes,
// then the port little-endian.
Bytes MarshalAddrPort(const stun::AddrPort& ap);
// The inverse; an IPv6 address with a zone (more than 16 address bytes) is
// accepted and its zone dropped.
base::Result<stun::AddrPort> UnmarshalAddrPort(ByteView b);

}  // namespace cwent::disco
