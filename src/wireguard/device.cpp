// The device's life cycle, configuration and text-configuration protocol.

#include "wireguard/device.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "platform/system.h"
#include "wireguard/device_impl.h"
#include "wireguard/uapi.h"

namespace cwent::wireguard {

namespace {

// Bounds two things in ServeUAPI: an unfinished line waiting for its newline, and the collected
// body of one set request. At 1 << 20 that is 1048576 bytes; passing it ends the connection
// without an answer.
constexpr size_t kMaxRequest = 1 << 20;

// Half the processors this process may use (its affinity mask, not the
// machine's count), at least two: the other half runs what makes and takes
// the packets (the system's network stack, the applications, this
// device's own TUN and socket threads). Workers beyond that only add wake-ups
// and contention: with two devices and their traffic on eight cores, four
// workers each moved about a tenth more than eight.
int DefaultWorkers(int requested) {
  // A positive request is taken as it is, even 1. The floor of two applies only to the computed
  // value: 3 usable processors give 3 / 2 = 1, raised to 2, while 16 give 8.
  if (requested > 0) return requested;
  return std::max(2, platform::UsableCpuCount() / 2);
}

// ORs every byte together without an early exit, so the running time does not depend on where a
// key has nonzero bytes.
bool AllZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

// "192.0.2.1:51820" or "[2001:db8::1]:51820": what the wg tool can read as
// an endpoint.
bool IsAddrPortText(std::string_view t) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 address stay in the
  // host part.
  size_t colon = t.rfind(':');
  // The difference counts the colon as well as the digits: ":51820" is 6 and passes, a sixth digit
  // makes 7 and fails. An empty port fails too.
  if (colon == std::string_view::npos || colon + 1 == t.size() || t.size() - colon > 6) return false;
  for (char c : t.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  std::string_view host = t.substr(0, colon);
  // Inside brackets only the character set is checked, so a zone suffix such as "%eth0" is refused
  // for its percent sign. An IPv6 address without brackets falls through to the IPv4 parser and
  // fails there.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2)) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return false;
    }
    return true;
  }
  return base::IPv4Addr::Parse(host).ok();
}

// The get answer for the external socket. An endpoint of another kind (a
// relay path) is left out: the wg tool fails on one, and the in-process
// get keeps it for the engine.
std::string ExternalGetText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The end includes the newline, so kept lines are copied unchanged; a last line without a
    // newline runs to the end of the text.
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    pos = end;
    constexpr std::string_view kEndpoint = "endpoint=";
    if (line.substr(0, kEndpoint.size()) == kEndpoint) {
      std::string_view value = line.substr(kEndpoint.size());
      // Only the tested value loses its newline; the line itself still has it when appended below.
      if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
      if (!IsAddrPortText(value)) continue;
    }
    out += line;
  }
  return out;
}

}  // namespace

std::unique_ptr<Device> Device::New(std::unique_ptr<platform::Tun> tun, std::unique_ptr<platform::Bind> bind,
                                    Logger logger) {
  return New(std::move(tun), std::move(bind), std::move(logger), DeviceOptions());
}

std::unique_ptr<Device> Device::New(std::unique_ptr<platform::Tun> tun, std::unique_ptr<platform::Bind> bind,
                                    Logger logger, DeviceOptions options) {
  return std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger), std::move(options));
}

// Maps an error to the number sent on the socket: 0 for success, the code carried by an IpcError,
// and the general I/O code for any other error.
int IpcErrno(const base::Error& err) {
  if (err.ok()) return 0;
  if (const IpcError* e = err.As<IpcError>()) return e->code;
  return kErrnoIO;
}

