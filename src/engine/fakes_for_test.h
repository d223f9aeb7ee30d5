/*
 * Lets engine tests run the real WireGuard device without a network, a system adapter or real
 * time. The fixture fills the engine's options with functions that record each request and then
 * answer from switches the test sets. An engine made by start() sends its device calls through the
 * recorder to the real device, which runs on a fake adapter and a transport that delivers nothing.
 * Ticks and timers wait until the test releases them. The recorders guard their logs with mutexes,
 * because device and engine threads may call them while the test reads.
 */
#pragma once

// Collaborators of the engine for its tests: a transport that carries
// nothing, a transport with the disco capabilities that records
// what the engine asks of it, a recorder around the real WireGuard device,
// hand-driven timers and ticks, and a fixture that wires them up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/logger.h"
#include "platform/bind.h"
#include "engine/engine.h"
#include "engine/texts.h"
#include "tunmux/fake_tun_for_test.h"
#include "wireguard/uapi.h"

namespace cwent::engine {

// Endpoints as text: an address and port, or "relay:<id>" (no address).
class textEndpoint : public platform::Endpoint {
 public:
  explicit textEndpoint(std::string text) : text_(std::move(text)) {}
  void ClearSrc() override {}
  std::string DstIP() const override { return text_.rfind("relay:", 0) == 0 ? "" : text_.substr(0, text_.rfind(':')); }
  // The bytes are the text itself, so two endpoints have equal bytes exactly when they are spelled
  // the same.
  std::string DstToBytes() const override { return text_; }
  std::string DstToString() const override { return text_; }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }

 private:
  std::string text_;
};

// A transport that sends nothing anywhere. Shared by every device the
// engine makes; counts its opens and closes.
class quietBind : public platform::Bind {
 public:
  size_t BatchSize() const override { return 1; }
  // Wakes the receivers waiting in Open's callback, which then report a closed transport so that
  // the device's receive loops can end. A repeated close is harmless and is counted again.
  base::Error Close() override {
    std::lock_guard lk(mu_);
    open_ = false;
    ++closes;
    cv_.notify_all();
    return {};
  }
  // Fails when already open or when the port is the refused one; neither attempt is recorded. Port
  // 0 asks for a free port and is answered with a fixed number.
  base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (open_) return base::Error::New("already open");
    if (refuse_port == port) return base::Error::New("address already in use");
    open_ = true;
    opened_ports.push_back(port);
    Opened o;
    o.port = port == 0 ? 40000 : port;
    // Numbers each open. If the transport is closed and reopened before an old receiver wakes,
    // open_ is true again, but a receiver made in generation 1 sees generation 2 and still
    // returns.
    ++generation_;
    uint64_t gen = generation_;
    // Receives no packet, ever: it blocks until its own open is over. It refers to this transport,
    // which therefore has to outlive it.
    o.receivers.push_back([this, gen](std::span<std::span<uint8_t>>, std::span<int>,
                                      std::span<platform::EndpointPtr>) -> base::Result<int> {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !open_ || generation_ != gen; });
      return platform::kErrNetClosed;
    });
    return o;
  }
  // Accepts any text, so an endpoint error seen in a test was raised before the transport was
  // asked.
  base::Result<platform::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return platform::EndpointPtr(std::make_shared<textEndpoint>(std::string(text)));
  }
  // Reports success and drops the packets, so no handshake is ever answered.
  base::Error Send(std::span<const std::span<const uint8_t>>, const platform::EndpointPtr&) override { return {}; }
  base::Error SetMark(uint32_t) override { return {}; }

  bool isOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

  // Compared with a 16-bit port, so -1 matches none and refuses nothing.
  int refuse_port = -1;
  std::vector<uint16_t> opened_ports;
  int closes = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint64_t generation_ = 0;
};

