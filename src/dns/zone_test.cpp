/*
 * Checks zone building and reverse-name parsing against tables of inputs and expected results. The
 * cases cover NewZone's refusals with their exact texts, the label rules for colliding and
 * nameless members, the rounding of prefixes to reverse domains, and the outcomes of a reverse
 * lookup. The last test runs BuildZones over networks that fail or repeat a domain and checks how
 * results map back to the input list.
 */
#include "dns/zone.h"

#include <gtest/gtest.h>

namespace cwent::dns {
namespace {

// The parse result is dereferenced unchecked, here and in P, so both take only well-formed
// literals.
base::IPv4Addr A(const char* s) { return *base::IPv4Addr::Parse(s); }
base::IPv4Prefix P(const char* s) { return *base::IPv4Prefix::Parse(s); }

// An ordered map of plain strings can be compared whole with the wanted table and prints readably,
// whatever order the hash map yields.
std::map<std::string, std::string> namesOf(const Zone& z) {
  std::map<std::string, std::string> out;
  for (const auto& [label, addr] : z.names) out[label] = addr.String();
  return out;
}

// Messages are compared whole, so a change of wording fails here. In the resolver case the
// offending member is second in the list and first after sorting, and the error must name it
// either way.
TEST(ZoneTest, NewZoneRefusals) {
  struct Case {
    const char* what;
    std::string domain;
    const char* prefix;
    std::vector<Member> members;
    std::string want;
  } cases[] = {
      {"a /31 has no resolver", "home.cwent.internal", "10.0.0.1/31", {},
       "network net1: no resolver address in 10.0.0.1/31"},
      {"a /32 has no resolver", "home.cwent.internal", "10.0.0.7/32", {},
       "network net1: no resolver address in 10.0.0.7/32"},
      {"a member on the resolver address", "home.cwent.internal", "100.80.0.0/24",
       {{"b", "B", A("100.80.0.2")}, {"a", "A", A("100.80.0.1")}},
       "network net1: member a holds the resolver address 100.80.0.1"},
      {"a domain outside the overlay zone", "home.example.com", "100.80.0.0/24", {},
       "network net1: domain home.example.com is not under cwent.internal"},
      {"two labels under the overlay zone", "a.b.cwent.internal", "100.80.0.0/24", {},
       "network net1: domain a.b.cwent.internal is not under cwent.internal"},
      {"the overlay zone itself", "cwent.internal", "100.80.0.0/24", {},
       "network net1: domain cwent.internal is not under cwent.internal"},
      {"a label that is not its own Label", "of_fice.cwent.internal", "100.80.0.0/24", {},
       "network net1: domain of_fice.cwent.internal is not under cwent.internal"},
  };
  for (const auto& c : cases) {
    auto z = NewZone("net1", c.domain, P(c.prefix), c.members);
    // ASSERT rather than EXPECT, since the next line reads the error and needs one to exist.
    ASSERT_FALSE(z.ok()) << c.what;
    EXPECT_EQ(z.error().message(), c.want) << c.what;
  }
}

// Node ID order decides the winners: "$$" sorts first, and p1 comes before p2, so p1 takes
// "printer-p2". The three spellings of "Dup Name" become one label with a count of 3; "$$" adds to
// that count although it ends up without a name.
TEST(ZoneTest, MemberNames) {
  std::vector<Member> members = {
      {"node-BBB222", "Laptop", A("10.1.0.3")},
      {"node-AAA111", "Laptop", A("10.1.0.2")},
      {"k9-XYZ", "", A("10.1.0.4")},
      {"__", "", A("10.1.0.5")},                   // no letters or digits: no name at all
      {"x1", "Outside", A("10.2.0.9")},            // outside the prefix
      {"x2", "Unset", base::IPv4Addr()},           // no address
      {"z1", "Dup Name", A("10.1.0.6")},
      {"z2", "Dup-Name", A("10.1.0.7")},
      {"$$", "Dup Name", A("10.1.0.8")},           // collides, but has no suffix to tell it apart
      {"p1", "printer-p2", A("10.1.0.9")},         // already holds what the collision rule makes next
      {"p2", "Printer", A("10.1.0.10")},
      {"p3", "Printer", A("10.1.0.11")},
      {"q1", std::string(70, 'w'), A("10.1.0.12")},
      {"q2", std::string(70, 'w'), A("10.1.0.13")},
  };
  // The input carries an upper-case letter, a final dot and host bits, so the next checks show
  // that each is normalised: the 77 is masked off and the dot dropped.
  auto z = NewZone("net1", "Home.cwent.internal.", P("10.1.0.77/24"), members);
  ASSERT_TRUE(z.ok()) << z.error().message();
  EXPECT_EQ((*z)->Domain, "home.cwent.internal");
  EXPECT_EQ((*z)->Prefix, P("10.1.0.0/24"));
  EXPECT_EQ((*z)->Resolver, A("10.1.0.1"));
  std::map<std::string, std::string> want = {
      {"laptop-nodeaa", "10.1.0.2"},
      {"laptop-nodebb", "10.1.0.3"},
      {"device-k9xyz", "10.1.0.4"},
      {"dup-name-z1", "10.1.0.6"},
      {"dup-name-z2", "10.1.0.7"},
      {"printer-p2", "10.1.0.9"},
      {"printer-p3", "10.1.0.11"},  // p2's own "printer-p2" was taken by p1 first
      {std::string(56, 'w') + "-q1", "10.1.0.12"},
      {std::string(56, 'w') + "-q2", "10.1.0.13"},
  };
  EXPECT_EQ(namesOf(**z), want);
  EXPECT_EQ((*z)->ptr.at(A("10.1.0.4").value()), "device-k9xyz.home.cwent.internal");
  // p2 lost its label to p1, so it must have no reverse name either.
  EXPECT_EQ((*z)->ptr.count(A("10.1.0.10").value()), 0u);
  // Nine of the fourteen members get a name. Equal sizes show that the forward and reverse maps
  // were filled in pairs.
  EXPECT_EQ((*z)->ptr.size(), want.size());
}

// The /19 falls back to the domain of its /16, while the /22 is listed as four /24 domains with
// third octets 4 to 7. The /26 widens to its /24, and prefixes shorter than /8 give nothing.
TEST(ZoneTest, ReverseDomains) {
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.0/8", {"10.in-addr.arpa"}},
      {"100.64.0.0/10", {"100.in-addr.arpa"}},
      {"10.20.0.0/16", {"20.10.in-addr.arpa"}},
      {"10.20.16.0/19", {"20.10.in-addr.arpa"}},
      {"10.20.4.0/22", {"4.20.10.in-addr.arpa", "5.20.10.in-addr.arpa", "6.20.10.in-addr.arpa", "7.20.10.in-addr.arpa"}},
      {"10.20.30.0/24", {"30.20.10.in-addr.arpa"}},
      {"10.20.30.64/26", {"30.20.10.in-addr.arpa"}},
      {"10.0.0.0/7", {}},  // would claim all of in-addr.arpa
      {"0.0.0.0/0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reverseDomainsOf(P(c.prefix)), c.want) << c.prefix;
}

// Between them the refused names have a field over 255, a leading zero, three or five fields, a
// letter, an empty field, four digits, text after the suffix and nothing before it.
TEST(ZoneTest, ParseReverseAndLookup) {
  struct Case {
    const char* name;
    std::optional<std::string> addr;
  } cases[] = {
      {"6.0.80.100.in-addr.arpa", "100.80.0.6"}, {"0.0.0.0.in-addr.arpa", "0.0.0.0"},
      {"255.0.80.100.in-addr.arpa", "100.80.0.255"}, {"256.0.80.100.in-addr.arpa", std::nullopt},
      {"06.0.80.100.in-addr.arpa", std::nullopt},    {"0.80.100.in-addr.arpa", std::nullopt},
      {"1.6.0.80.100.in-addr.arpa", std::nullopt},   {"x.0.80.100.in-addr.arpa", std::nullopt},
      {"6..80.100.in-addr.arpa", std::nullopt},      {"6.0.80.100.in-addr.arpa.x", std::nullopt},
      {"1000.0.80.100.in-addr.arpa", std::nullopt},  {".in-addr.arpa", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseReverse(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(got->String()) : std::nullopt, c.addr) << c.name;
  }
  // With one member at host 6, the lookups below reach the three outcomes: found, free but inside
  // the prefix, and outside it, where the third octet is 81 instead of 80.
  auto z = NewZone("net1", "home.cwent.internal", P("100.80.0.0/24"), {{"b", "B", A("100.80.0.6")}});
  ASSERT_TRUE(z.ok());
  ReverseResult hit = (*z)->ReverseLookup("6.0.80.100.in-addr.arpa");
  EXPECT_TRUE(hit.found && hit.inside);
  EXPECT_EQ(hit.name, "b.home.cwent.internal");
  ReverseResult free_addr = (*z)->ReverseLookup("7.0.80.100.in-addr.arpa");
  EXPECT_TRUE(!free_addr.found && free_addr.inside);
  ReverseResult outside = (*z)->ReverseLookup("6.0.81.100.in-addr.arpa");
  EXPECT_TRUE(!outside.found && !outside.inside);
  EXPECT_TRUE((*z)->Has("home.cwent.internal"));
  EXPECT_TRUE((*z)->Has("b.home.cwent.internal"));
  // "bhome" ends with the domain's text but has no dot before it, so a plain suffix match would
  // wrongly accept it.
  EXPECT_FALSE((*z)->Has("bhome.cwent.internal"));
  EXPECT_FALSE((*z)->Has("cwent.internal"));
}

// "tiny" fails in NewZone, while the third and fifth networks build a zone and then lose the
// domain to an earlier one. "Lab" and "lab." differ only in case and the final dot, so they must
// count as the same domain.
TEST(ZoneTest, BuildZonesSkipsFailedZonesAndTakenDomains) {
  std::vector<dataplane::Network> nets = {
      {"net-42abc", "", "nnet42a.cwent.internal", P("100.80.0.0/24"), {{"a", "A", A("100.80.0.5")}}},
      {"tiny", "", "tiny.cwent.internal", P("10.9.0.0/31"), {}},
      {"net42a-x", "", "nnet42a.cwent.internal", P("100.81.0.0/24"), {{"b", "B", A("100.81.0.5")}}},
      {"lab", "", "Lab.cwent.internal", P("10.20.4.0/22"), {}},
      {"lab2", "", "lab.cwent.internal.", P("10.21.0.0/24"), {}},
  };
  BuiltZones got = BuildZones(nets);
  std::vector<std::string> ids, errors;
  for (const auto& z : got.zones) ids.push_back(z->NetworkID);
  for (const auto& e : got.errors) errors.push_back(e.message());
  EXPECT_EQ(ids, (std::vector<std::string>{"net-42abc", "lab"}));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "network tiny: no resolver address in 10.9.0.0/31",
                        "network net42a-x: domain nnet42a.cwent.internal already names network net-42abc",
                        "network lab2: domain lab.cwent.internal already names network lab",
                    }));
  // Indices point into the input list: zones 0 and 3 and errors 1, 2 and 4 together account for
  // all five networks.
  EXPECT_EQ(got.zone_from, (std::vector<size_t>{0, 3}));
  EXPECT_EQ(got.error_from, (std::vector<size_t>{1, 2, 4}));
}

}  // namespace
}  // namespace cwent::dns
