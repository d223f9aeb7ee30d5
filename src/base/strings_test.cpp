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
}

}  // namespace
}  // namespace cwent::base
