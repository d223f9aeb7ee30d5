// A peer's own state: its timers and what they do, its endpoint and roaming,
// its staged packets, and its keypairs from installation to expiry.

#include <random>

#include "wireguard/device_impl.h"

namespace cwent::wireguard {

namespace {

// Yields a whole number of milliseconds from 0 to 333, the +1 making the upper bound reachable.
// The generator is thread_local, so timer callbacks on different threads need no lock, and each
// thread's sequence starts from its own random seed.
base::Duration Jitter() {
  thread_local std::minstd_rand rng([] {
    uint32_t seed;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof(seed)));
    return seed;
  }());
  return base::Duration::Milliseconds(static_cast<int64_t>(rng() % (kRekeyTimeoutJitterMax.milliseconds() + 1)));
}

}  // namespace

// ---- Peer ----

Peer::Peer(DeviceImpl& d, const Key& pk)
    : dev(d),
      public_key(pk),
      retransmit_timer(d.timers,
                       [this] {
                         if (!running || !dev.up) return;
                         // The limit is 90 / 5 = 18 and the test is strict: counting from zero,
                         // expiries that find 0 to 18 send again, and the one that finds 19 gives
                         // up and drops the waiting packets.
                         if (handshake_attempts.load() > kMaxTimerHandshakes) {
                           new_handshake_timer.Del();
                           DropStaged();
                           // An already running countdown is left alone, so giving up never
                           // postpones the wiping of keys.
                           if (!zero_timer.IsPending()) zero_timer.ModAfter(kRejectAfterTime * 3);
                           return;
                         }
                         handshake_attempts.fetch_add(1);
                         if (auto ep = GetEndpoint()) ep->ClearSrc();
                         SendHandshakeInitiation(true);
                       }),
      keepalive_timer(d.timers,
                      [this] {
                        if (!running || !dev.up) return;
                        SendKeepalive();
                        // exchange reads and clears the flag in one step, so a request made at the
                        // same moment is either honoured now or kept for the next expiry.
                        if (need_another_keepalive.exchange(false)) keepalive_timer.ModAfter(kKeepaliveTimeout);
                      }),
      new_handshake_timer(d.timers,
                          [this] {
                            if (!running || !dev.up) return;
                            if (auto ep = GetEndpoint()) ep->ClearSrc();
                            SendHandshakeInitiation(false);
                          }),
      zero_timer(d.timers, [this] { ZeroKeys(); }),
      persistent_timer(d.timers, [this] {
        if (!running || !dev.up || persistent_keepalive.load() == 0) return;
        SendKeepalive();
      }) {
  // The flushers' scratch is made on a queue's first flush: most of a large
  // network's peers never carry a packet.
}

Peer::~Peer() {
  // hs.Clear() leaves the preshared key in place, so it is wiped separately.
  crypto::Wipe(hs.preshared_key);
  hs.Clear();
}

void Peer::Stop() {
  // Cleared before the timers stop, so a callback that starts meanwhile returns early instead of
  // sending.
  running = false;
  retransmit_timer.Stop();
  keepalive_timer.Stop();
  new_handshake_timer.Stop();
  zero_timer.Stop();
  persistent_timer.Stop();
  ZeroKeys();
  DropStaged();
}

// Unlike Stop(), this leaves running set and only cancels the timers, so they can be armed again.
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
  SettleStagedLocked();
}

// The caller holds staged_mu. staged_counted is this peer's share of dev.staged_waiting; this only
// lowers it, so with 10 counted and 4 left, 6 go back.
void Peer::SettleStagedLocked() {
  if (staged_counted > staged.size()) {
    dev.staged_waiting.fetch_sub(staged_counted - staged.size());
    staged_counted = staged.size();
  }
}

