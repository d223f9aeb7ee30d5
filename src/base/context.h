#pragma once

// Cancellation and deadlines. A Context is a cheap shared handle; cancelling a
// parent cancels every child. Every blocking call takes one, and sleeps wake
// on cancel.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace cwent::base {

struct ContextState;

// Err() of a context that was cancelled, and of one whose deadline passed.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // kErrCanceled, kErrDeadlineExceeded, or success while not done.
  Error Err() const;
  // The deadline, if this context or an ancestor has one (the earliest);
  // Clock::time_point::max() when there is none.
  bool HasDeadline() const;
  Clock::time_point Deadline() const;

  // Blocks until the context is done or d has passed; true when done.
  bool WaitFor(Duration d) const;
  // Blocks until done.
  void Wait() const;

  // Runs fn once when the context becomes done (at once if it already is),
  // on the cancelling thread. The returned handle unregisters on destruction;
  // once it is destroyed fn will not start. Used to wake blocked I/O.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<ContextState> state_;
    uint64_t id_ = 0;
  };
  Registration OnDone(std::function<void()> fn) const;

  // Implementation details (private parts may change; the public API above is fixed).
 private:
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  // A child of this context; deadline may be time_point::max() for none.
  std::pair<Context, std::function<void()>> NewChild(Clock::time_point deadline) const;

  std::shared_ptr<ContextState> s_;  // never null
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Context::Clock::time_point);
};

using CancelFunc = std::function<void()>;

// A child that is done when cancel() is called or the parent is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

// Sleeps d, waking early on cancellation: returns ctx.Err() then, else success.
Error Sleep(const Context& ctx, Duration d);

}  // namespace cwent::base
