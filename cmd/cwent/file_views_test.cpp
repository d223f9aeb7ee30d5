/*
 * Runs the endpoints, path and path-history commands on state files placed in the fixture's
 * directory and compares their output, error text and exit status with literal strings. Input is
 * either raw text, which allows damaged files, or peer states stored through pathengine::Save.
 * LoadEvents and pathRole are also called directly, where a command would hide the detail under
 * test. The expected times need the fixture to hold the clock at 10:00:00 UTC and the local zone
 * two hours ahead of it.
 */
#include <gtest/gtest.h>

#include "cli_test_util.h"
#include "commands.h"
#include "pathengine/pathengine.h"

namespace cwent::cli {
namespace {

using testing::CliTest;

// The second observation has both a mapped address and an error, and no rtt_ms, to show that the
// error wins and that the number may be missing. The newline at the end counts, since the --json
// check compares the whole text.
const char kReport[] = R"({
  "time": "2024-05-01T09:58:55.5Z",
  "port": 41641,
  "candidates": [
    {"addr": "192.168.1.5:41641", "kind": "local"},
    {"addr": "203.0.113.7:41641", "kind": "reflexive"}
  ],
  "nat": "edm",
  "reflexive": [
    {"reflector": "198.51.100.1:3478", "mapped": "203.0.113.7:41641", "rtt_ms": 12.345},
    {"reflector": "198.51.100.2:3478", "mapped": "203.0.113.7:1000", "error": "i/o timeout"}
  ]
}
)";

TEST_F(CliTest, EndpointsReport) {
  WriteFile("netcheck.json", kReport);
  auto r = Run({"endpoints", "--state-dir", dir_});
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.code, 0);
  // The half second of the input is dropped from the printed time but counts in the age. The round
  // trip of 12.345 ms is cut to one decimal, 12.3.
  EXPECT_EQ(r.out,
            "Measured:   2024-05-01T11:58:55+02:00 (1m5s ago)\n"
            "WireGuard:  udp/41641\n"
            "NAT:        hard (endpoint-dependent: expect relay unless the peer is easy)\n"
            "Candidates:\n"
            "  local      192.168.1.5:41641\n"
            "  reflexive  203.0.113.7:41641\n"
            "Reflectors:\n"
            "  198.51.100.1:3478      sees us as 203.0.113.7:41641      12.3 ms\n"
            "  198.51.100.2:3478      error: i/o timeout\n");

  // Runs without --state-dir, so it also checks that the default directory is used. The output
  // must equal the file byte for byte, spacing included.
  r = Run({"endpoints", "--json"});
  EXPECT_EQ(r.out, kReport);
}

