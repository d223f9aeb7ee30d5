/*
 * Carries a device through the control's enrolment API: register, join a network, leave it, and
 * read its own record. Registration authenticates with the enrolment token and yields the node ID
 * and bearer token that the later calls take as arguments, so it has to come first. For a proven
 * registration the body is rendered once, signed together with a fetched challenge, and then
 * posted as those same bytes. The functions keep no state between calls. IDs are validated both
 * before they enter a path and when an answer brings them in.
 */
#include "node/enroll.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "crypto/crypto.h"

namespace cwent::node {
namespace {

// The private key is laid out as a 32-byte seed followed by the 32-byte public key. That is why
// kPublicKeySize also serves below as the offset of the second half.
constexpr size_t kPrivateKeySize = 64;
constexpr size_t kPublicKeySize = 32;

Client::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The returned writer holds a reference to the record, not a copy. The record must outlive the
// call that runs the writer, so callers pass a named local and not a temporary.
template <class T>
Client::BodyWriter Body(const T& record) {
  return [&record](base::JsonWriter& w) { model::WriteJson(w, record); };
}

// The registration request itself: the body goes out as the bytes the proof
// covers. They are compact JSON from our own writer, which Raw's validation
// and compaction leave as they are.
base::Result<Registration> PostRegister(const Client& c, const Client::Headers& headers, const std::string& body) {
  model::RegisterNodeResponse answer;
  base::Error err = c.doContext(
      base::Context::Background(), "POST", "/v1/nodes/register", headers, [&body](base::JsonWriter& w) { w.Raw(body); },
      ReadInto(&answer, model::DecodeRegisterNodeResponse));
  if (err) return err;
  // Storing an empty ID or token would leave a device that looks registered
  // but cannot make a single request.
  if (answer.node.id.empty()) return base::Error::New("the control's registration answer has no node ID");
  if (answer.node_token.empty()) return base::Error::New("the control's registration answer has no node token");
  // An ID that no later request could carry is refused before the caller
  // saves it.
  if (base::Error err = ValidateNodeID(answer.node.id)) return base::Wrap("the control's registration answer", err);
  return Registration{std::move(answer.node), std::move(answer.node_token)};
}

// An error that is not a StatusError, such as one without any HTTP answer, counts as false. A
// control that cannot be reached is therefore not mistaken for one without proofs.
bool NoProofAtControl(const base::Error& err) {
  const StatusError* se = err.As<StatusError>();
  return se != nullptr && (se->Code == 404 || se->Code == 405);
}

}  // namespace

std::optional<std::array<uint8_t, 64>> identitySigner(std::string_view public_key, std::string_view private_key) {
  base::Result<std::vector<uint8_t>> priv = base::DecodeRawStd(private_key);
  // The size check must come before the comparison further down, which reads 32 bytes starting at
  // offset 32.
  if (!priv.ok() || priv->size() != kPrivateKeySize) return std::nullopt;
  while (!public_key.empty() && public_key.back() == '=') public_key.remove_suffix(1);
  base::Result<std::vector<uint8_t>> pub = base::DecodeRawStd(public_key);
  if (!pub.ok() || pub->size() != kPublicKeySize) return std::nullopt;
  // Signing with a key that does not belong to the registered public key would give a proof that
  // cannot verify, so a mismatched pair is treated as no key.
  if (!std::equal(pub->begin(), pub->end(), priv->begin() + kPublicKeySize)) {
    crypto::Wipe(*priv);
    return std::nullopt;
  }
  std::array<uint8_t, 64> key;
  std::copy(priv->begin(), priv->end(), key.begin());
  crypto::Wipe(*priv);
  // The caller now holds the key material and has to wipe it, as RegisterProven does on both of
  // its paths.
  return key;
}

base::Result<model::RegisterChallengeResponse> RegisterChallenge(const Client& c, const std::string& enroll_token) {
  model::RegisterChallengeResponse answer;
  base::Error err = c.doContext(base::Context::Background(), "POST", "/v1/nodes/register/challenge",
                                {{std::string(kEnrollTokenHeader), enroll_token}}, nullptr,
                                ReadInto(&answer, model::DecodeRegisterChallengeResponse));
  if (err) return err;
  return answer;
}

base::Result<Registration> RegisterProven(const Client& c, const std::string& name,
                                          const std::string& identity_public_key,
                                          const std::string& identity_private_key, const std::string& enroll_token) {
  Client::Headers headers = {{std::string(kEnrollTokenHeader), enroll_token}};
  model::RegisterNodeRequest req{name, identity_public_key};
  // Rendered before any request, so a record that cannot be encoded fails without contacting the
  // control.
  base::Result<std::string> body = base::Marshal(Body(req));
  if (!body.ok()) return body.error();

  std::optional<std::array<uint8_t, 64>> key = identitySigner(identity_public_key, identity_private_key);
  if (key) {
    base::Result<model::RegisterChallengeResponse> challenge = RegisterChallenge(c, enroll_token);
    if (challenge.ok()) {
      std::string message = model::RegisterProofMessage(challenge->challenge, *body);
      std::array<uint8_t, 64> sig = crypto::Ed25519Sign(*key, crypto::AsBytes(message));
      // The signature is unpadded base64url, an alphabet without a dot. The last dot therefore
      // separates the two parts even when the challenge contains dots.
      headers[std::string(kIdentityProofHeader)] = challenge->challenge + "." + base::EncodeRawURL(sig);
    } else if (!NoProofAtControl(challenge.error())) {
      crypto::Wipe(*key);
      return challenge.error();
    }
    crypto::Wipe(*key);
  }
  return PostRegister(c, headers, *body);
}

base::Result<Registration> Register(const Client& c, const std::string& name, const std::string& identity_public_key,
                                    const std::string& enroll_token) {
  return RegisterProven(c, name, identity_public_key, "", enroll_token);
}

base::Result<model::JoinNetworkResponse> Join(const Client& c, const std::string& network_id,
                                              const std::string& node_id, const std::string& join_token,
                                              const std::string& node_token) {
  if (base::Error err = ValidateNetworkID(network_id)) return err;
  Client::Headers headers = Bearer(node_token);
  headers[std::string(kAcceptPendingHeader)] = "1";
  model::JoinNetworkRequest req{node_id, join_token};
  model::JoinNetworkResponse answer;
  base::Error err =
      c.doContext(base::Context::Background(), "POST", base::Sprintf("/v1/networks/%s/join", PathEscape(network_id)),
                  headers, Body(req), ReadInto(&answer, model::DecodeJoinNetworkResponse));
  if (err) return err;
  // An answer that leaves the network ID out is passed on as it is, so the caller must be ready
  // for an empty one.
  if (!answer.network_id.empty()) {
    if (base::Error bad = ValidateNetworkID(answer.network_id)) return base::Wrap("the control's join answer", bad);
  }
  return answer;
}

base::Error Leave(const Client& c, const std::string& network_id, const std::string& node_id,
                  const std::string& node_token) {
  if (base::Error err = ValidateNetworkID(network_id)) return err;
  model::LeaveNetworkRequest req{node_id};
  return c.doContext(base::Context::Background(), "POST",
                     base::Sprintf("/v1/networks/%s/leave", PathEscape(network_id)), Bearer(node_token), Body(req),
                     nullptr);
}

base::Result<model::Node> Node(const Client& c, const std::string& node_id, const std::string& node_token) {
  // Escaping takes care of blanks and slashes, but a segment such as ".." is made of characters
  // that need no escaping and would change which path is meant. The check has to refuse it first.
  if (base::Error err = ValidateNodeID(node_id)) return err;
  model::Node answer;
  base::Error err = c.doContext(base::Context::Background(), "GET", base::Sprintf("/v1/nodes/%s", PathEscape(node_id)),
                                Bearer(node_token), nullptr, ReadInto(&answer, model::DecodeNode));
  if (err) return err;
  return answer;
}

}  // namespace cwent::node
