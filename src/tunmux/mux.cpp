/*
 * Joins the adapters of several networks into one TUN device. Each network has a reader thread
 * that takes packets from its adapter, keeps those the network owns and puts them in one ring,
 * which Read drains; Write goes the other way and picks the network by destination. A change of
 * address or routes publishes a fresh member copy in the maps and links the old copy to it, so
 * readers can catch up without the map lock. mu_ guards the maps, qmu_ the ring, buffer pool and
 * done flag, and threads_mu_ the thread list. Adapters are closed before their readers are joined,
 * because a reader may be blocked in its adapter.
 */
#include "tunmux/mux.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace cwent::tunmux {

const base::Error kErrNoNetwork = base::Error::New("tunmux: no such network");
const base::Error kErrBadAddress =
    base::Error::New("tunmux: the address must be an IPv4 address with its network prefix");
const base::Error kErrAttached = base::Error::New("tunmux: the network is already attached");
const base::Error kErrOverlap = base::Error::New("tunmux: the network overlaps one this node already has");
namespace {

// Made on first use: kErrTunClosed lives in another file, whose globals may
// not be initialised yet while this file's are.
const base::Error& errClosed() {
  static const base::Error err = base::Error::WithCause("file already closed", platform::kErrTunClosed);
  return err;
}

using base::IPv4Addr;
using base::IPv4Prefix;

// An address or route: IPv4 with a prefix length from 1 to 32.
bool parsePrefix(std::string_view text, IPv4Prefix* out) {
  base::Result<IPv4Prefix> p = IPv4Prefix::Parse(text);
  // A /0 would contain every address and overlap every other network, so it is refused.
  if (!p.ok() || !p->IsValid() || p->bits() < 1) return false;
  *out = *p;
  return true;
}

base::Error checkRoutes(const std::vector<std::string>& list, std::vector<IPv4Prefix>* masked) {
  masked->clear();
  masked->reserve(list.size());
  for (const std::string& text : list) {
    IPv4Prefix p;
    if (!parsePrefix(text, &p)) return base::Errorf("%w: route %s", kErrBadAddress, text);
    masked->push_back(p.Masked());
  }
  return {};
}

uint32_t loadBe32(const uint8_t* p) {
  // Assembled byte by byte, so neither the host's byte order nor the packet's alignment matters.
  // Widening first keeps the shift by 24 out of a signed int.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The packet's source and destination when it is IPv4; nothing else of the
// header is looked at.
bool ipv4(std::span<const uint8_t> pkt, IPv4Addr* src, IPv4Addr* dst) {
  // 20 bytes is the shortest IPv4 header, which keeps the reads at offsets 12 and 16 in range.
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return false;
  *src = IPv4Addr(loadBe32(pkt.data() + 12));
  *dst = IPv4Addr(loadBe32(pkt.data() + 16));
  return true;
}

bool inAny(const std::vector<IPv4Prefix>& list, IPv4Addr a) {
  for (const IPv4Prefix& p : list) {
    if (p.Contains(a)) return true;
  }
  return false;
}

}  // namespace

// The up event is queued here, before any network is attached.
Mux::Mux(std::string name, int mtu) : name_(std::move(name)), mtu_(mtu), ring_(kQueueCap) {
  events_.Push(platform::TunEvent::kUp);
}

Mux::~Mux() { Close(); }

// ---- Ownership ----

bool Mux::ownsOut(const Member& m, IPv4Addr src, IPv4Addr dst) {
  return (src == m.self || inAny(m.local, src)) && (m.prefix.Contains(dst) || inAny(m.remote, dst)) &&
         !inAny(m.poison, dst);
}

bool Mux::ownsIn(const Member& m, IPv4Addr src) {
  // This node's own address is not accepted as a sender through the prefix.
  return ((m.prefix.Contains(src) && src != m.self) || inAny(m.remote, src)) && !inAny(m.poison, src);
}

// Call with mu_ held: the result is a bare pointer that the map keeps alive. The first match in
// map order wins.
const Mux::Member* Mux::localRouteOwner(IPv4Addr src, IPv4Addr dst) const {
  for (const auto& [id, m] : byNet_) {
    if (inAny(m->local, dst) && ownsIn(*m, src)) return m.get();
  }
  return nullptr;
}

// ---- Member copies ----

Mux::MemberPtr Mux::newest(MemberPtr m) {
  // The acquire pairs with the release store in replaceLocked, which makes next_owner, written
  // before it, visible without mu_.
  while (m->next.load(std::memory_order_acquire) != nullptr) {
    // Holds the successor before m lets go of the old copy, which may be its last reference.
    MemberPtr n = m->next_owner;
    m = std::move(n);
  }
  return m;
}

// Leaves out the remote, refused and poison lists and the link to a successor: refilterLocked must
// run afterwards to derive the lists. The adapter and stop state are shared, so the running reader
// carries on across copies.
std::shared_ptr<Mux::Member> Mux::copyOf(const Member& m) {
  auto c = std::make_shared<Member>();
  c->network = m.network;
  c->dev = m.dev;
  c->self = m.self;
  c->prefix = m.prefix;
  c->stop = m.stop;
  c->local = m.local;
  c->want = m.want;
  return c;
}

void Mux::replaceLocked(const MemberPtr& old, MemberPtr fresh) {
  byNet_[fresh->network] = fresh;
  byAddr_[fresh->self.value()] = fresh;
  if (old) {
    // The owner must be set before the pointer is published, because a reader that sees next goes
    // straight to next_owner.
    old->next_owner = fresh;
    old->next.store(fresh.get(), std::memory_order_release);
  }
}

void Mux::publishLocked(const MemberPtr& old, MemberPtr fresh) {
  // The fresh copy has no derived routes yet, so the old one is not linked to it. refilterLocked
  // may replace it with a complete copy, and only then is the old one linked to the map's current
  // entry; a reader following an earlier link would drop routed packets meanwhile.
  replaceLocked(nullptr, std::move(fresh));
  refilterLocked();
  replaceLocked(old, byNet_[old->network]);
}

void Mux::refilterLocked() {
  struct Derived {
    Prefixes remote, refused, poison;
  };
  std::vector<const Member*> nets;
  nets.reserve(byNet_.size());
  for (const auto& [id, m] : byNet_) nets.push_back(m.get());
  std::vector<Derived> d(nets.size());
  for (size_t i = 0; i < nets.size(); ++i) {
    for (const IPv4Prefix& r : nets[i]->want) {
      bool clash = false;
      // A route may overlap its own network's prefix, but not that of another.
      for (size_t j = 0; j < nets.size() && !clash; ++j) clash = j != i && r.Overlaps(nets[j]->prefix);
      // A route an earlier network accepted stays that network's alone.
      for (size_t j = 0; j < i && !clash; ++j) {
        for (const IPv4Prefix& taken : d[j].remote) clash = clash || r.Overlaps(taken);
      }
      (clash ? d[i].refused : d[i].remote).push_back(r);
    }
  }
  for (size_t i = 0; i < nets.size(); ++i) {
    for (size_t j = 0; j < nets.size(); ++j) {
      if (j != i) d[i].poison.insert(d[i].poison.end(), d[j].refused.begin(), d[j].refused.end());
    }
  }
  // Collected first and applied after the loop, because nets holds bare pointers to members that
  // the maps keep alive.
  std::vector<std::pair<MemberPtr, MemberPtr>> changed;
  for (size_t i = 0; i < nets.size(); ++i) {
    const Member& m = *nets[i];
    // An unchanged network keeps its copy, so its reader has no link to follow.
    if (d[i].remote == m.remote && d[i].refused == m.refused && d[i].poison == m.poison) continue;
    std::shared_ptr<Member> c = copyOf(m);
    c->remote = std::move(d[i].remote);
    c->refused = std::move(d[i].refused);
    c->poison = std::move(d[i].poison);
    changed.emplace_back(byNet_[m.network], std::move(c));
  }
  for (auto& [old, fresh] : changed) replaceLocked(old, std::move(fresh));
}

base::Error Mux::overlapLocked(const std::string& network, const IPv4Prefix& prefix) const {
  for (const auto& [id, m] : byNet_) {
    if (id != network && m->prefix.Overlaps(prefix)) {
      return base::Errorf("%w: %s and %s (%s)", kErrOverlap, prefix.String(), m->prefix.String(), id);
    }
  }
  return {};
}

// ---- Operations for the engine ----

base::Error Mux::Add(const std::string& network, std::shared_ptr<platform::Tun> dev, std::string_view address) {
  IPv4Prefix addr;
  if (!parsePrefix(address, &addr)) return kErrBadAddress;
  auto m = std::make_shared<Member>();
  m->network = network;
  m->dev = std::move(dev);
  m->self = addr.addr();
  m->prefix = addr.Masked();
  // One stop state per attachment: attaching the same name again gets a new one, so an old reader
  // cannot be mistaken for the new.
  m->stop = std::make_shared<Stop>();
  {
    std::unique_lock lk(mu_);
    // All checks come before the first change to the maps, so a refused Add leaves them as they
    // were. It does not close the adapter either.
    if (closed_) return errClosed();
    if (byNet_.count(network)) return kErrAttached;
    if (base::Error err = overlapLocked(network, m->prefix)) return err;
    replaceLocked(nullptr, m);
    // Needed even though the new network has no routes: its prefix may take accepted routes away
    // from others, and their refused routes become its poison.
    refilterLocked();
  }
  // refilterLocked may have replaced m already; the reader finds the current copy through the
  // link.
  startReader(std::move(m));
  return {};
}

base::Error Mux::Readdress(const std::string& network, std::string_view address) {
  return Readdress(std::map<std::string, std::string>{{network, std::string(address)}});
}

base::Error Mux::Readdress(const std::map<std::string, std::string>& moves) {
  std::map<std::string, IPv4Prefix> addrs;
  for (const auto& [id, text] : moves) {
    IPv4Prefix addr;
    if (!parsePrefix(text, &addr)) return kErrBadAddress;
    addrs[id] = addr;
  }
  std::unique_lock lk(mu_);
  for (const auto& [id, addr] : addrs) {
    if (!byNet_.count(id)) return kErrNoNetwork;
  }
  // Every network's prefix once the moves are done.
  std::map<std::string, IPv4Prefix> after;
  for (const auto& [id, m] : byNet_) {
    auto it = addrs.find(id);
    after[id] = it == addrs.end() ? m->prefix : it->second.Masked();
  }
  for (const auto& [id, addr] : addrs) {
    const IPv4Prefix& prefix = after[id];
    for (const auto& [other, op] : after) {
      if (other != id && op.Overlaps(prefix)) {
        return base::Errorf("%w: %s and %s (%s)", kErrOverlap, prefix.String(), op.String(), other);
      }
    }
  }
  // The old addresses go first: two networks may swap addresses too.
  std::vector<MemberPtr> old;
  for (const auto& [id, addr] : addrs) {
    old.push_back(byNet_[id]);
    byAddr_.erase(old.back()->self.value());
  }
  for (const MemberPtr& m : old) {
    std::shared_ptr<Member> c = copyOf(*m);
    c->self = addrs[m->network].addr();
    c->prefix = after[m->network];
    // Not linked yet, for the same reason as in publishLocked: the derived lists are still empty.
    replaceLocked(nullptr, std::move(c));
  }
  refilterLocked();
  for (const MemberPtr& m : old) replaceLocked(m, byNet_[m->network]);
  return {};
}

bool Mux::Attached(const std::string& network) const {
  std::shared_lock lk(mu_);
  return byNet_.count(network) != 0;
}

base::Error Mux::SetRoutes(const std::string& network, const std::vector<std::string>& want,
                           const std::vector<std::string>& local) {
  // Parsed before the lock is taken, so a bad route changes nothing and nobody waits for the
  // parsing.
  Prefixes want_masked, local_masked;
  if (base::Error err = checkRoutes(want, &want_masked)) return err;
  if (base::Error err = checkRoutes(local, &local_masked)) return err;
  std::unique_lock lk(mu_);
  auto it = byNet_.find(network);
  if (it == byNet_.end()) return kErrNoNetwork;
  MemberPtr old = it->second;
  // The order of the routes counts: the same routes in another order publish a new copy.
  if (want_masked == old->want && local_masked == old->local) return {};
  std::shared_ptr<Member> c = copyOf(*old);
  c->want = std::move(want_masked);
  c->local = std::move(local_masked);
  publishLocked(old, std::move(c));
  return {};
}

base::Error Mux::Remove(const std::string& network) {
  MemberPtr m;
  {
    std::unique_lock lk(mu_);
    auto it = byNet_.find(network);
    if (it == byNet_.end()) return kErrNoNetwork;
    m = it->second;
    byNet_.erase(it);
    byAddr_.erase(m->self.value());
    // Routes that the removed network blocked can now go to the others.
    refilterLocked();
  }
  // Set before the adapter closes, so the reader takes the failing read for a stop and does not
  // detach, and a Write already under way does not report the error.
  m->stop->closed.store(true);
  base::Error err = m->dev->Close();
  // Joined without mu_, because the reader may be waiting for that lock in detach.
  joinReader(m->stop);
  return err;
}

base::Error Mux::Close() {
  std::map<std::string, MemberPtr> members;
  {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // With the maps empty, a reader that fails at this moment finds nothing to detach.
    members.swap(byNet_);
    byAddr_.clear();
  }
  {
    std::lock_guard lk(qmu_);
    // Set under the queue lock, so Read cannot miss it between testing its condition and going to
    // sleep.
    done_ = true;
  }
  qcv_.notify_all();
  for (auto& [id, m] : members) {
    m->stop->closed.store(true);
    m->dev->Close();
  }
  events_.Close();
  std::vector<ReaderThread> threads;
  {
    std::lock_guard lk(threads_mu_);
    // Set together with the swap, so startReader cannot add a thread that nobody would join.
    threads_closed_ = true;
    threads.swap(threads_);
  }
  for (ReaderThread& t : threads) t.thread.join();
  return {};
}

// ---- Reader threads ----

void Mux::startReader(MemberPtr m) {
  std::lock_guard lk(threads_mu_);
  // Close ran after the attach and already closed the adapter.
  if (threads_closed_) return;
  // Readers of detached networks have ended on their own; join them here.
  std::erase_if(threads_, [](ReaderThread& t) {
    // The flag is the last thing a reader sets, so the join below hardly waits.
    if (!t.stop->reader_ended.load()) return false;
    t.thread.join();
    return true;
  });
  // Taken first, because m is moved into the thread's lambda on the next line.
  std::shared_ptr<Stop> stop = m->stop;
  threads_.push_back(ReaderThread{stop, std::thread([this, m = std::move(m)]() mutable { reader(std::move(m)); })});
}

void Mux::joinReader(const std::shared_ptr<Stop>& stop) {
  std::thread t;
  {
    std::lock_guard lk(threads_mu_);
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const ReaderThread& r) { return r.stop == stop; });
    // Close or the sweep in startReader has taken the thread over.
    if (it == threads_.end()) return;
    t = std::move(it->thread);
    threads_.erase(it);
  }
  t.join();
}

