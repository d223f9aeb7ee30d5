/*
 * Tests the DNS responder from query bytes to reply bytes. Most checks share the zones built by
 * fixture(): a query is put together by the wire helpers, passed to Resolver::answer, and the
 * reply is decoded into text lines that are compared with the expected sections. Further tests
 * look at raw bytes for name compression and headroom, replace the published zones while another
 * thread reads them, and feed in random messages.
 */
#include "dns/resolver.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "dns/message.h"
#include "dns/wire_for_test.h"

namespace cwent::dns {
namespace {

using namespace cwent::dns::testing;

// The literal must parse, since the result is dereferenced unchecked.
base::IPv4Addr A(const char* s) { return *base::IPv4Addr::Parse(s); }

// Builds one zone and reports a refused one with its error message. The prefix literal must parse.
std::shared_ptr<const Zone> zone(const char* id, const char* domain, const char* prefix, std::vector<Member> members) {
  auto z = NewZone(id, domain, *base::IPv4Prefix::Parse(prefix), members);
  EXPECT_TRUE(z.ok()) << z.error().message();
  return *z;
}

// home: a /24; lab: a /22 (four reverse domains); left and right: two /26
// in one /24 reverse domain; wide: a /10 inside the one-octet domain of 100.
std::shared_ptr<Resolver> fixture() {
  auto r = NewResolver();
  r->SetZones({
      zone("net1", "home.cwent.internal", "100.80.0.0/24", {{"a", "A", A("100.80.0.5")}, {"b", "B", A("100.80.0.6")}}),
      zone("net2", "lab.cwent.internal", "10.20.4.0/22", {{"x", "X", A("10.20.5.9")}}),
      zone("net3", "left.cwent.internal", "10.30.0.0/26", {{"l", "L", A("10.30.0.10")}}),
      zone("net4", "right.cwent.internal", "10.30.0.64/26", {{"r", "R", A("10.30.0.70")}}),
      zone("net5", "wide.cwent.internal", "100.64.0.0/10", {{"w", "W", A("100.64.0.7")}}),
  });
  return r;
}

// The SOA line as the decoder prints it: the first 10 is the record's time to live, the last 10
// the minimum field. The owner is the zone itself, and both other names are made by putting a
// label before it.
std::string soa(const std::string& zone) {
  return zone + ". 10 IN SOA ns." + zone + ". hostmaster." + zone + ". 1 3600 600 86400 10";
}

// An rcode in the DNS header has four bits, so this value cannot collide with a real one.
constexpr uint16_t kNoReply = 0xffff;

// Fields left out of a table entry are still checked: the reply must then have AA clear or the
// section empty.
struct Case {
  const char* what;
  Bytes query;
  uint16_t rcode;  // kNoReply: nothing is sent
  bool aa = false;
  std::vector<std::string> question = {};
  std::vector<std::string> answer = {};
  std::vector<std::string> authority = {};
};

// A question name of exactly n wire bytes (labels of 63 and one remainder).
Bytes nameOfLength(size_t n) {
  // For n = 255, 254 bytes are left after the root byte: three labels of 63 take 192, and the last
  // 62 are a length byte and 61 letters. For n = 256 the last label has 62 letters. n - 1 must not
  // be one more than a multiple of 64, since the remainder would then be a zero length byte, which
  // ends a name.
  Bytes out;
  size_t left = n - 1;  // the root byte
  while (left > 0) {
    size_t len = std::min<size_t>(63, left - 1);
    out.push_back(uint8_t(len));
    out.insert(out.end(), len, 'a');
    left -= 1 + len;
  }
  out.push_back(0);
  return out;
}

// Runs single queries through one resolver and compares header flags, question, answer and
// authority. The rcodes to tell apart are 0 with an empty answer (the name exists but not with
// this type), 3 (the name does not exist in a zone held here), 5 (outside what the node answers
// for), 1 (the message does not parse as one question) and 4 (an opcode other than 0). The error
// cases also fix the order of the checks: the opcode is looked at before the question, so opcode 2
// with a broken question gives 4, not 1.
TEST(AnswerTest, Table) {
  auto r = fixture();
  const std::string home = "home.cwent.internal", rev_home = "0.80.100.in-addr.arpa";
  // Type A and class IN, the end of a question whose name is written by hand.
  Bytes q_a = cat({u16(1), u16(1)});
  Case cases[] = {
      // Forward names.
      {"A of a member", query("b.home.cwent.internal", 1), 0, true, {"b.home.cwent.internal. 1 1"},
       {"b.home.cwent.internal. 30 IN A 100.80.0.6"}},
      {"mixed-case A: owner in lower case, question as sent", query("B.Home.CWENT.internal", 1), 0, true,
       {"B.Home.CWENT.internal. 1 1"}, {"b.home.cwent.internal. 30 IN A 100.80.0.6"}},
      {"ANY of a member", query("a.home.cwent.internal", 255), 0, true, {"a.home.cwent.internal. 255 1"},
       {"a.home.cwent.internal. 30 IN A 100.80.0.5"}},
      {"class ANY", query("a.home.cwent.internal", 1, 255), 0, true, {"a.home.cwent.internal. 1 255"},
       {"a.home.cwent.internal. 30 IN A 100.80.0.5"}},
      {"AAAA of a member: NODATA with the zone's SOA", query("b.home.cwent.internal", 28), 0, true,
       {"b.home.cwent.internal. 28 1"}, {}, {soa(home)}},
      {"a label no member has", query("nobody.home.cwent.internal", 1), 3, true,
       {"nobody.home.cwent.internal. 1 1"}, {}, {soa(home)}},
      {"two labels below the zone", query("x.b.home.cwent.internal", 1), 3, true,
       {"x.b.home.cwent.internal. 1 1"}, {}, {soa(home)}},
      {"SOA of the zone", query("home.cwent.internal", 6), 0, true, {"home.cwent.internal. 6 1"}, {soa(home)}},
      {"A of the zone apex", query("home.cwent.internal", 1), 0, true, {"home.cwent.internal. 1 1"}, {},
       {soa(home)}},
      {"a domain no network has", query("other.cwent.internal", 1), 3, true, {"other.cwent.internal. 1 1"}, {},
       {soa("cwent.internal")}},
      {"the overlay zone itself", query("cwent.internal", 1), 0, true, {"cwent.internal. 1 1"}, {},
       {soa("cwent.internal")}},
      {"a final dot counts for nothing", query("b.home.cwent.internal.", 1), 0, true,
       {"b.home.cwent.internal. 1 1"}, {"b.home.cwent.internal. 30 IN A 100.80.0.6"}},
      {"a label holding a dot under a zone", cat({header(7, 0, 1), Bytes{1, 'x', 3, 'a', '.', 'b'},
                                                   wireName("home.cwent.internal"), q_a}),
       3, true, {"x.a.b.home.cwent.internal. 1 1"}, {}, {soa(home)}},
      {"a dotted label is never the zone's label", cat({header(7, 0, 1), Bytes{6, 'b', '.', 'h', 'o', 'm', 'e'},
                                                        wireName("cwent.internal"), q_a}),
       3, true, {"b.home.cwent.internal. 1 1"}, {}, {soa("cwent.internal")}},
      {"one label reading as the overlay zone", cat({header(7, 0, 1), Bytes{14}, Bytes{'c', 'w', 'e', 'n', 't', '.'},
                                                     Bytes{'i', 'n', 't', 'e', 'r', 'n', 'a', 'l', 0}, q_a}),
       5, false, {"cwent.internal. 1 1"}},

      // Reverse names.
      {"PTR of a member", query("6.0.80.100.in-addr.arpa", 12), 0, true, {"6.0.80.100.in-addr.arpa. 12 1"},
       {"6.0.80.100.in-addr.arpa. 30 IN PTR b.home.cwent.internal."}, {soa(rev_home)}},
      {"PTR in upper case", query("6.0.80.100.IN-ADDR.ARPA", 12), 0, true, {"6.0.80.100.IN-ADDR.ARPA. 12 1"},
       {"6.0.80.100.in-addr.arpa. 30 IN PTR b.home.cwent.internal."}, {soa(rev_home)}},
      {"PTR of a free address", query("9.0.80.100.in-addr.arpa", 12), 3, true, {"9.0.80.100.in-addr.arpa. 12 1"},
       {}, {soa(rev_home)}},
      {"PTR of the reverse domain itself", query("0.80.100.in-addr.arpa", 12), 0, true,
       {"0.80.100.in-addr.arpa. 12 1"}, {}, {soa(rev_home)}},
      {"A of a member's reverse name", query("6.0.80.100.in-addr.arpa", 1), 0, true,
       {"6.0.80.100.in-addr.arpa. 1 1"}, {}, {soa(rev_home)}},
      {"the /22: a name in its second /24", query("9.5.20.10.in-addr.arpa", 12), 0, true,
       {"9.5.20.10.in-addr.arpa. 12 1"}, {"9.5.20.10.in-addr.arpa. 30 IN PTR x.lab.cwent.internal."},
       {soa("5.20.10.in-addr.arpa")}},
      {"the /22: a free address in its last /24", query("1.7.20.10.in-addr.arpa", 12), 3, true,
       {"1.7.20.10.in-addr.arpa. 12 1"}, {}, {soa("7.20.10.in-addr.arpa")}},
      {"the /22 ends below the next /24", query("1.8.20.10.in-addr.arpa", 12), 5, false,
       {"1.8.20.10.in-addr.arpa. 12 1"}},
      {"one /24 domain, two zones: the second zone's member", query("70.0.30.10.in-addr.arpa", 12), 0, true,
       {"70.0.30.10.in-addr.arpa. 12 1"}, {"70.0.30.10.in-addr.arpa. 30 IN PTR r.right.cwent.internal."},
       {soa("0.30.10.in-addr.arpa")}},
      {"one /24 domain, two zones: the first zone's member", query("10.0.30.10.in-addr.arpa", 12), 0, true,
       {"10.0.30.10.in-addr.arpa. 12 1"}, {"10.0.30.10.in-addr.arpa. 30 IN PTR l.left.cwent.internal."},
       {soa("0.30.10.in-addr.arpa")}},
      {"one /24 domain, two zones: a free address of the second", query("99.0.30.10.in-addr.arpa", 12), 3, true,
       {"99.0.30.10.in-addr.arpa. 12 1"}, {}, {soa("0.30.10.in-addr.arpa")}},
      {"one /24 domain, an address in neither zone", query("200.0.30.10.in-addr.arpa", 12), 5, false,
       {"200.0.30.10.in-addr.arpa. 12 1"}},
      {"a wide domain: a member of the /10", query("7.0.64.100.in-addr.arpa", 12), 0, true,
       {"7.0.64.100.in-addr.arpa. 12 1"}, {"7.0.64.100.in-addr.arpa. 30 IN PTR w.wide.cwent.internal."},
       {soa("100.in-addr.arpa")}},
      {"a wide domain: an address of the /8 outside the /10", query("1.0.0.100.in-addr.arpa", 12), 5, false,
       {"1.0.0.100.in-addr.arpa. 12 1"}},
      {"a wide domain: a partial name inside the /10", query("64.100.in-addr.arpa", 12), 0, true,
       {"64.100.in-addr.arpa. 12 1"}, {}, {soa("100.in-addr.arpa")}},
      {"a wide domain: a partial name outside the /10", query("5.100.in-addr.arpa", 12), 5, false,
       {"5.100.in-addr.arpa. 12 1"}},
      {"five fields under a reverse domain", query("1.6.0.80.100.in-addr.arpa", 12), 3, true,
       {"1.6.0.80.100.in-addr.arpa. 12 1"}, {}, {soa(rev_home)}},
      {"a non-numeric field under a reverse domain", query("x.0.80.100.in-addr.arpa", 12), 3, true,
       {"x.0.80.100.in-addr.arpa. 12 1"}, {}, {soa(rev_home)}},
      {"a leading zero", query("06.0.80.100.in-addr.arpa", 12), 3, true, {"06.0.80.100.in-addr.arpa. 12 1"}, {},
       {soa(rev_home)}},
      {"in-addr.arpa itself", query("in-addr.arpa", 12), 5, false, {"in-addr.arpa. 12 1"}},
      {"a reverse name no zone covers", query("1.1.168.192.in-addr.arpa", 12), 5, false,
       {"1.1.168.192.in-addr.arpa. 12 1"}},

      // Refusals and errors.
      {"a public name", query("example.com", 1), 5, false, {"example.com. 1 1"}},
      {"the root name", query("", 2), 5, false, {". 2 1"}},
      {"class CH", query("b.home.cwent.internal", 1, 3), 5, false, {"b.home.cwent.internal. 1 3"}},
      {"no question", header(7, 0x0100, 0), 1},
      {"two questions", cat({header(7, 0x0100, 2), wireName("a.home.cwent.internal"), q_a,
                             wireName("b.home.cwent.internal"), q_a}), 1},
      {"opcode 2", cat({header(7, 0x1100, 1), wireName("a.home.cwent.internal"), q_a}), 4},
      {"opcode 2 with a broken question", cat({header(7, 0x1000, 1), Bytes{0xc0}}), 4},
      {"the response flag set", cat({header(7, 0x8000, 1), wireName("a.home.cwent.internal"), q_a}), kNoReply},
      {"an 11-byte message", Bytes(11, 0), kNoReply},
      {"an empty message", Bytes{}, kNoReply},
      {"a header only, one question announced", header(7, 0, 1), 1},
      {"a compression loop", cat({header(7, 0, 1), Bytes{0xc0, 0x0c}, q_a}), 1},
      {"a forward pointer", cat({header(7, 0, 1), Bytes{0xc0, 0x0e}, q_a, wireName("a.home.cwent.internal")}), 1},
      {"a pointer back into its own run", cat({header(7, 0, 1), Bytes{1, 'x', 0xc0, 0x0c}, q_a}), 1},
      {"a pointer below the question is followed",
       cat({header(7, 0, 1), Bytes{1, 'x', 0xc0, 0x06}, q_a}), 5, false, {"x. 1 1"}},
      {"a pointer that ends past the message", cat({header(7, 0, 1), Bytes{0xc0}}), 1},
      {"a label overrun", cat({header(7, 0, 1), Bytes{10, 'a', 'b', 'c'}}), 1},
      {"a name of 255 bytes", cat({header(7, 0, 1), nameOfLength(255), q_a}), 5, false,
       {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
        std::string(61, 'a') + ". 1 1"}},
      {"a name of 256 bytes", cat({header(7, 0, 1), nameOfLength(256), q_a}), 1},
      {"a truncated question", cat({header(7, 0, 1), wireName("a.home.cwent.internal"), u16(1)}), 1},
      {"a question without its type", cat({header(7, 0, 1), wireName("a.home.cwent.internal")}), 1},
      {"a 0x40 label", cat({header(7, 0, 1), Bytes{0x41, 'a', 0}, q_a}), 1},
      {"a 0x80 label", cat({header(7, 0, 1), Bytes{0x81, 'a', 0}, q_a}), 1},
      {"trailing bytes and an OPT record are ignored",
       cat({header(9, 0x0100, 1, 0, 0, 1), wireName("b.home.cwent.internal"), q_a,
            Bytes{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}, Bytes{1, 2, 3}}),
       0, true, {"b.home.cwent.internal. 1 1"}, {"b.home.cwent.internal. 30 IN A 100.80.0.6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = r->answer(c.query);
    // Silence is expected only for a message too short for a header and for one that is itself a
    // response.
    if (c.rcode == kNoReply) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    Decoded d = decode(*reply);
    ASSERT_TRUE(d.ok);
    // The ID is in the first two bytes, high byte first. A query that got a reply had a full
    // header, so bytes 0 to 3 exist.
    EXPECT_EQ(d.id, uint16_t(c.query[0] << 8 | c.query[1]));
    // The mask ~0x040f takes out AA and the rcode, which are compared on their own below. 0x7900
    // keeps the opcode (0x7800) and RD (0x0100) of the query: flags of 0x1100 must come back as
    // 0x9100.
    uint16_t qflags = uint16_t(c.query[2] << 8 | c.query[3]);
    // QR set; opcode and RD echoed; RA, TC, Z, AD and CD clear.
    EXPECT_EQ(d.flags & ~0x040f, 0x8000 | (qflags & 0x7900));
    EXPECT_EQ(d.rcode(), c.rcode);
    EXPECT_EQ(d.aa(), c.aa);
    // The question must keep the letter case of the query, while the owner in the answer is in
    // lower case.
    EXPECT_EQ(d.question, c.question);
    EXPECT_EQ(d.answer, c.answer);
    EXPECT_EQ(d.authority, c.authority);
    // Holds also for the query that carries an OPT record: the reply has no OPT of its own.
    EXPECT_TRUE(d.additional.empty());
    // 512 bytes is the classic limit for DNS over UDP without EDNS.
    EXPECT_LE(reply->size(), 512u);
  }
}

// The two halves of the name space differ when no zone is published. forward() still speaks for
// the overlay zone and answers NXDOMAIN with that zone's SOA; reverse() finds no domain to match
// and refuses.
TEST(AnswerTest, NoZonesRefusesEverything) {
  auto r = NewResolver();
  // The constructor publishes an empty list, so Zones() can be dereferenced before the first
  // SetZones.
  EXPECT_TRUE(r->Zones()->empty());
  Decoded d = decode(*r->answer(query("b.home.cwent.internal", 1)));
  EXPECT_EQ(d.rcode(), 3);  // under the overlay zone, no network
  EXPECT_EQ(d.authority, std::vector<std::string>{soa("cwent.internal")});
  EXPECT_EQ(decode(*r->answer(query("6.0.80.100.in-addr.arpa", 12))).rcode(), 5);
  EXPECT_FALSE(r->IsResolver(A("100.80.0.1")));
}

TEST(AnswerTest, CompressionIsCaseSensitive) {
  auto r = fixture();
  // Lower case: the answer's owner is a pointer to the question's name.
  auto lower = *r->answer(query("b.home.cwent.internal", 1));
  // The answer starts after the 12-byte header, the question's name and 4 bytes of type and class.
  // The name takes 23 bytes here, so this is offset 39.
  size_t owner_at = 12 + wireName("b.home.cwent.internal").size() + 4;
  // The top two bits of 0xc0 mark a compression pointer; the offset it gives, 12, is where the
  // question's name starts.
  EXPECT_EQ(lower[owner_at], 0xc0);
  EXPECT_EQ(lower[owner_at + 1], 12);
  // Mixed case: the owner is written in full, in lower case; only the shared
  // lower-case suffix of both ("internal") may be a pointer.
  auto mixed = *r->answer(query("B.Home.cwent.internal", 1));
  // 1 is the length of the label "b", so a written-out name starts here and not a pointer.
  EXPECT_EQ(mixed[owner_at], 1);
  EXPECT_EQ(mixed[owner_at + 1], 'b');
  // The owner takes 2 bytes for "b", 5 for "home" and 2 for the pointer, 9 in all, against 2 for
  // the bare pointer in the lower-case reply.
  EXPECT_EQ(mixed.size(), lower.size() + 7);  // "b" and "home" in full, then a pointer to "cwent.internal"
  // The SOA's names point into its owner: the zone name is never repeated.
  auto aaaa = *r->answer(query("b.home.cwent.internal", 28));
  // The question holds "home" once. Equal first and last positions mean that neither the SOA's
  // owner nor the two names inside it spell it out again.
  std::string body(aaaa.begin(), aaaa.end());
  EXPECT_EQ(body.find("home"), body.rfind("home"));
}

TEST(AnswerTest, HeadroomLeavesRoomBeforeTheMessage) {
  auto r = fixture();
  // Type 28 is asked so that the reply carries an SOA, whose names are compressed. Pointers count
  // from the start of the message, not of the buffer, so the same bytes must follow the 44 free
  // ones; offsets taken from the buffer's start would differ here.
  auto plain = *r->answer(query("a.home.cwent.internal", 28));
  auto with_room = *r->answer(query("a.home.cwent.internal", 28), 44);
  ASSERT_EQ(with_room.size(), plain.size() + 44);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), with_room.begin() + 44));
}

TEST(AnswerTest, PublishedListIsACopy) {
  auto r = NewResolver();
  ZoneList zones = {zone("net1", "home.cwent.internal", "100.80.0.0/24", {})};
  r->SetZones(zones);
  zones.clear();
  EXPECT_EQ(r->Zones()->size(), 1u);
  EXPECT_TRUE(r->IsResolver(A("100.80.0.1")));
  EXPECT_FALSE(r->IsResolver(A("100.80.0.2")));
  r->SetZones({});
  EXPECT_FALSE(r->IsResolver(A("100.80.0.1")));
}

// Readers answer while the zones are replaced; under the sanitizers this
// shows that a reader never sees a list or zone freed under it.
TEST(AnswerTest, AnswersWhileZonesChange) {
  // The resolver starts with zones of its own, apart from those the writer publishes. The writer's
  // first step replaces them with an empty list, so they can be released while a reader is still
  // using them.
  auto r = fixture();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The copy keeps these zones alive for the whole loop, after the second resolver is gone.
    ZoneList full = *fixture()->Zones();
    // Even steps publish an empty list and odd ones the full list; the last step, 199, leaves the
    // full one.
    for (int i = 0; i < 200; ++i) r->SetZones(i % 2 ? full : ZoneList{});
    stop = true;
  });
  int answered = 0;
  // At least one answer even when the writer is done before this loop starts.
  do {
    auto reply = r->answer(query("b.home.cwent.internal", 1));
    ASSERT_TRUE(reply.has_value());
    Decoded d = decode(*reply);
    ASSERT_TRUE(d.ok);
    // Both outcomes are right, depending on the list the reader picked up: 0 from the full list, 3
    // from the empty one, where the name is under the overlay zone but in no network.
    ASSERT_TRUE(d.rcode() == 0 || d.rcode() == 3);
    ++answered;
  } while (!stop);
  writer.join();
  EXPECT_GT(answered, 0);
}

