// The overlay socket as the WireGuard device's transport: open and close,
// the receive demultiplexer, sends, endpoints, and the memory and replay of
// handshake initiations.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "base/format.h"
#include "base/ids.h"
#include "overlaysock/overlaysock.h"
#include "platform/wgdev.h"

namespace cwent::overlaysock {

const base::Error kErrBindAlreadyOpen = base::Error::New("bind is already open");
const base::Error kErrSocketNotOpen = base::Error::New("overlaysock: socket not open");
const base::Error kErrNoRelaySession = base::Error::New("overlaysock: no relay session");
const base::Error kErrWrongEndpointType = base::Error::New("endpoint type does not correspond with bind type");
const base::Error kErrNoPrivateKey = base::Error::New("overlaysock: private key not set");
const base::Error kErrPingTimeout = base::Error::New("disco ping timeout");
const base::Error kErrBindingTimeout = base::Error::New("binding timeout");

namespace {

constexpr size_t kMaxInits = 16;
constexpr size_t kReplayCapacity = 16;
constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr base::Duration kReplayDelay = base::Duration::Milliseconds(100);
constexpr base::Duration kReplayMaxAge = base::Duration::Seconds(4);
constexpr base::Duration kReplayAgain = base::Duration::Milliseconds(100);
// Enough distinct sources for any real peer set; beyond it the cache restarts.
constexpr size_t kEndpointCacheMax = 4096;

bool IsMessage(ByteView d, uint8_t type, size_t size) {
  return d.size() == size && d[0] == type && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

}  // namespace

base::Result<stun::AddrPort> ParseAddrPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return base::Errorf("invalid endpoint %q: missing ']'", text);
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return base::Errorf("invalid endpoint %q: missing port", text);
    }
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::Errorf("invalid endpoint %q: missing port", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return base::Errorf("invalid endpoint %q: an IPv6 address needs brackets", text);
    }
  }
  uint32_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return base::Errorf("invalid endpoint %q: bad port", text);
  }
  auto ip = stun::IPAddr::Parse(host);
  if (!ip.ok()) return base::Wrap(base::Sprintf("invalid endpoint %q", text), ip.error());
  return stun::AddrPort{ip->Unmap(), static_cast<uint16_t>(p)};
}

namespace {

// The address of one of the batched transport's endpoints (4 address bytes,
// then the port little-endian).
stun::AddrPort AddrOf(const platform::Endpoint& ep) {
  std::string b = ep.DstToBytes();
  if (b.size() != 6) return {};
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  return {stun::IPAddr::V4(base::IPv4Addr::FromOctets(u(0), u(1), u(2), u(3))),
          static_cast<uint16_t>(u(4) | (u(5) << 8))};
}

base::Error IPv6NotSupported(const stun::AddrPort& ap) {
  return base::Errorf("overlaysock: IPv6 endpoint %s not supported", ap.String());
}

}  // namespace

udpEndpoint::udpEndpoint(const stun::AddrPort& ap, platform::EndpointPtr inner)
    : ap_(ap), inner_(std::move(inner)), text_(ap.String()) {
  Bytes b = disco::MarshalAddrPort(ap);
  bytes_.assign(b.begin(), b.end());
}

// Initiations waiting to be delivered again; closed with the socket.
class Conn::ReplayQueue {
 public:
  bool TryPush(heldInit h) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= kReplayCapacity) return false;
    q_.push_back(std::move(h));
    cv_.notify_one();
    return true;
  }
  // The next entry, or none once closed.
  std::optional<heldInit> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (closed_) return std::nullopt;
    heldInit h = std::move(q_.front());
    q_.pop_front();
    return h;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<heldInit> q_;
  bool closed_ = false;
};

// One receive function's state: the batched transport's receive function and
// a cache of endpoints by the transport's own (themselves cached per
// source), so the steady state allocates nothing per packet.
class Conn::Receiver {
 public:
  Receiver(platform::ReceiveFunc inner, platform::LargeReceiveFunc inner_large)
      : inner(std::move(inner)), inner_large(std::move(inner_large)) {}

