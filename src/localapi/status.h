#pragma once

// The local status document: made afresh on every request from node.json,
// path-state.json and the agent's pass health.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace cwent::localapi {

// The agent's pass health as the document shows it. A zero time means never.
struct Health {
  uint64_t Count = 0;
  base::Time LastAt;
  base::Time LastOKAt;
  std::string LastError;
};

struct NodeInfo {
  std::string ID;
  std::string Name;
  std::string ControlURL;
};

struct NetworkInfo {
  std::string ID;
  std::string Address;
};

struct PathMetrics {
  bool OK = false;
  double RTTMs = 0;
  double LossPct = 0;
};

struct PeerInfo {
  std::string ID;
  std::string Name;
  std::string Address;
  std::string Role;
  std::string Selected;
  PathMetrics Direct;
  PathMetrics Relay;
  std::string Reason;
  base::Time LastSwitchAt;
  base::Time UpdatedAt;
};

// The document; written with WriteJson in its fixed key order.
struct Status {
  std::string Version;
  std::string OS;
  std::string PathMode;
  std::string Dataplane;
  base::Time StartedAt;
  base::Time GeneratedAt;
  bool Joined = false;
  std::optional<NodeInfo> Node;       // absent without node.json
  std::vector<NetworkInfo> Networks;  // sorted by ID
  Health Reconcile;
  std::vector<PeerInfo> Peers;        // sorted by name, then ID
};

// What the document is made from, fixed at start.
struct Source {
  std::string StateDir;
  std::string Version;
  std::string OS;
  std::string PathMode;
  std::string Dataplane;
  base::Time StartedAt;
  // Absent: zero health.
  std::function<localapi::Health()> Health;
  // Absent: the system clock.
  std::function<base::Time()> Now;

  // Reads the state files and builds the document. The error messages are
  // fixed texts naming the file and the kind of failure: they never quote
  // the files' content, which holds the node token.
  base::Result<localapi::Status> Status() const;
};

// Texts longer than 300 bytes become their first 300 bytes and "..."; the
// cut may fall inside a character.
std::string clip(std::string_view text);

void WriteJson(base::JsonWriter& w, const Status& s);
// The error document {"error": message}.
void WriteErrorJson(base::JsonWriter& w, std::string_view message);

}  // namespace cwent::localapi
