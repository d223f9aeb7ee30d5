// The local status API's client side on Linux: a unix stream socket whose
// server is identified by SO_PEERCRED of the connected socket itself.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/format.h"
#include "platform/linux/fd_util.h"
#include "platform/linux/unix_stream_linux.h"
#include "platform/peercred.h"

namespace cwent::platform {
namespace {

using linux_internal::ClosableFd;
using linux_internal::ErrnoError;
using linux_internal::InFlight;

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until at (rounded up); -1 for no deadline, 0 once passed.
int MsUntil(SteadyClock::time_point at) {
  // time_point::max() is the mark DeadlineFrom sets for no deadline, and -1 makes poll wait
  // without limit.
  if (at == SteadyClock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // Rounding up keeps a short remainder from becoming 0, which would read as expired: 400 us left
  // gives 1 ms, 1500 us gives 2 ms.
  int64_t ms = (left + 999) / 1000;
  // The cap, about 12 days, keeps the value within int. A poll that ends at the cap is no timeout
  // by itself: the caller asks MsUntil again.
  return ms > (1 << 30) ? (1 << 30) : static_cast<int>(ms);
}

// A zero duration means no time limit. A negative one gives a moment already past, for which
// MsUntil returns 0.
SteadyClock::time_point DeadlineFrom(base::Duration from_now) {
  if (from_now == base::Duration()) return SteadyClock::time_point::max();
  return SteadyClock::now() + std::chrono::nanoseconds(from_now.nanoseconds());
}

}  // namespace

// Checks the path, connects, and with check_owner set also requires the server to run as root
// before a stream is handed out. Failures after the socket exists close it before returning.
base::Result<std::unique_ptr<Stream>> DialLocalAPI(const std::string& path, bool check_owner,
                                                   base::Duration timeout) {
  const std::string op = base::Sprintf("dial unix %s", path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size must stay below that of sun_path so a terminating zero fits: with 108 bytes, 107 is
  // the longest path. A zero byte inside would cut the path short, and a leading one would select
  // Linux's abstract namespace instead of a file.
  if (path.empty() || path.size() >= sizeof(sa.sun_path) || path.find('\0') != std::string::npos) {
    return base::Errorf("invalid unix socket path %q", path);
  }
  memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  // The error number comes in as an argument because close may overwrite errno.
  auto fail = [&](int err) -> base::Error {
    close(fd);
    return ErrnoError(op, err);
  };
  int rc;
  // A signal may interrupt connect before it has done anything, so it is tried again.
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
    // For a connected client the kernel reports the credentials recorded when the server called
    // listen, so this tests the listening process and not the owner of the socket file.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return fail(errno);
    // EACCES makes a wrong owner read like any other refused dial: "permission denied" after the
    // path.
    if (len != sizeof(cred) || cred.uid != 0) return fail(EACCES);
  }
  // The descriptor goes to the stream here; nothing in this function closes it afterwards.
  return WrapUnixStream(fd);
}

}  // namespace cwent::platform
