/*
 * Pins the naming rules with tables of inputs and expected results, one table per function, and
 * prints the input of a failing row.
 */
#include "dns/names.h"

#include <gtest/gtest.h>

namespace cwent::dns {
namespace {

// Separators are counted by byte, so the two UTF-8 bytes of "ï" still give one hyphen, and those
// of the leading "Ü" give none.
TEST(NamesTest, Label) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Ahmed's Laptop!!  ", "ahmed-s-laptop"},
      {"Alice's Laptop", "alice-s-laptop"},
      {"  --x__y--  ", "x-y"},
      {"Ünïcode", "n-code"},
      {"\xc3\x89lan", "lan"},  // É: both UTF-8 bytes are separators
      {"!!!...", ""},
      {"", ""},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + "-b", std::string(62, 'a')},  // the cut leaves a final hyphen, which goes
      {"A1 B2", "a1-b2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Label(c.in), c.want) << c.in;
  // The hyphen goes before the cut: "nodeaaa111" is trimmed to six bytes, while "k9xyz" is already
  // shorter.
  EXPECT_EQ(shortLabel("node-AAA111", 6), "nodeaa");
  EXPECT_EQ(shortLabel("k9-XYZ", 6), "k9xyz");
  EXPECT_EQ(shortLabel("__", 6), "");
}

// The fallback rows share one id: "Net_42-abc" becomes "net42abc", then "net42a", then "nnet42a"
// with the fixed n in front. A bare zone, or a zone with an empty label before it, falls back too.
TEST(NamesTest, DomainFor) {
  struct Case {
    std::string id, domain, want;
  } cases[] = {
      {"Net_42-abc", "Office.cwent.internal.", "office.cwent.internal"},
      {"Net_42-abc", "", "nnet42a.cwent.internal"},
      {"Net_42-abc", "a.b.cwent.internal", "nnet42a.cwent.internal"},
      {"Net_42-abc", "of_fice.cwent.internal", "nnet42a.cwent.internal"},
      {"Net_42-abc", "office.example.com", "nnet42a.cwent.internal"},
      {"Net_42-abc", "cwent.internal", "nnet42a.cwent.internal"},
      {"Net_42-abc", ".cwent.internal", "nnet42a.cwent.internal"},
      {"Net_42-abc", "-x.cwent.internal", "nnet42a.cwent.internal"},
      {"Net_42-abc", "home.cwent.internal..", "nnet42a.cwent.internal"},  // only one final dot goes
  };
  for (const auto& c : cases) EXPECT_EQ(DomainFor(c.id, c.domain), c.want) << c.domain;
}

TEST(NamesTest, ResolverFor) {
  struct Case {
    std::string prefix;
    std::optional<std::string> want;
  } cases[] = {
      {"10.20.30.0/24", "10.20.30.1"}, {"100.64.0.0/10", "100.64.0.1"}, {"10.20.30.77/24", "10.20.30.1"},
      {"10.0.0.0/30", "10.0.0.1"},     {"10.0.0.0/31", std::nullopt},   {"10.0.0.7/32", std::nullopt},
      {"0.0.0.0/0", "0.0.0.1"},
  };
  for (const auto& c : cases) {
    // Parse is dereferenced unchecked, so each row needs a well-formed prefix; nullopt rows test
    // ResolverFor and not the parser.
    auto got = ResolverFor(*base::IPv4Prefix::Parse(c.prefix));
    EXPECT_EQ(got ? std::optional<std::string>(got->String()) : std::nullopt, c.want) << c.prefix;
  }
  EXPECT_FALSE(ResolverFor(base::IPv4Prefix()));
}

}  // namespace
}  // namespace cwent::dns
