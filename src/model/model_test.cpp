/*
 * Checks the JSON form of the records in both directions. The encoding tests compare whole
 * strings, so a moved key, a changed escape or a wrongly dropped field shows up. The decoding
 * tests feed literal JSON through J into the decoders, then check fields, defaults and the
 * tolerance for null and unknown keys. The last test matches fragments of the error messages.
 */
#include "model/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace cwent::model {
namespace {

using ::testing::HasSubstr;

// The value is taken without a check, so text must be a valid RFC 3339 time; it is meant for
// literals in the tests.
base::Time T(const char* text) { return base::Time::ParseRFC3339(text).value(); }

// After a parse failure the test goes on with JSON null, which the list decoders accept as an
// empty list. The failure recorded here is then the one to look at first.
nlohmann::json J(std::string_view text) {
  auto r = base::ParseFirstJson(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nlohmann::json();
}

TEST(EncodeTest, RecordsMatchTheWireForm) {
  // Sets every field of Peer, so the expected text fixes the place of each key, including those
  // left out when empty.
  Peer full;
  full.node_id = "n1";
  full.name = "laptop <1>";
  full.address = "10.0.0.2";
  full.identity_public_key = "id";
  full.wireguard_public_key = "wg=";
  full.wireguard_endpoint = "1.2.3.4:51820";
  full.last_seen_at = T("2024-05-01T10:00:00.5Z");
  full.candidates = {{"1.2.3.4:1", "reflexive"}};
  full.nat = "eim";
  full.endpoints_version = 7;
  full.routes = {"192.168.1.0/24"};

  Route decided;
  decided.id = "r1";
  decided.nat = true;
  decided.created_at = T("2024-01-02T03:04:05Z");
  // One nanosecond past the second: the expected text has all nine fraction digits, so a time cut
  // to micro- or milliseconds would fail.
  decided.decided_at = T("2024-01-02T03:04:06.000000001Z");

  // These two differ in whether nat holds a value. The first holds false, which has to appear in
  // the text; the second holds nothing and must leave no key. Their route lists also cover the []
  // form and a filled one.
  AdvertiseRoutesRequest nat_false{"net", {}, false};
  AdvertiseRoutesRequest nat_unset{"net", {"10.1.0.0/16"}, std::nullopt};

  // got is filled while the table is built, so the encoding has already run before the loop
  // starts; the loop merely compares.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"empty peer keeps the always-written keys", EncodeJson(Peer{}),
       R"({"node_id":"","name":"","address":"","last_seen_at":"0001-01-01T00:00:00Z"})"},
      {"full peer in declaration order", EncodeJson(full),
       R"({"node_id":"n1","name":"laptop \u003c1\u003e","address":"10.0.0.2","identity_public_key":"id",)"
       R"("wireguard_public_key":"wg=","wireguard_endpoint":"1.2.3.4:51820","last_seen_at":"2024-05-01T10:00:00.5Z",)"
       R"("candidates":[{"addr":"1.2.3.4:1","kind":"reflexive"}],"nat":"eim","endpoints_version":7,)"
       R"("routes":["192.168.1.0/24"]})"},
      {"membership", EncodeJson(Membership{"n", "w", "10.0.0.1", T("2024-01-01T00:00:00Z"), "", "d.internal", ""}),
       R"({"node_id":"n","network_id":"w","address":"10.0.0.1","joined_at":"2024-01-01T00:00:00Z",)"
       R"("dns_domain":"d.internal"})"},
      {"route undecided drops decided_at, keeps nat false", EncodeJson(Route{}),
       R"({"id":"","network_id":"","node_id":"","prefix":"","status":"","source":"","nat":false,)"
       R"("created_at":"0001-01-01T00:00:00Z"})"},
      {"route decided", EncodeJson(decided),
       R"({"id":"r1","network_id":"","node_id":"","prefix":"","status":"","source":"","nat":true,)"
       R"("created_at":"2024-01-02T03:04:05Z","decided_at":"2024-01-02T03:04:06.000000001Z"})"},
      {"relay info without reflectors", EncodeJson(RelayInfo{"r:1", "udp-v1", {}, {}}),
       R"({"endpoint":"r:1","protocol":"udp-v1","updated_at":"0001-01-01T00:00:00Z"})"},
      {"publish wireguard writes both keys", EncodeJson(PublishWireGuardRequest{}),
       R"({"public_key":"","endpoint":""})"},
      {"publish endpoints: empty candidates as []", EncodeJson(PublishEndpointsRequest{}), R"({"candidates":[]})"},
      {"publish endpoints with nat", EncodeJson(PublishEndpointsRequest{{{"a:1", "local"}}, "edm"}),
       R"({"candidates":[{"addr":"a:1","kind":"local"}],"nat":"edm"})"},
      {"advertise: nat set to false is written", EncodeJson(nat_false),
       R"({"network_id":"net","routes":[],"nat":false})"},
      {"advertise: nat unset is left out", EncodeJson(nat_unset),
       R"({"network_id":"net","routes":["10.1.0.0/16"]})"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(EncodeTest, StatusReport) {
  // No peers and no switches: the first must appear as [], the second must leave no key.
  StatusReport empty{"1.6.0", "linux", {}, {}};
  auto got = EncodeJson(empty);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"version":"1.6.0","os":"linux","peers":[]})");

  StatusReport r{"v", "windows", {}, {}};
  // With peer_id alone set, the zero measurements, empty texts and zero time vanish while both
  // flags stay as false.
  PeerPathStatus bare;
  bare.peer_id = "p0";
  // Values follow the declaration order of PeerPathStatus: 12.5 and 0.25 are the direct round trip
  // and loss, 30 is the relay round trip. Swapping two fields of one type in the struct would
  // still compile but shift these values. The 30 is expected without a decimal point.
  PeerPathStatus full{"p1", "initiator", "direct", 12.5, 0.25, true, 30, false, T("2024-01-01T00:00:01Z"), "better"};
  r.peers = {bare, full};
  r.switches = {{T("2024-01-01T00:00:01Z"), "p1", "relay", "direct", ""}};
  got = EncodeJson(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            R"({"version":"v","os":"windows","peers":[{"peer_id":"p0","direct_ok":false,"relay_ok":false},)"
            R"({"peer_id":"p1","role":"initiator","selected":"direct","direct_rtt_ms":12.5,"direct_loss_pct":0.25,)"
            R"("direct_ok":true,"relay_rtt_ms":30,"relay_ok":false,"last_switch_at":"2024-01-01T00:00:01Z",)"
            R"("reason":"better"}],"switches":[{"at":"2024-01-01T00:00:01Z","peer_id":"p1","from":"relay",)"
            R"("to":"direct"}]})");

  // JSON has no form for NaN, so the whole report must fail to encode. Changing one field of a
  // report that has just encoded well shows that this value is the cause.
  r.peers[0].direct_rtt_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeJson(r).ok());
}

