// Disco on the overlay socket: keys and accepted peers, pings and pongs,
// bindings, call-me-maybe with the punching it starts, handshake requests,
// and punch probes. Nothing here logs; the lock is never held across I/O,
// sealing, opening or a hook.

#include <algorithm>
#include <cmath>
#include <optional>

#include "overlaysock/overlaysock.h"

namespace cwent::overlaysock {
namespace {

// The comparison in DiscoCapable is strict, so a peer last heard from exactly 120 s ago no longer
// counts as capable.
constexpr base::Duration kDiscoFresh = base::Duration::Seconds(120);
// Applied per sender, and separately to call-me-maybe and to handshake requests, so one kind does
// not use up the other's second.
constexpr base::Duration kPerPeerGap = base::Duration::Seconds(1);
constexpr int kBurstRounds = 5;
constexpr base::Duration kBurstInterval = base::Duration::Milliseconds(200);
constexpr double kTokensPerSecond = 1000;
constexpr double kMaxTokens = 1000;
// One token per ping: a target gets one in each of the kBurstRounds rounds, so this must follow
// that constant. A full bucket of 1000 pays for 200 targets, and each second refills as many.
constexpr size_t kTokensPerTarget = 5;

// A one-place queue: the first answer wins.
template <class T>
class Slot {
 public:
  void Put(T v, base::Monotonic at) {
    std::lock_guard lk(mu_);
    if (v_) return;
    v_ = std::move(v);
    at_ = at;
    cv_.notify_all();
  }
  // The answer and when it came, or none after timeout.
  std::optional<std::pair<T, base::Monotonic>> Wait(base::Duration timeout) {
    std::unique_lock lk(mu_);
    // The predicate is checked before sleeping, so an answer put before Wait is returned at once.
    // A negative timeout is raised to zero and only looks.
    if (!cv_.wait_for(lk, std::chrono::nanoseconds(std::max<int64_t>(0, timeout.nanoseconds())),
                      [&] { return v_.has_value(); })) {
      return std::nullopt;
    }
    return std::make_pair(*v_, at_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
  base::Monotonic at_;
};

// True for addresses no punch may be sent to. Loopback is not among them, since punchTargets
// decides that by its own flag.
bool IsUnusable(const stun::IPAddr& ip) {
  if (!ip.IsValid()) return true;
  auto b = ip.As16();
  if (ip.Is4()) {
    uint8_t a0 = b[12], a1 = b[13];
    bool unspecified = a0 == 0 && a1 == 0 && b[14] == 0 && b[15] == 0;
    bool broadcast = a0 == 255 && a1 == 255 && b[14] == 255 && b[15] == 255;
    bool multicast = a0 >= 224 && a0 <= 239;
    bool link_local = a0 == 169 && a1 == 254;
    return unspecified || broadcast || multicast || link_local;
  }
  bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  bool multicast = b[0] == 0xff;
  // The mask keeps the top two bits of the second byte, so this is fe80::/10: fe80 to febf match,
  // fec0 does not.
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return unspecified || multicast || link_local;
}

}  // namespace

// Keeps the order of the candidates, which matters because the caller cuts the list from the end
// when the allowance is short.
std::vector<stun::AddrPort> punchTargets(const std::vector<stun::AddrPort>& candidates, bool loopback_allowed) {
  std::vector<stun::AddrPort> out;
  for (const auto& c : candidates) {
    // Unmapped first, so that an IPv4 address and its IPv4-mapped form are judged by the same
    // rules and count as duplicates.
    stun::AddrPort ap = c.Unmap();
    if (ap.port == 0 || IsUnusable(ap.ip)) continue;
    if (ap.ip.IsLoopback() && !loopback_allowed) continue;
    if (std::find(out.begin(), out.end(), ap) != out.end()) continue;
    out.push_back(ap);
  }
  return out;
}

// Grants up to wanted targets and charges for those granted alone. It has no lock of its own;
// onCallMeMaybe calls it under mu_. From a full bucket, 250 wanted gives 200 and leaves 0 tokens;
// 50 ms later 50 tokens are back, enough for 10 targets.
size_t PunchAllowance::Take(base::Monotonic now, size_t wanted) {
  if (!last_) {
    tokens_ = kMaxTokens;  // the first use finds the bucket full
  } else if (now > *last_) {
    tokens_ = std::min(kMaxTokens, tokens_ + kTokensPerSecond * now.Since(*last_).SecondsF());
  }
  last_ = now;
  // Whole targets only, and the remainder stays in the bucket: 14.9 tokens floor to 14, pay for 2
  // targets and leave 4.9.
  size_t affordable = static_cast<size_t>(std::floor(tokens_)) / kTokensPerTarget;
  size_t allowed = std::min(wanted, affordable);
  tokens_ -= static_cast<double>(kTokensPerTarget * allowed);
  return allowed;
}

// The keys are derived before the lock is taken, and a key that is refused leaves the earlier ones
// in place. Operations that already copied the old shared pointer finish with the old keys.
base::Error Conn::SetPrivateKey(std::span<const uint8_t> raw) {
  auto keys = disco::NewKeys(raw);
  if (!keys.ok()) return keys.error();
  std::lock_guard lk(mu_);
  keys_ = *keys;
  return {};
}

// Replaces the whole set, so a peer added by TrustPeer is dropped too unless it is listed here.
void Conn::SetPeers(const std::vector<PublicKey>& keys) {
  std::set<PublicKey> next(keys.begin(), keys.end());
  std::lock_guard lk(mu_);
  allowed_ = std::move(next);
  // Peers that left stop costing memory.
  for (auto* m : {&lastDisco_, &lastPunch_, &lastHSReq_}) {
    std::erase_if(*m, [&](const auto& kv) { return !allowed_.contains(kv.first); });
  }
}

void Conn::TrustPeer(const PublicKey& key) {
  std::lock_guard lk(mu_);
  allowed_.insert(key);
}

void Conn::SetHandshakeRequestHook(std::function<void(const PublicKey&)> hook) {
  std::lock_guard lk(mu_);
  hsHook_ = std::move(hook);
}

bool Conn::DiscoCapable(const PublicKey& peer) {
  base::Monotonic t = now();
  std::lock_guard lk(mu_);
  auto it = lastDisco_.find(peer);
  return it != lastDisco_.end() && t.Since(it->second) < kDiscoFresh;
}

// A non-empty via names the relay path and dst is then ignored; an empty one sends straight to dst
// over the socket.
base::Error Conn::sendDisco(ByteView dgram, const stun::AddrPort& dst, const std::string& via) {
  if (!via.empty()) {
    auto relay = currentRelay();
    if (!relay) return kErrNoRelaySession;
    return relay->sendData(via, dgram);
  }
  return WriteTo(dgram, dst);
}

// Handles one received datagram, dropping it silently at the first check that fails. Membership is
// tested before opening, so a sender that is not accepted costs no decryption.
void Conn::handleDisco(ByteView dgram, const stun::AddrPort& src, const std::string& via) {
  std::optional<PublicKey> sender = disco::Sender(dgram);
  if (!sender) return;
  std::shared_ptr<disco::Keys> keys;
  {
    std::lock_guard lk(mu_);
    if (!allowed_.contains(*sender)) return;
    keys = keys_;
  }
  if (!keys) return;
  auto m = keys->Open(dgram, wall_->Now(), *sender);
  if (!m.ok()) return;
  {
    // Recorded only once the message has opened under the sender's key. Any type counts, even a
    // pong that matches no pending ping.
    std::lock_guard lk(mu_);
    lastDisco_[*sender] = now();
  }
  switch (m->Type) {
    case disco::kTypePing: {
      disco::Message pong;
      pong.Type = disco::kTypePong;
      pong.TxID = m->TxID;
      // Through a relay there is no source address of the peer to report, so the field stays
      // empty. The pong goes back the way the ping came.
      pong.Observed = via.empty() ? src : stun::AddrPort{};
      auto sealed = keys->Seal(*sender, pong);
      if (sealed.ok()) (void)sendDisco(*sealed, src, via);
      break;
    }
    case disco::kTypePong: {
      std::function<void(disco::Message, base::Monotonic)> reply;
      {
        std::lock_guard lk(mu_);
        auto it = pings_.find(m->TxID);
        if (it == pings_.end()) return;
        const pendingPing& p = it->second;
        // The pong must come from the pinged peer by the same path, and for a direct ping from the
        // very address pinged. On a mismatch the entry stays, so the right pong can still be
        // taken.
        if (p.peer != *sender || p.via != via || (via.empty() && p.dst != src)) return;
        reply = std::move(it->second.reply);
        pings_.erase(it);
      }
      // Called with mu_ released, because replies take locks of their own. The entry was erased
      // first, so a repeated pong finds nothing and a reply runs at most once. The time comes from
      // the clock the senders used for their start.
      reply(std::move(*m), base::Monotonic::Now());
      break;
    }
    case disco::kTypeCallMeMaybe:
      onCallMeMaybe(*sender, m->Candidates);
      break;
    case disco::kTypeHandshakeRequest:
      onHandshakeRequest(*sender);
      break;
    default:
      break;
  }
}

// Blocks the calling thread until the matching pong, a send error or the timeout. The pong arrives
// through handleDisco, so another thread has to be receiving meanwhile.
base::Result<PingReply> Conn::Ping(const PublicKey& peer, const stun::AddrPort& dst, const std::string& via,
                                   base::Duration timeout) {
  auto keys = currentKeys();
  if (!keys) return kErrNoPrivateKey;
  disco::Message ping = newPing();
  stun::AddrPort target = dst.Unmap();
  auto sealed = keys->Seal(peer, ping);
  if (!sealed.ok()) return sealed.error();
  // Shared with the reply: handleDisco may have moved the reply out just before the timeout and
  // call it after Ping has returned.
  auto slot = std::make_shared<Slot<disco::Message>>();
  {
    // Registered before sending, since a fast pong could otherwise arrive before its entry exists
    // and be dropped.
    std::lock_guard lk(mu_);
    pings_[ping.TxID] = pendingPing{peer, via.empty() ? target : stun::AddrPort{}, via, ping.Sent,
                                    [slot](disco::Message m, base::Monotonic at) { slot->Put(std::move(m), at); }};
  }
  // Removes the entry on every way out, including a failed send. If the pong already took it, the
  // erase does nothing.
  struct Unregister {
    Conn* c;
    disco::TxID id;
    ~Unregister() {
      std::lock_guard lk(c->mu_);
      c->pings_.erase(id);
    }
  } unregister{this, ping.TxID};
  // Taken after sealing and registering, so the round trip measured does not include them.
  base::Monotonic start = base::Monotonic::Now();
  if (base::Error err = sendDisco(*sealed, target, via)) return err;
  auto got = slot->Wait(timeout);
  if (!got) return kErrPingTimeout;
  return PingReply{got->second.Since(start), std::move(got->first)};
}

base::Result<stun::AddrPort> Conn::Binding(const stun::AddrPort& reflector, base::Duration timeout) {
  // handleBinding compares the source of the answer with this address, so it is stored in the
  // unmapped form.
  stun::AddrPort target = reflector.Unmap();
  relay::BindingRequest req = relay::NewBindingRequest();
  auto slot = std::make_shared<Slot<stun::AddrPort>>();
  {
    std::lock_guard lk(mu_);
    bindings_[req.tx_id] =
        pendingBinding{target, [slot](stun::AddrPort ap) { slot->Put(ap, base::Monotonic::Now()); }};
  }
  struct Unregister {
    Conn* c;
    relay::BindingTxID id;
    ~Unregister() {
      std::lock_guard lk(c->mu_);
      c->bindings_.erase(id);
    }
  } unregister{this, req.tx_id};
  if (base::Error err = WriteTo(req.datagram, target)) return err;
  auto got = slot->Wait(timeout);
  if (!got) return kErrBindingTimeout;
  return got->first;
}

void Conn::handleBinding(ByteView dgram, const stun::AddrPort& src) {
  auto resp = relay::ParseBindingResponse(dgram);
  if (!resp.ok()) return;
  std::function<void(stun::AddrPort)> reply;
  {
    std::lock_guard lk(mu_);
    auto it = bindings_.find(resp->tx_id);
    // An answer from another address than the one asked is ignored, and the request keeps waiting
    // for the real one.
    if (it == bindings_.end() || it->second.reflector != src) return;
    reply = std::move(it->second.reply);
    bindings_.erase(it);
  }
  reply(resp->addr.Unmap());
}

std::shared_ptr<disco::Keys> Conn::currentKeys() {
  std::lock_guard lk(mu_);
  return keys_;
}

base::Error Conn::sealThroughRelay(const PublicKey& peer, const std::string& via, const disco::Message& m) {
  auto keys = currentKeys();
  if (!keys) return kErrNoPrivateKey;
  auto sealed = keys->Seal(peer, m);
  if (!sealed.ok()) return sealed.error();
  // Only ever through the relay: with no via the empty address fails.
  return sendDisco(*sealed, stun::AddrPort{}, via);
}

base::Error Conn::CallMeMaybe(const PublicKey& peer, const std::string& via,
                              const std::vector<stun::AddrPort>& candidates) {
  disco::Message m;
  m.Type = disco::kTypeCallMeMaybe;
  m.TxID = disco::NewTxID();
  // Candidates beyond the limit are cut from the end, so callers should list the best ones first.
  size_t n = std::min(candidates.size(), disco::kMaxCandidates);
  m.Candidates.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
  return sealThroughRelay(peer, via, m);
}

base::Error Conn::RequestHandshake(const PublicKey& peer, const std::string& via) {
  disco::Message m;
  m.Type = disco::kTypeHandshakeRequest;
  m.TxID = disco::NewTxID();
  m.Sent = wall_->Now();
  return sealThroughRelay(peer, via, m);
}

void Conn::onHandshakeRequest(const PublicKey& sender) {
  base::Monotonic t = now();
  std::function<void(const PublicKey&)> hook;
  {
    std::lock_guard lk(mu_);
    auto it = lastHSReq_.find(sender);
    // A dropped request does not move the stored time, so a steady stream still gets through. With
    // requests every 0.3 s, those at 0, 1.2 and 2.4 s pass.
    if (it != lastHSReq_.end() && t.Since(it->second) < kPerPeerGap) return;
    lastHSReq_[sender] = t;
    hook = hsHook_;
  }
  // Runs as a task of its own with a copy of the hook, so a slow hook does not hold up the
  // handling of datagrams or mu_.
  if (hook) spawn([hook, sender](const base::Context&) { hook(sender); });
}

disco::Message Conn::newPing() const {
  disco::Message ping;
  ping.Type = disco::kTypePing;
  ping.TxID = disco::NewTxID();
  ping.Sent = wall_->Now();
  return ping;
}

void Conn::onCallMeMaybe(const PublicKey& sender, const std::vector<stun::AddrPort>& candidates) {
  auto relay = currentRelay();
  // Loopback candidates are accepted only when the current relay is itself on loopback, as in a
  // setup on one machine.
  bool loopback_allowed = relay && relay->Addr().ip.IsLoopback();
  base::Monotonic t = now();
  std::vector<stun::AddrPort> targets;
  {
    std::lock_guard lk(mu_);
    auto it = lastPunch_.find(sender);
    if (it != lastPunch_.end() && t.Since(it->second) < kPerPeerGap) return;
    // Stamped before the candidates are looked at, so a list with nothing usable also uses up the
    // sender's second.
    lastPunch_[sender] = t;
    targets = punchTargets(candidates, loopback_allowed);
    // The allowance is shared by all peers. With 27 tokens left and 10 targets, the first 5 remain
    // and 2 tokens are left over.
    targets.resize(punch_.Take(t, targets.size()));
  }
  if (targets.empty()) return;
  // When set, this takes the place of the queue and its worker.
  if (start_burst_) {
    start_burst_(sender, targets);
    return;
  }
  queueBurst(sender, std::move(targets));
}

// One worker serves the bursts of every peer. burst_worker_ says whether it is running and is read
// and written only under burst_mu_.
void Conn::queueBurst(const PublicKey& peer, std::vector<stun::AddrPort> targets) {
  std::lock_guard lk(burst_mu_);
  // Due at once, so a worker sleeping towards a later round has to be woken to pick this one up.
  bursts_.push_back(burst{base::Monotonic::Now(), 0, peer, std::move(targets)});
  if (burst_worker_) {
    burst_cv_.notify_one();
    return;
  }
  burst_worker_ = true;
  spawn([this](const base::Context& ctx) { burstLoop(ctx); });
}

void Conn::burstLoop(const base::Context& ctx) {
  // Wakes the wait below on shutdown. The callback takes burst_mu_, so it is registered before
  // this function locks it.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(burst_mu_);
    burst_cv_.notify_all();
  });
  std::unique_lock lk(burst_mu_);
  for (;;) {
    if (ctx.Done()) bursts_.clear();
    if (bursts_.empty()) {
      // Cleared under the same lock as the check for emptiness. A burst queued just before is seen
      // here, and one queued just after finds the flag down and starts a new worker.
      burst_worker_ = false;
      return;
    }
    auto due = std::min_element(bursts_.begin(), bursts_.end(),
                                [](const burst& a, const burst& b) { return a.next < b.next; });
    base::Duration wait = due->next.Since(base::Monotonic::Now());
    if (wait > base::Duration()) {
      burst_cv_.wait_for(lk, std::chrono::nanoseconds(wait.nanoseconds()));
      // Start over instead of using due: while the lock was released a new burst may have come
      // first or moved the elements.
      continue;
    }
    // Copied because the entry may be erased below, and because queueBurst can change the
    // container while the lock is released for sending.
    PublicKey peer = due->peer;
    std::vector<stun::AddrPort> targets = due->targets;
    if (++due->round >= kBurstRounds) {
      bursts_.erase(due);
    } else {
      // Counted from the planned time, not from now, so a late round does not shift the others. A
      // burst queued at T is due at T, T+200, T+400, T+600 and T+800 ms.
      due->next = due->next.Add(kBurstInterval);
    }
    lk.unlock();
    punchRound(peer, targets);
    lk.lock();
  }
}

void Conn::punchRound(const PublicKey& peer, const std::vector<stun::AddrPort>& targets) {
  std::shared_ptr<disco::Keys> keys;
  {
    std::lock_guard lk(mu_);
    if (!pc_ || !keys_) return;
    keys = keys_;
  }
  for (const auto& t : targets) {
    // These pings are not entered in pings_, so their pongs are dropped at the lookup; they serve
    // to open the path. Such a pong still refreshes lastDisco_.
    disco::Message ping = newPing();
    auto sealed = keys->Seal(peer, ping);
    if (sealed.ok()) (void)WriteTo(*sealed, t);
  }
}

// Returns false only when the send failed and the reply will not run, which tells the caller to
// take back its count. The entry is registered first, as in Ping.
bool Conn::sendTrackedPing(const PublicKey& peer, const stun::AddrPort& dst, const disco::Message& ping,
                           ByteView sealed, std::function<void(disco::Message, base::Monotonic)> reply) {
  {
    std::lock_guard lk(mu_);
    pings_[ping.TxID] = pendingPing{peer, dst, "", ping.Sent, std::move(reply)};
  }
  if (!WriteTo(sealed, dst)) return true;
  // Still registered: unanswered, so it no longer counts.
  std::lock_guard lk(mu_);
  // Nothing erased means that someone else removed the entry, as handleDisco does before running
  // the reply. The caller must not count down a second time then.
  return pings_.erase(ping.TxID) == 0;
}

ProbeResult Conn::PunchProbe(const PublicKey& peer, const std::vector<stun::AddrPort>& targets, int rounds,
                             base::Duration interval, base::Duration timeout) {
  // The results are sized before any early return, so front() is valid even without a private key.
  return PunchProbeAll({PunchJob{peer, targets, base::Monotonic::Now(), timeout}}, rounds, interval).front();
}

std::vector<ProbeResult> Conn::PunchProbeAll(const std::vector<PunchJob>& jobs, int rounds,
                                             base::Duration interval) {
  struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ProbeResult> results;
    size_t outstanding = 0;
  };
  // Shared with every reply, because one already taken out of pings_ can still run after this
  // function has returned.
  auto col = std::make_shared<Collector>();
  col->results.resize(jobs.size());
  auto keys = currentKeys();
  if (!keys || jobs.empty()) return col->results;
  // Every job's rounds in the order they fall due; one loop sends them all,
  // and the answers come through the pending-ping table, so no thread waits
  // per ping or per peer.
  struct send {
    base::Monotonic at;
    size_t job;
  };
  std::vector<send> order;
  for (size_t j = 0; j < jobs.size(); ++j) {
    for (int round = 0; round < rounds; ++round) {
      order.push_back({jobs[j].start.Add(interval * round), j});
    }
  }
  // Stable, so rounds due at the same moment go out in the order of the jobs.
  std::stable_sort(order.begin(), order.end(), [](const send& x, const send& y) { return x.at < y.at; });
  std::vector<disco::TxID> registered;
  std::vector<std::optional<base::Monotonic>> last_send(jobs.size());
  for (const send& s : order) {
    base::Duration wait = s.at.Since(base::Monotonic::Now());
    // An interrupted sleep ends the sending only; answers to the pings already sent are still
    // collected below.
    if (wait > base::Duration() && base::Sleep(ctx_, wait)) break;
    const PunchJob& job = jobs[s.job];
    for (const auto& target : job.targets) {
      stun::AddrPort ap = target.Unmap();
      disco::Message ping = newPing();
      auto sealed = keys->Seal(job.peer, ping);
      if (!sealed.ok()) continue;
      base::Monotonic start = base::Monotonic::Now();
      {
        // Counted before sending, since the reply can run on another thread before sendTrackedPing
        // returns and would take the unsigned count below zero.
        std::lock_guard lk(col->mu);
        ++col->outstanding;
      }
      auto reply = [col, j = s.job, ap, start, timeout = job.timeout](disco::Message, base::Monotonic at) {
        std::lock_guard lk(col->mu);
        --col->outstanding;
        // An answer after this ping's own time-out does not count.
        if (at.Since(start) <= timeout) col->results[j][ap].push_back(at.Since(start));
        // The waiter wants them all: one wake-up, not one per answer.
        if (col->outstanding == 0) col->cv.notify_all();
      };
      registered.push_back(ping.TxID);
      if (!sendTrackedPing(job.peer, ap, ping, *sealed, std::move(reply))) {
        std::lock_guard lk(col->mu);
        --col->outstanding;
      }
    }
    last_send[s.job] = base::Monotonic::Now();
  }
  // Until the last job's last round has had its time-out.
  std::optional<base::Monotonic> until;
  // Jobs that never sent are skipped. With last sends at T+400 and T+900 ms and timeouts of 1000
  // and 300 ms, the ends are T+1400 and T+1200, and the wait runs to T+1400.
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (!last_send[j]) continue;
    base::Monotonic end = last_send[j]->Add(jobs[j].timeout);
    if (!until || *until < end) until = end;
  }
  if (until) {
    std::unique_lock lk(col->mu);
    base::Duration left = until->Since(base::Monotonic::Now());
    col->cv.wait_for(lk, std::chrono::nanoseconds(std::max<int64_t>(0, left.nanoseconds())),
                     [&] { return col->outstanding == 0; });
  }
  {
    // Entries without an answer would otherwise stay in the table. mu_ is released before col->mu
    // is taken, so the two are not nested.
    std::lock_guard lk(mu_);
    for (const auto& id : registered) pings_.erase(id);
  }
  // Copied under the lock, as a late reply may still be writing to the results.
  std::lock_guard lk(col->mu);
  return col->results;
}

