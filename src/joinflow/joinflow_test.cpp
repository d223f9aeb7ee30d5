/*
 * Checks the enrolment flows first against scripted fakes and then, through ControlClient, against
 * a test control server. The fakes write down their calls as text, so a case can compare the exact
 * order of requests as well as the result and the state left behind. Sleeping is replaced by
 * lambdas that return at once, so waits of many minutes cost no real time. The flow tests share a
 * fixture that creates the network and a device identity before each test body.
 */
#include "joinflow/joinflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "node/control_fixture_for_test.h"

namespace cwent::joinflow {
namespace {

using model::JoinNetworkResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Carries a real StatusError, since the flows decide by its code and body and not by the message.
// Status(500, "boom") reads "control returned 500 X: boom".
base::Error Status(int code, const std::string& body) {
  node::StatusError se{code, std::to_string(code) + " X", body};
  // Taken before the move below: the order in which call arguments are evaluated is not fixed, so
  // asking for it there could read a moved-from se.
  std::string message = se.Message();
  return base::Error::WithPayload(std::move(se), std::move(message));
}

// The address is empty, which Wait accepts here because it looks at the address only once the
// status is no longer pending.
JoinNetworkResponse Pending() { return {"net", "", "pending"}; }
JoinNetworkResponse Joined(const std::string& address = "100.64.0.7") { return {"net", address, "active"}; }

// A control whose answers are scripted. Registrations hand out n1/t1, n2/t2,
// ...; every call is recorded as one line.
class FakeControl : public Client {
 public:
  std::deque<base::Result<JoinNetworkResponse>> joins;  // an empty script answers Joined()
  // While set, both ways of registering fail with it and no n/t number is used up.
  base::Error register_error;
  std::vector<std::string> calls;

  base::Result<JoinNetworkResponse> Join(const std::string& network_id, const std::string& node_id,
                                         const std::string& join_token, const std::string& node_token) override {
    // Recorded before the answer is chosen, so joins that fail show up in calls too.
    calls.push_back("join " + network_id + " " + node_id + " " + join_token + " " + node_token);
    if (joins.empty()) return Joined();
    auto r = joins.front();
    joins.pop_front();
    return r;
  }
  base::Result<node::Registration> Register(const std::string& name, const std::string& pub,
                                            const std::string& enroll_token) override {
    calls.push_back("register " + name + " " + pub + " " + enroll_token);
    return Next();
  }

 protected:
  // Shared by Register and RegisterProven, so both count in one series. The counter goes up first,
  // which makes the first pair n1/t1.
  base::Result<node::Registration> Next() {
    if (register_error) return register_error;
    ++registrations_;
    model::Node n;
    n.id = "n" + std::to_string(registrations_);
    return node::Registration{n, "t" + std::to_string(registrations_)};
  }

