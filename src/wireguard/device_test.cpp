#include "wireguard/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "wireguard/device_impl.h"
#include "wireguard/noise.h"
#include "wireguard/timers.h"
#include "wireguard/uapi.h"

// Counts heap allocations while enabled, to keep the data path allocation-free.
namespace {
std::atomic<bool> g_count_allocs{false};
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Out of line, so the compiler does not pair the inlined malloc and free.
__attribute__((noinline)) void* operator new(size_t n) {
  if (g_count_allocs.load(std::memory_order_relaxed)) g_allocs.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace cwent::wireguard {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5000ms) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A fixed ring of packet slots: no allocation per packet once warm.
class PacketRing {
 public:
  PacketRing() : slots_(1024) {
    for (auto& s : slots_) s.data.reserve(2048);
  }
  bool Push(std::span<const uint8_t> data, const platform::EndpointPtr& ep) {
    std::unique_lock lk(mu_);
    if (block_when_full) cv_.wait(lk, [&] { return count_ < slots_.size() || closed_; });
    if (count_ == slots_.size() || closed_) return false;
    Slot& s = slots_[(head_ + count_) % slots_.size()];
    s.data.assign(data.begin(), data.end());
    s.ep = ep;
    ++count_;
    cv_.notify_all();
    return true;
  }
  // Blocks; false once closed and empty.
  bool Pop(std::span<uint8_t> out, int& size, platform::EndpointPtr* ep) { return PopAt(out, size, ep, true); }
  // false when nothing is queued.
  bool TryPop(std::span<uint8_t> out, int& size) { return PopAt(out, size, nullptr, false); }
  // Pops what is queued into bufs like a batched read: waits for the first
  // packet only. 0 once closed and empty.
  int PopBatch(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, std::span<platform::EndpointPtr> eps,
               size_t offset) {
    int n = 0;
    while (static_cast<size_t>(n) < bufs.size() &&
           PopAt(bufs[n].subspan(offset), sizes[n], eps.empty() ? nullptr : &eps[n], n == 0)) {
      ++n;
    }
    return n;
  }
  // Pops what is queued into large buffers as a merging transport would: a
  // run of equal-sized datagrams from one source (the last may be shorter)
  // shares a buffer. Waits for the first only; 0 once closed and empty.
  int PopLarge(std::span<std::span<uint8_t>> bufs, std::span<platform::LargeDatagram> out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ > 0 || closed_; });
    size_t n = 0, b = 0, at = 0, seg = 0;
    bool open_run = false;
    platform::EndpointPtr run_ep;
    while (count_ > 0 && n < out.size() && b < bufs.size()) {
      Slot& s = slots_[head_];
      size_t len = s.data.size();
      bool joins = at > 0 && open_run && s.ep == run_ep && len <= seg && at + len <= bufs[b].size();
      if (at > 0 && !joins) {
        if (++b == bufs.size()) break;
        at = 0;
      }
      if (at == 0) {
        seg = len;
        run_ep = s.ep;
        open_run = true;
      }
      std::memcpy(bufs[b].data() + at, s.data.data(), len);
      out[n++] = {static_cast<uint32_t>(b), static_cast<uint32_t>(at), static_cast<uint32_t>(len), s.ep};
      if (len < seg) open_run = false;
      at += len;
      s.ep.reset();
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    if (block_when_full) cv_.notify_all();
    return static_cast<int>(n);
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Reopen() {
    std::lock_guard lk(mu_);
    closed_ = false;
    count_ = 0;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Room for slots packets (while empty).
  void Grow(size_t slots) {
    std::lock_guard lk(mu_);
    slots_.resize(std::max(slots, slots_.size()));
    for (auto& s : slots_) s.data.reserve(2048);
  }
  // Pushes wait for room instead of dropping (for throughput runs).
  std::atomic<bool> block_when_full{false};

 private:
  bool PopAt(std::span<uint8_t> out, int& size, platform::EndpointPtr* ep, bool wait) {
    std::unique_lock lk(mu_);
    if (wait) cv_.wait(lk, [&] { return count_ > 0 || closed_; });
    if (count_ == 0) return false;
    Slot& s = slots_[head_];
    size = static_cast<int>(std::min(out.size(), s.data.size()));
    std::memcpy(out.data(), s.data.data(), static_cast<size_t>(size));
    if (ep) *ep = s.ep;
    s.ep.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    if (block_when_full) cv_.notify_all();
    return true;
  }

  struct Slot {
    Packet data;
    platform::EndpointPtr ep;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;
};

class FakeEndpoint : public platform::Endpoint {
 public:
  explicit FakeEndpoint(std::string name) : name_(std::move(name)) {}
  void ClearSrc() override {}
  std::string DstIP() const override { return name_.rfind("relay:", 0) == 0 ? "" : name_.substr(0, name_.find(':')); }
  std::string DstToBytes() const override { return name_; }
  std::string DstToString() const override { return name_; }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }

 private:
  std::string name_;
};

class FakeBind;

// Routes datagrams between fake binds by endpoint text.
struct FakeNet {
  std::mutex mu;
  std::map<std::string, FakeBind*> routes;
  FakeBind* Route(const std::string& name) {
    std::lock_guard lk(mu);
    auto it = routes.find(name);
    return it == routes.end() ? nullptr : it->second;
  }
};

struct SentRecord {
  uint8_t type;
  size_t size;
  std::string to;
};

class FakeBind : public platform::Bind {
 public:
  FakeBind(FakeNet& net, std::string name) : net_(net), source_(std::make_shared<FakeEndpoint>(name)) {
    std::lock_guard lk(net.mu);
    net.routes[name] = this;
  }
  size_t BatchSize() const override { return 16; }
  base::Error Close() override {
    in_.Close();
    std::lock_guard lk(mu_);
    open_ = false;
    stall_cv_.notify_all();
    return base::Error();
  }
  base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (open_) return base::Error::New("bind is already open");
    if (static_cast<int>(port) == busy_port) return base::Error::New("address already in use");
    open_ = true;
    opens.push_back(port);
    in_.Reopen();
    Opened o;
    o.port = port == 0 ? 40000 : port;
    o.receivers.push_back([this](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                 std::span<platform::EndpointPtr> eps) -> base::Result<int> {
      int n = in_.PopBatch(bufs, sizes, eps, 0);
      if (n == 0) return platform::kErrNetClosed;
      return n;
    });
    if (large) {
      o.large_receivers.push_back(
          [this](std::span<std::span<uint8_t>> bufs, std::span<platform::LargeDatagram> out) -> base::Result<int> {
            int n = in_.PopLarge(bufs, out);
            if (n == 0) return platform::kErrNetClosed;
            return n;
          });
    }
    return o;
  }
  base::Result<platform::EndpointPtr> ParseEndpoint(std::string_view text) override {
    if (text.empty() || text == "relay:") return base::Error::New("bad endpoint");
    return platform::EndpointPtr(std::make_shared<FakeEndpoint>(std::string(text)));
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const platform::EndpointPtr& ep) override {
    std::string to = ep->DstToString();
    platform::EndpointPtr src;
    {
      std::unique_lock lk(mu_);
      stall_cv_.wait(lk, [&] { return !stalled_ || !open_; });
      if (!open_) return base::Error::New("closed");
      src = source_;
      for (const auto& b : bufs) {
        if (record) sent.push_back({b[0], b.size(), to});
      }
    }
    FakeBind* dst = drop ? nullptr : net_.Route(to);
    if (dst == nullptr) return base::Error();
    for (const auto& b : bufs) dst->in_.Push(b, src);
    return base::Error();
  }
  base::Error SetMark(uint32_t mark) override {
    mark_ = mark;
    return base::Error();
  }

  // While stalled, sends wait (until unstalled or closed), as on a full link.
  void Stall(bool on) {
    std::lock_guard lk(mu_);
    stalled_ = on;
    stall_cv_.notify_all();
  }

  // Where our datagrams appear to come from.
  void SetSource(const std::string& name) {
    std::lock_guard lk(mu_);
    source_ = std::make_shared<FakeEndpoint>(name);
  }
  std::vector<SentRecord> Sent() {
    std::lock_guard lk(mu_);
    return sent;
  }
  void ClearSent() {
    std::lock_guard lk(mu_);
    sent.clear();
  }
  int Count(uint8_t type, size_t size = 0) {
    int n = 0;
    for (const auto& r : Sent()) {
      if (r.type == type && (size == 0 || r.size == size)) ++n;
    }
    return n;
  }
  std::vector<uint16_t> Opens() {
    std::lock_guard lk(mu_);
    return opens;
  }

  std::atomic<bool> drop{false};
  std::atomic<bool> record{true};
  bool large = false;  // offers large receives (set before Open)
  std::atomic<uint32_t> mark_{0};
  int busy_port = -1;

 private:
  FakeNet& net_;
  std::mutex mu_;
  std::condition_variable stall_cv_;
  bool stalled_ = false;
  bool open_ = false;
  platform::EndpointPtr source_;
  std::vector<SentRecord> sent;
  std::vector<uint16_t> opens;

 public:
  PacketRing in_;
};

class FakeTun : public platform::Tun {
 public:
  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    int n = in.PopBatch(bufs, sizes, {}, offset);
    if (n == 0) return platform::kErrTunClosed;
    return n;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    for (auto& b : bufs) out.Push(b.subspan(offset), nullptr);
    return static_cast<int>(bufs.size());
  }
  size_t BatchSize() const override { return 16; }
  base::Result<int> MTU() const override { return 1420; }
  std::string Name() const override { return "fake0"; }
  platform::TunEvents& Events() override { return events_; }
  base::Error Close() override {
    in.Close();
    large_in.Close();
    return base::Error();
  }

  // With large set (before the device is made), reads come from large_in:
  // each item a u16 count, then that many packets, each a u16 length and
  // its bytes; a packet of length 0 is one that proves malformed when cut.
  size_t LargeReadSize() const override { return large ? 65536 : 0; }
  base::Result<platform::LargeRead> ReadLarge(std::span<uint8_t> buf, bool wait) override {
    int size = 0;
    if (!(wait ? large_in.Pop(buf, size, nullptr) : large_in.TryPop(buf, size))) {
      if (wait) return platform::kErrTunClosed;
      return platform::LargeRead{};
    }
    uint16_t count;
    std::memcpy(&count, buf.data(), 2);
    return platform::LargeRead{static_cast<size_t>(size), count, 4};
  }
  size_t CutLarge(std::span<const uint8_t> buf, size_t i, std::span<uint8_t> dst) const override {
    size_t at = 2;
    for (;;) {
      uint16_t len;
      std::memcpy(&len, buf.data() + at, 2);
      if (i-- == 0) {
        if (len > dst.size()) return 0;
        std::memcpy(dst.data(), buf.data() + at + 2, len);
        return len;
      }
      at += 2 + len;
    }
  }

  // Packets from the OS (in) and to the OS (out).
  PacketRing in, out;
  PacketRing large_in;
  bool large = false;

 private:
  platform::TunEvents events_;
};

Packet IPv4(const char* src, const char* dst, size_t payload, uint32_t seq = 0) {
  Packet p(20 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  uint32_t s = base::IPv4Addr::Parse(src)->value(), d = base::IPv4Addr::Parse(dst)->value();
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(d >> (24 - 8 * i));
  }
  for (size_t i = 20; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + seq);
  if (payload >= 4) std::memcpy(p.data() + 20, &seq, 4);
  return p;
}

Key TestKey(uint8_t seed) {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(seed * 31 + i);
  crypto::X25519Clamp(k);
  return k;
}

struct Node {
  std::string name;
  Key priv, pub;
  FakeTun* tun;
  FakeBind* bind;
  std::unique_ptr<Device> dev;
  std::vector<std::string> logs;
  std::mutex log_mu;
};

// Two devices, A (10.0.0.1) and B (10.0.0.2), over one fake network.
class DevicePair : public ::testing::Test {
 protected:
  void MakeNode(Node& n, const std::string& name, uint8_t seed, const DeviceOptions& opts) {
    n.name = name;
    n.priv = TestKey(seed);
    n.pub = crypto::X25519PublicKey(n.priv);
    auto tun = std::make_unique<FakeTun>();
    tun->large = large_tun_;
    auto bind = std::make_unique<FakeBind>(net_, name);
    bind->large = large_bind_;
    n.tun = tun.get();
    n.bind = bind.get();
    Logger logger{[&n](const std::string& line) {
                    std::lock_guard lk(n.log_mu);
                    n.logs.push_back(line);
                  },
                  "wg(" + name + ") "};
    n.dev = Device::New(std::move(tun), std::move(bind), std::move(logger), opts);
  }

