#include "relay/relay.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "crypto/crypto.h"

namespace cwent::relay {
namespace {

constexpr size_t kNonceSize = 12;

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool HasMagic(ByteView d) {
  return d.size() >= kMagic.size() && std::memcmp(d.data(), kMagic.data(), kMagic.size()) == 0;
}

base::Result<crypto::Key32> SessionKey(ByteView key) {
  if (key.size() != kKeySize) return base::Error::New("session key must be 32 bytes");
  crypto::Key32 k;
  std::copy(key.begin(), key.end(), k.begin());
  return k;
}

std::array<uint8_t, kNonceSize> Nonce(std::string_view label, uint64_t seq) {
  std::array<uint8_t, kNonceSize> n{};
  std::memcpy(n.data(), label.data(), std::min<size_t>(label.size(), 4));
  PutU64(n.data() + 4, seq);
  return n;
}

const base::Error& ErrWrongType() {
  static const base::Error e = base::Error::New("wrong packet type");
  return e;
}

}  // namespace

base::Result<Bytes> SealPacket(uint8_t type, uint64_t seq, ByteView key, ByteView body, std::string_view label) {
  auto k = SessionKey(key);
  if (!k.ok()) return k.error();
  // Checked before sealing so an oversized body costs no encryption.
  if (kHeaderSize + body.size() + crypto::kTagSize > kMaxDatagram) {
    return base::Error::New("relay datagram too large");
  }
  std::array<uint8_t, kHeaderSize> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  header[4] = type;
  PutU64(header.data() + 5, seq);
  auto nonce = Nonce(label, seq);
  Bytes sealed = crypto::Aes256GcmSeal(*k, nonce, body, header);
  Bytes out;
  out.reserve(kHeaderSize + sealed.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  crypto::Wipe(*k);
  return out;
}

base::Result<Opened> OpenPacket(ByteView datagram, ByteView key, uint8_t expected_type, std::string_view label) {
  if (datagram.size() < kHeaderSize || !HasMagic(datagram) || datagram[4] != expected_type) return ErrWrongType();
  auto k = SessionKey(key);
  if (!k.ok()) return k.error();
  uint64_t seq = GetU64(datagram.data() + 5);
  auto nonce = Nonce(label, seq);
  auto body = crypto::Aes256GcmOpen(*k, nonce, datagram.subspan(kHeaderSize), datagram.first(kHeaderSize));
  crypto::Wipe(*k);
  if (!body.ok()) return body.error();
  return Opened{seq, std::move(body).value()};
}

base::Result<Bytes> EncodePeerPayload(std::string_view peer_id, ByteView data) {
  if (peer_id.empty() || peer_id.size() > kMaxPeerID) return base::Error::New("invalid peer id");
  if (data.empty() || data.size() > kMaxPeerData) return base::Errorf("invalid payload length %d", data.size());
  Bytes out(2 + peer_id.size() + data.size());
  PutU16(out.data(), static_cast<uint16_t>(peer_id.size()));
  std::memcpy(out.data() + 2, peer_id.data(), peer_id.size());
  std::memcpy(out.data() + 2 + peer_id.size(), data.data(), data.size());
  return out;
}

base::Result<PeerPayload> DecodePeerPayload(ByteView body) {
  if (body.size() < 3) return base::Error::New("short peer payload");
  size_t id_len = (static_cast<size_t>(body[0]) << 8) | body[1];
  if (id_len == 0 || 2 + id_len >= body.size()) return base::Error::New("bad peer payload");
  PeerPayload p;
  p.peer_id.assign(reinterpret_cast<const char*>(body.data() + 2), id_len);
  p.data.assign(body.begin() + static_cast<std::ptrdiff_t>(2 + id_len), body.end());
  return p;
}

base::Result<Bytes> RegisterPacket(std::string_view ticket) {
  if (ticket.empty() || ticket.size() > kMaxTicket) return base::Error::New("invalid ticket length");
  Bytes out(7 + ticket.size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[4] = kTypeRegister;
  PutU16(out.data() + 5, static_cast<uint16_t>(ticket.size()));
  std::memcpy(out.data() + 7, ticket.data(), ticket.size());
  return out;
}

base::Result<Bytes> OpenChallenge(ByteView datagram, ByteView key) {
  auto opened = OpenPacket(datagram, key, kTypeChallenge, kLabelRelayToNode);
  if (!opened.ok()) return opened.error();
  return std::move(opened->body);
}

base::Result<Bytes> SealChallengeResponse(ByteView key, ByteView challenge) {
  return SealPacket(kTypeChallengeResponse, 1, key, challenge, kLabelNodeToRelay);
}

base::Result<Bytes> SealToRelay(uint64_t seq, ByteView key, std::string_view peer_id, ByteView data) {
  auto body = EncodePeerPayload(peer_id, data);
  if (!body.ok()) return body.error();
  return SealPacket(kTypeToRelay, seq, key, *body, kLabelNodeToRelay);
}

base::Result<FromRelay> OpenFromRelay(ByteView datagram, ByteView key) {
  auto opened = OpenPacket(datagram, key, kTypeFromRelay, kLabelRelayToNode);
  if (!opened.ok()) return opened.error();
  auto p = DecodePeerPayload(opened->body);
  if (!p.ok()) return p.error();
  return FromRelay{opened->seq, std::move(p->peer_id), std::move(p->data)};
}

base::Result<Bytes> SealKeepalive(uint64_t seq, ByteView key) {
  static constexpr uint8_t kBody[] = {0x01};
  return SealPacket(kTypeKeepalive, seq, key, kBody, kLabelNodeToRelay);
}

base::Result<Bytes> SealProbe(uint64_t seq, ByteView key, std::string_view peer_id, ByteView probe_id) {
  auto body = EncodePeerPayload(peer_id, probe_id);
  if (!body.ok()) return body.error();
  return SealPacket(kTypeProbe, seq, key, *body, kLabelNodeToRelay);
}

base::Result<ProbeReply> OpenProbeReply(ByteView datagram, ByteView key) {
  auto opened = OpenPacket(datagram, key, kTypeProbeReply, kLabelRelayToNode);
  if (!opened.ok()) return opened.error();
  const Bytes& body = opened->body;
  if (body.size() < 2 || body[0] > 1) return base::Error::New("bad probe reply");
  return ProbeReply{opened->seq, body[0] == 1, Bytes(body.begin() + 1, body.end())};
}

BindingRequest NewBindingRequest() {
  BindingRequest r;
  crypto::NonceBytes(r.tx_id);
  r.datagram.assign(kBindingRequestSize, 0);
  std::memcpy(r.datagram.data(), kMagic.data(), kMagic.size());
  r.datagram[4] = kTypeBindingRequest;
  std::copy(r.tx_id.begin(), r.tx_id.end(), r.datagram.begin() + 5);
  return r;
}

base::Result<BindingResponse> ParseBindingResponse(ByteView d) {
  if (d.size() != kBindingResponseSize || !HasMagic(d) || d[4] != kTypeBindingResponse) {
    return base::Error::New("not a binding response");
  }
  uint8_t family = d[17];
  if (family != 4 && family != 6) return base::Error::New("bad binding family");
  std::array<uint8_t, 16> a16;
  std::copy(d.begin() + 18, d.begin() + 34, a16.begin());
  stun::IPAddr ip = stun::IPAddr::V6(a16);
  if (family == 4) {
    if (!ip.Is4In6()) return base::Error::New("bad binding address");
    ip = ip.Unmap();
  }
  uint16_t port = static_cast<uint16_t>((d[34] << 8) | d[35]);
  bool unspecified = std::all_of(a16.begin() + (family == 4 ? 12 : 0), a16.end(), [](uint8_t b) { return b == 0; });
  if (port == 0 || unspecified) return base::Error::New("bad binding address");
  BindingResponse r;
  r.addr = stun::AddrPort{ip, port};
  std::copy(d.begin() + 5, d.begin() + 17, r.tx_id.begin());
  return r;
}

uint8_t PacketType(ByteView datagram) {
  if (datagram.size() < 5 || !HasMagic(datagram)) return 0;
  return datagram[4];
}

}  // namespace cwent::relay