// The same with the disco operations and the initiation replay, recorded.
class discoQuietBind : public quietBind, public overlaysock::discoBind, public overlaysock::initiationReplayer {
 public:
  base::Error CallMeMaybe(const overlaysock::PublicKey&, const std::string&,
                          const std::vector<stun::AddrPort>&) override {
    return {};
  }
  bool DiscoCapable(const overlaysock::PublicKey&) override { return false; }
  base::Result<overlaysock::PingReply> Ping(const overlaysock::PublicKey&, const stun::AddrPort&, const std::string&,
                                            base::Duration) override {
    return base::Error::New("no pings here");
  }
  overlaysock::ProbeResult PunchProbe(const overlaysock::PublicKey&, const std::vector<stun::AddrPort>&, int,
                                      base::Duration, base::Duration) override {
    return {};
  }
  // Records the request before deciding the result, so failed requests are listed too.
  base::Error RequestHandshake(const overlaysock::PublicKey& peer, const std::string& via) override {
    std::lock_guard lk(m_);
    requests.push_back({wireguard::HexKey(peer), via});
    return fail_requests ? base::Error::New("relay down") : base::Error();
  }
  void SetHandshakeRequestHook(std::function<void(const overlaysock::PublicKey&)> hook) override {
    std::lock_guard lk(m_);
    this->hook = std::move(hook);
  }
  // Keeps each call's full list as hex, so the last entry is the peer set the transport was last
  // given.
  void SetPeers(const std::vector<overlaysock::PublicKey>& keys) override {
    std::lock_guard lk(m_);
    std::vector<std::string> hex;
    for (const auto& k : keys) hex.push_back(wireguard::HexKey(k));
    peer_sets.push_back(hex);
  }
  // Reads the bytes as one key, so raw must hold a full key. A refused key is recorded as well.
  base::Error SetPrivateKey(std::span<const uint8_t> raw) override {
    std::lock_guard lk(m_);
    private_keys.push_back(wireguard::HexKey(*reinterpret_cast<const wireguard::Key*>(raw.data())));
    return refuse_key ? base::Error::New("bad key") : base::Error();
  }
  void TrustPeer(const overlaysock::PublicKey&) override {}
  void ReplayInitiations() override { ++replays; }

  // Hands over the requests so far and leaves the list empty, so the next call returns just newer
  // ones.
  std::vector<std::pair<std::string, std::string>> takeRequests() {
    std::lock_guard lk(m_);
    return std::exchange(requests, {});
  }

  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> requests;  // hex key, peer ID
  // Atomic, so that a test can switch it without taking m_.
  std::atomic<bool> fail_requests = false;
  std::function<void(const overlaysock::PublicKey&)> hook;
  std::vector<std::vector<std::string>> peer_sets;
  std::vector<std::string> private_keys;
  bool refuse_key = false;
  std::atomic<int> replays = 0;
};