std::unique_ptr<uint8_t[]> Mux::takeBufferLocked() {
  if (pool_.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[kBufSize]);
  std::unique_ptr<uint8_t[]> b = std::move(pool_.back());
  pool_.pop_back();
  return b;
}

void Mux::reader(MemberPtr m) {
  // Kept apart from m, which is replaced by newer copies and moved away at the end.
  std::shared_ptr<Stop> stop = m->stop;
  std::shared_ptr<platform::Tun> dev = m->dev;
  size_t batch = std::max<size_t>(1, dev->BatchSize());
  // Left uninitialised: only the pages that packets touch become resident.
  std::unique_ptr<uint8_t[]> storage(new uint8_t[batch * kBufSize]);
  std::vector<std::span<uint8_t>> bufs(batch);
  for (size_t i = 0; i < batch; ++i) bufs[i] = std::span<uint8_t>(storage.get() + i * kBufSize, kBufSize);
  std::vector<int> sizes(batch);
  std::vector<size_t> keep;
  keep.reserve(batch);
  std::vector<Packet> taken(batch);
  bool ended = false;
  while (!ended) {
    base::Result<int> r = dev->Read(bufs, sizes, kReadOffset);
    if (!r.ok()) break;
    // Read may have blocked for a long time, so the packets are judged by the newest addresses and
    // routes.
    m = newest(std::move(m));
    keep.clear();
    int n = std::min(*r, static_cast<int>(batch));
    for (int i = 0; i < n; ++i) {
      // Bounds what the adapter reported to the buffer; a negative size becomes 0 and the packet
      // fails the IPv4 check.
      size_t len = static_cast<size_t>(std::clamp(sizes[i], 0, static_cast<int>(kBufSize - kReadOffset)));
      sizes[i] = static_cast<int>(len);
      IPv4Addr src, dst;
      if (!ipv4(bufs[i].subspan(kReadOffset, len), &src, &dst) || !ownsOut(*m, src, dst)) continue;
      keep.push_back(static_cast<size_t>(i));
    }
    if (keep.empty()) continue;
    // Buffers are taken and the packets queued under one lock each, with the
    // copies in between.
    {
      std::lock_guard lk(qmu_);
      for (size_t k = 0; k < keep.size(); ++k) taken[k].buf = takeBufferLocked();
    }
    // Copied outside the lock, so Read and the other readers are not held up.
    for (size_t k = 0; k < keep.size(); ++k) {
      size_t i = keep[k];
      std::memcpy(taken[k].buf.get(), bufs[i].data() + kReadOffset, static_cast<size_t>(sizes[i]));
      taken[k].n = sizes[i];
    }
    bool queued = false;
    {
      std::lock_guard lk(qmu_);
      size_t k = 0;
      if (done_ || stop->closed.load()) {
        ended = true;
      } else {
        for (; k < keep.size() && count_ < kQueueCap; ++k) {
          // The index wraps: with a capacity of 8, head 6 and count 3, the next slot is 9 % 8 = 1.
          ring_[(head_ + count_) % kQueueCap] = std::move(taken[k]);
          ++count_;
          queued = true;
        }
      }
      // The queue is full (or nobody reads any more): drop the rest.
      for (; k < keep.size(); ++k) pool_.push_back(std::move(taken[k].buf));
    }
    // One wake-up is enough, because read_mu_ lets a single Read wait at a time.
    if (queued) qcv_.notify_one();
  }
  bool closed;
  {
    std::lock_guard lk(qmu_);
    closed = done_;
  }
  // Only an adapter that failed by itself is detached; during Remove or Close the caller does the
  // cleanup.
  if (!closed && !stop->closed.load()) detach(std::move(m));
  stop->reader_ended.store(true);
}

