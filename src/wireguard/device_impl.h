#pragma once

// The device's inner parts: keypairs, peers and the device itself, over the
// packet elements and queues of queue.h.
//
// Data path: the TUN reader stages packets on their peer; staged packets get
// a counter and enter both the peer's outbound in-order queue and the shared
// work queue; workers encrypt them in any order, and whichever worker finds
// the peer's queue head done sends the done prefix in one batch. Received
// transport messages take the same route the other way round and are written
// to the TUN in order. Handshake messages go to a handshake thread.
//
// Where each part lives: device.cpp the life cycle and configuration,
// peer.cpp a peer's timers, endpoint and keypairs, send.cpp the send path,
// receive.cpp the receive path, worker.cpp the crypto workers, handshake.cpp
// the handshake thread, queue.cpp the pools and queues.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crypto/crypto.h"
#include "platform/bind.h"
#include "platform/tun.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"
#include "wireguard/queue.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/replay.h"
#include "wireguard/timers.h"
#include "wireguard/uapi.h"

namespace cwent::wireguard {

class DeviceImpl;
class Peer;
struct Keypair;

inline constexpr size_t kMaxStaged = 128;
// What a peer without a usable session keeps staged until it has one: the
// newest few; the device's staged_budget bounds all such peers together.
inline constexpr size_t kMaxStagedWaiting = 16;
inline constexpr size_t kHandshakeQueueCap = 1024;
// Crypto context slots beyond the workers', for the TUN reader and receive
// threads that handle light traffic themselves (one thread wake fewer).
inline constexpr int kInlineSlots = 8;
inline constexpr size_t kInlineMax = 4;

// This thread's inline crypto slot (from kInlineSlots), or -1: a worker's
// slot is its own index.
inline thread_local int tls_slot = -1;

// A big-endian field of an IPv4 header (addresses).
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

struct Keypair {
  Key send_key{};
  Key receive_key{};
  std::atomic<uint64_t> send_counter{0};
  ReplayFilter replay;  // used only by the peer's inbound flusher
  int64_t created_ns = 0;  // boot clock: the peer counts a key's age through our sleep
  bool is_initiator = false;
  std::atomic<bool> confirmed{false};  // may be used for sending
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  // Per-worker AEAD contexts, made on first use by that worker.
  std::vector<std::unique_ptr<crypto::ChaCha20Poly1305>> send_ctx, receive_ctx;

  explicit Keypair(int slots) : send_ctx(slots), receive_ctx(slots) {}
  ~Keypair() {
    crypto::Wipe(send_key);
    crypto::Wipe(receive_key);
  }
  crypto::ChaCha20Poly1305& SendCtx(int w) {
    if (!send_ctx[w]) send_ctx[w] = std::make_unique<crypto::ChaCha20Poly1305>(send_key);
    return *send_ctx[w];
  }
  crypto::ChaCha20Poly1305& ReceiveCtx(int w) {
    if (!receive_ctx[w]) receive_ctx[w] = std::make_unique<crypto::ChaCha20Poly1305>(receive_key);
    return *receive_ctx[w];
  }
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(DeviceImpl& dev, const Key& public_key);
  ~Peer();

  DeviceImpl& dev;
  const Key public_key;

  // Handshake (hs_mu before the device's identity lock).
  std::mutex hs_mu;
  Handshake hs;
  CookieGenerator cookie;
  int64_t last_sent_handshake_ns = INT64_MIN / 2;

  std::mutex kp_mu;
  std::shared_ptr<Keypair> current, previous, next;

  std::mutex ep_mu;
  platform::EndpointPtr endpoint;
  // Set while the endpoint is a chosen direct path: see Device::HoldDirectEndpoint.
  std::atomic<bool> hold_direct{false};

  std::atomic<uint64_t> tx_bytes{0}, rx_bytes{0};
  std::atomic<int64_t> last_handshake_unix_ns{0};
  std::atomic<uint16_t> persistent_keepalive{0};
  std::atomic<int> handshake_attempts{0};
  std::atomic<bool> need_another_keepalive{false};
  std::atomic<bool> sent_last_minute_handshake{false};
  std::atomic<bool> running{false};

  std::mutex staged_mu;
  std::vector<Element*> staged;
  // How many of staged count towards the device's staged_waiting.
  size_t staged_counted = 0;

  OrderedQueue out_q, in_q;
  // Scratch of the one thread flushing each queue.
  std::vector<Element*> out_batch, in_batch;
  std::vector<std::span<const uint8_t>> send_spans;
  std::vector<std::span<uint8_t>> tun_spans;
  platform::EndpointPtr in_src;  // the inbound flusher's: the source its last element came from

  Timer retransmit_timer, keepalive_timer, new_handshake_timer, zero_timer, persistent_timer;