// Zero or unset options select the built-in defaults. C++ initialises fields in the order the
// class declares them, not the order written here, so options_ must be declared after the fields
// that read the options parameter, which it moves from, and before under_load_threshold_, which
// reads options_. Threads start only in the body, once every field exists.
DeviceImpl::DeviceImpl(std::unique_ptr<platform::Tun> t, std::unique_ptr<platform::Bind> b, Logger logger,
                       DeviceOptions options)
    : clock(options.clock ? *options.clock : RealClock()),
      timers(clock),
      pool(options.pool_size ? options.pool_size : kPoolCap),
      work(pool.cap()),
      tun(std::move(t)),
      bind(std::move(b)),
      workers(DefaultWorkers(options.workers)),
      rekey_after_messages(options.rekey_after_messages ? options.rekey_after_messages : kRekeyAfterMessages),
      reject_after_messages(options.reject_after_messages ? options.reject_after_messages : kRejectAfterMessages),
      staged_budget(pool.cap() / 8),
      logger_(std::move(logger)),
      options_(std::move(options)),
      hsq_(kHandshakeQueueCap),
      under_load_threshold_(options_.under_load_queue ? options_.under_load_queue : kHandshakeQueueCap / 8) {
  crypto::Init();
  if (auto m = tun->MTU(); m.ok()) mtu = *m;
  for (int w = 0; w < workers; ++w) worker_threads_.emplace_back([this, w] { WorkerLoop(w); });
  hs_thread_ = std::thread([this] { HandshakeLoop(); });
  // A nonzero large read size selects the large reader. Its pool is created before the thread
  // starts, so the thread never runs with large_ still unset.
  if (size_t large = tun->LargeReadSize(); large > 0) {
    large_ = std::make_unique<LargePool>(large, kLargeCap);
    tun_thread_ = std::thread([this] { TunReaderLarge(); });
  } else {
    tun_thread_ = std::thread([this] { TunReader(); });
  }
  event_thread_ = std::thread([this] { EventLoop(); });
}

DeviceImpl::~DeviceImpl() { Close(); }

void DeviceImpl::Errorf(const std::string& msg) {
  if (logger_.errorf) logger_.errorf(logger_.prefix + msg);
}

// Tells a packet loop whether to end: true when the device is closing or the error is the given
// "closed" one. Otherwise it logs the first ten failures, counted by the caller's variable, and
// sleeps 10 ms so that a lasting error does not spin a processor.
bool DeviceImpl::LoopFailed(const base::Error& err, const base::Error& closed, const char* what, int& errors) {
  if (closing || err.Is(closed)) return true;
  if (errors++ < 10) Errorf(base::Sprintf("%s: %s", what, err.message()));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return false;
}

void DeviceImpl::EventLoop() {
  // An empty result ends the loop; Close() closes the event source before joining this thread.
  while (auto ev = tun->Events().Next()) {
    if (closing) return;
    switch (*ev) {
      case platform::TunEvent::kUp:
        if (base::Error err = Up()) Errorf(base::Sprintf("Failed to bring up device: %s", err.message()));
        break;
      case platform::TunEvent::kDown:
        Down();
        break;
      case platform::TunEvent::kMTUUpdate:
        // If the query fails, the last known MTU stays in force.
        if (auto m = tun->MTU(); m.ok()) mtu = *m;
        break;
    }
  }
}

// ---- Indices and keys ----

Key DeviceImpl::NewEphemeral() {
  if (options_.new_ephemeral) return options_.new_ephemeral();
  return crypto::X25519NewPrivateKey();
}

// Draws random numbers until one is nonzero and unused. The lock covers both the test and the
// insertion, so two threads cannot claim the same index. The entry has no keypair until
// SetIndexKeypair fills it in.
uint32_t DeviceImpl::NewIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lk(index_mu_);
  for (;;) {
    uint32_t idx;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), sizeof(idx)));
    if (idx == 0 || index_.count(idx)) continue;
    index_.emplace(idx, IndexEntry{peer, nullptr});
    return idx;
  }
}

void DeviceImpl::RemoveIndex(uint32_t index) {
  std::unique_lock lk(index_mu_);
  index_.erase(index);
}

