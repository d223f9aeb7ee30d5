#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/signals.h"

namespace cwent::platform {
namespace {

// The handler may run on any thread at any moment, so it only writes the
// signal number into the self-pipe of every live canceller. A slot holds the
// pipe's write end plus one (0 = free) so that zero-initialisation means
// empty.
constexpr int kSlots = 8;
std::atomic<int> g_slots[kSlots];
// Handlers currently inside the slot loop; a canceller closes its pipe only
// once none can still be holding its descriptor.
std::atomic<int> g_in_handler{0};

std::mutex g_mu;  // guards the fields below
int g_installed = 0;
struct sigaction g_old_int;
struct sigaction g_old_term;

void OnSignal(int sig) {
  int saved_errno = errno;
  g_in_handler.fetch_add(1);
  for (auto& slot : g_slots) {
    int fd = slot.load() - 1;
    if (fd >= 0) {
      unsigned char b = static_cast<unsigned char>(sig);
      ssize_t n = write(fd, &b, 1);  // non-blocking: a full pipe already holds a wake-up
      (void)n;
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

bool InstallHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  if (sigaction(SIGINT, &sa, &g_old_int) != 0) return false;
  if (sigaction(SIGTERM, &sa, &g_old_term) != 0) {
    sigaction(SIGINT, &g_old_int, nullptr);
    return false;
  }
  return true;
}

void RestoreHandlers() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}

}  // namespace

struct SignalCanceller::Impl {
  std::function<void()> on_signal;
  int read_fd = -1;
  int write_fd = -1;
  int slot = -1;
  std::thread reader;

  void Run() {
    unsigned char buf[64];
    for (;;) {
      ssize_t n = read(read_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write end closed: the canceller is going away
      for (ssize_t i = 0; i < n; ++i) on_signal();
    }
  }
};

SignalCanceller::SignalCanceller(std::function<void()> on_signal) : impl_(std::make_unique<Impl>()) {
  impl_->on_signal = std::move(on_signal);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  impl_->read_fd = fds[0];
  impl_->write_fd = fds[1];
  fcntl(impl_->write_fd, F_SETFL, fcntl(impl_->write_fd, F_GETFL) | O_NONBLOCK);
  impl_->reader = std::thread([impl = impl_.get()] { impl->Run(); });

  std::lock_guard<std::mutex> lock(g_mu);
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].load() == 0) {
      impl_->slot = i;
      break;
    }
  }
  if (impl_->slot < 0) return;
  if (g_installed == 0 && !InstallHandlers()) {
    impl_->slot = -1;
    return;
  }
  ++g_installed;
  g_slots[impl_->slot].store(impl_->write_fd + 1);
}

SignalCanceller::~SignalCanceller() {
  if (impl_->slot >= 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Restore first: a stop request from here on gets the previous handling
    // rather than being dropped.
    if (--g_installed == 0) RestoreHandlers();
    g_slots[impl_->slot].store(0);
    while (g_in_handler.load() != 0) std::this_thread::yield();
  }
  if (impl_->write_fd >= 0) close(impl_->write_fd);
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->read_fd >= 0) close(impl_->read_fd);
}

bool SignalCanceller::active() const { return impl_->slot >= 0; }

// Linux ends no process behind its handler: nothing is held.
void SignalCanceller::Stopped() {}

}  // namespace cwent::platform