  void Start(bool manual_clock = false, size_t under_load = 0, bool b_knows_a_endpoint = true) {
    DeviceOptions opts = options_;
    if (manual_clock) opts.clock = &clock_;
    opts.workers = 4;
    opts.under_load_queue = under_load;
    DeviceOptions a_opts = opts;
    if (a_pool_ != 0) a_opts.pool_size = a_pool_;
    MakeNode(a_, "192.0.2.1:51820", 1, a_opts);
    MakeNode(b_, "192.0.2.2:51820", 2, opts);
    ASSERT_EQ(IpcErrno(a_.dev->IpcSet("private_key=" + HexKey(a_.priv) +
                                      "\nlisten_port=51820\npublic_key=" + HexKey(b_.pub) +
                                      "\nendpoint=192.0.2.2:51820\nallowed_ip=10.0.0.2/32\n")),
              0);
    std::string bconf = "private_key=" + HexKey(b_.priv) + "\nlisten_port=51820\npublic_key=" + HexKey(a_.pub) +
                        "\nallowed_ip=10.0.0.1/32\n";
    if (b_knows_a_endpoint) bconf += "endpoint=192.0.2.1:51820\n";
    ASSERT_EQ(IpcErrno(b_.dev->IpcSet(bconf)), 0);
    ASSERT_TRUE(a_.dev->Up().ok());
    ASSERT_TRUE(b_.dev->Up().ok());
  }

  void TearDown() override {
    if (a_.dev) a_.dev->Close();
    if (b_.dev) b_.dev->Close();
  }

  // Sends one packet from A's OS and checks that B's OS gets it unchanged.
  void AToB(const Packet& p) { Pass(a_, b_, p); }
  void Pass(Node& from, Node& to, const Packet& p) {
    from.tun->in.Push(p, nullptr);
    Packet got(4096);
    int n = 0;
    ASSERT_TRUE(WaitFor([&] { return to.tun->out.Size() > 0; }));
    ASSERT_TRUE(to.tun->out.Pop(got, n, nullptr));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, p);
  }

  // Takes count packets from B's OS: they must carry the sequence numbers
  // 0 to count - 1 in order, each packet size_of(its number) bytes.
  void ExpectSequence(uint32_t count, const std::function<size_t(uint32_t)>& size_of) {
    Packet got(4096);
    for (uint32_t i = 0; i < count; ++i) {
      int n = 0;
      ASSERT_TRUE(WaitFor([&] { return b_.tun->out.Size() > 0; })) << "after " << i;
      ASSERT_TRUE(b_.tun->out.Pop(got, n, nullptr));
      uint32_t seq;
      std::memcpy(&seq, got.data() + 20, 4);
      ASSERT_EQ(seq, i);
      ASSERT_EQ(static_cast<size_t>(n), size_of(i)) << i;
    }
  }

  std::map<std::string, std::string> PeerInfo(Node& n) {
    std::map<std::string, std::string> out;
    auto text = n.dev->IpcGet();
    EXPECT_TRUE(text.ok());
    bool in_peer = false;
    std::string_view s = *text;
    while (!s.empty()) {
      size_t nl = s.find('\n');
      std::string_view line = s.substr(0, nl);
      s = nl == std::string_view::npos ? "" : s.substr(nl + 1);
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string k(line.substr(0, eq));
      if (k == "public_key") in_peer = true;
      if (in_peer) out[k] = std::string(line.substr(eq + 1));
    }
    return out;
  }

  // Moves the shared clock in steps, letting the timer threads run. On a busy
  // machine they may lag the steps: what must have happened by then is waited
  // for, not read at once.
  void Advance(base::Duration d, base::Duration step = base::Duration::Milliseconds(500)) {
    for (base::Duration done; done < d; done += step) {
      clock_.Advance(std::min(step, d - done));
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);
  }

  FakeNet net_;
  ManualClock clock_;
  DeviceOptions options_;  // what Start gives both devices, besides its own settings
  size_t a_pool_ = 0;      // A's pool alone, when set
  bool large_tun_ = false;  // the devices' TUNs hand out super-packets
  bool large_bind_ = false;  // the devices' transports hand out merged batches whole
  Node a_, b_;
};

