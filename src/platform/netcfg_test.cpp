#include "platform/netcfg.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/format.h"

namespace cwent::platform {
namespace {

TEST(AdapterGUID, NameBasedInTextOrder) {
  // Worked out independently (Python's hashlib and uuid):
  // SHA-256("Corwent Wintun adapter" 0x00 "cwent0") with the version-5 bits.
  AdapterGUIDValue want{0xdd926d56, 0xdd0a, 0x5751, {0xb1, 0x54, 0x97, 0xff, 0x55, 0xd3, 0x4f, 0x4e}};
  EXPECT_EQ(AdapterGUID("cwent0"), want);

  for (const char* same : {"CWENT0", "  cwent0", "cwent0\t\n", " CwEnT0 "}) {
    EXPECT_EQ(AdapterGUID(same), want) << same;
  }
  AdapterGUIDValue second{0x5d11ae5e, 0x7a8d, 0x5014, {0xb9, 0xc1, 0xdd, 0x31, 0x8d, 0xe9, 0xf8, 0xc9}};
  EXPECT_EQ(AdapterGUID("cwent0 2"), second);
  EXPECT_NE(AdapterGUID("cwent0 2"), want);
}

TEST(RetryNotFound, RetriesOnlyWhileNotFound) {
  const base::Error not_found = base::Error::New("element not found");
  const base::Error other = base::Error::New("access denied");
  struct Case {
    const char* name;
    int not_found_first;   // not-found results before the final one
    base::Error final;     // what the op gives after them
    int want_calls;
    int want_sleeps;
    bool want_not_found;   // the returned error is the not-found one
  };
  const std::vector<Case> cases = {
      {"success at once", 0, base::Error(), 1, 0, false},
      {"other error at once", 0, other, 1, 0, false},
      {"visible after three tries", 3, base::Error(), 4, 3, false},
      {"other error after not-found", 2, other, 3, 2, false},
      {"success on the last try", 24, base::Error(), 25, 24, false},
      // Never visible: 25 tries, each followed by its sleep, the last error returned.
      {"never visible", 1000, base::Error(), 25, 25, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<base::Duration> sleeps;
    auto err = RetryNotFound(
        [&] {
          ++calls;
          return calls <= c.not_found_first ? not_found : c.final;
        },
        [&](const base::Error& e) { return e.Is(not_found); },
        [&](base::Duration d) { sleeps.push_back(d); });
    EXPECT_EQ(calls, c.want_calls);
    ASSERT_EQ(static_cast<int>(sleeps.size()), c.want_sleeps);
    for (auto d : sleeps) EXPECT_EQ(d, base::Duration::Milliseconds(200));
    if (c.want_not_found) {
      EXPECT_TRUE(err.Is(not_found));
    } else {
      EXPECT_EQ(err, c.final);
    }
  }
}

TEST(RouteSource, LoopbackInBothFormsAndRefusals) {
  struct Case {
    const char* address;
    const char* want;  // the source, or the error
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", "invalid IPv4 address \"::1\""},
      {"::ffff:127.0.0.1:9", "invalid IPv4 address \"::ffff:127.0.0.1:9\""},
      {"host", "invalid IPv4 address \"host\""},
      {"", "invalid IPv4 address \"\""},
  };
  for (const auto& c : cases) {
    auto got = RouteSource(c.address);
    EXPECT_EQ(got.ok() ? got->String() : got.error().message(), c.want) << c.address;
  }
}

}  // namespace
}  // namespace cwent::platform
