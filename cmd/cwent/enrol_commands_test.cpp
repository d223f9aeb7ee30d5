/*
 * Runs join, leave and reauth against a scripted control and checks three things after each run:
 * the output with its exit code, the requests sent, and what node.json then holds. The
 * registrations and join answers are queued in control_ before Run, and sleeps_ records the waits
 * instead of spending them. A recurring point is what a failure leaves behind: a refused command
 * must not send or save anything, and a pending join must save the registration alone. takePause
 * is tested directly, without the fixture.
 */
#include <gtest/gtest.h>

#include "cli_test_util.h"
#include "commands.h"
#include "joinflow/joinflow.h"

namespace cwent::cli {
namespace {

using testing::CliTest;

// The network in the answer is "home" whichever one was asked for. The commands save under the ID
// typed by the user, so this makes no difference. An empty status is a plain success.
model::JoinNetworkResponse Answer(std::string address, std::string status = "") {
  return model::JoinNetworkResponse{"home", std::move(address), std::move(status)};
}

// Sets only the two fields that the commands copy into node.json.
node::Registration Reg(std::string id, std::string token) {
  node::Registration r;
  r.node.id = std::move(id);
  r.node_token = std::move(token);
  return r;
}

// The StatusError travels as payload, so the join flow can tell a 401 from other failures by its
// code.
base::Error StatusErr(int code, const std::string& status, const std::string& body) {
  node::StatusError se{code, status, body};
  return base::Error::WithPayload(se, se.Message());
}

const char kUsage[] = "join requires <network-id>, --control, --token, and --enroll-token\n";

TEST_F(CliTest, JoinUsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A plain token doesn't stand in for the enrolment token, so the second case lacks one. The
  // third has a join key but no control. The later cases pass the flag check and fail on the
  // network ID or on the address.
  const Case cases[] = {
      {{"join"}, kUsage},
      {{"join", "home", "--control", "https://c.example", "--token", "plain-token"}, kUsage},
      {{"join", "home", "--token", "cwj_key"}, kUsage},
      {{"join", "..", "--control", "https://c.example", "--token", "cwj_key"}, "error: invalid network ID \"..\"\n"},
      {{"join", "a\tb", "--control", "https://c.example", "--token", "cwj_key"},
       "error: invalid network ID \"a\\tb\"\n"},
      {{"join", "home", "--control", "ftp://c.example", "--token", "cwj_key"},
       "error: the control address \"ftp://c.example\" is not an http(s) URL\n"},
      {{"join", "home", "--control", "http://c.example", "--token", "cwj_key"},
       "error: " + node::kErrPlainHTTP.message() + "\n(add --insecure-http to use it anyway)\n"},
  };
  for (const Case& c : cases) {
    // The first case has no second argument, hence the size check.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "");
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.via_hook);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(control_.calls.empty());
  }
  // None of the refusals got as far as creating the state.
  EXPECT_FALSE(base::Exists(dir_ + "/node.json"));

  auto r = Run({"join", "home", "--bogus"});
  EXPECT_EQ(r.code, 2);
  // Searched for rather than compared, because the list of flags follows it.
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus\nUsage of join:"), std::string::npos) << r.err;
  r = Run({"join", "home", "-h"});
  EXPECT_EQ(r.code, 2);
}

TEST_F(CliTest, JoinWithAJoinKeyRegistersAndSaves) {
  control_.registrations = {Reg("n7", "tok7")};
  control_.joins = {Answer("100.64.0.9")};
  auto r = Run({"join", "home", "--control", "https://c.example/", "--token", "cwj_key1", "--state-dir", dir_});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.via_hook);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Joined Corwent Network home\nNode:    host1 (n7)\nAddress: 100.64.0.9\n");
  // The key is used twice, to register and to join. The join already carries n7 and tok7, which
  // shows that the new registration is in effect before it is saved.
  EXPECT_EQ(control_.calls, (std::vector<std::string>{"register-proven host1 cwj_key1", "join home n7 cwj_key1 tok7"}));
  node::LocalState s = ReadState();
  EXPECT_EQ(s.NodeID, "n7");
  EXPECT_EQ(s.NodeAuthToken, "tok7");
  EXPECT_EQ(s.Name, "host1");
  EXPECT_EQ(s.Networks, (std::map<std::string, std::string>{{"home", "100.64.0.9"}}));
  // The key pair comes from creating the state, since the scripted registration has none.
  EXPECT_FALSE(s.IdentityPrivateKey.empty());
}

