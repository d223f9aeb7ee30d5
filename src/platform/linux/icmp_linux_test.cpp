#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/icmp.h"
#include "platform/linux/echo_lab_for_test.h"

namespace cwent::platform {
namespace {

constexpr std::string_view kPayload = "abcdefghijklmnopqrstuvwabcdefghi";
const base::Duration kSecond = base::Duration::Seconds(1);
// Long enough for a busy machine: the responders' delays are 50 and 200 ms.
const base::Duration kReplyWait = base::Duration::Seconds(10);

// One echo and how long the call took, in whole milliseconds rounded up.
struct TimedEcho {
  EchoResult r;
  int64_t took_ms;
};
TimedEcho timedEcho(const std::string& target, base::Duration timeout) {
  const base::Monotonic start = base::Monotonic::Now();
  EchoResult r = EchoOnce(target, kPayload, timeout);
  return {r, (base::Monotonic::Now().Since(start).nanoseconds() + 999999) / 1000000};
}

// A reply's round trip is at least the responder's delay (the decoy, which
// answers at once, would give about 0) and at most what the call took; a
// busy machine only adds to both.
void expectRoundTrip(const TimedEcho& e, int delay_ms, const char* target) {
  ASSERT_TRUE(e.r.ok()) << target << ": " << e.r.failure;
  EXPECT_EQ(e.r.failure, "");
  EXPECT_GE(e.r.rtt_ms, delay_ms) << target;
  EXPECT_LE(e.r.rtt_ms, e.took_ms) << target;
}

TEST(EchoOnceTest, RefusesWhatIsNotAPlainIPv4Address) {
  for (const std::string target : {"::1", "::ffff:10.0.0.1", "localhost", "10.0.0", "010.0.0.1", "10.0.0.1 ", ""}) {
    EchoResult r = EchoOnce(target, kPayload, kSecond);
    EXPECT_EQ(r.failure, "not an IPv4 address: " + target);
    EXPECT_LT(r.rtt_ms, 0) << target;
    EXPECT_FALSE(r.ok());
  }
}

// The same checks over both socket kinds: datagram ICMP sockets where the
// group range allows them, the raw fallback where it does not.
class EchoLabTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    lab_ = std::make_unique<testing::EchoLab>();
    if (!lab_->Setup()) {
      setup_error_ = lab_->error();
      lab_.reset();
    }
  }
  static void TearDownTestSuite() { lab_.reset(); }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(lab_) << setup_error_;
    ASSERT_TRUE(lab_->AllowPingSockets(GetParam()));
    // Make sure the code path under test is the one the parameter names.
    bool dgram_opens = testing::RunInNetns(lab_->prober(), [] {
      int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
      if (fd >= 0) close(fd);
      return fd >= 0;
    });
    ASSERT_EQ(dgram_opens, GetParam());
  }

  TimedEcho Echo(const std::string& target, base::Duration timeout = kReplyWait) {
    return testing::RunInNetns(lab_->prober(), [&] { return timedEcho(target, timeout); });
  }

  static std::unique_ptr<testing::EchoLab> lab_;
  static std::string setup_error_;
};

std::unique_ptr<testing::EchoLab> EchoLabTest::lab_;
std::string EchoLabTest::setup_error_;

// The decoy answers every echo to B at once from another address: taking it
// would give a round trip near 0 instead of the responder's delay.
TEST_P(EchoLabTest, RoundTripIsTheTargetsDelayInWholeMilliseconds) {
  struct Case {
    const char* target;
    int delay_ms;
  };
  for (const Case& c : {Case{testing::EchoLab::kTargetB, testing::EchoLab::kDelayB},
                        Case{testing::EchoLab::kTargetC, testing::EchoLab::kDelayC}}) {
    expectRoundTrip(Echo(c.target), c.delay_ms, c.target);
  }
}

TEST_P(EchoLabTest, NoReplyTimesOutAfterTheTimeout) {
  TimedEcho e = Echo(testing::EchoLab::kSilentB, base::Duration::Milliseconds(1000));
  EXPECT_EQ(e.r.failure, "timed out");
  EXPECT_LT(e.r.rtt_ms, 0);
  EXPECT_GE(e.took_ms, 1000);
}