// Sends one direct ping to each target and answers in the order of targets. False also stands for
// a ping that could not be sealed or sent.
std::vector<bool> Conn::PingAll(const std::vector<PingTarget>& targets, base::Duration timeout) {
  struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> answered;
    size_t outstanding = 0;
  };
  auto col = std::make_shared<Collector>();
  col->answered.assign(targets.size(), false);
  auto keys = currentKeys();
  if (!keys) return col->answered;
  std::vector<disco::TxID> registered;
  base::Monotonic start = base::Monotonic::Now();
  for (size_t i = 0; i < targets.size(); ++i) {
    stun::AddrPort ap = targets[i].dst.Unmap();
    disco::Message ping = newPing();
    auto sealed = keys->Seal(targets[i].peer, ping);
    if (!sealed.ok()) continue;
    auto reply = [col, i](disco::Message, base::Monotonic) {
      std::lock_guard lk(col->mu);
      if (col->answered[i]) return;
      col->answered[i] = true;
      --col->outstanding;
      if (col->outstanding == 0) col->cv.notify_all();
    };
    {
      std::lock_guard lk(col->mu);
      ++col->outstanding;
    }
    registered.push_back(ping.TxID);
    if (!sendTrackedPing(targets[i].peer, ap, ping, *sealed, std::move(reply))) {
      std::lock_guard lk(col->mu);
      --col->outstanding;
    }
  }
  {
    std::unique_lock lk(col->mu);
    // One timeout covers the whole batch, sending included: of 500 ms, 120 ms spent sending leaves
    // 380 ms to wait. If nothing is left, the answers already in still count.
    base::Duration left = timeout - base::Monotonic::Now().Since(start);
    col->cv.wait_for(lk, std::chrono::nanoseconds(std::max<int64_t>(0, left.nanoseconds())),
                     [&] { return col->outstanding == 0; });
  }
  {
    std::lock_guard lk(mu_);
    for (const auto& id : registered) pings_.erase(id);
  }
  std::lock_guard lk(col->mu);
  return col->answered;
}

}  // namespace cwent::overlaysock
