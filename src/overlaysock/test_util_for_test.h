#pragma once

// Shared pieces of the overlay socket's tests: a movable clock, a pump that
// plays the WireGuard device's receive threads, a disco peer on a loopback
// socket, and a relay session fake.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "crypto/crypto.h"
#include "overlaysock/overlaysock.h"
#include "platform/udp.h"

namespace cwent::overlaysock::testing {

using namespace std::chrono_literals;
using base::Duration;

inline stun::AddrPort Loopback(uint16_t port) {
  return {stun::IPAddr::V4(base::IPv4Addr::FromOctets(127, 0, 0, 1)), port};
}

inline stun::AddrPort AP(std::string_view text) {
  auto colon = text.rfind(':');
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto ip = stun::IPAddr::Parse(host);
  EXPECT_TRUE(ip.ok()) << text;
  return {ip.ok() ? *ip : stun::IPAddr(), static_cast<uint16_t>(std::stoi(std::string(text.substr(colon + 1))))};
}

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5000ms) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A monotonic clock that moves only when told.
class MovableClock {
 public:
  base::Monotonic Now() const { return base::Monotonic().Add(Duration::Seconds(1000) + Duration::Nanoseconds(ns_)); }
  void Advance(Duration d) { ns_ += d.nanoseconds(); }
  std::function<base::Monotonic()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_{0};
};

// What the device would have received.
struct Delivered {
  Bytes data;
  std::string from;  // the endpoint's text
  platform::EndpointPtr ep;
  bool replayed = false;
};

// Opens a socket and runs its receive functions the way the device does.
class Pump {
 public:
  // large: the receive functions' large forms, where they have them.
  explicit Pump(std::shared_ptr<Conn> conn, size_t buf_size = 9280, bool large = false)
      : conn_(std::move(conn)), buf_size_(buf_size) {
    auto opened = conn_->Open(0);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return;
    port_ = opened->port;
    for (size_t i = 0; i < opened->receivers.size(); ++i) {
      bool replay = i + 1 == opened->receivers.size();
      if (large && i < opened->large_receivers.size() && opened->large_receivers[i]) {
        threads_.emplace_back([this, fn = opened->large_receivers[i]] { RunLarge(fn); });
        continue;
      }
      if (large && !replay) large_missing_ = true;
      threads_.emplace_back([this, fn = opened->receivers[i], replay] { Run(fn, replay); });
    }
  }
  ~Pump() { Stop(); }
  // Closes the socket, joins the receive threads and lets go of the socket.
  void Stop() {
    if (!conn_) return;
    conn_->Close();
    for (auto& t : threads_) t.join();
    threads_.clear();
    conn_.reset();
  }
  uint16_t port() const { return port_; }
  // Large forms were asked for and a receive function has none.
  bool large_missing() const { return large_missing_; }
  stun::AddrPort addr() const { return Loopback(port_); }

  std::vector<Delivered> Got() {
    std::lock_guard lk(mu_);
    return {got_.begin(), got_.end()};
  }
  size_t Count(bool replayed) {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(got_.begin(), got_.end(), [&](auto& d) { return d.replayed == replayed; }));
  }
  void Clear() {
    std::lock_guard lk(mu_);
    got_.clear();
  }

 private:
  void Run(platform::ReceiveFunc fn, bool replay) {
    size_t batch = conn_->BatchSize();
    std::vector<Bytes> store(batch, Bytes(buf_size_));
    std::vector<std::span<uint8_t>> bufs;
    for (auto& s : store) bufs.emplace_back(s);
    std::vector<int> sizes(batch);
    std::vector<platform::EndpointPtr> eps(batch);
    for (;;) {
      auto r = fn(bufs, sizes, eps);
      if (!r.ok()) {
        EXPECT_TRUE(r.error().Is(platform::kErrNetClosed)) << r.error().message();
        return;
      }
      std::lock_guard lk(mu_);
      for (int i = 0; i < *r; ++i) {
        Delivered d;
        d.data.assign(store[i].begin(), store[i].begin() + sizes[i]);
        d.from = eps[i]->DstToString();
        d.ep = eps[i];
        d.replayed = replay;
        got_.push_back(std::move(d));
      }
    }
  }

  void RunLarge(platform::LargeReceiveFunc fn) {
    std::vector<Bytes> store(8, Bytes(platform::kLargeReceiveSize));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<platform::LargeDatagram> out(store.size() * platform::kLargeMaxDatagrams);
    for (;;) {
      auto r = fn(bufs, out);
      if (!r.ok()) {
        EXPECT_TRUE(r.error().Is(platform::kErrNetClosed)) << r.error().message();
        return;
      }
      std::lock_guard lk(mu_);
      for (int i = 0; i < *r; ++i) {
        const platform::LargeDatagram& g = out[i];
        Delivered d;
        d.data.assign(store[g.buf].begin() + g.offset, store[g.buf].begin() + g.offset + g.len);
        d.from = g.ep->DstToString();
        d.ep = g.ep;
        got_.push_back(std::move(d));
      }
    }
  }

  std::shared_ptr<Conn> conn_;
  size_t buf_size_;
  bool large_missing_ = false;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::deque<Delivered> got_;
};

