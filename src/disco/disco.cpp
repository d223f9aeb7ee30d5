/*
 * Seals and opens the discovery datagrams exchanged by two nodes. Both directions first get the
 * peer's entry from the private peer lookup, which derives the shared key on first use and keeps
 * it until the Keys object is destroyed. Sealing builds the body by type, then the header, and
 * encrypts with that header as additional data; opening compares the sender, authenticates, and
 * only then parses the body. mu_ covers the cache and each entry's own mutex covers its cipher
 * context, and the two are not held together.
 */
#include "disco/disco.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace cwent::disco {
namespace {

constexpr size_t kTxIDSize = 12;
// 4 magic bytes, 1 type byte and the 32-byte key come before it.
constexpr size_t kNonceOffset = 37;
constexpr size_t kNonceSize = 12;
// 16 address bytes and 2 port bytes, for IPv4 as well.
constexpr size_t kCandidateSize = 18;

// Most significant byte first: 258 ends in the bytes 1, 2. The unsigned copy carries a negative
// value's bits through unchanged.
void PutI64(Bytes& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(u >> (56 - 8 * i)));
}

// Reads 8 bytes without a check; the caller must have verified the length.
int64_t GetI64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

bool IsUnspecified(const stun::IPAddr& ip) {
  auto b = ip.As16();
  return std::all_of(b.begin() + (ip.Is4() ? 12 : 0), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

// The size test comes first so that memcmp cannot read past a short datagram.
bool Is(ByteView d) { return d.size() >= kHeaderSize && std::memcmp(d.data(), kMagic.data(), kMagic.size()) == 0; }

// This is only the claimed sender; Open is what proves it.
std::optional<PublicKey> Sender(ByteView d) {
  if (!Is(d)) return std::nullopt;
  PublicKey k;
  std::copy(d.begin() + 5, d.begin() + 37, k.begin());
  return k;
}

TxID NewTxID() {
  TxID id;
  crypto::NonceBytes(id);
  return id;
}

Bytes MarshalAddrPort(const stun::AddrPort& ap) {
  // Sized up front: g++ 12 at -O3 misreads growing inserts here as overflows.
  size_t addr_len = ap.ip.Is4() ? 4 : ap.ip.Is6() ? 16 : 0;
  Bytes out(addr_len + 2);
  if (addr_len > 0) {
    auto b = ap.ip.As16();
    std::copy(b.end() - static_cast<std::ptrdiff_t>(addr_len), b.end(), out.begin());
  }
  out[addr_len] = static_cast<uint8_t>(ap.port);
  out[addr_len + 1] = static_cast<uint8_t>(ap.port >> 8);
  return out;
}

// With the two port bytes taken off, 0, 4, or 16 and more bytes remain in a valid input; 5, for
// instance, is refused.
base::Result<stun::AddrPort> UnmarshalAddrPort(ByteView b) {
  if (b.size() < 2) return base::Error::New("unexpected slice size");
  ByteView a = b.first(b.size() - 2);
  stun::AddrPort ap;
  if (a.size() == 4) {
    std::array<uint8_t, 16> m{};
    m[10] = m[11] = 0xff;
    std::copy(a.begin(), a.end(), m.begin() + 12);
    ap.ip = stun::IPAddr::V6(m).Unmap();
  } else if (a.size() >= 16) {
    // A zone, if any, follows the 16 bytes; our addresses carry none.
    std::array<uint8_t, 16> m;
    std::copy(a.begin(), a.begin() + 16, m.begin());
    ap.ip = stun::IPAddr::V6(m);
  } else if (!a.empty()) {
    return base::Error::New("unexpected slice size");
  }
  ap.port = static_cast<uint16_t>(b[b.size() - 2] | (b[b.size() - 1] << 8));
  return ap;
}

Keys::Keys(const crypto::Key32& private_key) : private_(private_key), public_(crypto::X25519PublicKey(private_key)) {}

// Takes no lock, so no other call may still be running on the object.
Keys::~Keys() {
  crypto::Wipe(private_);
  for (auto& [peer, entry] : cache_) crypto::Wipe(entry->key);
}

base::Result<std::shared_ptr<Keys>> NewKeys(ByteView private_key) {
  if (private_key.size() != 32) {
    return base::Errorf("bad scalar length: %d, expected %d", private_key.size(), 32);
  }
  crypto::Key32 k;
  std::copy(private_key.begin(), private_key.end(), k.begin());
  auto keys = std::make_shared<Keys>(k);
  crypto::Wipe(k);
  return keys;
}

base::Result<crypto::Key32> Keys::PeerKey(const PublicKey& peer) {
  auto p = this->peer(peer);
  if (!p.ok()) return p.error();
  // Returns a copy, which the destructor's wipe does not reach.
  return (*p)->key;
}

// The lock is held through the derivation, so concurrent first calls for one peer derive once. A
// failure is not cached and the next call tries again.
base::Result<Keys::Peer*> Keys::peer(const PublicKey& peer) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(peer); it != cache_.end()) return it->second.get();
  auto shared = crypto::X25519(private_, peer);
  if (!shared.ok()) return shared.error();
  // Sorting the two public keys gives both nodes the same derivation input; own key first would
  // give each side a different key.
  const PublicKey& lo = std::min(public_, peer);
  const PublicKey& hi = std::max(public_, peer);
  Bytes info(kKeyLabel.begin(), kKeyLabel.end());
  info.insert(info.end(), lo.begin(), lo.end());
  info.insert(info.end(), hi.begin(), hi.end());
  Bytes okm = crypto::HkdfSha256(*shared, {}, info, 32);
  crypto::Wipe(*shared);
  crypto::Key32 key;
  std::copy(okm.begin(), okm.end(), key.begin());
  crypto::Wipe(okm);
  auto entry = std::make_unique<Peer>(key);
  crypto::Wipe(key);
  // Taken before the move; the heap object stays put when the map changes, so the pointer outlives
  // the lock.
  Peer* p = entry.get();
  cache_.emplace(peer, std::move(entry));
  return p;
}

