#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cwent::base {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

using TimePoint = Context::Clock::time_point;

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;  // signalled when done and after each callback ran
  bool never = false;          // Background: never done, keeps no callbacks
  bool done = false;
  Error err;
  TimePoint deadline = TimePoint::max();  // own or inherited, the earliest
  uint64_t timer_id = 0;                  // entry in the deadline timer, 0 for none
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // the callback running now, 0 for none
  std::thread::id running_thread;
  Context::Registration parent_reg;  // unregistered once this is done

  ~ContextState();
};

namespace {

void CancelState(const std::shared_ptr<ContextState>& s, const Error& err);

// One thread for all deadlines, started with the first one. It is stopped
// and joined at process exit; later deadlines are then only noticed by
// Done(), Err() and the waits, which check the deadline themselves.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer();  // outlives every static
    static const Joiner joiner{timer};
    return *timer;
  }

  uint64_t Add(TimePoint when, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return 0;
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    const uint64_t id = next_id_++;
    const bool first = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(Key{when, id}, std::move(s));
    index_.emplace(id, when);
    if (first) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    entries_.erase(Key{it->second, id});
    index_.erase(it);
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;
  struct Joiner {
    DeadlineTimer* timer;
    ~Joiner() { timer->Stop(); }
  };

  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      entries_.clear();
      index_.clear();
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // exit() called from a callback on the timer thread
    } else {
      t.join();
    }
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while we wait.
      const TimePoint when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<ContextState> s = first->second.lock();
      index_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      if (s) CancelState(s, kErrDeadlineExceeded);
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  std::map<uint64_t, TimePoint> index_;
  uint64_t next_id_ = 1;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

// Dropped without being cancelled: take the deadline out of the timer now
// rather than when it passes.
ContextState::~ContextState() {
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id);
}

namespace {

// Marks s done with err (the first call wins) and runs its callbacks one at
// a time, without the lock, so that a Registration destroyed meanwhile can
// still withdraw a callback that has not started.
void CancelState(const std::shared_ptr<ContextState>& s, const Error& err) {
  Context::Registration parent_reg;
  uint64_t timer_id;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    if (s->done || s->never) return;
    s->done = true;
    s->err = err;
    timer_id = s->timer_id;
    s->timer_id = 0;
    parent_reg = std::move(s->parent_reg);
    s->cv.notify_all();
    while (!s->callbacks.empty()) {
      auto it = s->callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      s->running_id = it->first;
      s->running_thread = std::this_thread::get_id();
      s->callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // captured state is released without the lock, too
      lock.lock();
      s->running_id = 0;
      s->cv.notify_all();
    }
  }
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id);
  // parent_reg unregisters from the parent here, outside our lock.
}

const std::shared_ptr<ContextState>& BackgroundState() {
  static const std::shared_ptr<ContextState>* const state = [] {
    auto* p = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    (*p)->never = true;
    return p;
  }();
  return *state;
}

// Cancels s when its deadline has passed; true when s is done.
bool CheckDone(const std::shared_ptr<ContextState>& s) {
  TimePoint deadline;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return true;
    if (s->never) return false;
    deadline = s->deadline;
  }
  if (deadline == TimePoint::max() || Context::Clock::now() < deadline) return false;
  CancelState(s, kErrDeadlineExceeded);
  return true;
}

TimePoint AddClamped(TimePoint t, Duration d) {
  if (d.nanoseconds() <= 0) return t;
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(TimePoint::max() - t).count();
  if (d.nanoseconds() >= room) return TimePoint::max();
  return t + std::chrono::nanoseconds(d.nanoseconds());
}

}  // namespace

Context Context::Background() { return Context(BackgroundState()); }

bool Context::Done() const { return CheckDone(s_ ? s_ : BackgroundState()); }

Error Context::Err() const {
  const auto& s = s_ ? s_ : BackgroundState();
  CheckDone(s);
  std::lock_guard<std::mutex> lock(s->mu);
  return s->err;
}

bool Context::HasDeadline() const { return Deadline() != Clock::time_point::max(); }

Context::Clock::time_point Context::Deadline() const {
  const auto& s = s_ ? s_ : BackgroundState();
  std::lock_guard<std::mutex> lock(s->mu);
  return s->deadline;
}

bool Context::WaitFor(Duration d) const {
  const auto& s = s_ ? s_ : BackgroundState();
  const TimePoint until = AddClamped(Clock::now(), d);
  bool past_deadline = false;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    const TimePoint wake = std::min(until, s->deadline);
    while (!s->done) {
      if (wake == TimePoint::max()) {
        s->cv.wait(lock);
      } else if (s->cv.wait_until(lock, wake) == std::cv_status::timeout || Clock::now() >= wake) {
        break;
      }
    }
    if (s->done) return true;
    past_deadline = s->deadline != TimePoint::max() && Clock::now() >= s->deadline;
  }
  if (past_deadline) {
    CancelState(s, kErrDeadlineExceeded);
    return true;
  }
  return false;
}

void Context::Wait() const {
  while (!WaitFor(Duration::Hours(24 * 365))) {
  }
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  std::shared_ptr<ContextState> s = std::move(state_);
  const uint64_t id = id_;
  id_ = 0;
  if (!s) return;
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->callbacks.erase(id) != 0) return;
  // Running on another thread: wait, so that it never outlives its owner.
  // On this thread (the callback drops its own registration) it cannot.
  while (s->running_id == id && s->running_thread != std::this_thread::get_id()) s->cv.wait(lock);
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  const auto& s = s_ ? s_ : BackgroundState();
  Registration reg;
  if (!CheckDone(s)) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->never) return reg;
    if (!s->done) {
      reg.state_ = s;
      reg.id_ = s->next_id++;
      s->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, std::function<void()>> Context::NewChild(Clock::time_point deadline) const {
  const auto& parent = s_ ? s_ : BackgroundState();
  auto child = std::make_shared<ContextState>();
  const TimePoint parent_deadline = Deadline();
  const bool own_deadline = deadline < parent_deadline;
  child->deadline = own_deadline ? deadline : parent_deadline;

  std::weak_ptr<ContextState> weak_child = child;
  std::weak_ptr<ContextState> weak_parent = parent;
  Registration reg = OnDone([weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (!c || !p) return;
    Error err;
    {
      std::lock_guard<std::mutex> lock(p->mu);
      err = p->err;
    }
    CancelState(c, err);
  });
  {
    std::lock_guard<std::mutex> lock(child->mu);
    if (!child->done) child->parent_reg = std::move(reg);
  }
  // reg, if still set, belonged to an already-done parent and is empty.

  if (own_deadline && deadline != TimePoint::max()) {
    if (Clock::now() >= deadline) {
      CancelState(child, kErrDeadlineExceeded);
    } else {
      const uint64_t id = DeadlineTimer::Get().Add(deadline, child);
      bool cancelled_meanwhile = false;
      {
        std::lock_guard<std::mutex> lock(child->mu);
        if (child->done) {
          cancelled_meanwhile = true;
        } else {
          child->timer_id = id;
        }
      }
      if (cancelled_meanwhile && id != 0) DeadlineTimer::Get().Remove(id);
    }
  }

  CancelFunc cancel = [weak_child] {
    if (auto c = weak_child.lock()) CancelState(c, kErrCanceled);
  };
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return parent.NewChild(TimePoint::max()); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return parent.NewChild(deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, AddClamped(Context::Clock::now(), d));
}

Error Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace cwent::base
