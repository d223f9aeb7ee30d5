/*
 * Runs armed timers on one thread, from a binary min-heap ordered by queued_at_. A timer's wanted
 * time, deadline_, can change without the lock, while its place in the heap changes only under
 * mu_; Run reconciles the two when that place comes due. Callbacks run with mu_ released, and
 * running_ with done_cv_ lets Timer::Stop wait for one to end.
 */
#include "wireguard/timers.h"

#include <algorithm>
#include <chrono>

namespace cwent::wireguard {

namespace {

class SystemClockImpl : public Clock {
 public:
  int64_t MonoNanos() const override { return base::Monotonic::Now().nanoseconds() + 1; }
  int64_t BootNanos() const override { return base::BootTime::Now().nanoseconds(); }
  base::Time Wall() const override { return base::Now(); }
};

}  // namespace

const Clock& RealClock() {
  static const SystemClockImpl clock;
  return clock;
}

TimerQueue::TimerQueue(const Clock& clock) : clock_(clock) { thread_ = std::thread([this] { Run(); }); }

TimerQueue::~TimerQueue() { Stop(); }

void TimerQueue::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerQueue::Swap(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heap_index_ = a;
  heap_[b]->heap_index_ = b;
}

void TimerQueue::SiftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (heap_[parent]->queued_at_.load() <= heap_[i]->queued_at_.load()) break;
    Swap(i, parent);
    i = parent;
  }
}

void TimerQueue::SiftDown(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap_.size() && heap_[l]->queued_at_.load() < heap_[m]->queued_at_.load()) m = l;
    if (r < heap_.size() && heap_[r]->queued_at_.load() < heap_[m]->queued_at_.load()) m = r;
    if (m == i) return;
    Swap(i, m);
    i = m;
  }
}

void TimerQueue::Push(Timer* t, int64_t at) {
  t->queued_at_.store(at);
  t->heap_index_ = heap_.size();
  heap_.push_back(t);
  SiftUp(t->heap_index_);
  if (heap_[0] == t) cv_.notify_all();
}

void TimerQueue::Erase(Timer* t) {
  if (t->queued_at_.load() == 0) return;
  size_t i = t->heap_index_;
  Swap(i, heap_.size() - 1);
  heap_.pop_back();
  t->queued_at_.store(0);
  // The timer moved into slot i may belong higher or lower, and at most one of the sifts moves
  // anything. If i was the last slot, nothing took its place.
  if (i < heap_.size()) {
    SiftUp(i);
    SiftDown(i);
  }
}

void TimerQueue::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    int64_t now = clock_.MonoNanos();
    if (!heap_.empty() && heap_[0]->queued_at_.load() <= now) {
      Timer* t = heap_[0];
      Erase(t);
      int64_t want = t->deadline_.load();
      if (want == 0) continue;
      if (want > now) {
        Push(t, want);
        continue;
      }
      // Mod or Del may have changed deadline_ since it was read; the failed exchange then puts the
      // new value in want. On success the timer is already disarmed when its callback starts, so
      // the callback can arm it again.
      if (!t->deadline_.compare_exchange_strong(want, 0)) {
        if (want != 0) Push(t, want);
        continue;
      }
      running_ = t;
      lk.unlock();
      t->fn_();
      lk.lock();
      running_ = nullptr;
      done_cv_.notify_all();
      continue;
    }
    if (clock_.IsManual()) {
      cv_.wait_for(lk, std::chrono::milliseconds(1));
    } else {
      int64_t wait = heap_.empty() ? 1000000000 : std::min<int64_t>(heap_[0]->queued_at_.load() - now, 1000000000);
      cv_.wait_for(lk, std::chrono::nanoseconds(wait));
    }
  }
}

Timer::Timer(TimerQueue& queue, std::function<void()> fn) : queue_(queue), fn_(std::move(fn)) {}

Timer::~Timer() { Stop(); std::lock_guard lk(queue_.mu_); queue_.Erase(this); }

void Timer::Mod(int64_t deadline_ns) {
  if (deadline_ns == 0) deadline_ns = 1;
  // This store must precede the read of queued_at_. Run does the reverse, clearing queued_at_ and
  // then reading deadline_, so at least one side sees the other's change and the arming is not
  // lost.
  deadline_.store(deadline_ns);
  int64_t q = queued_at_.load();
  if (q != 0 && q <= deadline_ns) return;  // the queue re-files it when q comes
  std::lock_guard lk(queue_.mu_);
  int64_t want = deadline_.load();
  if (want == 0) return;  // fired or disarmed meanwhile
  q = queued_at_.load();
  if (q != 0 && q <= want) return;
  queue_.Erase(this);
  queue_.Push(this, want);
}

void Timer::Stop() {
  deadline_.store(0);
  std::unique_lock lk(queue_.mu_);
  // A callback stopping its own timer would otherwise wait for itself forever.
  if (queue_.thread_.get_id() == std::this_thread::get_id()) return;
  queue_.done_cv_.wait(lk, [&] { return queue_.running_ != this; });
}

}  // namespace cwent::wireguard
