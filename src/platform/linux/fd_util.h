#pragma once

// Internal helpers shared by the Linux descriptors behind the seams.

#include <atomic>
#include <string_view>

#include "base/error.h"

namespace cwent::platform::linux_internal {

// "<op>: <strerror(err)>", lower-cased at the start as Go prints it.
base::Error ErrnoError(std::string_view op, int err);

// Owns one descriptor (-1: none) and closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor on; this no longer closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A non-blocking descriptor that other threads may be blocked on. Calls run
// between Enter and Leave; Shutdown wakes every blocked Wait through an
// eventfd, waits for the calls in flight to leave and only then closes the
// descriptor, so a racing call never touches a reused descriptor number.
class ClosableFd {
 public:
  ClosableFd() = default;
  ~ClosableFd();
  ClosableFd(const ClosableFd&) = delete;
  ClosableFd& operator=(const ClosableFd&) = delete;

  // Takes ownership of fd and creates the wake-up eventfd.
  base::Error Init(int fd);
  int fd() const { return fd_; }

  // false once shut down: the call must not touch fd().
  bool Enter() {
    inflight_.fetch_add(1);
    if (closed_.load()) {
      Leave();
      return false;
    }
    return true;
  }
  void Leave() {
    if (inflight_.fetch_sub(1) == 1 && closed_.load()) inflight_.notify_all();
  }
  bool closed() const { return closed_.load(); }

  enum class WaitResult { kReady, kTimeout, kClosed, kError };
  // Polls fd() for events until ready, timeout_ms passes (-1: no limit) or shutdown.
  WaitResult Wait(short events, int timeout_ms);

  // Idempotent.
  void Shutdown();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<int> inflight_{0};
  std::atomic<bool> released_{false};
};

// Enter/Leave as a scope.
class InFlight {
 public:
  explicit InFlight(ClosableFd& fd) : fd_(fd), ok_(fd.Enter()) {}
  ~InFlight() {
    if (ok_) fd_.Leave();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  ClosableFd& fd_;
  bool ok_;
};

}  // namespace cwent::platform::linux_internal
