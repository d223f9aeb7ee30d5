/*
 * Pins down how contexts end: how a cancel, a deadline or an ended parent reaches waiters and
 * OnDone callbacks, and which error is left behind. The tests build small trees with WithCancel,
 * WithTimeout and WithDeadline, end one node and look at the others. Lower time bounds are exact,
 * while upper bounds use the shared slack to leave room for a slow machine. Registrations are held
 * in named variables because dropping one withdraws its callback.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace cwent::base {
namespace {

using std::chrono::milliseconds;
using Clock = Context::Clock;

// Generous bounds: the sanitizer build on a busy machine is slow.
constexpr auto kSlack = milliseconds(2000);

TEST(ContextTest, BackgroundIsNeverDone) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.HasDeadline());
  // A false WaitFor means the time ran out with the context still live.
  EXPECT_FALSE(bg.WaitFor(Duration::Milliseconds(5)));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Sleep(bg, Duration::Milliseconds(1)).ok());
}

TEST(ContextTest, CancelReachesEveryDescendantOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // The tree is parent over child and sibling, with grandchild under child. Cancelling child must
  // travel down to grandchild, but neither up to parent nor across to sibling.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), kErrCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_TRUE(parent.Err().ok());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err(), kErrCanceled);
  EXPECT_EQ(kErrCanceled.message(), "context canceled");
  cancel_parent();  // idempotent
  cancel_sibling();
  cancel_grandchild();
  EXPECT_EQ(parent.Err(), kErrCanceled);
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), kErrCanceled);
  // The hour never comes into play: the finished parent's error is taken over at creation.
  auto [timed, cancel_timed] = WithTimeout(parent, Duration::Hours(1));
  EXPECT_EQ(timed.Err(), kErrCanceled);
}

TEST(ContextTest, CancelFuncOutlivesContext) {
  CancelFunc cancel;
  {
    auto pair = WithCancel(Context::Background());
    // Copying the function out lets the pair, and the context in it, be destroyed at the closing
    // brace.
    cancel = pair.second;
  }
  cancel();  // the context is gone; nothing to do, nothing to crash
}

TEST(ContextTest, DeadlineWakesWaiters) {
  const auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Milliseconds(50));
  EXPECT_TRUE(ctx.HasDeadline());
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, kSlack);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);
  EXPECT_EQ(kErrDeadlineExceeded.message(), "context deadline exceeded");
  cancel();  // after the deadline the error stays
  EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);
}

TEST(ContextTest, DeadlineFiresCallbacksWithoutPolling) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, Duration::Milliseconds(30));
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired.fetch_add(1); });
  // From here until the loop ends no call is made on any of the contexts, so the deadline has to
  // fire by itself. The loop reads just the counter and gives up after two seconds.
  const auto give_up = Clock::now() + kSlack;
  while (fired.load() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(child.Err(), kErrDeadlineExceeded);
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineIsTheEarliestInTheChain) {
  const auto now = Clock::now();
  // A child can tighten an inherited deadline but not extend it: later asks for two hours and gets
  // outer's one, earlier asks for one minute and keeps it, and plain inherits that minute.
  auto [outer, c1] = WithDeadline(Context::Background(), now + std::chrono::hours(1));
  auto [later, c2] = WithDeadline(outer, now + std::chrono::hours(2));
  auto [earlier, c3] = WithDeadline(outer, now + std::chrono::minutes(1));
  auto [plain, c4] = WithCancel(earlier);
  EXPECT_EQ(later.Deadline(), now + std::chrono::hours(1));
  EXPECT_EQ(earlier.Deadline(), now + std::chrono::minutes(1));
  EXPECT_EQ(plain.Deadline(), now + std::chrono::minutes(1));
  EXPECT_TRUE(plain.HasDeadline());

  // An inherited deadline ends the child with the parent's error.
  auto [short_parent, c5] = WithTimeout(Context::Background(), Duration::Milliseconds(20));
  auto [long_child, c6] = WithTimeout(short_parent, Duration::Hours(1));
  long_child.Wait();
  EXPECT_EQ(long_child.Err(), kErrDeadlineExceeded);
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  // A default-constructed and a negative timeout both count as expired at creation.
  for (Duration d : {Duration(), Duration::Seconds(-1)}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);
  }
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(ctx.Err(), kErrDeadlineExceeded);
}

TEST(ContextTest, WaitForTimesOutOrWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(Duration::Milliseconds(10)));
  EXPECT_FALSE(ctx.WaitFor(Duration()));
  // The init-capture gives the lambda a plain reference variable, since C++17 does not let a
  // lambda capture a structured binding by name.
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  const auto start = Clock::now();
  // The 30 seconds exceed kSlack by far, so a return within the slack shows that the cancel ended
  // the wait and not its own timeout.
  EXPECT_TRUE(ctx.WaitFor(Duration::Seconds(30)));
  EXPECT_LT(Clock::now() - start, kSlack);
  canceller.join();
  EXPECT_TRUE(ctx.WaitFor(Duration::Seconds(30)));  // done stays done
}

TEST(ContextTest, SleepReturnsWhyItEnded) {
  const auto start = Clock::now();
  EXPECT_TRUE(Sleep(Context::Background(), Duration::Milliseconds(20)).ok());
  EXPECT_GE(Clock::now() - start, milliseconds(20));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  const auto woke_start = Clock::now();
  EXPECT_EQ(Sleep(ctx, Duration::Seconds(30)), kErrCanceled);
  EXPECT_LT(Clock::now() - woke_start, kSlack);
  canceller.join();

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), Duration::Milliseconds(10));
  // The context's 10 ms end long before the 30 seconds asked for, so Sleep reports the context's
  // error instead of success.
  EXPECT_EQ(Sleep(timed, Duration::Seconds(30)), kErrDeadlineExceeded);
  EXPECT_TRUE(Sleep(Context::Background(), Duration()).ok());
}

TEST(OnDoneTest, RunsOnceOnCancelOrAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int first = 0, second = 0;
  auto r1 = ctx.OnDone([&] { ++first; });
  auto r2 = ctx.OnDone([&] { ++second; });
  EXPECT_EQ(first + second, 0);
  cancel();
  cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  int late = 0;
  // Registering on a finished context runs the callback before OnDone returns, so late is already
  // 1 on the next line.
  auto r3 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(OnDoneTest, DroppedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Callbacks that must stay silent add 1 and the one that must run adds 10, so a final 10 shows
  // which ran; 11 would mean that a withdrawn one still fired.
  int ran = 0;
  {
    auto reg = ctx.OnDone([&] { ++ran; });
  }
  auto reset = ctx.OnDone([&] { ++ran; });
  reset.Reset();
  auto moved_from = ctx.OnDone([&] { ran += 10; });
  Context::Registration kept = std::move(moved_from);
  moved_from.Reset();  // empty after the move: must not withdraw kept's callback
  cancel();
  EXPECT_EQ(ran, 10);
}

TEST(OnDoneTest, MoveAssignmentDropsTheOldCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int a = 0, b = 0;
  auto reg = ctx.OnDone([&] { ++a; });
  // Assigning over a live registration withdraws its callback, so a stays 0 and just the new one
  // counts.
  reg = ctx.OnDone([&] { ++b; });
  cancel();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(OnDoneTest, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared ahead of the callback so that the lambda can refer to it, and assigned before cancel
  // so that the Reset inside acts on the callback's own registration.
  Context::Registration reg;
  int ran = 0;
  reg = ctx.OnDone([&] {
    ++ran;
    reg.Reset();  // on the running thread: must not wait for itself
  });
  cancel();
  EXPECT_EQ(ran, 1);
}

TEST(OnDoneTest, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
  });
  std::thread canceller([&cancel = cancel] { cancel(); });
  while (!started.load()) std::this_thread::yield();
  // The loop above makes sure that the callback is in progress. It sleeps 100 ms before setting
  // finished, so a Reset that returned without waiting would find the flag still false.
  reg.Reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(OnDoneTest, NoLockHeldWhileCallbacksRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool saw_done = false;
  bool nested_ran = false;
  // Kept outside the callback so that the inner registration is not dropped as soon as the
  // callback returns.
  Context::Registration nested;
  // The lambda calls back into the context that is being cancelled; with a non-recursive lock held
  // around callbacks, these calls could block forever.
  auto reg = ctx.OnDone([&, c = ctx] {
    saw_done = c.Done() && c.Err() == kErrCanceled;
    nested = c.OnDone([&] { nested_ran = true; });  // already done: runs at once
  });
  cancel();
  EXPECT_TRUE(saw_done);
  EXPECT_TRUE(nested_ran);
}

TEST(ContextTest, ConcurrentUseIsSafe) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> callbacks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t, root = root] {
      for (int i = 0; i < 200; ++i) {
        // Odd rounds get a timeout of i * 10 microseconds, from 10 at i = 1 to 1990 at i = 199, so
        // deadlines, cancels and resets overlap in many orders.
        auto [ctx, cancel] = (i % 2 == 0) ? WithCancel(root) : WithTimeout(root, Duration::Microseconds(i * 10));
        auto reg = ctx.OnDone([&] { callbacks.fetch_add(1); });
        // Adding t shifts the cancelled rounds between threads: t = 0 cancels at i = 0, 3, 6,
        // while t = 1 cancels at i = 2, 5, 8.
        if ((i + t) % 3 == 0) cancel();
        ctx.WaitFor(Duration::Microseconds(50));
        // In the other rounds the destructor withdraws the callback; reg is declared after ctx and
        // so is destroyed before it.
        if (i % 5 == 0) reg.Reset();
      }
    });
  }
  // Gives the threads time to get under way, so that root can be cancelled amid running rounds;
  // later rounds then start from a finished parent.
  std::this_thread::sleep_for(milliseconds(5));
  cancel_root();
  for (auto& th : threads) th.join();
  // How many callbacks win their race varies between runs, so just a non-zero count is checked.
  // Round 0 of thread 0 cancels its own context and accounts for at least one.
  EXPECT_GT(callbacks.load(), 0);
}

}  // namespace
}  // namespace cwent::base