TEST_F(DevicePair, PacketsFlowBothWaysAfterHandshake) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 100));
  // And back, on the responder's now confirmed keypair.
  Packet back = IPv4("10.0.0.2", "10.0.0.1", 33);
  b_.tun->in.Push(back, nullptr);
  Packet got(4096);
  int n = 0;
  ASSERT_TRUE(WaitFor([&] { return a_.tun->out.Size() > 0; }));
  ASSERT_TRUE(a_.tun->out.Pop(got, n, nullptr));
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, back);

  EXPECT_EQ(a_.bind->Count(kTypeInitiation, kInitiationSize), 1);
  EXPECT_EQ(b_.bind->Count(kTypeResponse, kResponseSize), 1);
  // 100-byte payload + 20 header = 120, padded to 128: 16 + 128 + 16 on the wire.
  EXPECT_EQ(a_.bind->Count(kTypeTransport, 160), 1);

  auto info = PeerInfo(b_);
  EXPECT_EQ(info["endpoint"], "192.0.2.1:51820");
  EXPECT_NE(info["last_handshake_time_sec"], "0");
  EXPECT_EQ(info["protocol_version"], "1");
  EXPECT_NE(info["rx_bytes"], "0");
  EXPECT_NE(info["tx_bytes"], "0");
}

// B drops and re-adds A over and over while A keeps starting handshakes:
// a handshake racing the removal must leave nothing behind that outlives the
// removed peer (the sanitizer build catches a use after free), and the
// devices still connect afterwards.
TEST_F(DevicePair, PeerRemovalRacingHandshakesLeavesNothingBehind) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  std::string readd = "replace_peers=true\npublic_key=" + HexKey(a_.pub) +
                      "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n";
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      EXPECT_EQ(IpcErrno(b_.dev->IpcSet("public_key=" + HexKey(a_.pub) + "\nremove=true\n")), 0);
      EXPECT_EQ(IpcErrno(b_.dev->IpcSet(readd)), 0);
    }
  });
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    a_.dev->ExpireCurrentKeypairs(b_.pub);
    a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 10), nullptr);
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  churn.join();
  // The churn's initiations emptied B's per-source handshake allowance; one
  // more dropped there would wait out REKEY_TIMEOUT. Let it refill (a burst
  // of 5 at 20 a second).
  std::this_thread::sleep_for(300ms);
  // Late packets of the churn may still come; the new one must come too.
  ASSERT_TRUE(a_.dev->ExpireCurrentKeypairs(b_.pub).ok());
  // Packets staged during the churn go first and may fill the queue, so the
  // new one is offered until it gets through.
  Packet last = IPv4("10.0.0.1", "10.0.0.2", 77);
  Packet got(4096);
  bool arrived = WaitFor([&] {
    a_.tun->in.Push(last, nullptr);
    std::this_thread::sleep_for(20ms);
    while (b_.tun->out.Size() > 0) {
      int n = 0;
      b_.tun->out.Pop(got, n, nullptr);
      if (static_cast<size_t>(n) == last.size() && std::equal(last.begin(), last.end(), got.begin())) return true;
    }
    return false;
  });
  EXPECT_TRUE(arrived);
}

// A (10.0.0.1) with two peers, B (10.0.0.2) and C (10.0.0.3), which know only A.
class DeviceTrio : public DevicePair {
 protected:
  void StartTrio() {
    DeviceOptions opts;
    opts.workers = 4;
    MakeNode(a_, "192.0.2.1:51820", 1, opts);
    MakeNode(b_, "192.0.2.2:51820", 2, opts);
    MakeNode(c_, "192.0.2.3:51820", 3, opts);
    ASSERT_EQ(IpcErrno(a_.dev->IpcSet("private_key=" + HexKey(a_.priv) + "\nlisten_port=51820\npublic_key=" +
                                      HexKey(b_.pub) + "\nendpoint=192.0.2.2:51820\nallowed_ip=10.0.0.2/32\n" +
                                      "public_key=" + HexKey(c_.pub) +
                                      "\nendpoint=192.0.2.3:51820\nallowed_ip=10.0.0.3/32\n")),
              0);
    for (Node* n : {&b_, &c_}) {
      ASSERT_EQ(IpcErrno(n->dev->IpcSet("private_key=" + HexKey(n->priv) + "\nlisten_port=51820\npublic_key=" +
                                        HexKey(a_.pub) + "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n")),
                0);
    }
    for (Node* n : {&a_, &b_, &c_}) ASSERT_TRUE(n->dev->Up().ok());
  }
  void TearDown() override {
    if (c_.dev) c_.dev->Close();
    DevicePair::TearDown();
  }
  // Takes count packets from t, or what came within the wait.
  static std::vector<Packet> Take(FakeTun& t, size_t count) {
    std::vector<Packet> got;
    Packet buf(4096);
    while (got.size() < count && WaitFor([&] { return t.out.Size() > 0; })) {
      int n = 0;
      if (!t.out.Pop(buf, n, nullptr)) break;
      got.emplace_back(buf.begin(), buf.begin() + n);
    }
    return got;
  }
  Node c_;
};

// The packet paths over either transport: one that copies each datagram
// out, and one that hands out merged batches whole for the workers to
// decrypt out of.
class DeviceTransports : public DeviceTrio, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { large_bind_ = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Transports, DeviceTransports, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Large" : "Copying"; });

TEST_P(DeviceTransports, ManyPacketsArriveInOrder) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  constexpr uint32_t kCount = 600;
  for (uint32_t i = 0; i < kCount; ++i) a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 200 + i % 700, i), nullptr);
  ExpectSequence(kCount, [](uint32_t i) { return 20 + 200 + i % 700; });
}

// A burst larger than a peer's queues used to hold, while the receiving OS
// takes nothing and the network passes datagrams only as fast as they are
// taken: the packets wait in the devices (the pools bound them) and then all
// arrive, in order, instead of being dropped where a queue is full.
TEST_P(DeviceTransports, BurstsWaitInsteadOfBeingDropped) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  constexpr uint32_t kCount = 6000;
  a_.tun->in.block_when_full = true;
  b_.bind->in_.block_when_full = true;
  // The receiver drops what arrives while it has no free element (it never
  // waits for one); its OS side takes everything here, so what is tested is
  // that the sender waits.
  b_.tun->out.Grow(2 * kCount);
  std::thread os([&] {
    for (uint32_t i = 0; i < kCount; ++i) a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 100 + i % 300, i), nullptr);
  });
  // A failure below must not leave the pushing thread blocked for ever.
  struct Join {
    PacketRing& ring;
    std::thread& t;
    ~Join() {
      ring.Close();
      t.join();
    }
  } join{a_.tun->in, os};
  std::this_thread::sleep_for(300ms);  // the queues fill up meanwhile
  ExpectSequence(kCount, [](uint32_t i) { return 20 + 100 + i % 300; });
}

// A large read of the given packets (see FakeTun).
Packet Large(const std::vector<Packet>& pkts) {
  Packet out(2);
  uint16_t count = static_cast<uint16_t>(pkts.size());
  std::memcpy(out.data(), &count, 2);
  for (const Packet& p : pkts) {
    uint16_t len = static_cast<uint16_t>(p.size());
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 2);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Super-packets are cut on the workers, four of them here, in any order;
// what leaves must still be each packet in the order read, with the ones
// that prove malformed left out and lone packets among them.
TEST_F(DevicePair, SuperPacketsCutByTheWorkersArriveInOrder) {
  large_tun_ = true;
  Start();
  a_.tun->large_in.Push(Large({IPv4("10.0.0.1", "10.0.0.2", 10)}), nullptr);
  ASSERT_TRUE(WaitFor([&] { return b_.tun->out.Size() > 0; }));
  Packet got(4096);
  int n = 0;
  b_.tun->out.Pop(got, n, nullptr);
  uint32_t seq = 0;
  // In rounds that fit the fake network's and TUN's queues.
  for (int round = 0; round < 10; ++round) {
    std::vector<uint32_t> want;
    for (int r = 0; r < 30; ++r) {
      std::vector<Packet> pkts;
      size_t count = r % 7 == 0 ? 1 : 1 + (r * 13 + round) % 43;
      for (size_t i = 0; i < count; ++i, ++seq) {
        if (seq % 97 == 5 && i > 0) {  // the first one's header is the read's
          pkts.push_back({});
          continue;
        }
        pkts.push_back(IPv4("10.0.0.1", "10.0.0.2", 200 + seq % 1000, seq));
        want.push_back(seq);
      }
      a_.tun->large_in.Push(Large(pkts), nullptr);
    }
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(WaitFor([&] { return b_.tun->out.Size() > 0; })) << "after " << want[i];
      ASSERT_TRUE(b_.tun->out.Pop(got, n, nullptr));
      uint32_t s;
      std::memcpy(&s, got.data() + 20, 4);
      ASSERT_EQ(s, want[i]);
      ASSERT_EQ(static_cast<size_t>(n), 20 + 200 + s % 1000);
    }
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b_.tun->out.Size(), 0u);
}

