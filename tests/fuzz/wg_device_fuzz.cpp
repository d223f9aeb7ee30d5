// The WireGuard device's receive path. A fresh device per input, with one
// peer whose fixed key pair the harness holds, so that the harness can make
// real handshakes (in either role, with a cookie round under load) and seal
// real transport data; the input is a list of operations on it: raw
// datagrams, handshake messages and data with chosen bytes changed (and the
// MACs made valid again, so the checks behind mac1 are reached), replays,
// cookie replies and clock jumps that fire the timers.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/crypto.h"
#include "fuzz_util.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"
#include "wireguard/timers.h"
#include "wireguard/uapi.h"

namespace {

using namespace cwent;
using namespace cwent::wireguard;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPeerEndpoint = "192.0.2.2:51820";
constexpr const char* kOtherEndpoint = "198.51.100.9:4000";
// How long the harness waits for an answer; far above the usual
// microseconds. Handshake messages are handled on the device's own thread,
// so one injected just before may still be waiting and make the device
// (rightly) take ours as a flood: then no answer comes.
constexpr auto kAnswerWait = std::chrono::milliseconds(100);

Key Seq(uint8_t first) {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

class NamedEndpoint : public platform::Endpoint {
 public:
  explicit NamedEndpoint(std::string name) : name_(std::move(name)) {}
  void ClearSrc() override {}
  std::string DstIP() const override { return name_.substr(0, name_.find(':')); }
  std::string DstToBytes() const override { return name_; }
  std::string DstToString() const override { return name_; }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }

 private:
  std::string name_;
};

class QuietTun : public platform::Tun {
 public:
  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, size_t) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return platform::kErrTunClosed;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    for (const auto& b : bufs) CWENT_FUZZ_CHECK(b.size() >= offset);
    return static_cast<int>(bufs.size());
  }
  size_t BatchSize() const override { return 1; }
  base::Result<int> MTU() const override { return 1420; }
  std::string Name() const override { return "fuzz0"; }
  platform::TunEvents& Events() override { return events_; }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    events_.Close();
    return base::Error();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  platform::TunEvents events_;
};

struct Datagram {
  Bytes data;
  std::string peer;  // the source of what we inject, the destination of what the device sends
};

// Datagrams in from the harness, datagrams out to it.
class HarnessBind : public platform::Bind {
 public:
  size_t BatchSize() const override { return 1; }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error();
  }
  base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    closed_ = false;
    Opened o;
    o.port = port == 0 ? 51820 : port;
    o.receivers.push_back([this](std::span<std::span<uint8_t>> bufs, std::span<int> sizes,
                                 std::span<platform::EndpointPtr> eps) -> base::Result<int> {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
      if (closed_) return platform::kErrNetClosed;
      Datagram d = std::move(in_.front());
      in_.pop_front();
      const size_t n = std::min(d.data.size(), bufs[0].size());
      std::copy(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(n), bufs[0].begin());
      sizes[0] = static_cast<int>(n);
      eps[0] = std::make_shared<NamedEndpoint>(d.peer);
      return 1;
    });
    return o;
  }
  base::Result<platform::EndpointPtr> ParseEndpoint(std::string_view text) override {
    if (text.empty()) return base::Error::New("empty endpoint");
    return platform::EndpointPtr(std::make_shared<NamedEndpoint>(std::string(text)));
  }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const platform::EndpointPtr& ep) override {
    std::lock_guard lk(mu_);
    for (const auto& b : bufs) out_.push_back({Bytes(b.begin(), b.end()), ep->DstToString()});
    cv_.notify_all();
    return base::Error();
  }
  base::Error SetMark(uint32_t) override { return base::Error(); }

  void Inject(Bytes data, std::string from) {
    std::lock_guard lk(mu_);
    in_.push_back({std::move(data), std::move(from)});
    cv_.notify_all();
  }
  // The next datagram the device sent that want accepts, the ones before it
  // dropped; nullopt when none comes in time.
  std::optional<Bytes> Await(const std::function<bool(const Bytes&)>& want) {
    std::unique_lock lk(mu_);
    auto until = std::chrono::steady_clock::now() + kAnswerWait;
    for (;;) {
      while (!out_.empty()) {
        Datagram d = std::move(out_.front());
        out_.pop_front();
        last_sent_ = d.data;
        if (want(d.data)) return d.data;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && out_.empty()) return std::nullopt;
    }
  }
  Bytes LastSent() {
    std::lock_guard lk(mu_);
    if (!out_.empty()) return out_.back().data;
    return last_sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> in_, out_;
  Bytes last_sent_;
  bool closed_ = false;
};

