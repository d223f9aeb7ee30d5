#pragma once

// The overlay socket: one IPv4 UDP socket that carries WireGuard, disco, the
// binding exchange and the relay session. The WireGuard device opens it as its
// transport; the receive path answers and collects disco messages and binding
// answers, unwraps the relay's datagrams, and remembers handshake
// initiations so that they can be delivered again once the engine knows the
// peer. It rides on the platform's batched UDP transport and sorts every
// datagram of a batch, so the data path keeps its batching.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "disco/disco.h"
#include "netcheck/binder.h"
#include "overlaysock/capabilities.h"
#include "platform/bind.h"
#include "relay/relay.h"
#include "stun/addr.h"

namespace cwent::overlaysock {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Logf = std::function<void(const std::string&)>;

extern const base::Error kErrBindAlreadyOpen;    // "bind is already open"
extern const base::Error kErrSocketNotOpen;      // "overlaysock: socket not open"
extern const base::Error kErrNoRelaySession;     // "overlaysock: no relay session"
extern const base::Error kErrWrongEndpointType;  // "endpoint type does not correspond with bind type"
extern const base::Error kErrNoPrivateKey;       // "overlaysock: private key not set"
extern const base::Error kErrPingTimeout;        // "disco ping timeout"
extern const base::Error kErrBindingTimeout;     // "binding timeout"

// A plain UDP destination.
class udpEndpoint : public platform::Endpoint {
 public:
  // inner is the batched transport's endpoint for the same address (none for
  // IPv6, which this socket cannot send to).
  udpEndpoint(const stun::AddrPort& ap, platform::EndpointPtr inner);
  void ClearSrc() override {}
  std::string DstIP() const override { return ap_.ip.String(); }
  std::string DstToBytes() const override { return bytes_; }
  std::string DstToString() const override { return text_; }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }

  const stun::AddrPort& ap() const { return ap_; }
  const platform::EndpointPtr& inner() const { return inner_; }

 private:
  stun::AddrPort ap_;
  platform::EndpointPtr inner_;
  std::string text_, bytes_;
};

// A peer's path through the relay session: "relay:<node id>".
class relayEndpoint : public platform::Endpoint {
 public:
  explicit relayEndpoint(std::string peer_id) : peer_id_(std::move(peer_id)), text_("relay:" + peer_id_) {}
  void ClearSrc() override {}
  std::string DstIP() const override { return ""; }
  std::string DstToBytes() const override { return text_; }
  std::string DstToString() const override { return text_; }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }

  const std::string& peer_id() const { return peer_id_; }

 private:
  std::string peer_id_, text_;
};

// The relay session as the socket sees it. The session itself (registration,
// sealing, renewal) is built on top of the socket and attaches here.
class RelaySession {
 public:
  virtual ~RelaySession() = default;
  // The relay server's address, unmapped; only datagrams from exactly here
  // are handed to handle.
  virtual stun::AddrPort Addr() const = 0;
  struct Unwrapped {
    std::string peer_id;  // the source peer
    Bytes data;
  };
  // Unwraps one datagram from the relay; nothing when no packet is passed up.
  virtual std::optional<Unwrapped> handle(ByteView datagram) = 0;
  // Sends one packet to a peer through the relay.
  virtual base::Error sendData(const std::string& peer_id, ByteView data) = 0;
};

// "a.b.c.d:port" or "[v6]:port", IPv4-mapped addresses unmapped.
base::Result<stun::AddrPort> ParseAddrPort(std::string_view text);

// The call-me-maybe candidates worth punching, in order: unmapped, without
// unusable, link-local, multicast and broadcast addresses, without loopback
// unless allowed, without repeats.
std::vector<stun::AddrPort> punchTargets(const std::vector<stun::AddrPort>& candidates, bool loopback_allowed);

// The punch allowance: 1000 tokens a second up to 1000, 5 per target.
class PunchAllowance {
 public:
  // How many of wanted targets may be punched at now.
  size_t Take(base::Monotonic now, size_t wanted);

 private:
  double tokens_ = 0;
  std::optional<base::Monotonic> last_;
};

