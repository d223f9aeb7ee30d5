// Peers' sessions and timers, and the packet path through the device.

#include <algorithm>
#include <cstring>
#include <random>

#include "base/format.h"
#include "wireguard/device_impl.h"

namespace cwent::wireguard {

namespace {

// Picks a whole number of milliseconds from 0 to kRekeyTimeoutJitterMax; the + 1 makes the maximum
// itself possible. The generator is per thread, so no lock is needed, and is seeded from the
// crypto source on a thread's first call.
base::Duration Jitter() {
  thread_local std::minstd_rand rng([] {
    uint32_t seed;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof(seed)));
    return seed;
  }());
  return base::Duration::Milliseconds(static_cast<int64_t>(rng() % (kRekeyTimeoutJitterMax.milliseconds() + 1)));
}

// Builds the value byte by byte, so neither alignment nor the host's byte order matters: bytes 10,
// 1, 2, 3 give 0x0A010203.
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

const base::Error kErrNoEndpoint = base::Error::New("no known endpoint for peer");

// The reader and receive loops set this on entry. A thread that leaves it at -1, such as a worker,
// has its Dispatch calls go to the shared work queue.
thread_local int tls_slot = -1;  // this thread's inline crypto slot, or -1

constexpr const char* kTunReadFailed = "Failed to read packet from TUN device";
constexpr const char* kReceiveFailed = "Failed to receive packet";

// Elements taken from the pool a batch at a time (one lock for many) and
// handed out one by one; what is left goes back at the end.
class SpareElements {
 public:
  explicit SpareElements(Pool& pool) : pool_(pool), slots_(kMaxBatch, nullptr) {}
  // The elements left are the first n_ slots, because Take removes from the end.
  ~SpareElements() { pool_.Put(slots_.data(), n_); }
  bool empty() const { return n_ == 0; }
  // Refills an empty batch, waiting for elements; false once the pool is closed.
  bool Refill() {
    bool open = pool_.Refill(slots_.data(), slots_.size());
    // The pool fills empty slots from the front, so the first null marks how many arrived. The
    // count is kept even when the pool closed halfway, so that the destructor gives a partial
    // batch back.
    n_ = static_cast<size_t>(std::find(slots_.begin(), slots_.end(), nullptr) - slots_.begin());
    return open && n_ > 0;
  }
  // Looks without taking, so that a caller whose packet is refused can use the same element for
  // the next one.
  Element* Next() const { return slots_[n_ - 1]; }  // not empty
  void Take() { slots_[--n_] = nullptr; }

 private:
  Pool& pool_;
  std::vector<Element*> slots_;
  size_t n_ = 0;
};

}  // namespace

// ---- Pool ----

Pool::~Pool() = default;

// The caller holds mu_ through lk, which the wait releases and takes again. Free elements are used
// first, then the pool grows by a chunk, and at kPoolCap the call waits for a Put. Closing is
// checked first: a closed pool hands out nothing even if elements are free.
Element* Pool::TakeLocked(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (closed_) return nullptr;
    if (!free_.empty()) {
      Element* e = free_.back();
      free_.pop_back();
      return e;
    }
    if (allocated_ < kPoolCap) {
      constexpr size_t kChunk = 64;
      auto bufs = std::make_unique_for_overwrite<uint8_t[]>(kChunk * kElementCapacity);
      auto elems = std::make_unique<Element[]>(kChunk);
      // Room for the full cap is set aside once, so that later pushes and returns do not keep
      // growing the list under the lock.
      if (free_.capacity() < kPoolCap) free_.reserve(kPoolCap);
      for (size_t i = 0; i < kChunk; ++i) {
        Element* e = &elems[i];
        // Element i gets the i-th slice of the chunk: element 3 starts at 3 * kElementCapacity.
        // The pointers stay valid because chunks_ and elements_ keep the memory after this call.
        e->buf = bufs.get() + i * kElementCapacity;
        free_.push_back(e);
      }
      chunks_.push_back(std::move(bufs));
      elements_.push_back(std::move(elems));
      allocated_ += kChunk;
      continue;
    }
    cv_.wait(lk);
  }
}

Element* Pool::Get() {
  std::unique_lock lk(mu_);
  return TakeLocked(lk);
}

// Fills the null slots and leaves the others alone, so a loop can pass the same array again and
// replace just what it handed on. After false, slots filled earlier still belong to the caller,
// which must return them.
bool Pool::Refill(Element** out, size_t n) {
  std::unique_lock lk(mu_);
  for (size_t i = 0; i < n; ++i) {
    if (out[i] != nullptr) continue;
    out[i] = TakeLocked(lk);
    if (out[i] == nullptr) return false;
  }
  return true;
}

void Pool::Put(Element* e) { Put(&e, 1); }

void Pool::Put(Element* const* elems, size_t n) {
  if (n == 0) return;
  std::lock_guard lk(mu_);
  free_.insert(free_.end(), elems, elems + n);
  // One batch can satisfy several waiting threads, so all are woken. Returns are accepted after
  // Close as well.
  cv_.notify_all();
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
    // Buffers are allocated one at a time, when none is free, up to cap_. After that the caller
    // waits for a Put.
    if (buffers_.size() < cap_) {
      data_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size_));
      buffers_.push_back(std::make_unique<LargeBuffer>());
      buffers_.back()->data = data_.back().get();
      // The owner lets UnrefLarge return a buffer to the right pool, since the TUN side and the
      // receive side have separate ones.
      buffers_.back()->owner = this;
      return buffers_.back().get();
    }
    cv_.wait(lk);
  }
}