// Packets waiting for a session must not hold the super-packets they came
// in: far more of those than the reader has buffers for are read while the
// peer cannot answer, and the reader must still be reading afterwards.
TEST_F(DevicePair, PacketsWaitingForASessionLeaveTheReaderItsBuffers) {
  large_tun_ = true;
  Start();
  ASSERT_TRUE(b_.dev->Down().ok());
  for (uint32_t r = 0; r < 3 * kLargeCap; ++r) {
    a_.tun->large_in.Push(Large({IPv4("10.0.0.1", "10.0.0.2", 50, 2 * r), IPv4("10.0.0.1", "10.0.0.2", 50, 2 * r + 1)}),
                          nullptr);
  }
  ASSERT_TRUE(WaitFor([&] { return a_.tun->large_in.Size() == 0; }));
  ASSERT_TRUE(b_.dev->Up().ok());
  ASSERT_TRUE(a_.dev->ExpireCurrentKeypairs(b_.pub).ok());
  Packet last = IPv4("10.0.0.1", "10.0.0.2", 77, 12345);
  a_.tun->large_in.Push(Large({last, last}), nullptr);
  Packet got(4096);
  bool arrived = WaitFor([&] {
    int n = 0;
    while (b_.tun->out.Size() > 0) {
      b_.tun->out.Pop(got, n, nullptr);
      if (static_cast<size_t>(n) == last.size() && std::equal(last.begin(), last.end(), got.begin())) return true;
    }
    return false;
  });
  EXPECT_TRUE(arrived);
}


// Runs fn on a thread of its own and gives it at most limit: a call that must
// never wait ends the test program with a message rather than hanging it.
void Bounded(const char* what, const std::function<void()>& fn, std::chrono::seconds limit = 30s) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    *done = true;
  });
  if (!WaitFor([&] { return done->load(); }, limit)) {
    std::fprintf(stderr, "%s: still waiting after %lld s\n", what, static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  t.join();
}

TEST(PoolTest, OnlyTheWaitingFormWaitsAndItLeavesTheReserve) {
  Pool pool(16);  // a reserve of 2
  std::vector<Element*> all(16, nullptr);
  ASSERT_EQ(pool.Refill(all.data(), all.size()), 14u);  // stops short of the reserve
  Element* r1 = pool.TryGet();
  Element* r2 = pool.TryGet();
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(pool.TryGet(), nullptr);
  Element* none[2] = {nullptr, nullptr};
  EXPECT_EQ(pool.TryRefill(none, 2), 0u);
  // Holding one, the waiting form returns with what it holds (moved first).
  Element* one[3] = {nullptr, r1, nullptr};
  EXPECT_EQ(pool.Refill(one, 3), 1u);
  EXPECT_EQ(one[0], r1);
  EXPECT_EQ(one[1], nullptr);
  // Holding nothing, it waits until more than the reserve is free, or the close.
  std::atomic<size_t> got{99};
  std::thread waiter([&] {
    Element* slots[4] = {};
    got = pool.Refill(slots, 4);
    pool.Put(slots, got);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.load(), 99u);
  pool.Put(r2);
  pool.Put(all.data(), 2);  // three free: one above the reserve
  ASSERT_TRUE(WaitFor([&] { return got.load() == 1u; }));
  waiter.join();
  r2 = pool.TryGet();  // back to the reserve alone
  std::thread closed([&] {
    Element* slots[4] = {};
    got = pool.Refill(slots, 4);
  });
  // Nothing above the reserve now: it waits, and the close ends the wait.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.load(), 1u);
  pool.Close();
  ASSERT_TRUE(WaitFor([&] { return got.load() == 0u; }));
  closed.join();
  pool.Put(all.data() + 2, 12);
  pool.Put(r1);
  pool.Put(r2);
}

// A with a pool of 64 elements; its extra peers have keys and addresses of
// their own and no endpoint.
class SmallPool : public DevicePair {
 protected:
  void SetUp() override { a_pool_ = 64; }
  static Key ExtraKey(uint32_t i) {
    Key k{};
    for (int b = 0; b < 32; ++b) k[b] = static_cast<uint8_t>((i * 2654435761u) >> (b % 4 * 8)) ^ static_cast<uint8_t>(b);
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    crypto::X25519Clamp(k);
    return crypto::X25519PublicKey(k);
  }
  static std::string ExtraAddress(uint32_t i) {
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  }
  static std::string ExtraPeers(uint32_t n) {
    std::string text;
    for (uint32_t i = 0; i < n; ++i) {
      text += "public_key=" + HexKey(ExtraKey(i)) + "\npersistent_keepalive_interval=25\nallowed_ip=" +
              ExtraAddress(i) + "/32\n";
    }
    return text;
  }
  DeviceImpl& A() { return static_cast<DeviceImpl&>(*a_.dev); }
  bool PoolEmpty(DeviceImpl& d) {
    Element* e = d.pool.TryGet();
    if (e == nullptr) return true;
    d.pool.Put(e);
    return false;
  }
};

// Peers that cannot send (no endpoint, so no session) with keepalives due and
// packets for them from the OS: together they keep only a bounded part of the
// pool, make no handshake messages, and the pair that can send still talks.
TEST_F(SmallPool, EndpointlessPeersNeverStarveThePeersThatCanSend) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  constexpr uint32_t kExtra = 300;
  Bounded("adding peers with keepalives", [&] { EXPECT_EQ(IpcErrno(a_.dev->IpcSet(ExtraPeers(kExtra))), 0); });
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < kExtra; ++i) a_.tun->in.Push(IPv4("10.0.0.1", ExtraAddress(i).c_str(), 10), nullptr);
    ASSERT_TRUE(WaitFor([&] { return a_.tun->in.Size() == 0; }));
  }
  Bounded("keepalives with the staged packets in place", [&] {
    for (uint32_t i = 0; i < kExtra; ++i) EXPECT_TRUE(a_.dev->SendKeepalive(ExtraKey(i)).ok());
  });
  for (uint32_t k = 0; k < 100; ++k) {
    AToB(IPv4("10.0.0.1", "10.0.0.2", 100, k));
    Pass(b_, a_, IPv4("10.0.0.2", "10.0.0.1", 100, k));
  }
  EXPECT_LE(A().staged_waiting.load(), A().staged_budget);
  EXPECT_GT(A().element_drops.load(), 0u);
  for (const auto& r : a_.bind->Sent()) EXPECT_EQ(r.to, "192.0.2.2:51820");
  // Removing them gives back what they held.
  std::string remove;
  for (uint32_t i = 0; i < kExtra; ++i) remove += "public_key=" + HexKey(ExtraKey(i)) + "\nremove=true\n";
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet(remove)), 0);
  EXPECT_EQ(A().staged_waiting.load(), 0u);
}

// Every element taken (the link stalls, the burst behind it fills A's
// queues): configuring, keepalives and the stop all still return.
TEST_F(SmallPool, ConfigurationAndStopWhileEveryElementIsTaken) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  a_.bind->Stall(true);
  for (uint32_t i = 0; i < 200; ++i) a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 100, i), nullptr);
  // The reader leaves the reserve: the test takes that too.
  ASSERT_TRUE(WaitFor([&] { return a_.tun->in.Size() < 200; }));
  std::this_thread::sleep_for(100ms);
  std::vector<Element*> taken;
  while (Element* e = A().pool.TryGet()) taken.push_back(e);
  ASSERT_TRUE(PoolEmpty(A()));
  EXPECT_GT(a_.tun->in.Size(), 0u);  // the burst's rest waits
  Bounded("configuring with an empty pool", [&] {
    EXPECT_EQ(IpcErrno(a_.dev->IpcSet(ExtraPeers(50))), 0);
    EXPECT_EQ(IpcErrno(a_.dev->IpcSet("public_key=" + HexKey(b_.pub) + "\npersistent_keepalive_interval=0\n")), 0);
    EXPECT_EQ(IpcErrno(a_.dev->IpcSet("public_key=" + HexKey(b_.pub) + "\npersistent_keepalive_interval=1\n")), 0);
    EXPECT_TRUE(a_.dev->SendKeepalive(b_.pub).ok());
    EXPECT_TRUE(a_.dev->IpcGet().ok());
  });
  Bounded("closing with an empty pool", [&] { a_.dev->Close(); });
  A().pool.Put(taken.data(), taken.size());
}

// A super-packet of more packets than the pool has: the reader must hand on
// what it holds before it waits for more, or it waits for its own elements.
TEST_F(SmallPool, ASuperPacketLargerThanThePoolStillGoesThrough) {
  large_tun_ = true;
  Start();
  a_.tun->large_in.Push(Large({IPv4("10.0.0.1", "10.0.0.2", 10, 0)}), nullptr);
  ExpectSequence(1, [](uint32_t) { return 30; });  // the session first
  std::vector<Packet> pkts;
  for (uint32_t i = 0; i < 100; ++i) pkts.push_back(IPv4("10.0.0.1", "10.0.0.2", 100, i));
  a_.tun->large_in.Push(Large(pkts), nullptr);
  ExpectSequence(100, [](uint32_t) { return 120; });
}

