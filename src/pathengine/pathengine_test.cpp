/*
 * Runs the engine bottom-up: samples become Metrics, probes gather samples through replaceable
 * collaborators, Select turns two Metrics and a previous PeerState into the next one, and the file
 * functions write and read that state. Before the lab tests, time is a fixed Instant or a fake
 * clock and echoes are scripted, so results are exact numbers and texts. The file tests work in a
 * temporary directory made for each test. The tests at the end send real echoes between Linux
 * network namespaces and are skipped without root.
 */
#include "pathengine/pathengine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing_for_test.h"
#if defined(__linux__)
#include "platform/linux/echo_lab_for_test.h"
#endif

namespace cwent::pathengine {
namespace {

using base::Duration;
using base::Time;

const Time kNow = Time::FromUnix(1714557600, 0);  // 2024-05-01T10:00:00Z
// The offsets on the two clocks differ, 5 and 9 hours, so a copy taken from the wrong clock cannot
// compare equal. They are also large enough to subtract the ages used below without going under
// the clock's start.
const base::Monotonic kMono = base::Monotonic().Add(Duration::Hours(5));
const base::BootTime kBoot = base::BootTime().Add(Duration::Hours(9));
const Instant kAt{kNow, kMono, kBoot};
const base::Context kBackground = base::Context::Background();

// ---- MetricsFromSamples ----

TEST(MetricsFromSamplesTest, Table) {
  // Expected values are the rounded ones. The score is round trip + 2 * jitter + 10 * loss: for
  // 10, 20, 30 it is 20 + 2 * 10 + 0 = 40, and for one reply to four probes 10 + 0 + 10 * 75 =
  // 760.
  struct Case {
    const char* name;
    std::vector<double> samples;
    int64_t sent;
    double rtt, jitter, loss, score;
  };
  // Sent may be smaller than the number of samples, or 0; the loss then stays at 0 rather than
  // going negative or dividing by zero. For 12 and 12.5 the mean 12.25 rounds to 12.3 and the
  // score 12.25 + 2 * 0.5 = 13.25 to 13.3.
  const Case cases[] = {
      {"three steady steps", {10, 20, 30}, 3, 20, 10, 0, 40},
      {"one of four", {10}, 4, 10, 0, 75, 760},
      {"half rounds away from zero", {12, 12.5}, 2, 12.3, 0.5, 0, 13.3},
      {"more samples than sent", {5, 5}, 1, 5, 0, 0, 5},
      {"sent zero", {5}, 0, 5, 0, 0, 5},
      {"a zero sample counts", {0}, 2, 0, 0, 50, 500},
      // Mean |diffs|: (10 + 10) / 2 = 10, not the spread of values.
      {"jitter of alternating samples", {10, 20, 10}, 3, 13.3, 10, 0, 33.3},
      // Score from unrounded parts: 1/3 + 2*0.5 + 10*66.66... = 668.0, not 0.3 + 1 + 667 = 668.3.
      {"score from unrounded values", {1, 0, 0}, 9, 0.3, 0.5, 66.7, 668},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m = MetricsFromSamples(c.samples, c.sent);
    EXPECT_TRUE(m.Available);
    // The DOUBLE_EQ form tolerates a few units in the last place, which decimals such as 13.3 need
    // because they have no exact binary form.
    EXPECT_DOUBLE_EQ(m.RTTMs, c.rtt);
    EXPECT_DOUBLE_EQ(m.JitterMs, c.jitter);
    EXPECT_DOUBLE_EQ(m.LossPct, c.loss);
    EXPECT_DOUBLE_EQ(m.Score, c.score);
    // Samples counts the replies, not the probes sent; the difference between the two shows up in
    // the loss alone.
    EXPECT_EQ(m.Samples, static_cast<int64_t>(c.samples.size()));
    EXPECT_EQ(m.Error, "");
  }
}

// No sample means unavailable however many probes were sent. The error stays empty at this level:
// the failure text is added by the probe, which knows what the echoes said.
TEST(MetricsFromSamplesTest, NoSamplesIsTheUnavailableMeasurement) {
  Metrics m = MetricsFromSamples({}, 3);
  EXPECT_FALSE(m.Available);
  EXPECT_EQ(m.RTTMs, 0);
  EXPECT_EQ(m.JitterMs, 0);
  EXPECT_EQ(m.LossPct, 100);
  EXPECT_EQ(m.Score, 1000000000);
  EXPECT_EQ(m.Samples, 0);
  EXPECT_EQ(m.Error, "");
}

// 0.25 and 12.25 are exact in binary, so they are true halves. Rounding halves to even would give
// 0.2 and 12.2, and rounding halves upwards would give -0.2 for -0.25; the expected values exclude
// both.
TEST(Round1Test, HalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(round1(0.25), 0.3);
  EXPECT_DOUBLE_EQ(round1(-0.25), -0.3);
  EXPECT_DOUBLE_EQ(round1(12.25), 12.3);
  EXPECT_DOUBLE_EQ(round1(12.24), 12.2);
}

// ---- Probes with a fake echo ----

// A scripted echo with a fake monotonic clock: each echo takes took_ms of
// fake time; sleeps advance the clock and are recorded.
struct FakeEcho {
  // An entry goes to whichever call takes the lock next, so under a burst the script follows the
  // order in which the threads arrive, not the index of the echo.
  std::vector<EchoOutcome> script;  // by call order; past the end: success in 10 ms
  int64_t took_ms = 5;
  // Guards the records and the clock: a burst without a Burst collaborator runs each Echo on a
  // thread of its own.
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<Duration> timeouts;
  std::vector<Duration> sleeps;
  base::Monotonic clock;