void Peer::CutStaged() {
  std::lock_guard lk(staged_mu);
  size_t keep = std::min(staged.size(), kMaxStagedWaiting);
  if (keep > staged_counted) {
    size_t more = keep - staged_counted;
    // Reserves first and returns the excess after, so peers cutting at once cannot all claim the
    // same room. With 2 counted, 10 to keep, 97 waiting and a budget of 100, the total becomes
    // 105, 5 are returned and keep drops to 5.
    size_t total = dev.staged_waiting.fetch_add(more) + more;
    if (total > dev.staged_budget) {
      // Capped at what was just added: others may already exceed the budget, and this peer's
      // earlier share must stay intact.
      size_t over = std::min(more, total - dev.staged_budget);
      dev.staged_waiting.fetch_sub(over);
      keep -= over;
    }
  } else {
    dev.staged_waiting.fetch_sub(staged_counted - keep);
  }
  staged_counted = keep;
  // The oldest go, as they would have been first to leave.
  if (size_t drop = staged.size() - keep; drop > 0) {
    dev.element_drops.fetch_add(drop, std::memory_order_relaxed);
    dev.ReleaseElements(staged.data(), drop);
    staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // Compacts in place, keeping the order. Elements that cannot be cut are released, and the
  // settling below returns their share.
  size_t kept = 0;
  for (Element* e : staged) {
    if (dev.CutElement(e)) {
      staged[kept++] = e;
    } else {
      dev.ReleaseElement(e);
    }
  }
  staged.resize(kept);
  SettleStagedLocked();
}

void Peer::SetEndpoint(const platform::EndpointPtr& ep) {
  if (!ep) return;
  std::lock_guard lk(ep_mu);
  if (endpoint != ep) endpoint = ep;
}

// The first endpoint is accepted even while held, since the hold only protects one that has an
// address.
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

void Peer::ExpireCurrentKeypairs() {
  {
    std::lock_guard lk(hs_mu);
    if (hs.local_index != 0) dev.RemoveIndex(hs.local_index);
    hs.Clear();
    // Backdated by 6 s, one more than kRekeyTimeout, so the last handshake does not count as
    // recent.
    last_sent_handshake_ns = dev.clock.MonoNanos() - (kRekeyTimeout + base::Duration::Seconds(1)).nanoseconds();
  }
  std::lock_guard lk(kp_mu);
  // The keypairs stay in their slots and keep their indices; only their send counters are moved to
  // the limit.
  if (current) current->send_counter.store(dev.reject_after_messages);
  if (next) next->send_counter.store(dev.reject_after_messages);
}

void Peer::ZeroKeys() {
  // Its own index entries may hold the last references to this peer.
  std::shared_ptr<Peer> self = weak_from_this().lock();
  // The handshake lock first, as the handshake paths take it around
  // installing keypairs: a handshake cannot slip a keypair in between.
  std::lock_guard hlk(hs_mu);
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

void Peer::InstallKeypair(const SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>(dev.workers + kInlineSlots);
  kp->send_key = keys.send;
  kp->receive_key = keys.receive;
  kp->created_ns = dev.clock.BootNanos();
  kp->is_initiator = keys.is_initiator;
  kp->confirmed = keys.is_initiator;
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  // From here the keypair can be found by its index, so its fields are filled in first.
  dev.SetIndexKeypair(keys.local_index, shared_from_this(), kp);
  std::shared_ptr<Keypair> dropped[2];
  {
    std::lock_guard lk(kp_mu);
    // An initiator's keypair becomes current at once. With slots previous A, current B and next C,
    // installing D drops A and B and leaves C previous; without C, B becomes previous.
    if (keys.is_initiator) {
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
      // A responder's keypair waits in next until ConfirmKeypair, and current stays in use. A
      // newer one replaces an unconfirmed one.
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
    // Only the waiting keypair can be promoted, so a repeated or late call does nothing.
    if (next.get() != kp) return;
    dropped = std::move(previous);
    previous = std::move(current);
    current = std::move(next);
    next.reset();
    kp->confirmed = true;
  }
  if (dropped) dev.RemoveIndex(dropped->local_index);
  OnHandshakeComplete();
  SendStaged();
}

void Peer::OnDataSent() {
  // A pending timer is not pushed back, so the 15 to 15.333 s run from the first packet sent, not
  // the latest.
  if (!new_handshake_timer.IsPending()) new_handshake_timer.ModAfter(kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::OnHandshakeInitiated() { retransmit_timer.ModAfter(kRekeyTimeout + Jitter()); }

void Peer::OnHandshakeComplete() {
  retransmit_timer.Del();
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
  last_handshake_unix_ns = dev.clock.Wall().UnixNano();
}

// Every new session restarts the full 540 s countdown to ZeroKeys().
void Peer::OnSessionDerived() { zero_timer.ModAfter(kRejectAfterTime * 3); }

}  // namespace cwent::wireguard