void LargePool::Put(LargeBuffer* b) {
  std::lock_guard lk(mu_);
  b->next_free = free_;
  free_ = b;
  cv_.notify_one();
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
    // The ring must have room for n more items. With 8 slots, head_ at 6 and 3 items queued, the
    // next one goes to (6 + 3) % 8 = 1.
    ring_[(head_ + count_) % ring_.size()] = items[i];
    ++count_;
  }
  // One wake at most: the packet threads are the bottleneck of a single
  // flow, and a wake costs them a system call. Each woken worker wakes the
  // next while work remains (Pop), so the wakes spread over the workers.
  if (waiters_ > woken_ && count_ > woken_ * kWorkerPop) {
    ++woken_;
    cv_.notify_one();
  }
}

// Blocks until there is work or the queue is closed. Items queued before Close are still handed
// out; with a max above zero, a result of 0 means closed and drained, which ends the worker.
size_t WorkQueue::Pop(Element** out, size_t max) {
  std::unique_lock lk(mu_);
  ++waiters_;
  cv_.wait(lk, [&] { return count_ > 0 || closed_; });
  --waiters_;
  // A worker that found items without sleeping passes here too, so the count can already be 0 and
  // must not go below it.
  if (woken_ > 0) --woken_;
  if (count_ == 0) return 0;
  size_t n = std::min(max, count_);
  for (size_t i = 0; i < n; ++i) {
    out[i] = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  bool more = count_ > woken_ * kWorkerPop && waiters_ > woken_;
  if (more) ++woken_;
  // The decision is made under the lock but the wake is sent after it, so the next worker does not
  // wake just to block on mu_.
  lk.unlock();
  if (more) cv_.notify_one();
  return n;
}

void WorkQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- Peer ----

Peer::Peer(DeviceImpl& d, const Key& pk)
    : dev(d),
      public_key(pk),
      retransmit_timer(d.timers,
                       [this] {
                         if (!running || !dev.up) return;
                         // A fresh initiation sets the count to 0 and each retry adds one, so
                         // kMaxTimerHandshakes + 1 retries go out before this branch gives up.
                         // Waiting packets are then dropped, and the keys are left to zero_timer,
                         // whose earlier deadline stands if it is already running.
                         if (handshake_attempts.load() > kMaxTimerHandshakes) {
                           new_handshake_timer.Del();
                           DropStaged();
                           if (!zero_timer.IsPending()) zero_timer.ModAfter(kRejectAfterTime * 3);
                           return;
                         }
                         handshake_attempts.fetch_add(1);
                         if (auto ep = GetEndpoint()) ep->ClearSrc();
                         // Passing true keeps the attempt count; false would reset it and the
                         // retries would never run out.
                         SendHandshakeInitiation(true);
                       }),
      keepalive_timer(d.timers,
                      [this] {
                        if (!running || !dev.up) return;
                        SendKeepalive();
                        // OnDataReceived sets the flag when data arrives while this timer is
                        // already pending. Taking it with exchange gives that data one more
                        // keepalive period.
                        if (need_another_keepalive.exchange(false)) keepalive_timer.ModAfter(kKeepaliveTimeout);
                      }),
      new_handshake_timer(d.timers,
                          [this] {
                            // Fires when data went out and nothing authenticated came back in
                            // time, as OnAuthenticatedReceived cancels it. This starts a new
                            // series of attempts, hence false.
                            if (!running || !dev.up) return;
                            if (auto ep = GetEndpoint()) ep->ClearSrc();
                            SendHandshakeInitiation(false);
                          }),
      zero_timer(d.timers, [this] { ZeroKeys(); }),
      persistent_timer(d.timers, [this] {
        if (!running || !dev.up || persistent_keepalive.load() == 0) return;
        // The timer is not rearmed here: sending the keepalive, or the handshake started in its
        // place, goes through OnTraversal, which sets it again.
        SendKeepalive();
      }) {
  staged.reserve(kMaxStaged);
  // These four arrays are scratch space for the flush functions, which use them without a lock.
  // The flushing flag of each queue lets one thread at a time in.
  out_batch.resize(kMaxBatch);
  in_batch.resize(kMaxBatch);
  send_spans.resize(kMaxBatch);
  tun_spans.resize(kMaxBatch);
}

Peer::~Peer() {
  crypto::Wipe(hs.preshared_key);
  hs.Clear();
}

void Peer::Stop() {
  // Must come first. Timer callbacks and handshake paths test running, and ZeroKeys then takes
  // hs_mu, so a handshake already under way finishes before its keys are cleared and a later one
  // sees the flag.
  running = false;
  retransmit_timer.Stop();
  keepalive_timer.Stop();
  new_handshake_timer.Stop();
  zero_timer.Stop();
  persistent_timer.Stop();
  ZeroKeys();
  DropStaged();
}

// Clears the same state as Stop but leaves running as it is, so the peer can go on to a new
// handshake.
void Peer::Reset() {
  retransmit_timer.Del();
  keepalive_timer.Del();
  new_handshake_timer.Del();
  zero_timer.Del();
  persistent_timer.Del();
  ZeroKeys();
  DropStaged();
}

void Peer::DropStaged() {
  std::lock_guard lk(staged_mu);
  dev.ReleaseElements(staged.data(), staged.size());
  staged.clear();
}

// Copies staged packets out of their shared large buffers into their own elements. Used when
// packets must wait for a handshake, since a single waiting packet would otherwise keep a whole
// large buffer out of its pool. Packets that cannot be cut are dropped, and the rest close up in
// their old order.
void Peer::CutStaged() {
  std::lock_guard lk(staged_mu);
  size_t kept = 0;
  for (Element* e : staged) {
    if (dev.CutElement(e)) {
      staged[kept++] = e;
    } else {
      dev.ReleaseElement(e);
    }
  }
  staged.resize(kept);
}

void Peer::SetEndpoint(const platform::EndpointPtr& ep) {
  if (!ep) return;
  std::lock_guard lk(ep_mu);
  if (endpoint != ep) endpoint = ep;
}

void Peer::Roam(const platform::EndpointPtr& src) {
  if (!src) return;
  std::lock_guard lk(ep_mu);
  if (endpoint == src) return;
  // While held, replies through the relay (an endpoint without an address)
  // from a peer that has not followed yet would otherwise pull a direct
  // path chosen by this side back onto the relay.
  if (hold_direct.load(std::memory_order_relaxed) && endpoint && src->DstIP().empty() &&
      !endpoint->DstIP().empty()) {
    return;
  }
  endpoint = src;
}

// Returned by value under the lock, so callers can send without holding ep_mu.
platform::EndpointPtr Peer::GetEndpoint() {
  std::lock_guard lk(ep_mu);
  return endpoint;
}

base::Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> bufs) {
  platform::EndpointPtr ep = GetEndpoint();
  if (!ep) return kErrNoEndpoint;
  // At least 1, or the loop would not advance. With a batch size of 128, 300 buffers go out as
  // 128, 128 and 44.
  size_t batch = std::max<size_t>(1, dev.bind->BatchSize());
  for (size_t at = 0; at < bufs.size(); at += batch) {
    auto part = bufs.subspan(at, std::min(batch, bufs.size() - at));
    // The first failure abandons the remaining parts, and tx_bytes counts just the parts sent
    // before it.
    if (base::Error err = dev.bind->Send(part, ep)) return err;
    uint64_t n = 0;
    for (const auto& b : part) n += b.size();
    tx_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  return base::Error();
}

// Starts a handshake, at most once per kRekeyTimeout, so callers may ask as often as they like.
// The message is built under hs_mu; the timers and the send follow after it is released.
void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!running || !dev.up) return;
  if (!is_retry) handshake_attempts = 0;
  std::array<uint8_t, kInitiationSize> buf;
  {
    std::lock_guard lk(hs_mu);
    // Tested again under hs_mu: Stop clears running before it takes this lock, so a stopped peer
    // gets no new index entry, which would hold a reference to it.
    if (!running) return;
    int64_t now = dev.clock.MonoNanos();
    if (now - last_sent_handshake_ns < kRekeyTimeout.nanoseconds()) return;
    last_sent_handshake_ns = now;
    if (hs.local_index != 0) dev.RemoveIndex(hs.local_index);
    hs.local_index = 0;
    uint32_t index = dev.NewIndex(shared_from_this());
    Key eph = dev.NewEphemeral();
    base::Result<MessageInitiation> msg = [&] {
      std::shared_lock ilk(dev.identity_mu);
      return CreateInitiation(dev.identity, hs, eph, index, Tai64nOf(dev.clock.Wall()));
    }();
    crypto::Wipe(eph);
    if (!msg.ok()) {
      dev.RemoveIndex(index);
      hs.Clear();
      return;
    }
    msg->Marshal(buf);
    // The MACs cover the marshalled bytes, so they come after Marshal.
    cookie.AddMacs(buf, now);
  }
  OnTraversal();
  OnAuthenticatedSent();
  std::span<const uint8_t> one[1] = {buf};
  // The result is ignored on purpose of the next step: the retransmit timer is armed even if the
  // send fails or no endpoint is known yet.
  SendBuffers(one);
  OnHandshakeInitiated();
}