// The real device, with every set text and per-peer operation recorded in
// the order they came.
class recordingDevice : public wireguard::Device {
 public:
  explicit recordingDevice(std::unique_ptr<wireguard::Device> inner) : inner_(std::move(inner)) {}
  // Noted before it is passed on, so an attempt that fails is in the record too.
  base::Error Up() override {
    note("up");
    return inner_->Up();
  }
  // Down and Close leave no record, so an empty take() does not prove they were not called.
  base::Error Down() override { return inner_->Down(); }
  void Close() override { inner_->Close(); }
  // A refused text is recorded but does not reach the real device, which keeps its state. Matching
  // is by substring, so one refused peer makes a joined text for several peers fail as a whole.
  base::Error IpcSet(std::string_view config) override {
    note("set:" + std::string(config));
    return refuse_set && config.find(*refuse_set) != std::string_view::npos ? base::Error::New("refused")
                                                                            : inner_->IpcSet(config);
  }
  // The device's text, with the peers in handshaked showing a completed
  // handshake (one second after the epoch).
  base::Result<std::string> IpcGet() override {
    ++gets;
    return withHandshakes(inner_->IpcGet());
  }
  // Does not raise gets, which lets a test tell a read of one peer from a read of the whole
  // device.
  base::Result<std::string> IpcGetPeer(const std::array<uint8_t, 32>& k) override {
    return withHandshakes(inner_->IpcGetPeer(k));
  }
  // Walks the text line by line and remembers the last public key seen, because the handshake time
  // that follows belongs to that peer. A failed read is passed through unchanged.
  base::Result<std::string> withHandshakes(base::Result<std::string> text) {
    if (!text.ok()) return text;
    std::lock_guard lk(mu_);
    std::string out, peer;
    for (size_t at = 0; at < text->size();) {
      size_t end = text->find('\n', at);
      end = end == std::string::npos ? text->size() : end + 1;
      std::string line = text->substr(at, end - at);
      at = end;
      // Strips the 11 characters of "public_key=" and the newline: a line of 76 characters leaves
      // the 64 hex digits of the key.
      if (line.rfind("public_key=", 0) == 0) peer = line.substr(11, line.size() - 12);
      // Replaces only a zero, so a handshake the device really completed would keep its own time.
      if (line == "last_handshake_time_sec=0\n" && handshaked.count(peer)) line = "last_handshake_time_sec=1\n";
      out += line;
    }
    return out;
  }
  // Marks the peer by its hex key. It changes what later reads show, not the device itself.
  void handshake(const std::string& hex) {
    std::lock_guard lk(mu_);
    handshaked.insert(hex);
  }
  void ServeUAPI(platform::Stream& conn) override { inner_->ServeUAPI(conn); }
  bool HasPeer(const std::array<uint8_t, 32>& k) override { return inner_->HasPeer(k); }
  base::Error SendKeepalive(const std::array<uint8_t, 32>& k) override {
    note("keepalive:" + wireguard::HexKey(k));
    return inner_->SendKeepalive(k);
  }
  base::Error SendHandshakeInitiation(const std::array<uint8_t, 32>& k) override {
    note("initiate:" + wireguard::HexKey(k));
    return inner_->SendHandshakeInitiation(k);
  }
  base::Error ExpireCurrentKeypairs(const std::array<uint8_t, 32>& k) override {
    note("expire:" + wireguard::HexKey(k));
    return inner_->ExpireCurrentKeypairs(k);
  }
  // Kept apart from the other operations: it comes with every peer write.
  base::Error HoldDirectEndpoint(const std::array<uint8_t, 32>& k, bool hold) override {
    base::Error err = inner_->HoldDirectEndpoint(k, hold);
    if (!err) {
      std::lock_guard lk(mu_);
      held_[wireguard::HexKey(k)] = hold;
    }
    return err;
  }
  // Whether the device holds the peer's endpoint now (as last set).
  bool held(const std::string& hex) {
    std::lock_guard lk(mu_);
    auto it = held_.find(hex);
    return it != held_.end() && it->second;
  }

  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(log_, {});
  }
  // Drains the whole record, so operations other than sets are lost with it. Use take() when their
  // order matters.
  std::vector<std::string> sets() {
    std::vector<std::string> out;
    for (auto& s : take()) {
      if (s.rfind("set:", 0) == 0) out.push_back(s.substr(4));
    }
    return out;
  }
  std::optional<std::string> refuse_set;  // a set text holding this is refused

 private:
  void note(std::string s) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(s));
  }
  std::unique_ptr<wireguard::Device> inner_;
  std::mutex mu_;
  std::vector<std::string> log_;

 public:
  std::atomic<int> gets{0};  // reads of the device's text
  std::map<std::string, bool> held_;
  std::set<std::string> handshaked;
};

