/*
 * Checks the status report at three levels: the small formatters for ages and peer paths, the
 * whole text report built from an in-memory status, and the full command against a tiny local
 * server. The report tests start from the same joined node, change a few fields and print it at a
 * fixed time, so the expected ages are exact. The command tests feed raw JSON through the client,
 * and so cover decoding and exit codes as well.
 */
#include "localapi/printer.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "localapi/client_test_util.h"
#include "base/testing_for_test.h"

namespace cwent::localapi {
namespace {

using testing::HttpReply;
using testing::Reply;
using testing::TinyServer;

// Dereferences the parse result without checking it, so `text` must be valid RFC 3339.
base::Time T(const char* text) { return *base::Time::ParseRFC3339(text); }

// Leaves the name and address empty; tests that print a whole peer row set them afterwards.
PeerInfo Peer(std::string selected, PathMetrics direct, PathMetrics relay, std::string role = "") {
  PeerInfo p;
  p.Selected = std::move(selected);
  p.Direct = direct;
  p.Relay = relay;
  p.Role = std::move(role);
  return p;
}
// A path that doesn't answer: its first field, `OK`, is false, so its round-trip time is never
// printed.
const PathMetrics kDown{false, 0, 100};

TEST(RoundAge, RoundsBySizeAndDropsLeadingZeroUnits) {
  struct Case {
    double seconds;
    const char* want;
  };
  // The cases sit around the rounding edges. 59.6 s rounds to 60 and carries into "1m0s"; 3629 s
  // is just under 60.5 minutes and falls to "1h0m0s", while 3630 s is exactly 60.5 and rises to
  // "1h1m0s". 93600 s shows that hours keep counting past a day.
  const Case cases[] = {
      {0, "0s"},        {-5, "0s"},          {42.4, "42s"},      {59.6, "1m0s"},      {303, "5m3s"},
      {3599.4, "59m59s"}, {3629, "1h0m0s"}, {3630, "1h1m0s"},   {3900, "1h5m0s"},   {93600, "26h0m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundAge(base::Duration::FromSecondsF(c.seconds)), c.want) << c.seconds;
  }
}

TEST(PeerPath, PicksTheAnsweringSelectedPath) {
  struct Case {
    const char* name;
    PeerInfo peer;
    const char* want;
  };
  // The two "not answering" cases for direct and relay give the other path a good measurement,
  // which proves there is no silent fallback to it. "nothing selected" likewise has a working
  // direct path and still expects "no path". 40.6 ms checks that times are rounded rather than
  // cut.
  const Case cases[] = {
      {"direct", Peer("direct", {true, 12.3, 0}, kDown), "direct 12 ms"},
      {"direct not answering", Peer("direct", {false, 12.3, 0}, {true, 40, 0}), "direct (not answering)"},
      {"relay", Peer("relay", kDown, {true, 40.6, 0}), "relay 41 ms"},
      {"relay not answering", Peer("relay", {true, 3, 0}, kDown), "relay (not answering)"},
      {"other selection", Peer("lan", kDown, kDown), "lan (not answering)"},
      {"nothing selected", Peer("", {true, 3, 0}, kDown), "no path"},
      {"role", Peer("direct", {true, 2, 0}, kDown, "follower"), "direct 2 ms  [this node: follower]"},
      {"role without a path", Peer("", kDown, kDown, "authority"), "no path  [this node: authority]"},
  };
  for (const Case& c : cases) EXPECT_EQ(peerPath(c.peer), c.want) << c.name;
}

// The baseline node, healthy and without peers. Its times are tied to the clock in `Print`:
// started one hour earlier and last reconciled 42 seconds earlier, hence "up 1h0m0s" and "42s
// ago". Changing either side breaks the expected texts.
Status Joined() {
  Status s;
  s.Version = "1.6.0";
  s.OS = "linux";
  s.PathMode = "auto";
  s.Dataplane = "kernel";
  s.StartedAt = T("2024-05-01T09:00:00Z");
  s.Joined = true;
  s.Node = NodeInfo{"n1", "desk", "https://c.example"};
  s.Networks = {{"home", "100.64.0.2"}, {"work", "100.70.0.9"}};
  s.Reconcile.LastAt = T("2024-05-01T09:59:18Z");
  s.Reconcile.LastOKAt = T("2024-05-01T09:59:18Z");
  return s;
}

std::string Print(const Status& s) {
  std::ostringstream out;
  writeLocalStatus(out, T("2024-05-01T10:00:00Z"), s);
  return out.str();
}

// The second name has 29 characters, more than the 24-wide column, so its address follows after a
// single space instead of being aligned. The first row shows normal padding.
TEST(WriteLocalStatus, JoinedNodeWithPeers) {
  Status s = Joined();
  s.Peers = {Peer("direct", {true, 12.3, 0}, kDown), Peer("relay", kDown, {true, 48, 0}, "follower")};
  s.Peers[0].Name = "nas";
  s.Peers[0].Address = "100.64.0.3";
  s.Peers[1].Name = "a-very-long-peer-name-over-24";
  s.Peers[1].Address = "100.64.0.4";
  EXPECT_EQ(Print(s),
            "Corwent Node 1.6.0 (linux, kernel dataplane, path mode auto), up 1h0m0s\n"
            "Node:     desk (n1)\n"
            "Control:  https://c.example\n"
            "Network:  home  100.64.0.2\n"
            "Network:  work  100.70.0.9\n"
            "Sync:     ok, 42s ago\n"
            "Peers:\n"
            "  nas                      100.64.0.3      direct 12 ms\n"
            "  a-very-long-peer-name-over-24 100.64.0.4      relay 48 ms  [this node: follower]\n");
}

TEST(WriteLocalStatus, SyncAndPeerLines) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything; each one edits
    // a fresh copy of the baseline.
    void (*edit)(Status&);
    const char* tail;  // the lines after the network lines
  };
  const Case cases[] = {
      {"fresh node", [](Status& s) { s.Reconcile = {}; },
       "Sync:     starting (no reconcile yet)\nPeers:    none\n"},
      {"failing, never succeeded",
       [](Status& s) {
         s.Reconcile.LastOKAt = {};
         s.Reconcile.LastError = "control returned 500 Internal Server Error: x";
       },
       "Sync:     FAILING, last success never: control returned 500 Internal Server Error: x\nPeers:    none\n"},
      {"failing after a success",
       [](Status& s) {
         // The last attempt is one second old but the last success is five minutes old; expecting
         // "5m0s" proves that the failing line measures from the success.
         s.Reconcile.LastAt = T("2024-05-01T09:59:59Z");
         s.Reconcile.LastOKAt = T("2024-05-01T09:55:00Z");
         s.Reconcile.LastError = "boom";
       },
       "Sync:     FAILING, last success 5m0s ago: boom\nPeers:    none\n"},
      {"other path mode", [](Status& s) { s.PathMode = "direct"; },
       "Sync:     ok, 42s ago\nPeers:    paths are measured in path mode auto only (this node: direct)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = Joined();
    c.edit(s);
    std::string out = Print(s);
    // The last network line of the baseline marks where the compared tail begins, so an edit must
    // leave the networks alone.
    std::string head_end = "Network:  work  100.70.0.9\n";
    size_t at = out.find(head_end);
    ASSERT_NE(at, std::string::npos) << out;
    // Compares everything up to the end of the output, so an extra line after the peers fails too.
    EXPECT_EQ(out.substr(at + head_end.size()), c.tail);
  }
}

// Puts an escape sequence, a newline and a carriage return into fields from outside, and expects
// each as visible text. A raw newline in the error would otherwise start a forged line in the
// report.
TEST(WriteLocalStatus, EscapesOutsideText) {
  Status s = Joined();
  s.Node->Name = "desk\x1b]0;x\a";
  s.Reconcile.LastError = "bad\nline";
  s.Peers = {Peer("direct", {true, 1, 0}, kDown)};
  s.Peers[0].Name = "nas\r";
  std::string out = Print(s);
  EXPECT_NE(out.find("Node:     desk\\x1b]0;x\\a (n1)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": bad\\nline\n"), std::string::npos) << out;
  // The escaped name takes five columns instead of four, and the padding that follows is counted
  // from that longer form.
  EXPECT_NE(out.find("  nas\\r                    "), std::string::npos) << out;
}

TEST(WriteLocalStatus, NotJoined) {
  const char* want =
      "Corwent Node 1.6.0 (linux, kernel dataplane, path mode auto), up 0s\n"
      "Not joined to a network yet: run cwent join.\n";
  Status s = Joined();
  s.StartedAt = T("2024-05-01T11:00:00Z");  // in the future
  s.Joined = false;
  EXPECT_EQ(Print(s), want);
  // The flag alone isn't enough: a node marked as joined but without node details must give the
  // same two lines.
  s.Joined = true;
  s.Node.reset();
  EXPECT_EQ(Print(s), want);
}

class LocalStatusTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture and pins the time zone, so results can't vary with the
  // machine's own setting.
  void SetUp() override { base::testing::SetEnv("TZ", "UTC"); }
};

TEST_F(LocalStatusTest, PrintsTheTextReport) {
  // Answers with the same document whatever number it is passed.
  TinyServer srv([](int) {
    return Reply{HttpReply("200 OK", R"({"version":"1.6.0","os":"linux","path_mode":"auto","dataplane":"kernel",)"
                                     R"("started_at":"2024-05-01T09:59:00Z","joined":false,"networks":[],)"
                                     R"("reconcile":{"count":0},"peers":[]})")};
  });
  std::ostringstream out;
  // The node started at 09:59 and the given time is 10:00, so the report says "up 1m0s" whenever
  // the test runs.
  EXPECT_EQ(localStatus(out, srv.path(), false, T("2024-05-01T10:00:00Z")), 0);
  EXPECT_EQ(out.str(),
            "Corwent Node 1.6.0 (linux, kernel dataplane, path mode auto), up 1m0s\n"
            "Not joined to a network yet: run cwent join.\n");
}

TEST_F(LocalStatusTest, JsonIsTheDocumentReindented) {
  TinyServer srv([](int) {
    return Reply{HttpReply("200 OK", R"({"version":"1.6.0","os":"linux","path_mode":"auto","dataplane":"kernel",)"
                                     R"("started_at":"2024-05-01T09:59:00Z","generated_at":"2024-05-01T10:00:00.25Z",)"
                                     R"("joined":false,"networks":[],"reconcile":{"count":3,"last_error":"a<b"},)"
                                     R"("peers":[]})")};
  });
  std::ostringstream out;
  EXPECT_EQ(localStatus(out, srv.path(), true, T("2024-05-01T10:00:00Z")), 0);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"version\": \"1.6.0\",\n"
            "  \"os\": \"linux\",\n"
            "  \"path_mode\": \"auto\",\n"
            "  \"dataplane\": \"kernel\",\n"
            "  \"started_at\": \"2024-05-01T09:59:00Z\",\n"
            "  \"generated_at\": \"2024-05-01T10:00:00.25Z\",\n"
            "  \"joined\": false,\n"
            "  \"networks\": [],\n"
            "  \"reconcile\": {\n"
            "    \"count\": 3,\n"
            "    \"last_error\": \"a\\u003cb\"\n"
            "  },\n"
            "  \"peers\": []\n"
            "}\n");
}

TEST_F(LocalStatusTest, NoNodeGivesOne) {
  std::ostringstream out;
  // The zero time is fine here because the request fails before any age is worked out. The message
  // goes to the same stream as a report would, so only the return value of 1 tells a caller that
  // it failed.
  EXPECT_EQ(localStatus(out, "/tmp/cwent-no-such-dir/node.sock", false, base::Time()), 1);
  EXPECT_EQ(out.str(),
            "The Corwent node service doesn't answer: local API /tmp/cwent-no-such-dir/node.sock: dial unix "
            "/tmp/cwent-no-such-dir/node.sock: no such file or directory\n");
}

}  // namespace
}  // namespace cwent::localapi
