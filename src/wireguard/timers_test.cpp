/*
 * Drives timers with a manual clock, so deadlines seconds away pass in milliseconds of real time.
 * Callbacks run on the queue's thread, so the tests move the clock, pause, then read an atomic
 * count or a locked list. Checks that nothing has fired yet rest on the pause alone, while those
 * expecting a firing keep polling for about 2 s.
 */
#include "wireguard/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace cwent::wireguard {
namespace {

using base::Duration;

class TimerQueueTest : public ::testing::Test {
 protected:
  // Moves the clock and gives the timer thread time to act.
  void Advance(Duration d) {
    clock_.Advance(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The count once it reaches want, or after 2 s: on a loaded machine the
  // timer thread may act later than the pause in Advance.
  static int Reach(const std::atomic<int>& fired, int want) {
    for (int i = 0; i < 200 && fired < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fired;
  }
  // Declared before queue_ because the queue's thread reads it: it must exist before that thread
  // starts and outlive it.
  ManualClock clock_;
  TimerQueue queue_{clock_};
};

TEST_F(TimerQueueTest, FiresAtDeadlineOnlyOnce) {
  std::atomic<int> fired{0};
  Timer t(queue_, [&] { ++fired; });
  t.ModAfter(Duration::Seconds(5));
  EXPECT_TRUE(t.IsPending());
  Advance(Duration::Milliseconds(4999));
  EXPECT_EQ(fired, 0);
  Advance(Duration::Milliseconds(1));
  EXPECT_EQ(Reach(fired, 1), 1);
  EXPECT_FALSE(t.IsPending());
  Advance(Duration::Seconds(10));
  // Reach returns at once here, as the count is already 1; the pause in Advance is what gives a
  // wrong second firing time to show.
  EXPECT_EQ(Reach(fired, 1), 1);
}

TEST_F(TimerQueueTest, LaterAndEarlierRearming) {
  std::atomic<int> fired{0};
  Timer t(queue_, [&] { ++fired; });
  t.ModAfter(Duration::Seconds(5));
  t.ModAfter(Duration::Seconds(8));  // later: refiled when 5 s comes
  Advance(Duration::Seconds(6));
  EXPECT_EQ(fired, 0);
  Advance(Duration::Seconds(2));
  EXPECT_EQ(Reach(fired, 1), 1);
  t.ModAfter(Duration::Seconds(10));
  t.ModAfter(Duration::Seconds(1));  // earlier wins
  // The clock goes from 8 s to 9 s, the second arming's deadline. The later step to 19 s passes
  // the replaced 18 s deadline, which must add nothing.
  Advance(Duration::Seconds(1));
  EXPECT_EQ(Reach(fired, 2), 2);
  Advance(Duration::Seconds(10));
  EXPECT_EQ(Reach(fired, 2), 2);
}

TEST_F(TimerQueueTest, DeletedThenRearmedAfterItsOldDeadline) {
  std::atomic<int> fired{0};
  Timer t(queue_, [&] { ++fired; });
  t.ModAfter(Duration::Seconds(15));
  Advance(Duration::Seconds(10));
  t.Del();
  Advance(Duration::Seconds(6));  // the old deadline passes without firing
  EXPECT_EQ(fired, 0);
  Advance(Duration::Seconds(5));
  // Armed at 21 s, so due at 36 s: nothing at 35 s, fired by 37 s.
  t.ModAfter(Duration::Seconds(15));
  Advance(Duration::Seconds(14));
  EXPECT_EQ(fired, 0);
  Advance(Duration::Seconds(2));
  EXPECT_EQ(Reach(fired, 1), 1);
}

TEST_F(TimerQueueTest, ManyTimersFireInDeadlineOrder) {
  // Declared after mu and order so that the timers are destroyed first, while what their callbacks
  // use still exists.
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::unique_ptr<Timer>> timers;
  const int deadlines[] = {7, 3, 9, 1, 5, 2, 8};
  for (int i = 0; i < 7; ++i) {
    timers.push_back(std::make_unique<Timer>(queue_, [&, i] {
      std::lock_guard lk(mu);
      order.push_back(deadlines[i]);
    }));
    timers.back()->ModAfter(Duration::Seconds(deadlines[i]));
  }
  for (int s = 0; s < 10; ++s) Advance(Duration::Seconds(1));
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lk(mu);
    if (order.size() == 7) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5, 7, 8, 9}));
}

}  // namespace
}  // namespace cwent::wireguard