  // Operations (no device config lock needed).
  void Stop();   // for removal: stops timers, drops sessions and queued packets
  void Reset();  // the device went down: drops sessions and staged packets
  void SendHandshakeInitiation(bool is_retry);
  void SendKeepalive();
  void SendStaged();
  void StagePackets(Element* const* elems, size_t n);
  void ExpireCurrentKeypairs();
  void ZeroKeys();
  void SetEndpoint(const platform::EndpointPtr& ep);
  // The source of an authenticated message: it becomes the endpoint, unless
  // a held direct endpoint would move to an address-less (relay) path.
  void Roam(const platform::EndpointPtr& src);
  platform::EndpointPtr GetEndpoint() {
    std::lock_guard lk(ep_mu);
    return endpoint;
  }
  base::Error SendBuffers(std::span<const std::span<const uint8_t>> bufs);
  // The current keypair, when it may send now (now: the boot clock, which key ages run on).
  std::shared_ptr<Keypair> UsableKeypair(int64_t now);
  void DropStaged();
  // Cuts the staged packets still in a super-packet, so that packets waiting
  // for a session do not pin the reader's buffers, and keeps the newest of
  // them within the waiting peers' bounds.
  void CutStaged();
  // After staged shrank: staged_counted no larger than staged (staged_mu held).
  void SettleStagedLocked();
  // The first data message arrived on kp: a responder's next keypair becomes current.
  void ConfirmKeypair(Keypair* kp);
  // Installs derived keys (under hs_mu).
  void InstallKeypair(const SessionKeys& keys);

  // Timer events (peer.cpp; those each flushed batch takes are here, inline).
  void OnDataSent();
  void OnDataReceived() {
    if (!keepalive_timer.IsPending()) {
      keepalive_timer.ModAfter(kKeepaliveTimeout);
    } else {
      need_another_keepalive = true;
    }
  }
  void OnAuthenticatedSent() { keepalive_timer.Del(); }
  void OnAuthenticatedReceived() { new_handshake_timer.Del(); }
  void OnTraversal() {
    uint16_t n = persistent_keepalive.load();
    if (n > 0) persistent_timer.ModAfter(base::Duration::Seconds(n));
  }
  void OnHandshakeInitiated();
  void OnHandshakeComplete();
  void OnSessionDerived();
};

// A handshake message waiting for the handshake thread.
struct HandshakeItem {
  std::array<uint8_t, kInitiationSize> data;
  size_t size = 0;
  platform::EndpointPtr endpoint;
};

class DeviceImpl : public Device {
 public:
  DeviceImpl(std::unique_ptr<platform::Tun> tun, std::unique_ptr<platform::Bind> bind, Logger logger,
             DeviceOptions options);
  ~DeviceImpl() override;

  base::Error Up() override;
  base::Error Down() override;
  void Close() override;
  base::Error IpcSet(std::string_view config) override;
  base::Result<std::string> IpcGet() override;
  base::Result<std::string> IpcGetPeer(const std::array<uint8_t, 32>& public_key) override;
  void ServeUAPI(platform::Stream& conn) override;
  bool HasPeer(const std::array<uint8_t, 32>& public_key) override;
  base::Error SendKeepalive(const std::array<uint8_t, 32>& public_key) override;
  base::Error SendHandshakeInitiation(const std::array<uint8_t, 32>& public_key) override;
  base::Error ExpireCurrentKeypairs(const std::array<uint8_t, 32>& public_key) override;
  base::Error HoldDirectEndpoint(const std::array<uint8_t, 32>& public_key, bool hold) override;

  // Shared with peers.
  const Clock& clock;
  TimerQueue timers;
  Pool pool;
  WorkQueue work;
  std::unique_ptr<platform::Tun> tun;
  std::unique_ptr<platform::Bind> bind;
  const int workers;
  std::atomic<bool> up{false};
  std::atomic<bool> closing{false};
  std::atomic<int> mtu{1420};
  const uint64_t rekey_after_messages;
  const uint64_t reject_after_messages;
  // Elements that peers without a usable session may keep staged, together.
  const size_t staged_budget;
  std::atomic<size_t> staged_waiting{0};
  // Packets dropped for want of a free element (keepalives, received data,
  // staged packets past the waiting peers' bounds).
  std::atomic<uint64_t> element_drops{0};

  std::shared_mutex identity_mu;
  StaticIdentity identity;

