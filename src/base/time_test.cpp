/*
 * Checks durations, instants and clocks against fixed expected values, mostly from tables of cases
 * that one loop runs through. The duration and time tables go both ways, from value to text and
 * back, and include the ends of the int64 range, where results must saturate or be refused. The
 * local-zone test changes the process's TZ through a scope guard that restores it, so no setting
 * is left for later tests. The clock tests move a fake clock and compare readings taken before and
 * after, and the last two also read the real clocks.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/testing_for_test.h"

namespace cwent::base {
namespace {

constexpr int64_t kMay1 = 1714557600;  // 2024-05-01T10:00:00Z
// The longest duration, about 292 years. kMinI64 lies one nanosecond further from zero, so it has
// no positive counterpart, and code that handles the sign by negating first goes wrong there.
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

Duration Ns(int64_t n) { return Duration::Nanoseconds(n); }

// Below one second a single unit is used (1500 ns is "1.5µs"). From one second on, the units below
// the largest are written even when zero, hence "1h5m0s". The largest count is
// 9223372036.854775807 s: 2562047 hours take 9223369200 s, and the remaining 2836 s are 47 minutes
// and 16 s.
TEST(DurationTest, String) {
  struct Case {
    Duration d;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Ns(0), "0s"},
      {Ns(1), "1ns"},
      {Ns(1100), "1.1\u00b5s"},
      {Ns(1500), "1.5\u00b5s"},
      {Ns(2200000), "2.2ms"},
      {Duration::Milliseconds(500), "500ms"},
      {Duration::Seconds(2), "2s"},
      {Duration::Milliseconds(1500), "1.5s"},
      {Ns(3300000000), "3.3s"},
      {Duration::Seconds(90), "1m30s"},
      {Duration::Minutes(4) + Duration::Seconds(5), "4m5s"},
      {Duration::Minutes(4) + Duration::Milliseconds(5001), "4m5.001s"},
      {Duration::Hours(1) + Duration::Minutes(5), "1h5m0s"},
      {Duration::Minutes(8) + Ns(1), "8m0.000000001s"},
      {Duration::Hours(5) + Duration::Minutes(6) + Duration::Milliseconds(7001), "5h6m7.001s"},
      {Duration::Seconds(-2), "-2s"},
      {Ns(-1), "-1ns"},
      {Ns(kMaxI64), "2562047h47m16.854775807s"},
      {Ns(kMinI64), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.d.nanoseconds();
}

// Units may come in any order ("10.5s4m"), and digits may be missing on one side of the point but
// not on both.
TEST(DurationTest, ParseAccepts) {
  struct Case {
    const char* text;
    Duration want;
  };
  // The two long hour fractions pin the precision. 0.8301034832854775807h is 2988.3725398277... s,
  // and the part below a nanosecond is cut, not rounded. 0.3333333333333333333h falls about 1e-7
  // ns short of 20 minutes, yet must not lose a whole nanosecond. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so whole numbers have to stay integers. The last row's magnitude
  // fits only because of its minus sign.
  const std::vector<Case> cases = {
      {"0", Ns(0)},
      {"-0", Ns(0)},
      {"+0", Ns(0)},
      {"0s", Ns(0)},
      {"5s", Duration::Seconds(5)},
      {"-5s", Duration::Seconds(-5)},
      {"+5s", Duration::Seconds(5)},
      {"5.0s", Duration::Seconds(5)},
      {"5.6s", Duration::Milliseconds(5600)},
      {"5.s", Duration::Seconds(5)},
      {".5s", Duration::Milliseconds(500)},
      {"1.004s", Duration::Milliseconds(1004)},
      {"100.00100s", Duration::Milliseconds(100001)},
      {"10ns", Ns(10)},
      {"11us", Duration::Microseconds(11)},
      {"12\u00b5s", Duration::Microseconds(12)},  // micro sign
      {"12\u03bcs", Duration::Microseconds(12)},  // Greek mu
      {"13ms", Duration::Milliseconds(13)},
      {"15m", Duration::Minutes(15)},
      {"16h", Duration::Hours(16)},
      {"1.5h", Duration::Minutes(90)},
      {"3h30m", Duration::Minutes(210)},
      {"10.5s4m", Duration::Minutes(4) + Duration::Milliseconds(10500)},
      {"-2m3.4s", -(Duration::Minutes(2) + Duration::Milliseconds(3400))},
      {"1h2m3s4ms5us6ns", Duration::Hours(1) + Duration::Minutes(2) + Duration::Seconds(3) +
                              Duration::Milliseconds(4) + Duration::Microseconds(5) + Ns(6)},
      {"0.3333333333333333333h", Duration::Minutes(20)},
      {"0.830103483285477580700h", Duration::Minutes(49) + Duration::Seconds(48) + Ns(372539827)},
      {"9007199254740993ns", Ns((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Ns(kMaxI64)},
      {"9223372036854775.807us", Ns(kMaxI64)},
      {"-9223372036854775808ns", Ns(kMinI64)},
  };
  for (const Case& c : cases) {
    auto r = Duration::Parse(c.text);
    // Stops the test on an error, since the next line reads the value that only a successful
    // result holds.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->nanoseconds(), c.want.nanoseconds()) << c.text;
  }
}

// The message depends on how far parsing gets: no number, or a total out of range, is "invalid"; a
// number with nothing after it is "missing unit"; other text after a number is "unknown unit". The
// unit takes in whatever follows the number, so "1 s" reports " s" with its space.
TEST(DurationTest, ParseRejects) {
  struct Case {
    std::string text;
    const char* want;
  };
  // Quotes and bytes that are not valid UTF-8 appear escaped in the message. The literal "\xff"
  // "ff" is split because a hex escape would otherwise swallow the two letters after it. In
  // "9223372036854ms775us808ns" each part fits, but the sum is 9223372036854775808, one above the
  // maximum, so the range check must cover the running total too.
  const std::vector<Case> cases = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"x", "time: invalid duration \"x\""},
      {"1", "time: missing unit in duration \"1\""},
      {"3.5", "time: missing unit in duration \"3.5\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"\xff" "ff", "time: invalid duration \"\\xffff\""},
      {"1\"s", "time: unknown unit \"\\\"s\" in duration \"1\\\"s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    auto r = Duration::Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Text from String must give back the exact count. The minimum is the hard value: its text is
// split into hours, minutes and seconds whose magnitudes add up to 2^63, which is in range only
// with the sign applied.
TEST(DurationTest, StringParsesBack) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1500}, int64_t{999999999}, int64_t{90000000000},
                     int64_t{3900000000000}, int64_t{-2000000000}, kMaxI64, kMinI64}) {
    auto r = Duration::Parse(Ns(ns).String());
    ASSERT_TRUE(r.ok()) << ns;
    EXPECT_EQ(r->nanoseconds(), ns);
  }
}

TEST(DurationTest, RoundAndTruncate) {
  // This is 1h15m30.918273645s. The seconds part is just over half a minute, so Round to a minute
  // gives 76 minutes where Truncate gives 75.
  const Duration d = Duration::Hours(1) + Duration::Minutes(15) + Ns(30918273645);
  struct Case {
    Duration got;
    Duration want;
  };
  // Halves go away from zero on both sides, so -1.5 s rounds to -2 s but truncates to -1 s. The
  // maximum is 2562047h47m, whose nearest multiple of two hours is 2562048h; that is out of range,
  // so the result stays at the maximum.
  const std::vector<Case> cases = {
      {d.Round(Duration::Minutes(1)), Duration::Minutes(76)},
      {d.Round(Duration::Seconds(1)), Duration::Minutes(75) + Duration::Seconds(31)},
      {d.Round(Ns(1)), d},
      {d.Round(Ns(0)), d},
      {d.Round(Ns(-5)), d},
      {Duration::Milliseconds(1500).Round(Duration::Seconds(1)), Duration::Seconds(2)},
      {Duration::Milliseconds(1499).Round(Duration::Seconds(1)), Duration::Seconds(1)},
      {Duration::Milliseconds(-1500).Round(Duration::Seconds(1)), Duration::Seconds(-2)},
      {Duration::Milliseconds(-1499).Round(Duration::Seconds(1)), Duration::Seconds(-1)},
      {Ns(kMaxI64).Round(Duration::Hours(2)), Ns(kMaxI64)},  // saturates
      {Ns(kMinI64).Round(Duration::Hours(2)), Ns(kMinI64)},
      {d.Truncate(Duration::Minutes(1)), Duration::Minutes(75)},
      {Duration::Milliseconds(-1500).Truncate(Duration::Seconds(1)), Duration::Seconds(-1)},
      {d.Truncate(Ns(0)), d},
      {Duration::FromSecondsF(1.5), Duration::Milliseconds(1500)},
      {Duration::FromSecondsF(-0.25), Duration::Milliseconds(-250)},
      {Duration::FromSecondsF(1.4e-9), Ns(1)},
      {Duration::FromSecondsF(1.6e-9), Ns(2)},
      {Duration::FromSecondsF(1e300), Ns(kMaxI64)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got.nanoseconds(), cases[i].want.nanoseconds()) << "case " << i;
  }
}

TEST(TimeTest, Format) {
  struct Case {
    Time t;
    // Also fed back to the parser below. The other two forms drop the fraction, so they could not
    // restore the instant.
    const char* nano;
    const char* plain;
    const char* log;
  };
  // Half a second before 1970 is held as second -1 plus 500000000 ns, so the forms without a
  // fraction show 23:59:59 and do not round up to midnight. The year 2000 row covers a century
  // that is a leap year.
  const std::vector<Case> cases = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001/01/01 00:00:00"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970/01/01 00:00:00"},
      {Time::FromUnix(kMay1, 1), "2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00Z", "2024/05/01 10:00:00"},
      {Time::FromUnix(kMay1, 500000000), "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z", "2024/05/01 10:00:00"},
      {Time::FromUnix(kMay1, 120000), "2024-05-01T10:00:00.00012Z", "2024-05-01T10:00:00Z", "2024/05/01 10:00:00"},
      {Time::FromUnixNano(-500000000), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", "1969/12/31 23:59:59"},
      {Time::FromUnix(951782400, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000/02/29 00:00:00"},
      {Time::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z",
       "9999/12/31 23:59:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
    EXPECT_EQ(c.t.FormatLog(), c.log);
    auto back = Time::ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << c.nano << ": " << back.error().message();
    EXPECT_EQ(*back, c.t) << c.nano;
  }
}

// A numeric offset is subtracted to reach UTC: 12:00 at +02:00 and 05:30 at -04:30 are both
// 10:00Z. With +14:00, midnight on 2 May falls back to 10:00 on 1 May, so the shift must carry
// across the date.
TEST(TimeTest, ParseAccepts) {
  struct Case {
    const char* text;
    Time want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", Time::FromUnix(kMay1, 0)},
      {"2024-05-01T12:00:00+02:00", Time::FromUnix(kMay1, 0)},
      {"2024-05-01T05:30:00-04:30", Time::FromUnix(kMay1, 0)},
      {"2024-05-01T10:00:00+00:00", Time::FromUnix(kMay1, 0)},
      {"2024-05-01T10:00:00.123Z", Time::FromUnix(kMay1, 123000000)},
      {"2024-05-01T10:00:00.1234567891234Z", Time::FromUnix(kMay1, 123456789)},  // beyond ns dropped
      {"2024-05-02T00:00:00.5+14:00", Time::FromUnix(kMay1, 500000000)},
      {"2024-02-29T00:00:00Z", Time::FromUnix(1709164800, 0)},
      {"0001-01-01T00:00:00Z", Time()},
  };
  for (const Case& c : cases) {
    auto r = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text << " -> " << r->FormatRFC3339Nano();
  }
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// The form is strict and nothing is normalised: 31 April does not become 1 May, and second 60 is
// refused. Lower-case letters, an offset without its colon, a trailing space and a signed year are
// errors too.
TEST(TimeTest, ParseRejects) {
  for (const char* text : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-05-01t10:00:00Z",
                           "2024-05-01T10:00:00z", "2024-13-01T10:00:00Z", "2024-00-01T10:00:00Z",
                           "2023-02-29T10:00:00Z", "2024-04-31T10:00:00Z", "2024-05-01T24:00:00Z",
                           "2024-05-01T10:60:00Z", "2024-05-01T10:00:60Z", "2024-05-01T10:00:00.Z",
                           "2024-05-01T10:00:00+2:00", "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00+02:60",
                           "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Z ", "+024-05-01T10:00:00Z",
                           "2024-05-01T10:00:00.5"}) {
    auto r = Time::ParseRFC3339(text);
    ASSERT_FALSE(r.ok()) << text;
    // The message must hold the rejected text in quotes; for the empty input that is a bare pair
    // of quotes.
    EXPECT_NE(r.error().message().find("\"" + std::string(text) + "\""), std::string::npos)
        << r.error().message();
  }
}

// Sets TZ for the scope of one test and puts the old value back.
class ScopedTz {
 public:
  // The members are built before the body runs, so TZ already holds the new value when the zone is
  // reread.
  explicit ScopedTz(const char* tz) : env_("TZ", tz) { testing::ReloadTimeZone(); }

 private:
  // Declared first, so destroyed last: rereads TZ once env_ has put it back.
  struct Reload {
    ~Reload() { testing::ReloadTimeZone(); }
  } reload_;
  testing::ScopedEnv env_;
};

// The sign in a POSIX TZ string is the reverse of the printed offset: "UTC-2" lies two hours ahead
// of UTC and prints +02:00. The 3:30 zone checks that the minutes follow the sign of the hours,
// since 10:00 less 3:30 is 06:30.
TEST(TimeTest, FormatLocal) {
  const Time t = Time::FromUnix(kMay1, 999999999);  // the fraction is not shown
  struct Case {
    const char* tz;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"UTC-2", "2024-05-01T12:00:59+02:00"},
           {"UTC0", "2024-05-01T10:00:59Z"},
#ifdef _WIN32
           {"NST3:30", "2024-05-01T06:30:59-03:30"},  // the C runtime knows no <...> names
#else
           {"<-0330>3:30", "2024-05-01T06:30:59-03:30"},
#endif
           {"XST-11", "2024-05-01T21:00:59+11:00"},
       }) {
    // Lives for one pass of the loop, so the old zone is back before the next one is set.
    ScopedTz tz(c.tz);
    EXPECT_EQ(Time::FromUnix(kMay1 + 59, 0).FormatRFC3339Local(), c.want) << c.tz;
  }
  ScopedTz tz("UTC-2");
  EXPECT_EQ(t.FormatRFC3339Local(), "2024-05-01T12:00:00+02:00");
}

TEST(TimeTest, Arithmetic) {
  const Time t = Time::FromUnix(kMay1, 0);
  // Nanoseconds are brought into [0, 1e9) by moving whole seconds, downwards for negative input:
  // (10, -1) becomes 9 s and 999999999 ns, and (10, 2500000000) becomes 12 s and 500000000 ns.
  EXPECT_EQ(Time::FromUnix(10, -1).Unix(), 9);
  EXPECT_EQ(Time::FromUnix(10, -1).Nanosecond(), 999999999);
  EXPECT_EQ(Time::FromUnix(10, 2500000000).Unix(), 12);
  EXPECT_EQ(Time::FromUnix(10, 2500000000).Nanosecond(), 500000000);
  EXPECT_EQ(t.Add(Duration::Milliseconds(-1)).FormatRFC3339Nano(), "2024-05-01T09:59:59.999Z");
  EXPECT_EQ(t.Add(Duration::Milliseconds(1500)).Sub(t), Duration::Milliseconds(1500));
  EXPECT_EQ(t.Sub(t.Add(Duration::Hours(3))), Duration::Hours(-3));
  EXPECT_TRUE(t.Before(t.Add(Ns(1))));
  EXPECT_TRUE(t.Add(Ns(1)).After(t));
  EXPECT_EQ(t.UnixNano(), kMay1 * 1000000000);
  EXPECT_EQ(Time::FromUnix(kMay1, 123456789).UnixMilli(), kMay1 * 1000 + 123);
  EXPECT_EQ(Time::FromUnixNano(-1).UnixNano(), -1);
  // The zero time is further from 1970 than int64 nanoseconds reach.
  EXPECT_EQ(Time().UnixNano(), kMinI64);
  // The two instants are about 2023 years apart, far more than a Duration holds, so the result
  // stops at the end that matches its sign.
  EXPECT_EQ(Time().Sub(t), Ns(kMinI64));
  EXPECT_EQ(t.Sub(Time()), Ns(kMaxI64));
  EXPECT_FALSE(t.IsZero());
  EXPECT_TRUE(Time().IsZero());
}

// Out-of-range inputs saturate the seconds or split exactly; none may overflow
// (the sanitizer build turns an overflow into a failure).
TEST(TimeTest, ExtremeValues) {
  // The minimum count is -9223372036.854775808 s; rounding the seconds down gives -9223372037 and
  // leaves 1000000000 - 854775808 = 145224192 ns. When the seconds saturate, the nanoseconds keep
  // their own remainder: in the last row 999999999 + 854775807 leaves 854775806 after the carry.
  struct Case {
    const char* name;
    Time t;
    int64_t unix;
    int32_t nsec;
  } cases[] = {
      {"nanoseconds at the minimum", Time::FromUnixNano(kMinI64), -9223372037, 145224192},
      {"nanoseconds at the maximum", Time::FromUnixNano(kMaxI64), 9223372036, 854775807},
      {"seconds at the minimum, carry down", Time::FromUnix(kMinI64, -1), kMinI64, 999999999},
      {"seconds at the maximum, carry up", Time::FromUnix(kMaxI64, 1000000000), kMaxI64, 0},
      {"both at the minimum", Time::FromUnix(kMinI64, kMinI64), kMinI64, 145224192},
      {"both at the maximum", Time::FromUnix(kMaxI64, kMaxI64), kMaxI64, 854775807},
      {"adding the most negative duration", Time::FromUnix(kMinI64, 0).Add(Ns(kMinI64)), kMinI64, 145224192},
      {"adding the largest duration", Time::FromUnix(kMaxI64, 999999999).Add(Ns(kMaxI64)), kMaxI64, 854775806},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Unix(), c.unix) << c.name;
    EXPECT_EQ(c.t.Nanosecond(), c.nsec) << c.name;
  }
  // Every nanosecond count comes back, also the earliest ones whose whole
  // seconds lie below the int64 nanosecond range.
  for (int64_t ns : {kMinI64, kMinI64 + 1, kMinI64 + 0x100000, int64_t{-1}, int64_t{0}, kMaxI64 - 1, kMaxI64}) {
    // For the minimum, -9223372037 s times 1e9 is already out of range, and only adding 145224192
    // brings the sum back in. Saturating on the product alone would lose these values.
    EXPECT_EQ(Time::FromUnixNano(ns).UnixNano(), ns) << ns;
  }
  // Rounded down, not towards zero: -9223372037 * 1000 + 145.
  EXPECT_EQ(Time::FromUnixNano(kMinI64).UnixMilli(), -9223372036855);
  EXPECT_EQ(Time::FromUnix(kMaxI64, 0).UnixMilli(), kMaxI64);
  EXPECT_EQ(Time::FromUnix(kMinI64, 0).UnixNano(), kMinI64);
  // Formatting reaches the ends of the seconds range as well.
  EXPECT_EQ(Time::FromUnix(kMaxI64, 0).FormatRFC3339(), "292277026596-12-04T15:30:07Z");
  EXPECT_EQ(Time::FromUnix(kMinI64, 0).FormatRFC3339(), "-292277022657-01-27T08:29:52Z");
  EXPECT_EQ(Time::FromUnix(kMinI64, 0).FormatLog(), "-292277022657/01/27 08:29:52");
  // Here even the difference in whole seconds overflows int64, before any scaling to nanoseconds.
  EXPECT_EQ(Time::FromUnix(kMinI64, 0).Sub(Time::FromUnix(kMaxI64, 0)), Ns(kMinI64));
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Time::FromUnix(kMay1, 0));
  // Reads go through the interface, as in code that is handed a Clock, while the test moves the
  // fake underneath.
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.Now(), Time::FromUnix(kMay1, 0));
  clock.Advance(Duration::Seconds(90));
  EXPECT_EQ(as_clock.Now().FormatRFC3339(), "2024-05-01T10:01:30Z");
  clock.Set(Time());
  EXPECT_TRUE(as_clock.Now().IsZero());
}

// Set is absolute and discards the earlier step back, so the wall clock ends at one hour past the
// start. Advance then adds its two seconds to both clocks, giving 3602.
TEST(ClockTest, SettingTheFakeWallClockLeavesItsMonotonicReading) {
  FakeClock clock(Time::FromUnix(kMay1, 0));
  const Monotonic m0 = clock.Mono();
  clock.Step(-Duration::Minutes(10));
  clock.Set(Time::FromUnix(kMay1 + 3600, 0));
  EXPECT_EQ(clock.Mono(), m0);
  EXPECT_EQ(clock.Now(), Time::FromUnix(kMay1 + 3600, 0));
  clock.Advance(Duration::Seconds(2));
  EXPECT_EQ(clock.Mono().Since(m0), Duration::Seconds(2));
  EXPECT_EQ(clock.Now(), Time::FromUnix(kMay1 + 3602, 0));
}

// A sleep moves the wall and boot clocks; the monotonic one stays, so the
// intervals it counts resume where they were while ages have grown.
TEST(ClockTest, FakeSuspendMovesTheBootClockButNotTheMonotonicOne) {
  FakeClock clock(Time::FromUnix(kMay1, 0));
  const Monotonic m0 = clock.Mono();
  const BootTime b0 = clock.Boot();
  clock.Advance(Duration::Seconds(3));
  EXPECT_EQ(clock.Mono().Since(m0), Duration::Seconds(3));
  EXPECT_EQ(clock.Boot().Since(b0), Duration::Seconds(3));
  clock.Suspend(Duration::Minutes(10));
  EXPECT_EQ(clock.Mono().Since(m0), Duration::Seconds(3));
  EXPECT_EQ(clock.Boot().Since(b0), Duration::Minutes(10) + Duration::Seconds(3));
  // 603 is the 3 s advanced plus the 600 s slept.
  EXPECT_EQ(clock.Now(), Time::FromUnix(kMay1 + 603, 0));
  // A time sync after the resume leaves both.
  clock.Step(-Duration::Seconds(30));
  EXPECT_EQ(clock.Mono().Since(m0), Duration::Seconds(3));
  EXPECT_EQ(clock.Boot().Since(b0), Duration::Minutes(10) + Duration::Seconds(3));
}

TEST(ClockTest, MonotonicAddSaturates) {
  const Monotonic m = Monotonic::Now();
  EXPECT_EQ(m.Add(Ns(kMaxI64)).nanoseconds(), kMaxI64);
  // A default reading is 0. One second below it, adding the minimum would wrap round to a large
  // positive value, putting a deadline in the past far into the future.
  EXPECT_EQ(Monotonic().Add(-Duration::Seconds(1)).Add(Ns(kMinI64)).nanoseconds(), kMinI64);
  // A saturated deadline must still sort after an ordinary one, here a year ahead.
  EXPECT_GT(m.Add(Ns(kMaxI64)), m.Add(Duration::Hours(24 * 365)));
  const BootTime b = BootTime::Now();
  EXPECT_EQ(b.Add(Ns(kMaxI64)).nanoseconds(), kMaxI64);
  EXPECT_EQ(BootTime().Add(Ns(kMinI64)).Add(-Duration::Seconds(1)).nanoseconds(), kMinI64);
}

TEST(ClockTest, SystemClockIsNow) {
  const Time before = Time::FromUnix(std::time(nullptr), 0);
  const Time now = Now();
  // std::time gives whole seconds, so the two readings can differ by almost one second with no
  // delay at all; the limit of two leaves room for that.
  EXPECT_LE(std::abs(now.Sub(before).SecondsF()), 2.0);
  const Monotonic a = Monotonic::Now();
  const Monotonic b = Monotonic::Now();
  // Equality is allowed, because two readings in a row may fall on the same tick.
  EXPECT_GE(b.Since(a), Ns(0));
  EXPECT_EQ(a.Add(Duration::Seconds(1)).Since(a), Duration::Seconds(1));
  const BootTime c = SystemClock().Boot();
  const BootTime d = BootTime::Now();
  EXPECT_GT(c.nanoseconds(), 0);
  // One reading comes through SystemClock and the other straight from BootTime, so this also
  // checks that the two agree on where counting starts.
  EXPECT_GE(d.Since(c), Ns(0));
}

}  // namespace
}  // namespace cwent::base
