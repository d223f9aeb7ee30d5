/*
 * Keeps a registration with the relay alive and moves sealed datagrams between the overlay socket
 * and peers. One thread loops through registerOnce, which fetches a ticket, answers the relay's
 * challenge and installs a fresh key; two more send keepalives and watch the NAT mapping. Outgoing
 * data passes through sendData, which either holds the packet or seals it through sendSealed,
 * while incoming datagrams reach handle, which feeds challenges and probe replies to whoever waits
 * and returns peer data to the caller. All of this shares the keys, counters and flags under mu_,
 * and functions ending in Locked expect it held. Other methods ask for an early registration by
 * setting kick flags that run consumes.
 */
#include "overlaysock/relay_session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/netif.h"

namespace cwent::overlaysock {

const base::Error kErrRelayNotReady = base::Error::New("relay not ready");
const base::Error kErrRelayClientClosed = base::Error::New("relay client closed");

namespace {

using base::Duration;

constexpr Duration kChallengeWait = Duration::Seconds(5);
constexpr Duration kRetry = Duration::Seconds(2);
// Re-registrations asked only because peers are not covered come at most
// this often: thousands of peers a ticket leaves out, each asking again after
// its 30 s, would otherwise keep the session registering without a pause.
constexpr Duration kCoverageSpacing = Duration::Seconds(2);
constexpr Duration kKeepalive = Duration::Seconds(15);
constexpr Duration kCheckEvery = Duration::Seconds(5);
constexpr Duration kBindingTimeout = Duration::Seconds(1);
constexpr Duration kNotifyWait = Duration::Seconds(5);
constexpr Duration kHeldMaxAge = Duration::Seconds(3);
constexpr Duration kDefaultProbeTimeout = Duration::Seconds(3);
constexpr Duration kPollStep = Duration::Milliseconds(10);
constexpr Duration kResolveTimeout = Duration::Seconds(5);
// Together with the size limit this bounds the held payload at 32 * 2048 bytes, or 64 KiB for the
// session.
constexpr size_t kMaxHeld = 32;
constexpr size_t kMaxHeldSize = 2048;
// Sequence numbers at or above this are refused (2^64 - 2^13 - 1).
constexpr uint64_t kSeqLimit = ~uint64_t{0} - (uint64_t{1} << 13);

class systemClock : public RelayClock {
 public:
  base::Monotonic Now() const override { return base::Monotonic::Now(); }
  base::BootTime Boot() const override { return base::BootTime::Now(); }
  base::Time Wall() const override { return base::Now(); }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) const override {
    // WaitUntil passes a negative duration once its deadline is past. It becomes zero, and
    // wait_for still evaluates pred before giving up.
    if (d < Duration()) d = Duration();
    return cv.wait_for(lk, std::chrono::nanoseconds(d.nanoseconds()), pred);
  }
};

// The overlay socket as the session's socket. The session holds it weakly:
// the socket holds the session while attached.
class connSocket : public RelaySocket {
 public:
  explicit connSocket(const std::shared_ptr<Conn>& c) : c_(c) {}
  base::Error WriteTo(ByteView datagram, const stun::AddrPort& dst) override {
    // The strong reference lasts for this call only, so the socket cannot be freed midway. Once it
    // is gone, callers get the same error as for a closed socket.
    auto c = c_.lock();
    if (!c) return kErrSocketNotOpen;
    return c->WriteTo(datagram, dst);
  }
  base::Result<stun::AddrPort> Binding(const stun::AddrPort& reflector, Duration timeout) override {
    auto c = c_.lock();
    if (!c) return kErrSocketNotOpen;
    return c->Binding(reflector, timeout);
  }
  std::shared_ptr<RelaySession> SwapRelay(std::shared_ptr<RelaySession> session) override {
    auto c = c_.lock();
    // With the socket gone there is no earlier session to hand back, which attachRelay treats like
    // a first attach.
    return c ? c->SwapRelay(std::move(session)) : nullptr;
  }
  void DetachRelay(const RelaySession* session) override {
    if (auto c = c_.lock()) c->DetachRelay(session);
  }
  void mappingChanged() override {
    if (auto c = c_.lock()) c->mappingChanged();
  }
  void logf(const std::string& line) override {
    if (auto c = c_.lock()) c->logf()(line);
  }

 private:
  std::weak_ptr<Conn> c_;
};

}  // namespace