struct Session {
  Key send{}, receive{};
  uint32_t remote_index = 0;
  uint64_t next_counter = 0;
};

// A fresh device per input, so that an input's findings reproduce alone.
// With CWENT_FUZZ_WG_REUSE set, one device per load mode serves every input
// and the peer is replaced at each start: that also tries removing a peer
// while its handshakes and timers are still live (findings then depend on
// the inputs before).
struct Rig {
  ManualClock clock;
  HarnessBind* bind = nullptr;
  std::unique_ptr<Device> device;
  Key device_public{};

  explicit Rig(bool under_load) {
    auto tun = std::make_unique<QuietTun>();
    auto b = std::make_unique<HarnessBind>();
    bind = b.get();
    DeviceOptions opts;
    opts.clock = &clock;
    opts.workers = 1;
    opts.new_ephemeral = [n = uint8_t{100}]() mutable { return Seq(n += 3); };
    // Under load every handshake message needs a cookie first.
    if (under_load) opts.under_load_queue = 1;
    device = Device::New(std::move(tun), std::move(b), Logger{}, opts);
    StaticIdentity dev;
    dev.Set(Seq(1));
    device_public = dev.public_key;
    CWENT_FUZZ_CHECK(!device->IpcSet("private_key=" + HexKey(Seq(1)) + "\nlisten_port=51820\n"));
    CWENT_FUZZ_CHECK(!device->Up());
  }
  ~Rig() { device->Close(); }
};

class Harness {
 public:
  explicit Harness(FuzzedDataProvider& in) : in_(in), rig_(MakeRig(in.ConsumeBool())), clock_(rig_->clock) {
    me_.Set(Seq(33));
    device_public_ = rig_->device_public;
    cookies_.Init(device_public_);
    checker_.Init(me_.public_key);
    bind_ = rig_->bind;
    device_ = rig_->device.get();
    const std::string config = "replace_peers=true\npublic_key=" + HexKey(me_.public_key) + "\nendpoint=" +
                               kPeerEndpoint + "\nallowed_ip=10.0.0.2/32\nallowed_ip=10.9.0.0/16\n";
    CWENT_FUZZ_CHECK(!device_->IpcSet(config));
  }

