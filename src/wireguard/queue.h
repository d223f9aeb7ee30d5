#pragma once

// The data path's packet elements and where they wait: the element pool and
// the pool of large buffers that super-packets and received batches share,
// the shared work queue of elements waiting for the crypto workers, and each
// peer's ordered queue, from which the done prefix leaves in order.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bind.h"

namespace cwent::wireguard {

class Peer;
struct Keypair;

// Room for a transport header before the packet and padding plus tag after it.
inline constexpr size_t kElementCapacity = 9216 + 64;
inline constexpr size_t kPoolCap = 4096;
inline constexpr size_t kPeerQueueStart = 256;
inline constexpr size_t kMaxBatch = 128;

enum class ElemState : uint8_t { kPending, kDone, kDrop };

class LargePool;

// A super-packet read whole from the TUN, or a merged batch of datagrams
// received whole from the transport, shared by the elements it holds; the
// last element done with it returns it to its pool.
struct LargeBuffer {
  uint8_t* data = nullptr;  // the pool's buffer size
  size_t len = 0;           // filled by a TUN read
  std::atomic<size_t> refs{0};
  LargePool* owner = nullptr;
  LargeBuffer* next_free = nullptr;
};

// How many super-packets may wait to be cut at once (each pins one buffer).
inline constexpr size_t kLargeCap = 64;
// How many received batches may wait to be decrypted at once; as many as the
// transport's receive slots could hold before.
inline constexpr size_t kRxLargeCap = 128;
// Buffers per large receive: a few while batches arrive merged, up to the
// most while datagrams arrive one per buffer.
inline constexpr size_t kRxLargeMerged = 8;
inline constexpr size_t kRxLargeMax = 32;
// How many super-packets the TUN reader takes before it hands them on.
inline constexpr size_t kLargePerBatch = 8;

// Buffers for large reads, made on first use up to cap; then Get waits for
// the workers to finish with one.
class LargePool {
 public:
  LargePool(size_t size, size_t cap) : size_(size), cap_(cap) {}
  LargeBuffer* Get();  // nullptr once closed
  void Put(LargeBuffer* b) {
    std::lock_guard lk(mu_);
    b->next_free = free_;
    free_ = b;
    cv_.notify_one();
  }
  void Close();

 private:
  const size_t size_;
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  LargeBuffer* free_ = nullptr;
  bool closed_ = false;
  std::vector<std::unique_ptr<LargeBuffer>> buffers_;
  std::vector<std::unique_ptr<uint8_t[]>> data_;
};

struct Element {
  uint8_t* buf = nullptr;  // kElementCapacity bytes
  size_t size = 0;         // see the data path for what it measures at each stage
  size_t wire_size = 0;    // inbound: the datagram's length
  std::atomic<ElemState> state{ElemState::kPending};
  bool outbound = false;
  uint64_t counter = 0;
  Peer* peer = nullptr;
  Keypair* keypair = nullptr;
  // Set on the last element of each run queued together: elements leave
  // their peer's ordered queue in order, so it keeps peer and keypair alive
  // for the run's other elements too (one reference count change per run,
  // not per packet).
  std::shared_ptr<Peer> peer_ref;
  std::shared_ptr<Keypair> keypair_ref;
  // Inbound: the source, where it differs from the previous element's in the
  // peer's inbound queue (null: the same).
  platform::EndpointPtr endpoint;
  // Outbound, not yet cut: packet src_index of this super-packet (size unset).
  // Inbound, not yet decrypted: the datagram at src_offset of this batch.
  LargeBuffer* src = nullptr;
  size_t src_index = 0;
  size_t src_offset = 0;
};

// Preallocated elements, grown in chunks up to the pool's cap. Only the TUN
// readers wait for elements: they hold nothing any other thread needs, and
// what they wait for are packets on their way out, which come back. They stop
// short of a reserve, so that the receive loops and the timers, which never
// wait, still find elements while a burst from the TUN waits. The batch forms
// take the lock once for many elements: every packet thread shares this pool.
class Pool {
 public:
  explicit Pool(size_t cap = kPoolCap);
  ~Pool();
  size_t cap() const { return cap_; }
  // Never waits: nullptr when no element is free (or the pool is closed).
  Element* TryGet();
  // Both fill the null slots of out[0, n) and move the filled ones to the
  // front; they return how many are filled. TryRefill takes what is free
  // without waiting; Refill, the TUN readers', leaves the reserve alone and,
  // with wait, waits while out holds nothing (0 once closed).
  size_t TryRefill(Element** out, size_t n);
  size_t Refill(Element** out, size_t n, bool wait = true);
  void Put(Element* e) { Put(&e, 1); }
  void Put(Element* const* elems, size_t n) {
    if (n == 0) return;
    std::lock_guard lk(mu_);
    free_.insert(free_.end(), elems, elems + n);
    cv_.notify_all();
  }
  void Close();