TEST(DecodeTest, PeersReadEveryFieldAndIgnoreUnknownKeys) {
  // The first peer carries unknown keys at two levels, in a candidate and in the peer itself. Its
  // version is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly. The
  // second has null lists and lacks most keys, to show the defaults.
  auto peers = DecodePeers(J(R"([{"node_id":"n1","name":"a","address":"10.0.0.2","identity_public_key":"i",
      "wireguard_public_key":"w","wireguard_endpoint":"roaming","last_seen_at":"2024-05-01T10:00:00.5Z",
      "candidates":[{"addr":"1.2.3.4:5","kind":"static","extra":1}],"nat":"none","endpoints_version":18446744073709551615,
      "routes":["10.9.0.0/16"],"future_key":{"x":[1,2]}}, {"node_id":"n2","candidates":null,"routes":null}])"));
  ASSERT_TRUE(peers.ok()) << peers.error().message();
  ASSERT_EQ(peers->size(), 2u);
  const Peer& p = (*peers)[0];
  EXPECT_EQ(p.node_id, "n1");
  EXPECT_EQ(p.wireguard_endpoint, "roaming");
  EXPECT_EQ(p.last_seen_at, T("2024-05-01T10:00:00.5Z"));
  // Relies on the defaulted operator== of Candidate; the unknown key "extra" must leave no trace
  // in the result.
  EXPECT_EQ(p.candidates, (std::vector<Candidate>{{"1.2.3.4:5", "static"}}));
  EXPECT_EQ(p.endpoints_version, UINT64_MAX);
  EXPECT_EQ(p.routes, std::vector<std::string>{"10.9.0.0/16"});
  EXPECT_TRUE((*peers)[1].candidates.empty());
  EXPECT_TRUE((*peers)[1].last_seen_at.IsZero());
  // Re-encoding gives the same record back.
  auto again = DecodePeer(J(EncodeJson(p)));
  ASSERT_TRUE(again.ok());
  // Peer has no operator==, so the two records are compared by their encoded text, which covers
  // all the fields.
  EXPECT_EQ(EncodeJson(*again), EncodeJson(p));
}

TEST(DecodeTest, NullListAnswersAreEmpty) {
  // This null is built directly, while the memberships below get theirs by parsing; both must
  // succeed with no elements, just as [] does.
  auto peers = DecodePeers(nlohmann::json());
  ASSERT_TRUE(peers.ok());
  EXPECT_TRUE(peers->empty());
  auto members = DecodeMemberships(J("null"));
  ASSERT_TRUE(members.ok());
  EXPECT_TRUE(members->empty());
  auto routes = DecodeRoutes(J("[]"));
  ASSERT_TRUE(routes.ok());
  EXPECT_TRUE(routes->empty());
}

