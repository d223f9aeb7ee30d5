/*
 * Drives serviceHandler directly, with a callback in place of the service manager. The callback
 * records the reported statuses and sends the controls from inside Execute at the first running
 * report, so the requests are queued before the wait loop starts and their order is fixed. A fake
 * node covers ends on request and by itself, a stuck one the timed-out stop, and the last test
 * goes through runWindowsService where no dispatcher is available.
 */
#include "service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nodecmd_for_test.h"

namespace cwent::nodecmd {
namespace {

using namespace nodecmd_testing;
using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;


const ServiceStatus kStartPending{ServiceState::kStartPending, false, 0, 0};
const ServiceStatus kRunning{ServiceState::kRunning, true, 0, 0};
// 25000 is written out rather than taken from kStopWaitHintMs, so a change of the hint shows up
// here.
const ServiceStatus kStopPending{ServiceState::kStopPending, false, 25000, 0};

// A node that ends on the stop with stop_err, or at once by itself with
// own_err when ends_by_itself.
struct FakeNode {
  bool ends_by_itself = false;
  base::Error own_err;
  base::Error stop_err;
  RunFunc run() const {
    // Captures a copy of the whole FakeNode, so the node's thread does not depend on the object
    // that made it.
    return [*this](const base::Context& ctx) -> base::Error {
      if (ends_by_itself) return own_err;
      // Blocks until Execute cancels the context, which it does after reporting stop pending.
      ctx.Wait();
      return stop_err;
    };
  }
};

TEST(ServiceHandlerTest, StatesExitCodesAndLines) {
  struct Case {
    std::string name;
    FakeNode node;
    std::vector<ServiceControl> requests;  // sent once the service runs
    // 1 is expected just for a node that ends by itself with an error; the same kind of end after
    // a shutdown request gives 0.
    uint32_t code;
    bool failed;
    std::vector<ServiceStatus> statuses;
    std::vector<std::string> lines;
  };
  // In the interrogate case three controls are sent and kOther is dropped, so two are queued: the
  // first repeats kRunning, the second leads to kStopPending, four statuses in all.
  const Case cases[] = {
      {"stop", {}, {ServiceControl::kStop}, 0, false, {kStartPending, kRunning, kStopPending},
       {"service: running", "service: stop requested"}},
      {"shutdown, node ends with an error", {false, {}, base::Error::New("context canceled")},
       {ServiceControl::kShutdown}, 0, false, {kStartPending, kRunning, kStopPending},
       {"service: running", "service: stop requested", "service: node stopped: context canceled"}},
      {"interrogate reports again, others are ignored", {},
       {ServiceControl::kInterrogate, ServiceControl::kOther, ServiceControl::kStop}, 0, false,
       {kStartPending, kRunning, kRunning, kStopPending}, {"service: running", "service: stop requested"}},
      {"node ends by itself with an error", {true, base::Error::New("invalid --path-mode \"x\""), {}}, {}, 1, true,
       {kStartPending, kRunning}, {"service: running", "service: node stopped: invalid --path-mode \"x\""}},
      {"node ends by itself without one", {true, {}, {}}, {}, 0, false, {kStartPending, kRunning},
       {"service: running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<Lines>();
    serviceHandler h(std::make_shared<base::Logger>("cwent-node ", sink), c.node.run());
    std::vector<ServiceStatus> statuses;
    bool sent = false;
    uint32_t code = h.Execute([&](const ServiceStatus& s) {
      statuses.push_back(s);
      // The answer to an interrogation is kRunning too; without sent, it would queue the whole
      // list again.
      if (s.state == ServiceState::kRunning && !sent) {
        sent = true;
        for (ServiceControl r : c.requests) h.Control(r);
      }
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(h.failed(), c.failed);
    EXPECT_FALSE(h.abandoned());
    EXPECT_THAT(statuses, ElementsAreArray(c.statuses));
    EXPECT_THAT(sink->get(), ElementsAreArray(c.lines));
  }
}

TEST(ServiceHandlerTest, NodeThatDoesNotStopInTimeIsLeft) {
  auto sink = std::make_shared<Lines>();
  // The node's thread outlives the handler: what it touches is its own.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Ignores its context, so the cancel cannot end it and the stop has to time out.
  RunFunc stuck = [release, done](const base::Context&) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *done = true;
    return base::Error();
  };
  {
    // 50 ms replaces the default stop wait of 20 s, to keep the test short.
    serviceHandler h(std::make_shared<base::Logger>("cwent-node ", sink), stuck, base::Duration::Milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    uint32_t code = h.Execute([&](const ServiceStatus& s) {
      if (s.state == ServiceState::kRunning) h.Control(ServiceControl::kStop);
    });
    // The handler must use up the whole wait before it gives up on the node.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(h.failed());
    EXPECT_TRUE(h.abandoned());
  }
  EXPECT_THAT(sink->get(), ElementsAre("service: running", "service: stop requested",
                                       "service: node did not stop within 50ms"));
  *release = true;
  // Waits at most 200 times 5 ms, about 1 s, for the detached thread to finish.
  for (int i = 0; i < 200 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(*done);
}

// Outside the service manager the dispatcher refuses, and the node never runs.
TEST(ServiceHandlerTest, NotStartedAsAService) {
  EXPECT_FALSE(platform::RunningAsService());
  bool ran = false;
  // Starts as true, so the false expected at the end shows that the function wrote it.
  bool left = true;
  base::Error err = runWindowsService(
      std::make_shared<base::Logger>("cwent-node ", std::make_shared<Lines>()),
      [&](const base::Context&) {
        ran = true;
        return base::Error();
      },
      &left);
  ASSERT_TRUE(err);
#ifdef _WIN32
  EXPECT_THAT(err.message(), HasSubstr("start the service dispatcher: "));
#else
  EXPECT_EQ(err.message(), "the service manager is Windows-only");
#endif
  EXPECT_FALSE(ran);
  EXPECT_FALSE(left);
}

}  // namespace
}  // namespace cwent::nodecmd