 private:
  int registrations_ = 0;
};

// The second base is what registerDevice's dynamic_cast finds. A plain FakeControl lacks it and is
// sent to Register, so the first word of a recorded line, "proven" or "register", tells which path
// ran.
class FakeProvenControl : public FakeControl, public ProvenRegistrar {
 public:
  base::Result<node::Registration> RegisterProven(const std::string& name, const std::string& pub,
                                                  const std::string& priv, const std::string& enroll_token) override {
    calls.push_back("proven " + name + " " + pub + " " + priv + " " + enroll_token);
    return Next();
  }
};

// The key texts are plain markers: the fakes only copy them into calls. Unregistered leaves both
// NodeID and NodeAuthToken empty.
node::LocalState Device(bool registered) {
  node::LocalState s;
  s.Name = "pc";
  s.IdentityPublicKey = "PUB";
  s.IdentityPrivateKey = "PRIV";
  if (registered) {
    s.NodeID = "old";
    s.NodeAuthToken = "oldtok";
  }
  return s;
}

// A wait that runs the attempt once, as the join command's wait does for an
// answer that is not pending.
base::Result<JoinNetworkResponse> Once(const Attempt& attempt) { return attempt(); }

// Whole call lists are compared, so a needless registration fails the test just as a missing one
// does.
TEST(RegisterAndJoinTest, RegistersOnlyWhenNeeded) {
  {
    FakeProvenControl c;
    node::LocalState s = Device(false);
    auto r = RegisterAndJoin(c, s, "net", "enr", "join", Once);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->address, "100.64.0.7");
    EXPECT_THAT(c.calls, ElementsAre("proven pc PUB PRIV enr", "join net n1 join t1"));
    EXPECT_EQ(s.NodeID, "n1");
    EXPECT_EQ(s.NodeAuthToken, "t1");
    EXPECT_TRUE(s.Networks.empty());  // the command records the network
  }
  {
    FakeProvenControl c;
    // With both an ID and a token present, "enr" must not appear in any call.
    node::LocalState s = Device(true);
    ASSERT_TRUE(RegisterAndJoin(c, s, "net", "enr", "join", Once).ok());
    EXPECT_THAT(c.calls, ElementsAre("join net old join oldtok"));
  }
  {
    // A client that cannot prove the identity registers without a proof.
    FakeControl c;
    node::LocalState s = Device(false);
    // A token without a node ID does not count as registered. The join line below must show t1,
    // which proves the leftover token was replaced and not sent.
    s.NodeAuthToken = "tok-without-id";
    ASSERT_TRUE(RegisterAndJoin(c, s, "net", "enr", "join", Once).ok());
    EXPECT_THAT(c.calls, ElementsAre("register pc PUB enr", "join net n1 join t1"));
  }
}

// Two ways to stop early: the control refuses the registration, or the network ID is refused
// before any request is made.
TEST(RegisterAndJoinTest, FailuresBeforeTheJoin) {
  FakeProvenControl c;
  c.register_error = Status(403, "bad enrolment token");
  node::LocalState s = Device(false);
  auto r = RegisterAndJoin(c, s, "net", "enr", "join", Once);
  ASSERT_FALSE(r.ok());
  // Compared with the very error the fake was given, so RegisterAndJoin has to pass it on
  // unwrapped.
  EXPECT_EQ(r.error(), c.register_error);
  EXPECT_THAT(c.calls, ElementsAre("proven pc PUB PRIV enr"));
  EXPECT_EQ(s.NodeID, "");

  // A second fake, because c already holds a recorded call and would fail the registration anyway.
  // Here a registration would succeed and be seen in calls if the ID check came too late.
  FakeProvenControl c2;
  for (const char* bad : {"..", "", "net\r"}) {
    r = RegisterAndJoin(c2, s, bad, "enr", "join", Once);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), base::Sprintf("invalid network ID %q", bad));
    EXPECT_TRUE(c2.calls.empty()) << "a registration spent on " << bad;
  }
}

// Each device starts with old/oldtok, so the ID and token in a join line show whether it was sent
// before or after the new registration.
TEST(RegisterAndJoinTest, UnauthorizedRegistersAgainOnce) {
  struct Case {
    const char* name;
    std::vector<base::Result<JoinNetworkResponse>> joins;
    bool ok;
    int waits;
    std::vector<std::string> calls;
  };
  // In the polling case the first wait uses up Pending and the 401, then the device registers, and
  // the second wait uses up Pending and Joined: four joins and one registration, five calls in
  // all.
  const Case cases[] = {
      {"401 then joined",
       {Status(401, "invalid token"), Joined()},
       true,
       2,
       {"join net old join oldtok", "proven pc PUB PRIV enr", "join net n1 join t1"}},
      {"a second 401 stands",
       {Status(401, "a"), Status(401, "b")},
       false,
       2,
       {"join net old join oldtok", "proven pc PUB PRIV enr", "join net n1 join t1"}},
      {"401 during the polling starts a full new wait",
       {Pending(), Status(401, "expired"), Pending(), Joined()},
       true,
       2,
       {"join net old join oldtok", "join net old join oldtok", "proven pc PUB PRIV enr", "join net n1 join t1",
        "join net n1 join t1"}},
      {"403 is not retried", {Status(403, "no")}, false, 1, {"join net old join oldtok"}},
  };
  for (const Case& tc : cases) {
    FakeProvenControl c;
    c.joins.assign(tc.joins.begin(), tc.joins.end());
    node::LocalState s = Device(true);
    int waits = 0;
    // Counts how often RegisterAndJoin starts a wait, while the real Wait does the polling. One
    // minute at 5s allows 13 attempts, more than any script here needs, so no case ends by running
    // out of time.
    auto wait = [&](const Attempt& attempt) {
      ++waits;
      return Wait(
          attempt, base::Duration::Minutes(1), kApprovalPollInterval, [](base::Duration) {}, nullptr);
    };
    auto r = RegisterAndJoin(c, s, "net", "enr", "join", wait);
    EXPECT_EQ(r.ok(), tc.ok) << tc.name;
    EXPECT_EQ(c.calls, tc.calls) << tc.name;
    EXPECT_EQ(waits, tc.waits) << tc.name;
    // Two waits imply a successful new registration, because the second wait starts only after the
    // new ID and token are stored.
    EXPECT_EQ(s.NodeID, tc.waits == 2 ? "n1" : "old") << tc.name;
    EXPECT_EQ(s.NodeAuthToken, tc.waits == 2 ? "t1" : "oldtok") << tc.name;
    if (!tc.ok && tc.waits == 2) {
      ASSERT_NE(r.error().As<node::StatusError>(), nullptr);
      // Body "b" belongs to the second 401, so the result is the last error and not the one that
      // caused the new registration.
      EXPECT_EQ(r.error().As<node::StatusError>()->Body, "b");
    }
  }
}

