/*
 * Pins down the text exchanged when a device enrols: the bytes its proof signs, the JSON of its
 * requests and the reading of the answers. Requests are compared as whole strings, so key order,
 * escaping and dropped keys all count. Answers pass through J into a decoder, and the tests then
 * look at single fields or at the error text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "model/model.h"

namespace cwent::model {
namespace {

using ::testing::HasSubstr;

// A text that does not parse is recorded as a failure and becomes JSON null, so the test goes on
// without reading a missing value.
nlohmann::json J(std::string_view text) {
  auto r = base::ParseFirstJson(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nlohmann::json();
}

TEST(RegisterProofMessageTest, GoldenBytes) {
  // The control verifies the signature over exactly these bytes; any change
  // to the layout breaks every registration with a proof.
  EXPECT_EQ(RegisterProofMessage("v1.abc", R"({"name":"laptop","identity_public_key":"AAAA"})"),
            "cwent-register-proof-v1\nv1.abc\n"
            "0115236518976bf85635dd4e7d2066ef2ec89c851d02697da3121e7b4ea70e18");
  // Both line feeds stay when the challenge is empty, and an empty body is still hashed, not left
  // out.
  EXPECT_EQ(RegisterProofMessage("", ""),
            "cwent-register-proof-v1\n\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(EnrollmentRecordsTest, RequestsMatchTheWireForm) {
  EXPECT_EQ(EncodeJson(RegisterNodeRequest{"a<b>", "k"}), R"({"name":"a\u003cb\u003e","identity_public_key":"k"})");
  EXPECT_EQ(EncodeJson(RegisterNodeRequest{}), R"({"name":"","identity_public_key":""})");
  EXPECT_EQ(EncodeJson(JoinNetworkRequest{"n1", "cwj_x"}), R"({"node_id":"n1","join_token":"cwj_x"})");
  EXPECT_EQ(EncodeJson(LeaveNetworkRequest{"n1"}), R"({"node_id":"n1"})");

  // Zero times are still written, as year 1, while the empty keys, candidates, nat and
  // endpoints_version disappear.
  Node bare;
  bare.id = "n1";
  EXPECT_EQ(EncodeJson(bare),
            R"({"id":"n1","name":"","identity_public_key":"","wireguard_updated_at":"0001-01-01T00:00:00Z",)"
            R"("created_at":"0001-01-01T00:00:00Z","last_seen_at":"0001-01-01T00:00:00Z",)"
            R"("endpoints_updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(EnrollmentRecordsTest, AnswersDecode) {
  auto reg = DecodeRegisterNodeResponse(J(R"({"node":{"id":"n1","name":"pc","identity_public_key":"k",
      "wireguard_public_key":"w=","candidates":[{"addr":"1.2.3.4:5","kind":"local"}],"endpoints_version":3,
      "last_seen_at":"2024-05-01T10:00:00.5Z","extra":1},"node_token":"t","more":true})"));
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->node.id, "n1");
  EXPECT_EQ(reg->node.wireguard_public_key, "w=");
  ASSERT_EQ(reg->node.candidates.size(), 1u);
  EXPECT_EQ(reg->node.endpoints_version, 3u);
  EXPECT_EQ(reg->node.last_seen_at.FormatRFC3339Nano(), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(reg->node_token, "t");

  auto empty = DecodeRegisterNodeResponse(J("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->node.id, "");

  auto join = DecodeJoinNetworkResponse(J(R"({"network_id":"net","status":"pending"})"));
  ASSERT_TRUE(join.ok());
  EXPECT_EQ(join->address, "");
  EXPECT_EQ(join->status, "pending");

  auto challenge = DecodeRegisterChallengeResponse(J(R"({"challenge":"a.b","expires_at":"2024-05-01T10:00:00Z"})"));
  ASSERT_TRUE(challenge.ok());
  EXPECT_EQ(challenge->challenge, "a.b");

  // These fail at three depths: node is not an object, a field inside node has the wrong type, and
  // a field beside node has the wrong type.
  const char* bad[] = {R"({"node":"n1"})", R"({"node":{"id":5}})", R"({"node_token":1})"};
  for (const char* text : bad) EXPECT_FALSE(DecodeRegisterNodeResponse(J(text)).ok()) << text;
  // The bad time sits inside node, so the outer key in the message shows that the nested error was
  // wrapped.
  auto wrong = DecodeRegisterNodeResponse(J(R"({"node":{"created_at":"yesterday"}})"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), HasSubstr(R"(cannot read key "node")"));
}

}  // namespace
}  // namespace cwent::model
