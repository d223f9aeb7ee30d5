#pragma once

// The path engine under the auto path mode: ICMP probes that measure a path,
// the one rule that turns round-trip samples into Metrics, the per-peer
// choice between the direct and the relay path, and the two files that hold
// per-peer path state (path-state.json) and the switch history
// (path-events.jsonl).
//
// The engine keeps no state between calls: everything per peer travels in
// the PeerState the caller passes in and gets back.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "pathengine/metrics.h"
#include "platform/icmp.h"

namespace cwent::pathengine {

// Path names.
inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kRelay = "relay";

// The score of an unavailable measurement. A relay measured without its
// round trip scores kRelayAnsweredScore when it answered; Select treats any
// relay score at or above that as "no real round trip known".
inline constexpr double kUnavailableScore = 1e9;
inline constexpr double kRelayAnsweredScore = 1e8;

inline constexpr std::string_view kStateFileName = "path-state.json";
inline constexpr std::string_view kEventsFileName = "path-events.jsonl";

// The path state of one peer.
struct PeerState {
  std::string PeerID;
  std::string Name;
  std::string Address;
  std::string Role;       // "authority" or "follower"; omitted when empty
  std::string Selected;   // "direct", "relay", or empty before the first selection
  std::string Best;       // empty when neither path was available
  std::string Candidate;  // omitted when empty
  int64_t CandidateWins = 0;
  std::string DirectEndpoint;  // omitted when empty
  std::string RelayEndpoint;   // omitted when empty
  Metrics Direct;
  Metrics Relay;
  std::string Reason;
  base::Time LastSwitchAt;  // the zero time when there was no switch
  base::Time UpdatedAt;

  // In memory only, never written: LastSwitchAt on the monotonic clock and
  // UpdatedAt on the boot clock, set beside them. The hold-down is measured
  // on the first, the measurement's age on the second (which counts the
  // time this machine slept, when the world changed on), so a step of the
  // wall clock moves neither. Unset for times read from the file until
  // Restamp.
  std::optional<base::Monotonic> LastSwitchMono;
  std::optional<base::BootTime> UpdatedBoot;
};

// The present on every clock: the wall time is what the files show, the
// monotonic one what intervals are measured on, the boot one what ages are.
struct Instant {
  base::Time wall;
  base::Monotonic mono;
  base::BootTime boot;
};

// Gives the saved times that have no copy on their clock one, once, after
// they were read from the file: a time age = now.wall - saved (at least 0, so
// a time in the future counts as now) before now on that clock. Zero times
// get none.
void Restamp(PeerState& s, const Instant& now);

// Time since UpdatedAt (on the boot clock) and since LastSwitchAt (on the
// monotonic clock), as Restamp would derive it when the copy is unset; 0
// for a zero time.
base::Duration SinceUpdated(const PeerState& s, const Instant& now);
base::Duration SinceSwitch(const PeerState& s, const Instant& now);

// The record of path-state.json.
struct State {
  std::map<std::string, PeerState> Peers;
};

// One line of path-events.jsonl: a switch between direct and relay.
struct PathEvent {
  base::Time Timestamp;
  std::string PeerID;
  std::string Name;
  std::string Role;  // omitted when empty
  std::string From;
  std::string To;
  std::string Reason;
};

// ---- Measurements ----

// available false, loss 100, score 1e9, no samples, and error.
Metrics UnavailableMetrics(std::string error = "");

// One measurement from round-trip samples in ms (in the order taken) and the
// number of probes sent.
Metrics MetricsFromSamples(const std::vector<double>& samples, int64_t sent);

// Rounds to one decimal, halves away from zero.
double round1(double v);

// ---- Probes ----

// The ICMP payload every probe sends (32 bytes).
inline constexpr std::string_view kEchoPayload = "abcdefghijklmnopqrstuvwabcdefghi";

// What one echo gives: rtt_ms >= 0 on success, else failure says why.
using EchoOutcome = platform::EchoResult;

// The collaborators of the probes; Default(ctx) is the real ICMP echo, the
// monotonic clock and a sleep that ends on ctx. Tests replace them. (Probe
// and ProbeBurst keep one signature each, so they bind to std::function as
// is.)
struct ProbeDeps {
  // One echo to target with the given time-out (already at least 1 s).
  std::function<EchoOutcome(const std::string& target, base::Duration timeout)> Echo;
  // A whole burst from one socket (platform::EchoBurst, stopping with the
  // caller), for ProbeBurst; empty: a thread per Echo.
  std::function<std::vector<EchoOutcome>(const std::string& target, int count, base::Duration interval,
                                         base::Duration timeout)>
      Burst;
  std::function<base::Monotonic()> Now;
  std::function<void(base::Duration)> Sleep;
  // True once the caller stopped: no further echo starts (the probe then
  // comes back short, and the caller drops it). Empty: never.
  std::function<bool()> Stopped;

