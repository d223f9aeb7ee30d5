/*
 * Runs one userspace WireGuard interface and keeps its peers in line with the list the agent
 * wants. Configure opens the device or changes its key and address; ReconcilePeers and
 * SetPeerEndpoint then read the device's peers and write the differences as configuration text,
 * and fail until a device exists. The bookkeeping they share is guarded by mu_, taken for short
 * stretches so that their device writes and name lookups run without it. Close takes the device
 * and the bookkeeping down under mu_ and joins the threads after releasing it, after which
 * Configure can open a new device.
 */
#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <queue>

#include "base/format.h"
#include "base/ipv4.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/accept.h"
#include "platform/netcfg.h"
#include "platform/netif.h"
#include "platform/wgdev.h"
#include "wireguard/uapi.h"

namespace cwent::engine {
namespace {

const base::Error kErrNotConfigured = base::Error::New("userspace dataplane not configured");

bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }

// The device's transport: forwards to the shared one. Closing it closes the
// shared transport; destroying it leaves the shared one alive for the next
// device.
class sharedBind : public platform::Bind {
 public:
  explicit sharedBind(std::shared_ptr<platform::Bind> inner) : inner_(std::move(inner)) {}
  size_t BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }
  base::Result<Opened> Open(uint16_t port) override { return inner_->Open(port); }
  base::Result<platform::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const platform::EndpointPtr& ep) override {
    return inner_->Send(bufs, ep);
  }
  base::Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }

 private:
  // The engine's bind_ is a second owner of the same object, so disco calls made through bind_ act
  // on the transport the device sends with.
  std::shared_ptr<platform::Bind> inner_;
};

bool defaultTick(base::Duration period, const base::Context& stop) { return !base::Sleep(stop, period); }

// Errors of one pass: every peer is tried, and the first error is the pass's,
// except that a failure of this device outranks another device's bad record.
class passErrors {
 public:
  // An empty error is ignored, so callers may pass results on unchecked. With a skipped peer
  // first, then device failures B and C, the pass reports B: B replaces the skip, and C cannot
  // replace B.
  void note(base::Error err) {
    if (err && (!first_ || (first_.Is(dataplane::kErrPeerSkipped) && !err.Is(dataplane::kErrPeerSkipped)))) {
      first_ = std::move(err);
    }
  }
  bool deviceFailed() const { return first_ && !first_.Is(dataplane::kErrPeerSkipped); }
  const base::Error& first() const { return first_; }

 private:
  base::Error first_;
};

}  // namespace

// One-shot timers on one thread the engine owns. The thread keeps the queue's
// state alive, since the engine's last owner may let go inside a timer.
class Engine::timerQueue {
 public:
  timerQueue() : st_(std::make_shared<state>()) {}
  // Timers still queued are dropped without running. The stop flag is set under the mutex so that
  // the thread cannot check it, miss the notification and then sleep on.
  ~timerQueue() {
    {
      std::lock_guard lk(st_->mu);
      st_->stop = true;
      st_->cv.notify_all();
    }
    if (!thread_.joinable()) return;
    // A callback that drops the engine's last reference runs this destructor on the timer thread,
    // which cannot join itself. Detached, it finishes the callback, sees stop in the state it
    // co-owns and ends.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void after(base::Duration d, std::function<void()> fn) {
    std::lock_guard lk(st_->mu);
    if (st_->stop) return;
    // The thread starts with the first timer, and its lambda holds its own reference to the state,
    // so run's reference stays valid after a detach.
    if (!thread_.joinable()) thread_ = std::thread([st = st_] { run(*st); });
    auto at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.nanoseconds());
    st_->q.push(item{at, st_->seq++, std::move(fn)});
    st_->cv.notify_all();
  }

 private:
  struct item {
    std::chrono::steady_clock::time_point at;
    uint64_t seq;
    std::function<void()> fn;
    // Used through std::greater, this puts the earliest time on top. Timers due at the same
    // instant run in the order they were added, by seq.
    bool operator>(const item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::priority_queue<item, std::vector<item>, std::greater<>> q;
    uint64_t seq = 0;
    bool stop = false;
  };

  static void run(state& st) {
    std::unique_lock lk(st.mu);
    while (!st.stop) {
      if (st.q.empty()) {
        st.cv.wait(lk);
        continue;
      }
      auto at = st.q.top().at;
      if (std::chrono::steady_clock::now() < at) {
        // A new timer wakes this wait early, and the loop then reads the top again, so an earlier
        // deadline shortens the sleep.
        st.cv.wait_until(lk, at);
        continue;
      }
      std::function<void()> fn = st.q.top().fn;
      st.q.pop();
      // The callback runs unlocked because it may call after() itself, which takes the same mutex.
      lk.unlock();
      fn();
      // Destroying the callback can release the last reference to the engine and so run the
      // queue's destructor, which locks mu. It therefore has to happen before the lock is taken
      // again.
      fn = nullptr;
      lk.lock();
    }
  }

  std::shared_ptr<state> st_;
  std::thread thread_;
};

