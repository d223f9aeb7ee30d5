/*
 * Exercises enrolment end to end against a real child-process control server, after a table test
 * of the key check that needs no server. Each server test follows the same path: set up tokens,
 * networks or fail rules through the admin API, make the client call, then take the request log to
 * see what went over the wire. Taking the log also clears it, so the expected counts cover just
 * the requests since the previous take. The server is shared by the suite, and SetUp resets its
 * rules and log before each test.
 */
#include "node/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "node/control_fixture_for_test.h"

namespace cwent::node {
namespace {

using cwent::testing::LoggedHeader;
using cwent::testing::TestControlServer;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Both keys as unpadded standard base64, the form identitySigner expects for the private key.
struct KeyTexts {
  std::string pub, priv;
};

// The pair follows from the seed byte alone, so runs are repeatable. Different bytes give
// unrelated pairs, which the mismatch cases rely on.
KeyTexts MakeKeys(uint8_t seed_byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(seed_byte);
  crypto::Ed25519KeyPair pair = crypto::Ed25519FromSeed(seed);
  return {base::EncodeRawStd(pair.public_key), base::EncodeRawStd(pair.private_key)};
}

TEST(IdentitySignerTest, OnlyAMatchingPairInNodeJsonFormIsUsable) {
  KeyTexts k = MakeKeys(1);
  KeyTexts other = MakeKeys(2);
  // A private key whose second half is another key's public key.
  auto priv = base::DecodeRawStd(k.priv).value();
  auto other_pub = base::DecodeRawStd(other.pub).value();
  // Overwrites bytes 32 to 63, the public half, and leaves the seed of k in place. The result
  // still has the right length, so only the comparison of the halves can refuse it.
  std::copy(other_pub.begin(), other_pub.end(), priv.begin() + 32);
  std::string mismatched = base::EncodeRawStd(priv);

  struct Case {
    const char* name;
    std::string pub, priv;
    bool usable;
  };
  // Each unusable case breaks one condition. A 64-byte key encodes to 86 characters, or 88 with
  // its "==", and the padded form is refused for the private key though the public key may carry
  // one. Cutting the public key to 40 characters leaves 30 bytes instead of 32.
  const Case cases[] = {
      {"node.json pair", k.pub, k.priv, true},
      {"public key with padding", k.pub + "=", k.priv, true},
      {"private key with padding", k.pub, base::EncodeStd(base::DecodeRawStd(k.priv).value()), false},
      {"private key of 32 bytes", k.pub, base::EncodeRawStd(std::vector<uint8_t>(32, 1)), false},
      {"second half differs", k.pub, mismatched, false},
      {"other public key", other.pub, k.priv, false},
      {"public key too short", k.pub.substr(0, 40), k.priv, false},
      {"not base64", k.pub, "!" + k.priv.substr(1), false},
      {"empty private key", k.pub, "", false},
  };
  for (const Case& tc : cases) {
    auto key = identitySigner(tc.pub, tc.priv);
    EXPECT_EQ(key.has_value(), tc.usable) << tc.name;
    if (key) {
      // A usable pair must come back as the unchanged 64 bytes, also when the public key text was
      // padded.
      EXPECT_EQ(base::EncodeRawStd(*key), k.priv) << tc.name;
    }
  }
}

// The enrolment requests against the independent test control server, which
// checks the proof over the body bytes it received.
class EnrollTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, because each start launches a Python process and may poll
  // up to 200 times at 25 ms, about five seconds. Networks and devices made by one test are thus
  // still there in the next.
  static void SetUpTestSuite() { server_ = new TestControlServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start
    // gives one clear failure per test.
    ASSERT_FALSE(server_->url().empty());
    // A rule that an earlier test set but did not use up would otherwise answer a request of this
    // one.
    server_->Admin("DELETE", "fail");
    server_->TakeRequests();
    client_ = NewClient(server_->url());
  }