void DeviceImpl::SetIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& peer,
                                 const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lk(index_mu_);
  index_[index] = IndexEntry{peer, kp};
}

// Returns a shared pointer, so the peer stays alive for the caller even if it is removed from the
// map right after the lock is released. Null means no such peer.
std::shared_ptr<Peer> DeviceImpl::PeerByKey(const Key& k) {
  std::shared_lock lk(peers_mu_);
  auto it = peers_.find(k);
  return it == peers_.end() ? nullptr : it->second;
}

// ---- Life cycle ----

base::Error DeviceImpl::OpenBindLocked(uint16_t port) {
  base::Result<platform::Bind::Opened> opened = bind->Open(port);
  if (!opened.ok()) return opened.error();
  bound_port_ = opened->port;
  bind_open_ = true;
  if (fwmark_ != 0) bind->SetMark(fwmark_);
  for (size_t i = 0; i < opened->receivers.size(); ++i) {
    int n = static_cast<int>(receivers_.size());
    // Worker threads have numbers 0 to workers - 1 and receivers start at workers + 1: with four
    // workers the first receiver gets 5 and the second 6. Receivers beyond kInlineSlots get -1.
    int slot = n + 1 < kInlineSlots ? workers + 1 + n : -1;
    platform::LargeReceiveFunc large;
    // The large receivers may be fewer than the plain ones, or contain empty functions; in both
    // cases the plain receiver at the same position is used.
    if (i < opened->large_receivers.size()) large = std::move(opened->large_receivers[i]);
    if (large) {
      receivers_.emplace_back([this, fn = std::move(large), slot] { ReceiveLoopLarge(fn, slot); });
    } else {
      receivers_.emplace_back([this, fn = std::move(opened->receivers[i]), slot] { ReceiveLoop(fn, slot); });
    }
  }
  return base::Error();
}

void DeviceImpl::CloseBindLocked() {
  if (!bind_open_) return;
  // The bind is closed before the joins because each join waits for a receive loop to end. The
  // list is then cleared so that a later open numbers its receivers from zero again.
  bind->Close();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  bind_open_ = false;
  bound_port_ = 0;
}

base::Error DeviceImpl::Up() {
  std::lock_guard lk(cfg_mu_);
  if (closed_) return base::Error::New("device closed");
  return UpLocked();
}

// Does nothing if already up. The flag is set only after the transport opens, so a failed open
// leaves the device down and Up() can be tried again.
base::Error DeviceImpl::UpLocked() {
  if (up) return base::Error();
  if (base::Error err = OpenBindLocked(listen_port_)) return base::Wrap("open transport", err);
  if (auto m = tun->MTU(); m.ok()) mtu = *m;
  up = true;
  std::shared_lock plk(peers_mu_);
  for (auto& [k, peer] : peers_) {
    // Peers with a keepalive interval are contacted at once rather than after the first interval.
    if (peer->persistent_keepalive.load() > 0) peer->SendKeepalive();
  }
  return base::Error();
}

base::Error DeviceImpl::Down() {
  std::lock_guard lk(cfg_mu_);
  return DownLocked();
}

// The receive threads are joined before the peers are reset, so none of them is still delivering
// packets during the reset.
base::Error DeviceImpl::DownLocked() {
  if (!up) return base::Error();
  up = false;
  CloseBindLocked();
  std::shared_lock plk(peers_mu_);
  for (auto& [k, peer] : peers_) peer->Reset();
  return base::Error();
}

