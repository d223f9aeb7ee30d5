/*
 * Converts durations and instants to and from text, does their arithmetic and supplies a real and
 * a hand-driven clock. A Time is Unix seconds plus a nanosecond part that FromUnix brings into
 * 0..999999999, so an instant before 1970 has negative seconds and a fraction counted forward. The
 * formatters split the seconds into a day number and a second of the day and turn the day into a
 * date; ParseRFC3339 goes the opposite way. Time arithmetic that leaves the int64_t range stops at
 * its end instead of wrapping. The fake clock keeps three readings behind one mutex and moves them
 * together or apart.
 */
#include "base/time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace cwent::base {
namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kSecPerDay = 86400;
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

// C++ division cuts toward zero, which would put days before the epoch in the wrong era: -1 / 400
// is 0, while the floor is -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a civil date and back (proleptic Gregorian),
// after Howard Hinnant's algorithms; valid far beyond the years we print.
struct CivilDate {
  // Year 0 and negative years occur for early instants.
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Counts from 0000-03-01, which is 719468 days before 1970-01-01, so that the leap day is the last
// of its year. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1970-01-01.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  // Takes out the leap days before dividing by 365, so the last day of a leap year stays in that
  // year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  // Five months from March on have 153 days, so this division finds the month without a table.
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end the March-based year, hence the added 1.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of CivilFromDays. It does not check the month or day; the caller must have done so.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 2000 is a leap year, 1900 is not.
bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month indexes the table, so it must be 1..12.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Go's appendInt(b, x, width): sign first, then the magnitude zero-padded.
void AppendInt(std::string& out, int64_t x, int width) {
  char buf[32];
  bool neg = x < 0;
  // Negated as unsigned, since the magnitude of INT64_MIN does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The sign is not counted in the width: -5 at width 4 gives -0005.
  if (neg) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// "2006-01-02" + sep + "15:04:05" for Unix seconds already shifted to the zone.
std::string FormatCivil(int64_t sec, char date_sep, char mid) {
  // By remainder: days * kSecPerDay overflows near INT64_MIN.
  int64_t days = sec / kSecPerDay;
  int64_t sod = sec % kSecPerDay;
  // The remainder takes the sign of sec: for -1 it is -1, which becomes second 86399 of day -1,
  // 1969-12-31 23:59:59.
  if (sod < 0) {
    sod += kSecPerDay;
    --days;
  }
  const CivilDate c = CivilFromDays(days);
  std::string out;
  out.reserve(40);
  AppendInt(out, c.year, 4);
  out += date_sep;
  AppendInt(out, c.month, 2);
  out += date_sep;
  AppendInt(out, c.day, 2);
  out += mid;
  AppendInt(out, sod / 3600, 2);
  out += ':';
  AppendInt(out, sod / 60 % 60, 2);
  out += ':';
  AppendInt(out, sod % 60, 2);
  return out;
}

void AppendZone(std::string& out, int64_t offset_sec) {
  if (offset_sec == 0) {
    out += 'Z';
    return;
  }
  // Whole minutes are split after the sign is taken off, so -5400 becomes -90 minutes and prints
  // -01:30.
  int64_t zone = offset_sec / 60;
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  out += ':';
  AppendInt(out, zone % 60, 2);
}

// The quoting Go's time package uses in its error texts.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Works byte by byte, so a two-byte character such as the micro sign prints as \xc2\xb5.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + TimeQuote(orig));
}

// Nanoseconds in one unit; 0 stands for an unknown unit. Microseconds may be spelled with the
// micro sign or the Greek mu.
int64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return kNsPerSec;
  if (u == "m") return 60 * kNsPerSec;
  if (u == "h") return 3600 * kNsPerSec;
  return 0;
}

// The magnitude of INT64_MIN, one more than the largest positive value.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

int64_t Saturate(__int128 v) {
  if (v > kMaxNs) return kMaxNs;
  if (v < kMinNs) return kMinNs;
  return static_cast<int64_t>(v);
}

}  // namespace