  static TestControlServer* server_;
  Client client_;
};

TestControlServer* EnrollTest::server_ = nullptr;

TEST_F(EnrollTest, ProvenRegistrationVerifiesAtTheControl) {
  KeyTexts k = MakeKeys(3);
  // With this token the registration depends on the proof, so a success already means that the
  // server accepted the signature.
  std::string token = server_->EnrollToken(/*require_proof=*/true);
  // Characters the writer escapes and bytes it replaces: the proof must still
  // cover exactly what went over the wire.
  std::string name = "pc <1> & \xe2\x80\xa8 \xff";
  auto reg = RegisterProven(client_, name, k.pub, k.priv, token);
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_FALSE(reg->node.id.empty());
  EXPECT_FALSE(reg->node_token.empty());
  EXPECT_EQ(reg->node.identity_public_key, k.pub);
  // The control's own view of the device, read through the admin API and not from the registration
  // answer.
  EXPECT_TRUE(server_->Admin("GET", "nodes/" + reg->node.id)["proven"].get<bool>());

  auto log = server_->TakeRequests();
  // One challenge and one registration. The admin calls made in between are not counted, since the
  // log holds /v1/ requests.
  ASSERT_THAT(log, SizeIs(2));
  EXPECT_EQ(log[0]["path"], "/v1/nodes/register/challenge");
  EXPECT_EQ(log[0]["body"], "");
  EXPECT_EQ(log[1]["path"], "/v1/nodes/register");
  for (const auto& e : log) {
    EXPECT_EQ(LoggedHeader(e, "X-Cwent-Enroll-Token"), token);
    EXPECT_EQ(LoggedHeader(e, "Authorization"), std::nullopt);
  }
  // challenge "." signature: the challenge holds a "." itself, so the
  // signature is what follows the last one.
  std::string proof = LoggedHeader(log[1], "X-Cwent-Identity-Proof").value_or("");
  size_t dot = proof.rfind('.');
  ASSERT_NE(dot, std::string::npos);
  std::string challenge = proof.substr(0, dot), sig_text = proof.substr(dot + 1);
  EXPECT_THAT(challenge, HasSubstr("."));
  // 64 bytes are 21 groups of three plus one byte: 84 characters and 2 more, without padding.
  ASSERT_EQ(sig_text.size(), 86u);
  auto sig = base::DecodeRawURL(sig_text);
  ASSERT_TRUE(sig.ok());
  std::array<uint8_t, 32> pub;
  auto pub_bytes = base::DecodeRawStd(k.pub).value();
  std::copy(pub_bytes.begin(), pub_bytes.end(), pub.begin());
  std::string body = log[1]["body"];
  // Checks the signature here as well, over the body the server logged. A body encoded anew for
  // sending that differed from the signed one would fail.
  EXPECT_TRUE(crypto::Ed25519Verify(pub, crypto::AsBytes(model::RegisterProofMessage(challenge, body)), *sig));
  EXPECT_EQ(body, model::EncodeJson(model::RegisterNodeRequest{name, k.pub}));

  // The record the control now holds.
  auto node = Node(client_, reg->node.id, reg->node_token);
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ(node->id, reg->node.id);
  // Compared with the name in the registration answer, not with the local one, whose invalid byte
  // does not survive encoding.
  EXPECT_EQ(node->name, reg->node.name);
  EXPECT_FALSE(node->created_at.IsZero());
  log = server_->TakeRequests();
  ASSERT_THAT(log, SizeIs(1));
  // From here on the device identifies itself with its node token, and the enrolment token must no
  // longer be sent.
  EXPECT_EQ(LoggedHeader(log[0], "Authorization"), "Bearer " + reg->node_token);
  EXPECT_EQ(LoggedHeader(log[0], "X-Cwent-Enroll-Token"), std::nullopt);
}

TEST_F(EnrollTest, WithoutAUsableKeyThereIsNoChallenge) {
  KeyTexts k = MakeKeys(4);
  KeyTexts other = MakeKeys(5);
  // Made without require_proof, so the control accepts all three registrations below and the test
  // can look at what was sent.
  std::string token = server_->EnrollToken();
  struct Case {
    const char* name;
    std::function<base::Result<Registration>()> call;
  };
  // The second case pairs k's public key with a private key whose second half is another public
  // key. The third cuts the 86-character text to 84 and appends "==", which is not the unpadded
  // form.
  const Case cases[] = {
      {"Register", [&] { return Register(client_, "pc", k.pub, token); }},
      {"mismatched pair", [&] { return RegisterProven(client_, "pc", k.pub, other.priv, token); }},
      {"padded private key", [&] { return RegisterProven(client_, "pc", k.pub, k.priv.substr(0, 84) + "==", token); }},
  };
  for (const Case& tc : cases) {
    auto reg = tc.call();
    ASSERT_TRUE(reg.ok()) << tc.name << ": " << reg.error().message();
    EXPECT_FALSE(server_->Admin("GET", "nodes/" + reg->node.id)["proven"].get<bool>()) << tc.name;
    auto log = server_->TakeRequests();
    // A single logged request shows that the challenge was not even tried.
    ASSERT_THAT(log, SizeIs(1)) << tc.name;
    EXPECT_EQ(log[0]["path"], "/v1/nodes/register") << tc.name;
    EXPECT_EQ(LoggedHeader(log[0], "X-Cwent-Identity-Proof"), std::nullopt) << tc.name;
  }
}

TEST_F(EnrollTest, ChallengeFailures) {
  KeyTexts k = MakeKeys(6);
  std::string token = server_->EnrollToken();
  // A control without proofs: the device registers without one.
  for (int code : {404, 405}) {
    // The rule applies once by default, so each round sets its own and none is left over for the
    // next.
    server_->Fail("^/v1/nodes/register/challenge$", code);
    auto reg = RegisterProven(client_, "pc", k.pub, k.priv, token);
    ASSERT_TRUE(reg.ok()) << code << ": " << reg.error().message();
    auto log = server_->TakeRequests();
    // The refused challenge is logged too, which puts the registration at index 1.
    ASSERT_THAT(log, SizeIs(2)) << code;
    EXPECT_EQ(LoggedHeader(log[1], "X-Cwent-Identity-Proof"), std::nullopt) << code;
  }
  // Any other failure ends the registration before its request.
  server_->Fail("^/v1/nodes/register/challenge$", 500);
  auto reg = RegisterProven(client_, "pc", k.pub, k.priv, token);
  ASSERT_FALSE(reg.ok());
  // The status error must reach the caller unwrapped enough for As to find it, since callers tell
  // failures apart by its code.
  const StatusError* se = reg.error().As<StatusError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, 500);
  EXPECT_THAT(server_->TakeRequests(), SizeIs(1));