  // The functions hold a pointer to this object, so it must outlive the ProbeDeps and must not
  // move. Burst and Stopped stay empty: a burst then uses one thread per Echo, and nothing stops a
  // probe early.
  ProbeDeps Deps() {
    ProbeDeps d;
    d.Echo = [this](const std::string& target, Duration timeout) {
      std::lock_guard lock(mu);
      // The index is taken before the target is added, so the first call reads script[0].
      size_t i = targets.size();
      targets.push_back(target);
      timeouts.push_back(timeout);
      // The clock moves on before the reply is returned, so a probe that reads Now before and
      // after the echo sees took_ms go by.
      clock = clock.Add(Duration::Milliseconds(took_ms));
      if (i < script.size()) return script[i];
      EchoOutcome ok;
      ok.rtt_ms = 10;
      return ok;
    };
    d.Now = [this] {
      std::lock_guard lock(mu);
      return clock;
    };
    d.Sleep = [this](Duration t) {
      std::lock_guard lock(mu);
      sleeps.push_back(t);
      // No real waiting happens. Moving the clock is what lets the next echo appear to start a
      // second after the last one.
      clock = clock.Add(t);
    };
    return d;
  }
};

EchoOutcome Ok(int64_t ms) {
  EchoOutcome o;
  o.rtt_ms = ms;
  return o;
}
// Sets the text and leaves rtt_ms at its default. A lost echo is told by rtt_ms being below 0, not
// by its text, which is why Fail("") still counts as lost.
EchoOutcome Fail(std::string text) {
  EchoOutcome o;
  o.failure = std::move(text);
  return o;
}

// Each echo uses 300 ms of fake time, which leaves 1000 - 300 = 700 ms to sleep before the next
// one. Four echoes have three gaps between them, hence three sleeps.
TEST(ProbeTest, SequentialEchoesOneSecondApart) {
  FakeEcho fake;
  fake.took_ms = 300;
  Metrics m = ProbeWith(fake.Deps(), "10.0.0.2", 0, Duration());  // defaults: 4 echoes, 1.2 s
  ASSERT_EQ(fake.targets.size(), 4u);
  // Sleeps fill each second after an echo's start, none after the last.
  EXPECT_EQ(fake.sleeps, std::vector<Duration>(3, Duration::Milliseconds(700)));
  EXPECT_EQ(fake.timeouts, std::vector<Duration>(4, Duration::Milliseconds(1200)));
  EXPECT_TRUE(m.Available);
  EXPECT_EQ(m.Samples, 4);
  EXPECT_EQ(m.LossPct, 0);
}

// A caller that stops (the node's stop) gets no further echo started, and
// the probe comes back with what it had.
TEST(ProbeTest, NoEchoStartsOnceTheCallerStopped) {
  // The sequential probe and the burst must obey the same stop rule, so both run against the same
  // condition.
  for (bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "burst" : "sequential");
    FakeEcho fake;
    ProbeDeps d = fake.Deps();
    // The stop comes during the second spacing sleep.
    d.Stopped = [&fake] {
      // Takes the fake's own lock, so a probe may ask only while none of the fake's other
      // functions is running on the same thread. It counts sleeps and not echoes, so in a burst
      // the outcome does not depend on how fast the echo threads get going.
      std::lock_guard lock(fake.mu);
      return fake.sleeps.size() >= 2;
    };
    Metrics m = burst ? ProbeBurstWith(d, "10.0.0.2", 5, Duration::Milliseconds(300), Duration())
                      : ProbeWith(d, "10.0.0.2", 5, Duration());
    // Echo, sleep, echo, sleep, stop: two echoes were started. The loss is still taken from the
    // count asked for, (5 - 2) / 5 = 60 %, which is why a caller that stopped has to drop this
    // result.
    EXPECT_EQ(fake.targets.size(), 2u);
    EXPECT_EQ(m.Samples, 2);
    EXPECT_EQ(m.LossPct, 60);
  }
  // A context already cancelled starts none at all.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the first echo, so the check has to come ahead of the loop's first start and
  // not just between echoes.
  cancel();
  // Starts from the real collaborators so that the stop condition under test is the one Default
  // derives from ctx. Replacing Echo is enough to keep ICMP out, as the sequential probe works
  // through Echo.
  ProbeDeps d = ProbeDeps::Default(ctx);
  int echoes = 0;
  d.Echo = [&echoes](const std::string&, Duration) {
    ++echoes;
    return EchoOutcome{};
  };
  EXPECT_FALSE(ProbeWith(d, "10.0.0.2", 3, Duration()).Available);
  EXPECT_EQ(echoes, 0);
}

// An echo that used up the whole second leaves 1000 - 1000 = 0 ms. Sleep is then not called at
// all, not even with a zero duration.
TEST(ProbeTest, NoSleepAfterAnEchoOfASecondOrMore) {
  FakeEcho fake;
  fake.took_ms = 1000;
  ProbeWith(fake.Deps(), "10.0.0.2", 3, Duration::Seconds(2));
  EXPECT_EQ(fake.targets.size(), 3u);
  EXPECT_TRUE(fake.sleeps.empty());
}

// Shows the order of the steps: the default replaces a time-out of 0 or less first, then the floor
// applies. So -1 s becomes 1.2 s and not 1 s, while 200 ms is raised to 1 s.
TEST(ProbeTest, EchoTimeoutIsWholeMillisecondsAndAtLeastOneSecond) {
  struct Case {
    Duration given, sent;
  };
  for (const Case& c : {Case{Duration::Milliseconds(200), Duration::Seconds(1)},
                        Case{Duration::Microseconds(1500700), Duration::Milliseconds(1500)},
                        Case{Duration::Seconds(-1), Duration::Milliseconds(1200)}}) {
    FakeEcho fake;
    ProbeWith(fake.Deps(), "10.0.0.2", 1, c.given);
    // Fatal on purpose, since the next line reads element 0.
    ASSERT_EQ(fake.timeouts.size(), 1u);
    EXPECT_EQ(fake.timeouts[0], c.sent) << c.given.String();
  }
}

// One reply is enough to make a path available; the failures beside it then count as loss and
// their texts are dropped. The text matters when there was no reply at all.
TEST(ProbeTest, FailuresAreData) {
  struct Case {
    const char* name;
    std::vector<EchoOutcome> script;
    int count;
    bool available;
    double loss;
    std::string error;
  };
  // For one time-out and one reply in 20 ms the loss is 1 of 2 = 50 % and the error is empty. With
  // two failures the first text wins, and when that text is empty "no replies" takes its place, so
  // an unavailable measurement from a probe does not come without a reason.
  const Case cases[] = {
      {"partial failure only raises loss", {Fail("timed out"), Ok(20)}, 2, true, 50, ""},
      {"first failure text is kept", {Fail("no reply: network is unreachable"), Fail("timed out")}, 2, false, 100,
       "no reply: network is unreachable"},
      {"no text at all", {Fail("")}, 1, false, 100, "no replies"},
      {"zero ms is a sample", {Ok(0)}, 1, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEcho fake;
    fake.script = c.script;
    Metrics m = ProbeWith(fake.Deps(), "10.0.0.2", c.count, Duration::Seconds(1));
    EXPECT_EQ(m.Available, c.available);
    EXPECT_EQ(m.LossPct, c.loss);
    EXPECT_EQ(m.Error, c.error);
    // The score must be exactly the marker for an unavailable path, since it is compared with
    // limits in the selection.
    if (!c.available) {
      EXPECT_EQ(m.Score, kUnavailableScore);
    }
  }
}

// The target is checked before the first echo. A host name is refused rather than looked up, an
// IPv4 address mapped into IPv6 is refused like any other IPv6 form, and 256 is out of range for
// an octet.
TEST(ProbeTest, RefusesTargetsThatAreNotPlainIPv4) {
  for (const std::string target : {"::1", "::ffff:10.0.0.2", "peer.example", "10.0.0.256"}) {
    FakeEcho fake;
    Metrics m = ProbeWith(fake.Deps(), target, 2, Duration::Seconds(1));
    EXPECT_TRUE(fake.targets.empty()) << target;
    EXPECT_FALSE(m.Available);
    EXPECT_EQ(m.Error, "not an IPv4 address: " + target);
    // A second fake, so that the burst does not share records with the sequential probe. Both must
    // give the same text.
    FakeEcho burst;
    EXPECT_EQ(ProbeBurstWith(burst.Deps(), target, 2, Duration(), Duration()).Error, "not an IPv4 address: " + target);
  }
}

// Count 0 becomes 3 and the zero time-out 1.2 s, but a zero interval has no default: it means no
// spacing, so Sleep is not called.
TEST(ProbeBurstTest, DefaultsAndNoSpacingWithoutInterval) {
  FakeEcho fake;
  Metrics m = ProbeBurstWith(fake.Deps(), "10.0.0.2", 0, Duration(), Duration());
  EXPECT_EQ(fake.targets.size(), 3u);
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_EQ(fake.timeouts, std::vector<Duration>(3, Duration::Milliseconds(1200)));
  EXPECT_EQ(m.Samples, 3);
}

// Echo i starts only after echo i-1 (the interval sleep waits for it) and
// echoes finish in a scripted order: results must follow start order. The
// orders are chosen so that completion order would give other numbers
// (jitter is the same for a reversed list, so no reversal).
TEST(ProbeBurstTest, ResultsFollowStartOrderNotCompletionOrder) {
  // by_index holds the outcome of the echo started as number i; finish_order lists those numbers
  // in the order in which they may return.
  struct Case {
    const char* name;
    std::vector<EchoOutcome> by_index;
    std::vector<int> finish_order;
    bool available;
    double rtt, jitter, loss;
    std::string error;
  };
  // In start order the samples are 10, 20, 40: mean 23.3 and jitter (10 + 20) / 2 = 15. In
  // completion order they would be 20, 40, 10 with jitter (20 + 30) / 2 = 25. In the second case
  // completion order would report e2 instead of e0.
  const Case cases[] = {
      {"samples in start order", {Ok(10), Fail("e1"), Ok(20), Ok(40)}, {2, 3, 1, 0}, true, 23.3, 15, 25, ""},
      {"failure of the lowest index", {Fail("e0"), Fail("e1"), Fail("e2")}, {2, 0, 1}, false, 0, 0, 100, "e0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.by_index.size());
    std::mutex mu;
    std::condition_variable cv;
    // The counters and the list of sleeps are shared by the probing thread and the echo threads
    // and are touched under mu.
    int started = 0;
    size_t finished = 0;
    std::vector<Duration> sleeps;
    ProbeDeps deps;
    deps.Now = [] { return base::Monotonic::Now(); };
    // Stands in for the spacing: sleep number n returns once n echoes have started. The next
    // thread is then created only after the previous one has taken its number, which makes the
    // number equal to the start index.
    deps.Sleep = [&](Duration d) {
      std::unique_lock lock(mu);
      sleeps.push_back(d);
      const int want = static_cast<int>(sleeps.size());
      cv.wait(lock, [&] { return started >= want; });
    };
    deps.Echo = [&](const std::string&, Duration) {
      std::unique_lock lock(mu);
      // The number is taken under the lock, and the notification lets the spacing sleep that waits
      // for it go on.
      const int i = started++;
      cv.notify_all();
      // Holds the echo back until its turn. The index stays within finish_order because this echo
      // has not finished yet. Echo 0 comes last in the first case, so a probe that ran its echoes
      // one after the other would hang here.
      cv.wait(lock, [&] { return c.finish_order[finished] == i; });
      ++finished;
      // One condition variable serves two kinds of waiters, the sleep and the echoes. Waking a
      // single thread could pick one whose condition is still false and leave the right one
      // asleep.
      cv.notify_all();
      return c.by_index[static_cast<size_t>(i)];
    };
    // The functions above refer to locals of this loop pass, so all echo threads must have ended
    // by the time the burst returns.
    Metrics m = ProbeBurstWith(deps, "10.0.0.2", n, Duration::Milliseconds(5), Duration::Seconds(1));
    EXPECT_EQ(sleeps, std::vector<Duration>(static_cast<size_t>(n - 1), Duration::Milliseconds(5)));
    EXPECT_EQ(m.Available, c.available);
    EXPECT_DOUBLE_EQ(m.RTTMs, c.rtt);
    EXPECT_DOUBLE_EQ(m.JitterMs, c.jitter);
    EXPECT_DOUBLE_EQ(m.LossPct, c.loss);
    EXPECT_EQ(m.Error, c.error);
  }
}

// ---- Select ----

Metrics Avail(double score, double loss = 0) {
  // Score and loss are set independently, which real samples would not allow: a loss of 5 % alone
  // adds 50 to a score. This lets a case vary the loss rule without moving the comparison of
  // scores. Round trip and jitter keep their defaults.
  Metrics m;
  m.Available = true;
  m.Score = score;
  m.LossPct = loss;
  m.Samples = 3;
  return m;
}
const Metrics kDown = UnavailableMetrics("timed out");

// One pass of Select: the relevant part of the previous state, the two measurements and limits,
// then the state expected afterwards.
struct SelectCase {
  const char* name;
  // previous state
  std::string selected;
  std::string candidate;
  int64_t wins;
  int64_t last_switch_ago_ms;  // -1: never; negative others: in the future
  // Puts the last switch after now instead of before it. It has an effect only when
  // last_switch_ago_ms is 0 or more; a negative value leaves LastSwitchAt at the zero time.
  bool future_switch;
  // inputs
  Metrics direct, relay;
  int64_t hold_down_s;
  int wins_required;
  // expected
  std::string want_selected, want_best, want_candidate;
  int64_t want_wins;
  bool want_switch_now;  // last_switch_at == now (else unchanged)
  std::string want_reason;
};

// The rules are tried from top to bottom and the first that applies decides. That is why failover
// works 1 s after a switch in spite of a 60 s hold-down, and why a current path that is already
// best reports just that. A run of wins survives a pass in which nothing answered; the other
// outcomes that bring no win clear it.
TEST(SelectTest, RulesInOrder) {
  // A win needs a lead of at least 10 ms and 10 % of the current score: 30 to 20 is enough, 200 to
  // 185 is 15 ms but 7.5 %. Otherwise loss can decide: the current path loses at least 5 % and the
  // other over 2 points less, so 5 against 2.9 wins and 5 against 3 does not. The hold-down text
  // subtracts rounded seconds: 20.6 s gives 60 - 21 = 39 s. A relay at 1e8 or more has no round
  // trip to compare, so direct needs a loss of at most 5 % instead.
  const SelectCase cases[] = {
      // 1-2: first selection.
      {"tie goes to direct", "", "relay", 2, -1, false, Avail(20), Avail(20), 60, 3,
       "direct", "direct", "", 0, false, "initial path selection"},
      {"initial relay", "", "", 0, -1, false, kDown, Avail(20), 60, 3,
       "relay", "relay", "", 0, false, "initial path selection"},
      {"initial with nothing up", "bogus", "", 0, -1, false, kDown, kDown, 60, 3,
       "direct", "", "", 0, false, "initial path selection"},
      // 3: failover ignores hold-down and wins.
      {"failover to relay", "direct", "relay", 1, 1000, false, kDown, Avail(1e8), 60, 3,
       "relay", "relay", "", 0, true, "current path unavailable; failover"},
      {"failover to direct", "relay", "", 0, 1000, false, Avail(50), kDown, 60, 3,
       "direct", "direct", "", 0, true, "current path unavailable; failover"},
      // 4: nothing available keeps the run of wins.
      {"nothing up", "relay", "direct", 2, 5000, false, kDown, kDown, 60, 3,
       "relay", "", "direct", 2, false, "no path passed active probes"},
      // 5.
      {"remains best", "direct", "relay", 2, -1, false, Avail(20), Avail(30), 60, 3,
       "direct", "direct", "", 0, false, "direct remains best"},
      {"other down, current remains", "relay", "direct", 1, -1, false, kDown, Avail(30), 60, 3,
       "relay", "relay", "", 0, false, "relay remains best"},
      // 6: hold-down, remaining time from the elapsed time rounded to seconds.
      {"hold-down", "relay", "direct", 1, 20000, false, Avail(20), Avail(30), 60, 3,
       "relay", "direct", "", 0, false, "hold-down active for 40s"},
      {"hold-down rounds elapsed up", "relay", "", 0, 20600, false, Avail(20), Avail(30), 60, 3,
       "relay", "direct", "", 0, false, "hold-down active for 39s"},
      {"hold-down rounds elapsed down", "relay", "", 0, 20400, false, Avail(20), Avail(30), 60, 3,
       "relay", "direct", "", 0, false, "hold-down active for 40s"},
      {"future switch holds", "relay", "", 0, 10000, true, Avail(20), Avail(30), 60, 3,
       "relay", "direct", "", 0, false, "hold-down active for 1m0s"},
      {"hold-down just over", "relay", "", 0, 60000, false, Avail(20), Avail(30), 60, 3,
       "relay", "direct", "direct", 1, false, "direct candidate win 1/3"},
      // 7: recovery from a relay scored without a round trip.
      {"recovery loss too high", "relay", "direct", 2, -1, false, Avail(20, 7.5), Avail(1e8), 60, 3,
       "relay", "direct", "", 0, false, "direct recovery probe loss 7.5% exceeds threshold"},
      {"recovery loss at threshold is a trial", "relay", "", 0, -1, false, Avail(20, 5), Avail(1e8), 60, 3,
       "relay", "direct", "direct", 1, false, "direct recovery trial 1/3"},
      {"recovery trial counts on", "relay", "direct", 1, -1, false, Avail(20), Avail(1e8), 60, 3,
       "relay", "direct", "direct", 2, false, "direct recovery trial 2/3"},
      {"recovery at once", "relay", "", 0, -1, false, Avail(20), Avail(1e8), 60, 1,
       "direct", "direct", "", 0, true, "recovered relay -> direct after 1 consecutive direct trials"},
      {"recovery completes", "relay", "direct", 2, 120000, false, Avail(500), Avail(2e8), 60, 3,
       "direct", "direct", "", 0, true, "recovered relay -> direct after 3 consecutive direct trials"},
      // 8: ordinary comparison.
      {"first win", "relay", "", 0, -1, false, Avail(20), Avail(30), 60, 3,
       "relay", "direct", "direct", 1, false, "direct candidate win 1/3"},
      {"stale candidate restarts", "relay", "relay", 2, -1, false, Avail(20), Avail(30), 60, 3,
       "relay", "direct", "direct", 1, false, "direct candidate win 1/3"},
      {"second win", "relay", "direct", 1, -1, false, Avail(20), Avail(30), 60, 3,
       "relay", "direct", "direct", 2, false, "direct candidate win 2/3"},
      {"third win switches", "relay", "direct", 2, -1, false, Avail(20), Avail(30), 60, 3,
       "direct", "direct", "", 0, true, "switched relay -> direct after 3 consecutive wins"},
      {"wins required 0 means 3", "direct", "relay", 1, -1, false, Avail(30), Avail(20), 60, 0,
       "direct", "relay", "relay", 2, false, "relay candidate win 2/3"},
      {"switch to relay", "direct", "relay", 2, -1, false, Avail(30), Avail(20), 60, -5,
       "relay", "relay", "", 0, true, "switched direct -> relay after 3 consecutive wins"},
      {"below threshold", "direct", "relay", 2, -1, false, Avail(100), Avail(95), 60, 3,
       "direct", "relay", "", 0, false, "relay is better by 5.0 ms (5.0%), below switch threshold"},
      {"10 ms but under 10 percent", "direct", "", 0, -1, false, Avail(200), Avail(185), 60, 3,
       "direct", "relay", "", 0, false, "relay is better by 15.0 ms (7.5%), below switch threshold"},
      {"loss rule wins", "direct", "", 0, -1, false, Avail(52, 5), Avail(50, 2.9), 60, 3,
       "direct", "relay", "relay", 1, false, "relay candidate win 1/3"},
      {"loss rule needs more than 2 points", "direct", "", 0, -1, false, Avail(52, 5), Avail(50, 3), 60, 3,
       "direct", "relay", "", 0, false, "relay is better by 2.0 ms (3.8%), below switch threshold"},
      {"loss under 5 is no win", "direct", "", 0, -1, false, Avail(52, 4.9), Avail(50, 0), 60, 3,
       "direct", "relay", "", 0, false, "relay is better by 2.0 ms (3.8%), below switch threshold"},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerState prev;
    prev.PeerID = "n1";
    prev.Name = "laptop";
    prev.Address = "100.64.0.2";
    prev.Role = "authority";
    prev.DirectEndpoint = "192.0.2.1:41641";
    prev.RelayEndpoint = "relay:n1";
    prev.Selected = c.selected;
    prev.Candidate = c.candidate;
    prev.CandidateWins = c.wins;
    // A text that no case expects, so a pass that left the reason untouched would be noticed.
    prev.Reason = "old";
    if (c.last_switch_ago_ms >= 0) {
      Duration d = Duration::Milliseconds(c.last_switch_ago_ms);
      // Sets the wall time alone. LastSwitchMono stays unset, so the hold-down has to be derived
      // from the wall age here, with a switch in the future counting as just now: the full 60 s
      // remain.
      prev.LastSwitchAt = c.future_switch ? kNow.Add(d) : kNow.Add(-d);
    }
    PeerState s = Select(prev, c.direct, c.relay, kAt, Duration::Seconds(c.hold_down_s), c.wins_required);
    EXPECT_EQ(s.Selected, c.want_selected);
    EXPECT_EQ(s.Best, c.want_best);
    EXPECT_EQ(s.Candidate, c.want_candidate);
    EXPECT_EQ(s.CandidateWins, c.want_wins);
    EXPECT_EQ(s.Reason, c.want_reason);
    // A first selection is not a switch: LastSwitchAt stays at the zero time, so no hold-down
    // follows it.
    EXPECT_EQ(s.LastSwitchAt, c.want_switch_now ? kNow : prev.LastSwitchAt);
    EXPECT_EQ(s.UpdatedAt, kNow);
    EXPECT_EQ(s.UpdatedBoot, kBoot);
    // The monotonic copy is checked when this pass set it. In the other cases the previous state
    // had no copy to compare with.
    if (c.want_switch_now) {
      EXPECT_EQ(s.LastSwitchMono, kMono);
    }
    // Both measurements are stored as given, whichever path was selected and also when one of them
    // is unavailable.
    EXPECT_EQ(s.Direct.Score, c.direct.Score);
    EXPECT_EQ(s.Relay.Score, c.relay.Score);
    EXPECT_EQ(s.Relay.Error, c.relay.Error);
    EXPECT_EQ(s.PeerID, "n1");
    EXPECT_EQ(s.Name, "laptop");
    EXPECT_EQ(s.Address, "100.64.0.2");
    EXPECT_EQ(s.Role, "authority");
    EXPECT_EQ(s.DirectEndpoint, "192.0.2.1:41641");
    EXPECT_EQ(s.RelayEndpoint, "relay:n1");
  }
}

// Relay 30 against direct 20 over successive passes: a pass without a win
// in between starts the count again; the switch then starts the hold-down.
TEST(SelectTest, ConsecutiveWinsAcrossPasses) {
  PeerState s;
  // Selected is set but there was no switch, so the first passes are not under a hold-down.
  s.Selected = "relay";
  Instant t = kAt;
  const Duration hold = Duration::Seconds(60);
  // Feeds the result of one pass into the next, as the engine itself remembers nothing between
  // calls.
  auto pass = [&](const Metrics& d, const Metrics& r) {
    // Ten seconds pass on all three clocks together, as they do when nobody sets the time and the
    // machine stays awake.
    t = {t.wall.Add(Duration::Seconds(10)), t.mono.Add(Duration::Seconds(10)), t.boot.Add(Duration::Seconds(10))};
    s = Select(s, d, r, t, hold, 3);
    return s.Reason;
  };
  EXPECT_EQ(pass(Avail(20), Avail(30)), "direct candidate win 1/3");
  EXPECT_EQ(pass(Avail(20), Avail(30)), "direct candidate win 2/3");
  // A lead of 1 ms, 1 / 30 = 3.3 %, is no win and clears the two collected so far; the count below
  // starts at 1 again.
  EXPECT_EQ(pass(Avail(29), Avail(30)), "direct is better by 1.0 ms (3.3%), below switch threshold");
  EXPECT_EQ(pass(Avail(20), Avail(30)), "direct candidate win 1/3");
  EXPECT_EQ(pass(Avail(20), Avail(30)), "direct candidate win 2/3");
  EXPECT_EQ(pass(Avail(20), Avail(30)), "switched relay -> direct after 3 consecutive wins");
  EXPECT_EQ(s.Selected, "direct");
  EXPECT_EQ(s.LastSwitchAt, t.wall);
  // This pass comes 10 s after the switch, so 60 - 10 = 50 s remain. The relay leads by enough
  // here, but no win is counted while the hold-down runs.
  EXPECT_EQ(pass(Avail(30), Avail(20)), "hold-down active for 50s");
  // Only 20 s after the switch, yet the hold-down is not mentioned: a current path that is also
  // the best is dealt with before it.
  EXPECT_EQ(pass(Avail(20), Avail(30)), "direct remains best");
}

// A time sync steps the wall clock between two selections: the hold-down
// runs on the monotonic clock, while the times set stay wall times.
TEST(SelectTest, HoldDownIgnoresWallClockSteps) {
  const Duration hold = Duration::Seconds(60);
  // Ten minutes in either direction is far more than the hold-down. Judged by the wall clock, a
  // step back would keep the full minute remaining and a step forward would end it at once.
  for (int step_s : {-600, 600}) {
    SCOPED_TRACE(step_s);
    PeerState s;
    s.Selected = "relay";
    // One required win makes the first pass switch, which sets LastSwitchAt and its monotonic copy
    // together. The later passes depend on that copy.
    s = Select(s, Avail(20), Avail(30), kAt, hold, 1);  // switches at kAt
    ASSERT_EQ(s.Selected, "direct");
    ASSERT_EQ(s.LastSwitchAt, kNow);
    struct Step {
      int mono_s;
      std::string want;
    } steps[] = {
        {20, "hold-down active for 40s"},
        {59, "hold-down active for 1s"},
        {60, "relay candidate win 1/3"},
    };
    for (const Step& st : steps) {
      // The step goes into the wall time alone; the other two clocks count just the seconds that
      // really passed.
      const Instant later{kNow.Add(Duration::Seconds(step_s + st.mono_s)), kMono.Add(Duration::Seconds(st.mono_s)),
                          kBoot.Add(Duration::Seconds(st.mono_s))};
      // Each step starts again from the state right after the switch and not from the previous
      // result, so the last one counts win 1 of 3.
      PeerState next = Select(s, Avail(30), Avail(20), later, hold, 3);
      EXPECT_EQ(next.Reason, st.want) << st.mono_s;
      EXPECT_EQ(next.UpdatedAt, later.wall);
      // The saved wall time is neither moved nor corrected when the clock steps; only the interval
      // is measured elsewhere.
      EXPECT_EQ(next.LastSwitchAt, kNow);
    }
  }
}

// Times read from the file get their monotonic copies from their wall age,
// once; the copies then stay whatever the wall clock does.
TEST(RestampTest, DerivesOnceFromTheWallAge) {
  // preset gives the state copies before Restamp sees it, and zero leaves its times unset.
  // want_ago is empty where no copy may appear.
  struct Case {
    std::string name;
    int64_t saved_ago_s;  // seconds before kNow; negative: in the future
    bool zero, preset;
    std::optional<Duration> want_ago;  // of the copies, before now on their clocks
  } cases[] = {
      {"saved 30 s ago", 30, false, false, Duration::Seconds(30)},
      {"saved just now", 0, false, false, Duration()},
      {"saved in the future counts as now", -600, false, false, Duration()},
      {"zero time gets none", 0, true, false, std::nullopt},
      {"a copy already set is kept", 30, false, true, Duration::Seconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerState s;
    // A negative age lands after kNow. Such a time counts as age 0, so its copy is the present and
    // not a moment in the future.
    const Time saved = c.zero ? Time() : kNow.Add(-Duration::Seconds(c.saved_ago_s));
    // Both times are the same, so any difference between the two ages later on comes from their
    // clocks.
    s.UpdatedAt = s.LastSwitchAt = saved;
    if (c.preset) {
      // Seven seconds differs from the wall age of 30 s, so a copy that was derived anew would
      // show.
      s.UpdatedBoot = kBoot.Add(-Duration::Seconds(7));
      s.LastSwitchMono = kMono.Add(-Duration::Seconds(7));
    }
    std::optional<base::BootTime> want_boot;
    std::optional<base::Monotonic> want_mono;
    if (c.want_ago) {
      want_boot = kBoot.Add(-*c.want_ago);
      want_mono = kMono.Add(-*c.want_ago);
    }
    const Duration want_since = c.want_ago.value_or(Duration());
    // Asked before Restamp: with the copies unset, the age has to come out the same as the one
    // Restamp is about to fix.
    EXPECT_EQ(SinceUpdated(s, kAt), want_since);
    Restamp(s, kAt);
    EXPECT_EQ(s.UpdatedBoot, want_boot);
    EXPECT_EQ(s.LastSwitchMono, want_mono);
    // The wall clock then goes back 10 minutes and the others on 5 s.
    const Instant later{kNow.Add(-Duration::Seconds(600)), kMono.Add(Duration::Seconds(5)),
                        kBoot.Add(Duration::Seconds(5))};
    // A second call must change nothing. By the stepped wall clock the saved times now lie in the
    // future, so deriving them again would set the age back to 0.
    Restamp(s, later);
    EXPECT_EQ(s.UpdatedBoot, want_boot);
    // For the time saved 30 s ago this is 30 + 5 = 35 s, although the wall clock went back. A zero
    // time stays at 0, however much time passes.
    EXPECT_EQ(SinceUpdated(s, later), c.zero ? Duration() : want_since + Duration::Seconds(5));
    EXPECT_EQ(SinceSwitch(s, later), SinceUpdated(s, later));
    EXPECT_EQ(s.UpdatedAt, saved);
    // A sleep of an hour: the measurement is an hour older, the switch not.
    const Instant woke{later.wall.Add(Duration::Hours(1)), later.mono, later.boot.Add(Duration::Hours(1))};
    // The boot clock counts the hour asleep, so a measurement from before the sleep shows its real
    // age.
    EXPECT_EQ(SinceUpdated(s, woke), c.zero ? Duration() : want_since + Duration::Seconds(5) + Duration::Hours(1));
    // The monotonic clock stood still during the sleep, so that hour does not use up the
    // hold-down.
    EXPECT_EQ(SinceSwitch(s, woke), SinceSwitch(s, later));
  }
}

// ---- Files ----

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::testing::MakeTempDir("pathengine_test");
    ASSERT_FALSE(root_.empty());
    // Left uncreated, with its parent missing too, so Save and AppendEvent have to make the whole
    // chain of directories themselves.
    dir_ = root_ + "/state/node";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A file that cannot be opened reads as an empty string, so a comparison with expected content
  // fails instead of ending the test. Binary mode keeps the bytes as they are.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir_);
    // The stream is a temporary: it is closed, and its bytes are handed over, at the end of this
    // statement and before the file is read.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  static uint32_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits and drops the file type, so files and directories compare the same
    // way.
    return st.st_mode & 0777;
  }

  std::string root_;
  std::string dir_;
};

// One peer with all optional keys and one with none, so that a single golden text covers writing
// and omitting them.
std::map<std::string, PeerState> TwoPeers() {
  PeerState full;
  full.PeerID = "node-b";
  full.Name = "desk <pc>";
  full.Address = "100.64.0.3";
  full.Role = "follower";
  full.Selected = "relay";
  full.Best = "direct";
  full.Candidate = "direct";
  full.CandidateWins = 2;
  full.DirectEndpoint = "198.51.100.7:41641";
  full.RelayEndpoint = "relay:node-b";
  // Computed, not typed in: the golden text must therefore show the rounded values 12.3, 0.5 and
  // 13.3.
  full.Direct = MetricsFromSamples({12, 12.5}, 2);
  full.Relay = UnavailableMetrics("timed out");
  full.Reason = "direct candidate win 2/3";
  // Half a second is written as ".5" and the nanoseconds below in full: trailing zeros of the
  // fraction are dropped, digits that carry a value are not.
  full.LastSwitchAt = Time::FromUnix(1714557600, 500000000);
  full.UpdatedAt = Time::FromUnix(1714557660, 123456789);

  PeerState bare;  // optional fields empty, never switched
  bare.PeerID = "Node-a";
  bare.Selected = "direct";
  bare.Direct = UnavailableMetrics();
  bare.Relay = UnavailableMetrics();
  bare.UpdatedAt = Time::FromUnix(1714557600, 0);
  // Listed against the byte order; the map sorts its keys, so the file does not depend on the
  // order in which peers were added.
  return {{"node-b", full}, {"Node-a", bare}};
}

// Keys in byte order ("N" < "n"), two-space indent, 1e9 as an integer, the
// zero time for a peer that never switched, omitted optional keys, HTML-safe
// escapes, no final line feed.
constexpr std::string_view kGoldenState = R"({
  "peers": {
    "Node-a": {
      "peer_id": "Node-a",
      "name": "",
      "address": "",
      "selected": "direct",
      "best": "",
      "candidate_wins": 0,
      "direct": {
        "available": false,
        "rtt_ms": 0,
        "jitter_ms": 0,
        "loss_pct": 100,
        "score": 1000000000,
        "samples": 0
      },
      "relay": {
        "available": false,
        "rtt_ms": 0,
        "jitter_ms": 0,
        "loss_pct": 100,
        "score": 1000000000,
        "samples": 0
      },
      "reason": "",
      "last_switch_at": "0001-01-01T00:00:00Z",
      "updated_at": "2024-05-01T10:00:00Z"
    },
    "node-b": {
      "peer_id": "node-b",
      "name": "desk \u003cpc\u003e",
      "address": "100.64.0.3",
      "role": "follower",
      "selected": "relay",
      "best": "direct",
      "candidate": "direct",
      "candidate_wins": 2,
      "direct_endpoint": "198.51.100.7:41641",
      "relay_endpoint": "relay:node-b",
      "direct": {
        "available": true,
        "rtt_ms": 12.3,
        "jitter_ms": 0.5,
        "loss_pct": 0,
        "score": 13.3,
        "samples": 2
      },
      "relay": {
        "available": false,
        "rtt_ms": 0,
        "jitter_ms": 0,
        "loss_pct": 100,
        "score": 1000000000,
        "samples": 0,
        "error": "timed out"
      },
      "reason": "direct candidate win 2/3",
      "last_switch_at": "2024-05-01T10:00:00.5Z",
      "updated_at": "2024-05-01T10:01:00.123456789Z"
    }
  }
})";

