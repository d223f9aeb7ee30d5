/*
 * Pins the exact text the formatting functions return, mostly through tables of finished strings,
 * so a change of one blank or escape shows up. Each row is formatted while its table is being
 * built, and CheckAll then compares the whole list. The Errorf tests also look past the text and
 * follow the cause with Is, As and cause(). No state is shared between tests, so they can run in
 * any order. Literals such as "é" count on the source being read as UTF-8.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace cwent::base {
namespace {

// Both sides own their text, so a row stays valid after the temporaries passed to Sprintf are
// gone.
struct FmtCase {
  std::string got;
  std::string want;
};

// A mismatch is reported from this one place for every table, so the zero-based index is what
// leads back to the row. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
void CheckAll(const std::vector<FmtCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Precision counts characters just as width does: "%.2s" keeps "hé", which is three bytes. For
// "%x" the width applies to the finished hex text, so "hi" becomes four digits and gets two
// blanks. "%#q" prefers backquotes and falls back to double quotes when the text itself holds a
// backquote.
TEST(SprintfTest, StringsAndBools) {
  CheckAll({
      {Sprintf("%s", "abc"), "abc"},
      {Sprintf("%v", std::string("abc")), "abc"},
      {Sprintf("[%10s]", "ab"), "[        ab]"},
      {Sprintf("[%-10s]", "ab"), "[ab        ]"},
      {Sprintf("[%-4s]", "héé"), "[héé ]"},  // width counts characters
      {Sprintf("%.2s", "héllo"), "hé"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%X", "\xab"), "AB"},
      {Sprintf("% x", "hi!"), "68 69 21"},
      {Sprintf("%#x", "hi"), "0x6869"},
      {Sprintf("[%6x]", "hi"), "[  6869]"},
      {Sprintf("%x", ""), ""},
      {Sprintf("%q", "a\"b\n\x01é"), "\"a\\\"b\\n\\x01é\""},
      {Sprintf("%+q", "é"), "\"\\u00e9\""},
      {Sprintf("%#q", "a\"b"), "`a\"b`"},
      {Sprintf("%#q", "a`b"), "\"a`b\""},
      {Sprintf("%#v", "a"), "\"a\""},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("[%6t]", true), "[  true]"},
      {Sprintf("100%% sure"), "100% sure"},
      {Sprintf("no verbs"), "no verbs"},
  });
}

// The int64_t minimum is here because its magnitude, 2^63, does not fit in an int64_t. A sign
// counts towards a zero-padded width ("%05d" of -42 gives "-0042"), but the 0x prefix does not
// ("%#04x" of 5 gives four digits after it). '-' overrides '0', and "%x" of a negative number
// prints a sign and the magnitude, not two's complement.
TEST(SprintfTest, Integers) {
  CheckAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("[%5d]", 42), "[   42]"},
      {Sprintf("[%-5d]", 42), "[42   ]"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%-05d|", 42), "42   |"},
      {Sprintf("%+d % d %+d", 5, 5, -5), "+5  5 -5"},
      {Sprintf("%+v", 5), "5"},  // '+' means something else for %v
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("[%.0d]", 0), "[]"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#x %#X", 255, 255), "0xff 0XFF"},
      {Sprintf("%02x", 5), "05"},
      {Sprintf("%02x", 0xabc), "abc"},
      {Sprintf("%#04x", 5), "0x0005"},
      {Sprintf("%#02x", 5), "0x05"},
      {Sprintf("%o %#o %b", 8, 8, 5), "10 010 101"},
      {Sprintf("%c%c", 'A', 0x65E5), "A日"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%q", '\n'), "'\\n'"},
  });
}

// "%v" picks the shortest digits that read back to the same value and switches to an exponent
// below 1e-04 or from 1e+06 up. With "%.3g" the upper limit is the precision: 100 has exponent 2
// and stays plain, 1234 has exponent 3 and does not. Exact ties round to even, so 2.5 gives 2;
// 0.35 gives 0.3 because its nearest double lies slightly below. Zero padding is dropped for
// infinities, which get blanks.
TEST(SprintfTest, Floats) {
  CheckAll({
      {Sprintf("%v", 1e9), "1e+09"},
      {Sprintf("%v", 20.0), "20"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 12345678.0), "1.2345678e+07"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 1.5e-300), "1.5e-300"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", -3.25), "-3.25"},
      {Sprintf("%v %v", 0.1f, 16777216.0f), "0.1 1.6777216e+07"},
      {Sprintf("%v %v %v", INFINITY, -INFINITY, NAN), "+Inf -Inf NaN"},
      {Sprintf("[%5v]", NAN), "[  NaN]"},
      {Sprintf("[%05v]", -INFINITY), "[ -Inf]"},
      {Sprintf("%f", 3.14159), "3.141590"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%.0f %.0f %.0f %.0f", 0.5, 1.5, 2.5, 3.5), "0 2 2 4"},
      {Sprintf("%.1f %.1f %.1f", 0.25, 0.35, 12.34), "0.2 0.3 12.3"},
      {Sprintf("%.1f", 99.96), "100.0"},
      {Sprintf("%08.3f", 3.14159), "0003.142"},
      {Sprintf("%08.3f", -3.14159), "-003.142"},
      {Sprintf("[%-8.2f]", 1.0), "[1.00    ]"},
      {Sprintf("%+.1f % .1f", 2.0, 2.0), "+2.0  2.0"},
      {Sprintf("%.1f", 1e20), "100000000000000000000.0"},
      {Sprintf("%e", 123456.0), "1.234560e+05"},
      {Sprintf("%.2E", 0.000123), "1.23E-04"},
      {Sprintf("%g", 123456.0), "123456"},
      {Sprintf("%.3g %.3g", 3.14159, 1234.0), "3.14 1.23e+03"},
      {Sprintf("%.3g", 100.0), "100"},
  });
}

// An Error without a failure prints as "<nil>" under "%v" but counts as a misfit under "%s". A
// Duration takes "%d" as its nanosecond count, so 1500 ms gives 1500000000.
TEST(SprintfTest, ErrorsDurationsTimes) {
  const Error err = Error::New("boom");
  const Error none;
  // The half second is passed as nanoseconds and comes out as ".5", without trailing zeros.
  const Time t = Time::FromUnix(1714557600, 500000000);
  CheckAll({
      {Sprintf("%v|%s|%q", err, err, err), "boom|boom|\"boom\""},
      {Sprintf("[%-6v]", err), "[boom  ]"},
      {Sprintf("%w", err), "boom"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%s", none), "%!s(<nil>)"},
      {Sprintf("%v %s", Duration::Milliseconds(1500), Duration::Seconds(90)), "1.5s 1m30s"},
      {Sprintf("%d", Duration::Milliseconds(1500)), "1500000000"},
      {Sprintf("[%6v]", Duration::Seconds(2)), "[    2s]"},
      {Sprintf("%v", t), "2024-05-01T10:00:00.5Z"},
      {Sprintf("%s", Time()), "0001-01-01T00:00:00Z"},
  });
}

// Mistakes in a format never stop the output: the text around them is kept and the note names Go's
// type, such as float64 for a double. Surplus arguments are listed together at the end, where an
// empty Error shows no type. "*" takes the width from the argument list, and a negative one means
// left alignment, so -4 pads 7 on the right.
TEST(SprintfTest, BadAndMissingArguments) {
  CheckAll({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%d", Time()), "%!d(time.Time=0001-01-01T00:00:00Z)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s and %s", "a"), "a and %!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("x", "a", true), "x%!(EXTRA string=a, bool=true)"},
      {Sprintf("%d", 1, Error()), "1%!(EXTRA <nil>)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%*d|", 4, 7), "   7|"},
      {Sprintf("%*d|", -4, 7), "7   |"},
  });
}

// Builds a chain of three errors, so Is and As have to pass through mid to reach root and its
// payload.
TEST(ErrorfTest, WrapKeepsIsAndAs) {
  const Error root = Error::WithPayload<int>(7, "root");
  const Error mid = Errorf("mid %d: %w", 2, root);
  const Error top = Errorf("top: %w", mid);
  EXPECT_EQ(top.message(), "top: mid 2: root");
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(mid));
  // ASSERT stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(top.As<int>(), nullptr);
  EXPECT_EQ(*top.As<int>(), 7);
  // Matching goes by the error itself, not by its text: a fresh error that also says "root" is no
  // match.
  EXPECT_FALSE(top.Is(Error::New("root")));
}

TEST(ErrorfTest, CauseOnlyFromFirstW) {
  const Error a = Error::New("a");
  const Error b = Error::New("b");

  // "%v" prints the same text as "%w" would but records no cause.
  const Error no_w = Errorf("x: %v", a);
  EXPECT_EQ(no_w.message(), "x: a");
  EXPECT_FALSE(no_w.Is(a));
  EXPECT_TRUE(no_w.cause().ok());

  const Error two = Errorf("%w then %w", a, b);
  EXPECT_EQ(two.message(), "a then b");
  EXPECT_TRUE(two.Is(a));

  // Wrapping an empty Error still yields a failure, so a caller cannot turn a reported error into
  // success by passing an empty cause.
  const Error nil_w = Errorf("x: %w", Error());
  EXPECT_TRUE(nil_w);
  EXPECT_EQ(nil_w.message(), "x: %!w(<nil>)");
  EXPECT_TRUE(nil_w.cause().ok());

  const Error not_error = Errorf("x: %w", "text");
  EXPECT_EQ(not_error.message(), "x: %!w(string=text)");
  EXPECT_TRUE(not_error.cause().ok());

  const Error plain = Errorf("plain");
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.message(), "plain");
  // Two calls with the same text make two distinct errors.
  EXPECT_FALSE(plain == Errorf("plain"));
}

// Invalid UTF-8 is escaped byte by byte, while a valid but non-printable character is escaped as
// one code point. The embedded NUL needs a std::string with an explicit length, since a plain
// literal would end there. A genuine U+FFFD must stay as it is, although decoders commonly use
// that character to signal bad input.
TEST(QuoteTest, Table) {
  const std::vector<FmtCase> cases = {
      {Quote(""), "\"\""},
      {Quote("abc 123"), "\"abc 123\""},
      {Quote("\a\b\f\n\r\t\v\\\""), "\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\""},
      {Quote(std::string("a\0b", 3)), "\"a\\x00b\""},
      {Quote("\x1b[31m"), "\"\\x1b[31m\""},
      {Quote("\x7f"), "\"\\x7f\""},
      {Quote("日本 é \xF0\x9F\x98\x80"), "\"日本 é \xF0\x9F\x98\x80\""},
      {Quote("\xC2\x80"), "\"\\u0080\""},          // C1 control
      {Quote("\xC2\xA0"), "\"\\u00a0\""},          // no-break space
      {Quote("\xE2\x80\xA8"), "\"\\u2028\""},      // line separator
      {Quote("\xE2\x80\xAE"), "\"\\u202e\""},      // bidi override
      {Quote("\xEF\xBB\xBF"), "\"\\ufeff\""},      // BOM
      {Quote("\xEE\x80\x80"), "\"\\ue000\""},      // private use
      {Quote("\xF3\xB0\x80\x80"), "\"\\U000f0000\""},
      {Quote("\xEF\xBF\xBD"), "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {Quote("\xff"), "\"\\xff\""},
      {Quote("\xC0\x80"), "\"\\xc0\\x80\""},        // overlong
      {Quote("\xED\xA0\x80"), "\"\\xed\\xa0\\x80\""},  // surrogate
      {Quote("\xF4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {Quote("\xE6\x97"), "\"\\xe6\\x97\""},        // truncated
      {Quote("\xE6\x97z"), "\"\\xe6\\x97z\""},
  };
  CheckAll(cases);
}

// The limit covers the escaped text without the "...". "\x01" grows to four bytes, so with "a"
// before it a limit of 5 just holds both and 4 leaves only "a". The literal is split before "b"
// because "b" would otherwise be read as another hex digit.
TEST(SanitizeForLogTest, EscapesAndClips) {
  CheckAll({
      {SanitizeForLog("abc"), "abc"},
      {SanitizeForLog("a\nb\r\x1b"), "a\\nb\\r\\x1b"},
      {SanitizeForLog("say \"hi\" \\o/"), "say \"hi\" \\o/"},
      {SanitizeForLog("bad\xff"), "bad\\xff"},
      {SanitizeForLog("\xE2\x80\xAE"), "\\u202e"},
      {SanitizeForLog("abc", 3), "abc"},
      {SanitizeForLog("abcd", 3), "abc..."},
      {SanitizeForLog("héllo", 2), "h..."},  // never half of "é"
      {SanitizeForLog("héllo", 3), "hé..."},
      {SanitizeForLog("日本語", 7), "日本..."},
      {SanitizeForLog("a\x01" "b", 4), "a..."},  // never half of an escape
      {SanitizeForLog("a\x01" "b", 5), "a\\x01..."},
      {SanitizeForLog("", 0), ""},
      {SanitizeForLog("x", 0), "..."},
  });
  // Relies on the default limit of 256 bytes.
  EXPECT_EQ(SanitizeForLog(std::string(300, 'a')), std::string(256, 'a') + "...");
}

// Padding goes by characters: "é" is two bytes but one character, so width 3 adds two blanks.
TEST(RunesTest, CountAndPad) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(RuneCount("\xff\xfe" "a"), 3u);  // each invalid byte counts once
  EXPECT_EQ(RuneCount("\xF0\x9F\x98\x80"), 1u);
  CheckAll({
      {PadRight("é", 3), "é  "},
      {PadLeft("ab", 4), "  ab"},
      {PadRight("abcdef", 3), "abcdef"},
      {PadLeft("abc", 3), "abc"},
      {PadRight("", 2), "  "},
  });
}

}  // namespace
}  // namespace cwent::base