TEST_F(CliTest, EndpointsNatLabelsAndEmptyLists) {
  struct Case {
    // Each non-empty text brings its own trailing comma, so the JSON built below stays valid when
    // the member is left out.
    const char* nat_json;  // the "nat" member, or empty for none
    const char* line;
  };
  // The last two cases differ: no "nat" member reads as not measured, while a value natLabel does
  // not know leaves the label blank.
  const Case cases[] = {
      {R"("nat":"none",)", "NAT:        none (public address)\n"},
      {R"("nat":"eim",)", "NAT:        easy (endpoint-independent: direct paths can be punched)\n"},
      {R"("nat":"unknown",)", "NAT:        unknown (fewer than two reflectors answered)\n"},
      {"", "NAT:        not measured\n"},
      {R"("nat":"weird",)", "NAT:        \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Neither list is in the report, so both sections must fall back to their "(none" lines.
    WriteFile("netcheck.json", std::string(R"({"time":"2024-05-01T10:00:00Z",)") + c.nat_json + R"("port":1})");
    auto r = Run({"endpoints"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("Measured:   2024-05-01T12:00:00+02:00 (0s ago)\nWireGuard:  udp/1\n") + c.line +
                         "Candidates:\n  (none)\nReflectors:\n"
                         "  (none configured: the relay is not registered with control)\n");
  }
}

TEST_F(CliTest, EndpointsMissingAndBroken) {
  auto r = Run({"endpoints"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No endpoint report yet. Candidates are gathered by cwent-node --dataplane userspace (v0.7).\n");

  // There is no time member either, but a missing key is accepted. Decoding therefore gets as far
  // as the port and fails on its type.
  WriteFile("netcheck.json", "{\"port\": \"x\"}");
  r = Run({"endpoints"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: json: cannot read key \"port\": expected integer, got text\n");
}

// Gives a peer with a usable direct path and no relay, which each test then bends to its case.
// Role, Candidate and LastSwitchAt are not set, so they show how empty values are printed.
pathengine::PeerState MakePeer(std::string id, std::string name, std::string address) {
  pathengine::PeerState p;
  p.PeerID = std::move(id);
  p.Name = std::move(name);
  p.Address = std::move(address);
  p.Selected = "direct";
  p.Best = "direct";
  // In order: available, RTT, jitter, loss, score, samples and error text.
  p.Direct = {true, 12.34, 1.5, 0, 13.2, 4, ""};
  p.Relay = pathengine::UnavailableMetrics("relay not registered");
  p.Reason = "direct is healthy";
  p.UpdatedAt = *base::Time::ParseRFC3339("2024-05-01T09:59:00Z");
  return p;
}

class PathTest : public CliTest {
 protected:
  // The map is keyed by peer id, so of two peers with the same id only the later one is saved.
  // Save returns an error that tests true when set, hence ASSERT_FALSE.
  void SavePeers(const std::vector<pathengine::PeerState>& peers) {
    std::map<std::string, pathengine::PeerState> m;
    for (const auto& p : peers) m[p.PeerID] = p;
    ASSERT_FALSE(pathengine::Save(dir_, m));
  }
};

// By id "ab12" comes before "zz99", but by name "laptop" comes before "nas". The expected order
// can therefore only come from the sort by name.
TEST_F(PathTest, TextViewSortedByName) {
  pathengine::PeerState b = MakePeer("ab12", "nas", "100.64.0.3");
  b.Candidate = "relay";
  b.CandidateWins = 2;
  pathengine::PeerState a = MakePeer("zz99", "laptop", "100.64.0.4");
  // This peer covers the optional parts: an empty best stays as a bare label, an unavailable path
  // without error text has no Error line, and a zero update time drops the Measured line.
  a.Selected = "relay";
  a.Best = "";
  a.Direct = pathengine::UnavailableMetrics("");
  a.Relay = {true, 40, 0, 0, 40, 4, ""};
  a.UpdatedAt = base::Time();
  SavePeers({b, a});
  auto r = Run({"path"});
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.out,
            "Peer: laptop\n"
            "Node ID: zz99\n"
            "Address: 100.64.0.4\n"
            "Selected: RELAY\n"
            "Best measured: \n"
            "\n"
            "DIRECT\n"
            "  Available: no\n"
            "RELAY\n"
            "  RTT:       40.0 ms\n"
            "  Jitter:    0.0 ms\n"
            "  Loss:      0.0%\n"
            "  Score:     40.0\n"
            "Decision: direct is healthy\n"
            "\n"
            "Peer: nas\n"
            "Node ID: ab12\n"
            "Address: 100.64.0.3\n"
            "Selected: DIRECT\n"
            "Best measured: DIRECT\n"
            "\n"
            "DIRECT\n"
            "  RTT:       12.3 ms\n"
            "  Jitter:    1.5 ms\n"
            "  Loss:      0.0%\n"
            "  Score:     13.2\n"
            "RELAY\n"
            "  Available: no\n"
            "  Error:     relay not registered\n"
            "Decision: direct is healthy\n"
            "Candidate: RELAY (2 consecutive wins)\n"
            "Measured: 2024-05-01T11:59:00+02:00\n");
}

// Ids and names are chosen to overlap: "ab" is the start of the ids AB12 and ab99 and also the
// full name of a third peer, "Ab".
TEST_F(PathTest, Filters) {
  SavePeers({MakePeer("AB12", "nas", "100.64.0.3"), MakePeer("ab99", "other", "100.64.0.5"),
             MakePeer("cd00", "Ab", "100.64.0.6"), MakePeer("ef00", "tv", "100.64.0.7")});
  struct Case {
    const char* filter;
    std::vector<std::string> peers;  // names in output order
  };
  // "ab" finds all three overlapping peers, with "Ab" first because capitals sort before small
  // letters. "ab1" leaves only AB12, and "  TV " needs both trimming and case folding to match.
  const Case cases[] = {
      {"ab", {"Ab", "nas", "other"}},
      {"  TV ", {"tv"}},
      {"100.64.0.5", {"other"}},
      {"ab1", {"nas"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = Run({"path", c.filter});
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> names;
    // Collects the names by finding each "Peer: " label, which is 6 characters long. The name runs
    // from at + 6 to the end of the line, and the step of 6 moves the next search past this label.
    for (size_t at = 0; (at = r.out.find("Peer: ", at)) != std::string::npos; at += 6) {
      names.push_back(r.out.substr(at + 6, r.out.find('\n', at) - at - 6));
    }
    EXPECT_EQ(names, c.peers);
  }
  // Peers exist here, so an unmatched filter is a real error with status 1, unlike in NoTelemetry.
  auto r = Run({"path", "nobody"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.via_hook);
  EXPECT_EQ(r.err, "error: peer \"nobody\" not found in path telemetry\n");
}

TEST_F(PathTest, JsonWithShownRole) {
  pathengine::PeerState p = MakePeer("ab12", "nas", "100.64.0.3");
  // The role is not stored, so the "follower" in the output must come from this reason, whose
  // capital R also tests the case folding.
  p.Reason = "Roaming follower; remote peer controls path";
  // An unavailable path keeps its figures in JSON, though the text view hides them, and 1e9 must
  // be written out as 1000000000.
  p.Relay = {false, 0, 0, 100, 1e9, 0, ""};
  SavePeers({p});
  auto r = Run({"path", "--json"});
  EXPECT_EQ(r.code, 0);
  // Candidate, the two endpoints and the metrics error are empty and so must be absent, while the
  // zero switch time is written as year 1. Times stay in UTC here, unlike in the text view.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"peer_id\": \"ab12\",\n"
            "      \"name\": \"nas\",\n"
            "      \"address\": \"100.64.0.3\",\n"
            "      \"selected\": \"direct\",\n"
            "      \"best\": \"direct\",\n"
            "      \"candidate_wins\": 0,\n"
            "      \"direct\": {\n"
            "        \"available\": true,\n"
            "        \"rtt_ms\": 12.34,\n"
            "        \"jitter_ms\": 1.5,\n"
            "        \"loss_pct\": 0,\n"
            "        \"score\": 13.2,\n"
            "        \"samples\": 4\n"
            "      },\n"
            "      \"relay\": {\n"
            "        \"available\": false,\n"
            "        \"rtt_ms\": 0,\n"
            "        \"jitter_ms\": 0,\n"
            "        \"loss_pct\": 100,\n"
            "        \"score\": 1000000000,\n"
            "        \"samples\": 0\n"
            "      },\n"
            "      \"reason\": \"Roaming follower; remote peer controls path\",\n"
            "      \"last_switch_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"updated_at\": \"2024-05-01T09:59:00Z\",\n"
            "      \"role\": \"follower\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(PathRole, FromRoleOrReason) {
  struct Case {
    const char* role;
    const char* reason;
    const char* want;
  };
  // A valid stored role beats the reason, as the first case shows. "Leader" and "Authority" are
  // not accepted as roles, so there the reason decides, and an empty one gives "unknown".
  const Case cases[] = {
      {"authority", "roaming follower", "authority"},
      {"follower", "", "follower"},
      {"", "roaming follower; remote peer controls path", "follower"},
      {"Leader", "ROAMING FOLLOWER", "follower"},
      {"", "direct is healthy", "unknown"},
      {"Authority", "", "unknown"},
  };
  for (const Case& c : cases) {
    pathengine::PeerState p;
    p.Role = c.role;
    p.Reason = c.reason;
    EXPECT_EQ(pathRole(p), c.want) << c.role << " / " << c.reason;
  }
}

// Without a state file a filter must not fail, and JSON must still be a full document with an
// empty list.
TEST_F(PathTest, NoTelemetry) {
  auto r = Run({"path", "somebody"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No path telemetry yet. Run cwent-node with --path-mode auto.\n");
  r = Run({"path", "--json"});
  EXPECT_EQ(r.out, "{\n  \"schema_version\": 1,\n  \"peers\": []\n}\n");

  // A file that exists but has the wrong shape is an error, not an empty state. Only the prefix is
  // checked, as the rest of the message is not built by this command.
  WriteFile("path-state.json", "{\"peers\": 5}");
  r = Run({"path"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
}

// Covers a single-dash flag, a second filter and an unknown flag after a valid one. Both commands
// share the parser but print their own usage line, so the expected text takes the name from
// args[0].
TEST_F(PathTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"path", "-json"}, {"path", "a", "b"}, {"path", "--json", "-x"},
      {"path-history", "-json"}, {"path-history", "a", "--json", "b"}};
  for (const auto& args : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.via_hook);
    EXPECT_EQ(r.err, "usage: cwent " + args[0] + " [peer] [--json]\n");
  }
}

// Six lines, each with its own trait: a plain event, a blank CRLF line, an event with an unknown
// key, a trailing space and CRLF, a null, another plain event, and a record cut off with no line
// end. Only the last counts as damaged.
const char kEvents[] =
    R"({"timestamp":"2024-05-01T08:00:00Z","peer_id":"AB12","name":"nas","role":"authority","from":"relay","to":"direct","reason":"direct is faster"})"
    "\n"
    "\r\n"
    R"({"timestamp":"2024-05-01T09:00:00Z","peer_id":"cd34","name":"tv","from":"direct","to":"relay","reason":"loss","x":1} )"
    "\r\n"
    "null\n"
    R"({"timestamp":"2024-05-01T09:30:00Z","peer_id":"ab99","name":"Nas2","from":"direct","to":"relay","reason":"r"})"
    "\n"
    R"({"timestamp":"2024-05-01T09:40:00Z","peer_id":"ab)";

TEST_F(CliTest, LoadEventsSkipsDamagedLines) {
  auto none = LoadEvents(dir_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->skipped, 0);

  // The leading newline ends the cut record, so that the two lines added here stand on their own.
  // That makes three damaged lines beside four readable ones.
  WriteFile("path-events.jsonl", std::string(kEvents) + "\n{} {}\n{\"timestamp\": 5}\n");
  auto loaded = LoadEvents(dir_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded->events.size(), 4u);
  EXPECT_EQ(loaded->skipped, 3);  // the cut line, two values on one line, a wrong type
  EXPECT_EQ(loaded->events[1].Name, "tv");
  EXPECT_EQ(loaded->events[2].PeerID, "");  // the null line
}

TEST_F(CliTest, PathHistoryViews) {
  WriteFile("path-events.jsonl", kEvents);
  auto r = Run({"path-history"});
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.err, "warning: skipped 1 malformed path history record(s)\n");
  // The null line becomes an event with default fields: the zero time shown in the local zone,
  // blank columns, and an arrow with nothing on either side.
  EXPECT_EQ(r.out,
            "TIMESTAMP                 PEER                     ROLE       TRANSITION         REASON\n"
            "2024-05-01T10:00:00+02:00 nas                      AUTHORITY  RELAY -> DIRECT    direct is faster\n"
            "2024-05-01T11:00:00+02:00 tv                                  DIRECT -> RELAY    loss\n"
            "0001-01-01T02:00:00+02:00                                      ->                \n"
            "2024-05-01T11:30:00+02:00 Nas2                                DIRECT -> RELAY    r\n");

  // The prefix picks AB12 and ab99 but not the null event, whose id is empty. The damaged line is
  // reported inside the document, so the error stream must stay empty.
  r = Run({"path-history", "ab", "--json"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"timestamp\": \"2024-05-01T08:00:00Z\",\n"
            "      \"peer_id\": \"AB12\",\n"
            "      \"name\": \"nas\",\n"
            "      \"role\": \"authority\",\n"
            "      \"from\": \"relay\",\n"
            "      \"to\": \"direct\",\n"
            "      \"reason\": \"direct is faster\"\n"
            "    },\n"
            "    {\n"
            "      \"timestamp\": \"2024-05-01T09:30:00Z\",\n"
            "      \"peer_id\": \"ab99\",\n"
            "      \"name\": \"Nas2\",\n"
            "      \"from\": \"direct\",\n"
            "      \"to\": \"relay\",\n"
            "      \"reason\": \"r\"\n"
            "    }\n"
            "  ],\n"
            "  \"skipped_records\": 1\n"
            "}\n");

  // Names must match in full, so "nas" is left out. Its row is the only one with a role, which is
  // why the absence of AUTHORITY proves it.
  r = Run({"path-history", " NAS2 "});
  EXPECT_NE(r.out.find("Nas2"), std::string::npos);
  EXPECT_EQ(r.out.find("AUTHORITY"), std::string::npos);

  // The file does hold events here, but none match, and that is still a success.
  r = Run({"path-history", "nobody"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No path history yet.\n");
}

// A missing file is not a damaged one: the skipped count is 0 and no warning appears.
TEST_F(CliTest, PathHistoryWithoutFile) {
  auto r = Run({"path-history", "--json"});
  EXPECT_EQ(r.out, "{\n  \"schema_version\": 1,\n  \"events\": [],\n  \"skipped_records\": 0\n}\n");
  r = Run({"path-history"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "No path history yet.\n");
}

}  // namespace
}  // namespace cwent::cli
