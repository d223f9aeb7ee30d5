#pragma once

// The relay datagram protocol ("CWR1") between a node and the relay server
// over UDP: registration with a ticket, a sealed challenge and its response,
// data to and from peers, keepalives, reachability probes, and the unsealed
// binding exchange that tells a node its reflexive address. Pure functions
// over byte strings; no I/O, no shared state, safe from any thread.
//
// Sealed packets (types 2 to 8) are magic, type, 8-byte big-endian sequence
// number, then AES-256-GCM of the body under the 32-byte session key. The
// 13-byte header is the additional data; the nonce is a 4-byte direction
// label followed by the sequence number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stun/addr.h"

namespace cwent::relay {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr std::string_view kMagic = "CWR1";

inline constexpr uint8_t kTypeRegister = 1;
inline constexpr uint8_t kTypeChallenge = 2;
inline constexpr uint8_t kTypeChallengeResponse = 3;
inline constexpr uint8_t kTypeToRelay = 4;
inline constexpr uint8_t kTypeFromRelay = 5;
inline constexpr uint8_t kTypeKeepalive = 6;
inline constexpr uint8_t kTypeProbe = 7;
inline constexpr uint8_t kTypeProbeReply = 8;
inline constexpr uint8_t kTypeBindingRequest = 9;
inline constexpr uint8_t kTypeBindingResponse = 10;

// Direction labels of the nonce.
inline constexpr std::string_view kLabelNodeToRelay = "N2R1";
inline constexpr std::string_view kLabelRelayToNode = "R2N1";

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHeaderSize = 13;      // magic, type, sequence number
inline constexpr size_t kMaxDatagram = 65507;  // largest UDP payload over IPv4
inline constexpr size_t kMaxTicket = 8192;
inline constexpr size_t kMaxPeerID = 255;
inline constexpr size_t kMaxPeerData = 60000;
inline constexpr size_t kBindingRequestSize = 64;
inline constexpr size_t kBindingResponseSize = 36;

// A binding request's transaction ID.
using BindingTxID = std::array<uint8_t, 12>;

// ---- Node side ----

// A register packet carrying the ticket's bytes. 0 or more than 8192 bytes:
// "invalid ticket length".
base::Result<Bytes> RegisterPacket(std::string_view ticket);

// Opens a challenge (type 2) sealed by the relay; returns the challenge bytes.
base::Result<Bytes> OpenChallenge(ByteView datagram, ByteView key);

// Seals the challenge bytes, unchanged, as the challenge response (type 3,
// sequence number 1).
base::Result<Bytes> SealChallengeResponse(ByteView key, ByteView challenge);

// To-relay data (type 4) for the destination peer.
base::Result<Bytes> SealToRelay(uint64_t seq, ByteView key, std::string_view peer_id, ByteView data);

struct FromRelay {
  uint64_t seq = 0;
  std::string peer_id;  // the source peer
  Bytes data;
};
// Opens from-relay data (type 5).
base::Result<FromRelay> OpenFromRelay(ByteView datagram, ByteView key);

// A keepalive (type 6): the body is the single byte 0x01.
base::Result<Bytes> SealKeepalive(uint64_t seq, ByteView key);

// A probe (type 7) asking whether peer_id is reachable through the relay;
// probe_id is sent as the data (32 lower-case hex characters by convention).
base::Result<Bytes> SealProbe(uint64_t seq, ByteView key, std::string_view peer_id, ByteView probe_id);

struct ProbeReply {
  uint64_t seq = 0;
  bool available = false;
  Bytes probe_id;
};
// Opens a probe reply (type 8). A body shorter than 2 bytes or a status other
// than 0 or 1: "bad probe reply".
base::Result<ProbeReply> OpenProbeReply(ByteView datagram, ByteView key);

struct BindingRequest {
  Bytes datagram;  // 64 bytes
  BindingTxID tx_id;
};
// A binding request with a fresh random transaction ID.
BindingRequest NewBindingRequest();

struct BindingResponse {
  stun::AddrPort addr;  // family 4 gives a plain IPv4 address
  BindingTxID tx_id;
};
// Errors, checked in this order: "not a binding response", "bad binding
// family", "bad binding address".
base::Result<BindingResponse> ParseBindingResponse(ByteView datagram);

// The type byte of a relay datagram (at least 5 bytes starting with the
// magic), else 0.
uint8_t PacketType(ByteView datagram);

// ---- The generic forms (also what a relay or a test relay speaks) ----

// Seals body as a packet of the given type. Key not 32 bytes: "session key
// must be 32 bytes"; more than 65507 bytes in all: "relay datagram too large".
base::Result<Bytes> SealPacket(uint8_t type, uint64_t seq, ByteView key, ByteView body, std::string_view label);

struct Opened {
  uint64_t seq = 0;
  Bytes body;
};
// Opens a packet of the expected type. Shorter than 13 bytes, no magic or
// another type: "wrong packet type" (before any decryption). A failed
// authentication returns crypto::kErrOpen.
base::Result<Opened> OpenPacket(ByteView datagram, ByteView key, uint8_t expected_type, std::string_view label);

// Peer payload: 2-byte ID length, the ID, the data. Encoding refuses an ID of
// 0 or more than 255 bytes ("invalid peer id") and data of 0 or more than
// 60000 bytes ("invalid payload length %d").
base::Result<Bytes> EncodePeerPayload(std::string_view peer_id, ByteView data);
struct PeerPayload {
  std::string peer_id;
  Bytes data;
};
// "short peer payload" under 3 bytes; "bad peer payload" for an ID length of
// 0 or one that leaves no data byte.
base::Result<PeerPayload> DecodePeerPayload(ByteView body);

}  // namespace cwent::relay