// B's elements all taken (the test keeps taking what comes free): its receive
// loop must not wait for one, so transport data is dropped and a handshake
// still gets its answer.
TEST_P(DeviceTransports, AReceiverWithoutElementsStillAnswersHandshakes) {
  options_.pool_size = 64;
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  auto& b = static_cast<DeviceImpl&>(*b_.dev);
  std::vector<Element*> taken;
  std::atomic<bool> taking{true};
  std::thread taker([&] {
    while (taking) {
      while (Element* e = b.pool.TryGet()) taken.push_back(e);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto finish = [&] {
    taking = false;
    if (taker.joinable()) taker.join();
  };
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } guard{finish};
  uint32_t seq = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 20; ++i) a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 100, seq++), nullptr);
    std::this_thread::sleep_for(5ms);
    return b.element_drops.load() > 0;
  }, 20000ms));
  int responses = b_.bind->Count(kTypeResponse);
  ASSERT_TRUE(a_.dev->ExpireCurrentKeypairs(b_.pub).ok());
  ASSERT_TRUE(a_.dev->SendHandshakeInitiation(b_.pub).ok());
  EXPECT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeResponse) > responses; }, 10000ms));
  finish();
  b.pool.Put(taken.data(), taken.size());
}

TEST_P(DeviceTransports, InterleavedPeersEachGetTheirOwnPacketsInOrder) {
  // Reads and receives come in batches that mix the two peers in runs of
  // different lengths: every packet must reach its own peer, in order.
  StartTrio();
  for (auto [node, dst] : {std::pair{&b_, "10.0.0.2"}, std::pair{&c_, "10.0.0.3"}}) {
    a_.tun->in.Push(IPv4("10.0.0.1", dst, 10), nullptr);
    ASSERT_EQ(Take(*node->tun, 1).size(), 1u) << dst;
  }
  constexpr uint32_t kPerPeer = 300;
  uint32_t to_b = 0, to_c = 0;
  for (uint32_t run = 1; to_b < kPerPeer || to_c < kPerPeer; run = run % 5 + 1) {
    for (uint32_t i = 0; i < run && to_b < kPerPeer; ++i, ++to_b) {
      a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 100 + to_b % 500, to_b), nullptr);
      b_.tun->in.Push(IPv4("10.0.0.2", "10.0.0.1", 100 + to_b % 500, to_b), nullptr);
    }
    for (uint32_t i = 0; i < 6 - run && to_c < kPerPeer; ++i, ++to_c) {
      a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.3", 100 + to_c % 500, to_c), nullptr);
      c_.tun->in.Push(IPv4("10.0.0.3", "10.0.0.1", 100 + to_c % 500, to_c), nullptr);
    }
  }
  auto seq_of = [](const Packet& p) {
    uint32_t seq;
    std::memcpy(&seq, p.data() + 20, 4);
    return seq;
  };
  for (auto [node, dst] : {std::pair{&b_, 2}, std::pair{&c_, 3}}) {
    auto got = Take(*node->tun, kPerPeer);
    ASSERT_EQ(got.size(), kPerPeer) << "to 10.0.0." << dst;
    for (uint32_t i = 0; i < kPerPeer; ++i) {
      ASSERT_EQ(got[i][19], dst) << i;
      ASSERT_EQ(seq_of(got[i]), i) << "to 10.0.0." << dst;
      ASSERT_EQ(got[i].size(), 20 + 100 + i % 500) << "to 10.0.0." << dst;
    }
  }
  auto got = Take(*a_.tun, 2 * kPerPeer);
  ASSERT_EQ(got.size(), 2 * kPerPeer);
  uint32_t next[4] = {};
  for (const Packet& p : got) {
    uint8_t src = p[15];
    ASSERT_TRUE(src == 2 || src == 3);
    ASSERT_EQ(seq_of(p), next[src]) << "from 10.0.0." << int{src};
    ++next[src];
  }
  EXPECT_EQ(a_.tun->out.Size() + b_.tun->out.Size() + c_.tun->out.Size(), 0u);
}

TEST_F(DevicePair, SourceOutsideAllowedIPsIsDropped) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  a_.tun->in.Push(IPv4("10.9.9.9", "10.0.0.2", 10), nullptr);  // A's OS sends a spoofed source
  a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 11), nullptr);
  Packet got(4096);
  int n = 0;
  ASSERT_TRUE(WaitFor([&] { return b_.tun->out.Size() > 0; }));
  ASSERT_TRUE(b_.tun->out.Pop(got, n, nullptr));
  EXPECT_EQ(n, 31);  // only the second arrived
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b_.tun->out.Size(), 0u);
}

TEST_P(DeviceTransports, EndpointRoamsToTheLatestAuthenticatedSource) {
  Start(false, 0, /*b_knows_a_endpoint=*/false);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  EXPECT_EQ(PeerInfo(b_)["endpoint"], "192.0.2.1:51820");

  // A's packets now arrive through a relay path.
  {
    std::lock_guard lk(net_.mu);
    net_.routes["relay:peer-a"] = a_.bind;
  }
  a_.bind->SetSource("relay:peer-a");
  AToB(IPv4("10.0.0.1", "10.0.0.2", 12));
  EXPECT_EQ(PeerInfo(b_)["endpoint"], "relay:peer-a");
  b_.bind->ClearSent();
  b_.tun->in.Push(IPv4("10.0.0.2", "10.0.0.1", 5), nullptr);
  ASSERT_TRUE(WaitFor([&] { return a_.tun->out.Size() > 0; }));
  auto sent = b_.bind->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().to, "relay:peer-a");
}

// B holds A's direct endpoint: A's messages through a relay path still reach
// B's OS but no longer move the endpoint, whether data or a new handshake; a
// new address of A still does, and so does a configured endpoint.
TEST_P(DeviceTransports, AHeldDirectEndpointIsNotPulledOntoTheRelay) {
  Start(/*manual_clock=*/true, 0, /*b_knows_a_endpoint=*/false);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  ASSERT_EQ(PeerInfo(b_)["endpoint"], "192.0.2.1:51820");
  ASSERT_TRUE(b_.dev->HoldDirectEndpoint(a_.pub, true).ok());
  {
    std::lock_guard lk(net_.mu);
    net_.routes["relay:peer-a"] = a_.bind;
    net_.routes["192.0.2.9:4000"] = a_.bind;
  }
  auto reply_goes_to = [&](const std::string& want) {
    b_.bind->ClearSent();
    b_.tun->in.Push(IPv4("10.0.0.2", "10.0.0.1", 5), nullptr);
    ASSERT_TRUE(WaitFor([&] { return a_.tun->out.Size() > 0; }));
    Packet got(4096);
    int n = 0;
    ASSERT_TRUE(a_.tun->out.Pop(got, n, nullptr));
    auto sent = b_.bind->Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().to, want);
  };

  struct Step {
    std::string what, source;
    bool handshake, hold;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"data through the relay", "relay:peer-a", false, true, "192.0.2.1:51820"},
      {"a handshake through the relay", "relay:peer-a", true, true, "192.0.2.1:51820"},
      {"data from another address", "192.0.2.9:4000", false, true, "192.0.2.9:4000"},
      {"data through the relay again", "relay:peer-a", false, true, "192.0.2.9:4000"},
      {"released, through the relay", "relay:peer-a", false, false, "relay:peer-a"},
  };
  uint32_t seq = 20;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    ASSERT_TRUE(b_.dev->HoldDirectEndpoint(a_.pub, st.hold).ok());
    a_.bind->SetSource(st.source);
    if (st.handshake) {
      clock_.Advance(base::Duration::Seconds(6));  // past the spacing of initiations
      int before = a_.bind->Count(kTypeInitiation);
      ASSERT_TRUE(a_.dev->SendHandshakeInitiation(b_.pub).ok());
      ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) > before; }));
    }
    AToB(IPv4("10.0.0.1", "10.0.0.2", 10, seq++));
    EXPECT_EQ(PeerInfo(b_)["endpoint"], st.want);
    reply_goes_to(st.want);
  }

  // The configuration is always taken, held or not.
  ASSERT_TRUE(b_.dev->HoldDirectEndpoint(a_.pub, true).ok());
  ASSERT_EQ(IpcErrno(b_.dev->IpcSet("public_key=" + HexKey(a_.pub) + "\nendpoint=relay:peer-a\n")), 0);
  EXPECT_EQ(PeerInfo(b_)["endpoint"], "relay:peer-a");
  EXPECT_FALSE(b_.dev->HoldDirectEndpoint(Key{}, true).ok()) << "no such peer";
}

