// Console stop requests on Windows: Ctrl+C, Ctrl+Break, closing the console,
// log-off and shut-down arrive through the console control handler, on a
// thread the system starts for them. After a close, log-off or shut-down
// the system ends the process as soon as the handler returns (or a few
// seconds later), so the handler holds it until the stop it asked for is
// over: every canceller says Stopped or is gone.

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/signals.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace {

std::mutex g_mu;
std::condition_variable g_changed;               // a canceller stopped or went
std::vector<SignalCanceller*>* g_live = nullptr;  // guarded by g_mu

}  // namespace

struct SignalCanceller::Impl {
  std::function<void()> on_signal;
  bool active = false;
  bool stopped = false;  // guarded by g_mu
  static BOOL WINAPI Handler(DWORD type);
};

BOOL WINAPI SignalCanceller::Impl::Handler(DWORD type) {
  bool ends_process = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ends_process = true;
      break;
    default:
      return FALSE;
  }
  // Holding the lock while calling keeps the destructor from returning
  // while a call runs; on_signal must not block for long.
  std::unique_lock lk(g_mu);
  if (g_live == nullptr || g_live->empty()) return FALSE;
  for (SignalCanceller* c : *g_live) c->impl_->on_signal();
  if (ends_process) {
    g_changed.wait(lk, [] {
      return std::all_of(g_live->begin(), g_live->end(), [](SignalCanceller* c) { return c->impl_->stopped; });
    });
  }
  return TRUE;
}

SignalCanceller::SignalCanceller(std::function<void()> on_signal) : impl_(std::make_unique<Impl>()) {
  impl_->on_signal = std::move(on_signal);
  std::lock_guard lk(g_mu);
  if (g_live == nullptr) g_live = new std::vector<SignalCanceller*>();
  if (g_live->size() >= 8) return;
  if (g_live->empty() && !SetConsoleCtrlHandler(&Impl::Handler, TRUE)) return;
  g_live->push_back(this);
  impl_->active = true;
}

SignalCanceller::~SignalCanceller() {
  if (!impl_->active) return;
  std::lock_guard lk(g_mu);
  std::erase(*g_live, this);
  if (g_live->empty()) SetConsoleCtrlHandler(&Impl::Handler, FALSE);
  g_changed.notify_all();
}

void SignalCanceller::Stopped() {
  std::lock_guard lk(g_mu);
  impl_->stopped = true;
  g_changed.notify_all();
}

namespace windows_internal {
BOOL ConsoleControl(DWORD type) { return SignalCanceller::Impl::Handler(type); }
}  // namespace windows_internal

bool SignalCanceller::active() const { return impl_->active; }

}  // namespace cwent::platform
