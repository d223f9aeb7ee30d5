// The send path: the TUN readers route packets to their peers and stage
// them; a peer's staged packets get counters on its current keypair and go
// to the workers (worker.cpp); its outbound flusher sends the encrypted done
// prefix of its ordered queue in one batch.

#include <algorithm>

#include "wireguard/device_impl.h"

namespace cwent::wireguard {

namespace {

const base::Error kErrNoEndpoint = base::Error::New("no known endpoint for peer");

constexpr const char* kTunReadFailed = "Failed to read packet from TUN device";

// The TUN reader's packets on their way to their peers: packets of one flow
// come in runs, so a destination is looked up once per run and a run of one
// peer's packets staged under one lock; each peer is held until its packets
// are handed on.
class OutboundBatch {
 public:
  explicit OutboundBatch(AllowedIPs<std::shared_ptr<Peer>>& allowed) : allowed_(allowed) { run_.reserve(kMaxBatch); }

  // The running peer for dst, or nullptr.
  Peer* Route(uint32_t dst) {
    if (last_ != nullptr && dst == last_dst_) return last_;
    std::shared_ptr<Peer> p = allowed_.Lookup(dst);
    if (!p || !p->running) return nullptr;
    last_ = p.get();
    last_dst_ = dst;
    if (std::find(touched_.begin(), touched_.end(), p) == touched_.end()) touched_.push_back(std::move(p));
    return last_;
  }

  // Adds e for peer (from Route). A peer stages at most kMaxStaged packets,
  // so a long run is handed on as it grows.
  void Add(Peer* peer, Element* e) {
    if (peer != run_peer_) {
      Stage();
      run_peer_ = peer;
    }
    run_.push_back(e);
    if (run_.size() == kMaxBatch) SendRun();
  }

  // Stages the run and sends its peer's staged packets.
  void SendRun() {
    Peer* peer = run_peer_;
    Stage();
    if (peer != nullptr) peer->SendStaged();
  }

  // Stages what was added and sends every touched peer's staged packets.
  void HandOn() {
    Stage();
    for (auto& p : touched_) p->SendStaged();
    touched_.clear();
    last_ = nullptr;
  }

 private:
  void Stage() {
    if (!run_.empty()) run_peer_->StagePackets(run_.data(), run_.size());
    run_.clear();
  }

  AllowedIPs<std::shared_ptr<Peer>>& allowed_;
  std::vector<std::shared_ptr<Peer>> touched_;
  std::vector<Element*> run_;
  Peer* run_peer_ = nullptr;
  Peer* last_ = nullptr;  // held by touched_
  uint32_t last_dst_ = 0;
};

}  // namespace

base::Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs) {
  platform::EndpointPtr ep = GetEndpoint();
  if (!ep) return kErrNoEndpoint;
  size_t batch = std::max<size_t>(1, dev.bind->BatchSize());
  for (size_t at = 0; at < bufs.size(); at += batch) {
    auto part = bufs.subspan(at, std::min(batch, bufs.size() - at));
    if (base::Error err = dev.bind->Send(part, ep)) return err;
    uint64_t n = 0;
    for (const auto& b : part) n += b.size();
    tx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  return base::Error();
}

std::shared_ptr<Keypair> Peer::UsableKeypair(int64_t now) {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(kp_mu);
    kp = current;
  }
  bool usable = kp && kp->confirmed.load() && now - kp->created_ns < kRejectAfterTime.nanoseconds() &&
                kp->send_counter.load() < dev.reject_after_messages;
  return usable ? kp : nullptr;
}

void Peer::SendKeepalive() {
  if (!running || !dev.up) return;
  // Without a session a keepalive would only wait for one, and completing a
  // handshake sends one anyway: the handshake is what is due.
  if (!UsableKeypair(dev.clock.BootNanos())) {
    SendHandshakeInitiation(false);
    return;
  }
  {
    std::lock_guard lk(staged_mu);
    if (staged.empty()) {
      // Never waits: this runs on the timer thread and under the device's
      // configuration lock. One that finds no element is dropped, as a lost
      // keepalive would be.
      Element* e = dev.pool.TryGet();
      if (e == nullptr) {
        dev.element_drops.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      e->size = 0;
      staged.push_back(e);
    }
  }
  SendStaged();
}

void Peer::StagePackets(Element* const* elems, size_t n) {
  std::lock_guard lk(staged_mu);
  for (size_t i = 0; i < n; ++i) {
    if (staged.size() >= kMaxStaged) {
      dev.element_drops.fetch_add(1, std::memory_order_relaxed);
      dev.ReleaseElement(staged.front());
      staged.erase(staged.begin());
      SettleStagedLocked();
    }
    staged.push_back(elems[i]);
  }
}

void Peer::SendStaged() {
  if (!running || !dev.up) return;
  int64_t now = dev.clock.BootNanos();  // key ages
  std::shared_ptr<Keypair> kp = UsableKeypair(now);
  if (!kp) {
    CutStaged();
    SendHandshakeInitiation(false);
    return;
  }
  bool exhausted = false;
  Element* work[kMaxStaged];
  size_t nwork = 0;
  {
    std::lock_guard lk(staged_mu);
    if (staged.empty()) return;
    size_t used = 0;
    Element* last = nullptr;
    {
      std::lock_guard qlk(out_q.mu);
      for (Element* e : staged) {
        uint64_t c = kp->send_counter.fetch_add(1);
        if (c >= dev.reject_after_messages) {
          exhausted = true;
          break;
        }
        ++used;
        e->counter = c;
        e->keypair = kp.get();
        e->peer = this;
        e->outbound = true;
        e->state.store(ElemState::kPending, std::memory_order_relaxed);
        if (!out_q.Push(e)) {
          dev.ReleaseElement(e);
          continue;
        }
        work[nwork++] = e;
        last = e;
      }
      // No worker has these yet (they are dispatched below), so the holds can
      // be placed after the pushes.
      if (last != nullptr) {
        last->peer_ref = shared_from_this();
        last->keypair_ref = kp;
      }
    }
    staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(used));
    SettleStagedLocked();
  }
  dev.Dispatch(work, nwork);
  if (exhausted) CutStaged();
  uint64_t sent = kp->send_counter.load();
  if (exhausted || sent > dev.rekey_after_messages ||
      (kp->is_initiator && now - kp->created_ns > kRekeyAfterTime.nanoseconds())) {
    SendHandshakeInitiation(false);
  }
}

