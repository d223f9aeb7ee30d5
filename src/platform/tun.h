#pragma once

// The WireGuard device's TUN interface. The Linux /dev/net/tun device lives in
// platform/linux; the node's packet multiplexer and DNS wrapper implement the
// same interface.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace cwent::platform {

enum class TunEvent { kUp, kDown, kMTUUpdate };

// A small thread-safe queue of TUN events; Next blocks until an event or Close.
class TunEvents {
 public:
  void Push(TunEvent ev) {
    std::lock_guard lk(mu_);
    q_.push_back(ev);
    cv_.notify_all();
  }
  // The next event, or nullopt once closed and drained.
  std::optional<TunEvent> Next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    TunEvent ev = q_.front();
    q_.pop_front();
    return ev;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TunEvent> q_;
  bool closed_ = false;
};

// What Tun::ReadLarge put into its buffer: `len` bytes holding `packets`
// packets to cut apart with CutLarge (0 packets: nothing was queued).
struct LargeRead {
  size_t len = 0;
  size_t packets = 0;
  size_t ip_offset = 0;  // where the (first) IP header starts in the buffer
};

class Tun {
 public:
  virtual ~Tun() = default;
  // Reads up to bufs.size() packets, each into bufs[i] starting at offset;
  // sizes[i] gets the packet's length. Returns the count (>= 1) or an error
  // (kErrTunClosed after Close).
  virtual base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) = 0;
  // Writes each bufs[i][offset:] as one packet; returns how many were written.
  virtual base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual size_t BatchSize() const = 0;
  // Large reads, for a device that receives segmentation-offloaded
  // super-packets: the reader takes one whole and its packets are cut out
  // later, on any thread, so that the copying and checksums of a fast flow
  // do not all fall on the reading thread. LargeReadSize is the buffer size
  // ReadLarge needs, 0 when the device has no large reads (use Read).
  virtual size_t LargeReadSize() const { return 0; }
  // Reads one packet or super-packet into buf; with wait false returns
  // packets == 0 when nothing is queued.
  virtual base::Result<LargeRead> ReadLarge(std::span<uint8_t> /*buf*/, bool /*wait*/) {
    return base::Error::New("tun: no large reads");
  }
  // Writes packet i of a large read (buf as ReadLarge filled it, first len
  // bytes) into dst with complete checksums; returns its length, or 0 when it
  // does not fit or is malformed. Safe to call from several threads at once.
  virtual size_t CutLarge(std::span<const uint8_t> /*buf*/, size_t /*i*/, std::span<uint8_t> /*dst*/) const {
    return 0;
  }
  virtual base::Result<int> MTU() const = 0;
  virtual std::string Name() const = 0;
  virtual TunEvents& Events() = 0;
  // Wakes blocked reads, which then return kErrTunClosed.
  virtual base::Error Close() = 0;
};

extern const base::Error kErrTunClosed;  // "tun device closed"

}  // namespace cwent::platform