  Key NewEphemeral();
  uint32_t NewIndex(const std::shared_ptr<Peer>& peer);  // a handshake index for peer
  void RemoveIndex(uint32_t index);
  void SetIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp);
  void Errorf(const std::string& msg);
  // Reference drops on large buffers gathered into one change per run of
  // drops on the same buffer; Flush before the buffers may be reused.
  class LargeRefs {
   public:
    void Drop(LargeBuffer* b) {
      if (b != last_) {
        Flush();
        last_ = b;
      }
      ++count_;
    }
    void Flush() {
      if (last_ != nullptr) UnrefLarge(last_, count_);
      last_ = nullptr;
      count_ = 0;
    }

   private:
    LargeBuffer* last_ = nullptr;
    size_t count_ = 0;
  };
  // Cuts e's packet out of its super-packet into its own buffer and lets
  // go of the super-packet (through refs, when given); false when the packet
  // proved malformed.
  bool CutElement(Element* e, LargeRefs* refs = nullptr);
  void ReleaseElement(Element* e) { ReleaseElements(&e, 1); }
  void ReleaseElements(Element* const* elems, size_t n);
  void FlushOutbound(Peer& peer);
  // Encrypts or decrypts items with the slot's contexts, then flushes their peers.
  void ProcessBatch(Element* const* items, size_t n, int slot);
  // Hands work to the workers, or does a little of it on this thread when idle.
  void Dispatch(Element* const* items, size_t n);
  void FlushInbound(Peer& peer);
  std::shared_ptr<Peer> PeerByKey(const Key& k);

 private:
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while a handshake
  };

  void TunReader();
  // The TUN reader for a device with large reads.
  void TunReaderLarge();
  // Drops n references to b; the last one returns it to its pool.
  static void UnrefLarge(LargeBuffer* b, size_t n = 1) {
    if (b->refs.fetch_sub(n, std::memory_order_acq_rel) == n) b->owner->Put(b);
  }
  void ReceiveLoop(platform::ReceiveFunc fn, int slot);
  // The receive loop over a transport's large receives: datagrams stay in
  // the batch they arrived in until a worker decrypts them out of it.
  void ReceiveLoopLarge(platform::LargeReceiveFunc fn, int slot);
  // After a failed read or receive: true when the loop must end (the device
  // is closing, or err is closed); otherwise err is logged after what (the
  // first ten in a row) and the loop goes on after a pause.
  bool LoopFailed(const base::Error& err, const base::Error& closed, const char* what, int& errors);
  struct InboundRun;
  // Takes one received datagram p of size bytes from ep: a transport message
  // enters its peer's inbound queue in e (true: e is queued, and must go to
  // the workers once run's lock is released); a handshake message is copied
  // to the handshake queue.
  bool AcceptDatagram(InboundRun& run, Element* e, const uint8_t* p, size_t size, platform::EndpointPtr& ep,
                      int64_t boot_now);
  void WorkerLoop(int w);
  void HandshakeLoop();
  void EventLoop();
  void HandleHandshake(HandshakeItem& item, bool under_load);
  bool UnderLoad();
  base::Error UpLocked();
  base::Error DownLocked();
  base::Error OpenBindLocked(uint16_t port);
  void CloseBindLocked();
  void RemovePeerLocked(const Key& k);
  void SetPrivateKeyLocked(const Key& k);
  std::shared_ptr<Peer> NewPeerLocked(const Key& k);
  base::Error ApplyLocked(const SetRequest& req);
  std::string GetLocked();
  void PeerTextLocked(const Key& k, const std::shared_ptr<Peer>& peer, std::string& out);  // peers_mu_ held

  Logger logger_;
  DeviceOptions options_;

  std::mutex cfg_mu_;  // the device lock: configuration, up/down, close
  bool closed_ = false;
  uint16_t listen_port_ = 0;   // configured
  uint16_t bound_port_ = 0;    // actual, while open
  bool bind_open_ = false;
  uint32_t fwmark_ = 0;
  std::vector<std::thread> receivers_;

  std::shared_mutex peers_mu_;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  AllowedIPs<std::shared_ptr<Peer>> allowed_;

  std::shared_mutex index_mu_;
  std::unordered_map<uint32_t, IndexEntry> index_;

  std::mutex checker_mu_;
  CookieChecker checker_;

  // Applied before the handshake queue, so that one source cannot fill it.
  HandshakeRateLimiter limiter_;

  std::mutex hsq_mu_;
  std::condition_variable hsq_cv_;
  std::vector<HandshakeItem> hsq_;
  size_t hsq_head_ = 0, hsq_count_ = 0;
  bool hsq_closed_ = false;
  int64_t under_load_until_ns_ = 0;
  size_t under_load_threshold_;

  std::unique_ptr<LargePool> large_;  // with a TUN that has large reads
  LargePool rx_large_{platform::kLargeReceiveSize, kRxLargeCap};

  std::thread tun_thread_, hs_thread_, event_thread_;
  std::vector<std::thread> worker_threads_;

  friend class Peer;
};

}  // namespace cwent::wireguard
