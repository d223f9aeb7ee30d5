/*
 * Runs status, peers and routes as whole command lines against a scripted control and compares the
 * output, the error text and the exit code. A test writes node.json, sets the answers in control_,
 * calls Run and then reads what control_ recorded, which shows the requests sent and their order.
 * Run also tells whether the command returned or ended through the exit hook, since status and
 * peers return on success while routes hands its code to the hook. Expected times are in a local
 * zone two hours ahead of UTC.
 */
#include <gtest/gtest.h>

#include "cli_test_util.h"
#include "commands.h"
#include "localapi/client_test_util.h"

namespace cwent::cli {
namespace {

using testing::CliTest;

// Carries the StatusError as payload, as listRoutes needs it to find the 404 with As. The message
// is built from the same values: 500 with body "db" reads "control returned 500 Internal Server
// Error: db".
base::Error StatusErr(int code, const std::string& status, const std::string& body) {
  node::StatusError se{code, status, body};
  return base::Error::WithPayload(se, se.Message());
}

TEST_F(CliTest, StatusWithoutTokenSendsNothing) {
  // The second argument is the stored token, left empty here.
  WriteState({}, "");
  auto r = Run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: node authentication token missing; run cwent reauth\n");
  // An empty call list shows that the token is tested before even the heartbeat goes out.
  EXPECT_TRUE(control_.calls.empty());
}

TEST_F(CliTest, StatusShowsTheControlsViewSorted) {
  WriteState({{"a", "100.64.0.2"}, {"b", "100.70.0.2"}});
  // A failed heartbeat must change neither the exit code nor the error output.
  control_.heartbeat_err = base::Error::New("down for a moment");
  model::Node me;
  me.id = "n1";
  // A raw escape byte, which has to come out as the four visible characters \x1b. The "[" is not a
  // hex digit, so it ends the escape in this literal.
  me.name = "desk\x1b[31m";
  // The fraction is dropped and the zone shifted: 09:59:30.75Z is printed as 11:59:30+02:00.
  me.last_seen_at = T("2024-05-01T09:59:30.75Z");
  control_.node = me;
  model::Membership mb, ma;
  mb.network_id = "b";
  mb.address = "100.70.0.2";
  ma.network_id = "a";
  ma.address = "100.64.0.2";
  // Given as b, a so that the expected a, b proves the sorting.
  control_.memberships = std::vector<model::Membership>{mb, ma};
  auto r = Run({"status", "--state-dir", dir_});
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Corwent Node\n"
            "Status:   ONLINE\n"
            "Node:     desk\\x1b[31m\n"
            "Node ID:  n1\n"
            "Control:  https://c.example\n"
            "Last seen: 2024-05-01T11:59:30+02:00\n"
            "Networks:\n"
            "  a  100.64.0.2\n"
            "  b  100.70.0.2\n");
  EXPECT_EQ(control_.calls, (std::vector<std::string>{"heartbeat n1 tok1", "node n1 tok1", "memberships n1 tok1"}));
  EXPECT_EQ(control_.urls, std::vector<std::string>{"https://c.example"});
}

TEST_F(CliTest, StatusFailures) {
  WriteState({});
  // Memberships is the last of the three requests, so the empty output below shows that nothing is
  // printed before all answers are in.
  control_.memberships = StatusErr(500, "500 Internal Server Error", "db");
  auto r = Run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: control returned 500 Internal Server Error: db\n");
  EXPECT_EQ(r.out, "");

  std::filesystem::remove(dir_ + "/node.json");
  r = Run({"status"});
  EXPECT_EQ(r.code, 1);
  // rfind with position 0 matches only at the start, so the message may go on after the expected
  // part.
  EXPECT_EQ(r.err.rfind("error: open " + dir_ + "/node.json: no such file or directory", 0), 0u) << r.err;
}

TEST_F(CliTest, StatusWithoutNetworks) {
  WriteState({});
  auto r = Run({"status"});
  EXPECT_EQ(r.code, 0);
  // The leading newline makes sure that the text starts a line of its own.
  EXPECT_NE(r.out.find("\nNetworks: none\n"), std::string::npos) << r.out;
}

// No state is written here, because --local must finish without reading node.json. The first run
// takes its path from the environment, the second from the flag.
TEST_F(CliTest, StatusLocalEndsThroughTheHook) {
  base::testing::SetEnv("CWENT_LOCAL_API", (dir_ + "/env.sock").c_str());
  auto r = Run({"status", "--local"});
  // Cleared straight after the run, before the checks, so the path can't reach later runs in this
  // process.
  base::testing::SetEnv("CWENT_LOCAL_API", nullptr);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.via_hook);
  EXPECT_EQ(r.out, base::Sprintf("The Corwent node service doesn't answer: local API %s/env.sock: dial unix "
                                 "%s/env.sock: no such file or directory\n",
                                 dir_, dir_));