// Random and mutated messages: no crash, and every reply decodes with the
// query's ID.
TEST(AnswerTest, RandomMessages) {
  // The fixed seed gives the same messages on every run, so a failure can be repeated. Odd rounds
  // use pure noise of 0 to 79 bytes. Even rounds start from a valid query, overwrite one to four
  // bytes and cut about one in four short, which gets past the header check more often and reaches
  // the name parser and the zone lookup.
  auto r = fixture();
  std::mt19937 rng(1234);
  std::vector<Bytes> seeds = {query("b.home.cwent.internal", 1), query("6.0.80.100.in-addr.arpa", 12),
                              query("x.lab.cwent.internal", 255)};
  for (int i = 0; i < 20000; ++i) {
    Bytes m;
    if (i % 2) {
      m.resize(rng() % 80);
      for (auto& b : m) b = uint8_t(rng());
      // Clears the response flag, the top bit of the third byte. Without this about half of the
      // noise would be dropped at the first check and test nothing further.
      if (m.size() > 2) m[2] &= 0x7f;  // mostly queries
    } else {
      m = seeds[rng() % seeds.size()];
      for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) m[rng() % m.size()] = uint8_t(rng());
      if (rng() % 4 == 0) m.resize(rng() % m.size());
    }
    auto reply = r->answer(m);
    if (!reply) continue;
    // A reply implies a whole 12-byte header, which also makes reading the ID from m[0] and m[1]
    // valid.
    ASSERT_GE(m.size(), 12u);
    Decoded d = decode(*reply);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.id, uint16_t(m[0] << 8 | m[1]));
  }
}

}  // namespace
}  // namespace cwent::dns
