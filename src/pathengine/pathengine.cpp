/*
 * Measures a peer's direct and relay paths with echoes and decides, with damping, which of the two
 * the peer should use. Probes collect round-trip samples through replaceable functions, and the
 * samples are folded into one score per path, where lower is better. Selection takes the previous
 * state, both measurements and the current clock readings, and returns a new state without
 * changing its inputs. The remaining code turns states and events into JSON, reads them back with
 * type checks, and keeps the states in one rewritten file and the events in a file that grows by
 * one line per event.
 */
#include "pathengine/pathengine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/ipv4.h"
#include "platform/system.h"

namespace cwent::pathengine {

namespace {

constexpr base::Duration kDefaultProbeTimeout = base::Duration::Milliseconds(1200);
constexpr base::Duration kMinEchoTimeout = base::Duration::Seconds(1);
// Measured from the start of one echo to the start of the next in a sequential probe, not from its
// reply.
constexpr base::Duration kProbeSpacing = base::Duration::Seconds(1);
constexpr int kDefaultProbeCount = 4;
constexpr int kDefaultBurstCount = 3;
constexpr int kDefaultWinsRequired = 3;
constexpr uint32_t kDirMode = 0700;
constexpr uint32_t kFileMode = 0600;

// One echo: the target must be a plain IPv4 address; the time-out is whole
// milliseconds and never below one second.
base::Duration echoTimeout(base::Duration timeout) {
  return std::max(base::Duration::Milliseconds(timeout.milliseconds()), kMinEchoTimeout);
}

// A target that does not parse comes back as a failed echo, so a sequential probe counts it as
// loss and reports this text as its error.
EchoOutcome echoOnce(const ProbeDeps& deps, const std::string& target, base::Duration timeout) {
  if (!base::IPv4Addr::Parse(target).ok()) {
    EchoOutcome out;
    out.failure = "not an IPv4 address: " + target;
    return out;
  }
  return deps.Echo(target, echoTimeout(timeout));
}

// Samples to a measurement; without any sample the unavailable one carrying
// the first failure.
Metrics finish(const std::vector<double>& samples, int64_t sent, const std::string& first_failure) {
  // The fallback text covers runs that recorded no failure, such as a probe stopped before its
  // first echo.
  if (samples.empty()) return UnavailableMetrics(first_failure.empty() ? "no replies" : first_failure);
  return MetricsFromSamples(samples, sent);
}

// Wins must be consecutive, so an outcome that breaks the run has to come through here; otherwise
// old wins would count towards a later switch.
void clearCandidate(PeerState& s) {
  s.Candidate.clear();
  s.CandidateWins = 0;
}

// One more consecutive win for path; true once enough wins are collected.
bool addWin(PeerState& s, std::string_view path, int wins_required) {
  // A win for a different path starts a new run at 1 instead of adding to the old one. With three
  // wins required, the first two calls for a path return false and the third returns true.
  if (s.Candidate == path) {
    ++s.CandidateWins;
  } else {
    s.Candidate = std::string(path);
    s.CandidateWins = 1;
  }
  return s.CandidateWins >= wins_required;
}

// Stamps the switch on both clocks, which starts the hold-down, and drops the finished run so that
// the next switch has to collect its wins from the beginning.
void switchTo(PeerState& s, std::string_view path, const Instant& now) {
  s.Selected = std::string(path);
  s.LastSwitchAt = now.wall;
  s.LastSwitchMono = now.mono;
  clearCandidate(s);
}

base::Error typeError(std::string_view what, const nlohmann::json& j) {
  return base::Errorf("json: cannot read %s: expected object, got %s", what, base::JsonTypeName(j));
}

// Keeps the decoder's text but marks it, so callers can tell a damaged file
// from a read failure.
base::Error undecodable(const base::Error& err) { return base::Error::WithCause(err.message(), kErrStateUndecodable); }

}  // namespace

const base::Error kErrStateUndecodable = base::Error::New("path state cannot be decoded");

// ---- Measurements ----

double round1(double v) { return std::round(v * 10) / 10; }

// Full loss and the fixed score keep a dead path from looking good in reports, while selection
// itself decides by Available.
Metrics UnavailableMetrics(std::string error) {
  Metrics m;
  m.Available = false;
  m.LossPct = 100;
  m.Score = kUnavailableScore;
  m.Error = std::move(error);
  return m;
}

// Jitter is the mean absolute difference between neighbouring samples, so their order matters.
// Samples 20, 24 and 22 from 4 sent give mean 22, jitter (4 + 2) / 2 = 3 and loss 25 %, hence a
// score of 22 + 2 * 3 + 10 * 25 = 278. One percent of loss therefore weighs as much as 10 ms.
Metrics MetricsFromSamples(const std::vector<double>& samples, int64_t sent) {
  if (samples.empty()) return UnavailableMetrics();
  const double n = static_cast<double>(samples.size());
  double sum = 0;
  for (double s : samples) sum += s;
  const double mean = sum / n;
  double jitter = 0;
  if (samples.size() > 1) {
    double d = 0;
    for (size_t i = 1; i < samples.size(); ++i) d += std::fabs(samples[i] - samples[i - 1]);
    jitter = d / (n - 1);
  }
  double loss = 0;
  if (sent > 0) loss = (static_cast<double>(sent) - n) / static_cast<double>(sent) * 100;
  // More samples than echoes sent would otherwise give negative loss and lower the score.
  if (loss < 0) loss = 0;
  // Uses the unrounded values; rounding happens once per field below, so the stored score can
  // differ slightly from one recomputed from the stored parts.
  const double score = mean + 2 * jitter + 10 * loss;

  Metrics m;
  m.Available = true;
  m.RTTMs = round1(mean);
  m.JitterMs = round1(jitter);
  m.LossPct = round1(loss);
  m.Score = round1(score);
  m.Samples = static_cast<int64_t>(samples.size());
  return m;
}

// ---- Probes ----

ProbeDeps ProbeDeps::Default(const base::Context& ctx) {
  // The lambdas hold their own copy of the context, so the returned set can outlive the caller's
  // reference. Echo gets no stop check: a sequential probe notices a stop between echoes, while
  // Burst is handed one to poll.
  ProbeDeps d;
  d.Echo = [](const std::string& target, base::Duration timeout) {
    return platform::EchoOnce(target, kEchoPayload, timeout);
  };
  d.Burst = [ctx](const std::string& target, int count, base::Duration interval, base::Duration timeout) {
    return platform::EchoBurst(target, kEchoPayload, count, interval, timeout, [ctx] { return ctx.Done(); });
  };
  d.Now = [] { return base::Monotonic::Now(); };
  d.Sleep = [ctx](base::Duration t) { ctx.WaitFor(t); };
  d.Stopped = [ctx] { return ctx.Done(); };
  return d;
}

Metrics Probe(const base::Context& ctx, const std::string& target, int count, base::Duration timeout) {
  return ProbeWith(ProbeDeps::Default(ctx), target, count, timeout);
}

// Sends one echo at a time. Echo, Now and Sleep must be set, whereas Stopped may be empty. A count
// below 1 or a time-out that is not positive selects the default.
Metrics ProbeWith(const ProbeDeps& deps, const std::string& target, int count, base::Duration timeout) {
  if (count < 1) count = kDefaultProbeCount;
  if (timeout <= base::Duration()) timeout = kDefaultProbeTimeout;
  std::vector<double> samples;
  std::string first_failure;
  for (int i = 0; i < count; ++i) {
    if (deps.Stopped && deps.Stopped()) break;
    const base::Monotonic start = deps.Now();
    EchoOutcome r = echoOnce(deps, target, timeout);
    if (r.ok()) {
      samples.push_back(static_cast<double>(r.rtt_ms));
    } else if (first_failure.empty()) {
      first_failure = std::move(r.failure);
    }
    if (i + 1 < count) {
      // An echo that took 40 ms is followed by a 960 ms wait; one that ran 1200 ms into its
      // time-out is followed at once by the next. The last echo has no wait after it.
      const base::Duration took = deps.Now().Since(start);
      if (took < kProbeSpacing) deps.Sleep(kProbeSpacing - took);
    }
  }
  // Loss is taken against the requested count, not the echoes really sent: a probe stopped after 2
  // answers out of 4 reports 50 % loss.
  return finish(samples, count, first_failure);
}

Metrics ProbeBurst(const base::Context& ctx, const std::string& target, int count, base::Duration interval,
                   base::Duration timeout) {
  return ProbeBurstWith(ProbeDeps::Default(ctx), target, count, interval, timeout);
}

// Echoes may overlap here, unlike in the sequential probe. Both branches fill one slot per
// requested echo, and a slot that stays untouched ends up as loss.
Metrics ProbeBurstWith(const ProbeDeps& deps, const std::string& target, int count, base::Duration interval,
                       base::Duration timeout) {
  if (count < 1) count = kDefaultBurstCount;
  if (timeout <= base::Duration()) timeout = kDefaultProbeTimeout;
  std::vector<EchoOutcome> slots(static_cast<size_t>(count));
  if (deps.Burst) {
    // This branch does not go through echoOnce, so the address check has to be repeated before
    // Burst is called.
    if (!base::IPv4Addr::Parse(target).ok()) return UnavailableMetrics("not an IPv4 address: " + target);
    // The echoes not started (the caller stopped) count as lost.
    std::vector<EchoOutcome> got = deps.Burst(target, count, interval, echoTimeout(timeout));
    // The result may be shorter than the request; surplus entries are ignored.
    for (size_t i = 0; i < slots.size() && i < got.size(); ++i) slots[i] = std::move(got[i]);
  } else {
    // Each echo writes only its own slot; the slots are read after all joined.
    std::vector<std::jthread> echoes;
    // The threads hold pointers into slots and references to the parameters. The vector of threads
    // lives in this block, so its destructor joins them before slots is read below, and slots must
    // not be resized while they run.
    echoes.reserve(slots.size());
    for (int i = 0; i < count; ++i) {
      // Sleeping before the stop check means that a stop during the wait prevents the next echo.
      if (i > 0 && interval > base::Duration()) deps.Sleep(interval);
      if (deps.Stopped && deps.Stopped()) break;
      echoes.emplace_back([&deps, &target, timeout, slot = &slots[static_cast<size_t>(i)]] {
        *slot = echoOnce(deps, target, timeout);
      });
    }
  }
  std::vector<double> samples;
  std::string first_failure;
  // Slots are in sending order whichever echo finished first, so jitter and the reported first
  // failure do not depend on thread timing.
  for (EchoOutcome& r : slots) {
    if (r.ok()) {
      samples.push_back(static_cast<double>(r.rtt_ms));
    } else if (first_failure.empty()) {
      first_failure = std::move(r.failure);
    }
  }
  return finish(samples, count, first_failure);
}

// ---- Selection ----

namespace {

// Reading: base::Monotonic or base::BootTime; at: now on that clock.
template <class Reading>
Reading readingOf(base::Time saved, base::Time wall, Reading at) {
  // Carries a saved wall time over to another clock by its age. Saved 30 s ago with the clock at
  // 500 s gives 470 s; a time saved in the future counts as age zero and gives 500 s.
  return at.Add(-std::max(wall.Sub(saved), base::Duration()));
}

// An existing copy is kept, since recomputing it would let a later change of the wall clock shift
// the age. A zero saved time means the event never happened, so its copy is removed.
template <class Reading>
void restampOne(base::Time saved, std::optional<Reading>& copy, base::Time wall, Reading at) {
  if (saved.IsZero()) {
    copy.reset();
  } else if (!copy) {
    copy = readingOf(saved, wall, at);
  }
}

// Falls back to the wall-clock age when there is no copy, without storing one. Zero is returned
// both for "never" and for "just now", so callers that care must test the saved time first, as
// Select does.
template <class Reading>
base::Duration sinceSaved(base::Time saved, const std::optional<Reading>& copy, base::Time wall, Reading at) {
  if (saved.IsZero()) return base::Duration();
  return at.Since(copy ? *copy : readingOf(saved, wall, at));
}

}  // namespace

// Clock copies are not part of the JSON, so a loaded state has none until this runs. Switches are
// paired with the monotonic clock and updates with the boot clock; SinceSwitch and SinceUpdated
// rely on the same pairing.
void Restamp(PeerState& s, const Instant& now) {
  restampOne(s.LastSwitchAt, s.LastSwitchMono, now.wall, now.mono);
  restampOne(s.UpdatedAt, s.UpdatedBoot, now.wall, now.boot);
}

base::Duration SinceUpdated(const PeerState& s, const Instant& now) {
  return sinceSaved(s.UpdatedAt, s.UpdatedBoot, now.wall, now.boot);
}

base::Duration SinceSwitch(const PeerState& s, const Instant& now) {
  return sinceSaved(s.LastSwitchAt, s.LastSwitchMono, now.wall, now.mono);
}

std::string_view opposite(std::string_view path) { return path == kDirect ? kRelay : kDirect; }

// The numbered steps are tried in order and the first that applies returns, so moving one changes
// the policy: failover, for example, must come before the hold-down. The caller has to pass the
// returned state into the next round, because the run of wins lives in it.
PeerState Select(const PeerState& prev, const Metrics& direct, const Metrics& relay, const Instant& now,
                 base::Duration hold_down, int wins_required) {
  if (wins_required < 1) wins_required = kDefaultWinsRequired;
  PeerState s = prev;
  // Gives a loaded switch time its monotonic copy, which is then carried along in the returned
  // state and keeps later hold-down checks independent of wall-clock changes.
  Restamp(s, now);
  s.Direct = direct;
  s.Relay = relay;
  // Both readings are replaced together, because Restamp keeps a copy that is already there and
  // would leave an old one beside a new wall time.
  s.UpdatedAt = now.wall;
  s.UpdatedBoot = now.boot;

  // 1. The better path of this round; a tie goes to direct.
  std::string_view best;
  if (direct.Available && relay.Available) {
    best = direct.Score <= relay.Score ? kDirect : kRelay;
  } else if (direct.Available) {
    best = kDirect;
  } else if (relay.Available) {
    best = kRelay;
  }
  s.Best = std::string(best);

  // 2. First selection.
  if (s.Selected != kDirect && s.Selected != kRelay) {
    // Also reached when the stored name is neither path. With nothing available direct is chosen.
    // The choice is not stamped as a switch, so a new peer starts without a hold-down.
    s.Selected = std::string(best.empty() ? kDirect : best);
    clearCandidate(s);
    s.Reason = "initial path selection";
    return s;
  }

  const bool on_direct = s.Selected == kDirect;
  const Metrics& current = on_direct ? direct : relay;
  const Metrics& other = on_direct ? relay : direct;
  // A copy, because switchTo overwrites Selected before the old name is used in the reason.
  const std::string old_path = s.Selected;

  // 3. Failover ignores hold-down and wins.
  if (!current.Available && other.Available) {
    // This counts as a switch too: if the failed path recovers, returning to it has to wait out
    // the hold-down unless the new path fails in turn.
    switchTo(s, opposite(old_path), now);
    s.Reason = "current path unavailable; failover";
    return s;
  }

  // 4. Nothing to compare: keep the run of wins as it is.
  if (best.empty()) {
    s.Reason = "no path passed active probes";
    return s;
  }

  // 5.
  if (best == s.Selected) {
    // One round won by the selected path is enough to make a challenger start again.
    clearCandidate(s);
    s.Reason = base::Sprintf("%s remains best", best);
    return s;
  }

  // 6. Measured on the monotonic clock; a switch saved in the future counts
  // as just now.
  if (!s.LastSwitchAt.IsZero()) {
    const base::Duration since = SinceSwitch(s, now);
    if (since < hold_down) {
      // Wins do not build up during the hold-down; a challenger starts from zero when it ends.
      clearCandidate(s);
      // Rounding affects the message alone, as the comparison above uses the exact time. With a 60
      // s hold-down and 42.7 s elapsed, the message shows 17 s.
      const base::Duration remaining = hold_down - since.Round(base::Duration::Seconds(1));
      s.Reason = base::Sprintf("hold-down active for %s", remaining.String());
      return s;
    }
  }

  // 7. A relay scored without a round trip cannot be compared with direct:
  // direct must prove itself with low loss over consecutive trials.
  if (!on_direct && relay.Available && relay.Score >= kRelayAnsweredScore && direct.Available) {
    // Exactly 5 % still passes. Too much loss ends the run, so the trials have to be consecutive
    // good ones.
    if (direct.LossPct > 5) {
      clearCandidate(s);
      s.Reason = base::Sprintf("direct recovery probe loss %.1f%% exceeds threshold", direct.LossPct);
      return s;
    }
    if (!addWin(s, kDirect, wins_required)) {
      s.Reason = base::Sprintf("direct recovery trial %d/%d", s.CandidateWins, wins_required);
      return s;
    }
    switchTo(s, kDirect, now);
    s.Reason = base::Sprintf("recovered relay -> direct after %d consecutive direct trials", wins_required);
    return s;
  }

  // 8. The other path must be clearly better: much less loss, or at least
  // 10 ms and 10 % faster.
  const double diff = current.Score - other.Score;
  // A zero score cannot be divided by, and a score at or above the relay mark is no basis for a
  // percentage. In both cases 0 leaves the loss rule as the one way to win.
  const double pct = (current.Score > 0 && current.Score < kRelayAnsweredScore) ? diff / current.Score * 100 : 0;
  // Scores 50 and 38 win with 12 ms and 24 %; 150 and 138 also differ by 12 ms but by just 8 %, so
  // they do not. On loss, 5 % against 2.9 % wins, while 5 % against 3 % does not.
  const bool wins = (current.LossPct >= 5 && current.LossPct > other.LossPct + 2) || (diff >= 10 && pct >= 10);
  if (!wins) {
    clearCandidate(s);
    s.Reason = base::Sprintf("%s is better by %.1f ms (%.1f%%), below switch threshold", best, diff, pct);
    return s;
  }
  if (!addWin(s, best, wins_required)) {
    s.Reason = base::Sprintf("%s candidate win %d/%d", best, s.CandidateWins, wins_required);
    return s;
  }
  switchTo(s, best, now);
  s.Reason = base::Sprintf("switched %s -> %s after %d consecutive wins", old_path, best, wins_required);
  return s;
}

// ---- JSON forms ----

void WriteJson(base::JsonWriter& w, const Metrics& m) {
  w.BeginObject();
  w.Bool("available", m.Available);
  w.Number("rtt_ms", m.RTTMs);
  w.Number("jitter_ms", m.JitterMs);
  w.Number("loss_pct", m.LossPct);
  w.Number("score", m.Score);
  w.Int("samples", m.Samples);
  w.OptString("error", m.Error);
  w.EndObject();
}

// LastSwitchMono and UpdatedBoot are left out, and Restamp derives them again after loading. The
// key names must stay in step with ReadPeerState.
void WriteJson(base::JsonWriter& w, const PeerState& p) {
  w.BeginObject();
  w.String("peer_id", p.PeerID);
  w.String("name", p.Name);
  w.String("address", p.Address);
  w.OptString("role", p.Role);
  w.String("selected", p.Selected);
  w.String("best", p.Best);
  w.OptString("candidate", p.Candidate);
  w.Int("candidate_wins", p.CandidateWins);
  w.OptString("direct_endpoint", p.DirectEndpoint);
  w.OptString("relay_endpoint", p.RelayEndpoint);
  w.Key("direct");
  WriteJson(w, p.Direct);
  w.Key("relay");
  WriteJson(w, p.Relay);
  w.String("reason", p.Reason);
  w.Time("last_switch_at", p.LastSwitchAt);
  w.Time("updated_at", p.UpdatedAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const State& s) {
  w.BeginObject();
  w.Map("peers", s.Peers, base::EmptyAs::kEmpty, [](base::JsonWriter& jw, const PeerState& p) { WriteJson(jw, p); });
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const PathEvent& e) {
  w.BeginObject();
  w.Time("timestamp", e.Timestamp);
  w.String("peer_id", e.PeerID);
  w.String("name", e.Name);
  w.OptString("role", e.Role);
  w.String("from", e.From);
  w.String("to", e.To);
  w.String("reason", e.Reason);
  w.EndObject();
}

// Leaves the enclosing reader with the first error, so a partly filled value is not returned. The
// do-while form makes it a single statement, which lets it follow an if.
#define PE_READ(dst, expr)                                          \
  do {                                                              \
    if (base::Error e_ = base::Take((expr), &(dst))) return e_;     \
  } while (0)

// A null passes the type check and goes on to the getters, while an array, a string or a number is
// refused with an error naming its type.
base::Result<Metrics> ReadMetrics(const nlohmann::json& j) {
  if (!j.is_null() && !j.is_object()) return typeError("path measurement", j);
  Metrics m;
  PE_READ(m.Available, base::GetBool(j, "available"));
  PE_READ(m.RTTMs, base::GetDouble(j, "rtt_ms"));
  PE_READ(m.JitterMs, base::GetDouble(j, "jitter_ms"));
  PE_READ(m.LossPct, base::GetDouble(j, "loss_pct"));
  PE_READ(m.Score, base::GetDouble(j, "score"));
  PE_READ(m.Samples, base::GetInt64(j, "samples"));
  PE_READ(m.Error, base::GetString(j, "error"));
  return m;
}

base::Result<PeerState> ReadPeerState(const nlohmann::json& j) {
  if (!j.is_null() && !j.is_object()) return typeError("peer path state", j);
  PeerState p;
  PE_READ(p.PeerID, base::GetString(j, "peer_id"));
  PE_READ(p.Name, base::GetString(j, "name"));
  PE_READ(p.Address, base::GetString(j, "address"));
  PE_READ(p.Role, base::GetString(j, "role"));
  PE_READ(p.Selected, base::GetString(j, "selected"));
  PE_READ(p.Best, base::GetString(j, "best"));
  PE_READ(p.Candidate, base::GetString(j, "candidate"));
  PE_READ(p.CandidateWins, base::GetInt64(j, "candidate_wins"));
  PE_READ(p.DirectEndpoint, base::GetString(j, "direct_endpoint"));
  PE_READ(p.RelayEndpoint, base::GetString(j, "relay_endpoint"));
  const nlohmann::json* sub = nullptr;
  PE_READ(sub, base::GetObject(j, "direct"));
  // Without the object the measurement keeps its defaults, which means unavailable with a score of
  // 0.
  if (sub) PE_READ(p.Direct, ReadMetrics(*sub));
  PE_READ(sub, base::GetObject(j, "relay"));
  if (sub) PE_READ(p.Relay, ReadMetrics(*sub));
  PE_READ(p.Reason, base::GetString(j, "reason"));
  PE_READ(p.LastSwitchAt, base::GetTime(j, "last_switch_at"));
  PE_READ(p.UpdatedAt, base::GetTime(j, "updated_at"));
  return p;
}

base::Result<State> ReadState(const nlohmann::json& j) {
  if (!j.is_null() && !j.is_object()) return typeError("path state", j);
  State s;
  const nlohmann::json* peers = nullptr;
  PE_READ(peers, base::GetObject(j, "peers"));
  if (!peers) return s;
  for (const auto& [id, value] : peers->items()) {
    // The map key identifies the entry and is not compared with the peer_id inside it. One
    // unreadable peer fails the whole state.
    PE_READ(s.Peers[id], ReadPeerState(value));
  }
  return s;
}

base::Result<PathEvent> ReadPathEvent(const nlohmann::json& j) {
  if (!j.is_null() && !j.is_object()) return typeError("path event", j);
  PathEvent e;
  PE_READ(e.Timestamp, base::GetTime(j, "timestamp"));
  PE_READ(e.PeerID, base::GetString(j, "peer_id"));
  PE_READ(e.Name, base::GetString(j, "name"));
  PE_READ(e.Role, base::GetString(j, "role"));
  PE_READ(e.From, base::GetString(j, "from"));
  PE_READ(e.To, base::GetString(j, "to"));
  PE_READ(e.Reason, base::GetString(j, "reason"));
  return e;
}

#undef PE_READ

base::Result<std::string> EncodeState(const State& s) {
  return base::MarshalIndent([&](base::JsonWriter& w) { WriteJson(w, s); });
}

// ---- Files ----

base::Result<std::map<std::string, PeerState>> Load(const std::string& state_dir) {
  base::Result<std::string> data = base::ReadFileNoFollow(platform::JoinPath(state_dir, kStateFileName));
  if (!data.ok()) {
    // A missing file is the normal first start and gives an empty map. Other read errors are
    // passed on without the undecodable mark, and LoadOrEmpty depends on that difference.
    if (base::IsNotExist(data.error())) return std::map<std::string, PeerState>{};
    return data.error();
  }
  // The whole file must be one JSON value: trailing bytes mean damage.
  if (base::Result<std::string> valid = base::CompactJson(*data); !valid.ok()) return undecodable(valid.error());
  base::Result<nlohmann::json> j = base::ParseFirstJson(*data);
  if (!j.ok()) return undecodable(j.error());
  base::Result<State> s = ReadState(*j);
  if (!s.ok()) return undecodable(s.error());
  return std::move(s->Peers);
}

base::Result<std::map<std::string, PeerState>> LoadOrEmpty(const std::string& state_dir,
                                                          const std::function<void(const base::Error&)>& warn) {
  base::Result<std::map<std::string, PeerState>> r = Load(state_dir);
  // Just damaged content is replaced by an empty map. A read failure is still returned, because
  // treating it as empty could lead the caller to save over a file that is intact.
  if (!r.ok() && r.error().Is(kErrStateUndecodable)) {
    if (warn) warn(r.error());
    return std::map<std::string, PeerState>{};
  }
  return r;
}

// Writes the complete map, so a peer missing from it disappears from the file. Encoding finishes
// before the write starts, so an encoding error leaves the existing file alone.
base::Error Save(const std::string& state_dir, const std::map<std::string, PeerState>& peers) {
  if (base::Error err = base::MkdirAll(state_dir, kDirMode)) return err;
  State s;
  s.Peers = peers;
  base::Result<std::string> bytes = EncodeState(s);
  if (!bytes.ok()) return bytes.error();
  return base::WriteFileAtomic(platform::JoinPath(state_dir, kStateFileName), *bytes, kFileMode);
}

base::Error AppendEvent(const std::string& state_dir, const PathEvent& event) {
  if (base::Error err = base::MkdirAll(state_dir, kDirMode)) return err;
  // Uses the compact form rather than the indented one of the state file, so that an event stays
  // on one line. The newline is added before the write, and record and terminator go out in one
  // append.
  base::Result<std::string> line = base::Marshal([&](base::JsonWriter& w) { WriteJson(w, event); });
  if (!line.ok()) return line.error();
  *line += '\n';
  return base::AppendFile(platform::JoinPath(state_dir, kEventsFileName), *line, kFileMode);
}

}  // namespace cwent::pathengine
