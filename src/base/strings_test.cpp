#include "base/strings.h"

#include <gtest/gtest.h>

namespace cwent::base {
namespace {

TEST(StringsTest, TrimSpaceAndFields) {
  struct Case {
    std::string in, trimmed;
    std::vector<std::string> fields;
  } cases[] = {
      {"", "", {}},
      {" \t\r\n", "", {}},
      {"  a2V5\r\n", "a2V5", {"a2V5"}},
      {"K1=\tK2=\nK3= ", "K1=\tK2=\nK3=", {"K1=", "K2=", "K3="}},
      {"\vx\fy\f", "x\fy", {"x", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(Fields(c.in), c.fields) << c.in;
  }
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(ToLowerASCII(" RoAmInG "), " roaming ");
  EXPECT_EQ(ToLowerASCII("\xc3\x89"), "\xc3\x89");  // only ASCII letters change
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexLower(bytes), "000fa5ff");
  EXPECT_EQ(HexLower({}), "");
}

TEST(StringsTest, TrimUnicodeSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xc2\xa0https://c.example\xc2\x85", "https://c.example"},      // NO-BREAK SPACE, NEL
      {"\xe3\x80\x80x\xe2\x80\x8a\xe1\x9a\x80", "x"},               // U+3000, U+200A, U+1680
      {"\xe2\x80\xa8\xe2\x80\xa9x y\xe2\x80\xaf\xe2\x81\x9f", "x y"},  // U+2028, U+2029, U+202F, U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no space
      {"\xc2\xa1x\xa0", "\xc2\xa1x\xa0"},  // neither a stray continuation byte nor another C2 pair
      {"x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace cwent::base