// A plain loopback socket with a disco key pair: the far side of a test.
class Peer {
 public:
  Peer() : priv_(crypto::X25519NewPrivateKey()), keys_(*disco::NewKeys(priv_)) {
    auto s = platform::OpenUdp4(0);
    EXPECT_TRUE(s.ok());
    sock_ = std::move(*s);
  }
  const PublicKey& pub() const { return keys_->public_key(); }
  const crypto::Key32& priv() const { return priv_; }
  disco::Keys& keys() { return *keys_; }
  stun::AddrPort addr() const { return Loopback(sock_->LocalPort()); }
  platform::UdpConn& sock() { return *sock_; }

  void SendTo(ByteView d, const stun::AddrPort& to) {
    ASSERT_FALSE(sock_->SendTo(d, to.ip.As4(), to.port)) << "send";
  }
  Bytes Seal(const PublicKey& to, disco::Message m) {
    auto s = keys_->Seal(to, m);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : Bytes();
  }
  // The next datagram within the time, or none.
  std::optional<std::pair<Bytes, stun::AddrPort>> Receive(Duration within = Duration::Seconds(2)) {
    Bytes buf(65536);
    auto r = sock_->ReceiveFrom(buf, base::Monotonic::Now().Add(within));
    if (!r.ok()) return std::nullopt;
    buf.resize(r->size);
    return std::make_pair(buf, stun::AddrPort{stun::IPAddr::V4(r->ip), r->port});
  }

 private:
  crypto::Key32 priv_;
  std::shared_ptr<disco::Keys> keys_;
  std::unique_ptr<platform::UdpConn> sock_;
};

// A relay session fake at a loopback address: datagrams "CWR1", type 5,
// peer-ID length, peer ID, data unwrap to (peer ID, data); the peer "big"
// unwraps to 3000 bytes. Sends are recorded, and passed on when asked.
class FakeRelay : public RelaySession {
 public:
  explicit FakeRelay(stun::AddrPort addr) : addr_(addr) {}
  stun::AddrPort Addr() const override { return addr_; }
  std::optional<Unwrapped> handle(ByteView d) override {
    ++handled;
    if (d.size() < 6 || d[4] != relay::kTypeFromRelay || d.size() < 6u + d[5]) return std::nullopt;
    Unwrapped u;
    u.peer_id.assign(d.begin() + 6, d.begin() + 6 + d[5]);
    u.data.assign(d.begin() + 6 + d[5], d.end());
    if (u.peer_id == "big") u.data.resize(3000, 1);
    return u;
  }
  base::Error sendData(const std::string& peer, ByteView data) override {
    {
      std::lock_guard lk(mu_);
      sent_.push_back({peer, Bytes(data.begin(), data.end())});
    }
    if (forward) forward(peer, data);
    return {};
  }
  // Set before use: also passes each send on (a relay between two sockets).
  std::function<void(const std::string&, ByteView)> forward;
  // Built at its size: g++ 12 at -O2 misreads growing inserts here as overreads.
  static Bytes Wrap(const std::string& peer, ByteView data) {
    Bytes out(6 + peer.size() + data.size());
    std::memcpy(out.data(), "CWR1", 4);
    out[4] = relay::kTypeFromRelay;
    out[5] = static_cast<uint8_t>(peer.size());
    std::copy(peer.begin(), peer.end(), out.begin() + 6);
    std::copy(data.begin(), data.end(), out.begin() + 6 + static_cast<std::ptrdiff_t>(peer.size()));
    return out;
  }
  std::vector<std::pair<std::string, Bytes>> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::atomic<int> handled{0};

 private:
  stun::AddrPort addr_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Bytes>> sent_;
};

// A WireGuard-shaped message of the given type and size, marked by its last byte.
inline Bytes WGMessage(uint8_t type, size_t size, uint8_t mark = 0) {
  Bytes b(size, 0);
  b[0] = type;
  for (size_t i = 4; i < size; ++i) b[i] = static_cast<uint8_t>(i);
  b[size - 1] = mark;
  return b;
}

}  // namespace cwent::overlaysock::testing