TEST_F(FilesTest, SaveWritesTheGoldenBytes) {
  ASSERT_TRUE(Save(dir_, TwoPeers()).ok());
  const std::string path = dir_ + "/path-state.json";
  EXPECT_EQ(ReadAll(path), kGoldenState);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_), 0700u);
  // The temporary file was renamed over the real name, so it must be gone after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// No peers gives an empty object and not null, written without a line break between its braces.
TEST_F(FilesTest, SaveOfNoPeersWritesAnEmptyObject) {
  ASSERT_TRUE(Save(dir_, {}).ok());
  EXPECT_EQ(ReadAll(dir_ + "/path-state.json"), "{\n  \"peers\": {}\n}");
}

TEST_F(FilesTest, SaveReplacesTheOldFileAndLoadReadsItBack) {
  // Save does not need to understand what it replaces, so an undecodable file does not block the
  // next write.
  Write("path-state.json", "not json at all, and longer than the new file will be ......................");
  auto peers = TwoPeers();
  ASSERT_TRUE(Save(dir_, peers).ok());
  auto loaded = Load(dir_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Checked first, because a lost peer is easier to see as a wrong count than as a difference
  // between two long texts.
  ASSERT_EQ(loaded->size(), 2u);
  // Re-encoding what was read gives the same bytes: every field survived.
  State again;
  again.Peers = *loaded;
  EXPECT_EQ(*EncodeState(again), kGoldenState);
}

// Absent or null means empty at the levels shown, while a value of the wrong type, a bad time or
// bytes after the document makes the whole file undecodable. One bad field in one peer is enough:
// no partial map is returned.
TEST_F(FilesTest, LoadCases) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool ok;
    size_t peers;
  };
  const Case cases[] = {
      {"missing file", nullptr, true, 0},
      {"peers null", R"({"peers": null})", true, 0},
      {"peers absent", "{}", true, 0},
      {"null document", "null", true, 0},
      {"one peer, other keys ignored", R"({"peers": {"x": {"selected": "relay"}}, "extra": 1})", true, 1},
      {"not JSON", "garbage", false, 0},
      {"empty file", "", false, 0},
      {"cut short", R"({"peers": {"x": {)", false, 0},
      {"trailing bytes", R"({"peers": {}} {})", false, 0},
      {"peers a list", R"({"peers": []})", false, 0},
      {"field of the wrong type", R"({"peers": {"x": {"candidate_wins": "two"}}})", false, 0},
      {"bad time", R"({"peers": {"x": {"updated_at": "yesterday"}}})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the directory as well, so the case without a file also covers a state directory that
    // does not exist yet.
    std::filesystem::remove_all(dir_);
    if (c.content) Write("path-state.json", c.content);
    auto r = Load(dir_);
    EXPECT_EQ(r.ok(), c.ok) << r.error().message();
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.peers);
    } else {
      // The mark lets a caller tell bad content from a failed read, and LoadOrEmpty relies on that
      // difference. The decoder's message has to survive beside it.
      EXPECT_TRUE(r.error().Is(kErrStateUndecodable));
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST_F(FilesTest, LoadOrEmptyWarnsAboutAnUndecodableFileOnly) {
  std::vector<std::string> warnings;
  auto warn = [&](const base::Error& e) { warnings.push_back(e.message()); };

  auto missing = LoadOrEmpty(dir_, warn);
  ASSERT_TRUE(missing.ok());
  // No file is the normal first start, so it must not cause a warning.
  EXPECT_TRUE(warnings.empty());

  // Valid JSON of the wrong shape: the failure comes from reading the record, not from parsing the
  // text.
  Write("path-state.json", "{\"peers\": [1]}");
  auto bad = LoadOrEmpty(dir_, warn);
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->empty());
  ASSERT_EQ(warnings.size(), 1u);
  auto direct = Load(dir_);
  ASSERT_FALSE(direct.ok());
  // The warning carries the same message that Load returns, so nothing about the cause is lost
  // when the state is replaced by an empty map.
  EXPECT_EQ(warnings[0], direct.error().message());

  // A read failure is no decoding problem: it stays an error.
  std::filesystem::remove(dir_ + "/path-state.json");
  // A directory in the file's place makes the read fail for root too, which taking away
  // permissions would not do.
  std::filesystem::create_directory(dir_ + "/path-state.json");
  auto unreadable = LoadOrEmpty(dir_, warn);
  EXPECT_FALSE(unreadable.ok());
  EXPECT_FALSE(unreadable.error().Is(kErrStateUndecodable));
  // Still the single warning from the undecodable file: a read error is returned and not passed to
  // warn as well.
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(FilesTest, AppendEventAddsOneCompactLineEach) {
  PathEvent e;
  e.Timestamp = Time::FromUnix(1714557600, 250000000);
  e.PeerID = "node-b";
  e.Name = "desk";
  e.Role = "authority";
  e.From = "relay";
  e.To = "direct";
  e.Reason = "switched relay -> direct after 3 consecutive wins";
  ASSERT_TRUE(AppendEvent(dir_, e).ok());
  // An empty role drops its key from the second line instead of writing an empty string.
  e.Role.clear();
  e.From = "direct";
  e.To = "relay";
  e.Reason = "current path unavailable; failover";
  ASSERT_TRUE(AppendEvent(dir_, e).ok());

  const std::string path = dir_ + "/path-events.jsonl";
  // The first line is still there after the second call, and both end in a line feed, so the next
  // append starts on a fresh line. The ">" of the reason is escaped as in the state file.
  EXPECT_EQ(ReadAll(path),
            "{\"timestamp\":\"2024-05-01T10:00:00.25Z\",\"peer_id\":\"node-b\",\"name\":\"desk\",\"role\":\"authority\","
            "\"from\":\"relay\",\"to\":\"direct\",\"reason\":\"switched relay -\\u003e direct after 3 consecutive "
            "wins\"}\n"
            "{\"timestamp\":\"2024-05-01T10:00:00.25Z\",\"peer_id\":\"node-b\",\"name\":\"desk\","
            "\"from\":\"direct\",\"to\":\"relay\",\"reason\":\"current path unavailable; failover\"}\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_), 0700u);

  // Reads the first value and ignores the line after it, so what comes back is the first event,
  // with its role and its quarter second.
  auto parsed = base::ParseFirstJson(ReadAll(path));
  ASSERT_TRUE(parsed.ok());
  auto back = ReadPathEvent(*parsed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Timestamp, Time::FromUnix(1714557600, 250000000));
  EXPECT_EQ(back->Role, "authority");
  EXPECT_EQ(back->To, "direct");
}

TEST_F(FilesTest, ErrorsOfTheFileSystemAreReturned) {
  // The state directory's place is taken by a file.
  std::filesystem::create_directories(root_ + "/state");
  // An ordinary file where the directory should be makes creating it fail for root as well. Both
  // writers must report that as an error.
  std::ofstream(dir_) << "x";
  EXPECT_FALSE(Save(dir_, TwoPeers()).ok());
  EXPECT_FALSE(AppendEvent(dir_, PathEvent{}).ok());
}

// ---- Real ICMP in network namespaces ----

#if defined(__linux__)

class ProbeLabTest : public ::testing::Test {
 protected:
  // Builds the lab once for all tests of this class. Without root it just returns, because the
  // skip has to be issued for each test in SetUp.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    lab_ = std::make_unique<platform::testing::EchoLab>();
    if (!lab_->Setup() || !lab_->AllowPingSockets(true)) {
      // The text is copied before reset destroys the lab that holds it; SetUp then shows it as the
      // reason for the failure.
      setup_error_ = lab_->error();
      lab_.reset();
    }
  }
  // Takes the lab down while the test program is still running normally, rather than when statics
  // are destroyed at exit.
  static void TearDownTestSuite() { lab_.reset(); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(lab_) << setup_error_;
  }

  // Static because gtest makes a new object for each test, while the lab must last for the whole
  // suite.
  static std::unique_ptr<platform::testing::EchoLab> lab_;
  static std::string setup_error_;
};

std::unique_ptr<platform::testing::EchoLab> ProbeLabTest::lab_;
std::string ProbeLabTest::setup_error_;

using Lab = platform::testing::EchoLab;
// Long enough for a busy machine: the targets answer after 50 and 200 ms.
constexpr Duration kReplyWait = Duration::Seconds(10);

// Milliseconds since start, rounded up.
double msSince(base::Monotonic start) {
  // Adding 999999 ns before the division rounds up: 50.2 ms gives 51, and exactly 50 ms stays 50.
  // Rounding down could put the time taken below a round trip measured inside it.
  return static_cast<double>((base::Monotonic::Now().Since(start).nanoseconds() + 999999) / 1000000);
}

// Two bursts at once, to targets 50 ms and 200 ms away: each measures its
// own target. A round trip is at least its target's delay and at most the
// time its burst took; a busy machine only adds to both.
TEST_F(ProbeLabTest, ParallelBurstsMeasureTheirOwnTarget) {
  // Written by the two threads below and read after both were joined, so no lock is needed.
  Metrics b, c;
  double b_took = 0, c_took = 0;
  platform::testing::RunInNetns(lab_->prober(), [&] {
    // A new thread starts in the network namespace of the thread that creates it, so both bursts
    // run from the prober's side. Each jthread joins when the lambda's scope ends, before
    // RunInNetns returns.
    std::jthread tb([&] {
      const base::Monotonic start = base::Monotonic::Now();
      b = ProbeBurst(kBackground, Lab::kTargetB, 3, Duration::Milliseconds(20), kReplyWait);
      b_took = msSince(start);
    });
    std::jthread tc([&] {
      const base::Monotonic start = base::Monotonic::Now();
      c = ProbeBurst(kBackground, Lab::kTargetC, 3, Duration::Milliseconds(20), kReplyWait);
      c_took = msSince(start);
    });
    return 0;
  });
  // Fatal, because the numbers of an unavailable measurement say nothing; the probe's own error
  // text is shown instead.
  ASSERT_TRUE(b.Available) << b.Error;
  ASSERT_TRUE(c.Available) << c.Error;
  EXPECT_EQ(b.Samples, 3);
  EXPECT_EQ(c.Samples, 3);
  EXPECT_EQ(b.LossPct, 0);
  EXPECT_GE(b.RTTMs, Lab::kDelayB);
  EXPECT_LE(b.RTTMs, b_took);
  // The lower bound catches mixed-up replies: an answer from the nearer target counted here would
  // pull the mean below this target's delay.
  EXPECT_GE(c.RTTMs, Lab::kDelayC);
  EXPECT_LE(c.RTTMs, c_took);
}

// The least time is one second between the two starts plus the delay of the second echo. The round
// trip itself must not include the spacing, but its upper bound is the time of the whole probe,
// which holds on a slow machine too.
TEST_F(ProbeLabTest, SequentialProbeMeasuresTheDelay) {
  const base::Monotonic start = base::Monotonic::Now();
  Metrics m = platform::testing::RunInNetns(lab_->prober(), [] { return Probe(kBackground, Lab::kTargetB, 2, kReplyWait); });
  const double took = msSince(start);
  // Two echoes one second apart.
  EXPECT_GE(took, 1000 + Lab::kDelayB);
  ASSERT_TRUE(m.Available) << m.Error;
  EXPECT_EQ(m.Samples, 2);
  EXPECT_GE(m.RTTMs, Lab::kDelayB);
  EXPECT_LE(m.RTTMs, took);
}

TEST_F(ProbeLabTest, TotalLossIsAnUnavailablePath) {
  // The three echoes start together and each waits one second, the shortest time-out a probe uses,
  // so silence costs about one second and not three.
  Metrics m = platform::testing::RunInNetns(
      lab_->prober(), [] { return ProbeBurst(kBackground, Lab::kSilentB, 3, Duration(), Duration::Milliseconds(1000)); });
  EXPECT_FALSE(m.Available);
  EXPECT_EQ(m.LossPct, 100);
  EXPECT_EQ(m.Score, kUnavailableScore);
  EXPECT_EQ(m.Samples, 0);
  // The text of the lowest failed echo, here a real time-out passed through from the platform's
  // echo.
  EXPECT_EQ(m.Error, "timed out");
}

#endif  // __linux__

}  // namespace
}  // namespace cwent::pathengine