// The engine must be owned by a shared_ptr, since openDeviceLocked calls weak_from_this for the
// handshake hook.
std::shared_ptr<Engine> New(Options opt) { return std::shared_ptr<Engine>(new Engine(std::move(opt))); }

// Hooks the caller left empty get the platform's own functions, so the rest of the engine can call
// them without testing for null. WrapTUN has no default and is tested where it is used.
Engine::Engine(Options opt) : opt_(std::move(opt)), timers_(std::make_unique<timerQueue>()) {
  if (opt_.MTU == 0) opt_.MTU = kDefaultMTU;
  if (!opt_.Logger) opt_.Logger = std::make_shared<base::Logger>("", base::StderrSink());
  log_ = opt_.Logger;
  if (!opt_.NewTUN) opt_.NewTUN = [](const std::string& name, int mtu) { return platform::CreateTUN(name, mtu); };
  if (!opt_.NewBind) opt_.NewBind = [] { return std::shared_ptr<platform::Bind>(platform::NewStdBind()); };
  if (!opt_.ConfigureIP) opt_.ConfigureIP = platform::ConfigureIPv4;
  if (!opt_.Route) opt_.Route = platform::AddRoute;
  if (!opt_.Unroute) opt_.Unroute = platform::DelRoute;
  if (!opt_.RouteIfaces) opt_.RouteIfaces = platform::RouteIfaces;
  if (!opt_.ListenUAPI) {
    opt_.ListenUAPI = [](const std::string& name) { return platform::ListenUAPI(name); };
  }
  if (!opt_.Sleep) {
    opt_.Sleep = [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.nanoseconds())); };
  }
  if (!opt_.NewDevice) {
    opt_.NewDevice = [](std::unique_ptr<platform::Tun> tun, std::unique_ptr<platform::Bind> bind,
                        wireguard::Logger logger) {
      return wireguard::Device::New(std::move(tun), std::move(bind), std::move(logger));
    };
  }
  if (!opt_.LookupIPv4) opt_.LookupIPv4 = platform::LookupIPv4;
  if (!opt_.Now) opt_.Now = [] { return base::Monotonic::Now(); };
  if (!opt_.Tick) opt_.Tick = defaultTick;
  if (!opt_.AfterFunc) {
    // The hook holds a raw pointer to the queue, so it must not be called once the destructor has
    // reset timers_.
    opt_.AfterFunc = [q = timers_.get()](base::Duration d, std::function<void()> fn) { q->after(d, std::move(fn)); };
  }
  ProberOptions po;
  po.Interface = opt_.Interface;
  // The prober asks for the transport through this call instead of storing it, so probes follow a
  // device that was closed and opened again.
  po.Transport = [this] { return discoTransport(); };
  po.ResolveEndpoint = [this](const std::string& text) { return resolveEndpoint(text); };
  po.RouteIfaces = opt_.RouteIfaces;
  po.Sleep = opt_.Sleep;
  po.Logger = log_;
  prober_ = std::make_unique<Prober>(std::move(po));
}

Engine::~Engine() {
  // Close joins the device's threads while the timer queue still exists, as they may use it. The
  // queue goes next, before the other members, so a callback in progress on its thread is waited
  // for while they are intact.
  Close();
  timers_.reset();
}

// ---- Probes: the transport is looked up under mu_, the rest runs unlocked ----