  // Answers with one fixed status. It started at 09:00Z and the output says "up 1h0m0s", so the
  // test clock stands at 10:00Z.
  localapi::testing::TinyServer srv([](int) {
    return localapi::testing::Reply{localapi::testing::HttpReply(
        "200 OK", R"({"version":"1.6.0","os":"linux","path_mode":"auto","dataplane":"userspace",)"
                  R"("started_at":"2024-05-01T09:00:00Z","joined":false})")};
  });
  r = Run({"status", "--local", "--local-api", srv.path()});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.via_hook);
  EXPECT_EQ(r.out,
            "Corwent Node 1.6.0 (linux, userspace dataplane, path mode auto), up 1h0m0s\n"
            "Not joined to a network yet: run cwent join.\n");
}

// The parse result is dereferenced unchecked, so seen must be a valid RFC 3339 time.
model::Peer MakePeer(std::string id, std::string name, std::string address, const char* seen) {
  model::Peer p;
  p.node_id = std::move(id);
  p.name = std::move(name);
  p.address = std::move(address);
  p.last_seen_at = *base::Time::ParseRFC3339(seen);
  return p;
}

TEST_F(CliTest, PeersPicksTheNetwork) {
  // Two networks leave no single one to fall back on, so peers without an argument is a usage
  // error.
  WriteState({{"a", "100.64.0.2"}, {"b", "100.70.0.2"}});
  auto r = Run({"peers"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.via_hook);
  EXPECT_EQ(r.err, "specify network-id when the node belongs to zero or multiple networks\n");
  EXPECT_TRUE(control_.calls.empty());

  // Refused before a client is asked, as the call list shows.
  r = Run({"peers", ".."});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: invalid network ID \"..\"\n");
  EXPECT_TRUE(control_.calls.empty());

  // Any other ID is asked as it is; the client escapes it.
  r = Run({"peers", "odd net/x"});
  EXPECT_EQ(r.code, 0);
  // An assertion that stops the test, because back() on an empty vector is undefined.
  ASSERT_FALSE(control_.calls.empty());
  EXPECT_NE(control_.calls.back().find("odd net/x"), std::string::npos) << control_.calls.back();
  control_.calls.clear();

  // A network node.json does not hold is asked all the same.
  r = Run({"peers", "zzz"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No other peers in this network.\n");
  EXPECT_EQ(control_.calls.back(), "peers zzz n1 tok1");

  // With exactly one network left in node.json, the argument may be omitted.
  WriteState({{"a", "100.64.0.2"}});
  r = Run({"peers"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(control_.calls.back(), "peers a n1 tok1");
}

TEST_F(CliTest, PeersTableWithCandidates) {
  WriteState({{"home", "100.64.0.2"}});
  model::Peer nas = MakePeer("p-0001", "nas", "100.64.0.3", "2024-05-01T09:00:00Z");
  nas.nat = "eim";
  nas.endpoints_version = 4;
  // The initialiser gives the address first and the kind second; the printed line has them the
  // other way round.
  nas.candidates = {{"192.168.1.5:41641", "local"}, {"203.0.113.7:41641", "reflexive"}};
  // Has a name longer than its column and no candidates, which covers the shifted row and the
  // "none published" line.
  model::Peer lap = MakePeer("p-0002", "a-laptop-with-a-long-name-here", "100.64.0.4", "2024-05-01T08:00:00Z");
  control_.peers = std::vector<model::Peer>{nas, lap};
  auto r = Run({"peers", "--candidates"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "NODE ID                  NAME                     ADDRESS          LAST SEEN\n"
            "p-0001                   nas                      100.64.0.3       2024-05-01T11:00:00+02:00\n"
            "    nat=eim version=4\n"
            "    local      192.168.1.5:41641\n"
            "    reflexive  203.0.113.7:41641\n"
            "p-0002                   a-laptop-with-a-long-name-here 100.64.0.4       2024-05-01T10:00:00+02:00\n"
            "    candidates: none published\n");

  // The same peers are still set in control_, so only the missing flag can remove the indented
  // lines.
  r = Run({"peers"});
  EXPECT_EQ(r.out.find("\n    "), std::string::npos) << "no candidate lines without --candidates";
}

// The ID is built from prefix before prefix is moved away; keep that order.
model::Route MakeRoute(std::string network, std::string prefix, std::string status, bool nat) {
  model::Route r;
  r.id = "r-" + prefix;
  r.network_id = std::move(network);
  r.node_id = "n1";
  r.prefix = std::move(prefix);
  r.status = std::move(status);
  r.source = "cli";
  r.nat = nat;
  r.created_at = *base::Time::ParseRFC3339("2024-05-01T08:00:00Z");
  return r;
}

TEST_F(CliTest, RoutesSortedInAlignedColumns) {
  WriteState({{"home", "100.64.0.2"}});
  control_.routes = std::vector<model::Route>{
      MakeRoute("work", "192.168.0.0/24", "pending", false), MakeRoute("home", "9.0.0.0/8", "approved", true),
      MakeRoute("home", "10.0.0.0/16", "approved", false)};
  auto r = Run({"routes"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.via_hook);
  EXPECT_EQ(r.out,
            "NETWORK  PREFIX          STATUS    SOURCE  NAT\n"
            "home     10.0.0.0/16     approved  cli     no\n"
            "home     9.0.0.0/8       approved  cli     yes\n"
            "work     192.168.0.0/24  pending   cli     no\n");
}

TEST_F(CliTest, RoutesJson) {
  WriteState({{"home", "100.64.0.2"}});
  model::Route a = MakeRoute("home", "10.0.0.0/8", "approved", true);
  a.source = "a<b&c";
  control_.routes = std::vector<model::Route>{a};
  auto r = Run({"routes", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"id\": \"r-10.0.0.0/8\",\n"
            "    \"network_id\": \"home\",\n"
            "    \"node_id\": \"n1\",\n"
            "    \"prefix\": \"10.0.0.0/8\",\n"
            "    \"status\": \"approved\",\n"
            "    \"source\": \"a\\u003cb\\u0026c\",\n"
            "    \"nat\": true,\n"
            "    \"created_at\": \"2024-05-01T08:00:00Z\"\n"
            "  }\n"
            "]\n");
}

// Each case is a stored token and node ID with the control's answer. The two cases with a blank
// credential have a good, empty answer ready, so their failure can only come from the checks in
// listRoutes.
TEST_F(CliTest, RoutesFailuresAndEmpty) {
  struct Case {
    const char* name;
    std::string token;
    std::string node_id;
    base::Result<std::vector<model::Route>> routes;
    int code;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {"404", "tok1", "n1", StatusErr(404, "404 Not Found", "404 page not found"), 1,
       "error: this control has no routes (an older control, or the file store): control returned 404 Not Found: "
       "404 page not found\n",
       ""},
      {"other control error", "tok1", "n1", StatusErr(403, "403 Forbidden", "no"), 1,
       "error: control returned 403 Forbidden: no\n", ""},
      {"no token", "", "n1", std::vector<model::Route>{}, 1,
       "error: node authentication token missing; run cwent reauth\n", ""},
      {"not registered", "tok1", "", std::vector<model::Route>{}, 1, "error: node has not been registered\n", ""},
      {"empty", "tok1", "n1", std::vector<model::Route>{}, 0, "",
       "no routes through this device (cwent-node --advertise-routes offers some; an admin approves them in the "
       "panel)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node::LocalState s;
    s.NodeID = c.node_id;
    s.ControlURL = "https://c.example";
    s.NodeAuthToken = c.token;
    // Saved directly, so that the node ID can be blank as well as the token. An Error is true when
    // something went wrong, hence ASSERT_FALSE.
    ASSERT_FALSE(node::Save(dir_, s));
    control_.routes = c.routes;
    auto r = Run({"routes"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// The flag list goes to the error output with code 2, the same code as for a bad flag.
TEST_F(CliTest, RoutesHelpIsAUsageError) {
  auto r = Run({"routes", "-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.via_hook);
  EXPECT_NE(r.err.find("-json\n    \tprint JSON"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cwent::cli