  void Run() {
    for (int ops = 0; ops < 24 && in_.remaining_bytes() > 0; ++ops) {
      switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
          Send(in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 256)));
          break;
        case 1:
          Initiate();
          break;
        case 2:
          SendData();
          break;
        case 3:
          AnswerDeviceInitiation();
          break;
        case 4:
          clock_.Advance(base::Duration::Milliseconds(in_.ConsumeIntegralInRange<int64_t>(0, 200000)));
          break;
        case 5:
          if (!last_injected_.empty()) Send(last_injected_);  // a replay
          break;
        case 6:
          Send(bind_->LastSent());  // the device's own datagram reflected
          break;
        case 7: {
          // A peer-side change that moves its state: a new endpoint or keepalive.
          const std::string set = "public_key=" + HexKey(me_.public_key) +
                                  (in_.ConsumeBool() ? std::string("\nendpoint=") + kOtherEndpoint
                                                     : "\npersistent_keepalive_interval=" +
                                                           std::to_string(in_.ConsumeIntegralInRange(0, 30))) +
                                  "\n";
          CWENT_FUZZ_CHECK(!device_->IpcSet(set));
          CWENT_FUZZ_CHECK(device_->IpcGet().ok());
          break;
        }
      }
    }
  }

 private:
  void Send(Bytes d) {
    last_injected_ = d;
    bind_->Inject(std::move(d), in_.ConsumeBool() ? kPeerEndpoint : kOtherEndpoint);
  }

  // Changes a few chosen bytes; true when any changed. The MACs are made
  // valid again when the input says so.
  bool Mutate(std::span<uint8_t> msg, bool remac = true) {
    bool changed = false;
    const int edits = in_.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < edits; ++i) {
      const size_t at = in_.ConsumeIntegralInRange<size_t>(0, msg.size() - 1);
      const uint8_t x = in_.ConsumeIntegral<uint8_t>();
      changed = changed || x != 0;
      msg[at] ^= x;
    }
    if (changed && remac && in_.ConsumeBool()) cookies_.AddMacs(msg, clock_.MonoNanos());
    return changed;
  }

  // An initiation of ours; an untouched one is answered with a response, or
  // with a cookie reply under load (then once more with the cookie).
  void Initiate() {
    clock_.Advance(base::Duration::Milliseconds(50));  // past the responder's flood limit
    for (int attempt = 0; attempt < 2; ++attempt) {
      Handshake hs;
      hs.remote_static = device_public_;
      hs.Precompute(me_);
      const uint32_t index = ++next_index_;
      auto init = CreateInitiation(me_, hs, Seq(static_cast<uint8_t>(index * 5)), index,
                                   Tai64nOf(base::Time::FromUnix(1700000000 + ++timestamps_, 0)));
      CWENT_FUZZ_CHECK(init.ok());
      Bytes buf(kInitiationSize);
      init->Marshal(std::span<uint8_t, kInitiationSize>(buf.data(), kInitiationSize));
      cookies_.AddMacs(buf, clock_.MonoNanos());
      if (Mutate(buf)) {
        Send(buf);
        return;
      }
      last_injected_ = buf;
      bind_->Inject(buf, kPeerEndpoint);
      // Answers name our index as their receiver: a response or a cookie reply.
      std::optional<Bytes> answer = bind_->Await([&](const Bytes& d) {
        return ((d.size() == kResponseSize && d[0] == kTypeResponse && LoadLe32(d.data() + 8) == index) ||
                (d.size() == kCookieReplySize && d[0] == kTypeCookieReply && LoadLe32(d.data() + 4) == index));
      });
      if (!answer) return;
      if ((*answer)[0] == kTypeCookieReply) {
        auto reply = MessageCookieReply::Unmarshal(*answer);
        CWENT_FUZZ_CHECK(reply && reply->receiver == index);
        CWENT_FUZZ_CHECK(cookies_.ConsumeReply(*reply, clock_.MonoNanos()));
        continue;
      }
      auto resp = MessageResponse::Unmarshal(*answer);
      CWENT_FUZZ_CHECK(resp && resp->receiver == index);
      CWENT_FUZZ_CHECK(!ConsumeResponse(me_, hs, *resp));
      auto keys = DeriveSessionKeys(hs);
      CWENT_FUZZ_CHECK(keys.ok());
      session_ = Session{keys->send, keys->receive, keys->remote_index, 0};
      return;
    }
  }

  // A transport message: sealed with the session's key when there is one
  // (an IPv4 packet from the peer's allowed IPs, or chosen bytes), else a
  // header naming a chosen receiver.
  void SendData() {
    if (!session_) {
      Bytes d(kTransportMinSize + in_.ConsumeIntegralInRange<size_t>(0, 64));
      PutTransportHeader(d.data(), in_.ConsumeIntegral<uint32_t>(), in_.ConsumeIntegral<uint64_t>());
      Send(std::move(d));
      return;
    }
    Bytes plain;
    if (in_.ConsumeBool()) {
      Bytes payload = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 128));
      plain.assign(20, 0);
      const size_t total = plain.size() + payload.size();
      plain[0] = 0x45;
      plain[2] = static_cast<uint8_t>(total >> 8);
      plain[3] = static_cast<uint8_t>(total);
      plain[8] = 64;
      plain[9] = in_.ConsumeIntegral<uint8_t>();
      const uint8_t src[4] = {10, static_cast<uint8_t>(in_.ConsumeBool() ? 0 : 9), 0, 2};
      const uint8_t dst[4] = {10, 0, 0, 1};
      std::copy(std::begin(src), std::end(src), plain.begin() + 12);
      std::copy(std::begin(dst), std::end(dst), plain.begin() + 16);
      plain.insert(plain.end(), payload.begin(), payload.end());
    } else {
      plain = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 96));  // empty: a keepalive
    }
    plain.resize((plain.size() + 15) / 16 * 16);
    const uint64_t counter = in_.ConsumeBool() ? session_->next_counter++ : in_.ConsumeIntegral<uint64_t>();
    Bytes d(kTransportHeaderSize + plain.size() + crypto::kTagSize);
    PutTransportHeader(d.data(), session_->remote_index, counter);
    crypto::ChaCha20Poly1305 aead(session_->send);
    aead.SealCounter(counter, plain, {}, d.data() + kTransportHeaderSize);
    Mutate(std::span<uint8_t>(d).first(kTransportHeaderSize), false);
    Send(std::move(d));
  }

  // The device initiates; the harness answers as the responder, with a
  // cookie reply, or not at all.
  void AnswerDeviceInitiation() {
    clock_.Advance(base::Duration::Seconds(6));  // past the device's retry spacing
    CWENT_FUZZ_CHECK(!device_->SendHandshakeInitiation(me_.public_key));
    std::optional<Bytes> sent =
        bind_->Await([](const Bytes& d) { return d.size() == kInitiationSize && d[0] == kTypeInitiation; });
    CWENT_FUZZ_CHECK(sent.has_value());
    auto msg = MessageInitiation::Unmarshal(*sent);
    CWENT_FUZZ_CHECK(msg.has_value());
    const int64_t now = clock_.MonoNanos();
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 0: {
        auto intro = OpenInitiationStatic(me_, *msg);
        CWENT_FUZZ_CHECK(intro && intro->remote_static == device_public_);
        Handshake hs;
        hs.remote_static = device_public_;
        hs.Precompute(me_);
        CWENT_FUZZ_CHECK(!ConsumeInitiation(me_, hs, *intro, *msg, now));
        const uint32_t index = ++next_index_;
        auto resp = CreateResponse(hs, Seq(static_cast<uint8_t>(index * 7)), index);
        CWENT_FUZZ_CHECK(resp.ok());
        Bytes buf(kResponseSize);
        resp->Marshal(std::span<uint8_t, kResponseSize>(buf.data(), kResponseSize));
        cookies_.AddMacs(buf, now);
        const bool changed = Mutate(buf);
        Send(buf);
        if (changed) return;
        auto keys = DeriveSessionKeys(hs);
        CWENT_FUZZ_CHECK(keys.ok());
        session_ = Session{keys->send, keys->receive, keys->remote_index, 0};
        break;
      }
      case 1: {
        MessageCookieReply reply = checker_.CreateReply(*sent, msg->sender, kPeerEndpoint, now);
        Bytes buf(kCookieReplySize);
        reply.Marshal(std::span<uint8_t, kCookieReplySize>(buf.data(), kCookieReplySize));
        Mutate(buf);
        Send(buf);
        break;
      }
      default:
        break;
    }
  }

  static std::shared_ptr<Rig> MakeRig(bool under_load) {
    static const bool reuse = std::getenv("CWENT_FUZZ_WG_REUSE") != nullptr;
    if (!reuse) return std::make_shared<Rig>(under_load);
    static const auto normal = std::make_shared<Rig>(false), loaded = std::make_shared<Rig>(true);
    return under_load ? loaded : normal;
  }

  FuzzedDataProvider& in_;
  std::shared_ptr<Rig> rig_;
  ManualClock& clock_;
  StaticIdentity me_;
  Key device_public_{};
  CookieGenerator cookies_;
  CookieChecker checker_;
  HarnessBind* bind_ = nullptr;
  Device* device_ = nullptr;
  std::optional<Session> session_;
  Bytes last_injected_;
  uint32_t next_index_ = 0;
  int64_t timestamps_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Harness h(in);
  h.Run();
  return 0;
}