 private:
  size_t availableLocked() const { return free_.size() + (cap_ - allocated_); }
  Element* takeLocked();  // one is available
  size_t fillLocked(Element** out, size_t n, size_t keep);
  const size_t cap_;
  const size_t reserve_;
  std::mutex mu_;
  std::condition_variable cv_;
  // A stack of pointers: taking many reads a few cache lines, not every
  // element (which the thread that freed it may still hold in its cache).
  std::vector<Element*> free_;
  size_t allocated_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<Element[]>> elements_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
};

// How many elements a worker takes from the work queue at a time.
inline constexpr size_t kWorkerPop = 16;

// The shared queue of elements waiting for encryption or decryption.
class WorkQueue {
 public:
  explicit WorkQueue(size_t cap) : ring_(cap) {}
  void Push(Element* const* items, size_t n);
  size_t Pop(Element** out, size_t max);  // blocks; 0 once closed
  bool Empty() {
    std::lock_guard lk(mu_);
    return count_ == 0;
  }
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Element*> ring_;
  size_t head_ = 0, count_ = 0;
  size_t waiters_ = 0;
  size_t woken_ = 0;  // notified and not yet through Pop
  bool closed_ = false;
};

// A peer's elements in the order they must leave. It grows to hold as many
// as the pool has: a burst then waits for elements (and the transport's or
// the TUN's own queue holds what follows) instead of being dropped here,
// which a TCP flow would take for congestion.
struct OrderedQueue {
  std::mutex mu;
  std::vector<Element*> ring;
  size_t head = 0, count = 0;
  bool flushing = false;
  bool Push(Element* e) {
    if (count == ring.size()) {
      if (ring.size() >= kPoolCap) return false;
      std::vector<Element*> grown(std::max(kPeerQueueStart, ring.size() * 2));
      for (size_t i = 0; i < count; ++i) grown[i] = ring[(head + i) % ring.size()];
      ring.swap(grown);
      head = 0;
    }
    ring[(head + count) % ring.size()] = e;
    ++count;
    return true;
  }
  // Takes the done prefix off into batch (the flusher's scratch, sized here
  // on first use), kMaxBatch elements at a time, and hands each part to
  // leave(n) outside the lock, until the head is still pending. One thread
  // at a time: another that finds the queue flushing leaves its elements to
  // this one, which looks again before it stops.
  template <class Leave>
  void FlushDone(std::vector<Element*>& batch, Leave&& leave) {
    std::unique_lock lk(mu);
    if (flushing) return;
    flushing = true;
    if (batch.empty()) batch.resize(kMaxBatch);
    for (;;) {
      size_t n = 0;
      while (count > 0 && n < kMaxBatch) {
        Element* e = ring[head];
        if (e->state.load(std::memory_order_acquire) == ElemState::kPending) break;
        head = (head + 1) % ring.size();
        --count;
        batch[n++] = e;
      }
      if (n == 0) {
        flushing = false;
        return;
      }
      lk.unlock();
      leave(n);
      lk.lock();
    }
  }
};

// Elements taken from the pool a batch at a time (one lock for many) and
// handed out one by one; what is left goes back at the end.
class SpareElements {
 public:
  explicit SpareElements(Pool& pool) : pool_(pool), slots_(kMaxBatch, nullptr) {}
  ~SpareElements() { pool_.Put(slots_.data(), n_); }
  bool empty() const { return n_ == 0; }
  // Refills an empty batch as Pool::Refill does (the TUN readers only);
  // false when it got nothing (with wait: once the pool is closed).
  bool Refill(bool wait = true) {
    n_ = pool_.Refill(slots_.data(), slots_.size(), wait);
    return n_ > 0;
  }
  // Refills an empty batch with what is free, without waiting; false when
  // nothing was.
  bool TryRefill() {
    n_ = pool_.TryRefill(slots_.data(), slots_.size());
    return n_ > 0;
  }
  Element* Next() const { return slots_[n_ - 1]; }  // not empty
  void Take() { slots_[--n_] = nullptr; }

 private:
  Pool& pool_;
  std::vector<Element*> slots_;
  size_t n_ = 0;
};

}  // namespace cwent::wireguard
