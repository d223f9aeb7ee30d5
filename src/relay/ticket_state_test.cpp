/*
 * Drives TicketState with hand-made tickets and fixed instants, so expiry, renewal and waiting are
 * checked without sleeping. A test adopts a ticket under a number from NextAsk, then queries Await
 * or the deadlines at chosen times. The order of NextAsk, Await and Adopt matters, because the
 * numbers decide whether a peer keeps waiting.
 */
#include "relay/ticket_state.h"

#include <gtest/gtest.h>

namespace cwent::relay {
namespace {

using base::Duration;

const base::Time kWall = base::Time::FromUnixNano(1'700'000'000'000'000'000);
const base::Monotonic kT0 = base::Monotonic().Add(Duration::Hours(5));
const base::BootTime kB0 = base::BootTime().Add(Duration::Hours(7));

// The default expires is the zero time, which Adopt treats as no end given.
model::RelayTicketResponse ticketFor(std::optional<std::vector<std::string>> targets, base::Time expires = {}) {
  model::RelayTicketResponse t;
  t.targets = std::move(targets);
  t.expires_at = expires;
  return t;
}

TEST(TicketState, NothingWaitsBeforeTheFirstTicketOrForCoveredPeers) {
  TicketState s;
  // Starts as true to show that Await clears the flag even when it returns early.
  bool asked = true;
  EXPECT_FALSE(s.Await("p1", kT0, &asked));
  EXPECT_FALSE(asked);
  s.Adopt(ticketFor(std::vector<std::string>{"p1"}), kWall, kB0, kT0, s.NextAsk());
  EXPECT_FALSE(s.Await("p1", kT0, &asked));
  EXPECT_FALSE(asked);
  s.Adopt(ticketFor(std::nullopt), kWall, kB0, kT0, s.NextAsk());  // no list: every peer
  EXPECT_FALSE(s.Await("anyone", kT0, &asked));
}

TEST(TicketState, AnUncoveredPeerAsksOnceAndWaitsForALaterRegistration) {
  TicketState s;
  s.Adopt(ticketFor(std::vector<std::string>{"p1"}), kWall, kB0, kT0, s.NextAsk());
  bool asked = false;
  EXPECT_TRUE(s.Await("p2", kT0, &asked));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(s.Await("p2", kT0.Add(Duration::Seconds(1)), &asked));
  EXPECT_FALSE(asked) << "a second ask within the spacing";

  // The registration asked after p2 appeared is in force but still lacks p2:
  // p2 stops waiting instead of holding traffic forever.
  s.Adopt(ticketFor(std::vector<std::string>{"p1"}), kWall, kB0, kT0.Add(Duration::Seconds(2)), s.NextAsk());
  // This ticket is number 2 and p2 was noted at number 1, so the wait ends. The note itself stays,
  // being only seconds old, and therefore no new ask is made.
  EXPECT_FALSE(s.Await("p2", kT0.Add(Duration::Seconds(3)), &asked));
  EXPECT_FALSE(asked);
  // After the spacing it may ask again.
  EXPECT_TRUE(s.Await("p2", kT0.Add(kRetargetEvery + Duration::Seconds(1)), &asked));
  // 31 s after the first ask, p2 is noted again at number 2. That equals the ticket in force, so
  // it waits for number 3.
  EXPECT_TRUE(asked);
}

TEST(TicketState, ARegistrationAskedBeforeThePeerAppearedDoesNotEndItsWait) {
  TicketState s;
  s.Adopt(ticketFor(std::vector<std::string>{"p1"}), kWall, kB0, kT0, s.NextAsk());
  // The number must be taken before Await: p2 is then noted at 2, and adopting ticket 2 does not
  // release it.
  uint64_t early = s.NextAsk();  // already on its way when p2 shows up
  bool asked = false;
  EXPECT_TRUE(s.Await("p2", kT0, &asked));
  s.Adopt(ticketFor(std::vector<std::string>{"p1"}), kWall, kB0, kT0.Add(Duration::Seconds(1)), early);
  EXPECT_TRUE(s.Await("p2", kT0.Add(Duration::Seconds(1)), &asked));
}

TEST(TicketState, LifeAndRenewal) {
  TicketState s;
  s.Adopt(ticketFor(std::nullopt), kWall, kB0, kT0, s.NextAsk());
  EXPECT_EQ(s.expires(), kB0.Add(kDefaultTicketLife)) << "no end given";
  s.Adopt(ticketFor(std::nullopt, kWall.Add(-Duration::Seconds(1))), kWall, kB0, kT0, s.NextAsk());
  EXPECT_EQ(s.expires(), kB0.Add(kDefaultTicketLife)) << "an end in the past";
  s.Adopt(ticketFor(std::nullopt, kWall.Add(Duration::Seconds(100))), kWall, kB0, kT0, s.NextAsk());
  EXPECT_EQ(s.issued(), kB0);
  EXPECT_EQ(s.expires(), kB0.Add(Duration::Seconds(100)));
  EXPECT_EQ(s.renewAt(), kB0.Add(Duration::Seconds(80)));
  // The control's expiry is read against the wall clock once, on receipt: a
  // wall clock ten minutes off shifts nothing but that reading.
  s.Adopt(ticketFor(std::nullopt, kWall.Add(Duration::Seconds(100))), kWall.Add(-Duration::Minutes(10)), kB0, kT0,
          s.NextAsk());
  // The wall clock runs 600 s behind, so an end 100 s ahead reads as 700 s.
  EXPECT_EQ(s.expires(), kB0.Add(Duration::Seconds(700)));
  s.Adopt(ticketFor(std::nullopt, kWall.Add(Duration::Seconds(100))), kWall.Add(Duration::Minutes(10)), kB0, kT0,
          s.NextAsk());
  // With the clock 600 s ahead the same end reads as 500 s past, and the default life applies.
  EXPECT_EQ(s.expires(), kB0.Add(kDefaultTicketLife)) << "expired by the wall clock's reading";
  // A far-off end does not wrap round.
  s.Adopt(ticketFor(std::nullopt, base::Time::FromUnix(INT64_MAX, 0)), kWall, kB0, kT0, s.NextAsk());
  // A wrapped sum would land before kB0. The renewal time is checked too because it passes through
  // floating-point seconds.
  EXPECT_GT(s.expires(), kB0.Add(Duration::Hours(24 * 365 * 100)));
  EXPECT_GT(s.renewAt(), kB0.Add(Duration::Hours(24 * 365 * 100)));

  // At 1 s both the 80 % point and the margin fall below the floor, so renewal comes at the very
  // end of the life. Zero and negative lives become one hour, and 80 % of 60 minutes is 48.
  struct Case {
    Duration life;
    Duration want;
  } cases[] = {
      {Duration::Seconds(100), Duration::Seconds(80)},
      {Duration::Seconds(5), Duration::Milliseconds(3500)},
      {Duration::Seconds(2), Duration::Seconds(1)},
      {Duration::Seconds(1), Duration::Seconds(1)},
      {Duration(), Duration::Minutes(48)},
      {-Duration::Seconds(5), Duration::Minutes(48)},
  };
  for (const auto& c : cases) EXPECT_EQ(RenewalDelay(c.life), c.want) << c.life.String();
}

}  // namespace
}  // namespace cwent::relay