// A router's "host unreachable" ends the echo with the status the Windows
// call reports for it, long before its time-out.
TEST_P(EchoLabTest, IcmpErrorEndsTheEchoWithItsStatus) {
  const base::Duration timeout = base::Duration::Seconds(60);
  TimedEcho e = Echo(testing::EchoLab::kUnreachable, timeout);
  EXPECT_EQ(e.r.failure, "ICMP status 11003");
  EXPECT_LT(e.r.rtt_ms, 0);
  EXPECT_LT(e.took_ms, timeout.milliseconds());
}

// Parallel echoes to two targets each see only their own replies (a raw
// socket sees all of them).
TEST_P(EchoLabTest, ParallelEchoesDoNotTakeEachOthersReplies) {
  constexpr int kPerTarget = 4;
  std::vector<TimedEcho> b(kPerTarget), c(kPerTarget);
  testing::RunInNetns(lab_->prober(), [&] {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPerTarget; ++i) {
      threads.emplace_back([&, i] { b[i] = timedEcho(testing::EchoLab::kTargetB, kReplyWait); });
      threads.emplace_back([&, i] { c[i] = timedEcho(testing::EchoLab::kTargetC, kReplyWait); });
    }
    return 0;
  });
  for (int i = 0; i < kPerTarget; ++i) {
    expectRoundTrip(b[i], testing::EchoLab::kDelayB, testing::EchoLab::kTargetB);
    expectRoundTrip(c[i], testing::EchoLab::kDelayC, testing::EchoLab::kTargetC);
  }
}

// A burst from one socket: each echo is timed from its own start and takes
// only its own reply (a later echo would otherwise take an earlier one's, or
// be timed from the burst's start).
TEST_P(EchoLabTest, BurstTimesEachEchoFromItsOwnStart) {
  const base::Duration interval = base::Duration::Milliseconds(100);
  for (const char* target : {testing::EchoLab::kTargetB, testing::EchoLab::kTargetC}) {
    const int delay = target == std::string(testing::EchoLab::kTargetB) ? testing::EchoLab::kDelayB
                                                                         : testing::EchoLab::kDelayC;
    const base::Monotonic start = base::Monotonic::Now();
    std::vector<EchoResult> r = testing::RunInNetns(
        lab_->prober(), [&] { return EchoBurst(target, kPayload, 3, interval, kReplyWait, {}); });
    const int64_t took = (base::Monotonic::Now().Since(start).nanoseconds() + 999999) / 1000000;
    ASSERT_EQ(r.size(), 3u) << target;
    for (size_t i = 0; i < r.size(); ++i) {
      ASSERT_TRUE(r[i].ok()) << target << " echo " << i << ": " << r[i].failure;
      EXPECT_GE(r[i].rtt_ms, delay) << target << " echo " << i;
      // Echo i started at least i intervals into the call.
      EXPECT_LE(r[i].rtt_ms, took - static_cast<int64_t>(i) * interval.milliseconds()) << target << " echo " << i;
    }
  }
}

TEST_P(EchoLabTest, BurstWithoutRepliesTimesOutEachEcho) {
  const base::Monotonic start = base::Monotonic::Now();
  std::vector<EchoResult> r = testing::RunInNetns(lab_->prober(), [] {
    return EchoBurst(testing::EchoLab::kSilentB, kPayload, 2, base::Duration::Milliseconds(100),
                     base::Duration::Milliseconds(1000), {});
  });
  const int64_t took = base::Monotonic::Now().Since(start).milliseconds();
  ASSERT_EQ(r.size(), 2u);
  for (const EchoResult& e : r) EXPECT_EQ(e.failure, "timed out");
  // The second one's time-out runs from its own start.
  EXPECT_GE(took, 1100);
}

// Once the caller stops no further echo starts; those started still end.
TEST_P(EchoLabTest, BurstStartsNoEchoOnceStopped) {
  int asked = 0;
  std::vector<EchoResult> r = testing::RunInNetns(lab_->prober(), [&] {
    return EchoBurst(testing::EchoLab::kTargetB, kPayload, 5, base::Duration::Milliseconds(50), kReplyWait,
                     [&] { return ++asked > 2; });
  });
  ASSERT_EQ(r.size(), 2u);
  for (const EchoResult& e : r) EXPECT_TRUE(e.ok()) << e.failure;
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(EchoBurst("10.0.0", kPayload, 2, base::Duration(), kSecond, {})[1].failure ==
              "not an IPv4 address: 10.0.0");
}

INSTANTIATE_TEST_SUITE_P(Sockets, EchoLabTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Datagram" : "Raw"; });

}  // namespace
}  // namespace cwent::platform
