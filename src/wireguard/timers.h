#pragma once

// The device's clock and its timer queue: one thread per device runs every
// peer's timers. Arming a timer later than it is already queued touches only
// an atomic, so the per-packet timer updates stay cheap; the queue re-files a
// timer when its old deadline comes round.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/time.h"

namespace cwent::wireguard {

// Monotonic nanoseconds (never 0 once running) for timers and intervals, the
// boot clock's nanoseconds for session key ages (the peer keeps counting
// them while this machine sleeps), and the wall clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t MonoNanos() const = 0;
  virtual int64_t BootNanos() const = 0;
  virtual base::Time Wall() const = 0;
  // A manual clock moves only when told; the timer thread then polls it.
  virtual bool IsManual() const { return false; }
};

const Clock& RealClock();

// A clock for tests: moves only by Advance, and by Suspend, which moves the
// boot and wall clocks alone, as a machine that sleeps.
class ManualClock : public Clock {
 public:
  explicit ManualClock(base::Time wall_start = base::Time::FromUnix(1700000000, 0)) : wall_start_(wall_start) {}
  int64_t MonoNanos() const override { return mono_.load(); }
  int64_t BootNanos() const override { return mono_.load() + slept_.load(); }
  base::Time Wall() const override { return wall_start_.Add(base::Duration::Nanoseconds(BootNanos() - kStart)); }
  bool IsManual() const override { return true; }
  void Advance(base::Duration d) { mono_.fetch_add(d.nanoseconds()); }
  void Suspend(base::Duration d) { slept_.fetch_add(d.nanoseconds()); }

 private:
  static constexpr int64_t kStart = 1000000000000;
  base::Time wall_start_;
  std::atomic<int64_t> mono_{kStart};
  std::atomic<int64_t> slept_{0};
};

class Timer;

class TimerQueue {
 public:
  explicit TimerQueue(const Clock& clock);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  const Clock& clock() const { return clock_; }
  // Ends the thread; later Mods are filed but never run.
  void Stop();

 private:
  friend class Timer;
  void Run();
  void Push(Timer* t, int64_t at);
  void Erase(Timer* t);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  void Swap(size_t a, size_t b);

  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::vector<Timer*> heap_;
  Timer* running_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

class Timer {
 public:
  Timer(TimerQueue& queue, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire at the monotonic deadline (replacing any earlier arming).
  void Mod(int64_t deadline_ns);
  void ModAfter(base::Duration d) { Mod(queue_.clock_.MonoNanos() + d.nanoseconds()); }
  // Disarms; a callback already running finishes.
  void Del() { deadline_.store(0); }
  // Disarms and waits for a running callback (unless called from it).
  void Stop();
  bool IsPending() const { return deadline_.load() != 0; }

 private:
  friend class TimerQueue;
  TimerQueue& queue_;
  std::function<void()> fn_;
  std::atomic<int64_t> deadline_{0};    // wanted; 0 = disarmed
  std::atomic<int64_t> queued_at_{0};   // where it sits in the heap; 0 = not queued
  size_t heap_index_ = 0;
};

}  // namespace cwent::wireguard
