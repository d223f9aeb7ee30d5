#pragma once

// Console stop requests (Ctrl+C, a termination request: SIGINT and SIGTERM on
// Linux, the console control events on Windows) turned into an ordinary call.

#include <functional>
#include <memory>

namespace cwent::platform {

// While alive, every SIGINT or SIGTERM calls on_signal (typically a context's
// cancel) on a thread of its own, instead of ending the process. on_signal may
// be called more than once (once per signal) and must not block for long.
//
// Create it early in main, before other threads start, so that no stop request
// can arrive while the default action (ending the process) is still in place.
// The signals are caught by a handler (not blocked), so threads that already
// run do not need any preparation. At most a few instances may be alive at
// once; each gets every signal. The destructor restores the previous handling
// once the last instance goes and waits until on_signal has returned.
class SignalCanceller {
 public:
  explicit SignalCanceller(std::function<void()> on_signal);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // False when the canceller could not be set up (no free slot, no pipe);
  // then no signal is caught by it.
  bool active() const;

  // The stop that a signal asked for is over. A request after which the
  // system ends the process by itself (a Windows console closed, a log-off, a
  // shut-down) is held until then, or until the destructor: call it (or
  // destroy the canceller) last, once the orderly stop is done.
  void Stopped();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cwent::platform