  static ProbeDeps Default(const base::Context& ctx);
};

// Sequential echoes one second apart (count < 1 means 4; timeout <= 0 means
// 1.2 s). Failures are data: no sample gives the unavailable measurement
// with the first failure text. A cancelled ctx ends the spacing sleeps and
// starts no further echo.
Metrics Probe(const base::Context& ctx, const std::string& target, int count, base::Duration timeout);
Metrics ProbeWith(const ProbeDeps& deps, const std::string& target, int count, base::Duration timeout);

// Concurrent echoes started interval apart (count < 1 means 3; timeout <= 0
// means 1.2 s; interval <= 0 starts all at once). Samples are kept in start
// order; the failure text is that of the lowest failed echo.
Metrics ProbeBurst(const base::Context& ctx, const std::string& target, int count, base::Duration interval,
                   base::Duration timeout);
Metrics ProbeBurstWith(const ProbeDeps& deps, const std::string& target, int count, base::Duration interval,
                       base::Duration timeout);

// ---- Selection ----

// The other path: "relay" for "direct", "direct" for anything else.
std::string_view opposite(std::string_view path);

// The next state of one peer after a measurement of both paths. Wins
// required below 1 means 3. PeerID, Name, Address, Role and the endpoints are
// passed through unchanged. A change of Selected between "direct" and
// "relay" is a switch, which the caller records as a PathEvent. The
// hold-down is measured on the monotonic clock; the times set are both.
PeerState Select(const PeerState& prev, const Metrics& direct, const Metrics& relay, const Instant& now,
                 base::Duration hold_down, int wins_required);

// ---- Files ----

// The cause of Load's error when path-state.json is there but cannot be
// decoded (its message is the decoder's, unchanged): err.Is(kErrStateUndecodable).
extern const base::Error kErrStateUndecodable;

// Reads path-state.json in state_dir. A missing file, and a file whose
// "peers" is absent or null, give an empty map and no error; any other read
// error and any JSON error are returned.
base::Result<std::map<std::string, PeerState>> Load(const std::string& state_dir);

// Load for the agent's pass: an undecodable path-state.json reads as an
// empty map (the next Save replaces it) and warn gets the decode error, so
// the caller can log one warning (keyed with its log-once set) instead of
// failing every pass. Read errors other than a missing file still fail.
base::Result<std::map<std::string, PeerState>> LoadOrEmpty(const std::string& state_dir,
                                                          const std::function<void(const base::Error&)>& warn);

// Writes path-state.json (two-space indent, no final line feed, mode 0600)
// through a flushed "<name>.tmp" and a rename; creates state_dir (0700) when
// missing.
base::Error Save(const std::string& state_dir, const std::map<std::string, PeerState>& peers);

// Appends one compact JSON line to path-events.jsonl (created 0600) in one
// write; creates state_dir (0700) when missing.
base::Error AppendEvent(const std::string& state_dir, const PathEvent& event);

// ---- JSON forms ----

void WriteJson(base::JsonWriter& w, const Metrics& m);
void WriteJson(base::JsonWriter& w, const PeerState& p);
void WriteJson(base::JsonWriter& w, const State& s);
void WriteJson(base::JsonWriter& w, const PathEvent& e);

// Readers of the same records; absent keys and null give zero values.
base::Result<Metrics> ReadMetrics(const nlohmann::json& j);
base::Result<PeerState> ReadPeerState(const nlohmann::json& j);
base::Result<State> ReadState(const nlohmann::json& j);
base::Result<PathEvent> ReadPathEvent(const nlohmann::json& j);

// The exact bytes of path-state.json for these peers.
base::Result<std::string> EncodeState(const State& s);

}  // namespace cwent::pathengine
