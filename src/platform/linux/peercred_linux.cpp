// The local status API's client side on Linux: a unix stream socket whose
// server is identified by SO_PEERCRED of the connected socket itself.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/peercred.h"

namespace cwent::platform {
namespace {

using linux_internal::ClosableFd;
using linux_internal::ErrnoError;
using linux_internal::InFlight;

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until at (rounded up); -1 for no deadline, 0 once passed.
int MsUntil(SteadyClock::time_point at) {
  if (at == SteadyClock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - SteadyClock::now()).count();
  if (left <= 0) return 0;
  int64_t ms = (left + 999) / 1000;
  return ms > (1 << 30) ? (1 << 30) : static_cast<int>(ms);
}

SteadyClock::time_point DeadlineFrom(base::Duration from_now) {
  if (from_now == base::Duration()) return SteadyClock::time_point::max();
  return SteadyClock::now() + std::chrono::nanoseconds(from_now.nanoseconds());
}

class LocalStream : public Stream {
 public:
  ~LocalStream() override { fd_.Shutdown(); }
  base::Error Init(int fd) { return fd_.Init(fd); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    InFlight in(fd_);
    if (!in) return kErrClosed;
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t r = recv(fd_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return kErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("read unix", errno);
      if (auto err = WaitFor(POLLIN, read_deadline_)) return err;
    }
  }

  base::Error Write(std::span<const uint8_t> data) override {
    InFlight in(fd_);
    if (!in) return kErrClosed;
    while (!data.empty()) {
      ssize_t r = send(fd_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) {
        data = data.subspan(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError("write unix", errno);
      if (auto err = WaitFor(POLLOUT, write_deadline_)) return err;
    }
    return {};
  }

  void SetReadDeadline(base::Duration from_now) override { read_deadline_.store(DeadlineFrom(from_now)); }
  void SetWriteDeadline(base::Duration from_now) override { write_deadline_.store(DeadlineFrom(from_now)); }

  base::Error Close() override {
    fd_.Shutdown();
    return {};
  }

 private:
  base::Error WaitFor(short events, const std::atomic<SteadyClock::time_point>& deadline) {
    int timeout = MsUntil(deadline.load());
    if (timeout == 0) return kErrTimeout;
    switch (fd_.Wait(events, timeout)) {
      case ClosableFd::WaitResult::kReady:
        return {};
      case ClosableFd::WaitResult::kTimeout:
        // The deadline may have moved while we waited; the caller tries again.
        return MsUntil(deadline.load()) == 0 ? kErrTimeout : base::Error();
      case ClosableFd::WaitResult::kClosed:
        return kErrClosed;
      case ClosableFd::WaitResult::kError:
        return ErrnoError("poll", errno);
    }
    return {};
  }

  ClosableFd fd_;
  std::atomic<SteadyClock::time_point> read_deadline_{SteadyClock::time_point::max()};
  std::atomic<SteadyClock::time_point> write_deadline_{SteadyClock::time_point::max()};
};

}  // namespace

base::Result<std::unique_ptr<Stream>> DialLocalAPI(const std::string& path, bool check_owner,
                                                   base::Duration timeout) {
  const std::string op = base::Sprintf("dial unix %s", path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sa.sun_path) || path.find('\0') != std::string::npos) {
    return base::Errorf("invalid unix socket path %q", path);
  }
  memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  auto fail = [&](int err) -> base::Error {
    close(fd);
    return ErrnoError(op, err);
  };
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && (errno == EAGAIN || errno == EINPROGRESS)) {
    // The server's backlog is full: wait for room, within the time limit.
    SteadyClock::time_point at = DeadlineFrom(timeout);
    for (;;) {
      int ms = MsUntil(at);
      if (ms == 0) {
        close(fd);
        return base::Error::WithCause(op + ": i/o timeout", kErrTimeout);
      }
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      if (n == 0) continue;
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return fail(errno);
      if (soerr != 0) return fail(soerr);
      rc = 0;
      break;
    }
  }
  if (rc < 0) return fail(errno);
  if (check_owner) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return fail(errno);
    if (len != sizeof(cred) || cred.uid != 0) return fail(EACCES);
  }
  auto s = std::make_unique<LocalStream>();
  // On failure the stream already owns fd and closes it.
  if (auto err = s->Init(fd)) return err;
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace cwent::platform
