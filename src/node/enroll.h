#pragma once

// The requests only the command line makes: registering the device (with a
// signed identity proof when the control asks for one), joining and leaving
// a network, and reading the device's own record. Each is one exchange on
// Client::doContext and returns its error unchanged.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/model.h"
#include "node/client.h"

namespace cwent::node {

// Header names as the control expects them.
inline constexpr std::string_view kEnrollTokenHeader = "X-Cwent-Enroll-Token";
inline constexpr std::string_view kIdentityProofHeader = "X-Cwent-Identity-Proof";
inline constexpr std::string_view kAcceptPendingHeader = "X-Cwent-Accept-Pending";

// What a registration gives: the registered device and the bearer token of
// all its later requests.
struct Registration {
  model::Node node;
  std::string node_token;
};

// The signing key of a node.json key pair: the private key in standard
// base64 without padding must be 64 bytes whose second half is the public
// key (trailing "=" of the public-key text ignored). Anything else gives no
// key, and the registration goes without a proof.
std::optional<std::array<uint8_t, 64>> identitySigner(std::string_view public_key, std::string_view private_key);

// POST /v1/nodes/register/challenge with the enrolment token and no body.
base::Result<model::RegisterChallengeResponse> RegisterChallenge(const Client& c, const std::string& enroll_token);

// Registers the device. With a usable key pair it first fetches a challenge
// and signs the proof over the exact body bytes it then sends; a control
// that answers the challenge 404 or 405 gets the registration without a
// proof, any other challenge failure ends the registration. An answer
// without node ID or node token, or with a node ID that ValidateNodeID
// refuses, is an error.
base::Result<Registration> RegisterProven(const Client& c, const std::string& name,
                                          const std::string& identity_public_key,
                                          const std::string& identity_private_key, const std::string& enroll_token);
// The same without a private key: never a challenge, never a proof.
base::Result<Registration> Register(const Client& c, const std::string& name, const std::string& identity_public_key,
                                    const std::string& enroll_token);

// POST /v1/networks/{network}/join, accepting a "pending" answer. The network
// ID, and the one the answer names, must pass ValidateNetworkID.
base::Result<model::JoinNetworkResponse> Join(const Client& c, const std::string& network_id,
                                              const std::string& node_id, const std::string& join_token,
                                              const std::string& node_token);

// POST /v1/networks/{network}/leave; any 2xx answer is success.
base::Error Leave(const Client& c, const std::string& network_id, const std::string& node_id,
                  const std::string& node_token);

// GET /v1/nodes/{node}: the device's record as the control holds it.
base::Result<model::Node> Node(const Client& c, const std::string& node_id, const std::string& node_token);

}  // namespace cwent::node