void Peer::SendKeepalive() {
  if (!running || !dev.up) return;
  {
    std::lock_guard lk(staged_mu);
    // Staged data does the job of a keepalive, so an empty packet is added only when nothing
    // waits. Its size 0 needs no padding, and it goes out as just a header and a tag.
    if (staged.empty()) {
      Element* e = dev.pool.Get();
      if (e == nullptr) return;
      e->size = 0;
      staged.push_back(e);
    }
  }
  SendStaged();
}

void Peer::StagePackets(Element* const* elems, size_t n) {
  std::lock_guard lk(staged_mu);
  for (size_t i = 0; i < n; ++i) {
    // At the limit the oldest packet makes way for the new one, so a peer waiting for its
    // handshake keeps the most recent kMaxStaged.
    if (staged.size() >= kMaxStaged) {
      dev.ReleaseElement(staged.front());
      staged.erase(staged.begin());
    }
    staged.push_back(elems[i]);
  }
}

// Gives the staged packets their counters and places in the outbound queue, then dispatches them
// for encryption. Without a usable keypair they stay staged and a handshake is started;
// ConfirmKeypair or the keepalive after a response calls this again.
void Peer::SendStaged() {
  if (!running || !dev.up) return;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(kp_mu);
    kp = current;
  }
  int64_t now = dev.clock.MonoNanos();
  bool usable = kp && kp->confirmed.load() && now - kp->created_ns < kRejectAfterTime.nanoseconds() &&
                kp->send_counter.load() < dev.reject_after_messages;
  if (!usable) {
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
      // Counters are taken and elements pushed under one hold of the queue lock, so the queue
      // order matches the counter order even when several threads send for this peer.
      std::lock_guard qlk(out_q.mu);
      for (Element* e : staged) {
        uint64_t c = kp->send_counter.fetch_add(1);
        // The packet that meets the limit is not counted in used, so it and those behind it stay
        // staged for the next keypair.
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
        // With the queue full the packet is dropped. It still counts as used, so the erase below
        // removes it, and its counter is skipped.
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
        // One hold at the end of the run is enough: the queue is emptied in order, so the earlier
        // elements' raw pointers are finished with by the time the last element is released.
        last->peer_ref = shared_from_this();
        last->keypair_ref = kp;
      }
    }
    staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(used));
  }
  // The locks must be released by now: Dispatch may encrypt on this thread and go on to
  // FlushOutbound, which takes out_q.mu itself.
  dev.Dispatch(work, nwork);
  if (exhausted) CutStaged();
  uint64_t sent = kp->send_counter.load();
  // Age makes only the initiator rekey, so the two sides do not both start at the same moment. The
  // message count applies to either side.
  if (exhausted || sent > dev.rekey_after_messages ||
      (kp->is_initiator && now - kp->created_ns > kRekeyAfterTime.nanoseconds())) {
    SendHandshakeInitiation(false);
  }
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard lk(hs_mu);
    if (hs.local_index != 0) dev.RemoveIndex(hs.local_index);
    hs.Clear();
    // Backdated by the timeout plus one second, so that the rate limit in SendHandshakeInitiation
    // does not hold up the next attempt.
    last_sent_handshake_ns = dev.clock.MonoNanos() - (kRekeyTimeout + base::Duration::Seconds(1)).nanoseconds();
  }
  std::lock_guard lk(kp_mu);
  // A send counter at the limit makes SendStaged treat the keypair as unusable. Receiving does not
  // look at it, so packets already on their way can still be opened.
  if (current) current->send_counter.store(dev.reject_after_messages);
  if (next) next->send_counter.store(dev.reject_after_messages);
}

