// The crypto workers: how elements reach them (Dispatch, or the packet
// thread itself for light traffic), what they do to each element (cut from
// its super-packet, padded and sealed; or opened out of its received batch),
// the hand-off to the peers' flushers, and how elements are let go.

#include <algorithm>
#include <cstring>

#include "wireguard/device_impl.h"

namespace cwent::wireguard {

bool DeviceImpl::CutElement(Element* e, LargeRefs* refs) {
  LargeBuffer* b = e->src;
  if (b == nullptr) return true;
  constexpr size_t kRoom = kElementCapacity - crypto::kTagSize - 16 - kTransportHeaderSize;
  e->size = tun->CutLarge(std::span<const uint8_t>(b->data, b->len), e->src_index,
                          std::span<uint8_t>(e->buf + kTransportHeaderSize, kRoom));
  e->src = nullptr;
  if (refs != nullptr) {
    refs->Drop(b);
  } else {
    UnrefLarge(b);
  }
  return e->size > 0;
}

void DeviceImpl::ReleaseElements(Element* const* elems, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (elems[i]->src != nullptr) {
      UnrefLarge(elems[i]->src);
      elems[i]->src = nullptr;
    }
    elems[i]->peer = nullptr;
    elems[i]->keypair = nullptr;
    elems[i]->peer_ref.reset();
    elems[i]->keypair_ref.reset();
    elems[i]->endpoint.reset();
  }
  pool.Put(elems, n);
}

void DeviceImpl::Dispatch(Element* const* items, size_t n) {
  if (n == 0) return;
  if (tls_slot >= 0 && n <= kInlineMax && work.Empty()) {
    ProcessBatch(items, n, tls_slot);
  } else {
    work.Push(items, n);
  }
}

void DeviceImpl::WorkerLoop(int w) {
  Element* items[kWorkerPop];
  for (;;) {
    size_t n = work.Pop(items, kWorkerPop);
    if (n == 0) return;
    ProcessBatch(items, n, w);
  }
}

void DeviceImpl::ProcessBatch(Element* const* items, size_t n, int w) {
  constexpr size_t kMax = std::max(kInlineMax, kWorkerPop);
  ElemState results[kMax];
  struct Target {
    Peer* peer;
    std::shared_ptr<Peer> ref;
    bool outbound;
  };
  Target targets[kMax];
  size_t ntargets = 0;
  // The elements were filled on other cores: ask for all of them at once.
  for (size_t i = 0; i < n; ++i) __builtin_prefetch(items[i]);
  // A batch's packets mostly share a super-packet or a received batch: one
  // reference count change for each run of them, not one per packet.
  LargeRefs refs;
  for (size_t i = 0; i < n; ++i) {
    Element* e = items[i];
    Keypair& kp = *e->keypair;
    if (e->outbound && !CutElement(e, &refs)) {
      results[i] = ElemState::kDrop;
    } else if (e->outbound) {
      size_t size = e->size;
      size_t padded = (size + 15) & ~size_t{15};
      size_t limit = static_cast<size_t>(std::max(mtu.load(), 0));
      if (padded > limit) padded = std::max(size, limit);
      uint8_t* payload = e->buf + kTransportHeaderSize;
      std::memset(payload + size, 0, padded - size);
      PutTransportHeader(e->buf, kp.remote_index, e->counter);
      kp.SendCtx(w).SealCounter(e->counter, crypto::ByteView(payload, padded), {}, payload);
      e->size = kTransportHeaderSize + padded + crypto::kTagSize;
      results[i] = ElemState::kDone;
    } else {
      uint8_t* body = e->buf + kTransportHeaderSize;
      size_t ct = e->size - kTransportHeaderSize;
      // Still in its received batch: decrypted out of it, so no thread copies it.
      const uint8_t* in = e->src != nullptr ? e->src->data + e->src_offset + kTransportHeaderSize : body;
      bool ok = kp.ReceiveCtx(w).OpenCounter(e->counter, crypto::ByteView(in, ct), {}, body);
      if (e->src != nullptr) {
        refs.Drop(e->src);
        e->src = nullptr;
      }
      e->size = ct - crypto::kTagSize;
      results[i] = ok ? ElemState::kDone : ElemState::kDrop;
    }
    bool seen = false;
    for (size_t t = 0; t < ntargets; ++t) {
      if (targets[t].peer == e->peer && targets[t].outbound == e->outbound) seen = true;
    }
    // Hold the peer: once marked done, another thread may release the
    // element, and with it the run's hold.
    if (!seen) targets[ntargets++] = {e->peer, e->peer->shared_from_this(), e->outbound};
  }
  refs.Flush();
  for (size_t i = 0; i < n; ++i) items[i]->state.store(results[i], std::memory_order_release);
  for (size_t t = 0; t < ntargets; ++t) {
    if (targets[t].outbound) {
      FlushOutbound(*targets[t].peer);
    } else {
      FlushInbound(*targets[t].peer);
    }
    targets[t].ref.reset();
  }
}

}  // namespace cwent::wireguard