TEST_F(DevicePair, CookieReplyUnderLoadThenHandshakeWithMac2) {
  // Every handshake message counts as arriving under load.
  Start(/*manual_clock=*/true, /*under_load=*/1);
  a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 10), nullptr);
  ASSERT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeCookieReply, kCookieReplySize) == 1; }));
  EXPECT_EQ(b_.bind->Count(kTypeResponse), 0);
  // The retry after REKEY_TIMEOUT carries mac2 and is answered.
  // A is under load too, so B's first response is answered with A's cookie
  // and the exchange after the next retry carries mac2 both ways.
  Advance(base::Duration::Seconds(6));
  ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeCookieReply) == 1; }));
  Advance(base::Duration::Seconds(6));
  ASSERT_TRUE(WaitFor([&] { return b_.tun->out.Size() > 0; }));
  EXPECT_EQ(b_.bind->Count(kTypeResponse), 2);
}

// An initiation to `to` from a key no device knows, with a valid mac1: the
// receiver can refuse it only after the costly part of the handshake.
std::array<uint8_t, kInitiationSize> StrangerInitiation(const Key& to) {
  StaticIdentity stranger;
  stranger.Set(TestKey(99));
  Handshake hs;
  hs.remote_static = to;
  hs.Precompute(stranger);
  const Tai64n ts = {0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0, 0, 0, 0, 0x2a};
  auto msg = CreateInitiation(stranger, hs, TestKey(98), 77, ts);
  std::array<uint8_t, kInitiationSize> out{};
  EXPECT_TRUE(msg.ok());
  if (!msg.ok()) return out;
  msg->Marshal(out);
  CookieGenerator gen;
  gen.Init(to);
  gen.AddMacs(out, 1);
  return out;
}

TEST_F(DevicePair, HandshakeFloodFromOneSourceDoesNotDelayOthers) {
  Start();
  // The transport queues what it cannot deliver yet rather than dropping it,
  // like a socket buffer the device drains: only the device decides what
  // a flood pushes out.
  b_.bind->in_.block_when_full = true;
  auto flood = StrangerInitiation(b_.pub);
  auto flooder = std::make_shared<FakeEndpoint>("198.51.100.7:4444");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread t([&] {
    while (!stop) {
      if (!b_.bind->in_.Push(flood, flooder)) break;
      ++sent;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return sent > 3000; }));
  auto t0 = std::chrono::steady_clock::now();
  a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 10), nullptr);
  bool through = WaitFor([&] { return b_.tun->out.Size() > 0; }, 12000ms);
  auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  b_.bind->in_.Close();
  t.join();
  ASSERT_TRUE(through);
  std::printf("legitimate handshake under a flood of %llu initiations: %lld ms\n",
              static_cast<unsigned long long>(sent.load()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The first initiation got through: a lost one is retried only after 5 s.
  EXPECT_LT(took, 5000ms);
  // The flood got a trickle through: no cookie reply went to anyone else.
  for (const auto& r : b_.bind->Sent()) {
    if (r.type == kTypeCookieReply) {
      EXPECT_EQ(r.to, "198.51.100.7:4444");
    }
  }
}

TEST_F(DevicePair, RetransmitsInitiationsUntilAttemptTimeThenGivesUp) {
  Start(true);
  a_.bind->drop = true;  // nothing reaches B
  a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 10), nullptr);
  ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) == 1; }));
  Advance(base::Duration::Seconds(4));
  EXPECT_EQ(a_.bind->Count(kTypeInitiation), 1);  // not before REKEY_TIMEOUT
  Advance(base::Duration::Milliseconds(1500));
  // The timer thread may run late on a loaded machine; the clock stands still meanwhile.
  EXPECT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) == 2; }, 2000ms));
  Advance(base::Duration::Seconds(100), base::Duration::Milliseconds(250));
  // About 18 at 5 s apart over the 90 s attempt; a timer thread running late
  // on a busy machine files its next retransmission from a later time, so
  // fewer is allowed (10 s apart would give 9).
  int total = a_.bind->Count(kTypeInitiation);
  EXPECT_GE(total, 14);
  EXPECT_LE(total, 20);
  Advance(base::Duration::Seconds(30), base::Duration::Seconds(1));
  EXPECT_EQ(a_.bind->Count(kTypeInitiation), total);  // gave up

  // The staged packet was dropped with the attempt: a later handshake sends nothing old.
  a_.bind->drop = false;
  EXPECT_TRUE(a_.dev->SendHandshakeInitiation(b_.pub).ok());
  ASSERT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeResponse) == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b_.tun->out.Size(), 0u);
}

TEST_F(DevicePair, KeepaliveTimers) {
  Start(true);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  std::this_thread::sleep_for(20ms);
  // A sent the keepalive confirming the session, then data; B received data
  // and sent nothing: B answers with a keepalive after KEEPALIVE_TIMEOUT.
  int b_keepalives = b_.bind->Count(kTypeTransport, kTransportMinSize);
  Advance(base::Duration::Seconds(9));
  EXPECT_EQ(b_.bind->Count(kTypeTransport, kTransportMinSize), b_keepalives);
  Advance(base::Duration::Seconds(2));
  EXPECT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeTransport, kTransportMinSize) == b_keepalives + 1; }));

  // Persistent keepalive: one every interval while idle.
  ASSERT_EQ(IpcErrno(b_.dev->IpcSet("public_key=" + HexKey(a_.pub) + "\npersistent_keepalive_interval=25\n")), 0);
  ASSERT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeTransport, kTransportMinSize) == b_keepalives + 2; }));
  Advance(base::Duration::Seconds(26), base::Duration::Seconds(1));
  EXPECT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeTransport, kTransportMinSize) == b_keepalives + 3; }));
  Advance(base::Duration::Seconds(25), base::Duration::Seconds(1));
  EXPECT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeTransport, kTransportMinSize) == b_keepalives + 4; }));
}

TEST_F(DevicePair, NewHandshakeWhenDataGoesUnanswered) {
  Start(true);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  Advance(base::Duration::Seconds(20), base::Duration::Seconds(1));  // keepalives settle
  int before = a_.bind->Count(kTypeInitiation);
  a_.bind->drop = true;
  int data = a_.bind->Count(kTypeTransport);
  a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 10), nullptr);
  ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeTransport) == data + 1; }));
  Advance(base::Duration::Seconds(14), base::Duration::Seconds(1));
  EXPECT_EQ(a_.bind->Count(kTypeInitiation), before);
  Advance(base::Duration::Seconds(2), base::Duration::Milliseconds(250));
  EXPECT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) == before + 1; }));
}

TEST_F(DevicePair, InitiatorRekeysAfterRekeyAfterTime) {
  Start(true);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  Advance(base::Duration::Seconds(121), base::Duration::Seconds(2));
  int before = a_.bind->Count(kTypeInitiation);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));  // still sent on the old keypair
  ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) == before + 1; }));
  ASSERT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeResponse) == 2; }));
  AToB(IPv4("10.0.0.1", "10.0.0.2", 11));
}

TEST_F(DevicePair, InitiatorRekeysAfterRekeyAfterMessages) {
  options_.rekey_after_messages = 10;
  Start(true);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));  // counter 0 confirms, the data is 1
  // Past REKEY_TIMEOUT, so that a new initiation may go out at once.
  Advance(base::Duration::Seconds(6));
  int before = a_.bind->Count(kTypeInitiation);
  for (uint32_t i = 2; i <= 10; ++i) AToB(IPv4("10.0.0.1", "10.0.0.2", 10, i));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a_.bind->Count(kTypeInitiation), before);  // 10 messages sent: not past the limit yet
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10, 11));
  ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) == before + 1; }));
  ASSERT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeResponse) == 2; }));
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10, 12));  // carried on the new session
}

TEST_F(DevicePair, KeypairPastRejectAfterMessagesIsNotUsed) {
  options_.reject_after_messages = 8;
  Start(true);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  Advance(base::Duration::Seconds(6));
  int data = a_.bind->Count(kTypeTransport);
  for (uint32_t i = 0; i < 12; ++i) a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 10, i), nullptr);
  // Counters 0 to 7 only on the first keypair; the rest waits for the new one.
  ASSERT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeResponse) == 2; }));
  Packet got(4096);
  for (int i = 0; i < 12; ++i) {
    int n = 0;
    ASSERT_TRUE(WaitFor([&] { return b_.tun->out.Size() > 0; })) << "packet " << i;
    ASSERT_TRUE(b_.tun->out.Pop(got, n, nullptr));
  }
  EXPECT_GE(a_.bind->Count(kTypeTransport), data + 12);
}

