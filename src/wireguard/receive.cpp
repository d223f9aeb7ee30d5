// The receive path: the receive loops take datagrams from the transport,
// queue transport messages on their session's peer for the workers
// (worker.cpp) and hand handshake messages to the handshake thread
// (handshake.cpp); a peer's inbound flusher checks the decrypted done prefix
// of its ordered queue (replay, allowed IPs) and writes it to the TUN in order.

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "wireguard/device_impl.h"

namespace cwent::wireguard {

namespace {

constexpr const char* kReceiveFailed = "Failed to receive packet";

// What the handshake limiter counts by: the source address without its
// port, or the transport's name for a path without one (a relay peer).
std::string SourceOf(const platform::Endpoint& ep) {
  std::string ip = ep.DstIP();
  return ip.empty() ? ep.DstToString() : ip;
}

}  // namespace

// A batch mostly holds runs of one session: its index is looked up and its
// peer's inbound queue locked once per run.
struct DeviceImpl::InboundRun {
  uint32_t index = 0;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> kp;
  std::unique_lock<std::mutex> lk;
  Element* last = nullptr;  // the run's last queued element
  // The source of the element last queued under this hold of the lock.
  const platform::Endpoint* src = nullptr;

  // Ends the run: its last element takes the holds for all of them. The
  // elements are not the workers' yet, so this may follow the pushes.
  void End() {
    if (lk.owns_lock()) lk.unlock();
    if (last != nullptr) {
      last->peer_ref = std::move(peer);
      last->keypair_ref = std::move(kp);
    }
    peer.reset();
    kp.reset();
    last = nullptr;
    src = nullptr;
  }
};

bool DeviceImpl::AcceptDatagram(InboundRun& run, Element* e, const uint8_t* p, size_t size, platform::EndpointPtr& ep,
                                int64_t boot_now) {
  if (size < 4 || p[1] || p[2] || p[3]) return false;
  uint8_t type = p[0];
  if (type == kTypeTransport && size >= kTransportMinSize) {
    uint32_t index = LoadLe32(p + 4);
    if (!run.peer || index != run.index) {
      run.End();
      std::shared_lock lk(index_mu_);
      auto it = index_.find(index);
      if (it == index_.end() || !it->second.keypair) return false;
      run.peer = it->second.peer;
      run.kp = it->second.keypair;
      run.index = index;
    }
    if (!run.peer->running || boot_now - run.kp->created_ns >= kRejectAfterTime.nanoseconds()) return false;
    if (e == nullptr) {
      element_drops.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    e->size = size;
    e->wire_size = size;
    e->counter = LoadLe64(p + 8);
    e->outbound = false;
    e->state.store(ElemState::kPending, std::memory_order_relaxed);
    if (!run.lk.owns_lock()) {
      run.lk = std::unique_lock(run.peer->in_q.mu);
      run.src = nullptr;  // another thread may have queued since
    }
    if (!run.peer->in_q.Push(e)) return false;
    e->keypair = run.kp.get();
    e->peer = run.peer.get();
    if (run.src == nullptr || ep.get() != run.src) {
      run.src = ep.get();
      e->endpoint = std::move(ep);
    }
    run.last = e;
    return true;
  }
  if ((type == kTypeInitiation && size == kInitiationSize) || (type == kTypeResponse && size == kResponseSize) ||
      (type == kTypeCookieReply && size == kCookieReplySize)) {
    if (run.lk.owns_lock()) run.lk.unlock();
    if (!ep || !limiter_.Allow(SourceOf(*ep), clock.MonoNanos())) return false;
    std::lock_guard lk(hsq_mu_);
    if (hsq_count_ == hsq_.size()) return false;
    HandshakeItem& item = hsq_[(hsq_head_ + hsq_count_) % hsq_.size()];
    std::memcpy(item.data.data(), p, size);
    item.size = size;
    item.endpoint = std::move(ep);
    ++hsq_count_;
    hsq_cv_.notify_one();
  }
  return false;
}

void DeviceImpl::ReceiveLoop(platform::ReceiveFunc fn, int slot) {
  tls_slot = slot;
  size_t batch = std::clamp<size_t>(bind->BatchSize(), 1, kMaxBatch);
  std::vector<Element*> elems(batch, nullptr);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<int> sizes(batch);
  std::vector<platform::EndpointPtr> eps(batch);
  std::vector<Element*> work_batch(batch);
  // Where a datagram lands while no element is free: this loop never waits
  // for one (handshakes and the transport's own messages come through it),
  // and what arrives then is read, a handshake taken, transport data dropped.
  auto scratch = std::make_unique_for_overwrite<uint8_t[]>(kElementCapacity);
  int errors = 0;
  for (;;) {
    size_t have = pool.TryRefill(elems.data(), batch);
    for (size_t i = 0; i < have; ++i) bufs[i] = std::span<uint8_t>(elems[i]->buf, kElementCapacity);
    size_t room = have;
    if (room == 0) {
      bufs[0] = std::span<uint8_t>(scratch.get(), kElementCapacity);
      room = 1;
    }
    base::Result<int> r = fn(std::span<std::span<uint8_t>>(bufs.data(), room), std::span<int>(sizes.data(), room),
                             std::span<platform::EndpointPtr>(eps.data(), room));
    if (!r.ok()) {
      if (LoopFailed(r.error(), platform::kErrNetClosed, kReceiveFailed, errors)) break;
      continue;
    }
    errors = 0;
    int n = std::min<int>(*r, static_cast<int>(room));
    size_t nwork = 0;
    int64_t now = clock.BootNanos();  // key ages
    InboundRun run;
    for (int i = 0; i < n; ++i) {
      if (AcceptDatagram(run, elems[i], bufs[i].data(), static_cast<size_t>(sizes[i]), eps[i], now)) {
        work_batch[nwork++] = elems[i];
        elems[i] = nullptr;
      }
      eps[i].reset();
    }
    run.End();
    Dispatch(work_batch.data(), nwork);
  }
  for (Element* e : elems) {
    if (e) pool.Put(e);
  }
}

void DeviceImpl::ReceiveLoopLarge(platform::LargeReceiveFunc fn, int slot) {
  tls_slot = slot;
  std::vector<LargeBuffer*> held(kRxLargeMax, nullptr);
  std::vector<std::span<uint8_t>> spans(kRxLargeMax);
  std::vector<size_t> refs(kRxLargeMax), named(kRxLargeMax);
  std::vector<platform::LargeDatagram> dgrams(kRxLargeMax * platform::kLargeMaxDatagrams);
  std::vector<Element*> work_batch(dgrams.size());
  SpareElements spare(pool);
  size_t want = kRxLargeMerged;
  int errors = 0;
  bool open = true;
  while (open) {
    for (size_t i = 0; i < want && open; ++i) {
      if (held[i] == nullptr && (held[i] = rx_large_.Get()) == nullptr) open = false;
      if (open) spans[i] = std::span<uint8_t>(held[i]->data, platform::kLargeReceiveSize);
    }
    if (!open) break;
    size_t room = want * platform::kLargeMaxDatagrams;
    base::Result<int> r = fn(std::span<std::span<uint8_t>>(spans.data(), want),
                             std::span<platform::LargeDatagram>(dgrams.data(), room));
    if (!r.ok()) {
      if (LoopFailed(r.error(), platform::kErrNetClosed, kReceiveFailed, errors)) break;
      continue;
    }
    errors = 0;
    size_t n = std::min(static_cast<size_t>(std::max(*r, 0)), room);
    // Each buffer counts the datagrams that name it, plus this loop's own
    // hold, before any of them can reach a worker; what does not become an
    // element is taken off again at the end.
    std::fill(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(want), 0);
    for (size_t i = 0; i < n; ++i) {
      if (dgrams[i].buf < want) ++named[dgrams[i].buf];
    }
    for (size_t i = 0; i < want; ++i) {
      refs[i] = named[i] + 1;
      held[i]->refs.store(refs[i], std::memory_order_relaxed);
    }
    size_t nwork = 0, single = 0;
    int64_t now = clock.BootNanos();  // key ages
    InboundRun run;
    for (size_t i = 0; i < n; ++i) {
      platform::LargeDatagram& d = dgrams[i];
      // The buffer each element decrypts into has room for any datagram the
      // copying receive would take; a larger one is dropped the same way.
      if (d.buf >= want || d.offset > platform::kLargeReceiveSize || d.len > platform::kLargeReceiveSize - d.offset ||
          d.len > kElementCapacity) {
        d.ep.reset();
        continue;
      }
      // Never waits for elements (see ReceiveLoop): without one a transport
      // message is dropped, a handshake still taken.
      Element* e = nullptr;
      if (!spare.empty() || spare.TryRefill()) {
        e = spare.Next();
        e->src = held[d.buf];
        e->src_offset = d.offset;
      }
      if (AcceptDatagram(run, e, held[d.buf]->data + d.offset, d.len, d.ep, now)) {
        spare.Take();
        --refs[d.buf];
        work_batch[nwork++] = e;
      } else if (e != nullptr) {
        e->src = nullptr;
      }
      d.ep.reset();
    }
    run.End();
    Dispatch(work_batch.data(), nwork);
    size_t used = 0;
    for (size_t i = 0; i < want; ++i) {
      // refs[i] is now what this loop still holds of buffer i; the rest is
      // its elements'. A buffer none of them took stays here for the next call.
      if (held[i]->refs.fetch_sub(refs[i], std::memory_order_acq_rel) == refs[i]) continue;
      ++used;
      if (named[i] == 1) ++single;
      held[i] = nullptr;
    }
    // Many buffers with one datagram each: datagrams are arriving unmerged,
    // so the next call takes more of them at once.
    if (used == want && single == used) {
      want = std::min(want * 2, kRxLargeMax);
    } else if (single < used) {
      want = kRxLargeMerged;
    }
  }
  for (LargeBuffer* b : held) {
    if (b != nullptr) rx_large_.Put(b);
  }
}

void DeviceImpl::FlushInbound(Peer& peer) {
  peer.in_q.FlushDone(peer.in_batch, [&](size_t n) {
    if (peer.tun_spans.empty()) peer.tun_spans.resize(kMaxBatch);
    size_t nspans = 0;
    platform::EndpointPtr valid_src;  // where the last valid message came from
    bool data = false;
    Keypair* last_kp = nullptr;
    uint64_t rx = 0;
    bool checked = false, checked_ok = false;  // the allowed-IPs check of checked_src
    uint32_t checked_src = 0;
    for (size_t i = 0; i < n; ++i) {
      Element* e = peer.in_batch[i];
      if (e->endpoint) peer.in_src = std::move(e->endpoint);
      if (e->state.load(std::memory_order_relaxed) != ElemState::kDone || !peer.running) continue;
      Keypair* kp = e->keypair;
      if (!kp->replay.ValidateCounter(e->counter, kRejectAfterMessages)) continue;
      if (!kp->confirmed.load(std::memory_order_relaxed)) peer.ConfirmKeypair(kp);
      if (valid_src != peer.in_src) valid_src = peer.in_src;
      last_kp = kp;
      rx += e->wire_size;
      if (e->size == 0) continue;  // keepalive
      data = true;
      const uint8_t* pkt = e->buf + kTransportHeaderSize;
      if (e->size < 20 || (pkt[0] >> 4) != 4) continue;
      size_t total = size_t{pkt[2]} << 8 | pkt[3];
      if (total < 20 || total > e->size) continue;
      // Packets of a flow come in runs: one look-up (and its lock and
      // reference count) per source in a run, not per packet.
      uint32_t src = LoadBe32(pkt + 12);
      if (!checked || src != checked_src) {
        checked_ok = allowed_.Lookup(src).get() == &peer;
        checked_src = src;
        checked = true;
      }
      if (!checked_ok) continue;
      e->size = total;
      peer.tun_spans[nspans++] = std::span<uint8_t>(e->buf, kTransportHeaderSize + total);
    }
    if (rx > 0) peer.rx_bytes.fetch_add(rx, std::memory_order_relaxed);
    if (last_kp != nullptr) {
      peer.Roam(valid_src);
      peer.OnAuthenticatedReceived();
      peer.OnTraversal();
      if (data) peer.OnDataReceived();
      if (last_kp->is_initiator && !peer.sent_last_minute_handshake.load() &&
          clock.BootNanos() - last_kp->created_ns >
              (kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout).nanoseconds()) {
        std::shared_ptr<Keypair> cur;
        {
          std::lock_guard klk(peer.kp_mu);
          cur = peer.current;
        }
        if (cur.get() == last_kp) {
          peer.sent_last_minute_handshake = true;
          peer.SendHandshakeInitiation(false);
        }
      }
    }
    if (nspans > 0 && up) {
      base::Result<int> w = tun->Write(std::span<std::span<uint8_t>>(peer.tun_spans.data(), nspans),
                                       kTransportHeaderSize);
      if (!w.ok() && !closing) Errorf(base::Sprintf("Failed to write packets to TUN device: %s", w.error().message()));
    }
    ReleaseElements(peer.in_batch.data(), n);
  });
}

}  // namespace cwent::wireguard
