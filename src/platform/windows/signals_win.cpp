// Console stop requests on Windows: Ctrl+C, Ctrl+Break, closing the console,
// log-off and shut-down arrive through the console control handler, on a
// thread the system starts for them.

#include <windows.h>

#include <mutex>
#include <vector>

#include "platform/signals.h"

namespace cwent::platform {
namespace {

std::mutex g_mu;
std::vector<SignalCanceller*>* g_live = nullptr;  // guarded by g_mu

}  // namespace

struct SignalCanceller::Impl {
  std::function<void()> on_signal;
  bool active = false;
  static BOOL WINAPI Handler(DWORD type);
};

BOOL WINAPI SignalCanceller::Impl::Handler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // Holding the lock while calling keeps the destructor from returning
  // while a call runs; on_signal must not block for long.
  std::lock_guard lk(g_mu);
  if (g_live == nullptr || g_live->empty()) return FALSE;
  for (SignalCanceller* c : *g_live) c->impl_->on_signal();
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
}

bool SignalCanceller::active() const { return impl_->active; }

}  // namespace cwent::platform
