#pragma once

// The userspace dataplane: one in-process WireGuard device over an adapter,
// whose UDP transport is the node's overlay socket. The agent sees it as its
// Dataplane; the engine turns the agent's wanted peers into device state
// through the text configuration protocol, nudges handshakes where a session
// is slow to come up, and remembers the endpoints the device learned by
// itself across restarts.
//
// The transport outlives the device: the engine hands the device a
// forwarding transport that closes the shared one but never destroys it, so
// a re-created device opens the same socket again. The transport's optional
// capabilities (disco, initiation replay) are looked up on the shared value.

#include <atomic>
#include <condition_variable>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "dataplane/dataplane.h"
#include "engine/probe.h"
#include "engine/texts.h"
#include "overlaysock/capabilities.h"
#include "platform/bind.h"
#include "platform/stream.h"
#include "platform/tun.h"
#include "tunmux/mux.h"
#include "wireguard/device.h"

namespace cwent::engine {

// Runs fn once after d on a thread that is not the caller's.
using AfterFuncHook = std::function<void(base::Duration d, std::function<void()> fn)>;
// Blocks until the next tick of a ticker with this period; false once stop is
// done (without a tick).
using TickHook = std::function<bool(base::Duration period, const base::Context& stop)>;

struct Options {
  std::string Interface;
  int ListenPort = 0;
  std::string StateDir;
  int MTU = 0;  // exactly 0: 1420
  bool UAPI = false;
  std::shared_ptr<base::Logger> Logger;  // null: standard error
  std::function<base::Result<std::unique_ptr<platform::Tun>>(const std::string& name, int mtu)> NewTUN;
  std::function<std::unique_ptr<platform::Tun>(std::unique_ptr<platform::Tun>)> WrapTUN;  // optional
  // The device's transport. The engine shares it and never destroys it.
  std::function<std::shared_ptr<platform::Bind>()> NewBind;
  std::function<base::Error(const std::string& name, const std::string& address, int mtu)> ConfigureIP;
  std::function<base::Error(const std::string& name, const std::string& prefix)> Route;
  std::function<base::Error(const std::string& name, const std::string& prefix)> Unroute;
  std::function<base::Result<std::unique_ptr<platform::StreamListener>>(const std::string& name)> ListenUAPI;
  // The interfaces the routes to addresses leave through (one call per punch attempt).
  std::function<std::vector<base::Result<std::string>>(const std::vector<std::string>& addresses)> RouteIfaces;
  std::function<void(base::Duration)> Sleep;