// Log lines, kept.
class memorySink : public base::LogSink {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    // Drop the logger's time stamp: "yyyy/mm/dd hh:mm:ss ".
    std::string line(bytes.substr(std::min<size_t>(20, bytes.size())));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(line);
    return {};
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Counts whole lines that are equal to the text, without stamp or newline; a partial match does
  // not count.
  int count(const std::string& line) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The request thread's ticker, ticked by the test: tick() returns once the
// round it released has finished.
class manualTicker {
 public:
  // Called by the engine's thread at the top of each round. Returns true for one released tick and
  // false once stop is done; entering again is what tells tick() that the previous round has
  // ended.
  bool wait(const base::Context& stop) {
    // Declared before the lock, so released after it: the wake-up takes mu_.
    auto wake = stop.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++entries_;
    ++inside_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return pending_ > 0 || stop.Done(); });
    --inside_;
    cv_.notify_all();
    // A stop wins over a pending tick, which is then left unconsumed.
    if (stop.Done()) return false;
    --pending_;
    ++consumed_;
    // Remembers the entry this tick was given to. A higher entry count later means the thread has
    // come back from the round.
    consumed_at_entry_ = entries_;
    return true;
  }
  // false when no thread waits for a tick within first_wait, or the round
  // does not end within a few seconds.
  bool tick(std::chrono::milliseconds first_wait = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, first_wait, [&] { return inside_ > 0; })) return false;
    int ticket = consumed_ + 1;
    ++pending_;
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(5),
                        [&] { return consumed_ >= ticket && entries_ > consumed_at_entry_; });
  }
  // Threads waiting for a tick now.
  int inside() {
    std::lock_guard lk(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entries_ = 0, inside_ = 0, pending_ = 0, consumed_ = 0, consumed_at_entry_ = 0;
};

// One-shot timers, fired by the test.
class manualTimers {
 public:
  // Keeps the function without starting a clock; it runs when the test calls fireAll().
  void add(base::Duration d, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    pending_.push_back({d, std::move(fn)});
  }
  std::vector<base::Duration> delays() {
    std::lock_guard lk(mu_);
    std::vector<base::Duration> out;
    for (auto& p : pending_) out.push_back(p.first);
    return out;
  }
  void fireAll() {
    std::vector<std::pair<base::Duration, std::function<void()>>> now;
    {
      std::lock_guard lk(mu_);
      // Takes the list out under the lock and runs it afterwards, so a function may add a new
      // timer without a deadlock. Such a timer waits for the next fireAll().
      now.swap(pending_);
    }
    for (auto& p : now) p.second();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<base::Duration, std::function<void()>>> pending_;
};

// One key pair in the forms the tests need: pub as the engine's callers pass it, hex as the
// device's text shows it, and raw as bytes. The last two are made from the public key.
struct testPeer {
  std::string priv, pub, hex;
  RawKey raw{};
  static testPeer Make() {
    testPeer p;
    p.priv = generatePrivateKey();
    p.pub = *PublicKey(p.priv);
    p.hex = *keyHex(p.pub);
    p.raw = *decodeKey(p.pub);
    return p;
  }
};

// Only key and address are required. The values are placed by position, so their order must match
// the fields of PeerConfig.
inline dataplane::PeerConfig peerCfg(std::string key, std::string address, std::string endpoint = "",
                                     std::string id = "", std::vector<std::string> extras = {},
                                     std::vector<dataplane::Route> routes = {}) {
  return dataplane::PeerConfig{std::move(key),      std::move(address), std::move(endpoint),
                               std::move(id),       std::move(extras),  std::move(routes)};
}

class EngineFixture : public ::testing::Test {
 protected:
  // Sets up working defaults. A test changes single options afterwards and before start(), which
  // builds the engine from them.
  void SetUp() override {
    // The process ID and the test name keep concurrent runs apart. A folder left under the same
    // name is removed, so a test starts without an old key file.
    dir_ = std::filesystem::temp_directory_path() /
           ("engine-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    opt_.Interface = "cw0";
    opt_.ListenPort = 51821;
    opt_.StateDir = dir_.string();
    opt_.Logger = std::make_shared<base::Logger>("", sink_);
    opt_.NewTUN = [this](const std::string& name, int mtu) -> base::Result<std::unique_ptr<platform::Tun>> {
      // Recorded before the error is returned, so failed attempts count in tun_calls.
      tun_calls.push_back(name + "/" + std::to_string(mtu));
      if (tun_error) return tun_error;
      return std::unique_ptr<platform::Tun>(std::make_unique<tunmux::FakeTun>());
    };
    // Hands out the same transport each time, so its records span all devices of a test.
    opt_.NewBind = [this] { return std::shared_ptr<platform::Bind>(bind_); };
    opt_.ConfigureIP = [this](const std::string& name, const std::string& addr, int mtu) {
      configured.push_back(name + " " + addr + " " + std::to_string(mtu));
      return configure_error;
    };
    opt_.Route = [this](const std::string& name, const std::string& prefix) {
      std::lock_guard lk(routes_mu_);
      // Failed attempts are recorded as well; look at the returned error to tell them apart.
      routed.push_back(name + " " + prefix);
      return route_fail.count(prefix) ? base::Error::New("no route") : base::Error();
    };
    opt_.Unroute = [this](const std::string& name, const std::string& prefix) {
      std::lock_guard lk(routes_mu_);
      unrouted.push_back(name + " " + prefix);
      return base::Error();
    };
    opt_.ListenUAPI = [](const std::string&) -> base::Result<std::unique_ptr<platform::StreamListener>> {
      return base::Error::New("no pipes in this test");
    };
    opt_.NewDevice = [this](std::unique_ptr<platform::Tun> tun, std::unique_ptr<platform::Bind> bind,
                            wireguard::Logger log) {
      auto d = std::make_unique<recordingDevice>(wireguard::Device::New(std::move(tun), std::move(bind), log));
      // Ownership goes to the engine and devices keeps a plain pointer, valid only as long as the
      // engine keeps that device.
      devices.push_back(d.get());
      return std::unique_ptr<wireguard::Device>(std::move(d));
    };
    opt_.LookupIPv4 = [](const std::string& host, base::Duration) -> base::Result<std::vector<base::IPv4Addr>> {
      return base::Errorf("lookup %s: no such host", host);
    };
    opt_.Now = [this] { return clock_.Mono(); };
    // Ignores the interval; rounds follow the test's ticks and not the clock.
    opt_.Tick = [this](base::Duration, const base::Context& stop) { return ticker_.wait(stop); };
    opt_.AfterFunc = [this](base::Duration d, std::function<void()> fn) { timers_.add(d, std::move(fn)); };
  }
  // The option functions refer to this fixture, so the engine is closed and released while its
  // members still exist. It may be the second close of a test that already did one. The folder
  // goes last, when the engine no longer needs it.
  void TearDown() override {
    if (engine_) engine_->Close();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Fails the test if Configure does, but still returns the engine. A test that expects a failure
  // calls New itself.
  Engine& start(const std::string& address = "10.0.0.1") {
    engine_ = New(opt_);
    auto pub = engine_->Configure(address);
    EXPECT_TRUE(pub.ok()) << pub.error().message();
    return *engine_;
  }
  // The newest device, also after a restart. It needs at least one device to have been made.
  recordingDevice& dev() { return *devices.back(); }
  // The device's peers as it shows them.
  std::map<std::string, peerState> devicePeers() { return parsePeers(*dev().IpcGet()); }
  std::vector<std::string> routesTaken() {
    std::lock_guard lk(routes_mu_);
    return std::exchange(routed, {});
  }

  std::filesystem::path dir_;
  Options opt_;
  std::shared_ptr<memorySink> sink_ = std::make_shared<memorySink>();
  std::shared_ptr<discoQuietBind> bind_ = std::make_shared<discoQuietBind>();
  base::FakeClock clock_{base::Time::FromUnix(1800000000, 0)};
  manualTicker ticker_;
  manualTimers timers_;
  // The records declared below would be destroyed before this pointer, which is why TearDown
  // releases the engine explicitly.
  std::shared_ptr<Engine> engine_;

  std::vector<std::string> tun_calls;
  base::Error tun_error;
  std::vector<std::string> configured;
  base::Error configure_error;
  std::mutex routes_mu_;
  std::vector<std::string> routed, unrouted;
  std::set<std::string> route_fail;
  std::vector<recordingDevice*> devices;
};

}  // namespace cwent::engine
