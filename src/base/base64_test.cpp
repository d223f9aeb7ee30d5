/*
 * Checks the three Base64 forms against known vectors, against a table of accepted and refused
 * inputs, and by round trips over random data. The tests share no state. The exact error text is
 * compared, so a change in how the decoder counts positions shows up here as well as a change in
 * what it accepts.
 */
#include "base/base64.h"

#include <random>

#include <gtest/gtest.h>

namespace cwent::base {
namespace {

TEST(Base64, Rfc4648VectorsInAllThreeForms) {
  struct Case {
    const char* plain;
    const char* std;
  };
  const Case cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    std::string raw = c.std;
    // For the empty vector find_last_not_of returns npos, and npos + 1 wraps to 0, so erase(0)
    // leaves the empty string as it is. "Zg==" gives 1 + 1 = 2 and is cut to "Zg".
    raw.erase(raw.find_last_not_of('=') + 1);
    EXPECT_EQ(EncodeStd(c.plain), c.std);
    EXPECT_EQ(EncodeRawStd(c.plain), raw);
    // The same text fits both alphabets because no vector contains '+' or '/'.
    EXPECT_EQ(EncodeRawURL(c.plain), raw);
    auto d1 = DecodeStd(c.std);
    ASSERT_TRUE(d1.ok()) << c.std << ": " << d1.error().message();
    EXPECT_EQ(BytesToString(*d1), c.plain);
    auto d2 = DecodeRawStd(raw);
    ASSERT_TRUE(d2.ok()) << raw << ": " << d2.error().message();
    EXPECT_EQ(BytesToString(*d2), c.plain);
    auto d3 = DecodeRawURL(raw);
    ASSERT_TRUE(d3.ok()) << raw << ": " << d3.error().message();
    EXPECT_EQ(BytesToString(*d3), c.plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // The 24 bits split into 62, 63, 62, 63, the two values at which the alphabets part.
  const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(EncodeStd(bytes), "+/+/");
  EXPECT_EQ(EncodeRawURL(bytes), "-_-_");
  EXPECT_EQ(*DecodeRawURL("-_-_"), bytes);
  EXPECT_EQ(*DecodeStd("+/+/"), bytes);
}

TEST(Base64, DecodeLikeGo) {
  using Decoder = Result<std::vector<uint8_t>> (*)(std::string_view);
  struct Case {
    const char* form;
    Decoder decode;
    std::string in;
    std::string want;   // when ok
    // Tells the two kinds of row apart; want cannot, since "\n" decodes to an empty result without
    // an error.
    std::string error;  // else the message
  };
  const Case cases[] = {
      // Line breaks anywhere are skipped; left-over bits need not be zero.
      {"std", DecodeStd, "Zm9v\r\nYmFy", "foobar", ""},
      {"std", DecodeStd, "Zm\n9v", "foo", ""},
      {"std", DecodeStd, "Zg=\n=\n", "f", ""},
      {"std", DecodeStd, "Zh==", "f", ""},
      {"std", DecodeStd, "\n", "", ""},
      {"raw", DecodeRawStd, "Zh", "f", ""},
      {"std", DecodeStd, "Zg=", "", "illegal base64 data at input byte 3"},
      {"std", DecodeStd, "Zg", "", "illegal base64 data at input byte 0"},
      {"std", DecodeStd, "Zm9vY", "", "illegal base64 data at input byte 4"},
      {"std", DecodeStd, "Zg==x", "", "illegal base64 data at input byte 4"},
      {"std", DecodeStd, "Zm8=Zm8=", "", "illegal base64 data at input byte 4"},
      {"std", DecodeStd, "Zg=x", "", "illegal base64 data at input byte 2"},
      {"std", DecodeStd, "Zm9v!AAA", "", "illegal base64 data at input byte 4"},
      {"std", DecodeStd, "=", "", "illegal base64 data at input byte 0"},
      {"std", DecodeStd, "Z===", "", "illegal base64 data at input byte 1"},
      {"std", DecodeStd, "Zm9\n-", "", "illegal base64 data at input byte 4"},
      {"std", DecodeStd, "Zm 9v", "", "illegal base64 data at input byte 2"},
      {"raw", DecodeRawStd, "Zg==", "", "illegal base64 data at input byte 2"},
      {"raw", DecodeRawStd, "Z", "", "illegal base64 data at input byte 0"},
      {"raw", DecodeRawStd, "Zm9vY", "", "illegal base64 data at input byte 4"},
      {"raw", DecodeRawStd, "-_8", "", "illegal base64 data at input byte 0"},
      {"url", DecodeRawURL, "+/8", "", "illegal base64 data at input byte 0"},
      {"url", DecodeRawURL, "Zm8=", "", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    auto r = c.decode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.form << " " << c.in << ": " << r.error().message();
      EXPECT_EQ(BytesToString(*r), c.want) << c.form << " " << c.in;
    } else {
      // ASSERT rather than EXPECT, because error() below is meant for a failed result; the first
      // row that stops here ends the test and leaves the later rows unchecked.
      ASSERT_FALSE(r.ok()) << c.form << " " << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.form << " " << c.in;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 hit each remainder modulo 3 many times, so full, one-byte and two-byte endings
  // are covered. The fixed seed repeats the same bytes in each run.
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(*DecodeStd(EncodeStd(data)), data) << n;
    EXPECT_EQ(*DecodeRawStd(EncodeRawStd(data)), data) << n;
    EXPECT_EQ(*DecodeRawURL(EncodeRawURL(data)), data) << n;
    EXPECT_EQ(EncodeStd(data).size() % 4, 0u);
  }
}

}  // namespace
}  // namespace cwent::base