TEST(DecodeTest, RecordsOfTheOtherAnswers) {
  // The time has an offset: midnight on 1 January at +02:00 is 22:00 on 31 December in UTC, so the
  // comparison below checks the instant and not the written digits.
  auto m = DecodeMemberships(J(R"([{"node_id":"n","network_id":"w","address":"10.0.0.1",
      "joined_at":"2024-01-01T00:00:00+02:00","cidr":"10.0.0.0/24","dns_domain":"d","node_name":"x"}])"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)[0].cidr, "10.0.0.0/24");
  EXPECT_EQ((*m)[0].joined_at, T("2023-12-31T22:00:00Z"));
  EXPECT_EQ((*m)[0].node_name, "x");

  // Several keys are missing, among them decided_at, which must then read as the zero time and not
  // as an error.
  auto r = DecodeRoutes(J(R"([{"id":"r","prefix":"192.168.0.0/24","status":"approved","nat":true,
      "created_at":"2024-01-01T00:00:00Z"}])"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE((*r)[0].nat);
  EXPECT_EQ((*r)[0].status, "approved");
  EXPECT_TRUE((*r)[0].decided_at.IsZero());

  // updated_at is left out on purpose: a relay answer without it still decodes.
  auto relay = DecodeRelayInfo(J(R"({"endpoint":"r:3478","protocol":"udp-v1","reflectors":["a:1","b:2"]})"));
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(relay->reflectors, (std::vector<std::string>{"a:1", "b:2"}));

  auto watch = DecodeWatchResponse(J(R"({"version":42})"));
  ASSERT_TRUE(watch.ok());
  EXPECT_EQ(watch->version, 42u);

  // "switches" is null here, and the rest of the report must still be read. 1.5 has an exact
  // binary form, so plain equality works for the double.
  auto status = DecodeStatusReport(J(R"({"version":"v","os":"linux","peers":[{"peer_id":"p","direct_ok":true,
      "direct_rtt_ms":1.5}],"switches":null})"));
  ASSERT_TRUE(status.ok()) << status.error().message();
  ASSERT_EQ(status->peers.size(), 1u);
  EXPECT_TRUE(status->peers[0].direct_ok);
  EXPECT_EQ(status->peers[0].direct_rtt_ms, 1.5);
}

// Compares the optional itself, not just its elements, because nullopt and an empty vector mean
// opposite things to a caller.
TEST(DecodeTest, TicketTargetsKeepAbsentApartFromEmpty) {
  struct Case {
    const char* json;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {R"({"ticket":"t"})", std::nullopt},
      {R"({"ticket":"t","targets":null})", std::nullopt},
      {R"({"ticket":"t","targets":[]})", std::vector<std::string>{}},
      {R"({"ticket":"t","targets":["a","b"]})", std::vector<std::string>{"a", "b"}},
  };
  for (const Case& c : cases) {
    auto r = DecodeRelayTicketResponse(J(c.json));
    // ASSERT ends the test at the first refused case, since the lines below read through r and
    // need a value.
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(r->ticket, "t");
    EXPECT_EQ(r->targets, c.want) << c.json;
  }
  auto full = DecodeRelayTicketResponse(
      J(R"({"ticket":"t","session_key":"k","expires_at":"2024-05-01T10:00:00.123456789Z"})"));
  ASSERT_TRUE(full.ok());
  // Nanosecond gives the fraction as a whole number, so .123456789 must come back as 123456789
  // with no digit rounded away.
  EXPECT_EQ(full->expires_at.Nanosecond(), 123456789);
}

// Each case must fail and name the key, or the kind of list, that was at fault.
TEST(DecodeTest, WrongTypesFailClearly) {
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  };
  // The two candidates cases differ in depth: text instead of a list fails on the list itself, a
  // number inside it fails on the element, yet both must name "candidates". The targets cases do
  // the same for the two reads in DecodeRelayTicketResponse. Cases that start from a list answer
  // show that the element's error passes through the list decoder with its key intact.
  const Case cases[] = {
      {"text as number", DecodePeers(J(R"([{"node_id":5}])")).error(), R"(cannot read key "node_id")"},
      {"list not a list", DecodePeers(J(R"({"node_id":"x"})")).error(), "expected a list of peers, got object"},
      {"candidate list as text", DecodePeer(J(R"({"candidates":"x"})")).error(), R"(cannot read key "candidates")"},
      {"candidate element as number", DecodePeer(J(R"({"candidates":[1]})")).error(),
       R"(cannot read key "candidates")"},
      {"negative version", DecodeWatchResponse(J(R"({"version":-1})")).error(), R"(cannot read key "version")"},
      {"bad time", DecodeRoutes(J(R"([{"created_at":"yesterday"}])")).error(), R"(cannot read key "created_at")"},
      {"flag as text", DecodeRoutes(J(R"([{"nat":"true"}])")).error(), R"(cannot read key "nat")"},
      {"targets as object", DecodeRelayTicketResponse(J(R"({"targets":{}})")).error(),
       R"(cannot read key "targets")"},
      {"targets element as number", DecodeRelayTicketResponse(J(R"({"targets":[1]})")).error(),
       R"(cannot read key "targets")"},
  };
  for (const Case& c : cases) {
    // Confirms that the decoder did fail before its message is read.
    ASSERT_TRUE(c.err) << c.name;
    // Matches a fragment, so the rest of the wording can change without touching this table.
    EXPECT_THAT(c.err.message(), HasSubstr(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace cwent::model