dataplane::ProbeResult Engine::ProbeDirect(const base::Context& ctx, const std::string& public_key,
                                           const std::string& peer_id, const std::string& endpoint, int count,
                                           base::Duration timeout) {
  return prober_->ProbeDirect(ctx, public_key, peer_id, endpoint, count, timeout);
}

dataplane::CandidateProbeResult Engine::ProbeCandidates(const base::Context& ctx, const std::string& public_key,
                                                        const std::string& peer_id,
                                                        const std::vector<model::Candidate>& peer_candidates,
                                                        const std::vector<model::Candidate>& own_candidates,
                                                        int count, base::Duration timeout) {
  return prober_->ProbeCandidates(ctx, public_key, peer_id, peer_candidates, own_candidates, count, timeout);
}

std::vector<dataplane::CandidateProbeResult> Engine::ProbeCandidatesAll(
    const base::Context& ctx, const std::vector<dataplane::CandidateProbeRequest>& peers,
    const std::vector<model::Candidate>& own_candidates, int count, base::Duration timeout) {
  return prober_->ProbeCandidatesAll(ctx, peers, own_candidates, count, timeout);
}

dataplane::AliveResult Engine::ProbeAlive(const std::string& public_key, const std::string& endpoint,
                                          base::Duration timeout) {
  return prober_->ProbeAlive(public_key, endpoint, timeout);
}

std::vector<dataplane::AliveResult> Engine::ProbeAliveAll(const std::vector<dataplane::AliveTarget>& targets,
                                                          base::Duration timeout) {
  return prober_->ProbeAliveAll(targets, timeout);
}

// ---- Configure and the device ----

base::Result<std::string> Engine::Configure(const std::string& address) {
  if (opt_.Interface.empty()) return base::Error::New("interface name is required");
  if (opt_.ListenPort < 1 || opt_.ListenPort > 65535) return base::Errorf("invalid listen port %d", opt_.ListenPort);
  auto addr = base::IPv4Addr::Parse(address);
  if (!addr.ok()) return base::Errorf("invalid interface address %.64q", address);
  std::string canonical = addr->String();

  auto kp = LoadOrCreateKey(opt_.StateDir);
  if (!kp.ok()) return kp.error();

  std::lock_guard lk(mu_);
  // Tells applyKeyLocked whether openDeviceLocked has just written the key, so that a fresh device
  // is not configured twice. The transport and pub_ still need it in both cases.
  bool opened = false;
  if (!dev_) {
    auto tun = newTUN(opt_.Interface);
    if (!tun.ok()) return base::Errorf("create %s: %w", opt_.Interface, tun.error());
    if (auto err = openDeviceLocked(std::move(*tun), opt_.NewBind(), kp->private_key)) return err;
    loadLearnedLocked();
    opened = true;
  }
  base::Error err = applyKeyLocked(kp->private_key, kp->public_key, !opened);
  // Wiped before err is looked at, so this copy goes even when applying the key failed.
  crypto::Wipe({reinterpret_cast<uint8_t*>(kp->private_key.data()), kp->private_key.size()});
  if (err) return err;
  // An unchanged address causes no system call. address_ is set only after ConfigureIP succeeds,
  // so a failed attempt is made again by the next Configure.
  if (canonical != address_) {
    if (auto cerr = opt_.ConfigureIP(opt_.Interface, canonical, opt_.MTU)) return cerr;
    address_ = canonical;
  }
  return pub_;
}

base::Result<std::unique_ptr<platform::Tun>> Engine::newTUN(const std::string& name) {
  auto tun = opt_.NewTUN(name, opt_.MTU);
  if (!tun.ok()) return tun.error();
  if (opt_.WrapTUN) return opt_.WrapTUN(std::move(*tun));
  return std::move(*tun);
}