void Peer::ZeroKeys() {
  // Its own index entries may hold the last references to this peer.
  std::shared_ptr<Peer> self = weak_from_this().lock();
  // The handshake lock first, as the handshake paths take it around
  // installing keypairs: a handshake cannot slip a keypair in between.
  std::lock_guard hlk(hs_mu);
  // The keypairs are moved out under kp_mu and removed from the index after it is released, so the
  // two locks are not nested here.
  std::shared_ptr<Keypair> dropped[3];
  {
    std::lock_guard lk(kp_mu);
    dropped[0] = std::move(current);
    dropped[1] = std::move(previous);
    dropped[2] = std::move(next);
    current.reset();
    previous.reset();
    next.reset();
  }
  for (auto& kp : dropped) {
    if (kp) dev.RemoveIndex(kp->local_index);
  }
  if (hs.local_index != 0) dev.RemoveIndex(hs.local_index);
  hs.Clear();
}

// Puts a new session in place; both handshake paths call it with hs_mu held. An initiator sends
// with it at once. A responder keeps it in next until a packet sealed with it shows that the other
// side has the keys.
void Peer::InstallKeypair(const SessionKeys& keys) {
  // One set of cipher contexts per worker and per inline slot, so threads working on the same
  // session do not share one.
  auto kp = std::make_shared<Keypair>(dev.workers + kInlineSlots);
  kp->send_key = keys.send;
  kp->receive_key = keys.receive;
  kp->created_ns = dev.clock.MonoNanos();
  kp->is_initiator = keys.is_initiator;
  kp->confirmed = keys.is_initiator;
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  // The index must lead to the keypair before it becomes current, because replies can arrive as
  // soon as the first packet is sent with it.
  dev.SetIndexKeypair(keys.local_index, shared_from_this(), kp);
  std::shared_ptr<Keypair> dropped[2];
  {
    std::lock_guard lk(kp_mu);
    if (keys.is_initiator) {
      // With current A, previous B and next C, a new D leaves D current and C previous, and drops
      // A and B. The other side may already be sending with C. Without C, A becomes previous and B
      // is dropped.
      if (next) {
        dropped[0] = std::move(previous);
        dropped[1] = std::move(current);
        previous = std::move(next);
        next.reset();
      } else {
        dropped[0] = std::move(previous);
        previous = std::move(current);
      }
      current = kp;
    } else {
      // An older unconfirmed keypair is replaced, while current stays in use for sending.
      dropped[0] = std::move(next);
      next = kp;
    }
  }
  for (auto& d : dropped) {
    if (d) dev.RemoveIndex(d->local_index);
  }
}

void Peer::ConfirmKeypair(Keypair* kp) {
  std::shared_ptr<Keypair> dropped;
  {
    std::lock_guard lk(kp_mu);
    // Does nothing if the keypair was already promoted or has been replaced by a newer one.
    if (next.get() != kp) return;
    dropped = std::move(previous);
    previous = std::move(current);
    current = std::move(next);
    next.reset();
    kp->confirmed = true;
  }
  if (dropped) dev.RemoveIndex(dropped->local_index);
  OnHandshakeComplete();
  // Packets staged while no session was usable can go out now.
  SendStaged();
}