void DeviceImpl::TunReader() {
  tls_slot = workers;
  size_t batch = std::clamp<size_t>(tun->BatchSize(), 1, kMaxBatch);
  std::vector<Element*> elems(batch, nullptr);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch);
  OutboundBatch out(allowed_);
  constexpr size_t kRoom = kElementCapacity - crypto::kTagSize - 16;
  int errors = 0;
  for (;;) {
    // Waits only with no element in hand (see Pool).
    size_t have = pool.Refill(elems.data(), batch);
    if (have == 0) break;
    for (size_t i = 0; i < have; ++i) bufs[i] = std::span<uint8_t>(elems[i]->buf, kRoom);
    base::Result<int> r = tun->Read(std::span<std::span<uint8_t>>(bufs.data(), have), std::span<int>(sizes.data(), have),
                                    kTransportHeaderSize);
    if (!r.ok()) {
      if (LoopFailed(r.error(), platform::kErrTunClosed, kTunReadFailed, errors)) break;
      continue;
    }
    errors = 0;
    if (!up) continue;
    int n = std::min<int>(*r, static_cast<int>(have));
    for (int i = 0; i < n; ++i) {
      size_t size = static_cast<size_t>(sizes[i]);
      uint8_t* pkt = elems[i]->buf + kTransportHeaderSize;
      if (size < 20 || (pkt[0] >> 4) != 4) continue;  // IPv4 only
      Peer* peer = out.Route(LoadBe32(pkt + 16));
      if (peer == nullptr) continue;
      elems[i]->size = size;
      out.Add(peer, elems[i]);
      elems[i] = nullptr;
    }
    out.HandOn();
  }
  for (Element* e : elems) {
    if (e) pool.Put(e);
  }
}

void DeviceImpl::TunReaderLarge() {
  tls_slot = workers;
  OutboundBatch out(allowed_);
  int errors = 0;
  LargeBuffer* b = nullptr;
  SpareElements spare(pool);
  size_t taken = 0, packets = 0;  // super-packets and packets since the last hand-on
  auto hand_on = [&] {
    out.HandOn();
    taken = packets = 0;
  };
  for (;;) {
    if (b == nullptr && (b = large_->Get()) == nullptr) break;
    // Blocks only with nothing in hand: what was read goes on its way first.
    base::Result<platform::LargeRead> r = tun->ReadLarge(std::span<uint8_t>(b->data, tun->LargeReadSize()), taken == 0);
    if (!r.ok()) {
      hand_on();
      if (LoopFailed(r.error(), platform::kErrTunClosed, kTunReadFailed, errors)) break;
      continue;
    }
    errors = 0;
    if (r->packets == 0) {
      hand_on();
      continue;
    }
    if (!up) continue;
    if (packets > 0 && packets + r->packets > kMaxBatch) hand_on();
    const uint8_t* pkt = b->data + r->ip_offset;
    if (r->len < r->ip_offset + 20 || (pkt[0] >> 4) != 4) continue;  // IPv4 only
    Peer* peer = out.Route(LoadBe32(pkt + 16));
    if (peer == nullptr) continue;
    b->len = r->len;
    b->refs.store(r->packets, std::memory_order_relaxed);
    LargeBuffer* held = b;
    b = nullptr;
    // A lone packet is cut here at once: it would pin a whole buffer.
    bool defer = r->packets > 1;
    for (size_t i = 0; i < r->packets; ++i) {
      // Before waiting for elements, what is in hand goes on its way: those
      // it holds could be the ones the wait is for.
      if (spare.empty() && !spare.Refill(false) && (out.SendRun(), !spare.Refill())) {
        UnrefLarge(held, r->packets - i);
        break;
      }
      Element* e = spare.Next();
      spare.Take();
      e->src = held;
      e->src_index = i;
      if (!defer && !CutElement(e)) {
        ReleaseElement(e);
        continue;
      }
      out.Add(peer, e);
    }
    packets += r->packets;
    if (++taken >= kLargePerBatch || packets >= kMaxBatch) hand_on();
  }
  out.HandOn();
  if (b != nullptr) large_->Put(b);
}

void DeviceImpl::FlushOutbound(Peer& peer) {
  peer.out_q.FlushDone(peer.out_batch, [&](size_t n) {
    if (peer.send_spans.empty()) peer.send_spans.resize(kMaxBatch);
    size_t nspans = 0;
    bool data = false;
    for (size_t i = 0; i < n; ++i) {
      Element* e = peer.out_batch[i];
      if (e->state.load(std::memory_order_relaxed) != ElemState::kDone) continue;
      if (e->size > kTransportMinSize) data = true;
      peer.send_spans[nspans++] = std::span<const uint8_t>(e->buf, e->size);
    }
    if (nspans > 0 && peer.running && up) {
      peer.OnAuthenticatedSent();
      peer.OnTraversal();
      if (data) peer.OnDataSent();
      peer.SendBuffers(std::span<const std::span<const uint8_t>>(peer.send_spans.data(), nspans));
    }
    ReleaseElements(peer.out_batch.data(), n);
  });
}

}  // namespace cwent::wireguard
