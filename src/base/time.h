#pragma once

// Wall-clock times that can hold the zero time (0001-01-01T00:00:00Z),
// durations printed and parsed the way the system's texts show them, and
// injectable wall, monotonic and boot clocks.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cwent::base {

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000000000); }
  static constexpr Duration Minutes(int64_t n) { return Duration(n * 60000000000); }
  static constexpr Duration Hours(int64_t n) { return Duration(n * 3600000000000); }
  // Rounded to the nearest nanosecond.
  static Duration FromSecondsF(double s);

  constexpr int64_t nanoseconds() const { return ns_; }
  constexpr int64_t milliseconds() const { return ns_ / 1000000; }
  constexpr int64_t seconds() const { return ns_ / 1000000000; }  // remainder dropped
  double SecondsF() const { return static_cast<double>(ns_) / 1e9; }
  double MillisecondsF() const { return static_cast<double>(ns_) / 1e6; }

  // "2s", "1m30s", "1.5s", "500ms", "0s", "1h5m0s", "1.5µs", "-2s".
  std::string String() const;
  // Sequences of decimal numbers with units ns, us, µs, ms, s, m, h; an optional
  // sign; "0" alone. Errors read `time: invalid duration "<text>"` (Go's form).
  static Result<Duration> Parse(std::string_view text);

  // Rounded to a multiple of m (halfway away from zero); m <= 0 returns *this.
  Duration Round(Duration m) const;
  Duration Truncate(Duration m) const;

  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }
  constexpr auto operator<=>(const Duration&) const = default;

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

// An instant, nanosecond precision. The default value is the zero time.
class Time {
 public:
  constexpr Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec);  // nsec may be outside [0, 1e9)
  static Time FromUnixNano(int64_t ns);
  // The zero time's Unix seconds: 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNano() const;      // saturates outside the int64 range
  int64_t UnixMilli() const;

  Time Add(Duration d) const;
  Duration Sub(Time o) const;    // saturates
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  constexpr auto operator<=>(const Time&) const = default;

  // RFC 3339 in UTC with nanoseconds, trailing zeros dropped:
  // "2024-05-01T10:00:00.5Z", "0001-01-01T00:00:00Z".
  std::string FormatRFC3339Nano() const;
  // RFC 3339 in UTC without fractional seconds.
  std::string FormatRFC3339() const;
  // RFC 3339 in the local zone without fractional seconds: "2024-05-01T12:00:00+02:00"
  // ("Z" when the local zone is UTC).
  std::string FormatRFC3339Local() const;
  // "2006/01/02 15:04:05" in UTC (the node's log line).
  std::string FormatLog() const;

  // Either form above (fraction optional, "Z" or a numeric offset).
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// A reading of a clock that only runs forward. Setting the wall clock (a
// time sync after boot or resume) moves neither kind.
template <class Self>
class ClockReading {
 public:
  Duration Since(Self earlier) const { return Duration::Nanoseconds(ns_ - earlier.ns_); }
  // Saturates, so a far-off deadline from outside cannot wrap round.
  Self Add(Duration d) const {
    Self m;
    if (__builtin_add_overflow(ns_, d.nanoseconds(), &m.ns_)) m.ns_ = d > Duration() ? INT64_MAX : INT64_MIN;
    return m;
  }
  int64_t nanoseconds() const { return ns_; }
  auto operator<=>(const ClockReading&) const = default;

 protected:
  int64_t ns_ = 0;
};

// The monotonic clock: what intervals, deadlines, back-offs, hold-downs and
// round trips are measured on. It stops while the machine sleeps.
class Monotonic : public ClockReading<Monotonic> {
 public:
  static Monotonic Now();
  auto operator<=>(const Monotonic&) const = default;
};

// A clock that keeps counting while the machine sleeps (Linux
// CLOCK_BOOTTIME, Windows' interrupt time with its bias): what ages and
// expiries run on that another side keeps counting meanwhile (session key
// ages, a ticket's expiry, the age of a measurement).
class BootTime : public ClockReading<BootTime> {
 public:
  static BootTime Now();
  auto operator<=>(const BootTime&) const = default;
};

// The clocks, injectable: the wall clock for times written, sent, shown or
// compared with times from outside, the monotonic one for everything that
// counts an interval, the boot clock for ages the world counts through a
// sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual Monotonic Mono() const = 0;
  virtual BootTime Boot() const = 0;
};

// The real clocks.
const Clock& SystemClock();
Time Now();  // SystemClock().Now()

// Clocks for tests: start at a given time and move only when told. Advance
// moves all three; Set and Step move the wall clock alone, as a time sync
// does; Suspend moves the wall and boot clocks but not the monotonic one, as
// a machine that sleeps.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  Monotonic Mono() const override;
  BootTime Boot() const override;
  void Advance(Duration d);
  void Set(Time t);
  void Step(Duration d);
  void Suspend(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
  Monotonic mono_ = Monotonic().Add(Duration::Hours(1));
  BootTime boot_ = BootTime().Add(Duration::Hours(2));
};

}  // namespace cwent::base