  const platform::EndpointPtr& Lookup(platform::EndpointPtr ep) {
    auto it = cache_.find(ep.get());
    if (it != cache_.end()) return it->second;
    if (cache_.size() >= kEndpointCacheMax) cache_.clear();
    const platform::Endpoint* key = ep.get();
    stun::AddrPort ap = AddrOf(*ep);
    // The entry holds the inner endpoint, so its address is not reused while cached.
    return cache_.emplace(key, std::make_shared<udpEndpoint>(ap, std::move(ep))).first->second;
  }

  platform::ReceiveFunc inner;
  platform::LargeReceiveFunc inner_large;  // null when the transport has none

 private:
  std::unordered_map<const platform::Endpoint*, platform::EndpointPtr> cache_;
};

Conn::Conn(Logf logf, Options options)
    : logf_(logf ? std::move(logf) : Logf([](const std::string&) {})),
      wall_(options.wall ? options.wall : &base::SystemClock()),
      mono_(options.monotonic ? std::move(options.monotonic) : std::function<base::Monotonic()>(base::Monotonic::Now)),
      start_burst_(std::move(options.start_burst)),
      transport_(std::move(options.transport)),
      proto_(platform::NewStdBind()),
      batch_size_(proto_->BatchSize()),
      ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Conn::~Conn() {
  cancel_();
  std::list<Task> threads;
  {
    std::lock_guard lk(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
  Close();
}

std::shared_ptr<Conn> New(Logf logf, Options options) {
  return std::make_shared<Conn>(std::move(logf), std::move(options));
}

void Conn::spawn(std::function<void(const base::Context&)> fn) {
  std::lock_guard lk(threads_mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  if (ctx_.Done()) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Task{std::thread([fn = std::move(fn), ctx = ctx_, done] {
                            fn(ctx);
                            done->store(true);
                          }),
                          done});
}

std::shared_ptr<platform::Bind> Conn::socket() {
  std::lock_guard lk(mu_);
  return pc_;
}

std::shared_ptr<RelaySession> Conn::currentRelay() {
  std::lock_guard lk(mu_);
  return relay_;
}

uint16_t Conn::LocalPort() const {
  std::lock_guard lk(mu_);
  return pc_ ? port_ : 0;
}

base::Result<platform::Bind::Opened> Conn::Open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (pc_) return kErrBindAlreadyOpen;
  std::shared_ptr<platform::Bind> pc = transport_ ? transport_() : platform::NewStdBind();
  auto inner = pc->Open(port);
  if (!inner.ok()) return inner.error();
  auto q = std::make_shared<ReplayQueue>();
  pc_ = pc;
  port_ = inner->port;
  replayq_ = q;

  Opened opened;
  opened.port = inner->port;
  for (size_t i = 0; i < inner->receivers.size(); ++i) {
    platform::LargeReceiveFunc large;
    if (i < inner->large_receivers.size()) large = std::move(inner->large_receivers[i]);
    bool has_large = static_cast<bool>(large);
    auto rx = std::make_shared<Receiver>(std::move(inner->receivers[i]), std::move(large));
    // The socket outlives the device that calls these: the device closes its
    // transport and joins its receive threads before it goes.
    Conn* raw = this;
    opened.receivers.push_back([raw, rx](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                         std::span<platform::EndpointPtr> eps) {
      return raw->receive(*rx, bufs, sizes, eps);
    });
    platform::LargeReceiveFunc outer;
    if (has_large) {
      outer = [raw, rx](std::span<std::span<uint8_t>> bufs, std::span<platform::LargeDatagram> out) {
        return raw->receiveLarge(*rx, bufs, out);
      };
    }
    opened.large_receivers.push_back(std::move(outer));
  }
  // The replay function keeps its own queue: after a Close and a new Open an
  // old thread never takes from the new one.
  opened.receivers.push_back([q](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                 std::span<platform::EndpointPtr> eps) -> base::Result<int> {
    if (bufs.empty() || sizes.empty() || eps.empty()) return base::Errorf("overlaysock: no buffers");
    for (;;) {
      std::optional<heldInit> h = q->Pop();
      if (!h) return platform::kErrNetClosed;
      if (h->data.size() > bufs[0].size()) continue;
      std::memcpy(bufs[0].data(), h->data.data(), h->data.size());
      sizes[0] = static_cast<int>(h->data.size());
      eps[0] = h->ep;
      return 1;
    }
  });
  return opened;
}

base::Error Conn::Close() {
  std::shared_ptr<platform::Bind> pc;
  std::shared_ptr<ReplayQueue> q;
  {
    std::lock_guard lk(mu_);
    pc = std::move(pc_);
    pc_.reset();
    port_ = 0;
    q = std::move(replayq_);
    replayq_.reset();
  }
  if (q) q->Close();
  if (!pc) return {};
  return pc->Close();
}

platform::EndpointPtr Conn::sortDatagram(Receiver& rx, uint8_t* p, size_t& size, size_t room,
                                         platform::EndpointPtr src_ep, relayRead& relay) {
  if (!src_ep) return nullptr;
  ByteView d(p, size);
  // WireGuard messages carry three zero bytes after their type; disco and
  // relay datagrams start with their magic.
  bool wireguard_shape = size >= 4 && p[1] == 0 && p[2] == 0 && p[3] == 0;
  if (!wireguard_shape) {
    if (disco::Is(d)) {
      handleDisco(d, AddrOf(*src_ep), "");
      return nullptr;
    }
    uint8_t type = relay::PacketType(d);
    if (type == relay::kTypeBindingResponse) {
      handleBinding(d, AddrOf(*src_ep));
      return nullptr;
    }
    if (type != 0) {
      if (!relay.read) {
        relay.relay = currentRelay();
        relay.read = true;
      }
      if (relay.relay && AddrOf(*src_ep) == relay.relay->Addr()) {
        std::optional<RelaySession::Unwrapped> u = relay.relay->handle(d);
        if (!u) return nullptr;
        if (disco::Is(u->data)) {
          handleDisco(u->data, stun::AddrPort{}, u->peer_id);
          return nullptr;
        }
        // A packet that does not fit is dropped, never cut short.
        if (u->data.empty() || u->data.size() > room) return nullptr;
        std::memcpy(p, u->data.data(), u->data.size());
        size = u->data.size();
        platform::EndpointPtr ep = std::make_shared<relayEndpoint>(u->peer_id);
        noteInitiation(ByteView(p, size), ep);
        return ep;
      }
    }
  }
  platform::EndpointPtr ep = rx.Lookup(std::move(src_ep));
  if (size == kInitiationSize) noteInitiation(ByteView(p, size), ep);
  return ep;
}

base::Result<int> Conn::receive(Receiver& rx, std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                std::span<platform::EndpointPtr> eps) {
  for (;;) {
    base::Result<int> r = rx.inner(bufs, sizes, eps);
    if (!r.ok()) return r.error();
    int n = std::min<int>(*r, static_cast<int>(std::min(bufs.size(), std::min(sizes.size(), eps.size()))));
    int out = 0;
    relayRead relay;
    for (int i = 0; i < n; ++i) {
      size_t size = static_cast<size_t>(sizes[i]);
      platform::EndpointPtr src_ep = std::move(eps[i]);
      eps[i].reset();
      platform::EndpointPtr ep = sortDatagram(rx, bufs[i].data(), size, bufs[i].size(), std::move(src_ep), relay);
      if (!ep) continue;
      if (out != i) std::memmove(bufs[out].data(), bufs[i].data(), size);
      sizes[out] = static_cast<int>(size);
      eps[out] = std::move(ep);
      ++out;
    }
    if (out > 0) return out;
  }
}

base::Result<int> Conn::receiveLarge(Receiver& rx, std::span<std::span<uint8_t>> bufs,
                                     std::span<platform::LargeDatagram> out) {
  for (;;) {
    base::Result<int> r = rx.inner_large(bufs, out);
    if (!r.ok()) return r.error();
    size_t n = std::min(static_cast<size_t>(std::max(*r, 0)), out.size());
    size_t kept = 0;
    relayRead relay;
    // A run of WireGuard datagrams from one source is looked up once.
    platform::EndpointPtr last_inner, last_ep;
    for (size_t i = 0; i < n; ++i) {
      platform::LargeDatagram d = std::move(out[i]);
      if (!d.ep || d.buf >= bufs.size() || d.offset > bufs[d.buf].size() || d.len > bufs[d.buf].size() - d.offset) {
        continue;
      }
      uint8_t* p = bufs[d.buf].data() + d.offset;
      size_t size = d.len;
      bool wireguard_shape = size >= 4 && p[1] == 0 && p[2] == 0 && p[3] == 0;
      if (wireguard_shape && d.ep == last_inner) {
        d.ep = last_ep;
        if (size == kInitiationSize) noteInitiation(ByteView(p, size), d.ep);
      } else if (wireguard_shape) {
        last_inner = d.ep;
        d.ep = sortDatagram(rx, p, size, d.len, std::move(d.ep), relay);
        last_ep = d.ep;
      } else {
        d.ep = sortDatagram(rx, p, size, d.len, std::move(d.ep), relay);
        if (!d.ep) continue;
        d.len = static_cast<uint32_t>(size);
      }
      out[kept++] = std::move(d);
    }
    if (kept > 0) return static_cast<int>(kept);
  }
}

base::Result<platform::EndpointPtr> Conn::ParseEndpoint(std::string_view text) {
  constexpr std::string_view kRelayPrefix = "relay:";
  if (text.substr(0, kRelayPrefix.size()) == kRelayPrefix) {
    std::string_view id = text.substr(kRelayPrefix.size());
    if (id.empty()) return base::Error::New("overlaysock: empty relay peer id");
    // The control's ID rule, within what a relay frame can carry.
    if (base::CheckID("relay peer id", id) || id.size() > relay::kMaxPeerID) {
      return base::Errorf("overlaysock: invalid relay peer id %.40q", id);
    }
    return platform::EndpointPtr(std::make_shared<relayEndpoint>(std::string(id)));
  }
  auto ap = ParseAddrPort(text);
  if (!ap.ok()) return ap.error();
  platform::EndpointPtr inner;
  if (ap->ip.Is4()) {
    auto parsed = proto_->ParseEndpoint(ap->String());
    if (!parsed.ok()) return parsed.error();
    inner = *parsed;
  }
  return platform::EndpointPtr(std::make_shared<udpEndpoint>(*ap, std::move(inner)));
}

base::Error Conn::Send(std::span<const std::span<const uint8_t>> bufs, const platform::EndpointPtr& ep) {
  // Direct paths first: they carry the bulk.
  if (auto* u = dynamic_cast<const udpEndpoint*>(ep.get())) {
    auto pc = socket();
    if (!pc) return kErrSocketNotOpen;
    if (!u->inner()) return IPv6NotSupported(u->ap());
    forgetAnswered(bufs, *ep);
    return pc->Send(bufs, u->inner());
  }
  if (auto* r = dynamic_cast<const relayEndpoint*>(ep.get())) {
    auto relay = currentRelay();
    if (!relay) return kErrNoRelaySession;
    forgetAnswered(bufs, *ep);
    for (const auto& b : bufs) {
      if (base::Error err = relay->sendData(r->peer_id(), b)) return err;
    }
    return {};
  }
  return kErrWrongEndpointType;
}

base::Error Conn::WriteTo(ByteView datagram, const stun::AddrPort& dst) {
  auto pc = socket();
  if (!pc) return kErrSocketNotOpen;
  stun::AddrPort ap = dst.Unmap();
  if (ap.ip.Is6()) return IPv6NotSupported(ap);
  if (!ap.ip.Is4()) return base::Error::New("overlaysock: no destination address");
  auto ep = proto_->ParseEndpoint(ap.String());
  if (!ep.ok()) return ep.error();
  std::span<const uint8_t> one[1] = {datagram};
  return pc->Send(one, *ep);
}

void Conn::SetMappingChangeHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  mapHook_ = std::move(hook);
}