// Knobs for tests; the defaults suit production.
struct Options {
  const base::Clock* wall = nullptr;            // message timestamps; null: the system clock
  std::function<base::Monotonic()> monotonic;   // rate limits and ages; empty: the real one
  // Runs an accepted call-me-maybe's punch burst; empty: the socket's own
  // bursts, every one from one thread of the socket's.
  std::function<void(const PublicKey&, const std::vector<stun::AddrPort>&)> start_burst;
  // Makes the batched UDP transport that Open opens; empty: the platform's.
  std::function<std::unique_ptr<platform::Bind>()> transport;
};

class Conn : public platform::Bind,
             public netcheck::Binder,
             public discoBind,
             public discoMultiPinger,
             public discoMultiPuncher,
             public initiationReplayer {
 public:
  Conn(Logf logf, Options options);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- The WireGuard transport ----
  size_t BatchSize() const override { return batch_size_; }
  base::Error Close() override;
  // The receive function, then the replay function.
  base::Result<Opened> Open(uint16_t port) override;
  base::Result<platform::EndpointPtr> ParseEndpoint(std::string_view text) override;
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const platform::EndpointPtr& ep) override;
  base::Error SetMark(uint32_t) override { return {}; }

  // ---- The net check's binder ----
  base::Result<stun::AddrPort> Binding(const stun::AddrPort& reflector, base::Duration timeout) override;
  uint16_t LocalPort() const override;

  // ---- Disco ----
  base::Error CallMeMaybe(const PublicKey& peer, const std::string& via,
                          const std::vector<stun::AddrPort>& candidates) override;
  bool DiscoCapable(const PublicKey& peer) override;
  base::Result<PingReply> Ping(const PublicKey& peer, const stun::AddrPort& dst, const std::string& via,
                               base::Duration timeout) override;
  ProbeResult PunchProbe(const PublicKey& peer, const std::vector<stun::AddrPort>& targets, int rounds,
                         base::Duration interval, base::Duration timeout) override;
  std::vector<bool> PingAll(const std::vector<PingTarget>& targets, base::Duration timeout) override;
  std::vector<ProbeResult> PunchProbeAll(const std::vector<PunchJob>& jobs, int rounds,
                                         base::Duration interval) override;
  base::Error RequestHandshake(const PublicKey& peer, const std::string& via) override;
  void SetHandshakeRequestHook(std::function<void(const PublicKey&)> hook) override;
  void SetPeers(const std::vector<PublicKey>& keys) override;
  base::Error SetPrivateKey(std::span<const uint8_t> raw) override;
  void TrustPeer(const PublicKey& key) override;

  void ReplayInitiations() override;

  // Installs the function run after the relay session saw the NAT mapping change.
  void SetMappingChangeHook(std::function<void()> hook);

  // ---- For the relay session riding on this socket ----
  // Makes session the socket's relay; returns the one attached before (the
  // caller closes it, outside any lock).
  std::shared_ptr<RelaySession> SwapRelay(std::shared_ptr<RelaySession> session);
  // Detaches session when it is still the socket's relay.
  void DetachRelay(const RelaySession* session);
  // Runs the mapping-change hook (without the lock).
  void mappingChanged();
  // Writes one datagram to dst over the socket.
  base::Error WriteTo(ByteView datagram, const stun::AddrPort& dst);
  const Logf& logf() const { return logf_; }

 private:
  struct heldInit {
    std::string key;
    platform::EndpointPtr ep;
    Bytes data;
    base::Monotonic at;
    uint64_t seq = 0;
    std::optional<base::Monotonic> replayed;
  };
  class ReplayQueue;
  class Receiver;
  struct pendingPing {
    PublicKey peer;
    stun::AddrPort dst;
    std::string via;
    base::Time sent;
    std::function<void(disco::Message, base::Monotonic)> reply;
  };
  // Registers a direct ping's answer hook, then sends it; false when the
  // send failed and the hook was taken out again unanswered.
  bool sendTrackedPing(const PublicKey& peer, const stun::AddrPort& dst, const disco::Message& ping,
                       ByteView sealed, std::function<void(disco::Message, base::Monotonic)> reply);
  struct pendingBinding {
    stun::AddrPort reflector;
    std::function<void(stun::AddrPort)> reply;
  };

  std::shared_ptr<platform::Bind> socket();
  std::shared_ptr<RelaySession> currentRelay();
  base::Monotonic now() const { return mono_(); }
  base::Result<int> receive(Receiver& rx, std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                            std::span<platform::EndpointPtr> eps);
  base::Result<int> receiveLarge(Receiver& rx, std::span<std::span<uint8_t>> bufs,
                                 std::span<platform::LargeDatagram> out);
  struct relayRead {
    std::shared_ptr<RelaySession> relay;
    bool read = false;
  };
  // Sorts one received datagram in place (p, size bytes, room bytes of
  // space): disco and binding answers are handled here, relay frames
  // unwrapped. Returns the endpoint to pass it up with (size then its
  // length), or null when nothing is passed up.
  platform::EndpointPtr sortDatagram(Receiver& rx, uint8_t* p, size_t& size, size_t room,
                                     platform::EndpointPtr src_ep, relayRead& relay);
  void noteInitiation(ByteView data, const platform::EndpointPtr& ep);
  void forgetAnswered(std::span<const std::span<const uint8_t>> bufs, const platform::Endpoint& dst);
  void replayUpTo(uint64_t mark);
  void handleDisco(ByteView dgram, const stun::AddrPort& src, const std::string& via);
  void handleBinding(ByteView dgram, const stun::AddrPort& src);
  std::shared_ptr<disco::Keys> currentKeys();
  base::Error sendDisco(ByteView dgram, const stun::AddrPort& dst, const std::string& via);
  base::Error sealThroughRelay(const PublicKey& peer, const std::string& via, const disco::Message& m);
  void onHandshakeRequest(const PublicKey& sender);
  void onCallMeMaybe(const PublicKey& sender, const std::vector<stun::AddrPort>& candidates);
  // The answers to call-me-maybes: each burst's rounds go out from one
  // thread of the socket's, started when a burst is queued and ended when
  // none is left, rather than a thread per burst.
  void queueBurst(const PublicKey& peer, std::vector<stun::AddrPort> targets);
  void burstLoop(const base::Context& ctx);
  void punchRound(const PublicKey& peer, const std::vector<stun::AddrPort>& targets);
  // A ping with a fresh transaction ID, stamped now.
  disco::Message newPing() const;
  // Runs fn on a thread of the socket's own, joined when the socket goes.
  void spawn(std::function<void(const base::Context&)> fn);

  const Logf logf_;
  const base::Clock* const wall_;
  const std::function<base::Monotonic()> mono_;
  const std::function<void(const PublicKey&, const std::vector<stun::AddrPort>&)> start_burst_;
  const std::function<std::unique_ptr<platform::Bind>()> transport_;
  // Never opened: parses endpoints and tells the batch size.
  const std::unique_ptr<platform::Bind> proto_;
  const size_t batch_size_;

  mutable std::mutex mu_;
  std::shared_ptr<platform::Bind> pc_;
  uint16_t port_ = 0;
  std::shared_ptr<disco::Keys> keys_;
  std::set<PublicKey> allowed_;
  std::map<disco::TxID, pendingPing> pings_;
  std::map<PublicKey, base::Monotonic> lastDisco_;
  std::shared_ptr<RelaySession> relay_;
  std::map<relay::BindingTxID, pendingBinding> bindings_;
  std::map<PublicKey, base::Monotonic> lastPunch_;
  std::function<void()> mapHook_;
  std::function<void(const PublicKey&)> hsHook_;
  std::map<PublicKey, base::Monotonic> lastHSReq_;
  PunchAllowance punch_;
  std::deque<heldInit> inits_;
  uint64_t initSeq_ = 0;
  std::shared_ptr<ReplayQueue> replayq_;

  struct burst {
    base::Monotonic next;
    int round = 0;
    PublicKey peer;
    std::vector<stun::AddrPort> targets;
  };
  std::mutex burst_mu_;
  std::condition_variable burst_cv_;
  std::vector<burst> bursts_;   // guarded by burst_mu_
  bool burst_worker_ = false;   // guarded by burst_mu_

  // The socket's own threads (hooks, bursts, replay timers).
  std::mutex threads_mu_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> threads_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// An empty logf discards.
std::shared_ptr<Conn> New(Logf logf, Options options = {});

// A transport for a WireGuard device that shares conn: closing it closes the
// socket, destroying it leaves conn alive.
std::unique_ptr<platform::Bind> DeviceBind(std::shared_ptr<Conn> conn);

}  // namespace cwent::overlaysock