// Runs Wait alone and checks the number of attempts, the on_pending flags, the total sleep and the
// result for each script.
TEST(WaitTest, Polling) {
  const base::Duration kSecond = base::Duration::Seconds(1);
  struct Case {
    const char* name;
    base::Duration max_wait;
    std::vector<base::Result<JoinNetworkResponse>> answers;  // then pending forever
    int attempts;
    std::vector<bool> on_pending;
    std::string want;  // the address, or the error message
  };
  // "no wait" expects no on_pending call, since the limit is tested before the callback. "PENDING"
  // in capitals is a final answer to Wait, so its empty address becomes the error.
  const Case cases[] = {
      {"approved after one poll", kSecond * 60, {Pending(), Joined("100.64.0.9")}, 2, {true}, "100.64.0.9"},
      {"complete at once", kSecond * 60, {Joined()}, 1, {}, "100.64.0.7"},
      {"no status means complete", kSecond * 60, {JoinNetworkResponse{"net", "10.0.0.1", ""}}, 1, {}, "10.0.0.1"},
      {"no wait", base::Duration(), {}, 1, {}, "still waiting for approval"},
      {"a wait of 7s polls at 0, 5 and 10s", kSecond * 7, {}, 3, {true, false}, "still waiting for approval"},
      {"complete without address",
       kSecond * 60,
       {Pending(), JoinNetworkResponse{"net", "", "PENDING"}},
       2,
       {true},
       "the control returned no address"},
      {"an error ends the wait",
       kSecond * 60,
       {Pending(), Status(500, "boom")},
       2,
       {true},
       "control returned 500 X: boom"},
  };
  for (const Case& tc : cases) {
    // A fresh queue per case, as attempt eats it from the front while the table stays const.
    std::deque<base::Result<JoinNetworkResponse>> script(tc.answers.begin(), tc.answers.end());
    int attempts = 0;
    std::vector<bool> pendings;
    base::Duration slept;
    auto attempt = [&]() -> base::Result<JoinNetworkResponse> {
      ++attempts;
      // Keeps the timeout cases going until Wait itself gives up.
      if (script.empty()) return Pending();
      auto r = script.front();
      script.pop_front();
      return r;
    };
    auto r = Wait(
        attempt, tc.max_wait, kApprovalPollInterval, [&](base::Duration d) { slept += d; },
        [&](bool first) { pendings.push_back(first); });
    EXPECT_EQ(attempts, tc.attempts) << tc.name;
    EXPECT_EQ(pendings, tc.on_pending) << tc.name;
    // Sleeps fall only between attempts, one fewer than the attempts. Three attempts sleep 10s in
    // total, even though the limit in that case is 7s.
    EXPECT_EQ(slept, kApprovalPollInterval * (tc.attempts - 1)) << tc.name;
    EXPECT_EQ(r.ok() ? r->address : r.error().message(), tc.want) << tc.name;
    if (tc.want == "still waiting for approval") {
      // The same text is not enough: callers compare with this object, so Wait must return it and
      // not a lookalike.
      EXPECT_EQ(r.error(), kErrStillWaiting) << tc.name;
    }
  }
}

