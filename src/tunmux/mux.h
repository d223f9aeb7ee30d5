#pragma once

// One userspace WireGuard device serving one adapter per network: Mux is a
// single TUN device to the WireGuard device and keeps each network's traffic
// on that network's adapter. Packets read from an adapter enter the tunnel
// only when they belong to that network; packets out of the tunnel go to the
// adapter of the network that owns their destination, and only when their
// source belongs to it. A LAN route learned through one network that overlaps
// another network's prefix, or a route that a network earlier in ID order
// accepted, is refused there and black-holed everywhere else: the multiplexer
// cannot tell which network's peer a packet came from, so an address that two
// networks would claim belongs to neither.
// Packets that break a rule are dropped silently; nothing is logged.
//
// Each attached network is a `Member` that is never changed once published:
// every change publishes a new copy in both maps and links the old copy to it,
// so the per-network reader threads filter lock-free on the copy in hand and
// move to the newest copy after each batch.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "platform/tun.h"

namespace cwent::tunmux {

extern const base::Error kErrNoNetwork;   // "tunmux: no such network"
extern const base::Error kErrBadAddress;  // "tunmux: the address must be an IPv4 address with its network prefix"
extern const base::Error kErrAttached;    // "tunmux: the network is already attached"
extern const base::Error kErrOverlap;     // "tunmux: the network overlaps one this node already has"
// After Close, Add and Read fail with "file already closed", which is also a
// platform::kErrTunClosed, so the WireGuard device ends its reader on it.

class Mux : public platform::Tun {
 public:
  // The queue between the adapters and the WireGuard device, in packets.
  static constexpr size_t kQueueCap = 1024;
  // The length of a pooled packet buffer and of a reader's buffers.
  static constexpr size_t kBufSize = 65535;
  // The room each reader leaves in front of a packet.
  static constexpr size_t kReadOffset = 16;
  static constexpr size_t kBatchSize = 64;

  Mux(std::string name, int mtu);
  ~Mux() override;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Attaches a network's adapter with this node's address in it, written with
  // the network's prefix length ("100.80.0.5/24"), and starts its reader. On
  // failure the adapter is left open for the caller to close.
  base::Error Add(const std::string& network, std::shared_ptr<platform::Tun> dev, std::string_view address);
  // Gives an attached network a new address and prefix; its routes stay.
  base::Error Readdress(const std::string& network, std::string_view address);
  // Moves several networks at once (network ID -> address with prefix
  // length), checked against each other's new prefixes and the others'
  // current ones, so that networks can swap prefixes. All or nothing.
  base::Error Readdress(const std::map<std::string, std::string>& moves);
  // Whether the network is attached: false once Remove took it, or once a
  // failed read of its adapter detached it.
  bool Attached(const std::string& network) const;
  // Sets the LAN routes reached through the network's peers (`want`) and this
  // node's own LAN prefixes routed into the network (`local`).
  base::Error SetRoutes(const std::string& network, const std::vector<std::string>& want,
                        const std::vector<std::string>& local);
  // Detaches the network and closes its adapter, giving back the adapter's
  // close error; kErrNoNetwork when it is not attached.
  base::Error Remove(const std::string& network);

  // platform::Tun, for the WireGuard device.
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override;
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override;
  size_t BatchSize() const override { return kBatchSize; }
  base::Result<int> MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  platform::TunEvents& Events() override { return events_; }
  // Closes every adapter, wakes a blocked Read and joins the readers. Always
  // succeeds; later calls do nothing.
  base::Error Close() override;

 private:
  friend class MuxTest;

  using Prefixes = std::vector<base::IPv4Prefix>;

  // Closed when the network is removed, detached or the multiplexer closes;
  // shared by all copies of one attached network.
  struct Stop {
    std::atomic<bool> closed{false};
    std::atomic<bool> reader_ended{false};
  };

  struct Member {
    std::string network;
    std::shared_ptr<platform::Tun> dev;
    base::IPv4Addr self;
    base::IPv4Prefix prefix;  // masked
    std::shared_ptr<Stop> stop;
    // The newer copy, set once when this one is replaced: `next` is what the
    // readers load; `next_owner`, written before it, keeps the copy alive.
    mutable std::atomic<const Member*> next{nullptr};
    mutable std::shared_ptr<const Member> next_owner;
    Prefixes remote;   // accepted part of want
    Prefixes local;    // masked
    Prefixes want;     // masked
    Prefixes refused;  // refused part of want
    Prefixes poison;   // refused in the other networks
  };
  using MemberPtr = std::shared_ptr<const Member>;

  // One queued outbound packet: a pool buffer holding it from its first byte.
  struct Packet {
    std::unique_ptr<uint8_t[]> buf;
    int n = 0;
  };

  struct ReaderThread {
    std::shared_ptr<Stop> stop;
    std::thread thread;
  };

  static bool ownsOut(const Member& m, base::IPv4Addr src, base::IPv4Addr dst);
  static bool ownsIn(const Member& m, base::IPv4Addr src);
  static MemberPtr newest(MemberPtr m);
  // A copy of m with its derived lists (remote, refused, poison) empty.
  static std::shared_ptr<Member> copyOf(const Member& m);

  const Member* localRouteOwner(base::IPv4Addr src, base::IPv4Addr dst) const;
  void refilterLocked();
  void replaceLocked(const MemberPtr& old, MemberPtr fresh);
  // Publishes a changed copy and refilters, linking the old copy only to the
  // final one so that a reader never filters with half-computed lists.
  void publishLocked(const MemberPtr& old, MemberPtr fresh);
  base::Error overlapLocked(const std::string& network, const base::IPv4Prefix& prefix) const;

  void reader(MemberPtr m);
  void detach(MemberPtr m);
  void startReader(MemberPtr m);
  void joinReader(const std::shared_ptr<Stop>& stop);

  // The pool and the queue share qmu_.
  std::unique_ptr<uint8_t[]> takeBufferLocked();

  const std::string name_;
  const int mtu_;

  mutable std::shared_mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  std::map<std::string, MemberPtr> byNet_;  // ascending byte order of the IDs
  std::unordered_map<uint32_t, MemberPtr> byAddr_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  bool done_ = false;  // guarded by qmu_
  std::vector<Packet> ring_;
  size_t head_ = 0, count_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> pool_;
  std::vector<Packet> read_taken_;  // Read's scratch, guarded by read_mu_
  std::mutex read_mu_;

  platform::TunEvents events_;

  std::mutex threads_mu_;
  bool threads_closed_ = false;
  std::vector<ReaderThread> threads_;
};

}  // namespace cwent::tunmux