  // A bad enrolment token is the control's 401, and is not shown.
  reg = RegisterProven(client_, "pc", k.pub, k.priv, "secret-enroll-token");
  ASSERT_FALSE(reg.ok());
  ASSERT_NE(reg.error().As<StatusError>(), nullptr);
  EXPECT_EQ(reg.error().As<StatusError>()->Code, 401);
  EXPECT_THAT(reg.error().message(), ::testing::Not(HasSubstr("secret-enroll-token")));
  // One request means that the 401 came from the challenge and the registration was not attempted.
  EXPECT_THAT(server_->TakeRequests(), SizeIs(1));
}

TEST_F(EnrollTest, RegistrationAnswerMustNameTheDevice) {
  std::string token = server_->EnrollToken();
  KeyTexts k = MakeKeys(7);
  struct Case {
    const char* answer;
    const char* want;
  };
  // The node ID is checked before the token, and a missing ID and an empty one give the same
  // message.
  const Case cases[] = {
      {R"({"node":{"id":"n1"}})", "the control's registration answer has no node token"},
      {R"({"node_token":"t"})", "the control's registration answer has no node ID"},
      {R"({"node":{"id":""},"node_token":"t"})", "the control's registration answer has no node ID"},
  };
  for (const Case& tc : cases) {
    // A fail rule can also carry a success status. That is how the test puts an answer of its own
    // in place of the server's.
    server_->Fail("^/v1/nodes/register$", 200, tc.answer);
    auto reg = Register(client_, "pc", k.pub, token);
    ASSERT_FALSE(reg.ok()) << tc.answer;
    EXPECT_EQ(reg.error().message(), tc.want);
  }
}

TEST_F(EnrollTest, JoinPendingApproveAndLeave) {
  server_->Admin("POST", "networks", {{"id", "office"}, {"cidr", "100.90.0.0/24"}});
  std::string join_token = server_->JoinToken("office", /*approval=*/true);
  KeyTexts k = MakeKeys(8);
  auto reg = Register(client_, "pc", k.pub, server_->EnrollToken());
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  // Drops the registration from the log, so the count after the join covers the join alone.
  server_->TakeRequests();

  // A pending join is a success without an address. The caller has to look at the status to know
  // that it is not a member yet.
  auto join = Join(client_, "office", reg->node.id, join_token, reg->node_token);
  ASSERT_TRUE(join.ok()) << join.error().message();
  EXPECT_EQ(join->network_id, "office");
  EXPECT_EQ(join->address, "");
  EXPECT_EQ(join->status, "pending");
  auto log = server_->TakeRequests();
  ASSERT_THAT(log, SizeIs(1));
  EXPECT_EQ(log[0]["path"], "/v1/networks/office/join");
  EXPECT_EQ(LoggedHeader(log[0], "X-Cwent-Accept-Pending"), "1");
  EXPECT_EQ(LoggedHeader(log[0], "Authorization"), "Bearer " + reg->node_token);
  EXPECT_EQ(LoggedHeader(log[0], "X-Cwent-Enroll-Token"), std::nullopt);

  // Approval happens on the control's side and the device is not told. It learns of it by
  // repeating the join with the same token, which now gives an address.
  server_->Admin("POST", "networks/office/pending/" + reg->node.id + "/approve");
  join = Join(client_, "office", reg->node.id, join_token, reg->node_token);
  ASSERT_TRUE(join.ok()) << join.error().message();
  EXPECT_EQ(join->address, "100.90.0.2");
  EXPECT_NE(join->status, "pending");

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the leave
  // succeeded.
  ASSERT_FALSE(Leave(client_, "office", reg->node.id, reg->node_token));
  base::Error again = Leave(client_, "office", reg->node.id, reg->node_token);
  ASSERT_TRUE(again);
  ASSERT_NE(again.As<StatusError>(), nullptr);
  EXPECT_EQ(again.As<StatusError>()->Code, 404);
  // The error keeps the control's answer text, which tells this 404 from one for an unknown path.
  EXPECT_THAT(again.As<StatusError>()->Body, HasSubstr("not a member"));

  // Any 2xx answer to a leave is success, its body unread.
  server_->Fail("/leave$", 202, "not json");
  // The device has already left, so the server itself would answer 404 as above. Success can only
  // come from the rule's 202.
  EXPECT_FALSE(Leave(client_, "office", reg->node.id, reg->node_token));
}