// A network whose adapter failed leaves on its own. The maps may hold a newer
// copy than the reader's last one; only the copy that is still current is
// removed, so a network removed (and perhaps attached again) stays as it is.
void Mux::detach(MemberPtr m) {
  {
    std::unique_lock lk(mu_);
    // The caller's copy may have been replaced between the failed read and this lock.
    m = newest(std::move(m));
    auto it = byNet_.find(m->network);
    if (it == byNet_.end() || it->second != m) return;
    byNet_.erase(it);
    byAddr_.erase(m->self.value());
    refilterLocked();
  }
  m->stop->closed.store(true);
  // The thread cannot join itself; a later startReader or Close does that.
  m->dev->Close();
}

// ---- The TUN device interface ----

base::Result<int> Mux::Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) {
  size_t want = std::min(bufs.size(), sizes.size());
  if (want == 0) return base::Errorf("tunmux read: no buffers");
  // Held for the whole call, as read_taken_ is shared scratch space and the packets must leave in
  // order.
  std::lock_guard rlk(read_mu_);
  if (read_taken_.size() < want) read_taken_.resize(want);
  for (;;) {
    size_t taken = 0;
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return count_ > 0 || done_; });
      // Tested before the queue, so packets still queued at Close are not delivered.
      if (done_) return errClosed();
      while (taken < want && count_ > 0) {
        read_taken_[taken++] = std::move(ring_[head_]);
        head_ = (head_ + 1) % kQueueCap;
        --count_;
      }
    }
    int n = 0;
    for (size_t k = 0; k < taken; ++k) {
      Packet& p = read_taken_[k];
      // n moves on only when a packet fits, so the filled buffers have no gaps between them.
      std::span<uint8_t> buf = bufs[static_cast<size_t>(n)];
      // A packet that does not fit is dropped whole, never cut.
      if (buf.size() < offset || static_cast<size_t>(p.n) > buf.size() - offset) continue;
      std::memcpy(buf.data() + offset, p.buf.get(), static_cast<size_t>(p.n));
      sizes[static_cast<size_t>(n)] = p.n;
      ++n;
    }
    {
      std::lock_guard lk(qmu_);
      // Buffers of dropped packets go back to the pool too.
      for (size_t k = 0; k < taken; ++k) pool_.push_back(std::move(read_taken_[k].buf));
    }
    // When nothing fitted, wait for more instead of reporting zero packets.
    if (n > 0) return n;
  }
}