const RelayClock& SystemRelayClock() {
  // Never destroyed: a session thread may still read it while the process ends.
  static const systemClock* clock = new systemClock;
  return *clock;
}

Duration renewalWait(const relay::TicketState& ticket, base::BootTime now) {
  // A renewal time already past gives a negative wait; the 1 s floor keeps run from registering in
  // a tight loop. A renewal due 5 s ago yields 1 s, one due in 40 s yields 40 s.
  return std::max(ticket.renewAt().Since(now), Duration::Seconds(1));
}

RelayCore::RelayCore(std::shared_ptr<RelaySocket> sock, std::shared_ptr<relay::TicketIssuer> issuer, std::string node_id,
             std::string token, stun::AddrPort addr, const RelayClock& clock, Duration check_every)
    : sock_(std::move(sock)),
      issuer_(std::move(issuer)),
      nodeID_(std::move(node_id)),
      token_(std::move(token)),
      addr_(addr),
      clock_(clock),
      checkEvery_(check_every > Duration() ? check_every : kCheckEvery) {}

// Separate from the constructor because spawn calls shared_from_this, which works only once a
// shared_ptr owns the core.
void RelayCore::start() {
  spawn(&RelayCore::run);
  spawn(&RelayCore::keepalive);
  spawn(&RelayCore::monitor);
}

void RelayCore::spawn(void (RelayCore::*body)()) {
  {
    std::lock_guard lk(mu_);
    // Counted before the thread exists, so a body that returns at once cannot take live_ below
    // zero.
    ++live_;
  }
  std::thread([self = shared_from_this(), body]() mutable {
    ((*self).*body)();
    self->threadDone(std::move(self));
  }).detach();
}

void RelayCore::threadDone(std::shared_ptr<RelayCore> self) {
  {
    std::lock_guard lk(mu_);
    if (--live_ > 0) return;  // a thread still running holds the core
  }
  // Whoever else holds the core (the agent's handle, a device thread amid a
  // packet) lets go without freeing it; nothing gains a hold once it is
  // closed and detached.
  for (auto pause = std::chrono::milliseconds(1); self.use_count() > 1;
       pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    // A dropped shared_ptr signals nobody, so the count is polled: sleeps of 1, 2, 4 up to 32 ms,
    // then 50 ms each. Returning afterwards releases the last reference and frees the core on this
    // thread.
    std::this_thread::sleep_for(pause);
  }
}

void RelayCore::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set under mu_ so that no waiter can test its predicate and fall asleep between the change
    // and the notification. cv_ wakes probes and the challenge wait, bg_cv_ the long waits of the
    // three threads.
    closed_ = true;
    cv_.notify_all();
    bg_cv_.notify_all();
  }
  sock_->DetachRelay(this);
}

bool RelayCore::pollLocked(std::unique_lock<std::mutex>& lk, base::Monotonic deadline,
                           const std::function<bool()>& pred) {
  for (;;) {
    // Tested ahead of the deadline and closed_, so a condition that came true just as time ran out
    // still counts.
    if (pred()) return true;
    Duration left = deadline.Since(clock_.Now());
    if (closed_ || left <= Duration()) return false;
    // The last step is cut to the deadline: with 3 s left it waits 10 ms, with 4 ms left only 4
    // ms. The steps let a pred that depends on the time, such as awaitLocked, be tested again
    // without a notification.
    clock_.WaitUntil(lk, cv_, left < kPollStep ? deadline : clock_.Now().Add(kPollStep), [&] { return closed_ || pred(); });
  }
}

// ---- Coverage ----

void RelayCore::kickRunLocked(bool urgent) {
  kick_ = true;
  // Urgency sticks until run clears it, so a later coverage request cannot downgrade an urgent one
  // still pending.
  urgent_kick_ = urgent_kick_ || urgent;
  ++kicks_;
  bg_cv_.notify_all();
}

// Returns whether packets for the peer should wait. Await sets asked only when this call is to
// trigger a registration, so repeated calls for a waiting peer do not each kick and log.
bool RelayCore::awaitLocked(const std::string& peer, base::Monotonic now) {
  bool asked = false;
  bool wait = ticket_.Await(peer, now, &asked);
  if (asked) {
    kickRunLocked(false);
    logf(base::Sprintf("relay: ticket does not cover peer %s (it joined after our registration); re-registering",
                       base::SanitizeForLog(peer)));
  }
  return wait;
}