TEST_F(DevicePair, InitiatorRekeysWhenReceivingOnAKeypairOlderThan165s) {
  Start(true);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  auto b_to_a = [&](uint32_t seq) {
    b_.tun->in.Push(IPv4("10.0.0.2", "10.0.0.1", 10, seq), nullptr);
    Packet got(4096);
    int n = 0;
    ASSERT_TRUE(WaitFor([&] { return a_.tun->out.Size() > 0; }));
    ASSERT_TRUE(a_.tun->out.Pop(got, n, nullptr));
  };
  // A sends nothing but what the timers make; B, the responder, keeps its
  // keypair in use until REJECT_AFTER_TIME.
  Advance(base::Duration::Seconds(164), base::Duration::Seconds(2));
  int before = a_.bind->Count(kTypeInitiation);
  b_to_a(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a_.bind->Count(kTypeInitiation), before);  // 164 s: not yet
  Advance(base::Duration::Seconds(2));
  a_.bind->drop = true;  // the handshake does not complete
  b_to_a(2);
  ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) == before + 1; }));  // at once, on receipt
  b_to_a(3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a_.bind->Count(kTypeInitiation), before + 1);  // once per keypair
}

TEST_F(DevicePair, NoKeypairIsUsedPastRejectAfterTime) {
  Start(true);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  Advance(base::Duration::Seconds(181), base::Duration::Seconds(1));
  int before = a_.bind->Count(kTypeInitiation);
  int data = a_.bind->Count(kTypeTransport);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  EXPECT_EQ(a_.bind->Count(kTypeInitiation), before + 1);
  // The packet waited for the new session: exactly one data message carried it.
  EXPECT_EQ(a_.bind->Count(kTypeTransport), data + 1);

  // Much later B, which never initiated, holds no usable keypair (past
  // REJECT_AFTER_TIME, and zeroed after 3 x that) and must handshake first.
  Advance(base::Duration::Seconds(541), base::Duration::Seconds(3));
  int b_before = b_.bind->Count(kTypeInitiation);
  b_.tun->in.Push(IPv4("10.0.0.2", "10.0.0.1", 5), nullptr);
  // A handshake and one packet: bounded generously for a busy machine (seen
  // past 5 s under wine).
  ASSERT_TRUE(WaitFor([&] { return a_.tun->out.Size() > 0; }, 30000ms));
  EXPECT_EQ(b_.bind->Count(kTypeInitiation), b_before + 1);
}

// The machine sleeps: the monotonic clock stands still, but the peer counts
// the session's age on. Past REKEY_AFTER_TIME the packet still goes on the
// old keypair and a rekey follows; past REJECT_AFTER_TIME it waits for a new
// handshake.
TEST_F(DevicePair, KeyAgesCountTheTimeTheMachineSlept) {
  Start(true);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  Advance(base::Duration::Seconds(6));  // past REKEY_TIMEOUT: a new initiation may go at once

  clock_.Suspend(base::Duration::Seconds(130));
  int before = a_.bind->Count(kTypeInitiation);
  int data = a_.bind->Count(kTypeTransport);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 11));
  EXPECT_GE(a_.bind->Count(kTypeTransport), data + 1);
  ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) == before + 1; }));
  ASSERT_TRUE(WaitFor([&] { return b_.bind->Count(kTypeResponse) == 2; }));
  AToB(IPv4("10.0.0.1", "10.0.0.2", 12));  // the new session confirmed
  Advance(base::Duration::Seconds(6));

  clock_.Suspend(base::Duration::Minutes(10));
  before = a_.bind->Count(kTypeInitiation);
  data = a_.bind->Count(kTypeTransport);
  int responses = b_.bind->Count(kTypeResponse);
  AToB(IPv4("10.0.0.1", "10.0.0.2", 13));
  EXPECT_EQ(a_.bind->Count(kTypeInitiation), before + 1);
  EXPECT_EQ(b_.bind->Count(kTypeResponse), responses + 1);
  // The packet waited for the new session: exactly one data message carried it.
  EXPECT_EQ(a_.bind->Count(kTypeTransport), data + 1);
}

TEST_F(DevicePair, ExpiredKeypairsForceANewHandshake) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  std::this_thread::sleep_for(30ms);  // responders refuse initiations less than 20 ms apart
  ASSERT_TRUE(a_.dev->ExpireCurrentKeypairs(b_.pub).ok());
  a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 10), nullptr);
  ASSERT_TRUE(WaitFor([&] { return a_.bind->Count(kTypeInitiation) == 2; }));
  ASSERT_TRUE(WaitFor([&] { return b_.tun->out.Size() == 1; }));
  EXPECT_FALSE(a_.dev->SendKeepalive(TestKey(99)).ok());
  EXPECT_TRUE(a_.dev->HasPeer(b_.pub));
  EXPECT_FALSE(a_.dev->HasPeer(a_.pub));
}

TEST_P(DeviceTransports, DataPathDoesNotAllocatePerPacket) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  a_.bind->record = false;
  b_.bind->record = false;
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i) a_.tun->in.Push(IPv4("10.0.0.1", "10.0.0.2", 500, i), nullptr);
    Packet got(4096);
    int n = 0;
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(WaitFor([&] { return b_.tun->out.Size() > 0; }));
      b_.tun->out.Pop(got, n, nullptr);
    }
  };
  run(1000);  // warm up pools and contexts with the same bursts
  run(1000);
  std::vector<Packet> packets;
  for (int i = 0; i < 1000; ++i) packets.push_back(IPv4("10.0.0.1", "10.0.0.2", 500, i));
  Packet got(4096);
  g_allocs = 0;
  g_count_allocs = true;
  for (const auto& p : packets) a_.tun->in.Push(p, nullptr);
  int n = 0;
  for (int i = 0; i < 1000; ++i) {
    while (b_.tun->out.Size() == 0) std::this_thread::yield();
    b_.tun->out.Pop(got, n, nullptr);
  }
  g_count_allocs = false;
  // A pool may still grow when the threads are scheduled differently from
  // the warm-up (wine on two busy cores has needed 14); one allocation per
  // packet would be 1000.
  EXPECT_LT(g_allocs.load(), 50u) << "allocations for 1000 packets";
}

// ---- Text configuration ----

class DeviceConfig : public DevicePair {};

TEST_F(DeviceConfig, GetListsDeviceAndPeers) {
  DeviceOptions opts;
  opts.workers = 1;
  MakeNode(a_, "192.0.2.1:51820", 1, opts);
  Key psk = TestKey(7);
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet("private_key=" + HexKey(a_.priv) + "\nlisten_port=1234\nfwmark=5\n" +
                                    "public_key=" + HexKey(TestKey(2)) + "\npreshared_key=" + HexKey(psk) +
                                    "\nendpoint=relay:peer-b\npersistent_keepalive_interval=20\n" +
                                    "allowed_ip=10.0.0.2/32\nallowed_ip=192.168.7.9/24\nprotocol_version=1\n")),
            0);
  auto got = a_.dev->IpcGet();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "private_key=" + HexKey(a_.priv) + "\nlisten_port=1234\nfwmark=5\npublic_key=" +
                      HexKey(TestKey(2)) + "\npreshared_key=" + HexKey(psk) +
                      "\nprotocol_version=1\nendpoint=relay:peer-b\nlast_handshake_time_sec=0\n"
                      "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=20\n"
                      "allowed_ip=10.0.0.2/32\nallowed_ip=192.168.7.0/24\n");
  // One peer alone: its part of the whole text; nothing for a stranger.
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet("public_key=" + HexKey(TestKey(3)) + "\nallowed_ip=10.0.0.3/32\n")), 0);
  auto whole = a_.dev->IpcGet();
  auto one = a_.dev->IpcGetPeer(TestKey(2));
  ASSERT_TRUE(whole.ok() && one.ok());
  EXPECT_EQ(*one, got->substr(got->find("public_key=")));
  EXPECT_NE(whole->find(*one), std::string::npos);
  auto none = a_.dev->IpcGetPeer(TestKey(9));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST_F(DeviceConfig, BadRequestsChangeNothing) {
  DeviceOptions opts;
  opts.workers = 1;
  MakeNode(a_, "192.0.2.1:51820", 1, opts);
  std::string peer = "public_key=" + HexKey(TestKey(2)) + "\n";
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet("private_key=" + HexKey(a_.priv) + "\n" + peer + "allowed_ip=10.0.0.2/32\n")), 0);
  std::string before = *a_.dev->IpcGet();
  std::string upper = HexKey(TestKey(3));
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string bad[] = {
      peer + "allowed_ip=10.0.0.3/32\nallowed_ip=10.0.0.300/32\n",
      "public_key=" + upper + "\nallowed_ip=10.0.0.4/32\n",
      peer + "endpoint=relay:\n",
      peer + "protocol_version=2\n",
      peer + "persistent_keepalive_interval=65536\n",
      peer + "frobnicate=1\n",
      "listen_port=77\nallowed_ip=10.0.0.5/32\n",  // a peer key before any peer
      peer + "remove=yes\n",
      "public_key=" + HexKey(TestKey(4)) + "\nallowed_ip=10.0.0.6/32\nprivate_key=" + HexKey(TestKey(5)) + "\n",
      "private_key=abc\n",
  };
  for (const auto& req : bad) {
    EXPECT_EQ(IpcErrno(a_.dev->IpcSet(req)), 22) << req;
    EXPECT_EQ(*a_.dev->IpcGet(), before) << req;
  }
}