void Conn::mappingChanged() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    hook = mapHook_;
  }
  if (hook) hook();
}

std::shared_ptr<RelaySession> Conn::SwapRelay(std::shared_ptr<RelaySession> session) {
  std::lock_guard lk(mu_);
  std::swap(relay_, session);
  return session;
}

void Conn::DetachRelay(const RelaySession* session) {
  std::lock_guard lk(mu_);
  if (relay_.get() == session) relay_.reset();
}

void Conn::noteInitiation(ByteView data, const platform::EndpointPtr& ep) {
  if (!IsMessage(data, 1, kInitiationSize)) return;
  heldInit h;
  h.key = ep->DstToString();
  h.ep = ep;
  h.data.assign(data.begin(), data.end());
  h.at = now();
  std::lock_guard lk(mu_);
  h.seq = ++initSeq_;
  std::erase_if(inits_, [&](const heldInit& e) { return e.key == h.key; });
  while (inits_.size() >= kMaxInits) inits_.pop_front();
  inits_.push_back(std::move(h));
}

void Conn::forgetAnswered(std::span<const std::span<const uint8_t>> bufs, const platform::Endpoint& dst) {
  bool answers = std::any_of(bufs.begin(), bufs.end(), [](auto b) { return IsMessage(b, 2, kResponseSize); });
  if (!answers) return;
  std::string key = dst.DstToString();
  std::lock_guard lk(mu_);
  auto it = std::find_if(inits_.begin(), inits_.end(), [&](const heldInit& e) { return e.key == key; });
  if (it != inits_.end()) inits_.erase(it);
}

