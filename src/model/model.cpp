/*
 * Turns the control API's records into JSON text and back, and builds the message signed at
 * registration. Encoding runs from EncodeJson through base::Marshal to the WriteJson overload of
 * the record, which calls further overloads for nested lists. Decoding reads one key at a time
 * into a fresh record and gives up at the first error, so callers get a whole record or an error.
 * Nothing is shared between calls. The key names stand separately in the writer and the decoder of
 * a record, so a renamed key has to change in both.
 */
#include "model/model.h"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace cwent::model {
namespace {

using base::EmptyAs;
using base::JsonWriter;
using base::Take;
using nlohmann::json;

// A list of records under key: absent or null gives an empty list, each
// element is read by decode (a null element is a zero record).
template <class T, class Decode>
base::Error TakeList(const json& j, std::string_view key, Decode&& decode, std::vector<T>* out) {
  // The result holds a pointer to the array inside j, so there are three outcomes: an error for a
  // value of the wrong type, a null pointer for no list, and a list to walk.
  auto list = base::GetList(j, key);
  if (!list.ok()) return list.error();
  // Clearing comes before the null check so that an absent key also empties a vector that already
  // held elements.
  out->clear();
  if (*list == nullptr) return base::Error();
  out->reserve((*list)->size());
  for (const json& e : **list) {
    base::Result<T> r = decode(e);
    // The element's error is wrapped with the key of the list: {"candidates":[1]} is reported
    // under "candidates". Elements read before the bad one stay in out, which does no harm as the
    // decoders here drop the whole record on an error.
    if (!r.ok()) return base::Errorf("json: cannot read key %q: %w", key, r.error());
    out->push_back(std::move(r).value());
  }
  return base::Error();
}

// A top-level answer that is a list of records; null reads as empty.
template <class T, class Decode>
base::Result<std::vector<T>> DecodeList(const json& j, std::string_view what, Decode&& decode) {
  std::vector<T> out;
  if (j.is_null()) return out;
  // what serves the message alone: an object given to DecodePeers yields "expected a list of
  // peers, got object".
  if (!j.is_array()) return base::Errorf("json: expected a list of %s, got %s", what, base::JsonTypeName(j));
  out.reserve(j.size());
  for (const json& e : j) {
    base::Result<T> r = decode(e);
    // One bad element fails the whole answer. There is no enclosing key to add, so the element's
    // own error goes back unchanged.
    if (!r.ok()) return r.error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// Writes one list element; the overload set of WriteJson cannot be passed as
// a function itself.
template <class T>
void WriteEach(JsonWriter& w, const T& r) {
  // Naming the type, as in WriteEach<Candidate>, gives one definite function to pass to List or
  // OptList, and the overload is then chosen from r.
  WriteJson(w, r);
}

// For records of texts, integers, flags and times only, which always encode.
template <class T>
std::string Encode(const T& r) {
  // A failed Marshal would come out as an empty string with no error for the caller. A record with
  // a double must therefore not pass through here, since a NaN would be lost silently.
  base::Result<std::string> out = base::Marshal([&](JsonWriter& w) { WriteJson(w, r); });
  return out.ok() ? std::move(out).value() : std::string();
}

base::Result<PeerPathStatus> DecodePeerPathStatus(const json& j) {
  PeerPathStatus s;
  // The pattern of the decoders below: Take stores a good value in the field and hands back the
  // error otherwise, and || stops the chain at the first error. Keys are thus checked in the order
  // written, and the first bad one is the one reported. Fields whose keys are absent keep their
  // defaults.
  base::Error err;
  (err = Take(base::GetString(j, "peer_id"), &s.peer_id)) ||
      (err = Take(base::GetString(j, "role"), &s.role)) ||
      (err = Take(base::GetString(j, "selected"), &s.selected)) ||
      (err = Take(base::GetDouble(j, "direct_rtt_ms"), &s.direct_rtt_ms)) ||
      (err = Take(base::GetDouble(j, "direct_loss_pct"), &s.direct_loss_pct)) ||
      (err = Take(base::GetBool(j, "direct_ok"), &s.direct_ok)) ||
      (err = Take(base::GetDouble(j, "relay_rtt_ms"), &s.relay_rtt_ms)) ||
      (err = Take(base::GetBool(j, "relay_ok"), &s.relay_ok)) ||
      (err = Take(base::GetTime(j, "last_switch_at"), &s.last_switch_at)) ||
      (err = Take(base::GetString(j, "reason"), &s.reason));
  if (err) return err;
  return s;
}

// Serves as the element reader for "switches" in DecodeStatusReport, so an error from here arrives
// wrapped with that key.
base::Result<PathSwitch> DecodePathSwitch(const json& j) {
  PathSwitch s;
  base::Error err;
  (err = Take(base::GetTime(j, "at"), &s.at)) || (err = Take(base::GetString(j, "peer_id"), &s.peer_id)) ||
      (err = Take(base::GetString(j, "from"), &s.from)) || (err = Take(base::GetString(j, "to"), &s.to)) ||
      (err = Take(base::GetString(j, "reason"), &s.reason));
  if (err) return err;
  return s;
}

}  // namespace

// Both keys are written even when empty, so a candidate has the same two keys wherever it is
// embedded.
void WriteJson(JsonWriter& w, const Candidate& c) {
  w.BeginObject();
  w.String("addr", c.addr);
  w.String("kind", c.kind);
  w.EndObject();
}

// The order of these calls is the order of the keys in the text, which the tests compare byte for
// byte. The Opt calls drop an empty or zero value, while the plain ones keep it: an empty peer
// still has node_id, name, address and a last_seen_at of 0001-01-01T00:00:00Z.
void WriteJson(JsonWriter& w, const Peer& p) {
  w.BeginObject();
  w.String("node_id", p.node_id);
  w.String("name", p.name);
  w.String("address", p.address);
  w.OptString("identity_public_key", p.identity_public_key);
  w.OptString("wireguard_public_key", p.wireguard_public_key);
  w.OptString("wireguard_endpoint", p.wireguard_endpoint);
  w.Time("last_seen_at", p.last_seen_at);
  w.OptList("candidates", p.candidates, WriteEach<Candidate>);
  w.OptString("nat", p.nat);
  w.OptUint("endpoints_version", p.endpoints_version);
  w.OptStringList("routes", p.routes);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Membership& m) {
  w.BeginObject();
  w.String("node_id", m.node_id);
  w.String("network_id", m.network_id);
  w.String("address", m.address);
  w.Time("joined_at", m.joined_at);
  // From here on empty values are dropped, so a membership with only dns_domain set among these
  // three ends with that single key.
  w.OptString("cidr", m.cidr);
  w.OptString("dns_domain", m.dns_domain);
  w.OptString("node_name", m.node_name);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Route& r) {
  w.BeginObject();
  w.String("id", r.id);
  w.String("network_id", r.network_id);
  w.String("node_id", r.node_id);
  w.String("prefix", r.prefix);
  w.String("status", r.status);
  w.String("source", r.source);
  // Written even when false, unlike decided_at below, which is missing until a time has been set.
  w.Bool("nat", r.nat);
  w.Time("created_at", r.created_at);
  w.OptTime("decided_at", r.decided_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PeerPathStatus& s) {
  w.BeginObject();
  w.String("peer_id", s.peer_id);
  w.OptString("role", s.role);
  w.OptString("selected", s.selected);
  // A zero measurement is dropped and decodes as 0 again, so a reader of the text cannot tell a
  // measured zero from no measurement. The two flags are written in either state: a status with
  // only peer_id set gives {"peer_id":"p0","direct_ok":false,"relay_ok":false}.
  w.OptNumber("direct_rtt_ms", s.direct_rtt_ms);
  w.OptNumber("direct_loss_pct", s.direct_loss_pct);
  w.Bool("direct_ok", s.direct_ok);
  w.OptNumber("relay_rtt_ms", s.relay_rtt_ms);
  w.Bool("relay_ok", s.relay_ok);
  w.OptTime("last_switch_at", s.last_switch_at);
  w.OptString("reason", s.reason);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PathSwitch& s) {
  w.BeginObject();
  w.Time("at", s.at);
  w.String("peer_id", s.peer_id);
  w.String("from", s.from);
  w.String("to", s.to);
  // The one key of a switch that may be missing; the time and both ends of the change are written
  // even when empty.
  w.OptString("reason", s.reason);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RelayInfo& r) {
  w.BeginObject();
  w.String("endpoint", r.endpoint);
  w.String("protocol", r.protocol);
  w.OptStringList("reflectors", r.reflectors);
  // A zero time is kept here, as 0001-01-01T00:00:00Z, whereas an empty reflectors list leaves no
  // key.
  w.Time("updated_at", r.updated_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PublishWireGuardRequest& r) {
  w.BeginObject();
  w.String("public_key", r.public_key);
  w.String("endpoint", r.endpoint);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PublishEndpointsRequest& r) {
  w.BeginObject();
  // List with kEmpty writes [] where OptList would drop the key, so publishing no candidates is
  // stated openly: an empty request encodes as {"candidates":[]}.
  w.List("candidates", r.candidates, EmptyAs::kEmpty, WriteEach<Candidate>);
  w.OptString("nat", r.nat);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AdvertiseRoutesRequest& r) {
  w.BeginObject();
  w.String("network_id", r.network_id);
  w.StringList("routes", r.routes, EmptyAs::kEmpty);
  // Tests whether a value is set, not what it is. Unset leaves the key out, false writes
  // "nat":false and true writes "nat":true; testing *r.nat instead would merge the first two.
  if (r.nat.has_value()) w.Bool("nat", *r.nat);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StatusReport& r) {
  w.BeginObject();
  w.String("version", r.version);
  w.String("os", r.os);
  // An empty peers list is written as [], but an empty switches list leaves no key, so a report
  // with neither ends in "peers":[].
  w.List("peers", r.peers, EmptyAs::kEmpty, WriteEach<PeerPathStatus>);
  w.OptList("switches", r.switches, WriteEach<PathSwitch>);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Node& n) {
  w.BeginObject();
  w.String("id", n.id);
  w.String("name", n.name);
  w.String("identity_public_key", n.identity_public_key);
  w.OptString("wireguard_public_key", n.wireguard_public_key);
  w.OptString("wireguard_endpoint", n.wireguard_endpoint);
  // This and the three other times are written even when zero, so a node with just an id still
  // carries four year 1 times.
  w.Time("wireguard_updated_at", n.wireguard_updated_at);
  w.Time("created_at", n.created_at);
  w.Time("last_seen_at", n.last_seen_at);
  w.OptList("candidates", n.candidates, WriteEach<Candidate>);
  w.OptString("nat", n.nat);
  w.OptUint("endpoints_version", n.endpoints_version);
  w.Time("endpoints_updated_at", n.endpoints_updated_at);
  w.EndObject();
}

// A registration proof covers the SHA-256 of the request body, so a change to key order, spacing
// or escaping here changes the proof too. The text that is hashed must be the very text that is
// sent.
void WriteJson(JsonWriter& w, const RegisterNodeRequest& r) {
  w.BeginObject();
  w.String("name", r.name);
  w.String("identity_public_key", r.identity_public_key);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const JoinNetworkRequest& r) {
  w.BeginObject();
  w.String("node_id", r.node_id);
  w.String("join_token", r.join_token);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const LeaveNetworkRequest& r) {
  w.BeginObject();
  w.String("node_id", r.node_id);
  w.EndObject();
}

// These overloads return plain text because none of their records holds a double. Giving one of
// them a double field would also mean returning a Result, as the StatusReport overload does.
std::string EncodeJson(const Node& r) { return Encode(r); }
std::string EncodeJson(const RegisterNodeRequest& r) { return Encode(r); }
std::string EncodeJson(const JoinNetworkRequest& r) { return Encode(r); }
std::string EncodeJson(const LeaveNetworkRequest& r) { return Encode(r); }
std::string EncodeJson(const PublishWireGuardRequest& r) { return Encode(r); }
std::string EncodeJson(const PublishEndpointsRequest& r) { return Encode(r); }
std::string EncodeJson(const AdvertiseRoutesRequest& r) { return Encode(r); }
std::string EncodeJson(const Candidate& r) { return Encode(r); }
std::string EncodeJson(const Peer& r) { return Encode(r); }
std::string EncodeJson(const Membership& r) { return Encode(r); }
std::string EncodeJson(const Route& r) { return Encode(r); }
std::string EncodeJson(const RelayInfo& r) { return Encode(r); }

// Calls Marshal directly instead of Encode so that the error for a NaN in a peer's measurements
// reaches the caller.
base::Result<std::string> EncodeJson(const StatusReport& r) {
  return base::Marshal([&](JsonWriter& w) { WriteJson(w, r); });
}

// Reads the elements of the candidates lists of both Peer and Node. The text of kind is taken as
// it comes and not compared with the known kinds.
base::Result<Candidate> DecodeCandidate(const json& j) {
  Candidate c;
  base::Error err;
  (err = Take(base::GetString(j, "addr"), &c.addr)) || (err = Take(base::GetString(j, "kind"), &c.kind));
  if (err) return err;
  return c;
}

// TakeList already returns a plain error, so it joins the chain without Take. The version is read
// as a full 64-bit unsigned number, up to 18446744073709551615. Endpoints and addresses are kept
// as text without parsing, so a wireguard_endpoint of "roaming" is accepted.
base::Result<Peer> DecodePeer(const json& j) {
  Peer p;
  base::Error err;
  (err = Take(base::GetString(j, "node_id"), &p.node_id)) || (err = Take(base::GetString(j, "name"), &p.name)) ||
      (err = Take(base::GetString(j, "address"), &p.address)) ||
      (err = Take(base::GetString(j, "identity_public_key"), &p.identity_public_key)) ||
      (err = Take(base::GetString(j, "wireguard_public_key"), &p.wireguard_public_key)) ||
      (err = Take(base::GetString(j, "wireguard_endpoint"), &p.wireguard_endpoint)) ||
      (err = Take(base::GetTime(j, "last_seen_at"), &p.last_seen_at)) ||
      (err = TakeList(j, "candidates", DecodeCandidate, &p.candidates)) ||
      (err = Take(base::GetString(j, "nat"), &p.nat)) ||
      (err = Take(base::GetUint64(j, "endpoints_version"), &p.endpoints_version)) ||
      (err = Take(base::GetStringList(j, "routes"), &p.routes));
  if (err) return err;
  return p;
}

base::Result<std::vector<Peer>> DecodePeers(const json& j) { return DecodeList<Peer>(j, "peers", DecodePeer); }

namespace {

base::Result<Membership> DecodeMembership(const json& j) {
  Membership m;
  base::Error err;
  (err = Take(base::GetString(j, "node_id"), &m.node_id)) ||
      (err = Take(base::GetString(j, "network_id"), &m.network_id)) ||
      (err = Take(base::GetString(j, "address"), &m.address)) ||
      (err = Take(base::GetTime(j, "joined_at"), &m.joined_at)) ||
      (err = Take(base::GetString(j, "cidr"), &m.cidr)) ||
      (err = Take(base::GetString(j, "dns_domain"), &m.dns_domain)) ||
      (err = Take(base::GetString(j, "node_name"), &m.node_name));
  if (err) return err;
  return m;
}

// An absent decided_at leaves the zero time, which matches the writer dropping it, so an undecided
// route survives a round trip. The status is not checked against the two known texts.
base::Result<Route> DecodeRoute(const json& j) {
  Route r;
  base::Error err;
  (err = Take(base::GetString(j, "id"), &r.id)) || (err = Take(base::GetString(j, "network_id"), &r.network_id)) ||
      (err = Take(base::GetString(j, "node_id"), &r.node_id)) ||
      (err = Take(base::GetString(j, "prefix"), &r.prefix)) ||
      (err = Take(base::GetString(j, "status"), &r.status)) ||
      (err = Take(base::GetString(j, "source"), &r.source)) || (err = Take(base::GetBool(j, "nat"), &r.nat)) ||
      (err = Take(base::GetTime(j, "created_at"), &r.created_at)) ||
      (err = Take(base::GetTime(j, "decided_at"), &r.decided_at));
  if (err) return err;
  return r;
}

}  // namespace

// The name "memberships" appears in the error for a value that is not a list; it is not looked up
// as a key, since the answer itself is the list.
base::Result<std::vector<Membership>> DecodeMemberships(const json& j) {
  return DecodeList<Membership>(j, "memberships", DecodeMembership);
}

base::Result<std::vector<Route>> DecodeRoutes(const json& j) { return DecodeList<Route>(j, "routes", DecodeRoute); }

base::Result<RelayInfo> DecodeRelayInfo(const json& j) {
  RelayInfo r;
  base::Error err;
  (err = Take(base::GetString(j, "endpoint"), &r.endpoint)) ||
      (err = Take(base::GetString(j, "protocol"), &r.protocol)) ||
      (err = Take(base::GetStringList(j, "reflectors"), &r.reflectors)) ||
      (err = Take(base::GetTime(j, "updated_at"), &r.updated_at));
  if (err) return err;
  return r;
}

// Lets a caller tell three kinds of targets apart: no value, an empty list and a filled one.
base::Result<RelayTicketResponse> DecodeRelayTicketResponse(const json& j) {
  RelayTicketResponse r;
  base::Error err;
  (err = Take(base::GetString(j, "ticket"), &r.ticket)) ||
      (err = Take(base::GetString(j, "session_key"), &r.session_key)) ||
      (err = Take(base::GetTime(j, "expires_at"), &r.expires_at));
  if (err) return err;
  // Absent or null means every peer, which an empty list must not be
  // confused with: look at the key before reading the list.
  auto list = base::GetList(j, "targets");
  if (!list.ok()) return list.error();
  // With "targets":[] the pointer is set, so r.targets becomes an engaged, empty vector; with null
  // or no key it stays nullopt.
  if (*list != nullptr) {
    std::vector<std::string> targets;
    // Reads the same key again, now checking the elements: [1] passes GetList above but fails
    // here.
    if ((err = Take(base::GetStringList(j, "targets"), &targets))) return err;
    r.targets = std::move(targets);
  }
  return r;
}

// The version is unsigned, so -1 is an error and does not wrap to a huge number.
base::Result<WatchResponse> DecodeWatchResponse(const json& j) {
  WatchResponse r;
  if (base::Error err = Take(base::GetUint64(j, "version"), &r.version)) return err;
  return r;
}

// Both lists may be absent or null and then read as empty, which mirrors the writer leaving out an
// empty switches list.
base::Result<StatusReport> DecodeStatusReport(const json& j) {
  StatusReport r;
  base::Error err;
  (err = Take(base::GetString(j, "version"), &r.version)) || (err = Take(base::GetString(j, "os"), &r.os)) ||
      (err = TakeList(j, "peers", DecodePeerPathStatus, &r.peers)) ||
      (err = TakeList(j, "switches", DecodePathSwitch, &r.switches));
  if (err) return err;
  return r;
}

// Also reads the node nested in a registration answer, where its error is wrapped with the key
// "node". Used directly, it reports the inner key alone.
base::Result<Node> DecodeNode(const json& j) {
  Node n;
  base::Error err;
  (err = Take(base::GetString(j, "id"), &n.id)) || (err = Take(base::GetString(j, "name"), &n.name)) ||
      (err = Take(base::GetString(j, "identity_public_key"), &n.identity_public_key)) ||
      (err = Take(base::GetString(j, "wireguard_public_key"), &n.wireguard_public_key)) ||
      (err = Take(base::GetString(j, "wireguard_endpoint"), &n.wireguard_endpoint)) ||
      (err = Take(base::GetTime(j, "wireguard_updated_at"), &n.wireguard_updated_at)) ||
      (err = Take(base::GetTime(j, "created_at"), &n.created_at)) ||
      (err = Take(base::GetTime(j, "last_seen_at"), &n.last_seen_at)) ||
      (err = TakeList(j, "candidates", DecodeCandidate, &n.candidates)) ||
      (err = Take(base::GetString(j, "nat"), &n.nat)) ||
      (err = Take(base::GetUint64(j, "endpoints_version"), &n.endpoints_version)) ||
      (err = Take(base::GetTime(j, "endpoints_updated_at"), &n.endpoints_updated_at));
  if (err) return err;
  return n;
}

// The challenge is kept exactly as received because it goes unchanged into RegisterProofMessage.
// The expiry is parsed but not compared with the clock here.
base::Result<RegisterChallengeResponse> DecodeRegisterChallengeResponse(const json& j) {
  RegisterChallengeResponse r;
  base::Error err;
  (err = Take(base::GetString(j, "challenge"), &r.challenge)) ||
      (err = Take(base::GetTime(j, "expires_at"), &r.expires_at));
  if (err) return err;
  return r;
}

base::Result<RegisterNodeResponse> DecodeRegisterNodeResponse(const json& j) {
  RegisterNodeResponse r;
  auto node = base::GetObject(j, "node");
  if (!node.ok()) return node.error();
  // Without a node object r.node keeps its defaults, so the answer {} decodes successfully with an
  // empty id and an empty token. A caller that depends on them has to check for empty values
  // itself.
  if (*node != nullptr) {
    base::Result<Node> n = DecodeNode(**node);
    if (!n.ok()) return base::Errorf("json: cannot read key %q: %w", "node", n.error());
    r.node = std::move(n).value();
  }
  if (base::Error err = Take(base::GetString(j, "node_token"), &r.node_token)) return err;
  return r;
}

// A pending join may come without an address; it then decodes with an empty one and status
// "pending", not as an error.
base::Result<JoinNetworkResponse> DecodeJoinNetworkResponse(const json& j) {
  JoinNetworkResponse r;
  base::Error err;
  (err = Take(base::GetString(j, "network_id"), &r.network_id)) ||
      (err = Take(base::GetString(j, "address"), &r.address)) ||
      (err = Take(base::GetString(j, "status"), &r.status));
  if (err) return err;
  return r;
}

std::string RegisterProofMessage(std::string_view challenge, std::string_view body) {
  // Hashes the body byte for byte, without parsing it, so two bodies with equal JSON but different
  // spacing give different messages.
  std::array<uint8_t, 32> digest = crypto::Sha256(crypto::AsBytes(body));
  std::string out;
  // The 2 stands for the two line feeds, and each digest byte takes two hex digits. For the
  // challenge "v1.abc" that makes 23 + 6 + 2 + 64 = 95 bytes, the exact final length.
  out.reserve(kRegisterProofLabel.size() + challenge.size() + 2 + 2 * digest.size());
  out += kRegisterProofLabel;
  out += '\n';
  // Added without escaping or trimming. The label and the 64 digits at the end have fixed lengths,
  // so the bounds of the challenge stay clear whatever it contains.
  out += challenge;
  out += '\n';
  out += base::HexLower(digest);
  return out;
}

}  // namespace cwent::model