Duration Duration::FromSecondsF(double s) {
  const double ns = std::round(s * 1e9);
  // NaN becomes zero. The range is tested before the cast because converting a double that does
  // not fit is undefined; infinities end at the limits.
  if (std::isnan(ns)) return Duration(0);
  if (ns >= 9.2233720368547758e18) return Duration(kMaxNs);
  if (ns <= -9.2233720368547758e18) return Duration(kMinNs);
  return Duration(static_cast<int64_t>(ns));
}

std::string Duration::String() const {
  char buf[32];
  // The text is built from the end of the buffer backwards, and w is the index of its first
  // character. The longest, -2562047h47m16.854775808s, has 25 characters.
  int w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  if (neg) u = 0 - u;

  // Writes the fraction of v/10^prec, trailing zeros (and a bare point) omitted.
  auto frac = [&](uint64_t v, int prec) {
    // Digits come lowest first, and print stays off until the first non-zero one. 1500000000 with
    // prec 9 writes ".5" and returns 1 for the integer part.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  // Below one second a single smaller unit is used, so 1500 ns prints as 1.5µs.
  if (u < static_cast<uint64_t>(kNsPerSec)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    // Smaller units stay even when zero: 5400 s prints as 1h30m0s. Hours are not split into days.
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Adds up pairs of number and unit, as in "1h30m". The sum is an unsigned magnitude and the sign
// is applied at the end, so that the smallest duration can be read back too.
Result<Duration> Duration::Parse(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; the sign is already removed, so "-0" passes as
  // well.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return InvalidDuration(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before the multiplication, so v * 10 plus a digit cannot wrap.
      if (v > kTwo63 / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return InvalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Digits beyond the precision of f are read but ignored, and scale stays as it was; a long
        // fraction is no error.
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are accepted, ".s" has no digit at all.
    if (!pre && !post) return InvalidDuration(orig);
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    // A unit runs to the next digit or point, so a blank belongs to it: "1 h" fails with the
    // unknown unit " h".
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const int64_t unit_signed = UnitOf(unit_text);
    if (unit_signed == 0) {
      return Error::New("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig));
    }
    const uint64_t unit = static_cast<uint64_t>(unit_signed);
    // Dividing the limit first keeps the product below from wrapping.
    if (v > kTwo63 / unit) return InvalidDuration(orig);
    v *= unit;
    // For "1.5h" f is 5 and scale 10, which adds 5 * 3.6e11 = 1.8e12 ns.
    if (f > 0) {
      // A double is exact enough here: the fraction of an hour is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return InvalidDuration(orig);
    }
    d += v;
    if (d > kTwo63) return InvalidDuration(orig);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  // Only a negative duration may have the magnitude 2^63.
  if (d > kTwo63 - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

// Rounds to the nearest multiple of m, halves away from zero: with m = 4, -5 gives -4 and -6 gives
// -8. A result out of range stops at the limit, and m of zero or less changes nothing.
Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t r = ns_ % m.ns_;
  auto less_than_half = [](int64_t x, int64_t y) {
    // Doubling as unsigned cannot overflow, because both values are non-negative int64_t.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  if (ns_ < 0) {
    r = -r;
    if (less_than_half(r, m.ns_)) return Duration(ns_ + r);
    int64_t d1;
    if (!__builtin_sub_overflow(ns_, m.ns_ - r, &d1)) return Duration(d1);
    return Duration(kMinNs);
  }
  if (less_than_half(r, m.ns_)) return Duration(ns_ - r);
  int64_t d1;
  if (!__builtin_add_overflow(ns_, m.ns_ - r, &d1)) return Duration(d1);
  return Duration(kMaxNs);
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // The remainder has the sign of ns_, so this cuts toward zero: -7 with m = 4 gives -4.
  return Duration(ns_ - ns_ % m.ns_);
}

// Accepts any nsec and moves whole seconds into sec. For sec 0 and nsec -1 the result is second -1
// with 999999999 ns.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Split by remainder: carry * kNsPerSec itself overflows for nsec near INT64_MIN.
  int64_t carry = nsec / kNsPerSec;
  nsec %= kNsPerSec;
  if (nsec < 0) {
    nsec += kNsPerSec;
    --carry;
  }
  Time t;
  if (__builtin_add_overflow(sec, carry, &t.sec_)) {
    // The seconds stop at the limit on the side of the carry.
    t.sec_ = carry > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

int64_t Time::UnixNano() const {
  // Wide arithmetic: the seconds of the earliest nanosecond times overflow when scaled alone.
  return Saturate(static_cast<__int128>(sec_) * kNsPerSec + nsec_);
}

// As nsec_ is not negative, this rounds down: one nanosecond before the epoch is -1000 + 999 = -1
// ms.
int64_t Time::UnixMilli() const { return Saturate(static_cast<__int128>(sec_) * 1000 + nsec_ / 1000000); }

Time Time::Add(Duration d) const {
  const int64_t ns = d.nanoseconds();
  int64_t sec;
  // Whole seconds are added here and the signed rest is left to FromUnix, which carries or borrows
  // as needed.
  if (__builtin_add_overflow(sec_, ns / kNsPerSec, &sec)) {
    sec = ns < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return FromUnix(sec, int64_t{nsec_} + ns % kNsPerSec);
}

Duration Time::Sub(Time o) const {
  // The seconds difference can itself overflow for times far apart.
  return Duration::Nanoseconds(Saturate((static_cast<__int128>(sec_) - o.sec_) * kNsPerSec + (nsec_ - o.nsec_)));
}

std::string Time::FormatRFC3339Nano() const {
  std::string out = FormatCivil(sec_, '-', 'T');
  // Half a second prints as ".5". The trimming stops before the point, because nsec_ has a
  // non-zero digit.
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09d", static_cast<int>(nsec_));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string Time::FormatRFC3339() const {
  std::string out = FormatCivil(sec_, '-', 'T');
  out += 'Z';
  return out;
}

// The offset is looked up for this instant, so summer time follows the date shown. If the lookup
// fails, the offset stays 0 and the text is UTC with Z.
std::string Time::FormatRFC3339Local() const {
  int64_t offset = 0;
  const time_t tt = static_cast<time_t>(sec_);
  struct tm tm_local {};
#ifdef _WIN32
  // No tm_gmtoff: the offset is the local civil time read back as UTC minus
  // the instant.
  _tzset();
  if (localtime_s(&tm_local, &tt) == 0) {
    time_t as_utc = _mkgmtime(&tm_local);
    // With local time one hour ahead, instant 0 reads back as 3600, which is the offset. -1 is the
    // failure value of _mkgmtime.
    if (as_utc != static_cast<time_t>(-1)) offset = static_cast<int64_t>(as_utc) - static_cast<int64_t>(tt);
  }
#else
  // localtime_r does not re-read TZ by itself.
  tzset();
  if (localtime_r(&tt, &tm_local) != nullptr) offset = tm_local.tm_gmtoff;
#endif
  int64_t shifted;
  // Near the ends of the range the shifted seconds may not fit; the time is then shown in UTC.
  if (__builtin_add_overflow(sec_, offset, &shifted)) {
    shifted = sec_;
    offset = 0;
  }
  std::string out = FormatCivil(shifted, '-', 'T');
  AppendZone(out, offset);
  return out;
}

// The time is in UTC, though the text does not say so.
std::string Time::FormatLog() const { return FormatCivil(sec_, '/', ' '); }

// The first 19 characters have fixed places; after them come an optional fraction and a required
// zone, and any further text is an error.
Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto fail = [&](const char* why) {
    return Error::New("parsing time " + TimeQuote(text) + " as RFC 3339: " + why);
  };
  std::string_view s = text;
  bool ok = true;
  // Failures are gathered in ok, which is not set back to true, so one test can cover several
  // calls. On failure lo is returned, a value within range. Parts have at most four digits, so x
  // cannot overflow.
  auto num = [&](std::string_view part, int lo, int hi) {
    int x = 0;
    for (char c : part) {
      if (c < '0' || c > '9') {
        ok = false;
        return lo;
      }
      x = x * 10 + (c - '0');
    }
    if (x < lo || x > hi) {
      ok = false;
      return lo;
    }
    return x;
  };
  if (s.size() < 19) return fail("too short");
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail("want YYYY-MM-DDTHH:MM:SS");
  }
  const int year = num(s.substr(0, 4), 0, 9999);
  if (!ok) return fail("bad year");
  const int month = num(s.substr(5, 2), 1, 12);
  if (!ok) return fail("month out of range");
  // Needs the checked month and year: February 29 passes for 2024 and fails for 2023.
  const int day = num(s.substr(8, 2), 1, DaysIn(month, year));
  if (!ok) return fail("day out of range");
  const int hour = num(s.substr(11, 2), 0, 23);
  if (!ok) return fail("hour out of range");
  const int minute = num(s.substr(14, 2), 0, 59);
  if (!ok) return fail("minute out of range");
  // A leap second written as 60 is refused.
  const int second = num(s.substr(17, 2), 0, 59);
  if (!ok) return fail("second out of range");
  s.remove_prefix(19);

  int64_t nsec = 0;
  if (!s.empty() && s[0] == '.') {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 1) return fail("missing digits after the decimal point");
    // Digits beyond nanoseconds are dropped, as Go does.
    int64_t scale = kNsPerSec;
    // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000.
    for (size_t i = 1; i < n && i <= 9; ++i) {
      scale /= 10;
      nsec += (s[i] - '0') * scale;
    }
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s == "Z") {
    offset = 0;
  } else {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return fail("want \"Z\" or a \"+hh:mm\" or \"-hh:mm\" offset");
    const int zh = num(s.substr(1, 2), 0, 23);
    const int zm = num(s.substr(4, 2), 0, 59);
    if (!ok) return fail("time zone offset out of range");
    offset = (zh * 60 + zm) * 60;
    if (s[0] == '-') offset = -offset;
  }
  const int64_t days = DaysFromCivil(year, month, day);
  // Local time minus offset is UTC: 12:00+02:00 is 10:00Z. Four-digit years keep the sum far from
  // overflow.
  const int64_t sec = days * kSecPerDay + hour * 3600 + minute * 60 + second - offset;
  return FromUnix(sec, nsec);
}

namespace {
// Holds no state, so one const object can serve all threads.
class RealClock : public Clock {
 public:
  Time Now() const override {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return Time::FromUnixNano(static_cast<int64_t>(ns));
  }
  Monotonic Mono() const override { return Monotonic::Now(); }
  BootTime Boot() const override { return BootTime::Now(); }
};
}  // namespace

const Clock& SystemClock() {
  // Built on first use, which C++ makes safe between threads, and kept until the program ends, so
  // callers may hold the reference.
  static const RealClock clock;
  return clock;
}

Time Now() { return SystemClock().Now(); }

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

// Ordinary passing of time: all three readings move by the same amount, under one lock, so no
// reader sees a single reading half changed.
void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_.Add(d);
  mono_ = mono_.Add(d);
  boot_ = boot_.Add(d);
}

// Plays a sleeping machine: wall and boot time go on while monotonic time stands still.
void FakeClock::Suspend(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_.Add(d);
  boot_ = boot_.Add(d);
}

// Changes the wall time alone, so intervals measured with the other two readings are unaffected.
void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

// Like Set, but relative to the current wall time; a negative d turns it back.
void FakeClock::Step(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_.Add(d);
}

Monotonic FakeClock::Mono() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

BootTime FakeClock::Boot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return boot_;
}

// The starting point of steady_clock is unspecified, so only differences between two readings mean
// anything.
Monotonic Monotonic::Now() {
  Monotonic m;
  m.ns_ = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  return m;
}

}  // namespace cwent::base
