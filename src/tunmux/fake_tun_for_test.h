/*
 * Stands in for a network adapter, so that tests can feed packets, inject errors and see what was
 * written without a real device. Fed packets wait in a queue until a Read takes them, and Write
 * records copies or passes them to a hook. One mutex guards the queue, counters and records, and
 * one condition variable serves both the blocked reader and the test's Wait methods, which is why
 * changes wake all waiters. The Wait methods give up after five seconds and return false, so a
 * test must check their result.
 */
#pragma once

// An in-memory TUN device for the multiplexer's tests.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "platform/tun.h"

namespace cwent::tunmux {

using Pkt = std::vector<uint8_t>;

// An IPv4 packet src -> dst of 20 + payload bytes; tag marks the payload.
inline Pkt IPv4(const char* src, const char* dst, uint8_t tag = 0, size_t payload = 8) {
  // The tag fills the whole packet first; header bytes not set below keep it as well.
  Pkt p(20 + payload, tag);
  // Version 4 and a header of five 32-bit words, which is 20 bytes.
  p[0] = 0x45;
  p[1] = 0;
  // Total length, high byte first: the default packet has 28 bytes, so 0x00 and 0x1C.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  // Both texts must be valid addresses, since the parse result is used without a check.
  uint32_t s = base::IPv4Addr::Parse(src)->value(), d = base::IPv4Addr::Parse(dst)->value();
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(d >> (24 - 8 * i));
  }
  return p;
}

// An in-memory adapter: Feed queues packets for the multiplexer's reader,
// writes are recorded.
class FakeTun : public platform::Tun {
 public:
  explicit FakeTun(size_t batch = 8) : batch_(batch) {}

  void Feed(Pkt p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Reads fail with err once the fed packets are gone.
  void FailReads(base::Error err) {
    std::lock_guard lk(mu_);
    read_err_ = std::move(err);
    cv_.notify_all();
  }
  // Waits until everything fed was read and the reader waits in Read again.
  bool WaitIdle() {
    std::unique_lock lk(mu_);
    // The reader counts as waiting from its entry into Read until it leaves, so both conditions
    // together mean that it has come back for more.
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return in_.empty() && waiting_ > 0; });
  }
  // Waits until no reader is inside Read.
  bool WaitNoReader() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return inside_ == 0; });
  }
  bool WaitClosed() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return closes_ > 0; });
  }
  std::vector<Pkt> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  std::vector<size_t> WriteCalls() {
    std::lock_guard lk(mu_);
    return write_calls_;
  }
  std::vector<const uint8_t*> WrittenFrom() {
    std::lock_guard lk(mu_);
    return written_from_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  int Inside() {
    std::lock_guard lk(mu_);
    return inside_;
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return in_.size();
  }

  // These fields have no lock of their own: set them before another thread can call Write or
  // Close.
  base::Error write_err;
  base::Error close_err;
  std::function<void()> on_write;
  // When set, each written packet is checked here instead of being recorded.
  std::function<void(const Pkt&)> check_write;

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    std::unique_lock lk(mu_);
    ++inside_;
    ++waiting_;
    cv_.notify_all();
    int n = 0;
    base::Result<int> r = platform::kErrTunClosed;
    for (;;) {
      cv_.wait(lk, [&] { return !in_.empty() || closed_ || read_err_; });
      // Closing wins over queued packets, which then stay in the queue and still count in Pending.
      if (closed_) break;
      // The pop is in the loop's step, so a packet skipped by continue leaves the queue too. When
      // all were skipped, n stays 0 and the outer loop waits again.
      for (; !in_.empty() && static_cast<size_t>(n) < bufs.size(); in_.pop_front()) {
        const Pkt& p = in_.front();
        // The offset must not exceed the buffer's size, or the subtraction wraps.
        if (p.size() > bufs[n].size() - offset) continue;  // too large for the reader's buffer
        std::memcpy(bufs[n].data() + offset, p.data(), p.size());
        sizes[n++] = static_cast<int>(p.size());
      }
      if (n > 0) {
        r = n;
        break;
      }
      // Checked after the packets, so those fed before FailReads are still delivered.
      if (read_err_) {
        r = read_err_;
        break;
      }
    }
    --waiting_;
    --inside_;
    cv_.notify_all();
    return r;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    {
      // The lock ends before on_write runs, so that hook may call this object's methods.
      // check_write runs under the lock and must not, because the mutex is not recursive.
      std::lock_guard lk(mu_);
      write_calls_.push_back(bufs.size());
      for (auto b : bufs) {
        Pkt p(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
        if (check_write) {
          check_write(p);
          continue;
        }
        written_.push_back(std::move(p));
        // Kept to compare addresses with the caller's buffers; the memory itself may be gone by
        // then.
        written_from_.push_back(b.data());
      }
    }
    if (on_write) on_write();
    // The packets are recorded even when the call reports an error.
    if (write_err) return write_err;
    return static_cast<int>(bufs.size());
  }
  size_t BatchSize() const override { return batch_; }
  base::Result<int> MTU() const override { return 1420; }
  std::string Name() const override { return "fake"; }
  platform::TunEvents& Events() override { return events_; }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
    return close_err;
  }

 private:
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pkt> in_;
  base::Error read_err_;
  bool closed_ = false;
  int closes_ = 0;
  int inside_ = 0, waiting_ = 0;
  std::vector<Pkt> written_;
  std::vector<const uint8_t*> written_from_;
  std::vector<size_t> write_calls_;
  platform::TunEvents events_;
};

}  // namespace cwent::tunmux