// Shuts down in dependency order and acts only once; later calls, including the destructor's,
// return at the closed_ test. Setting closed_ under cfg_mu_ makes later Up and IpcSet calls fail.
// That lock is released before the joins because the event thread may be waiting for it inside
// Up() or Down(), and joining it then would deadlock.
void DeviceImpl::Close() {
  {
    std::lock_guard lk(cfg_mu_);
    if (closed_) return;
    closed_ = true;
    DownLocked();
    closing = true;
  }
  tun->Close();
  tun->Events().Close();
  pool.Close();
  if (large_) large_->Close();
  rx_large_.Close();
  if (tun_thread_.joinable()) tun_thread_.join();
  if (event_thread_.joinable()) event_thread_.join();
  {
    std::lock_guard lk(hsq_mu_);
    // Set under the queue's mutex so that the handshake thread cannot test the flag, miss the
    // notification and then wait forever.
    hsq_closed_ = true;
    hsq_cv_.notify_all();
  }
  if (hs_thread_.joinable()) hs_thread_.join();
  // The receive, TUN and handshake threads have all ended by now, so the workers' queue closes
  // after those threads can no longer use it.
  work.Close();
  for (auto& t : worker_threads_) t.join();
  worker_threads_.clear();

  std::map<Key, std::shared_ptr<Peer>> peers;
  {
    std::unique_lock lk(peers_mu_);
    // The map is emptied in one step, so lookups find nothing from here on and the peers are
    // stopped without holding peers_mu_.
    peers.swap(peers_);
  }
  for (auto& [k, peer] : peers) {
    peer->Stop();
    allowed_.RemoveOwner(peer);
    for (OrderedQueue* q : {&peer->out_q, &peer->in_q}) {
      std::lock_guard qlk(q->mu);
      // Returns whatever is still queued, oldest first. The head wraps at the ring's end: in a
      // ring of 4, the slot after 3 is 0.
      for (; q->count > 0; --q->count) {
        ReleaseElement(q->ring[q->head]);
        q->head = (q->head + 1) % q->ring.size();
      }
    }
  }
  peers.clear();
  for (auto& item : hsq_) item.endpoint.reset();
  {
    std::unique_lock lk(index_mu_);
    index_.clear();
  }
  timers.Stop();
  std::unique_lock lk(identity_mu);
  identity.Clear();
}

// ---- Configuration ----

std::shared_ptr<Peer> DeviceImpl::NewPeerLocked(const Key& k) {
  auto peer = std::make_shared<Peer>(*this, k);
  {
    // hs_mu is taken before identity_mu, the same order as in SetPrivateKeyLocked; reversing it in
    // one place could deadlock.
    std::lock_guard hlk(peer->hs_mu);
    peer->hs.remote_static = k;
    std::shared_lock ilk(identity_mu);
    peer->hs.Precompute(identity);
    peer->cookie.Init(k);
  }
  peer->running = true;
  std::unique_lock lk(peers_mu_);
  peers_[k] = peer;
  return peer;
}

// Takes the peer out of the map first, so new lookups miss it, then drops its allowed addresses
// and stops it outside peers_mu_. The local pointer keeps it alive until the end. An unknown key
// is ignored.
void DeviceImpl::RemovePeerLocked(const Key& k) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lk(peers_mu_);
    auto it = peers_.find(k);
    if (it == peers_.end()) return;
    peer = std::move(it->second);
    peers_.erase(it);
  }
  allowed_.RemoveOwner(peer);
  peer->Stop();
}