TEST_F(EnrollTest, IDsAreCheckedBeforeTheyGoIntoAPath) {
  // The other arguments are mere fillers, since the ID check ends each call before they are used.
  for (const char* bad : {"", ".", "..", "a\tb"}) {
    auto join = Join(client_, bad, "n1", "j", "t");
    ASSERT_FALSE(join.ok()) << bad;
    EXPECT_EQ(join.error().message(), base::Sprintf("invalid network ID %q", bad));
    EXPECT_EQ(Leave(client_, bad, "n1", "t").message(), base::Sprintf("invalid network ID %q", bad));
    EXPECT_EQ(Node(client_, bad, "t").error().message(), base::Sprintf("invalid node ID %q", bad));
  }
  // The right message alone would not show when the check ran. The empty log shows that nothing
  // was sent.
  EXPECT_THAT(server_->TakeRequests(), SizeIs(0));
}

// A network ID and a control-issued node ID with a blank and a slash go out
// escaped as one path segment, and the control finds them.
TEST_F(EnrollTest, OddIDsJoinAndLeave) {
  server_->Admin("POST", "networks", {{"id", "odd net/x"}, {"cidr", "100.91.0.0/24"}});
  std::string join_token = server_->JoinToken("odd net/x", /*approval=*/false);
  // Fixes the node ID the control will issue for this token, so that an awkward one comes back
  // from a normal registration.
  std::string enroll = server_->Admin("POST", "enroll-tokens", {{"node_id", "odd id/1"}}).value("token", "");
  KeyTexts k = MakeKeys(9);
  auto reg = RegisterProven(client_, "pc", k.pub, k.priv, enroll);
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->node.id, "odd id/1");
  server_->TakeRequests();

  auto join = Join(client_, "odd net/x", reg->node.id, join_token, reg->node_token);
  ASSERT_TRUE(join.ok()) << join.error().message();
  EXPECT_EQ(join->address, "100.91.0.2");
  auto me = Node(client_, reg->node.id, reg->node_token);
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(me->id, "odd id/1");
  ASSERT_FALSE(Leave(client_, "odd net/x", reg->node.id, reg->node_token));
  auto log = server_->TakeRequests();
  ASSERT_THAT(log, SizeIs(3));
  // The blank becomes %20 and the slash %2F. Left as it is, the slash would split the ID into two
  // segments and the request would miss its route.
  EXPECT_EQ(log[0]["path"], "/v1/networks/odd%20net%2Fx/join");
  // Escaping belongs to the path alone, and the JSON body carries the ID as it is.
  EXPECT_EQ(log[0]["json"]["node_id"], "odd id/1");
  EXPECT_EQ(log[1]["path"], "/v1/nodes/odd%20id%2F1");
  EXPECT_EQ(log[2]["path"], "/v1/networks/odd%20net%2Fx/leave");
}

// What the control answers is held to the same rule before anyone saves it.
TEST_F(EnrollTest, UnusableIDsInAnswersAreRefused) {
  KeyTexts k = MakeKeys(10);
  for (const char* id : {"..", "a\nb"}) {
    // The answer has a node token, so the unusable ID is the one thing left to refuse.
    nlohmann::json answer = {{"node", {{"id", id}}}, {"node_token", "t"}};
    server_->Fail("^/v1/nodes/register$", 200, answer);
    auto reg = Register(client_, "pc", k.pub, server_->EnrollToken());
    ASSERT_FALSE(reg.ok()) << id;
    EXPECT_EQ(reg.error().message(), base::Sprintf("the control's registration answer: invalid node ID %q", id));
  }
  // The requested ID "office" is valid, so the failure must come from the "." in the answer. The
  // rule replies in place of the server, which is why the made-up node and tokens do not matter.
  server_->Fail("/join$", 200, {{"network_id", "."}, {"address", "100.90.0.7"}});
  auto join = Join(client_, "office", "n1", "j", "t");
  ASSERT_FALSE(join.ok());
  EXPECT_EQ(join.error().message(), "the control's join answer: invalid network ID \".\"");
}

}  // namespace
}  // namespace cwent::node