void Conn::ReplayInitiations() {
  uint64_t mark;
  {
    std::lock_guard lk(mu_);
    mark = initSeq_;
  }
  spawn([this, mark](const base::Context& ctx) {
    if (base::Sleep(ctx, kReplayDelay)) return;
    replayUpTo(mark);
  });
}

void Conn::replayUpTo(uint64_t mark) {
  base::Monotonic t = now();
  std::lock_guard lk(mu_);
  if (!replayq_) return;
  for (heldInit& e : inits_) {
    if (e.seq > mark || t.Since(e.at) > kReplayMaxAge) continue;
    if (e.replayed && t.Since(*e.replayed) < kReplayAgain) continue;
    heldInit copy;
    copy.key = e.key;
    copy.ep = e.ep;
    copy.data = e.data;
    copy.at = e.at;
    copy.seq = e.seq;
    if (replayq_->TryPush(std::move(copy))) e.replayed = t;
  }
}

// ---- A device's view of a shared socket ----

namespace {

class SharedBind : public platform::Bind {
 public:
  explicit SharedBind(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  size_t BatchSize() const override { return c_->BatchSize(); }
  base::Error Close() override { return c_->Close(); }
  base::Result<Opened> Open(uint16_t port) override { return c_->Open(port); }
  base::Result<platform::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return c_->ParseEndpoint(text);
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const platform::EndpointPtr& ep) override {
    return c_->Send(bufs, ep);
  }
  base::Error SetMark(uint32_t mark) override { return c_->SetMark(mark); }

 private:
  std::shared_ptr<Conn> c_;
};

}  // namespace

std::unique_ptr<platform::Bind> DeviceBind(std::shared_ptr<Conn> conn) {
  return std::make_unique<SharedBind>(std::move(conn));
}

}  // namespace cwent::overlaysock