  // Seams for tests; each empty one means the real thing.
  std::function<std::unique_ptr<wireguard::Device>(std::unique_ptr<platform::Tun>, std::unique_ptr<platform::Bind>,
                                                   wireguard::Logger)>
      NewDevice;
  LookupFunc LookupIPv4;
  std::function<base::Monotonic()> Now;  // the monotonic clock
  TickHook Tick;
  AfterFuncHook AfterFunc;
};

// Used when Options::MTU is 0.
inline constexpr int kDefaultMTU = 1420;

class Engine : public dataplane::Dataplane,
               public dataplane::Downer,
               public dataplane::OutOfBandProber,
               public dataplane::CandidateProber,
               public dataplane::LivenessProber,
               public dataplane::MultiNetworkDataplane,
               public dataplane::RouteDataplane,
               public dataplane::InterfaceLister,
               public dataplane::StoppableReconcile,
               public std::enable_shared_from_this<Engine> {
 public:
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  base::Result<std::string> Configure(const std::string& address) override;
  base::Result<std::string> PeerEndpoint(const std::string& public_key) override;
  base::Error ReconcilePeers(const std::vector<dataplane::PeerConfig>& peers) override;
  base::Error ReconcilePeers(const base::Context& ctx, const std::vector<dataplane::PeerConfig>& peers) override;
  base::Error SetPeerEndpoint(const std::string& public_key, const std::string& address,
                              const std::string& endpoint) override;
  // Does what Close does.
  base::Error Down() override;
  // Closes the device and forgets the per-device state; always succeeds.
  base::Error Close();

  // Direct-path measurements over the transport's disco operations.
  dataplane::ProbeResult ProbeDirect(const base::Context& ctx, const std::string& public_key,
                                     const std::string& peer_id, const std::string& endpoint, int count,
                                     base::Duration timeout) override;
  dataplane::CandidateProbeResult ProbeCandidates(const base::Context& ctx, const std::string& public_key,
                                                  const std::string& peer_id,
                                                  const std::vector<model::Candidate>& peer_candidates,
                                                  const std::vector<model::Candidate>& own_candidates, int count,
                                                  base::Duration timeout) override;
  std::vector<dataplane::CandidateProbeResult> ProbeCandidatesAll(
      const base::Context& ctx, const std::vector<dataplane::CandidateProbeRequest>& peers,
      const std::vector<model::Candidate>& own_candidates, int count, base::Duration timeout) override;
  dataplane::AliveResult ProbeAlive(const std::string& public_key, const std::string& endpoint,
                                    base::Duration timeout) override;
  std::vector<dataplane::AliveResult> ProbeAliveAll(const std::vector<dataplane::AliveTarget>& targets,
                                                    base::Duration timeout) override;

  // ---- One adapter per network ----
  // With two or more networks (or once in that mode): one WireGuard device
  // over the packet multiplexer, one adapter per network, named by the index
  // kept in interfaces.json. One network before that mode: Configure.
  base::Result<std::string> ConfigureNetworks(const std::vector<dataplane::NetworkAddress>& networks) override;
  // Network ID -> adapter name; empty with a single adapter.
  std::map<std::string, std::string> Interfaces() override;
  // The network's adapter, else the base interface name.
  std::string IfaceOfNetwork(const std::string& network_id) override;
  // This node's own LAN prefixes routed into each network.
  base::Error SetLocalRoutes(const std::map<std::string, std::vector<std::string>>& routes) override;
  // The Route and Unroute hooks, for the name server's resolver addresses.
  base::Error RouteTo(const std::string& name, const std::string& prefix);
  base::Error UnrouteFrom(const std::string& name, const std::string& prefix);

 private:
  friend struct engineTestAccess;
  friend std::shared_ptr<Engine> New(Options opt);
  explicit Engine(Options opt);

  using DevicePtr = std::shared_ptr<wireguard::Device>;
  struct hsWant {
    std::string hex;
    std::string peerID;
    std::optional<base::Monotonic> next;  // none: at once
    base::Duration wait;
    bool asked = false;
  };
  class timerQueue;

  // ---- Device lifecycle (mu_ held) ----
  base::Result<std::unique_ptr<platform::Tun>> newTUN(const std::string& name);
  // Creates the device with the key and port applied, then brings it up.
  base::Error openDeviceLocked(std::unique_ptr<platform::Tun> tun, std::shared_ptr<platform::Bind> transport,
                               const std::string& priv);
  // to_device false: the device already holds this key (it was just opened).
  base::Error applyKeyLocked(const std::string& priv, const std::string& pub, bool to_device);
  // A thread that stops through a context of its own, not its stop token:
  // with mingw's libstdc++ a stop callback that runs while its waiter wakes
  // can leave that thread waiting for it for good.
  struct stoppable {
    void start(std::function<void(const base::Context&)> fn) {
      auto made = base::WithCancel(base::Context::Background());
      stop = made.second;
      thread = std::jthread([fn = std::move(fn), ctx = made.first] { fn(ctx); });
    }
    // Never joined uncancelled (the thread's destructor joins).
    ~stoppable() {
      if (stop) stop();
    }
    // Cancels the thread and hands it over to be joined.
    void retire(std::vector<std::jthread>& out) {
      if (stop) std::exchange(stop, nullptr)();
      if (thread.joinable()) out.push_back(std::move(thread));
    }
    std::jthread thread;
    base::CancelFunc stop;
  };
  // What a close hands back to be let go after mu_ is released: threads that
  // take mu_ are joined there.
  struct retired {
    std::vector<std::unique_ptr<platform::StreamListener>> listeners;
    std::vector<std::jthread> threads;
  };
  void closeDeviceLocked(retired& out);
  // Joins what a close handed back (mu_ not held) and lets the text
  // configuration take connections again.
  void release(retired& r);
  void serveUAPI(platform::StreamListener* listener, DevicePtr dev, const base::Context& stop);

  // ---- Bookkeeping (each takes mu_ briefly) ----
  base::Result<DevicePtr> device();
  std::shared_ptr<overlaysock::discoBind> discoTransport();
  std::shared_ptr<overlaysock::initiationReplayer> replayer();
  base::Result<std::map<std::string, peerState>> peers(wireguard::Device& dev);
  // One peer's state (none: the device has no such peer), read without the others.
  base::Result<std::optional<peerState>> peerOf(wireguard::Device& dev, const std::array<uint8_t, 32>& key);
  // One peer's stale allowed IPs out, then its text in; the endpoint is
  // already resolved.
  base::Error applyPeer(wireguard::Device& dev, const std::string& hex, const std::string& address,
                        const std::string& endpoint, bool keepalive, const std::vector<std::string>& current,
                        const std::vector<std::string>& allowed);
  void setExtras(const std::string& hex, const std::vector<std::string>& extras);
  std::vector<std::string> extrasOf(const std::string& hex);
  void pruneExtras(const std::set<std::string>& wanted);
  void setPeerRoutes(const std::string& hex, const std::vector<dataplane::Route>& routes);
  std::vector<std::string> routePrefixesOf(const std::string& hex);
  base::Error syncRoutes(const std::set<std::string>& wanted);
  std::string routeIfaceFor(const std::string& address);
  // Pushes each network's route lists into the multiplexer. A network the
  // multiplexer detached is forgotten, so the next ConfigureNetworks makes
  // its adapter again; the names of such adapters go into lost.
  base::Error applyMuxRoutes(std::set<std::string>* lost = nullptr);
  void carryEndpointsLocked();
  std::vector<std::string> remoteTextsLocked(const std::string& network_id) const;
  std::string indexPath() const;
  // A peer's host routes: (adapter, address/32) of its address and extras.
  using hostRoute = std::pair<std::string, std::string>;
  std::vector<hostRoute> hostRoutesFor(const std::string& address, const std::vector<std::string>& extras);
  // Records the peers' host routes of this pass (a wanted peer left out of
  // set keeps what it had, the others lose theirs), removes every host route
  // no peer, LAN route or resolver route needs any more, then asks for every
  // current one. Removal comes first, so an address that moved to another
  // adapter is not held by its old route.
  base::Error syncHostRoutes(const std::set<std::string>& wanted, std::map<std::string, std::vector<hostRoute>> set);
  // Whether a route other than a peer's host route holds (adapter, prefix) (mu_ held).
  bool otherRouteLocked(const std::string& iface, const std::string& prefix) const;
  base::Error routeHosts(const std::vector<hostRoute>& routes);
  void logOnce(const std::string& text);
  base::Result<std::string> resolveEndpoint(const std::string& text);
  base::Monotonic now();

  // ---- Handshake nudging and learned endpoints ----
  void kick(wireguard::Device& dev, const std::string& public_key);
  void firstHandshake(const DevicePtr& dev, const std::string& public_key, const std::string& endpoint);
  void wantHandshake(const std::string& hex, const std::string& peer_id, bool want, const RawKey& key);
  void pruneHandshakeWants(const std::set<std::string>& kept);
  void requestHandshakes(std::shared_ptr<overlaysock::discoBind> transport, const base::Context& stop);
  void requestDueHandshakes(overlaysock::discoBind& transport, base::Monotonic now);
  void onHandshakeRequest(const RawKey& key);
  void loadLearnedLocked();
  void saveLearned(wireguard::Device& dev, const std::vector<dataplane::PeerConfig>& desired);
  std::string learnedPath() const;

  Options opt_;
  std::shared_ptr<base::Logger> log_;

  std::mutex mu_;
  DevicePtr dev_;
  std::shared_ptr<platform::Bind> bind_;
  std::string priv_, pub_;
  std::string address_;
  std::unique_ptr<platform::StreamListener> uapi_;
  stoppable uapi_thread_;
  std::map<std::string, std::vector<std::string>> extras_;
  std::map<std::string, std::string> carried_;
  std::map<std::string, std::string> savedLearned_;
  std::map<std::string, std::vector<dataplane::Route>> routes_;
  std::map<std::string, std::string> osRoutes_;  // prefix -> adapter
  // Peers' host routes: by peer (hex key), and all that this engine made.
  std::map<std::string, std::vector<hostRoute>> peerHosts_;
  std::set<hostRoute> hostRoutes_;
  // Routes made through RouteTo (the resolver addresses).
  std::set<hostRoute> routedTo_;
  // One adapter per network: the multiplexer (null with a single adapter)
  // and the networks attached to it.
  struct netIface {
    std::string name;
    base::IPv4Prefix prefix;  // this node's address with the network's length
    int index = 0;
    uint64_t serial = 0;  // tells a re-created attachment from the one it replaced
  };
  std::shared_ptr<tunmux::Mux> mux_;
  std::map<std::string, netIface> nets_;
  uint64_t attachments_ = 0;
  std::map<std::string, std::vector<std::string>> localRoutes_;
  std::map<std::string, std::vector<base::IPv4Prefix>> remoteRoutes_;
  stoppable hs_thread_;
  std::set<std::string> logged_;

  // The text-configuration connections being served; closed with the device.
  struct uapiConn {
    std::shared_ptr<platform::Stream> stream;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex conns_mu_;
  std::list<uapiConn> conns_;
  bool conns_closed_ = false;  // a close is under way: refuse new connections

  std::mutex hsMu_;
  std::map<RawKey, hsWant> hsWant_;

  std::unique_ptr<timerQueue> timers_;
  std::unique_ptr<Prober> prober_;
};

// An engine that is down; nothing is opened yet.
std::shared_ptr<Engine> New(Options opt);

}  // namespace cwent::engine