bool RelayCore::expiredLocked() {
  // True only for the call that notices the expiry. Later calls find ready_ already false and
  // return false, so one expiry causes one kick, and callers must test ready_ as well.
  if (!ready_ || clock_.Boot() < ticket_.expires()) return false;
  ready_ = false;
  renewingExpired_ = true;
  kickRunLocked();
  return true;
}

// ---- Registration ----

void RelayCore::run() {
  std::unique_lock lk(mu_);
  bool after_coverage = false;  // the registration below was asked for coverage only
  while (!closed_) {
    base::Monotonic started = clock_.Now();
    // Released because registerOnce takes mu_ itself and can block for seconds, while traffic goes
    // on under the current key.
    lk.unlock();
    base::Error err = registerOnce();
    Duration wait;
    if (err) {
      lk.lock();
      if (closed_) break;
      lk.unlock();
      logf("relay register: " + err.message());
      lk.lock();
      // A failed renewal does not end the session by itself: the old key stays in use until its
      // ticket expires.
      if (clock_.Boot() >= ticket_.expires()) ready_ = false;
      wait = kRetry;
    } else {
      flushHeld();
      lk.lock();
      wait = renewalWait(ticket_, clock_.Boot());
    }
    // After a failed renewal of an expired ticket, sendData stops holding packets on that ground
    // and callers see kErrRelayNotReady instead.
    renewingExpired_ = false;
    // A kick that came in during registerOnce is still set, so this returns at once and another
    // round follows. The flags are cleared below without releasing mu_ in between, so no request
    // is lost.
    clock_.WaitFor(lk, bg_cv_, wait, [this] { return closed_ || kick_; });
    // The first registration for coverage goes at once; one right after it
    // waits out the spacing.
    bool for_coverage = kick_ && !urgent_kick_;
    if (for_coverage && after_coverage) {
      // Spacing counts from the start of the last registration: started at 10.0 s and kicked for
      // coverage at 10.5 s, the next goes at 12.0 s, unless an urgent kick or a close cuts the
      // wait short.
      clock_.WaitUntil(lk, bg_cv_, started.Add(kCoverageSpacing), [this] { return closed_ || urgent_kick_; });
    }
    after_coverage = for_coverage && !urgent_kick_;
    kick_ = urgent_kick_ = false;
  }
}

// Key, counters and readiness change only after the challenge response has been written, so a
// failure at any earlier step leaves the current session as it was.
base::Error RelayCore::registerOnce() {
  uint64_t ask;
  {
    std::lock_guard lk(mu_);
    // Taken before the request goes out and given to Adopt with the ticket, so it marks when the
    // ticket was asked for, not when it arrived.
    ask = ticket_.NextAsk();
  }
  auto ticket = issuer_->RelayTicket(nodeID_, token_);
  {
    // A request that outlived the session touches nothing more.
    std::lock_guard lk(mu_);
    if (closed_) return base::Error::New("relay closed");
  }
  if (!ticket.ok()) return ticket.error();
  auto decoded = base::DecodeRawURL(ticket->session_key);
  // The size check also guards the copy below, which writes into an array of exactly kKeySize
  // bytes.
  if (!decoded.ok() || decoded->size() != relay::kKeySize) return base::Error::New("invalid relay session key");
  Key key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  auto reg = relay::RegisterPacket(ticket->ticket);
  if (!reg.ok()) return reg.error();

  {
    std::lock_guard lk(mu_);
    // Must be in place before the register packet is sent: handle drops a challenge that arrives
    // while none is awaited.
    regKey_ = key;
    awaitingChallenge_ = true;
    challenge_.reset();
  }
  // Clears the handshake state on every way out. Its destructor takes mu_, so each lock below must
  // be gone first: the lock at the end is declared later and thus destroyed earlier.
  struct ClearOnReturn {
    RelayCore* r;
    ~ClearOnReturn() {
      std::lock_guard lk(r->mu_);
      r->regKey_.reset();
      r->awaitingChallenge_ = false;
      r->challenge_.reset();
    }
  } clear{this};

  if (base::Error err = sock_->WriteTo(*reg, addr_)) return err;
  Bytes challenge;
  {
    std::unique_lock lk(mu_);
    clock_.WaitFor(lk, cv_, kChallengeWait, [this] { return closed_ || challenge_.has_value(); });
    if (closed_) return base::Error::New("relay closed");
    if (!challenge_) return base::Error::New("relay challenge timeout");
    challenge = *challenge_;
  }
  auto response = relay::SealChallengeResponse(key, challenge);
  if (!response.ok()) return response.error();

  // Held across the write and the key switch. No other thread can seal under the old key after the
  // response is out, and a packet sealed under the new key waits in handle until key_ is set.
  std::lock_guard lk(mu_);
  if (base::Error err = sock_->WriteTo(*response, addr_)) return err;
  if (key_) {
    // One previous key is kept, along with its replay filter, so packets already accepted under it
    // stay refused. The key before that is dropped.
    oldKey_ = key_;
    oldIn_ = in_;
  }
  key_ = key;
  // sendSealed increments first, so the first packet it seals under this key carries 2.
  seq_ = 1;
  in_.Reset();
  ready_ = true;
  ++regs_;
  ticket_.Adopt(*ticket, clock_.Wall(), clock_.Boot(), clock_.Now(), ask);
  // Wakes probes waiting for the first registration or for coverage, and reRegisterThenNotify,
  // which watches regs_.
  cv_.notify_all();
  return {};
}

