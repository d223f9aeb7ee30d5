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
// Scheduling on a busy machine adds to the responders' delays; the delays
// are far enough apart (0 for the decoy, 50, 200) that this slack still
// tells every reply from the others.
constexpr int kSlackMs = 100;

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

  EchoResult Echo(const std::string& target, base::Duration timeout = kSecond) {
    return testing::RunInNetns(lab_->prober(), [&] { return EchoOnce(target, kPayload, timeout); });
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
    EchoResult r = Echo(c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.failure;
    EXPECT_EQ(r.failure, "");
    EXPECT_GE(r.rtt_ms, c.delay_ms) << c.target;
    EXPECT_LT(r.rtt_ms, c.delay_ms + kSlackMs) << c.target;
  }
}

TEST_P(EchoLabTest, NoReplyTimesOutAfterTheTimeout) {
  const base::Monotonic start = base::Monotonic::Now();
  EchoResult r = Echo(testing::EchoLab::kSilentB, base::Duration::Milliseconds(1000));
  const base::Duration took = base::Monotonic::Now().Since(start);
  EXPECT_EQ(r.failure, "timed out");
  EXPECT_LT(r.rtt_ms, 0);
  EXPECT_GE(took.milliseconds(), 1000);
  EXPECT_LT(took.milliseconds(), 1500);
}

// A router's "host unreachable" ends the echo at once with the status the
// Windows call reports for it.
TEST_P(EchoLabTest, IcmpErrorEndsTheEchoWithItsStatus) {
  const base::Monotonic start = base::Monotonic::Now();
  EchoResult r = Echo(testing::EchoLab::kUnreachable, base::Duration::Seconds(2));
  EXPECT_EQ(r.failure, "ICMP status 11003");
  EXPECT_LT(r.rtt_ms, 0);
  EXPECT_LT(base::Monotonic::Now().Since(start).milliseconds(), 1000);
}

// Parallel echoes to two targets each see only their own replies (a raw
// socket sees all of them).
TEST_P(EchoLabTest, ParallelEchoesDoNotTakeEachOthersReplies) {
  constexpr int kPerTarget = 4;
  std::vector<EchoResult> b(kPerTarget), c(kPerTarget);
  testing::RunInNetns(lab_->prober(), [&] {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPerTarget; ++i) {
      threads.emplace_back([&, i] { b[i] = EchoOnce(testing::EchoLab::kTargetB, kPayload, kSecond); });
      threads.emplace_back([&, i] { c[i] = EchoOnce(testing::EchoLab::kTargetC, kPayload, kSecond); });
    }
    return 0;
  });
  for (int i = 0; i < kPerTarget; ++i) {
    ASSERT_TRUE(b[i].ok()) << b[i].failure;
    ASSERT_TRUE(c[i].ok()) << c[i].failure;
    EXPECT_GE(b[i].rtt_ms, testing::EchoLab::kDelayB);
    EXPECT_LT(b[i].rtt_ms, testing::EchoLab::kDelayB + kSlackMs);
    EXPECT_GE(c[i].rtt_ms, testing::EchoLab::kDelayC);
    EXPECT_LT(c[i].rtt_ms, testing::EchoLab::kDelayC + kSlackMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, EchoLabTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Datagram" : "Raw"; });

}  // namespace
}  // namespace cwent::platform
