/*
 * Sends real SIGTERM and SIGINT to the test process and checks that live cancellers call their
 * functions from another thread. CallCounter bridges the threads: the callback counts under a
 * mutex and the test waits on the condition variable. A canceller must be active before a signal
 * is sent, because the default action would end the test process. Each counter is declared before
 * its canceller and so outlives it, which the callback's pointer to the counter requires.
 */
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"

namespace cwent::platform {
namespace {

// Counts calls and lets the test wait for them.
class CallCounter {
 public:
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_;
      caller_ = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  // Waits for at least n calls in total, so calls made before the wait count too. Gives false
  // after five seconds.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::thread::id caller() {
    std::lock_guard<std::mutex> lock(mu_);
    return caller_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::thread::id caller_;
};

// With a null new action, sigaction just reports the current one and changes nothing.
void (*CurrentHandler(int sig))(int) {
  struct sigaction sa;
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalCancellerTest, StopSignalsCallTheFunction) {
  // A new canceller per round means the handlers are installed and restored between the two
  // signals.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    CallCounter counter;
    SignalCanceller canceller(counter.Fn());
    ASSERT_TRUE(canceller.active());
    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_TRUE(counter.WaitFor(1));
    // Called from the canceller's own thread, not inside the handler.
    EXPECT_NE(counter.caller(), std::this_thread::get_id());
    // Sent once the first call has been counted: two pending signals of the same kind merge into
    // one, and the count could then stay at 1.
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(counter.WaitFor(2));
  }
}

TEST(SignalCancellerTest, SignalOnAnotherThreadIsCaught) {
  CallCounter counter;
  SignalCanceller canceller(counter.Fn());
  // Directed at a thread that existed before and never prepared for it.
  std::thread t([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  // The sleep keeps the thread alive long enough to be a valid target.
  ASSERT_EQ(pthread_kill(t.native_handle(), SIGTERM), 0);
  t.join();
  EXPECT_TRUE(counter.WaitFor(1));
}

TEST(SignalCancellerTest, EveryLiveInstanceHearsAndHandlingIsRestored) {
  // Read before any canceller exists here, to compare with what the last one leaves behind.
  void (*before_term)(int) = CurrentHandler(SIGTERM);
  void (*before_int)(int) = CurrentHandler(SIGINT);
  CallCounter first;
  CallCounter second;
  {
    SignalCanceller a(first.Fn());
    {
      SignalCanceller b(second.Fn());
      ASSERT_EQ(kill(getpid(), SIGTERM), 0);
      ASSERT_TRUE(first.WaitFor(1));
      ASSERT_TRUE(second.WaitFor(1));
    }
    // b is gone; a still catches.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(first.WaitFor(2));
    // Still 1 after the second signal, so the destroyed canceller heard nothing of it.
    EXPECT_EQ(second.calls(), 1);
  }
  EXPECT_EQ(CurrentHandler(SIGTERM), before_term);
  EXPECT_EQ(CurrentHandler(SIGINT), before_int);
}

TEST(SignalCancellerTest, DestructionWithoutSignalReturns) {
  // The reader thread must stop without any signal having come.
  for (int i = 0; i < 20; ++i) {
    CallCounter counter;
    SignalCanceller canceller(counter.Fn());
    EXPECT_TRUE(canceller.active());
  }
}

}  // namespace
}  // namespace cwent::platform
