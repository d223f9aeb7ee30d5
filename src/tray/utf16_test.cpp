/*
 * Checks the clipping rule at its exact limits, the conversions in both directions, and the
 * zero-terminated helpers. Most checks are tables of cases run through a loop, so a new case is
 * usually one more row. The inputs sit on the edges: one unit below or above a limit, a surrogate
 * pair across it, and malformed bytes.
 */
#include "tray/utf16.h"

#include <gtest/gtest.h>

#include <array>

namespace cwent::tray {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ClipUTF16, Boundaries) {
  const std::string pair = "\U0001F600";  // two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The limit is 127 units throughout. 125 letters, a pair and "bb" make 129, so the text is cut;
  // the pair would end at unit 127 and leave no room for the ellipsis, so 125 letters and "…"
  // remain, 126 units.
  const Case cases[] = {
      {"127 units stay whole", Repeat("a", 127), Repeat("a", 127)},
      {"128 units become 126 and the ellipsis", Repeat("a", 128), Repeat("a", 126) + "\u2026"},
      {"a pair that would end at unit 127 is dropped whole", Repeat("a", 125) + pair + "bb",
       Repeat("a", 125) + "\u2026"},
      {"a pair ending at unit 126 is kept", Repeat("a", 124) + pair + "bb", Repeat("a", 124) + pair + "\u2026"},
      {"a pair ending at 127 in a text of 127 units is kept", Repeat("a", 125) + pair, Repeat("a", 125) + pair},
      {"characters of the basic plane count one unit", Repeat("\u0639", 130), Repeat("\u0639", 126) + "\u2026"},
      {"an invalid byte counts one unit and is kept as U+FFFD", "\xff" + Repeat("a", 127),
       "\ufffd" + Repeat("a", 125) + "\u2026"},
      {"invalid bytes in a text that fits stay as they are", "a\xffz", "a\xffz"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = clipUTF16(c.text, 127);
    EXPECT_EQ(got, c.want);
    // Measured in UTF-16 units, since the byte length of the result says nothing about the limit.
    EXPECT_LE(UTF16Length(got), 127u);
  }
}

TEST(UTF16, Conversions) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::string back;  // FromUTF16(utf16)
  };
  // In the malformed rows each rejected byte gives its own U+FFFD, so three bytes of a surrogate
  // give three units.
  const Case cases[] = {
      {"join", u"join", "join"},
      {"\u00e9\u0639\u2026", u"\u00e9\u0639\u2026", "\u00e9\u0639\u2026"},
      {"\U0001F600x", u"\U0001F600x", "\U0001F600x"},
      {"a\xc3", u"a\ufffd", "a\ufffd"},                                               // truncated sequence
      {"\xc0\xaf", u"\ufffd\ufffd", "\ufffd\ufffd"},                                  // overlong form
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd", "\ufffd\ufffd\ufffd"},                  // a surrogate written in UTF-8
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUTF16(c.utf8), c.utf16) << c.utf8;
    // The length is counted without converting, so it has to be held to the real conversion.
    EXPECT_EQ(UTF16Length(c.utf8), c.utf16.size()) << c.utf8;
    // Compared with a separate column because a replaced byte does not come back as it was.
    EXPECT_EQ(FromUTF16(c.utf16), c.back) << c.utf8;
  }
  // Lone surrogates read back as U+FFFD.
  EXPECT_EQ(FromUTF16(std::u16string{char16_t(0xD83D), u'a'}), "\ufffda");
  EXPECT_EQ(FromUTF16(std::u16string{char16_t(0xDE00)}), "\ufffd");
}

TEST(UTF16, ZeroTerminatedFields) {
  // The explicit length keeps the NUL inside the view; built from the bare literal, the view would
  // end after "a".
  EXPECT_EQ(UTF16FromString(std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(utf16Ptr(std::string_view("a\0b", 3)), u"?");
  EXPECT_EQ(utf16Ptr("Corwent"), u"Corwent");

  struct Case {
    std::string text;
    std::u16string want;  // the field's units up to its zero
  };
  const Case cases[] = {
      {Repeat("a", 127), std::u16string(127, u'a')},  // fits a field of 128 whole
      {Repeat("a", 128), std::u16string(127, u'a')},
      {"", u""},
  };
  for (const Case& c : cases) {
    std::array<char16_t, 128> field{};
    // Filler other than zero makes a missing terminator show up as a longer text in the
    // comparison.
    field.fill(u'#');
    copyUTF16(field, c.text);
    EXPECT_EQ(std::u16string(field.data()), c.want);
  }
  std::array<char16_t, 4> field{u'x', u'y', 0, 0};
  // The NUL at the end of the text counts as embedded too, because it lies within the view's
  // length.
  copyUTF16(field, std::string_view("a\0", 2));
  EXPECT_EQ(field[0], u'x');  // not convertible: untouched
}

}  // namespace
}  // namespace cwent::tray