// 15 minutes are 900s, or 180 sleeps of 5s, and the attempt before the first sleep makes 181. A
// change to either constant shows up here.
TEST(WaitTest, DefaultWaitMakes181Attempts) {
  int attempts = 0;
  auto r = Wait(
      [&]() -> base::Result<JoinNetworkResponse> {
        ++attempts;
        return Pending();
      },
      kDefaultApprovalWait, kApprovalPollInterval, [](base::Duration) {}, nullptr);
  EXPECT_EQ(r.error(), kErrStillWaiting);
  EXPECT_EQ(attempts, 181);
}

// An empty calls list after Leave means the request was refused locally, before the client was
// asked.
class FakeLeave : public LeaveClient {
 public:
  base::Error answer;
  std::vector<std::string> calls;
  base::Error Leave(const std::string& network_id, const std::string& node_id, const std::string& node_token) override {
    calls.push_back(network_id + " " + node_id + " " + node_token);
    return answer;
  }
};

// Each case checks three things together: the message, whether a request went out, and whether
// "home" is still in the state.
TEST(LeaveTest, Outcomes) {
  base::Error transport = base::Error::New("connection refused");
  struct Case {
    const char* name;
    std::string network;
    std::string token;
    base::Error answer;
    std::string want;  // "" for success
    bool sent;
    bool removed;
  };
  // The two 404 cases differ only in the body, which alone decides between success and an error
  // that keeps the network. In the last two cases sent is false because Leave checks the
  // membership and the token first.
  const Case cases[] = {
      {"left", "home", "tok", base::Error(), "", true, true},
      {"control no longer holds it", "home", "tok", Status(404, "node n1 is not a member of network home"), "", true,
       true},
      {"control cannot remove devices", "home", "tok", Status(404, "404 page not found"),
       "this control can't remove devices itself (an older control, or the file store): ask the admin to remove "
       "this device in the panel; control returned 404 X: 404 page not found",
       true, false},
      {"other failure", "home", "tok", transport, "connection refused", true, false},
      {"not in the network", "work", "tok", base::Error(), "this device is not in network work", false, false},
      {"no token", "home", "", base::Error(), "node authentication token missing; run cwent reauth", false, false},
  };
  for (const Case& tc : cases) {
    FakeLeave c;
    c.answer = tc.answer;
    node::LocalState s = Device(true);
    s.NodeAuthToken = tc.token;
    // "lab" must survive every case, so that leaving one network never touches another.
    s.Networks = {{"home", "100.64.0.2"}, {"lab", "100.64.1.2"}};
    base::Error err = Leave(c, s, tc.network);
    EXPECT_EQ(err.message(), tc.want) << tc.name;
    EXPECT_EQ(c.calls.size(), tc.sent ? 1u : 0u) << tc.name;
    if (tc.sent) {
      EXPECT_EQ(c.calls[0], "home old " + tc.token) << tc.name;
    }
    EXPECT_EQ(s.Networks.contains("home"), !tc.removed) << tc.name;
    EXPECT_TRUE(s.Networks.contains("lab")) << tc.name;
  }
}

// The match is exact and case-sensitive, and nothing after the prefix is looked at, so the bare
// "cwj_" passes.
TEST(JoinKeyTest, Prefix) {
  EXPECT_EQ(kJoinKeyPrefix.size(), 4u);
  EXPECT_TRUE(IsJoinKey("cwj_abc"));
  EXPECT_TRUE(IsJoinKey("cwj_"));
  EXPECT_FALSE(IsJoinKey("cwj"));
  EXPECT_FALSE(IsJoinKey("CWJ_abc"));
  EXPECT_FALSE(IsJoinKey("join-abc"));
}