// Network IDs are the control's to choose: one with a blank and a slash is
// joined, saved and left under the ID as typed.
TEST_F(CliTest, JoinAndLeaveAnOddNetworkID) {
  // The node ID is odd as well, to show that both IDs reach the client unchanged.
  control_.registrations = {Reg("odd id/1", "tok7")};
  control_.joins = {Answer("100.64.0.9")};
  auto r = Run({"join", "odd net/x", "--control", "https://c.example", "--token", "cwj_key1", "--state-dir", dir_});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Joined Corwent Network odd net/x\nNode:    host1 (odd id/1)\nAddress: 100.64.0.9\n");
  EXPECT_EQ(control_.calls,
            (std::vector<std::string>{"register-proven host1 cwj_key1", "join odd net/x odd id/1 cwj_key1 tok7"}));
  node::LocalState s = ReadState();
  EXPECT_EQ(s.NodeID, "odd id/1");
  // Stored under the typed ID although the scripted answer says "home".
  EXPECT_EQ(s.Networks, (std::map<std::string, std::string>{{"odd net/x", "100.64.0.9"}}));

  control_.calls.clear();
  r = Run({"leave", "odd net/x", "--state-dir", dir_});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(control_.calls, std::vector<std::string>{"leave odd net/x odd id/1 tok7"});
  EXPECT_TRUE(ReadState().Networks.empty());
}

TEST_F(CliTest, JoinReplacesAnExistingNetworkAndKeepsTheRegistration) {
  WriteState({{"home", "100.64.0.2"}, {"work", "100.70.0.2"}});
  // No registration is queued: the device already has n1 and tok1 and must use them.
  control_.joins = {Answer("100.64.0.5")};
  auto r = Run({"join", "home", "--control", "https://c.example", "--token", "t", "--enroll-token", "e", "--name",
                "--pause", "laptop"},
               "\n");
  // --pause was taken out, so --name takes the next argument.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Joined Corwent Network home\nNode:    laptop (n1)\nAddress: 100.64.0.5\n"
            "\nDone. The Corwent service connects this device by itself; the tray icon shows it.\n"
            "Press Enter to close this window.");
  // A single join and no registration, even though an enrolment token was given.
  EXPECT_EQ(control_.calls, std::vector<std::string>{"join home n1 t tok1"});
  node::LocalState s = ReadState();
  // Only the address of home changes; work stays.
  EXPECT_EQ(s.Networks, (std::map<std::string, std::string>{{"home", "100.64.0.5"}, {"work", "100.70.0.2"}}));
  EXPECT_EQ(s.Name, "laptop");
}

TEST_F(CliTest, JoinStillWaitingSavesTheRegistrationOnly) {
  struct Case {
    const char* wait;
    int attempts;
    bool waiting_line;
  };
  // Polls are 5 seconds apart. With 0 there is one attempt, no sleep and no waiting line. With 7s
  // the attempts fall at 0, 5 and 10 seconds: the last sleep is not cut short, so 7s and 10s both
  // make three.
  const Case cases[] = {{"0", 1, false}, {"7s", 3, true}, {"10s", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    std::filesystem::remove(dir_ + "/node.json");
    // Clears the calls and answers of the previous round, so the counts below start at zero.
    control_ = {};
    sleeps_.clear();
    control_.registrations = {Reg("n7", "tok7")};
    // One queued answer serves all attempts of a round.
    control_.joins = {Answer("", "pending")};
    auto r = Run({"join", "home", "--control", "https://c.example", "--token", "cwj_k", "--wait", c.wait});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.via_hook);
    std::string want = c.waiting_line ? "Waiting for approval in the Corwent panel: device host1 (n7)\n" : "";
    want += "Device host1 (n7) is waiting for approval; run the same join again after it is approved.\n";
    EXPECT_EQ(r.out, want);
    // One registration, then one join per attempt.
    EXPECT_EQ(control_.calls.size(), 1u + c.attempts);
    // There is a sleep between attempts but none after the last.
    EXPECT_EQ(sleeps_, std::vector<base::Duration>(c.attempts - 1, base::Duration::Seconds(5)));
    node::LocalState s = ReadState();
    EXPECT_EQ(s.NodeID, "n7");
    EXPECT_EQ(s.NodeAuthToken, "tok7");
    // No network is saved while approval is pending, but the ID and token are, so that the join
    // can be run again.
    EXPECT_TRUE(s.Networks.empty());
  }
}