// ---- Sending ----

base::Error RelayCore::sendSealed(const Build& build) {
  // Held through the write, so datagrams reach the socket in sequence order and each number goes
  // with the key it was counted for.
  std::lock_guard lk(mu_);
  if (expiredLocked() || !ready_ || !key_) return kErrRelayNotReady;
  // A number is used up even if building or writing fails, so none repeats under the same key.
  ++seq_;
  auto datagram = build(seq_, *key_);
  if (!datagram.ok()) return datagram.error();
  return sock_->WriteTo(*datagram, addr_);
}

void RelayCore::keepalive() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Only a close ends the thread: kicks also notify bg_cv_, but the predicate ignores them and
    // the 15 s wait goes on.
    if (clock_.WaitFor(lk, bg_cv_, kKeepalive, [this] { return closed_; })) return;
    lk.unlock();
    (void)sendSealed([](uint64_t seq, ByteView key) { return relay::SealKeepalive(seq, key); });
    lk.lock();
  }
}

base::Error RelayCore::sendData(const std::string& peer_id, ByteView data) {
  {
    std::lock_guard lk(mu_);
    base::Monotonic now = clock_.Now();
    // Larger packets are not held: they go straight to sendSealed, and the caller gets its error
    // if the session is not ready.
    bool small = data.size() <= kMaxHeldSize;
    (void)expiredLocked();
    bool hold = awaitLocked(peer_id, now) && small;
    // Covers the time before the first registration and the renewal of an expired ticket. The
    // expiry check above sets renewingExpired_, so the very packet that discovers the expiry is
    // held too.
    if (!hold && !ready_ && (regs_ == 0 || renewingExpired_) && small) {
      if (held_.size() >= kMaxHeld) held_.pop_front();
      hold = true;
    }
    if (hold) {
      // The caller is told the send succeeded, though the packet may still be dropped, oldest
      // first when the queue is full or for its age in flushHeld.
      held_.push_back(heldPacket{peer_id, Bytes(data.begin(), data.end()), now});
      while (held_.size() > kMaxHeld) held_.pop_front();
      return {};
    }
  }
  return sendSealed([&](uint64_t seq, ByteView key) { return relay::SealToRelay(seq, key, peer_id, data); });
}

void RelayCore::flushHeld() {
  std::vector<heldPacket> out;
  base::Monotonic now;
  {
    std::lock_guard lk(mu_);
    now = clock_.Now();
    std::deque<heldPacket> keep;
    for (auto& h : held_) {
      // Peers still not covered keep their packets, in order and with their original time. This
      // call may kick again, which run sees as soon as it waits.
      if (awaitLocked(h.peerID, now)) {
        keep.push_back(std::move(h));
      } else {
        out.push_back(std::move(h));
      }
    }
    held_.swap(keep);
  }
  // Sent after mu_ is released, since sendSealed locks it for each packet.
  for (const auto& h : out) {
    // Age is judged only here: a packet held for exactly 3 s is still sent, one held for 3.5 s is
    // dropped.
    if (now.Since(h.at) > kHeldMaxAge) continue;
    (void)sendSealed([&](uint64_t seq, ByteView key) { return relay::SealToRelay(seq, key, h.peerID, h.data); });
  }
}

// ---- Receiving ----