// The flows end to end against the independent test control server.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a server.
    ASSERT_FALSE(server_.url().empty());
    server_.Admin("POST", "networks", {{"id", "office"}, {"cidr", "100.90.0.0/24"}});
    // A fixed seed gives the same Ed25519 pair on every run. It has to be a real pair, since these
    // tests register with a proof of the private key.
    std::array<uint8_t, 32> seed;
    seed.fill(9);
    auto pair = crypto::Ed25519FromSeed(seed);
    state_.Name = "pc";
    state_.IdentityPublicKey = base::EncodeRawStd(pair.public_key);
    state_.IdentityPrivateKey = base::EncodeRawStd(pair.private_key);
  }

  cwent::testing::TestControlServer server_;
  node::LocalState state_;
};

// Traces one approval: the first two attempts are pending, the administrator approves during the
// second sleep, and the third attempt gets the address. Hence two sleeps and the flags true,
// false.
TEST_F(FlowTest, JoinKeyApprovalAndLeave) {
  ControlClient c(node::NewClient(server_.url()));
  std::string key = server_.JoinToken("office", /*approval=*/true, /*join_key=*/true);
  int sleeps = 0;
  std::vector<bool> pendings;
  // NodeID is read inside the sleep callback, by which time RegisterAndJoin has stored the ID that
  // the approval path needs.
  auto wait = [&](const Attempt& attempt) {
    return Wait(
        attempt, kDefaultApprovalWait, kApprovalPollInterval,
        [&](base::Duration) {
          // The administrator approves while the device waits.
          if (++sleeps == 2) server_.Admin("POST", "networks/office/pending/" + state_.NodeID + "/approve");
        },
        [&](bool first) { pendings.push_back(first); });
  };
  // The join key serves as both the enrolment token and the join token.
  auto r = RegisterAndJoin(c, state_, "office", key, key, wait);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->address, "100.90.0.2");
  EXPECT_EQ(sleeps, 2);
  EXPECT_THAT(pendings, ElementsAre(true, false));
  EXPECT_TRUE(state_.Registered());
  EXPECT_TRUE(server_.Admin("GET", "nodes/" + state_.NodeID)["proven"].get<bool>());

  // RegisterAndJoin does not record the network, and Leave would refuse one that is missing from
  // the state.
  state_.Networks["office"] = r->address;
  ASSERT_FALSE(Leave(c, state_, "office"));
  EXPECT_TRUE(state_.Networks.empty());
  // Gone at the control too: leaving again is the "not a member" answer.
  state_.Networks["office"] = r->address;
  // The entry was put back by hand so that Leave gets past its local check and asks the control
  // again.
  ASSERT_FALSE(Leave(c, state_, "office"));
}

TEST_F(FlowTest, StaleRegistrationIsReplaced) {
  ControlClient c(node::NewClient(server_.url()));
  std::string enroll = server_.EnrollToken(/*require_proof=*/true);
  auto first = c.RegisterProven(state_.Name, state_.IdentityPublicKey, state_.IdentityPrivateKey, enroll);
  ASSERT_TRUE(first.ok()) << first.error().message();
  state_.NodeID = first->node.id;
  // The ID stays real and only the token is spoiled, so the first join gets a 401 and not some
  // other refusal.
  state_.NodeAuthToken = "revoked";
  // Empties the request log, so the registration made above does not appear in the paths compared
  // at the end.
  server_.TakeRequests();

  auto r = RegisterAndJoin(c, state_, "office", enroll, server_.JoinToken("office", false), Once);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->address, "100.90.0.2");
  // The proven identity keeps its device; only the token is new.
  EXPECT_EQ(state_.NodeID, first->node.id);
  EXPECT_NE(state_.NodeAuthToken, "revoked");
  std::vector<std::string> paths;
  for (const auto& e : server_.TakeRequests())
    paths.push_back(e["path"].get<std::string>() + " " + std::to_string(e["status"].get<int>()));
  // One proven registration takes two requests, a challenge and then the registration itself, and
  // both fall between the refused join and the repeated one.
  EXPECT_THAT(paths, ElementsAre("/v1/networks/office/join 401", "/v1/nodes/register/challenge 200",
                                 "/v1/nodes/register 200", "/v1/networks/office/join 200"));
}

}  // namespace
}  // namespace cwent::joinflow