base::Result<Bytes> Keys::Seal(const PublicKey& peer, const Message& m) {
  auto p = this->peer(peer);
  if (!p.ok()) return p.error();
  Bytes body(m.TxID.begin(), m.TxID.end());
  switch (m.Type) {
    case kTypePing:
    case kTypeHandshakeRequest:
      PutI64(body, m.Sent.UnixNano());
      break;
    case kTypePong: {
      Bytes ap = MarshalAddrPort(m.Observed);
      body.insert(body.end(), ap.begin(), ap.end());
      break;
    }
    case kTypeCallMeMaybe: {
      // The limit also keeps the count within its single byte.
      if (m.Candidates.size() > kMaxCandidates) return base::Errorf("disco: at most %d candidates", kMaxCandidates);
      body.push_back(static_cast<uint8_t>(m.Candidates.size()));
      for (const auto& c : m.Candidates) {
        auto a = c.ip.As16();
        body.insert(body.end(), a.begin(), a.end());
        body.push_back(static_cast<uint8_t>(c.port >> 8));
        body.push_back(static_cast<uint8_t>(c.port));
      }
      break;
    }
    default:
      return base::Errorf("unknown disco type %d", m.Type);
  }
  // The header written in place: g++ 12 at -O2 misreads growing inserts here as overflows.
  Bytes out(kHeaderSize);
  out.reserve(kHeaderSize + body.size() + crypto::kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[kMagic.size()] = m.Type;
  std::copy(public_.begin(), public_.end(), out.begin() + kMagic.size() + 1);
  // Both nodes seal under the same key, and AES-GCM breaks down if a nonce repeats under one key,
  // so each message draws a new one. It must be in place before sealing, since the header is
  // authenticated.
  crypto::NonceBytes(std::span<uint8_t>(out.data() + kNonceOffset, kNonceSize));
  ByteView header(out.data(), kHeaderSize);
  Bytes sealed;
  {
    std::lock_guard lock((*p)->mu);
    sealed = (*p)->aead.Seal(header.subspan(kNonceOffset, kNonceSize), body, header);
  }
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

base::Result<Message> Keys::Open(ByteView d, base::Time now, const PublicKey& expected_peer) {
  auto sender = Sender(d);
  // Compared before any key work, so a datagram from another sender adds nothing to the cache.
  if (!sender || *sender != expected_peer) return base::Error::New("disco: not from expected peer");
  auto p = peer(expected_peer);
  if (!p.ok()) return p.error();
  ByteView header = d.first(kHeaderSize);
  base::Result<Bytes> opened = base::Error::New("disco: authentication failed");
  {
    std::lock_guard lock((*p)->mu);
    opened = (*p)->aead.Open(header.subspan(kNonceOffset, kNonceSize), d.subspan(kHeaderSize), header);
  }
  if (!opened.ok()) return base::Error::New("disco: authentication failed");
  const Bytes& body = *opened;
  if (body.size() < kTxIDSize) return base::Error::New("disco: short payload");
  Message m;
  // The type byte lies in the authenticated header, so a changed one has already failed to open.
  m.Type = d[4];
  std::copy(body.begin(), body.begin() + kTxIDSize, m.TxID.begin());
  ByteView rest = ByteView(body).subspan(kTxIDSize);
  switch (m.Type) {
    case kTypePing:
    case kTypeHandshakeRequest: {
      if (rest.size() != 8) return base::Error::New("disco: bad ping");
      m.Sent = base::Time::FromUnixNano(GetI64(rest.data()));
      base::Duration skew = now.Sub(m.Sent);
      // A skew of exactly 60 seconds still passes.
      if (skew < -kMaxClockSkew || skew > kMaxClockSkew) return base::Error::New("disco: stale ping");
      break;
    }
    case kTypePong: {
      auto ap = UnmarshalAddrPort(rest);
      if (!ap.ok()) return base::Error::New("disco: bad pong");
      m.Observed = *ap;
      break;
    }
    case kTypeCallMeMaybe: {
      if (rest.empty()) return base::Error::New("disco: bad call-me-maybe");
      size_t n = rest[0];
      // The size must match exactly: two candidates need 1 + 36 = 37 bytes.
      if (n > kMaxCandidates || rest.size() != 1 + kCandidateSize * n) {
        return base::Error::New("disco: bad call-me-maybe");
      }
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = rest.data() + 1 + kCandidateSize * i;
        std::array<uint8_t, 16> a;
        std::copy(p, p + 16, a.begin());
        stun::AddrPort c{stun::IPAddr::V6(a).Unmap(), static_cast<uint16_t>((p[16] << 8) | p[17])};
        // One unusable candidate rejects the whole message.
        if (c.port == 0 || IsUnspecified(c.ip)) return base::Error::New("disco: bad call-me-maybe candidate");
        m.Candidates.push_back(c);
      }
      break;
    }
    default:
      return base::Errorf("disco: unknown type %d", m.Type);
  }
  return m;
}

}  // namespace cwent::disco