TEST_F(CliTest, JoinUnauthorizedRegistersAgain) {
  WriteState({});
  control_.registrations = {Reg("n8", "tok8")};
  // The stored token is refused first; the second answer is for the retry after registering.
  control_.joins = {StatusErr(401, "401 Unauthorized", "bad token"), Answer("100.64.0.9")};
  auto r = Run({"join", "home", "--control", "https://c.example", "--token", "cwj_k"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The refused n1 is replaced by n8 within the same run, and the join is repeated once with the
  // new token.
  EXPECT_EQ(control_.calls, (std::vector<std::string>{"join home n1 cwj_k tok1", "register-proven host1 cwj_k",
                                                      "join home n8 cwj_k tok8"}));
  node::LocalState s = ReadState();
  EXPECT_EQ(s.NodeID, "n8");
  EXPECT_EQ(s.NodeAuthToken, "tok8");
  EXPECT_EQ(s.Networks.at("home"), "100.64.0.9");
}

TEST_F(CliTest, JoinFailuresSaveNothing) {
  struct Case {
    const char* name;
    base::Result<model::JoinNetworkResponse> answer;
    std::string err;
  };
  // The missing address is reported without the "join answer" prefix because the join flow itself
  // refuses it. The loopback address gets through the flow and is caught by cmdJoin's own check.
  const Case cases[] = {
      {"no address", Answer(""), "error: the control returned no address\n"},
      {"loopback address", Answer("127.0.0.1"),
       "error: the control's join answer: \"127.0.0.1\" is not a valid overlay address\n"},
      {"control error", StatusErr(403, "403 Forbidden", "wrong key"),
       "error: control returned 403 Forbidden: wrong key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState({{"work", "100.70.0.2"}});
    control_.joins = {c.answer};
    auto r = Run({"join", "home", "--control", "https://c.example", "--token", "cwj_k"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.via_hook);
    EXPECT_EQ(r.err, c.err);
    // The earlier network is still there and home has not been added.
    EXPECT_EQ(ReadState().Networks, (std::map<std::string, std::string>{{"work", "100.70.0.2"}}));
  }
}

// One node.json belongs to one control. Moving to another while networks are stored would mix the
// two, so it stops before any request.
TEST_F(CliTest, JoinAtAnotherControlWithNetworksIsRefused) {
  WriteState({{"work", "100.70.0.2"}});
  auto r = Run({"join", "home", "--control", "https://other.example", "--token", "cwj_k"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: this device belongs to https://c.example; leave its networks first, or use another --state-dir\n");
  EXPECT_TRUE(control_.calls.empty());
}

TEST(TakePause, RemovesEveryForm) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    bool pause;
  };
  // A yes wins over a later no, in either order of dashes. Values such as =1 and other letter case
  // are not recognised and stay in place. The last case shows that "--" does not protect a later
  // --pause.
  const Case cases[] = {
      {{"net", "--pause", "--control", "x"}, {"net", "--control", "x"}, true},
      {{"--pause", "net"}, {"net"}, true},
      {{"net", "-pause=true", "--pause=false"}, {"net"}, true},
      {{"net", "--pause=false", "-pause=false"}, {"net"}, false},
      {{"net", "--pause=1", "--PAUSE", "x"}, {"net", "--pause=1", "--PAUSE", "x"}, false},
      {{"net", "--", "--pause"}, {"net", "--"}, true},
  };
  for (const Case& c : cases) {
    bool pause = false;
    EXPECT_EQ(takePause(c.in, &pause), c.out);
    EXPECT_EQ(pause, c.pause);
  }
}

TEST_F(CliTest, PausedUsageErrorWaitsForEnter) {
  // With --pause taken out no arguments remain, so this is the usage error. The "x" typed before
  // Enter is read and dropped.
  auto r = Run({"join", "--pause"}, "x\nleft over");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.out, "\nThe join did not finish (exit code 2).\nPress Enter to close this window.");
  EXPECT_EQ(remaining_input_, "left over");  // one line read, no more

  // Standard input at its end ends the wait too.
  r = Run({"leave", "--pause"}, "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "\nThe leave did not finish (exit code 2).\nPress Enter to close this window.");
}

TEST_F(CliTest, LeaveRemovesTheNetwork) {
  WriteState({{"home", "100.64.0.2"}, {"work", "100.70.0.2"}});
  // The control no longer knows the membership. That is the state leave wants, so it counts as
  // success and the entry is removed locally.
  control_.leave_err = StatusErr(404, "404 Not Found", "node is not a member of this network");
  auto r = Run({"leave", "home", "--pause"}, "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Left Corwent Network home. cwent-node removes its interface on the next sync.\n"
            "\nDone. The Corwent service removes that network on its next sync.\n"
            "Press Enter to close this window.");
  EXPECT_EQ(control_.calls, std::vector<std::string>{"leave home n1 tok1"});
  EXPECT_EQ(ReadState().Networks, (std::map<std::string, std::string>{{"work", "100.70.0.2"}}));
}

TEST_F(CliTest, LeaveFailures) {
  WriteState({{"work", "100.70.0.2"}});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 2 is for arguments that can't be used, 1 for a device or state that doesn't fit them.
  // Leaving home fails locally because only work is stored, so the control is not asked.
  const Case cases[] = {
      {{"leave"}, 2, "leave requires <network-id>\n"},
      {{"leave", "--state-dir", "x"}, 2, "leave requires <network-id>\n"},
      {{"leave", "."}, 2, "error: invalid network ID \".\"\n"},
      {{"leave", "home"}, 1, "error: this device is not in network home\n"},
      {{"leave", "work", "--state-dir", "/nonexistent-cwent"}, 1,
       "error: open /nonexistent-cwent/node.json: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.via_hook);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(control_.calls.empty());

  // Unlike a 404, this leaves the membership in doubt, so the network must stay in node.json.
  control_.leave_err = StatusErr(500, "500 Internal Server Error", "x");
  auto r = Run({"leave", "work"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: control returned 500 Internal Server Error: x\n");
  EXPECT_EQ(ReadState().Networks.size(), 1u);
}

// The steps build on each other: no token, no state, a good registration, then a refused one on
// top of it.
TEST_F(CliTest, Reauth) {
  auto r = Run({"reauth"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: reauth requires --enroll-token\n");

  r = Run({"reauth", "--enroll-token", "e"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, base::Sprintf("error: open %s/node.json: no such file or directory\n", dir_));

  // Written only now, because the run before it needs node.json to be absent.
  WriteState({{"home", "100.64.0.2"}});
  control_.registrations = {Reg("n9", "tok9")};
  r = Run({"reauth", "--enroll-token", "e"});
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Corwent Node authentication refreshed for desk (n9)\n");
  EXPECT_EQ(control_.calls, std::vector<std::string>{"register-proven desk e"});
  node::LocalState s = ReadState();
  EXPECT_EQ(s.NodeID, "n9");
  EXPECT_EQ(s.NodeAuthToken, "tok9");
  // The credentials changed but the network is still there.
  EXPECT_EQ(s.Networks.size(), 1u);

  control_.registrations = {StatusErr(401, "401 Unauthorized", "bad enrolment token")};
  r = Run({"reauth", "--enroll-token", "e"});
  EXPECT_EQ(r.code, 1);
  // The refused attempt leaves the credentials of the successful one in place.
  EXPECT_EQ(ReadState().NodeID, "n9");
}

}  // namespace
}  // namespace cwent::cli