TEST_F(DeviceConfig, PeerOperations) {
  DeviceOptions opts;
  opts.workers = 1;
  MakeNode(a_, "192.0.2.1:51820", 1, opts);
  std::string p2 = "public_key=" + HexKey(TestKey(2)) + "\n", p3 = "public_key=" + HexKey(TestKey(3)) + "\n";
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet(p2 + "allowed_ip=10.0.0.0/24\nallowed_ip=10.1.0.0/16\n" + p3 +
                                    "allowed_ip=10.3.0.0/16\n")),
            0);
  auto allowed_of = [&](const Key& k) {
    std::string text = *a_.dev->IpcGet(), want = "public_key=" + HexKey(k) + "\n", out;
    size_t at = text.find(want);
    if (at == std::string::npos) return std::string("absent");
    size_t end = text.find("public_key=", at + 1);
    std::string_view sec = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (size_t p = sec.find("allowed_ip="); p != std::string_view::npos; p = sec.find("allowed_ip=", p + 1)) {
      out += std::string(sec.substr(p + 11, sec.find('\n', p) - p - 11)) + " ";
    }
    return out;
  };
  // Removing a prefix from a peer that does not hold it does nothing.
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet(p3 + "allowed_ip=-10.0.0.0/24\n")), 0);
  EXPECT_EQ(allowed_of(TestKey(2)), "10.0.0.0/24 10.1.0.0/16 ");
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet(p2 + "allowed_ip=-10.0.0.0/24\n")), 0);
  EXPECT_EQ(allowed_of(TestKey(2)), "10.1.0.0/16 ");
  // Setting a prefix on another peer moves it.
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet(p3 + "allowed_ip=10.1.0.0/16\n")), 0);
  EXPECT_EQ(allowed_of(TestKey(2)), "");
  EXPECT_EQ(allowed_of(TestKey(3)), "10.1.0.0/16 10.3.0.0/16 ");
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet(p3 + "replace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n")), 0);
  EXPECT_EQ(allowed_of(TestKey(3)), "10.9.0.0/16 ");
  // update_only skips unknown peers; remove drops one.
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet("public_key=" + HexKey(TestKey(4)) + "\nupdate_only=true\n")), 0);
  EXPECT_EQ(allowed_of(TestKey(4)), "absent");
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet(p2 + "remove=true\n")), 0);
  EXPECT_EQ(allowed_of(TestKey(2)), "absent");
  // A private key whose public key is a peer's removes that peer.
  Key own = crypto::X25519PublicKey(TestKey(9));
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet("public_key=" + HexKey(own) + "\nallowed_ip=10.7.0.0/16\n")), 0);
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet("private_key=" + HexKey(TestKey(9)) + "\n")), 0);
  EXPECT_EQ(allowed_of(own), "absent");
  EXPECT_EQ(allowed_of(TestKey(3)), "10.9.0.0/16 ");
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet(p2 + "replace_peers=true\n")), 22);  // device key after a peer
  ASSERT_EQ(IpcErrno(a_.dev->IpcSet("replace_peers=true\n" + p2)), 0);
  EXPECT_EQ(allowed_of(TestKey(2)), "");
}

TEST_F(DeviceConfig, ListenPortChangeRebinds) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  ASSERT_EQ(IpcErrno(b_.dev->IpcSet("listen_port=51820\n")), 0);
  EXPECT_EQ(b_.bind->Opens(), std::vector<uint16_t>{51820});  // unchanged: no rebind
  ASSERT_EQ(IpcErrno(b_.dev->IpcSet("listen_port=0\n")), 0);
  EXPECT_EQ(b_.bind->Opens(), (std::vector<uint16_t>{51820, 0}));
  EXPECT_NE(b_.dev->IpcGet()->find("listen_port=40000\n"), std::string::npos);
  b_.bind->busy_port = 5555;
  EXPECT_EQ(IpcErrno(b_.dev->IpcSet("listen_port=5555\nfwmark=9\n")), 98);
  EXPECT_EQ(b_.bind->mark_.load(), 0u);  // nothing else applied
  // Still receiving after the rebinds.
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
}

class StringStream : public platform::Stream {
 public:
  explicit StringStream(std::string in) : in_(std::move(in)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ >= in_.size()) return platform::kErrEOF;
    size_t n = std::min<size_t>({buf.size(), in_.size() - at_, 7});  // short reads
    std::memcpy(buf.data(), in_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return base::Error();
  }
  void SetReadDeadline(base::Duration) override {}
  void SetWriteDeadline(base::Duration) override {}
  base::Error Close() override { return base::Error(); }
  std::string out;

 private:
  std::string in_;
  size_t at_ = 0;
};

TEST_F(DeviceConfig, ServeUAPIAnswersSeveralRequests) {
  DeviceOptions opts;
  opts.workers = 1;
  MakeNode(a_, "192.0.2.1:51820", 1, opts);
  StringStream conn("set=1\nlisten_port=4444\n\nset=1\nlisten_port=x\n\nget=1\n\n");
  a_.dev->ServeUAPI(conn);
  EXPECT_EQ(conn.out, "errno=0\n\nerrno=22\n\nlisten_port=4444\nerrno=0\n\n");
  StringStream bad("bogus=1\n\nget=1\n\n");
  a_.dev->ServeUAPI(bad);
  EXPECT_EQ(bad.out, "errno=22\n\n");
}

TEST_F(DeviceConfig, UpDownAndCloseAreIdempotent) {
  Start();
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(b_.dev->Down().ok());
  ASSERT_TRUE(b_.dev->Down().ok());
  ASSERT_TRUE(b_.dev->Up().ok());
  ASSERT_TRUE(b_.dev->Up().ok());
  // Sessions were dropped on the way down; B's packet starts a new handshake.
  Packet back = IPv4("10.0.0.2", "10.0.0.1", 33);
  b_.tun->in.Push(back, nullptr);
  ASSERT_TRUE(WaitFor([&] { return a_.tun->out.Size() > 0; }));
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  a_.dev->Close();
  a_.dev->Close();
  EXPECT_FALSE(a_.dev->Up().ok());
}

}  // namespace
}  // namespace cwent::wireguard

namespace cwent::wireguard {
namespace {

// A throughput figure over the in-memory fakes (run by hand in a Release
// build: --gtest_also_run_disabled_tests --gtest_filter='*Throughput*').
TEST_F(DevicePair, DISABLED_Throughput) {
  Start();
  a_.bind->record = false;
  b_.bind->record = false;
  AToB(IPv4("10.0.0.1", "10.0.0.2", 10));
  b_.bind->in_.block_when_full = true;
  b_.tun->out.block_when_full = true;
  constexpr int kPackets = 300000;
  constexpr size_t kPayload = 1400;
  Packet p = IPv4("10.0.0.1", "10.0.0.2", kPayload - 20);
  auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kPackets; ++i) {
      while (!a_.tun->in.Push(p, nullptr)) std::this_thread::yield();
    }
  });
  Packet got(4096);
  int n = 0, received = 0;
  auto deadline = start + 60s;
  auto last = start;
  while (received < kPackets && std::chrono::steady_clock::now() < deadline) {
    if (b_.tun->out.Size() == 0) {
      if (std::chrono::steady_clock::now() - last > 500ms) break;  // the rest were dropped
      std::this_thread::yield();
      continue;
    }
    b_.tun->out.Pop(got, n, nullptr);
    ++received;
    last = std::chrono::steady_clock::now();
  }
  double secs = std::chrono::duration<double>(last - start).count();
  producer.join();
  printf("received %d of %d packets in %.2fs: %.2f Gbit/s\n", received, kPackets, secs,
         received * kPayload * 8 / secs / 1e9);
}

}  // namespace
}  // namespace cwent::wireguard