void DeviceImpl::SetPrivateKeyLocked(const Key& k) {
  {
    std::unique_lock lk(identity_mu);
    // An all-zero key means "remove the identity"; if there is none, nothing changes.
    if (AllZero(k)) {
      if (!identity.has_key) return;
      identity.Clear();
    } else {
      Key clamped = k;
      crypto::X25519Clamp(clamped);
      // The comparison uses the clamped form, so a key that differs only in the bits clamping
      // fixes counts as the same. Returning early here spares the peers' sessions, which would
      // otherwise expire below.
      bool same = identity.has_key && crypto::Equal(clamped, identity.private_key);
      crypto::Wipe(clamped);
      if (same) return;
      identity.Set(k);
    }
  }
  Key pub;
  bool has_key;
  {
    // The values are copied out and the lock released, because the loop below takes each hs_mu
    // before identity_mu and must not enter with identity_mu already held.
    std::shared_lock lk(identity_mu);
    pub = identity.public_key;
    has_key = identity.has_key;
  }
  {
    std::lock_guard lk(checker_mu_);
    checker_.Init(pub);
  }
  // A peer with the device's own new public key is dropped; ApplyLocked likewise skips such
  // entries.
  if (has_key) RemovePeerLocked(pub);
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lk(peers_mu_);
    for (auto& [key, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) {
    {
      std::lock_guard hlk(p->hs_mu);
      std::shared_lock ilk(identity_mu);
      p->hs.Precompute(identity);
    }
    // Existing keypairs were agreed under the previous identity, so they are expired once the
    // handshake values are recomputed.
    p->ExpireCurrentKeypairs();
  }
}

// Parses the whole request before taking the lock or changing anything, so malformed text leaves
// the configuration as it was.
base::Error DeviceImpl::IpcSet(std::string_view config) {
  base::Result<SetRequest> req =
      ParseSetRequest(config, [this](std::string_view text) { return bind->ParseEndpoint(text); });
  if (!req.ok()) return req.error();
  std::lock_guard lk(cfg_mu_);
  if (closed_) return NewIpcError(kErrnoIO, "device closed");
  return ApplyLocked(*req);
}

base::Error DeviceImpl::ApplyLocked(const SetRequest& req) {
  // Rebinding is the one step that can fail, so it goes first.
  if (req.listen_port && *req.listen_port != listen_port_) {
    // While the device is down the new port is only recorded, and the next UpLocked opens it.
    if (up) {
      CloseBindLocked();
      if (base::Error err = OpenBindLocked(*req.listen_port)) {
        // The new port could not be opened, so the old one, still in listen_port_, is tried again.
        // The request fails either way, with none of its later parts applied.
        if (base::Error again = OpenBindLocked(listen_port_)) {
          Errorf(base::Sprintf("Failed to reopen transport: %s", again.message()));
        }
        return NewIpcError(kErrnoAddrInUse, base::Sprintf("listen on port %d: %s", *req.listen_port, err.message()));
      }
    }
    listen_port_ = *req.listen_port;
  }
  if (req.fwmark) {
    fwmark_ = *req.fwmark;
    // Zero is passed on here too, to replace a mark already set on the open bind; OpenBindLocked
    // skips zero. With the bind closed, the stored value waits for the next open.
    if (bind_open_) bind->SetMark(fwmark_);
  }
  // Comes before the peers so that the own-key test below uses the new identity.
  if (req.private_key) SetPrivateKeyLocked(*req.private_key);
  if (req.replace_peers) {
    // The keys are copied first because RemovePeerLocked takes peers_mu_ exclusively and erases
    // from the map being walked.
    std::vector<Key> keys;
    {
      std::shared_lock lk(peers_mu_);
      for (auto& [k, p] : peers_) keys.push_back(k);
    }
    for (const Key& k : keys) RemovePeerLocked(k);
  }
  Key own{};
  bool has_own;
  {
    std::shared_lock lk(identity_mu);
    own = identity.public_key;
    has_own = identity.has_key;
  }
  for (const PeerChange& pc : req.peers) {
    if (has_own && pc.public_key == own) continue;  // never a peer of ourselves
    std::shared_ptr<Peer> peer = PeerByKey(pc.public_key);
    if (pc.remove) {
      if (peer) RemovePeerLocked(pc.public_key);
      continue;
    }
    if (!peer) {
      // An update-only entry for an unknown peer is skipped without an error, and the rest of the
      // request still applies.
      if (pc.update_only) continue;
      peer = NewPeerLocked(pc.public_key);
    }
    if (pc.preshared_key) {
      std::lock_guard hlk(peer->hs_mu);
      peer->hs.preshared_key = *pc.preshared_key;
    }
    if (pc.endpoint) peer->SetEndpoint(pc.endpoint);
    // Must precede the loop below, or it would delete the prefixes this same request adds.
    if (pc.replace_allowed_ips) allowed_.RemoveOwner(peer);
    for (const AllowedIPChange& ch : pc.allowed_ips) {
      if (ch.remove) {
        allowed_.Remove(ch.prefix, peer);
      } else {
        allowed_.Insert(ch.prefix, peer);
      }
    }
    if (pc.persistent_keepalive) {
      // The exchange returns the old interval, so only switching keepalives on while up sends one
      // at once: 0 to 25 does, 25 to 30 does not.
      uint16_t old = peer->persistent_keepalive.exchange(*pc.persistent_keepalive);
      if (old == 0 && *pc.persistent_keepalive != 0 && up) peer->SendKeepalive();
    }
  }
  return base::Error();
}

std::string DeviceImpl::GetLocked() {
  std::string out;
  {
    std::shared_lock lk(identity_mu);
    if (identity.has_key) out += "private_key=" + HexKey(identity.private_key) + "\n";
  }
  // With a configured port of 0, an open bind still reports the port it actually got. If both are
  // 0 the line is left out.
  uint16_t port = bind_open_ ? bound_port_ : listen_port_;
  if (port != 0) out += base::Sprintf("listen_port=%d\n", port);
  if (fwmark_ != 0) out += base::Sprintf("fwmark=%d\n", fwmark_);
  std::shared_lock lk(peers_mu_);
  for (auto& [k, peer] : peers_) PeerTextLocked(k, peer, out);
  return out;
}

// Appends one peer's block. Both callers hold cfg_mu_ and at least a shared lock on peers_mu_. The
// endpoint line appears only if one is known, while the preshared key line is written even if none
// was set.
void DeviceImpl::PeerTextLocked(const Key& k, const std::shared_ptr<Peer>& p, std::string& out) {
  Peer& peer = *p;
  out += "public_key=" + HexKey(k) + "\n";
  {
    std::lock_guard hlk(peer.hs_mu);
    out += "preshared_key=" + HexKey(peer.hs.preshared_key) + "\n";
  }
  out += "protocol_version=1\n";
  if (auto ep = peer.GetEndpoint()) out += "endpoint=" + ep->DstToString() + "\n";
  // One nanosecond count is split in two: 1700000000123456789 becomes 1700000000 seconds and
  // 123456789 nanoseconds.
  int64_t hs_ns = peer.last_handshake_unix_ns.load();
  out += base::Sprintf("last_handshake_time_sec=%d\nlast_handshake_time_nsec=%d\n", hs_ns / 1000000000,
                       hs_ns % 1000000000);
  out += base::Sprintf("tx_bytes=%d\nrx_bytes=%d\n", peer.tx_bytes.load(), peer.rx_bytes.load());
  out += base::Sprintf("persistent_keepalive_interval=%d\n", peer.persistent_keepalive.load());
  for (const auto& prefix : allowed_.PrefixesOf(p)) out += "allowed_ip=" + prefix.String() + "\n";
}

// An unknown key gives a successful, empty answer rather than an error.
base::Result<std::string> DeviceImpl::IpcGetPeer(const std::array<uint8_t, 32>& public_key) {
  std::lock_guard lk(cfg_mu_);
  std::shared_lock plk(peers_mu_);
  std::string out;
  auto it = peers_.find(public_key);
  if (it != peers_.end()) PeerTextLocked(it->first, it->second, out);
  return out;
}

base::Result<std::string> DeviceImpl::IpcGet() {
  std::lock_guard lk(cfg_mu_);
  return GetLocked();
}

// Serves any number of requests on one stream, each ended by a blank line. A failed set is
// answered with its error number and the connection goes on; an unknown command is answered and
// ends it.
void DeviceImpl::ServeUAPI(platform::Stream& conn) {
  std::string buf;
  size_t scan = 0;
  uint8_t chunk[4096];
  // The next line without its newline; false at the end of the stream.
  auto read_line = [&](std::string& line) -> bool {
    for (;;) {
      size_t nl = buf.find('\n', scan);
      if (nl != std::string::npos) {
        line.assign(buf, scan, nl - scan);
        scan = nl + 1;
        // Consumed text is erased only after more than 65536 bytes have built up, so the buffer is
        // not shifted for each line.
        if (scan > 65536) {
          buf.erase(0, scan);
          scan = 0;
        }
        return true;
      }
      if (buf.size() - scan > kMaxRequest) return false;
      base::Result<size_t> n = conn.Read(chunk);
      // A read failure or end of stream drops any unfinished line.
      if (!n.ok() || *n == 0) return false;
      buf.append(reinterpret_cast<const char*>(chunk), *n);
    }
  };
  auto write = [&](const std::string& s) {
    return conn.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())).ok();
  };
  std::string line;
  while (read_line(line)) {
    if (line == "get=1") {
      do {
        if (!read_line(line)) return;
      } while (!line.empty());
      base::Result<std::string> r = IpcGet();
      // Endpoints are filtered only on this path; direct callers of IpcGet get them all.
      std::string answer =
          r.ok() ? ExternalGetText(*r) + "errno=0\n\n" : base::Sprintf("errno=%d\n\n", IpcErrno(r.error()));
      if (!write(answer)) return;
    } else if (line == "set=1") {
      std::string body;
      for (;;) {
        if (!read_line(line)) return;
        if (line.empty()) break;
        body += line;
        // read_line strips the newline, so it is put back for the parser.
        body += '\n';
        if (body.size() > kMaxRequest) return;
      }
      base::Error err = IpcSet(body);
      if (err) Errorf(base::Sprintf("UAPI set failed: %s", err.message()));
      if (!write(base::Sprintf("errno=%d\n\n", IpcErrno(err)))) return;
    } else {
      write(base::Sprintf("errno=%d\n\n", kErrnoInvalid));
      return;
    }
  }
}