std::optional<RelaySession::Unwrapped> RelayCore::handle(ByteView datagram) {
  switch (relay::PacketType(datagram)) {
    case relay::kTypeChallenge: {
      std::lock_guard lk(mu_);
      if (!awaitingChallenge_ || !regKey_) return std::nullopt;
      auto opened = relay::OpenChallenge(datagram, *regKey_);
      // The first challenge that opens wins; duplicates are ignored until registerOnce resets the
      // state.
      if (opened.ok() && !challenge_) {
        challenge_ = std::move(*opened);
        cv_.notify_all();
      }
      return std::nullopt;
    }
    case relay::kTypeFromRelay: {
      std::lock_guard lk(mu_);
      if (key_) {
        if (auto in = relay::OpenFromRelay(datagram, *key_); in.ok()) {
          // Checked only after the datagram opened, so one that does not open cannot mark a number
          // as seen. A replay under the current key ends here without trying the old one.
          if (!in_.ValidateCounter(in->seq, kSeqLimit)) return std::nullopt;
          return Unwrapped{std::move(in->peer_id), std::move(in->data)};
        }
      }
      // Packets the relay sealed before a key change can arrive after it; they are checked against
      // the old key's own filter.
      if (oldKey_) {
        if (auto in = relay::OpenFromRelay(datagram, *oldKey_); in.ok() && oldIn_.ValidateCounter(in->seq, kSeqLimit)) {
          return Unwrapped{std::move(in->peer_id), std::move(in->data)};
        }
      }
      return std::nullopt;
    }
    case relay::kTypeProbeReply: {
      std::lock_guard lk(mu_);
      std::optional<relay::ProbeReply> reply;
      if (key_) {
        if (auto r = relay::OpenProbeReply(datagram, *key_); r.ok() && in_.ValidateCounter(r->seq, kSeqLimit)) {
          reply = std::move(*r);
        }
      }
      if (!reply && oldKey_) {
        if (auto r = relay::OpenProbeReply(datagram, *oldKey_); r.ok() && oldIn_.ValidateCounter(r->seq, kSeqLimit)) {
          reply = std::move(*r);
        }
      }
      if (!reply) return std::nullopt;
      auto it = probes_.find(std::string(reply->probe_id.begin(), reply->probe_id.end()));
      // Tests whether an answer is recorded, not its value, so a first answer of false also stands
      // against duplicates. A reply that comes after Probe has returned finds no entry.
      if (it != probes_.end() && !it->second) {
        it->second = reply->available;
        cv_.notify_all();
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// ---- For the agent ----

base::Result<std::string> RelayCore::EnsureProxy(const std::string& peer_id) {
  {
    std::lock_guard lk(mu_);
    (void)awaitLocked(peer_id, clock_.Now());
  }
  return "relay:" + peer_id;
}

RelayProbeResult RelayCore::Probe(const std::string& peer_id, Duration timeout) {
  if (peer_id.empty()) return {false, {}, base::Error::New("peer id is required")};
  std::array<uint8_t, 16> raw;
  crypto::NonceBytes(raw);
  const std::string id = base::HexLower(raw);
  if (timeout <= Duration()) timeout = kDefaultProbeTimeout;
  // One deadline covers all three waits: if the first registration takes 2 s of a 3 s timeout, 1 s
  // is left for coverage and the answer.
  const base::Monotonic deadline = clock_.Now().Add(timeout);

  std::unique_lock lk(mu_);
  if (!pollLocked(lk, deadline, [this] { return regs_ > 0; })) {
    return {false, {}, base::Error::New("relay client not ready: first registration still pending")};
  }
  if (!pollLocked(lk, deadline, [&] { return !awaitLocked(peer_id, clock_.Now()); })) {
    return {false, {}, base::Error::New("relay ticket does not cover the peer yet; re-registering")};
  }
  // Entered before sending, since the reply may be handled before sendSealed returns.
  probes_.emplace(id, std::nullopt);
  struct Unregister {
    RelayCore* r;
    const std::string& id;
    ~Unregister() { r->probes_.erase(id); }  // runs with mu held
  } unregister{this, id};
  base::Monotonic sent = clock_.Now();
  lk.unlock();
  base::Error err = sendSealed(
      [&](uint64_t seq, ByteView key) { return relay::SealProbe(seq, key, peer_id, crypto::AsBytes(id)); });
  // Must come before any return: Unregister erases from probes_ without locking, and being
  // declared after lk it is destroyed while lk still holds mu_.
  lk.lock();
  if (err) return {false, {}, base::Errorf("relay client not ready: %w", err)};

  clock_.WaitUntil(lk, cv_, deadline, [&] { return closed_ || probes_[id].has_value(); });
  Duration rtt = clock_.Now().Since(sent);
  if (closed_) return {false, rtt, kErrRelayClientClosed};
  // An answer of false is a result with an empty error; only a missing answer falls through to the
  // timeout.
  if (std::optional<bool> got = probes_[id]) return {*got, rtt, {}};
  kickRunLocked();
  logf(base::Sprintf("relay: probe of peer %s timed out; re-registering (re-registration %d)",
                     base::SanitizeForLog(peer_id), kicks_));
  return {false, rtt, base::Error::New("relay probe timeout; re-registering")};
}

// ---- The mapping monitor ----

void RelayCore::monitor() {
  std::optional<stun::AddrPort> last;
  std::unique_lock lk(mu_);
  for (;;) {
    if (clock_.WaitFor(lk, bg_cv_, checkEvery_, [this] { return closed_; })) return;
    // Binding may block for its timeout, and packets in both directions need mu_ meanwhile.
    lk.unlock();
    auto got = sock_->Binding(addr_, kBindingTimeout);
    if (got.ok()) {
      // The first answer only sets the baseline. Failed requests leave it alone, so A, timeout, A
      // changes nothing, while A, timeout, B counts as a change.
      if (!last) {
        last = *got;
      } else if (*got != *last) {
        logf(base::Sprintf("relay: NAT mapping changed %s -> %s; re-registering", last->String(), got->String()));
        reRegisterThenNotify();
        last = *got;
      }
    }
    lk.lock();
  }
}

void RelayCore::reRegisterThenNotify() {
  // Connections from before the change lead nowhere, the one a request is
  // waiting on included.
  if (auto* resetter = dynamic_cast<relay::ConnectionResetter*>(issuer_.get())) {
    resetter->ResetConnections();
  } else if (auto* closer = dynamic_cast<relay::IdleCloser*>(issuer_.get())) {
    closer->CloseIdleConnections();
  }
  {
    std::unique_lock lk(mu_);
    // Read under the same lock as the kick, so a registration that completes right afterwards is
    // still noticed.
    uint64_t before = regs_;
    kickRunLocked();
    // The result is not tested: after 5 s without a registration the hook runs anyway, and only a
    // close suppresses it.
    clock_.WaitFor(lk, cv_, kNotifyWait, [&] { return closed_ || regs_ > before; });
    if (closed_) return;
  }
  // Called with mu_ released, so a hook that calls back into the session does not deadlock.
  sock_->mappingChanged();
}

// ---- Attaching ----

base::Result<std::shared_ptr<Relay>> attachRelay(std::shared_ptr<RelaySocket> sock,
                                                 std::shared_ptr<relay::TicketIssuer> issuer,
                                                 const std::string& node_id, const std::string& token,
                                                 const model::RelayInfo& info, RelayOptions options) {
  // The protocol and address checks come before the swap, so when either fails the session already
  // attached keeps running.
  if (info.protocol != "udp-v1") return base::Errorf("unsupported relay protocol %s", info.protocol);
  auto addr = stun::ResolveUDP4(info.endpoint, kResolveTimeout);
  if (!addr.ok()) return addr.error();
  // The core stores a reference, so a clock passed in must outlive the session's threads, which
  // may run on for a while after Close.
  const RelayClock& clock = options.clock ? *options.clock : SystemRelayClock();
  auto core = std::make_shared<RelayCore>(sock, std::move(issuer), node_id, token, *addr, clock, options.check_every);
  std::shared_ptr<RelaySession> before = sock->SwapRelay(core);
  // The new core is already attached when the old one closes; Close passes its own pointer to
  // DetachRelay to say which session is leaving. With no earlier session the cast yields null.
  if (auto* prev = dynamic_cast<RelayCore*>(before.get())) prev->Close();
  // Started only after the swap, because the relay's challenge reaches the core through the socket
  // and would be lost if registration began before it was attached.
  core->start();
  // The Relay closes the core when destroyed, so a caller that drops this result ends the session.
  return std::make_shared<Relay>(std::move(core));
}

base::Result<std::shared_ptr<Relay>> AttachRelay(const std::shared_ptr<Conn>& c,
                                                 std::shared_ptr<relay::TicketIssuer> issuer,
                                                 const std::string& node_id, const std::string& token,
                                                 const model::RelayInfo& info, RelayOptions options) {
  return attachRelay(std::make_shared<connSocket>(c), std::move(issuer), node_id, token, info, options);
}

}  // namespace cwent::overlaysock