base::Result<int> Mux::Write(std::span<std::span<uint8_t>> bufs, size_t offset) {
  // Per-thread scratch: the WireGuard device writes from several threads, and
  // the steady state allocates nothing.
  struct Scratch {
    std::vector<int> owner_of;
    std::vector<MemberPtr> owners;
    std::vector<std::span<uint8_t>> batch;
  };
  thread_local Scratch s;
  // -1 marks a packet without an owner, which no batch below picks up.
  s.owner_of.assign(bufs.size(), -1);
  s.owners.clear();
  {
    // Held just while owners are chosen. The adapters are written without it, so a slow one does
    // not block changes to the networks.
    std::shared_lock lk(mu_);
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (bufs[i].size() < offset) continue;
      IPv4Addr src, dst;
      if (!ipv4(bufs[i].subspan(offset), &src, &dst)) continue;
      const Member* owner = nullptr;
      const MemberPtr* shared = nullptr;
      // This node's own addresses are looked up first; local routes are searched only when none
      // matches.
      if (auto it = byAddr_.find(dst.value()); it != byAddr_.end()) {
        owner = it->second.get();
        shared = &it->second;
      } else if ((owner = localRouteOwner(src, dst)) != nullptr) {
        // The lookup cannot fail, since the owner came from this map under the same lock. The
        // shared pointer keeps the member alive once the lock is gone.
        shared = &byNet_.find(owner->network)->second;
      }
      if (owner == nullptr || !ownsIn(*owner, src)) continue;
      // Packets are grouped by owner, so each adapter gets one call with its packets in their
      // original order.
      size_t k = 0;
      while (k < s.owners.size() && s.owners[k].get() != owner) ++k;
      if (k == s.owners.size()) s.owners.push_back(*shared);
      s.owner_of[i] = static_cast<int>(k);
    }
  }
  base::Error first;
  for (size_t k = 0; k < s.owners.size(); ++k) {
    s.batch.clear();
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (s.owner_of[i] == static_cast<int>(k)) s.batch.push_back(bufs[i]);
    }
    const Member& m = *s.owners[k];
    base::Result<int> w = m.dev->Write(s.batch, offset);
    // The first error is kept while the other networks still get their packets. Errors of a
    // network being closed are ignored.
    if (!w.ok() && !first && !m.stop->closed.load()) first = w.error();
  }
  // The scratch lives as long as the thread, so references left here would keep removed adapters
  // alive.
  s.owners.clear();
  if (first) return first;
  // Packets that were dropped count as written too.
  return static_cast<int>(bufs.size());
}

}  // namespace cwent::tunmux