// ---- Per-peer operations ----

bool DeviceImpl::HasPeer(const std::array<uint8_t, 32>& public_key) { return PeerByKey(public_key) != nullptr; }

base::Error DeviceImpl::SendKeepalive(const std::array<uint8_t, 32>& public_key) {
  std::shared_ptr<Peer> peer = PeerByKey(public_key);
  if (!peer) return base::Error::New("peer not found");
  peer->SendKeepalive();
  return base::Error();
}

// Reports an unknown peer, a device that is down and a missing endpoint as separate errors, in
// that order, before anything is sent.
base::Error DeviceImpl::SendHandshakeInitiation(const std::array<uint8_t, 32>& public_key) {
  std::shared_ptr<Peer> peer = PeerByKey(public_key);
  if (!peer) return base::Error::New("peer not found");
  if (!up) return base::Error::New("device is down");
  if (!peer->GetEndpoint()) return base::Error::New("no known endpoint for peer");
  peer->SendHandshakeInitiation(false);
  return base::Error();
}

base::Error DeviceImpl::ExpireCurrentKeypairs(const std::array<uint8_t, 32>& public_key) {
  std::shared_ptr<Peer> peer = PeerByKey(public_key);
  if (!peer) return base::Error::New("peer not found");
  peer->ExpireCurrentKeypairs();
  return base::Error();
}

base::Error DeviceImpl::HoldDirectEndpoint(const std::array<uint8_t, 32>& public_key, bool hold) {
  std::shared_ptr<Peer> peer = PeerByKey(public_key);
  if (!peer) return base::Error::New("peer not found");
  // Relaxed order makes the store atomic but orders no other memory, so readers must not infer
  // from this flag that other data is ready.
  peer->hold_direct.store(hold, std::memory_order_relaxed);
  return base::Error();
}

}  // namespace cwent::wireguard
