/*
 * Checks the version order through the dark-menu threshold, and directly at an exact match and one
 * minor version below.
 */
#include "version_cmp.h"

#include <gtest/gtest.h>

namespace cwent::traycmd {
namespace {

TEST(WindowsVersion, AtLeast) {
  struct Case {
    WindowsVersion real;
    bool dark_menus;
  };
  const Case cases[] = {
      {{10, 0, 18362}, true}, {{10, 0, 18363}, true}, {{10, 0, 17763}, false}, {{10, 0, 22631}, true},
      {{6, 3, 99999}, false}, {{11, 0, 0}, true},     {{10, 1, 0}, true},      {{10, 0, 18361}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(darkMenusSupported(c.real), c.dark_menus) << c.real.major << "." << c.real.minor << "." << c.real.build;
  }
  EXPECT_TRUE(versionAtLeast({6, 1, 7601}, 6, 1, 7601));
  // Minor 0 against 1 decides, so build 9999 is not compared.
  EXPECT_FALSE(versionAtLeast({6, 0, 9999}, 6, 1, 0));
}

}  // namespace
}  // namespace cwent::traycmd
