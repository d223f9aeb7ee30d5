/*
 * Carries out the cryptography and message formats of the WireGuard handshake, leaving sending and
 * locking to its callers. An initiator calls CreateInitiation and then ConsumeResponse; a
 * responder calls OpenInitiationStatic, ConsumeInitiation and CreateResponse; both end with
 * DeriveSessionKeys. The two sides mix the same bytes in the same order into a running hash and a
 * chaining key, so a difference between them makes a later decryption fail. Precompute must
 * succeed before an initiation can be made or consumed. Cookies are a separate layer that puts two
 * MACs over the finished message bytes.
 */
#include "wireguard/noise.h"

#include <cstring>
#include <initializer_list>

namespace cwent::wireguard {

namespace {

using crypto::ByteView;

const base::Error kErrBadState = base::Error::New("handshake in the wrong state");
const base::Error kErrDecrypt = base::Error::New("handshake decryption failed");
const base::Error kErrReplay = base::Error::New("handshake initiation replayed or not newer");
const base::Error kErrFlood = base::Error::New("handshake initiations too frequent");
const base::Error kErrNoKey = base::Error::New("no usable static key");

ByteView View(std::string_view s) { return crypto::AsBytes(s); }
template <size_t N>
ByteView View(const std::array<uint8_t, N>& a) {
  return ByteView(a.data(), a.size());
}

// HASH(CONSTRUCTION) and HASH(HASH(CONSTRUCTION) || IDENTIFIER).
struct InitialState {
  Key chaining_key;
  Key hash;
};
const InitialState& Initial() {
  // Computed once, on the first call; C++ makes the initialization of a local static safe between
  // threads.
  static const InitialState s = [] {
    InitialState st;
    st.chaining_key = crypto::Blake2s256(View(kConstruction));
    st.hash = crypto::Blake2s256({View(st.chaining_key), View(kIdentifier)});
    return st;
  }();
  return s;
}

// The hash depends on the order of the calls, so a step moved on one side must move on the other
// too.
void MixHash(Key& h, ByteView data) { h = crypto::Blake2s256({View(h), data}); }

void MixKey(Key& ck, ByteView data) { Kdf1(ck, ck, data); }

// The nonce-0 AEAD of the handshake.
void Seal(const Key& key, ByteView plaintext, const Key& ad, uint8_t* out) {
  // A fixed nonce is sound only because each key sealed with here is freshly derived and used for
  // one message field. The output is 16 bytes longer than the plaintext, for the tag.
  crypto::ChaCha20Poly1305 aead(key);
  aead.SealCounter(0, plaintext, View(ad), out);
}
bool Open(const Key& key, ByteView ciphertext, const Key& ad, uint8_t* out) {
  crypto::ChaCha20Poly1305 aead(key);
  return aead.OpenCounter(0, ciphertext, View(ad), out);
}

void Zero(Key& k) { crypto::Wipe(k); }

// This side's ephemeral key for the message being made: its public half
// goes into the message (out) and is mixed into the hash and chaining key.
void TakeEphemeral(Handshake& hs, const Key& ephemeral, Key& out) {
  hs.local_ephemeral = ephemeral;
  // Clamped before the public half is computed, so that the later key agreements use the same
  // scalar it came from.
  crypto::X25519Clamp(hs.local_ephemeral);
  out = crypto::X25519PublicKey(hs.local_ephemeral);
  MixHash(hs.hash, View(out));
  MixKey(hs.chaining_key, View(out));
}

// Mixes DH(priv, pub) into the chaining key ck.
base::Error MixDh(Key& ck, const Key& priv, const Key& pub) {
  auto dh = crypto::X25519(priv, pub);
  // On failure ck is left as it was.
  if (!dh.ok()) return dh.error();
  MixKey(ck, View(*dh));
  Zero(*dh);
  return base::Error();
}

Mac ComputeMac(const Key& key, ByteView data) { return crypto::Blake2sMac16(View(key), data); }

// The label keeps the mac1 key and the cookie key apart although both come from the same public
// key.
Key LabelledHash(std::string_view label, const Key& pub) { return crypto::Blake2s256({View(label), View(pub)}); }

}  // namespace

Tai64n Tai64nOf(const base::Time& t) {
  Tai64n out;
  // TAI64 counts from 2^62 and is set 10 seconds ahead here: Unix time 0 gives 0x400000000000000a
  // and 1 gives 0x400000000000000b. A time before 1970 wraps in the unsigned addition and still
  // comes out right, so -1 ends in 09.
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(t.Unix());
  uint32_t nanos = static_cast<uint32_t>(t.Nanosecond());
  // Most significant byte first, which is what lets ConsumeInitiation compare two timestamps with
  // memcmp.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

namespace {

// HKDF over HMAC-BLAKE2s: the i-th output is HMAC(prk, previous output || i),
// the first over the byte 1 alone. key is read before any output is written,
// so an output may be the key itself.
void Kdf(std::initializer_list<Key*> outs, const Key& key, ByteView input) {
  Key prk = crypto::HmacBlake2s(View(key), input);
  uint8_t buf[33];
  size_t len = 0;
  uint8_t i = 0;
  for (Key* out : outs) {
    // The first round hashes the single byte 1. After it len is 32, so the second hashes the
    // 32-byte first output followed by 2, which fills the 33 bytes of buf exactly.
    buf[len] = ++i;
    *out = crypto::HmacBlake2s(View(prk), ByteView(buf, len + 1));
    std::memcpy(buf, out->data(), 32);
    len = 32;
  }
  Zero(prk);
  crypto::Wipe(buf);
}

}  // namespace

void Kdf1(Key& t0, const Key& key, ByteView input) { Kdf({&t0}, key, input); }

void Kdf2(Key& t0, Key& t1, const Key& key, ByteView input) { Kdf({&t0, &t1}, key, input); }

void Kdf3(Key& t0, Key& t1, Key& t2, const Key& key, ByteView input) { Kdf({&t0, &t1, &t2}, key, input); }

// ---- Messages ----

namespace {

// What Fields hands each field to: Marshal writes it, Unmarshal reads it.
struct FieldWriter {
  // Start of the whole message, header included; the offsets passed in count from here. The caller
  // guarantees the room, as no bounds are checked.
  uint8_t* p;
  void operator()(size_t at, uint32_t v) const { StoreLe32(p + at, v); }
  template <size_t N>
  void operator()(size_t at, const std::array<uint8_t, N>& a) const {
    std::memcpy(p + at, a.data(), N);
  }
};

struct FieldReader {
  const uint8_t* p;
  void operator()(size_t at, uint32_t& v) const { v = LoadLe32(p + at); }
  template <size_t N>
  void operator()(size_t at, std::array<uint8_t, N>& a) const {
    std::memcpy(a.data(), p + at, N);
  }
};

// True when M's fields follow one another from offset 4 to the message's end.
template <class M>
constexpr bool FieldsTile(size_t size) {
  // The value only supplies field types and sizes. Starting at 4, a uint32_t moves next to 8 and a
  // 32-byte array after it moves next to 40; a field at another offset turns ok false for good.
  M m{};
  size_t next = 4;
  bool ok = true;
  M::Fields(m, [&](size_t at, const auto& field) {
    ok = ok && at == next;
    next = at + sizeof(field);
  });
  return ok && next == size;
}
// A gap, an overlap or a wrong total size in a message layout stops the build here.
static_assert(FieldsTile<MessageInitiation>(kInitiationSize));
static_assert(FieldsTile<MessageResponse>(kResponseSize));
static_assert(FieldsTile<MessageCookieReply>(kCookieReplySize));

// Writes the type byte, three zero bytes and then the fields. For an initiation or response the
// last 32 bytes are the MACs, which AddMacs overwrites afterwards, so it must run on the
// marshalled buffer.
template <class M>
void MarshalMessage(const M& m, uint8_t type, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  std::memset(p, 0, 4);
  p[0] = type;
  M::Fields(m, FieldWriter{p});
}

template <class M>
std::optional<M> UnmarshalMessage(std::span<const uint8_t> in, uint8_t type, size_t size) {
  // The exact size is tested first, which keeps the header reads here and the field reads below in
  // bounds. A nonzero reserved byte also rejects the message.
  if (in.size() != size || in[0] != type || in[1] || in[2] || in[3]) return std::nullopt;
  M m;
  M::Fields(m, FieldReader{in.data()});
  return m;
}

}  // namespace

void MessageInitiation::Marshal(std::span<uint8_t, kInitiationSize> out) const {
  MarshalMessage(*this, kTypeInitiation, out);
}

std::optional<MessageInitiation> MessageInitiation::Unmarshal(std::span<const uint8_t> in) {
  return UnmarshalMessage<MessageInitiation>(in, kTypeInitiation, kInitiationSize);
}

void MessageResponse::Marshal(std::span<uint8_t, kResponseSize> out) const { MarshalMessage(*this, kTypeResponse, out); }

std::optional<MessageResponse> MessageResponse::Unmarshal(std::span<const uint8_t> in) {
  return UnmarshalMessage<MessageResponse>(in, kTypeResponse, kResponseSize);
}

void MessageCookieReply::Marshal(std::span<uint8_t, kCookieReplySize> out) const {
  MarshalMessage(*this, kTypeCookieReply, out);
}

std::optional<MessageCookieReply> MessageCookieReply::Unmarshal(std::span<const uint8_t> in) {
  return UnmarshalMessage<MessageCookieReply>(in, kTypeCookieReply, kCookieReplySize);
}

// Needs 16 writable bytes at out: the type and three zeros, the receiver index at 4 and the
// counter at 8, both little-endian.
void PutTransportHeader(uint8_t* out, uint32_t receiver, uint64_t counter) {
  out[0] = kTypeTransport;
  out[1] = out[2] = out[3] = 0;
  StoreLe32(out + 4, receiver);
  StoreLe64(out + 8, counter);
}

// ---- Handshake ----

void StaticIdentity::Set(const Key& priv) {
  // A peer's precomputed secret depends on this key, so Precompute has to run again for each peer
  // after a change.
  private_key = priv;
  crypto::X25519Clamp(private_key);
  public_key = crypto::X25519PublicKey(private_key);
  has_key = true;
}

void StaticIdentity::Clear() {
  crypto::Wipe(private_key);
  public_key.fill(0);
  has_key = false;
}

void Handshake::Precompute(const StaticIdentity& local) {
  // Goes false first, so that an early return leaves the peer marked unusable instead of keeping a
  // secret from an earlier identity.
  precomputed_ok = false;
  precomputed_static_static.fill(0);
  if (!local.has_key) return;
  // This secret depends only on the two static keys, so computing it ahead saves one key agreement
  // in each initiation made or consumed.
  auto ss = crypto::X25519(local.private_key, remote_static);
  if (!ss.ok()) return;
  precomputed_static_static = *ss;
  Zero(*ss);
  precomputed_ok = true;
}

void Handshake::Clear() {
  // Only the state of one handshake goes. The last timestamp and the time of the last consumed
  // initiation stay, so replays are still refused after a session is set up.
  Zero(hash);
  Zero(chaining_key);
  Zero(local_ephemeral);
  remote_ephemeral.fill(0);
  local_index = 0;
  remote_index = 0;
  state = HandshakeState::kZeroed;
}

// Works directly on hs, so a failed key agreement leaves it partly mixed and the caller has to
// clear it.
base::Result<MessageInitiation> CreateInitiation(const StaticIdentity& local, Handshake& hs, const Key& ephemeral,
                                                 uint32_t sender_index, const Tai64n& timestamp) {
  if (!local.has_key || !hs.precomputed_ok) return kErrNoKey;
  const InitialState& init = Initial();
  hs.chaining_key = init.chaining_key;
  hs.hash = init.hash;
  // The responder's public key goes in first; OpenInitiationStatic mixes its own public key at the
  // same point, so an initiation meant for another key fails to open.
  MixHash(hs.hash, View(hs.remote_static));

  MessageInitiation msg;
  msg.sender = sender_index;
  TakeEphemeral(hs, ephemeral, msg.ephemeral);

  auto es = crypto::X25519(hs.local_ephemeral, hs.remote_static);
  if (!es.ok()) return es.error();
  Key k;
  Kdf2(hs.chaining_key, k, hs.chaining_key, View(*es));
  Zero(*es);
  // The hash before this ciphertext is the associated data, so sealing must come before the
  // MixHash that adds the result.
  Seal(k, View(local.public_key), hs.hash, msg.encrypted_static.data());
  MixHash(hs.hash, View(msg.encrypted_static));

  Kdf2(hs.chaining_key, k, hs.chaining_key, View(hs.precomputed_static_static));
  Seal(k, View(timestamp), hs.hash, msg.encrypted_timestamp.data());
  MixHash(hs.hash, View(msg.encrypted_timestamp));
  Zero(k);

  // Set only on success. ConsumeResponse needs both this index and this state to accept an answer.
  hs.local_index = sender_index;
  hs.state = HandshakeState::kInitiationCreated;
  return msg;
}

// Touches no peer state, because the peer is unknown until the static key is decrypted. The
// intermediate hash and chaining key go back in the intro, from which ConsumeInitiation carries
// on.
std::optional<InitiationIntro> OpenInitiationStatic(const StaticIdentity& local, const MessageInitiation& msg) {
  if (!local.has_key) return std::nullopt;
  const InitialState& init = Initial();
  InitiationIntro in;
  in.chaining_key = init.chaining_key;
  in.hash = init.hash;
  MixHash(in.hash, View(local.public_key));
  MixHash(in.hash, View(msg.ephemeral));
  MixKey(in.chaining_key, View(msg.ephemeral));

  auto es = crypto::X25519(local.private_key, msg.ephemeral);
  if (!es.ok()) return std::nullopt;
  Key k;
  Kdf2(in.chaining_key, k, in.chaining_key, View(*es));
  Zero(*es);
  bool ok = Open(k, View(msg.encrypted_static), in.hash, in.remote_static.data());
  Zero(k);
  if (!ok) return std::nullopt;
  MixHash(in.hash, View(msg.encrypted_static));
  in.remote_ephemeral = msg.ephemeral;
  return in;
}

base::Error ConsumeInitiation(const StaticIdentity& local, Handshake& hs, const InitiationIntro& intro,
                              const MessageInitiation& msg, int64_t now_ns) {
  if (!local.has_key || !hs.precomputed_ok) return kErrNoKey;
  if (!crypto::Equal(View(intro.remote_static), View(hs.remote_static))) return kErrDecrypt;
  // The rest works on copies that are stored only after every check has passed, so a rejected
  // initiation leaves hs as it was, including one of our own still awaiting its response.
  Key ck = intro.chaining_key;
  Key h = intro.hash;
  Key k;
  Kdf2(ck, k, ck, View(hs.precomputed_static_static));
  Tai64n ts;
  bool ok = Open(k, View(msg.encrypted_timestamp), h, ts.data());
  Zero(k);
  if (!ok) {
    Zero(ck);
    return kErrDecrypt;
  }
  MixHash(h, View(msg.encrypted_timestamp));

  // Big-endian: byte order is time order.
  if (std::memcmp(ts.data(), hs.last_timestamp.data(), ts.size()) <= 0) {
    Zero(ck);
    return kErrReplay;
  }
  // Zero means that none has been consumed yet. A refusal here leaves last_timestamp alone, so the
  // message does not count as seen.
  if (hs.last_initiation_consumed_ns != 0 &&
      now_ns - hs.last_initiation_consumed_ns < kHandshakeInitiationRate.nanoseconds()) {
    Zero(ck);
    return kErrFlood;
  }

  hs.hash = h;
  hs.chaining_key = ck;
  Zero(ck);
  hs.remote_index = msg.sender;
  hs.remote_ephemeral = intro.remote_ephemeral;
  hs.last_timestamp = ts;
  hs.last_initiation_consumed_ns = now_ns;
  hs.state = HandshakeState::kInitiationConsumed;
  return base::Error();
}

// Must follow a successful ConsumeInitiation on the same hs. It mixes in place, so the caller
// clears hs when it fails.
base::Result<MessageResponse> CreateResponse(Handshake& hs, const Key& ephemeral, uint32_t sender_index) {
  if (hs.state != HandshakeState::kInitiationConsumed) return kErrBadState;
  MessageResponse msg;
  msg.sender = sender_index;
  msg.receiver = hs.remote_index;

  TakeEphemeral(hs, ephemeral, msg.ephemeral);

  // Ephemeral with ephemeral, then our ephemeral with the peer's static key. ConsumeResponse
  // reaches the same two secrets from the other private keys, in the same order.
  if (base::Error err = MixDh(hs.chaining_key, hs.local_ephemeral, hs.remote_ephemeral)) return err;
  if (base::Error err = MixDh(hs.chaining_key, hs.local_ephemeral, hs.remote_static)) return err;

  Key t, k;
  Kdf3(hs.chaining_key, t, k, hs.chaining_key, View(hs.preshared_key));
  MixHash(hs.hash, View(t));
  // With an empty plaintext the output is just the 16-byte tag, which shows the initiator that
  // both sides derived the same key, preshared key included.
  Seal(k, ByteView(), hs.hash, msg.encrypted_nothing.data());
  MixHash(hs.hash, View(msg.encrypted_nothing));
  Zero(t);
  Zero(k);

  hs.local_index = sender_index;
  hs.state = HandshakeState::kResponseCreated;
  return msg;
}

base::Error ConsumeResponse(const StaticIdentity& local, Handshake& hs, const MessageResponse& msg) {
  if (hs.state != HandshakeState::kInitiationCreated || msg.receiver != hs.local_index) return kErrBadState;
  if (!local.has_key) return kErrNoKey;
  // Copies again: a forged response must not spoil the pending handshake, as the real one may
  // still arrive.
  Key ck = hs.chaining_key;
  Key h = hs.hash;
  MixHash(h, View(msg.ephemeral));
  MixKey(ck, View(msg.ephemeral));
  if (base::Error err = MixDh(ck, hs.local_ephemeral, msg.ephemeral)) return err;
  if (base::Error err = MixDh(ck, local.private_key, msg.ephemeral)) return err;

  Key t, k;
  Kdf3(ck, t, k, ck, View(hs.preshared_key));
  MixHash(h, View(t));
  // Nothing is decrypted into this; it only gives Open a valid output pointer.
  uint8_t nothing[1];
  bool ok = Open(k, View(msg.encrypted_nothing), h, nothing);
  Zero(t);
  Zero(k);
  if (!ok) {
    Zero(ck);
    return kErrDecrypt;
  }
  MixHash(h, View(msg.encrypted_nothing));

  hs.hash = h;
  hs.chaining_key = ck;
  Zero(ck);
  hs.remote_index = msg.sender;
  hs.state = HandshakeState::kResponseConsumed;
  return base::Error();
}

// Can succeed once per handshake, since it clears hs at the end; the indexes are therefore copied
// out first. On a wrong state hs is left unchanged.
base::Result<SessionKeys> DeriveSessionKeys(Handshake& hs) {
  SessionKeys keys;
  Key t1, t2;
  if (hs.state == HandshakeState::kResponseConsumed) {
    keys.is_initiator = true;
  } else if (hs.state == HandshakeState::kResponseCreated) {
    keys.is_initiator = false;
  } else {
    return kErrBadState;
  }
  Kdf2(t1, t2, hs.chaining_key, ByteView());
  // The first output protects traffic from initiator to responder, so the responder takes the two
  // the other way round and each side's send key is the other's receive key.
  if (keys.is_initiator) {
    keys.send = t1;
    keys.receive = t2;
  } else {
    keys.send = t2;
    keys.receive = t1;
  }
  Zero(t1);
  Zero(t2);
  keys.local_index = hs.local_index;
  keys.remote_index = hs.remote_index;
  hs.Clear();
  return keys;
}

// ---- Cookies ----

void CookieChecker::Init(const Key& local_public) {
  mac1_key_ = LabelledHash(kLabelMac1, local_public);
  cookie_key_ = LabelledHash(kLabelCookie, local_public);
  // Forces a new secret at the next use, so cookies given out before stop working.
  secret_valid_ = false;
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  if (msg.size() < 32) return false;
  // The last 32 bytes are mac1 and then mac2. In a 148-byte message mac1 sits at 116 and covers
  // bytes 0 to 115.
  size_t at = msg.size() - 32;
  Mac mac = ComputeMac(mac1_key_, msg.first(at));
  return crypto::Equal(View(mac), msg.subspan(at, 16));
}

Mac CookieChecker::CookieFor(std::string_view src, int64_t now_ns) {
  // A cookie is a MAC of the source address under a secret that changes over time, so nothing is
  // stored per sender. This may replace the secret, so callers must not run it concurrently.
  if (!secret_valid_ || now_ns - secret_set_ns_ >= kCookieRefreshTime.nanoseconds()) {
    crypto::RandomBytes(secret_);
    secret_set_ns_ = now_ns;
    secret_valid_ = true;
  }
  return ComputeMac(secret_, View(src));
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::string_view src, int64_t now_ns) {
  if (msg.size() < 32) return false;
  Mac cookie = CookieFor(src, now_ns);
  // mac2 covers mac1 as well: in a 148-byte message it sits at 132 and covers bytes 0 to 131.
  size_t at = msg.size() - 16;
  Mac mac = crypto::Blake2sMac16(ByteView(cookie.data(), cookie.size()), msg.first(at));
  return crypto::Equal(View(mac), msg.subspan(at, 16));
}

MessageCookieReply CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver, std::string_view src,
                                              int64_t now_ns) {
  MessageCookieReply reply;
  reply.receiver = receiver;
  Mac cookie = CookieFor(src, now_ns);
  crypto::RandomBytes(reply.nonce);
  // The message needs at least 32 bytes, which CheckMac1 has established in the handshake path.
  // Using its mac1 as associated data ties the reply to that one message.
  ByteView mac1 = msg.subspan(msg.size() - 32, 16);
  crypto::Bytes sealed = crypto::XChaCha20Poly1305Seal(cookie_key_, View(reply.nonce), View(cookie), mac1);
  std::memcpy(reply.encrypted_cookie.data(), sealed.data(), reply.encrypted_cookie.size());
  return reply;
}

// Takes the remote public key because the receiver's CookieChecker derives the same two keys from
// its own.
void CookieGenerator::Init(const Key& remote_public) {
  mac1_key_ = LabelledHash(kLabelMac1, remote_public);
  cookie_key_ = LabelledHash(kLabelCookie, remote_public);
  has_cookie_ = false;
  has_last_mac1_ = false;
}

bool CookieGenerator::HasCookie(int64_t now_ns) const {
  return has_cookie_ && now_ns - cookie_set_ns_ < kCookieRefreshTime.nanoseconds();
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, int64_t now_ns) {
  size_t mac1_at = msg.size() - 32;
  size_t mac2_at = msg.size() - 16;
  Mac mac1 = ComputeMac(mac1_key_, msg.first(mac1_at));
  std::memcpy(msg.data() + mac1_at, mac1.data(), 16);
  // Kept because a cookie reply opens only with the mac1 of the message it answers.
  last_mac1_ = mac1;
  has_last_mac1_ = true;
  if (HasCookie(now_ns)) {
    // Runs after mac1 has been copied into msg, since mac2 covers it.
    Mac mac2 = crypto::Blake2sMac16(ByteView(cookie_.data(), cookie_.size()), msg.first(mac2_at));
    std::memcpy(msg.data() + mac2_at, mac2.data(), 16);
  } else {
    std::memset(msg.data() + mac2_at, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply, int64_t now_ns) {
  if (!has_last_mac1_) return false;
  auto opened = crypto::XChaCha20Poly1305Open(cookie_key_, View(reply.nonce), View(reply.encrypted_cookie),
                                              View(last_mac1_));
  // A reply that fails to open leaves an earlier cookie and its age untouched.
  if (!opened.ok() || opened->size() != cookie_.size()) return false;
  std::memcpy(cookie_.data(), opened->data(), cookie_.size());
  // The age counts from the reply's arrival, and HasCookie stops using the cookie once
  // kCookieRefreshTime has passed.
  cookie_set_ns_ = now_ns;
  has_cookie_ = true;
  return true;
}

}  // namespace cwent::wireguard
