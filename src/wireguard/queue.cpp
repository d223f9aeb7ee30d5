// The element pool, the large-buffer pool and the shared work queue.

#include "wireguard/queue.h"

namespace cwent::wireguard {

// ---- Pool ----

Pool::Pool(size_t cap) : cap_(cap), reserve_(cap / 8) {}

Pool::~Pool() = default;

// The caller must have seen availableLocked() above zero: with free_ empty, cap_ - allocated_ is
// then at least 1, so back() has an element to give. A cap of 100 grows by 64, then by 36.
Element* Pool::takeLocked() {
  if (free_.empty()) {
    constexpr size_t kChunk = 64;
    size_t chunk = std::min(kChunk, cap_ - allocated_);
    auto bufs = std::make_unique_for_overwrite<uint8_t[]>(chunk * kElementCapacity);
    auto elems = std::make_unique<Element[]>(chunk);
    // Room for the whole cap at once, so Put's insert need not reallocate under the lock.
    if (free_.capacity() < cap_) free_.reserve(cap_);
    for (size_t i = 0; i < chunk; ++i) {
      Element* e = &elems[i];
      e->buf = bufs.get() + i * kElementCapacity;
      free_.push_back(e);
    }
    chunks_.push_back(std::move(bufs));
    elements_.push_back(std::move(elems));
    allocated_ += chunk;
  }
  Element* e = free_.back();
  free_.pop_back();
  return e;
}

size_t Pool::fillLocked(Element** out, size_t n, size_t keep) {
  size_t filled = 0;
  for (size_t i = 0; i < n; ++i) {
    if (out[i] == nullptr) {
      // Goes on instead of stopping, since elements further along must still move up: {A, null, B}
      // with nothing to take becomes {A, B, null} and returns 2.
      if (closed_ || availableLocked() <= keep) continue;
      out[i] = takeLocked();
    }
    out[filled++] = out[i];
  }
  std::fill(out + filled, out + n, nullptr);
  return filled;
}

Element* Pool::TryGet() {
  std::lock_guard lk(mu_);
  if (closed_ || availableLocked() == 0) return nullptr;
  return takeLocked();
}

size_t Pool::TryRefill(Element** out, size_t n) {
  std::lock_guard lk(mu_);
  return fillLocked(out, n, 0);
}

size_t Pool::Refill(Element** out, size_t n, bool wait) {
  std::unique_lock lk(mu_);
  for (;;) {
    // With the default cap the reserve is 512. Elements the caller already holds count as filled,
    // so with any of them this returns at once.
    size_t filled = fillLocked(out, n, reserve_);
    if (filled > 0 || closed_ || !wait) return filled;
    cv_.wait(lk);
  }
}

void Pool::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- LargePool ----

LargeBuffer* LargePool::Get() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return nullptr;
    if (free_) {
      LargeBuffer* b = free_;
      free_ = b->next_free;
      return b;
    }
    if (buffers_.size() < cap_) {
      data_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size_));
      buffers_.push_back(std::make_unique<LargeBuffer>());
      buffers_.back()->data = data_.back().get();
      buffers_.back()->owner = this;
      // A new buffer goes straight to the caller and joins the free list only when it is Put.
      return buffers_.back().get();
    }
    cv_.wait(lk);
  }
}

void LargePool::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- WorkQueue ----

void WorkQueue::Push(Element* const* items, size_t n) {
  if (n == 0) return;
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < n; ++i) {
    ring_[(head_ + count_) % ring_.size()] = items[i];
    ++count_;
  }
  // One wake at most: the packet threads are the bottleneck of a single
  // flow, and a wake costs them a system call. Each woken worker wakes the
  // next while work remains (Pop), so the wakes spread over the workers.
  if (waiters_ > woken_ && count_ > woken_ * kWorkerPop) {
    // Each woken worker is reckoned to take kWorkerPop elements: with one on its way, 16 queued
    // wake no other, 17 do if one waits.
    ++woken_;
    cv_.notify_one();
  }
}

size_t WorkQueue::Pop(Element** out, size_t max) {
  std::unique_lock lk(mu_);
  ++waiters_;
  cv_.wait(lk, [&] { return count_ > 0 || closed_; });
  --waiters_;
  // A worker that never slept may have taken this decrement in the notified one's place, so zero
  // is possible here.
  if (woken_ > 0) --woken_;
  // Only a closed queue gets here empty; elements queued before Close are still handed out first.
  if (count_ == 0) return 0;
  size_t n = std::min(max, count_);
  for (size_t i = 0; i < n; ++i) {
    out[i] = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  bool more = count_ > woken_ * kWorkerPop && waiters_ > woken_;
  if (more) ++woken_;
  lk.unlock();
  if (more) cv_.notify_one();
  return n;
}

void WorkQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace cwent::wireguard
