/*
 * Lets one thread close a descriptor while others block on it. Wait polls the descriptor beside an
 * eventfd; Shutdown sets closed_, writes the eventfd to wake the pollers, and closes both only
 * once inflight_ is zero. Wait does not raise inflight_ itself.
 */
#include "platform/linux/fd_util.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

namespace cwent::platform::linux_internal {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

base::Error ErrnoError(std::string_view op, int err) {
  char buf[128];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof(buf));
  std::string text(op);
  text += ": ";
  // Marks where the message starts, so op keeps its case: "bind" with "Address already in use"
  // gives "bind: address already in use".
  size_t at = text.size();
  text += msg;
  // Go prints these texts lower-cased ("address already in use").
  if (at < text.size() && text[at] >= 'A' && text[at] <= 'Z') text[at] = static_cast<char>(text[at] - 'A' + 'a');
  return base::Error::New(std::move(text));
}

ClosableFd::~ClosableFd() { Shutdown(); }

base::Error ClosableFd::Init(int fd) {
  // Stored before eventfd can fail, so Shutdown closes fd even then.
  fd_ = fd;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return ErrnoError("eventfd", errno);
  return {};
}

ClosableFd::WaitResult ClosableFd::Wait(short events, int timeout_ms) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (closed_.load()) return WaitResult::kClosed;
    int n = poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    // Closing wins over readiness and time-out. The eventfd is never read here, so it stays
    // readable for every waiter.
    if (closed_.load() || (fds[1].revents & POLLIN)) return WaitResult::kClosed;
    if (n == 0) return WaitResult::kTimeout;
    // Errors and hang-ups count as ready: the following call reports them.
    if (fds[0].revents) return WaitResult::kReady;
  }
}

void ClosableFd::Shutdown() {
  if (released_.exchange(true)) return;
  closed_.store(true);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof(one));
    (void)w;
  }
  // Closing earlier could let the system reuse the number under a running call.
  for (int v = inflight_.load(); v != 0; v = inflight_.load()) inflight_.wait(v);
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

}  // namespace cwent::platform::linux_internal
