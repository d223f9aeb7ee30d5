#pragma once

// The control API's records. Keys are snake_case on the wire; times are
// RFC 3339; unknown keys in answers are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace cwent::base {
class JsonWriter;
}  // namespace cwent::base

namespace cwent::model {

struct Candidate {
  std::string addr;
  std::string kind;  // "static", "reflexive" or "local"
  bool operator==(const Candidate&) const = default;
};

struct Peer {
  std::string node_id;
  std::string name;
  std::string address;
  std::string identity_public_key;   // omitted when empty
  std::string wireguard_public_key;  // omitted when empty
  std::string wireguard_endpoint;    // omitted when empty
  base::Time last_seen_at;
  std::vector<Candidate> candidates;  // omitted when empty
  std::string nat;                    // omitted when empty
  uint64_t endpoints_version = 0;     // omitted when zero
  std::vector<std::string> routes;    // omitted when empty
};

struct Membership {
  std::string node_id;
  std::string network_id;
  std::string address;
  base::Time joined_at;
  std::string cidr;        // omitted when empty
  std::string dns_domain;  // omitted when empty
  std::string node_name;   // omitted when empty
};

struct Route {
  std::string id;
  std::string network_id;
  std::string node_id;
  std::string prefix;
  std::string status;  // "approved" or "pending"
  std::string source;
  bool nat = false;
  base::Time created_at;
  base::Time decided_at;  // omitted when zero
};

struct RelayInfo {
  std::string endpoint;
  std::string protocol;
  std::vector<std::string> reflectors;  // omitted when empty
  base::Time updated_at;
};

struct RelayTicketResponse {
  std::string ticket;
  std::string session_key;
  base::Time expires_at;
  // Absent or null: every peer; an empty list: none.
  std::optional<std::vector<std::string>> targets;
};

struct PublishWireGuardRequest {
  std::string public_key;  // always written
  std::string endpoint;    // always written
};

struct PublishEndpointsRequest {
  std::vector<Candidate> candidates;  // always written
  std::string nat;                    // omitted when empty
};

struct AdvertiseRoutesRequest {
  std::string network_id;
  std::vector<std::string> routes;  // always written
  std::optional<bool> nat;          // omitted when unset
};

struct WatchResponse {
  uint64_t version = 0;
};

struct PeerPathStatus {
  std::string peer_id;
  std::string role;             // omitted when empty
  std::string selected;         // omitted when empty
  double direct_rtt_ms = 0;     // omitted when zero
  double direct_loss_pct = 0;   // omitted when zero
  bool direct_ok = false;       // always written
  double relay_rtt_ms = 0;      // omitted when zero
  bool relay_ok = false;        // always written
  base::Time last_switch_at;    // omitted when zero
  std::string reason;           // omitted when empty
};

struct PathSwitch {
  base::Time at;
  std::string peer_id;
  std::string from;
  std::string to;
  std::string reason;  // omitted when empty
};

// A device as the control holds it.
struct Node {
  std::string id;
  std::string name;
  std::string identity_public_key;
  std::string wireguard_public_key;  // omitted when empty
  std::string wireguard_endpoint;    // omitted when empty
  base::Time wireguard_updated_at;
  base::Time created_at;
  base::Time last_seen_at;
  std::vector<Candidate> candidates;  // omitted when empty
  std::string nat;                    // omitted when empty
  uint64_t endpoints_version = 0;     // omitted when zero
  base::Time endpoints_updated_at;
};

struct RegisterNodeRequest {
  std::string name;
  std::string identity_public_key;  // standard base64 without padding
};

struct RegisterChallengeResponse {
  std::string challenge;  // opaque; used verbatim in the proof
  base::Time expires_at;
};

struct RegisterNodeResponse {
  Node node;
  std::string node_token;
};

struct JoinNetworkRequest {
  std::string node_id;
  std::string join_token;
};

struct JoinNetworkResponse {
  std::string network_id;
  std::string address;  // empty while the join waits for approval
  std::string status;   // omitted when empty; "pending" while it waits
};

struct LeaveNetworkRequest {
  std::string node_id;
};

struct StatusReport {
  std::string version;
  std::string os;
  std::vector<PeerPathStatus> peers;   // always written
  std::vector<PathSwitch> switches;    // omitted when empty
};

// Writes one record as a JSON object (keys in declaration order, empty
// fields left out as marked), for callers that embed records in a document of
// their own or indent them.
void WriteJson(base::JsonWriter& w, const Candidate& r);
void WriteJson(base::JsonWriter& w, const Peer& r);
void WriteJson(base::JsonWriter& w, const Membership& r);
void WriteJson(base::JsonWriter& w, const Route& r);
void WriteJson(base::JsonWriter& w, const RelayInfo& r);
void WriteJson(base::JsonWriter& w, const PublishWireGuardRequest& r);
void WriteJson(base::JsonWriter& w, const PublishEndpointsRequest& r);
void WriteJson(base::JsonWriter& w, const AdvertiseRoutesRequest& r);
void WriteJson(base::JsonWriter& w, const PeerPathStatus& r);
void WriteJson(base::JsonWriter& w, const PathSwitch& r);
void WriteJson(base::JsonWriter& w, const StatusReport& r);
void WriteJson(base::JsonWriter& w, const Node& r);
void WriteJson(base::JsonWriter& w, const RegisterNodeRequest& r);
void WriteJson(base::JsonWriter& w, const JoinNetworkRequest& r);
void WriteJson(base::JsonWriter& w, const LeaveNetworkRequest& r);

// Compact JSON of the records (the wire form).
std::string EncodeJson(const PublishWireGuardRequest& r);
std::string EncodeJson(const PublishEndpointsRequest& r);
std::string EncodeJson(const AdvertiseRoutesRequest& r);
// The only record with measured numbers: a NaN or an infinity is an error.
base::Result<std::string> EncodeJson(const StatusReport& r);
std::string EncodeJson(const Candidate& r);
std::string EncodeJson(const Peer& r);
std::string EncodeJson(const Membership& r);
std::string EncodeJson(const Route& r);
std::string EncodeJson(const RelayInfo& r);
std::string EncodeJson(const Node& r);
std::string EncodeJson(const RegisterNodeRequest& r);
std::string EncodeJson(const JoinNetworkRequest& r);
std::string EncodeJson(const LeaveNetworkRequest& r);

// Readers of the answer records from a decoded JSON value.
base::Result<Peer> DecodePeer(const nlohmann::json& j);
base::Result<std::vector<Peer>> DecodePeers(const nlohmann::json& j);
base::Result<std::vector<Membership>> DecodeMemberships(const nlohmann::json& j);
base::Result<std::vector<Route>> DecodeRoutes(const nlohmann::json& j);
base::Result<RelayInfo> DecodeRelayInfo(const nlohmann::json& j);
base::Result<RelayTicketResponse> DecodeRelayTicketResponse(const nlohmann::json& j);
base::Result<WatchResponse> DecodeWatchResponse(const nlohmann::json& j);
base::Result<Candidate> DecodeCandidate(const nlohmann::json& j);
base::Result<StatusReport> DecodeStatusReport(const nlohmann::json& j);
base::Result<Node> DecodeNode(const nlohmann::json& j);
base::Result<RegisterChallengeResponse> DecodeRegisterChallengeResponse(const nlohmann::json& j);
base::Result<RegisterNodeResponse> DecodeRegisterNodeResponse(const nlohmann::json& j);
base::Result<JoinNetworkResponse> DecodeJoinNetworkResponse(const nlohmann::json& j);

// The label that opens every registration proof message; the control checks
// proofs against the same text.
inline constexpr std::string_view kRegisterProofLabel = "cwent-register-proof-v1";

// The bytes a device's identity key signs to prove a registration: the
// label, a line feed, the challenge as received, a line feed, and the
// SHA-256 of the exact request body in lower-case hex (no final line feed).
std::string RegisterProofMessage(std::string_view challenge, std::string_view body);

}  // namespace cwent::model