// Call with mu_ held. dev_ and bind_ are set only once Up has succeeded; on an earlier failure the
// device is closed here and the engine stays unconfigured, so Configure can start over.
base::Error Engine::openDeviceLocked(std::unique_ptr<platform::Tun> tun, std::shared_ptr<platform::Bind> transport,
                                     const std::string& priv) {
  wireguard::Logger wglog;
  wglog.prefix = "cwent-wg(" + opt_.Interface + ") ";
  wglog.errorf = [out = base::StdoutSink()](const std::string& line) { out->Write(line + "\n"); };
  DevicePtr dev = opt_.NewDevice(std::move(tun), std::make_unique<sharedBind>(transport), std::move(wglog));

  // The key and the port go in while the device is down, so that Up opens
  // the transport on the configured port: a port in use fails here instead
  // of leaving the device on a random port.
  auto hex = keyHex(priv);
  if (!hex.ok()) {
    dev->Close();
    return hex.error();
  }
  std::string text = keyConfig(*hex, opt_.ListenPort);
  base::Error err = dev->IpcSet(text);
  // Both strings hold the private key in hex and are wiped before the result is examined, so the
  // failure path clears them too.
  crypto::Wipe({reinterpret_cast<uint8_t*>(text.data()), text.size()});
  crypto::Wipe({reinterpret_cast<uint8_t*>(hex->data()), hex->size()});
  if (err) {
    dev->Close();
    return base::Errorf("configure wireguard: %w", err);
  }
  if (auto uerr = dev->Up()) {
    dev->Close();
    return base::Errorf("bring %s up: %w", opt_.Interface, uerr);
  }
  dev_ = dev;
  bind_ = transport;

  if (auto disco = std::dynamic_pointer_cast<overlaysock::discoBind>(transport)) {
    // The transport keeps this hook and the engine keeps the transport, so a strong reference
    // would form a cycle and the engine would never be destroyed.
    std::weak_ptr<Engine> self = weak_from_this();
    disco->SetHandshakeRequestHook([self](const overlaysock::PublicKey& key) {
      if (auto e = self.lock()) e->onHandshakeRequest(key);
    });
    // A raw this is enough here: closeDeviceLocked retires the thread, and Close joins it before
    // returning.
    hs_thread_.start([this, disco](const base::Context& stop) { requestHandshakes(disco, stop); });
  }

  if (opt_.UAPI) {
    auto listener = opt_.ListenUAPI(opt_.Interface);
    // The socket is optional. If it cannot be opened, the interface still works and only a warning
    // is logged.
    if (!listener.ok()) {
      log_->Printf("warning: wireguard uapi socket for %s: %v", opt_.Interface, listener.error());
    } else {
      uapi_ = std::move(*listener);
      // The raw listener pointer stays valid until the thread ends, because closing moves the
      // listener into the retired set, whose threads are joined before its listeners are
      // destroyed.
      uapi_thread_.start([this, l = uapi_.get(), dev](const base::Context& stop) { serveUAPI(l, dev, stop); });
    }
  }
  return {};
}

base::Error Engine::applyKeyLocked(const std::string& priv, const std::string& pub, bool to_device) {
  // priv_ is recorded last, so a failure partway leaves the old value and the next Configure goes
  // through all the steps again instead of returning here.
  if (priv == priv_) return {};
  auto hex = keyHex(priv);
  if (!hex.ok()) return hex.error();
  if (to_device) {
    std::string text = keyConfig(*hex, opt_.ListenPort);
    base::Error err = dev_->IpcSet(text);
    crypto::Wipe({reinterpret_cast<uint8_t*>(text.data()), text.size()});
    if (err) return base::Errorf("configure wireguard: %w", err);
  }
  crypto::Wipe({reinterpret_cast<uint8_t*>(hex->data()), hex->size()});
  // The transport keeps its own copy of the key for disco, so it must change along with the
  // device's. A transport without disco skips this.
  if (auto disco = std::dynamic_pointer_cast<overlaysock::discoBind>(bind_)) {
    auto raw = decodeKey(priv);
    if (!raw.ok()) return raw.error();
    base::Error err = disco->SetPrivateKey(*raw);
    crypto::Wipe(*raw);
    if (err) return base::Errorf("configure disco: %w", err);
  }
  priv_ = priv;
  pub_ = pub;
  return {};
}