void Peer::OnDataSent() {
  // A pending timer is left alone, so the deadline runs from the first unanswered data packet;
  // continued sending does not push it back.
  if (!new_handshake_timer.IsPending()) new_handshake_timer.ModAfter(kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::OnDataReceived() {
  if (!keepalive_timer.IsPending()) {
    keepalive_timer.ModAfter(kKeepaliveTimeout);
  } else {
    need_another_keepalive = true;
  }
}

void Peer::OnAuthenticatedSent() { keepalive_timer.Del(); }

void Peer::OnAuthenticatedReceived() { new_handshake_timer.Del(); }

void Peer::OnTraversal() {
  uint16_t n = persistent_keepalive.load();
  // Each packet in either direction starts the interval again, so persistent keepalives fill only
  // quiet periods.
  if (n > 0) persistent_timer.ModAfter(base::Duration::Seconds(n));
}

// The delay must not be shorter than kRekeyTimeout: an earlier retry would be turned away by the
// rate limit and return without arming this timer again.
void Peer::OnHandshakeInitiated() { retransmit_timer.ModAfter(kRekeyTimeout + Jitter()); }

void Peer::OnHandshakeComplete() {
  retransmit_timer.Del();
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
  last_handshake_unix_ns = dev.clock.Wall().UnixNano();
}

void Peer::OnSessionDerived() { zero_timer.ModAfter(kRejectAfterTime * 3); }

// ---- Device data path ----

void DeviceImpl::ReleaseElement(Element* e) { ReleaseElements(&e, 1); }

void DeviceImpl::UnrefLarge(LargeBuffer* b, size_t n) {
  // fetch_sub returns the count before the subtraction, so equality with n means it reached zero.
  // From 5 references, dropping 2 leaves 3; dropping 5 returns the buffer to its pool.
  if (b->refs.fetch_sub(n, std::memory_order_acq_rel) == n) b->owner->Put(b);
}

// Copies the element's packet out of its large buffer, behind the space for the transport header.
// The reference is given up whether or not this succeeds, directly or through refs. False means
// there is no packet to send; an element without a source is already complete.
bool DeviceImpl::CutElement(Element* e, LargeRefs* refs) {
  LargeBuffer* b = e->src;
  if (b == nullptr) return true;
  // Leaves space behind the packet for up to 16 bytes of padding and the tag, since sealing
  // happens in place.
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

void DeviceImpl::LargeRefs::Drop(LargeBuffer* b) {
  // Drops of one buffer in a row are only counted. Five for one buffer followed by one for another
  // cost a single subtraction of 5 at the switch. The caller must Flush at the end, or the last
  // run's references remain.
  if (b != last_) {
    Flush();
    last_ = b;
  }
  ++count_;
}

void DeviceImpl::LargeRefs::Flush() {
  if (last_ != nullptr) UnrefLarge(last_, count_);
  last_ = nullptr;
  count_ = 0;
}

// Strips the elements before they return to the pool, which expects them without a source, peer,
// keypair or endpoint. Resetting the references here is also what ends a run's hold on its peer
// and keypair.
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

namespace {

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
    // Each peer is listed once, so HandOn sends for it once however often the runs alternate.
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
    if (run_.size() == kMaxBatch) {
      Stage();
      peer->SendStaged();
    }
  }

  // Stages what was added and sends every touched peer's staged packets.
  void HandOn() {
    Stage();
    for (auto& p : touched_) p->SendStaged();
    touched_.clear();
    // The cached pointer must go with touched_, which kept its peer alive.
    last_ = nullptr;
  }

 private:
  void Stage() {
    // run_peer_ is dereferenced only while packets wait in run_, when touched_ still holds that
    // peer. Afterwards it is merely compared.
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

// Returns true when the loop should end. Otherwise it pauses briefly, so a persistent error does
// not spin, and logs the first ten errors in a row; the loops reset the count after a success.
bool DeviceImpl::LoopFailed(const base::Error& err, const base::Error& closed, const char* what, int& errors) {
  if (closing || err.Is(closed)) return true;
  if (errors++ < 10) Errorf(base::Sprintf("%s: %s", what, err.message()));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return false;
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
    if (!pool.Refill(elems.data(), batch)) break;
    for (size_t i = 0; i < batch; ++i) bufs[i] = std::span<uint8_t>(elems[i]->buf, kRoom);
    base::Result<int> r = tun->Read(bufs, sizes, kTransportHeaderSize);
    if (!r.ok()) {
      if (LoopFailed(r.error(), platform::kErrTunClosed, kTunReadFailed, errors)) break;
      continue;
    }
    errors = 0;
    // While the device is down packets are still read, to be discarded; their elements stay in
    // elems and are used again.
    if (!up) continue;
    int n = std::min<int>(*r, static_cast<int>(batch));
    for (int i = 0; i < n; ++i) {
      size_t size = static_cast<size_t>(sizes[i]);
      uint8_t* pkt = elems[i]->buf + kTransportHeaderSize;
      // 20 bytes is the smallest IPv4 header, and the check keeps the read of the destination at
      // offset 16 inside the packet.
      if (size < 20 || (pkt[0] >> 4) != 4) continue;  // IPv4 only
      Peer* peer = out.Route(LoadBe32(pkt + 16));
      if (peer == nullptr) continue;
      elems[i]->size = size;
      out.Add(peer, elems[i]);
      // Ownership has passed to the batch. The next Refill replaces just these empty slots.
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
    // Nothing was waiting, so the packets in hand go out now and the next read may block.
    if (r->packets == 0) {
      hand_on();
      continue;
    }
    if (!up) continue;
    // Keeps a hand-on within kMaxBatch. If that were 128, with 100 packets in hand and 40 more
    // just read, the 100 would go first.
    if (packets > 0 && packets + r->packets > kMaxBatch) hand_on();
    const uint8_t* pkt = b->data + r->ip_offset;
    if (r->len < r->ip_offset + 20 || (pkt[0] >> 4) != 4) continue;  // IPv4 only
    Peer* peer = out.Route(LoadBe32(pkt + 16));
    if (peer == nullptr) continue;
    b->len = r->len;
    // Set before any element points at the buffer: one reference for each packet to be cut from
    // it. From here the elements own it, and the loop fetches another.
    b->refs.store(r->packets, std::memory_order_relaxed);
    LargeBuffer* held = b;
    b = nullptr;
    // A lone packet is cut here at once: it would pin a whole buffer.
    bool defer = r->packets > 1;
    for (size_t i = 0; i < r->packets; ++i) {
      if (spare.empty() && !spare.Refill()) {
        // The pool was closed, so packets i onwards get no element and their references are given
        // back here. Failing at packet 4 of 10 returns 6.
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

namespace {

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

// Sorts one datagram. True means e is in its peer's inbound queue and the caller must dispatch it
// once the run has ended. False leaves e with the caller, also for handshake messages, whose bytes
// are copied to their own queue.
bool DeviceImpl::AcceptDatagram(InboundRun& run, Element* e, const uint8_t* p, size_t size, platform::EndpointPtr& ep,
                                int64_t now) {
  if (size < 4 || p[1] || p[2] || p[3]) return false;
  uint8_t type = p[0];
  if (type == kTypeTransport && size >= kTransportMinSize) {
    uint32_t index = LoadLe32(p + 4);
    if (!run.peer || index != run.index) {
      run.End();
      std::shared_lock lk(index_mu_);
      auto it = index_.find(index);
      // The run was ended just before, so a failed lookup leaves it empty and the next datagram is
      // looked up afresh.
      if (it == index_.end() || !it->second.keypair) return false;
      run.peer = it->second.peer;
      run.kp = it->second.keypair;
      run.index = index;
    }
    if (!run.peer->running || now - run.kp->created_ns >= kRejectAfterTime.nanoseconds()) return false;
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
    // The endpoint is attached only where the source changes. FlushInbound carries the last one
    // forward to the elements behind it.
    if (run.src == nullptr || ep.get() != run.src) {
      run.src = ep.get();
      e->endpoint = std::move(ep);
    }
    run.last = e;
    return true;
  }
  if ((type == kTypeInitiation && size == kInitiationSize) || (type == kTypeResponse && size == kResponseSize) ||
      (type == kTypeCookieReply && size == kCookieReplySize)) {
    // Frees the peer's queue before the limiter and the handshake queue are used. The run keeps
    // its peer, so a following data packet just takes the lock again.
    if (run.lk.owns_lock()) run.lk.unlock();
    if (!ep || !limiter_.Allow(SourceOf(*ep), now)) return false;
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
  int errors = 0;
  for (;;) {
    if (!pool.Refill(elems.data(), batch)) break;
    for (size_t i = 0; i < batch; ++i) bufs[i] = std::span<uint8_t>(elems[i]->buf, kElementCapacity);
    base::Result<int> r = fn(bufs, sizes, eps);
    if (!r.ok()) {
      if (LoopFailed(r.error(), platform::kErrNetClosed, kReceiveFailed, errors)) break;
      continue;
    }
    errors = 0;
    int n = std::min<int>(*r, static_cast<int>(batch));
    size_t nwork = 0;
    int64_t now = clock.MonoNanos();
    InboundRun run;
    for (int i = 0; i < n; ++i) {
      if (AcceptDatagram(run, elems[i], elems[i]->buf, static_cast<size_t>(sizes[i]), eps[i], now)) {
        work_batch[nwork++] = elems[i];
        elems[i] = nullptr;
      }
      eps[i].reset();
    }
    // Must precede Dispatch: decrypting on this thread ends in FlushInbound, which takes the same
    // queue lock, and the run's holds must be in place before a worker can release its elements.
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
      // Buffers that no element took last time are still here and are used again.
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
      // A buffer named by 3 datagrams starts at 4. Each accepted one moves a reference from this
      // loop's share to its element, so with 2 accepted the loop still holds 2.
      refs[i] = named[i] + 1;
      held[i]->refs.store(refs[i], std::memory_order_relaxed);
    }
    size_t nwork = 0, single = 0;
    int64_t now = clock.MonoNanos();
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
      if (spare.empty()) {
        // What is taken so far goes on its way first: waiting for elements
        // while holding them (or a queue's lock) could wait for ever.
        run.End();
        Dispatch(work_batch.data(), nwork);
        nwork = 0;
        if (!spare.Refill()) {
          open = false;
          for (; i < n; ++i) dgrams[i].ep.reset();
          break;
        }
      }
      Element* e = spare.Next();
      e->src = held[d.buf];
      e->src_offset = d.offset;
      if (AcceptDatagram(run, e, held[d.buf]->data + d.offset, d.len, d.ep, now)) {
        spare.Take();
        --refs[d.buf];
        work_batch[nwork++] = e;
      } else {
        // A refused element remains among the spares and must not keep pointing at a buffer it has
        // no reference to.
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
      // Doubles up to kRxLargeMax. One buffer with several datagrams brings it back to
      // kRxLargeMerged; a call that filled only some buffers, with one datagram each, changes
      // nothing.
      want = std::min(want * 2, kRxLargeMax);
    } else if (single < used) {
      want = kRxLargeMerged;
    }
  }
  for (LargeBuffer* b : held) {
    if (b != nullptr) rx_large_.Put(b);
  }
}

// Small batches are processed on the calling thread when it has its own crypto slot and nothing is
// queued, which saves waking a worker. The peers' ordered queues keep the packet order either way.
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

// Encrypts or decrypts the elements, publishes their results, then flushes every queue they belong
// to. w selects the cipher contexts, so two threads must not use the same w at once.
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
      // Padding stops at the MTU but never cuts the packet. At an MTU of 1420, 100 bytes become
      // 112, and 1415 become 1420, not 1424; a 1500-byte packet stays at 1500.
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
      // AcceptDatagram let through nothing shorter than kTransportMinSize; a keepalive ends up
      // with size 0.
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
  // The release store publishes the size and contents to the flushing thread's acquire load. The
  // elements must not be touched after it.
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

void DeviceImpl::FlushOutbound(Peer& peer) {
  std::unique_lock lk(peer.out_q.mu);
  // Leaving is enough: the results were stored before this lock was taken, and the flushing thread
  // looks at the queue again under the lock before it clears the flag.
  if (peer.out_q.flushing) return;
  peer.out_q.flushing = true;
  for (;;) {
    OrderedQueue& q = peer.out_q;
    size_t n = 0;
    while (q.count > 0 && n < kMaxBatch) {
      Element* e = q.ring[q.head];
      // Stops at the first unfinished element to keep the order. With done, done, pending, done,
      // two leave now, and the fourth waits for whoever finishes the third.
      if (e->state.load(std::memory_order_acquire) == ElemState::kPending) break;
      q.head = (q.head + 1) % q.ring.size();
      --q.count;
      peer.out_batch[n++] = e;
    }
    if (n == 0) {
      q.flushing = false;
      return;
    }
    // Released for the send, so new packets can be queued meanwhile. The flushing flag keeps other
    // threads out of the batch arrays.
    lk.unlock();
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
    lk.lock();
  }
}

void DeviceImpl::FlushInbound(Peer& peer) {
  std::unique_lock lk(peer.in_q.mu);
  if (peer.in_q.flushing) return;
  peer.in_q.flushing = true;
  for (;;) {
    OrderedQueue& q = peer.in_q;
    size_t n = 0;
    while (q.count > 0 && n < kMaxBatch) {
      Element* e = q.ring[q.head];
      if (e->state.load(std::memory_order_acquire) == ElemState::kPending) break;
      q.head = (q.head + 1) % q.ring.size();
      --q.count;
      peer.in_batch[n++] = e;
    }
    if (n == 0) {
      q.flushing = false;
      return;
    }
    lk.unlock();
    size_t nspans = 0;
    platform::EndpointPtr valid_src;  // where the last valid message came from
    bool data = false;
    Keypair* last_kp = nullptr;
    uint64_t rx = 0;
    bool checked = false, checked_ok = false;  // the allowed-IPs check of checked_src
    uint32_t checked_src = 0;
    for (size_t i = 0; i < n; ++i) {
      Element* e = peer.in_batch[i];
      // Taken even from an element that failed to decrypt, because later ones from the same source
      // carry no endpoint of their own. The peer's address changes only through valid_src, which
      // needs a valid packet.
      if (e->endpoint) peer.in_src = std::move(e->endpoint);
      if (e->state.load(std::memory_order_relaxed) != ElemState::kDone || !peer.running) continue;
      Keypair* kp = e->keypair;
      // Runs after decryption, so a forged packet cannot use up a counter. The single flushing
      // thread is what lets it run without a lock.
      if (!kp->replay.ValidateCounter(e->counter, kRejectAfterMessages)) continue;
      if (!kp->confirmed.load(std::memory_order_relaxed)) peer.ConfirmKeypair(kp);
      if (valid_src != peer.in_src) valid_src = peer.in_src;
      last_kp = kp;
      rx += e->wire_size;
      if (e->size == 0) continue;  // keepalive
      data = true;
      const uint8_t* pkt = e->buf + kTransportHeaderSize;
      if (e->size < 20 || (pkt[0] >> 4) != 4) continue;
      // The header's own length strips the padding: bytes 0x00 0x54 mean 84, so a plaintext padded
      // to 96 is written as 84.
      size_t total = size_t{pkt[2]} << 8 | pkt[3];
      if (total < 20 || total > e->size) continue;
      // Packets of a flow come in runs: one look-up (and its lock and
      // reference count) per source in a run, not per packet.
      uint32_t src = LoadBe32(pkt + 12);
      if (!checked || src != checked_src) {
        // The inner source address must route back to this very peer, or the packet is not passed
        // to the TUN device.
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
      // The initiator renews a session that is mostly receiving before it expires: with times of
      // 180, 10 and 5 seconds, once it is older than 165. The flag allows one such attempt until a
      // handshake completes.
      if (last_kp->is_initiator && !peer.sent_last_minute_handshake.load() &&
          clock.MonoNanos() - last_kp->created_ns >
              (kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout).nanoseconds()) {
        std::shared_ptr<Keypair> cur;
        {
          std::lock_guard klk(peer.kp_mu);
          cur = peer.current;
        }
        // A late packet on a replaced keypair is no reason for a new handshake.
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
    // Must follow the write, since tun_spans points into these elements' buffers.
    ReleaseElements(peer.in_batch.data(), n);
    lk.lock();
  }
}

// ---- Handshakes ----

bool DeviceImpl::UnderLoad() {
  // Called with hsq_mu_ held.
  int64_t now = clock.MonoNanos();
  // Each call that finds a long queue extends the loaded state to one second from now, so it does
  // not flicker as the queue drains.
  if (hsq_count_ >= under_load_threshold_) under_load_until_ns_ = now + base::Duration::Seconds(1).nanoseconds();
  return now < under_load_until_ns_;
}

void DeviceImpl::HandshakeLoop() {
  HandshakeItem item;
  for (;;) {
    bool under_load;
    {
      std::unique_lock lk(hsq_mu_);
      hsq_cv_.wait(lk, [&] { return hsq_count_ > 0 || hsq_closed_; });
      if (hsq_closed_) return;
      under_load = UnderLoad();
      HandshakeItem& front = hsq_[hsq_head_];
      item.data = front.data;
      item.size = front.size;
      // Copied out under the lock, because the slot can be filled again as soon as the head moves
      // on.
      item.endpoint = std::move(front.endpoint);
      hsq_head_ = (hsq_head_ + 1) % hsq_.size();
      --hsq_count_;
    }
    if (up) HandleHandshake(item, under_load);
    item.endpoint.reset();
  }
}

void DeviceImpl::HandleHandshake(HandshakeItem& item, bool under_load) {
  std::span<uint8_t> msg(item.data.data(), item.size);
  int64_t now = clock.MonoNanos();
  if (msg[0] == kTypeCookieReply) {
    auto reply = MessageCookieReply::Unmarshal(msg);
    if (!reply) return;
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lk(index_mu_);
      auto it = index_.find(reply->receiver);
      if (it == index_.end()) return;
      peer = it->second.peer;
    }
    std::lock_guard lk(peer->hs_mu);
    peer->cookie.ConsumeReply(*reply, now);
    return;
  }
  if (!item.endpoint) return;
  {
    std::lock_guard lk(checker_mu_);
    // A cheap check that comes before the public key operations, so malformed messages cost
    // little.
    if (!checker_.CheckMac1(msg)) return;
    // Under load, a sender without a valid second MAC gets a cookie reply in place of a handshake
    // and has to try again with it.
    if (under_load && !checker_.CheckMac2(msg, item.endpoint->DstToBytes(), now)) {
      uint32_t sender = LoadLe32(msg.data() + 4);
      MessageCookieReply reply = checker_.CreateReply(msg, sender, item.endpoint->DstToBytes(), now);
      std::array<uint8_t, kCookieReplySize> out;
      reply.Marshal(out);
      std::span<const uint8_t> one[1] = {out};
      bind->Send(one, item.endpoint);
      return;
    }
  }

  if (msg[0] == kTypeInitiation) {
    auto m = MessageInitiation::Unmarshal(msg);
    if (!m) return;
    std::optional<InitiationIntro> intro;
    {
      std::shared_lock lk(identity_mu);
      intro = OpenInitiationStatic(identity, *m);
    }
    if (!intro) return;
    std::shared_ptr<Peer> peer = PeerByKey(intro->remote_static);
    if (!peer || !peer->running) return;
    std::array<uint8_t, kResponseSize> out;
    {
      std::lock_guard lk(peer->hs_mu);
      // Stop clears the handshake under this lock after clearing running: a
      // stopped peer gets no new index entry, which would keep it alive past
      // its removal.
      if (!peer->running) return;
      // Read before the new initiation is consumed into hs, and removed only if that succeeds, so
      // a rejected message leaves the earlier handshake's index in place.
      uint32_t old_index = peer->hs.local_index;
      {
        std::shared_lock ilk(identity_mu);
        if (ConsumeInitiation(identity, peer->hs, *intro, *m, now)) return;
      }
      if (old_index != 0) RemoveIndex(old_index);
      uint32_t index = NewIndex(peer);
      Key eph = NewEphemeral();
      base::Result<MessageResponse> resp = CreateResponse(peer->hs, eph, index);
      crypto::Wipe(eph);
      if (!resp.ok()) {
        RemoveIndex(index);
        peer->hs.Clear();
        return;
      }
      resp->Marshal(out);
      peer->cookie.AddMacs(out, now);
      base::Result<SessionKeys> keys = DeriveSessionKeys(peer->hs);
      if (!keys.ok()) {
        RemoveIndex(index);
        return;
      }
      // Installed before the response is sent, so the other side's first data packet finds its
      // keypair.
      peer->InstallKeypair(*keys);
      crypto::Wipe(keys->send);
      crypto::Wipe(keys->receive);
    }
    peer->rx_bytes.fetch_add(kInitiationSize, std::memory_order_relaxed);
    peer->Roam(item.endpoint);
    peer->OnAuthenticatedReceived();
    peer->OnTraversal();
    std::span<const uint8_t> one[1] = {out};
    peer->OnAuthenticatedSent();
    peer->SendBuffers(one);
    peer->OnSessionDerived();
    return;
  }

  if (msg[0] == kTypeResponse) {
    auto m = MessageResponse::Unmarshal(msg);
    if (!m) return;
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lk(index_mu_);
      auto it = index_.find(m->receiver);
      // An index that already has a keypair belongs to a finished handshake, so a repeated
      // response is ignored.
      if (it == index_.end() || it->second.keypair) return;
      peer = it->second.peer;
    }
    if (!peer->running) return;
    {
      std::lock_guard lk(peer->hs_mu);
      if (!peer->running) return;
      {
        std::shared_lock ilk(identity_mu);
        if (ConsumeResponse(identity, peer->hs, *m)) return;
      }
      base::Result<SessionKeys> keys = DeriveSessionKeys(peer->hs);
      if (!keys.ok()) return;
      peer->InstallKeypair(*keys);
      crypto::Wipe(keys->send);
      crypto::Wipe(keys->receive);
    }
    peer->rx_bytes.fetch_add(kResponseSize, std::memory_order_relaxed);
    peer->Roam(item.endpoint);
    peer->OnTraversal();
    peer->OnAuthenticatedReceived();
    peer->OnHandshakeComplete();
    peer->OnSessionDerived();
    // The responder cannot send on the new keypair until it has received a packet with it. This
    // sends the staged data, or an empty packet if there is none.
    peer->SendKeepalive();
  }
}

}  // namespace cwent::wireguard