void Engine::serveUAPI(platform::StreamListener* listener, DevicePtr dev, const base::Context& ctx) {
  // A failed accept pauses and tries again until the device closes.
  platform::AcceptLoop accepts(*listener, ctx, [this](const base::Error& e) {
    log_->Printf("wireguard uapi socket for %s: accept: %v; retrying", opt_.Interface, e);
  });
  for (;;) {
    auto conn = accepts.Next();
    if (!conn.ok()) return;
    std::shared_ptr<platform::Stream> s = std::move(*conn);
    // This thread takes conns_mu_ without mu_, while closeDeviceLocked takes conns_mu_ with mu_
    // held. Taking mu_ inside this section would reverse that order and could deadlock.
    std::lock_guard lk(conns_mu_);
    // A connection accepted while the device is closing would miss the loop that closes the known
    // ones, and its thread would then hold up the join.
    if (conns_closed_) {
      s->Close();
      return;
    }
    // Connections that ended are reaped as new ones come.
    for (auto it = conns_.begin(); it != conns_.end();) {
      // Erasing an entry joins its thread. done is the last thing that thread sets, so the join
      // does not wait on a client.
      if (it->done->load()) {
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread owns references to the stream, the device and the flag and does not touch the
    // engine, so it can be joined with conns_mu_ held.
    conns_.push_back(uapiConn{s, std::jthread([s, dev, done] {
                                dev->ServeUAPI(*s);
                                s->Close();
                                done->store(true);
                              }),
                              done});
  }
}

// Call with mu_ held. Streams and the listener are closed so that the threads blocked on them
// return, but the threads themselves are only moved to out: joining them here could deadlock on
// mu_.
void Engine::closeDeviceLocked(retired& out) {
  if (uapi_) {
    uapi_->Close();
    out.listeners.push_back(std::move(uapi_));
  }
  uapi_thread_.retire(out.threads);
  {
    std::lock_guard lk(conns_mu_);
    // Set under the same lock that serveUAPI registers with, so a new connection is either in the
    // list and closed below, or sees the flag and closes itself.
    conns_closed_ = true;
    for (auto& c : conns_) {
      c.stream->Close();
      out.threads.push_back(std::move(c.thread));
    }
    conns_.clear();
  }
  hs_thread_.retire(out.threads);
  if (dev_) dev_->Close();
  dev_.reset();
  bind_.reset();
  // Without clearing these two, the next Configure would take the key and address as already
  // applied, and a new transport would get no disco key and a new interface no address.
  priv_.clear();
  address_.clear();
}

base::Error Engine::Close() {
  // Threads that take mu_ are joined after it is released.
  retired r;
  {
    std::lock_guard lk(mu_);
    closeDeviceLocked(r);
    pub_.clear();
    extras_.clear();
    routes_.clear();
    // The adapters went with the device, and their routes with them.
    osRoutes_.clear();
    peerHosts_.clear();
    hostRoutes_.clear();
    routedTo_.clear();
    mux_.reset();
    nets_.clear();
    localRoutes_.clear();
    remoteRoutes_.clear();
  }
  release(r);
  return {};
}

void Engine::release(retired& r) {
  // Destroying the threads joins them. Neither mu_ nor conns_mu_ may be held here, since the
  // accept thread needs conns_mu_ to finish.
  r.threads.clear();
  std::lock_guard lk(conns_mu_);
  // Cleared only after the accept thread has ended; any sooner, a late connection could be
  // registered with nobody left to close it.
  conns_closed_ = false;
}

base::Error Engine::Down() { return Close(); }

// ---- Bookkeeping ----

base::Result<Engine::DevicePtr> Engine::device() {
  std::lock_guard lk(mu_);
  if (!dev_) return kErrNotConfigured;
  // The caller gets shared ownership, so the object outlives the lock even if Close runs
  // meanwhile; later calls may then find the device closed.
  return dev_;
}

// Null both without a device and with a transport that has no disco, so callers must test the
// result.
std::shared_ptr<overlaysock::discoBind> Engine::discoTransport() {
  std::lock_guard lk(mu_);
  return std::dynamic_pointer_cast<overlaysock::discoBind>(bind_);
}

std::shared_ptr<overlaysock::initiationReplayer> Engine::replayer() {
  std::lock_guard lk(mu_);
  return std::dynamic_pointer_cast<overlaysock::initiationReplayer>(bind_);
}

base::Result<std::map<std::string, peerState>> Engine::peers(wireguard::Device& dev) {
  auto text = dev.IpcGet();
  if (!text.ok()) return text.error();
  auto out = parsePeers(*text);
  // The full configuration dump includes the interface's private key, so the text is wiped as soon
  // as the peers are parsed.
  crypto::Wipe({reinterpret_cast<uint8_t*>(text->data()), text->size()});
  return out;
}

// Asks the device for one peer instead of the whole dump. An empty optional means the device does
// not know the key, which is not an error.
base::Result<std::optional<peerState>> Engine::peerOf(wireguard::Device& dev, const std::array<uint8_t, 32>& key) {
  auto text = dev.IpcGetPeer(key);
  if (!text.ok()) return text.error();
  auto parsed = parsePeers(*text);
  crypto::Wipe({reinterpret_cast<uint8_t*>(text->data()), text->size()});
  if (parsed.empty()) return std::optional<peerState>();
  return std::optional<peerState>(std::move(parsed.begin()->second));
}

base::Result<std::string> Engine::resolveEndpoint(const std::string& text) {
  return engine::resolveEndpoint(text, opt_.LookupIPv4);
}

base::Monotonic Engine::now() { return opt_.Now(); }

base::Error Engine::applyPeer(wireguard::Device& dev, const std::string& hex, const std::string& address,
                              const std::string& endpoint, bool keepalive, const std::vector<std::string>& current,
                              const std::vector<std::string>& allowed) {
  // Two writes: first the allowed IPs the peer should no longer have, then its full configuration.
  // If the first fails, the second is not sent. Giving an endpoint turns keepalive on even when
  // the caller did not ask for it.
  std::string stale = staleAllowedIPsConfig(hex, address, current, allowed);
  if (!stale.empty()) {
    if (auto err = dev.IpcSet(stale)) return err;
  }
  return dev.IpcSet(peerConfig(hex, address, endpoint, keepalive || !endpoint.empty(), allowed));
}

void Engine::setExtras(const std::string& hex, const std::vector<std::string>& extras) {
  std::lock_guard lk(mu_);
  // An empty list removes the entry, so the map holds only peers that have extras.
  if (extras.empty()) {
    extras_.erase(hex);
  } else {
    extras_[hex] = extras;
  }
}

std::vector<std::string> Engine::extrasOf(const std::string& hex) {
  std::lock_guard lk(mu_);
  auto it = extras_.find(hex);
  return it == extras_.end() ? std::vector<std::string>{} : it->second;
}

void Engine::pruneExtras(const std::set<std::string>& wanted) {
  std::lock_guard lk(mu_);
  std::erase_if(extras_, [&](const auto& kv) { return !wanted.count(kv.first); });
}

void Engine::logOnce(const std::string& text) {
  std::lock_guard lk(mu_);
  // The whole text is the key, so a message with another address or error counts as new. Close
  // leaves this set alone, so reopening the device does not repeat old messages.
  if (logged_.insert(text).second) log_->Print(text);
}

// ---- The agent's operations ----

base::Error Engine::ReconcilePeers(const std::vector<dataplane::PeerConfig>& desired) {
  return ReconcilePeers(base::Context::Background(), desired);
}

// Compares the desired list with one snapshot of the device's peers, writes the listed peers one
// by one, then syncs routes and removes snapshot peers that are no longer wanted. A failure on one
// peer does not stop the others; the result is the error that passErrors ranks first.
base::Error Engine::ReconcilePeers(const base::Context& ctx, const std::vector<dataplane::PeerConfig>& desired) {
  auto dev = device();
  if (!dev.ok()) return dev.error();
  auto current = peers(**dev);
  if (!current.ok()) return base::Errorf("list wireguard peers: %w", current.error());

  std::set<std::string> wanted;
  std::vector<overlaysock::PublicKey> disco_keys;
  bool new_peer = false;
  passErrors errs;
  auto log_once = [this](const std::string& s) { logOnce(s); };
  // Another device's unusable record is logged once and left out; the rest
  // of the pass goes on.
  auto skipped = [&](const base::Error& err) {
    logOnce(err.message());
    errs.note(base::Error::WithCause(err.message(), dataplane::kErrPeerSkipped));
  };
  std::map<std::string, std::string> carried;
  {
    std::lock_guard lk(mu_);
    // Copied out, because the loop resolves these endpoints and mu_ should not be held during a
    // lookup.
    carried = carried_;
  }
  std::map<std::string, std::vector<hostRoute>> hosts;

  // The context is looked at on the 64th entry, the 128th and so on, so a list of 63 runs to its
  // end even after a stop.
  size_t seen = 0;
  for (const auto& want : desired) {
    // A stop ends the pass here; the peers not reached keep what they had.
    if (++seen % 64 == 0 && ctx.Done()) return ctx.Err();
    if (blank(want.PublicKey)) continue;
    dataplane::PeerConfig p;
    if (!cleanPeer(want, p, log_once)) continue;
    auto raw = decodeKey(p.PublicKey);
    if (!raw.ok()) {
      skipped(base::Errorf("configure peer %s: %w", p.Address, raw.error()));
      continue;
    }
    std::string hex = wireguard::HexKey(*raw);
    peerState cur;
    auto found = current->find(hex);
    bool existed = found != current->end();
    if (existed) cur = found->second;

    // The endpoint the agent gives, else the one carried over for a peer the
    // device has no endpoint for.
    std::string desired_ep;
    if (auto r = resolveEndpoint(p.Endpoint); r.ok()) {
      desired_ep = *r;
    } else {
      // The peer is still set up, only without that endpoint.
      skipped(base::Errorf("configure peer %s: %w", p.Address, r.error()));
    }
    // endpoint is what gets written; desired_ep is what the agent asked for. Holding and kicking
    // go by desired_ep, so a carried endpoint is tried without being treated as the agent's
    // choice.
    std::string endpoint = desired_ep;
    if (blank(p.Endpoint) && cur.Endpoint.empty()) {
      if (auto it = carried.find(hex); it != carried.end()) {
        auto r = resolveEndpoint(it->second);
        if (r.ok()) endpoint = *r;
      }
    }
    std::vector<std::string> allowed = p.ExtraAddresses;
    for (auto& prefix : routePrefixes(p.Routes)) allowed.push_back(std::move(prefix));

    // Entered before the write, so a peer whose write fails is not taken for stale and removed at
    // the end of the pass.
    wanted.insert(hex);
    disco_keys.push_back(*raw);
    // An address the agent names is the path it chose: packets still coming
    // through the relay must not take it back (held before the write, so none
    // slips in between).
    const bool hold = holdsDirect(desired_ep);
    // A new peer is not in the device yet, so its hold has to wait until after the write. The
    // later call also lifts a hold that no longer applies.
    if (hold && existed) (void)(*dev)->HoldDirectEndpoint(*raw, true);
    if (auto err = applyPeer(**dev, hex, p.Address, endpoint, !cur.Endpoint.empty(), cur.AllowedIPs, allowed)) {
      errs.note(base::Errorf("configure peer %s: %w", p.Address, err));
      continue;
    }
    (void)(*dev)->HoldDirectEndpoint(*raw, hold);
    setExtras(hex, p.ExtraAddresses);
    setPeerRoutes(hex, p.Routes);
    new_peer = new_peer || !existed;
    // An existing peer whose endpoint changed is kicked, and one that had no endpoint gets a first
    // handshake towards the new one. The same endpoint as before causes neither, so repeated
    // passes leave a working session alone.
    if (!desired_ep.empty() && existed) {
      if (!cur.Endpoint.empty() && cur.Endpoint != desired_ep) {
        kick(**dev, p.PublicKey);
      } else if (cur.Endpoint.empty()) {
        firstHandshake(*dev, p.PublicKey, desired_ep);
      }
    }
    // The flag goes by the snapshot and the agent's record, so a peer that runs on a carried
    // endpoint still counts as having none.
    wantHandshake(hex, p.PeerID, cur.Endpoint.empty() && blank(p.Endpoint), *raw);
    hosts[hex] = hostRoutesFor(p.Address, p.ExtraAddresses);
  }
  // Runs once after the loop with the complete set, so an address that moved from one peer to
  // another is judged with both peers known.
  errs.note(syncHostRoutes(wanted, std::move(hosts)));

  pruneHandshakeWants(wanted);
  pruneExtras(wanted);
  // The carried endpoints serve one full pass; after a failure of this
  // device they wait for the next.
  if (!errs.deviceFailed()) {
    std::lock_guard lk(mu_);
    // A skipped record does not count as a device failure, so one bad peer cannot keep old
    // endpoints in use pass after pass.
    carried_.clear();
  }
  saveLearned(**dev, desired);
  errs.note(syncRoutes(wanted));

  // The replay comes after the new peers are in the device and the transport has their keys, since
  // WireGuard drops an initiation from a peer it does not know.
  if (auto disco = discoTransport()) disco->SetPeers(disco_keys);
  if (new_peer) {
    if (auto r = replayer()) r->ReplayInitiations();
  }
  // Stale peers go in one request (a shrinking list can leave thousands);
  // should it fail, one by one, so that each failure is its own.
  std::vector<std::string> stale;
  // This walks the snapshot from the start of the pass, so a peer added by SetPeerEndpoint in the
  // meantime is left for the next pass to judge.
  for (const auto& [hex, st] : *current) {
    if (!wanted.count(hex)) stale.push_back(removePeerConfig(hex));
  }
  std::string all;
  for (const auto& text : stale) all += text;
  // A single stale peer goes straight to the loop, as a batch of one would gain nothing. With
  // three, one combined request is tried, and only if it fails are three separate ones sent.
  if (!stale.empty() && (stale.size() == 1 || (*dev)->IpcSet(all))) {
    for (const auto& text : stale) {
      if (auto err = (*dev)->IpcSet(text)) errs.note(base::Errorf("remove stale peer: %w", err));
    }
  }
  return errs.first();
}

// Moves one peer to a given endpoint between full passes and creates the peer if the device lacks
// it. An endpoint that does not resolve fails the call before anything is written, whereas
// ReconcilePeers goes on without it.
base::Error Engine::SetPeerEndpoint(const std::string& public_key, const std::string& address,
                                    const std::string& endpoint) {
  if (blank(public_key) || blank(address)) return base::Error::New("peer public key and address are required");
  auto addr = base::IPv4Addr::Parse(address);
  if (!addr.ok()) return base::Errorf("set peer endpoint %.64q: not an IPv4 address", address);
  std::string a = addr->String();
  auto dev = device();
  if (!dev.ok()) return dev.error();
  auto hex = keyHex(public_key);
  if (!hex.ok()) return base::Errorf("set peer endpoint %s: %w", a, hex.error());
  auto raw = decodeKey(public_key);
  auto current = peerOf(**dev, *raw);
  if (!current.ok()) return base::Errorf("list wireguard peers: %w", current.error());
  // The extras and routes recorded by the last pass must be in the list again; otherwise applyPeer
  // would see them as stale and take them off the peer.
  std::vector<std::string> extras = extrasOf(*hex);
  std::vector<std::string> allowed = extras;
  for (auto& prefix : routePrefixesOf(*hex)) allowed.push_back(std::move(prefix));
  auto ep = resolveEndpoint(endpoint);
  if (!ep.ok()) return base::Errorf("set peer endpoint %s: %w", a, ep.error());
  std::vector<std::string> cur;
  const bool existed = current->has_value();
  if (existed) cur = (*current)->AllowedIPs;
  const bool hold = holdsDirect(*ep);
  if (hold && existed) (void)(*dev)->HoldDirectEndpoint(*raw, true);
  if (auto err = applyPeer(**dev, *hex, a, *ep, true, cur, allowed)) {
    return base::Errorf("set peer endpoint %s: %w", a, err);
  }
  (void)(*dev)->HoldDirectEndpoint(*raw, hold);
  // Recorded, so that the next pass removes them when the peer no longer
  // holds this address.
  auto routes = hostRoutesFor(a, extras);
  {
    std::lock_guard lk(mu_);
    peerHosts_[*hex] = routes;
    hostRoutes_.insert(routes.begin(), routes.end());
  }
  // The routes are installed after mu_ is released. They are already recorded, so if this fails
  // the next pass still knows about them.
  return routeHosts(routes);
}

// Returns an empty string both for a peer the device does not know and for one without an
// endpoint. Errors are kept for a missing device, a bad key or a failed query.
base::Result<std::string> Engine::PeerEndpoint(const std::string& public_key) {
  auto dev = device();
  if (!dev.ok()) return dev.error();
  auto raw = decodeKey(public_key);
  if (!raw.ok()) return raw.error();
  auto current = peerOf(**dev, *raw);
  if (!current.ok()) return current.error();
  return current->has_value() ? (*current)->Endpoint : std::string();
}

}  // namespace cwent::engine
