// endpoints, path and path-history: what the node wrote into its state
// directory, read as the node left it and never changed.

#include <algorithm>
#include <cctype>
#include <ostream>

#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "commands.h"
#include "platform/system.h"
#include "text.h"

namespace cwent::cli {
namespace {

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for a
// negative char, which bytes above 127 can be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Input that is blank throughout gives an empty string. LoadEvents relies on this to drop blank
// lines and the '\r' of CRLF line ends, and the matchers use it on what the user typed.
std::string TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// ---- netcheck.json ----

struct Observation {
  std::string reflector, mapped, error;
  double rtt_ms = 0;
};

// A list that is absent in the JSON stays empty here, and cmdEndpoints then prints its "(none"
// line.
struct Report {
  base::Time time;
  int64_t port = 0;
  std::vector<model::Candidate> candidates;
  std::string nat;
  std::vector<Observation> reflexive;
};

// Stops at the first field that cannot be read and returns that error, so a caller never gets a
// half-filled report. A top-level null passes the type check just as an object does.
base::Result<Report> DecodeReport(std::string_view text) {
  auto j = base::ParseFirstJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object() && !j->is_null()) {
    return base::Errorf("json: cannot read the net check report: expected object, got %s", base::JsonTypeName(*j));
  }
  Report r;
  auto time = base::GetTime(*j, "time");
  if (!time.ok()) return time.error();
  r.time = *time;
  auto port = base::GetInt64(*j, "port");
  if (!port.ok()) return port.error();
  r.port = *port;
  auto nat = base::GetString(*j, "nat");
  if (!nat.ok()) return nat.error();
  r.nat = *nat;
  auto cands = base::GetList(*j, "candidates");
  if (!cands.ok()) return cands.error();
  // Two levels are tested: the result above says whether the key could be read, this one whether
  // there is a list at all. Both must hold before the double dereference below.
  if (*cands) {
    for (const auto& e : **cands) {
      auto c = model::DecodeCandidate(e);
      if (!c.ok()) return c.error();
      r.candidates.push_back(*c);
    }
  }
  auto refl = base::GetList(*j, "reflexive");
  if (!refl.ok()) return refl.error();
  if (*refl) {
    for (const auto& e : **refl) {
      if (!e.is_object() && !e.is_null()) {
        return base::Errorf("json: cannot read an observation: expected object, got %s", base::JsonTypeName(e));
      }
      Observation o;
      auto reflector = base::GetString(e, "reflector");
      auto mapped = base::GetString(e, "mapped");
      auto err = base::GetString(e, "error");
      auto rtt = base::GetDouble(e, "rtt_ms");
      // All four members are read before any is checked, and the first error in this order is
      // returned. The values may be dereferenced only after this loop.
      for (const base::Error* x : {&reflector.error(), &mapped.error(), &err.error(), &rtt.error()}) {
        if (*x) return *x;
      }
      o.reflector = *reflector;
      o.mapped = *mapped;
      o.error = *err;
      o.rtt_ms = *rtt;
      r.reflexive.push_back(std::move(o));
    }
  }
  return r;
}

// ---- path-state.json ----

bool pathMatch(const std::string& filter, const pathengine::PeerState& p) {
  std::string f = Lower(TrimSpace(filter));
  return f == Lower(p.Name) || f == p.Address || Lower(p.PeerID).rfind(f, 0) == 0;
}

// Follows pathMatch but compares no address, so an address typed as filter can match here only as
// a name or an id prefix.
bool pathEventMatch(const std::string& filter, const pathengine::PathEvent& e) {
  std::string f = Lower(TrimSpace(filter));
  return f == Lower(e.Name) || Lower(e.PeerID).rfind(f, 0) == 0;
}

// A PeerState with the shown role, which comes last and is always written.
void writePathJSONPeer(base::JsonWriter& w, const pathengine::PeerState& p) {
  w.BeginObject();
  w.String("peer_id", p.PeerID);
  w.String("name", p.Name);
  w.String("address", p.Address);
  w.String("selected", p.Selected);
  w.String("best", p.Best);
  // Left out of the object when empty, while candidate_wins is written even at 0.
  w.OptString("candidate", p.Candidate);
  w.Int("candidate_wins", p.CandidateWins);
  w.OptString("direct_endpoint", p.DirectEndpoint);
  w.OptString("relay_endpoint", p.RelayEndpoint);
  w.Key("direct");
  pathengine::WriteJson(w, p.Direct);
  w.Key("relay");
  pathengine::WriteJson(w, p.Relay);
  w.String("reason", p.Reason);
  w.Time("last_switch_at", p.LastSwitchAt);
  w.Time("updated_at", p.UpdatedAt);
  // Writes the derived role rather than p.Role, so an unrecognised stored role comes out as
  // "follower" or "unknown".
  w.String("role", pathRole(p));
  w.EndObject();
}

// With kEmpty, no peers gives "peers": [] rather than a missing or null member, so readers can
// loop over it in either case.
base::Result<std::string> buildPathJSONOutput(const std::vector<pathengine::PeerState>& peers) {
  return base::MarshalIndent([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Int("schema_version", 1);
    w.List("peers", peers, base::EmptyAs::kEmpty, writePathJSONPeer);
    w.EndObject();
  });
}

// The dereference of text relies on fatalIf not returning when an error is set.
void printPathJSON(const std::vector<pathengine::PeerState>& peers) {
  auto text = buildPathJSONOutput(peers);
  fatalIf(text.error());
  Out() << *text << "\n";
}

// Figures are printed only for an available path. For an unavailable one they are held back even
// if the struct has some, such as a score of 1e9, and the error line appears only when there is a
// text for it.
void printMetrics(std::ostream& out, const pathengine::Metrics& m) {
  if (m.Available) {
    out << base::Sprintf("  RTT:       %.1f ms\n", m.RTTMs);
    out << base::Sprintf("  Jitter:    %.1f ms\n", m.JitterMs);
    out << base::Sprintf("  Loss:      %.1f%%\n", m.LossPct);
    out << base::Sprintf("  Score:     %.1f\n", m.Score);
    return;
  }
  out << "  Available: no\n";
  if (!m.Error.empty()) out << base::Sprintf("  Error:     %s\n", shown(m.Error));
}

// Usage errors end with status 2. The callers use their parsed arguments right after the call, so
// this must not return.
[[noreturn]] void pathUsage(const char* text) {
  Err() << text << "\n";
  exitWith(2);
}

}  // namespace

// An empty value, as from a report without the key, is "not measured", which differs from the
// stored value "unknown". Any other value gives an empty label, and cmdEndpoints still prints the
// NAT line.
std::string natLabel(std::string_view nat) {
  if (nat == "none") return "none (public address)";
  if (nat == "eim") return "easy (endpoint-independent: direct paths can be punched)";
  if (nat == "edm") return "hard (endpoint-dependent: expect relay unless the peer is easy)";
  if (nat == "unknown") return "unknown (fewer than two reflectors answered)";
  if (nat.empty()) return "not measured";
  return "";
}

// The stored role counts only if it is exactly one of the two lower-case words. Otherwise the
// reason text decides, in any case: role "Leader" with reason "ROAMING FOLLOWER" gives "follower".
// The reason can never produce "authority".
std::string pathRole(const pathengine::PeerState& p) {
  if (p.Role == "authority" || p.Role == "follower") return p.Role;
  if (Lower(p.Reason).find("roaming follower") != std::string::npos) return "follower";
  return "unknown";
}

// --json may stand before or after the filter. Any other argument starting with a dash is refused,
// "-json" included, and so is a second filter. On false, *out may be partly filled and should not
// be used.
bool parsePathArgs(const std::vector<std::string>& args, PathArgs* out) {
  *out = PathArgs{};
  for (const std::string& a : args) {
    if (a == "--json") {
      out->json = true;
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else if (out->has_filter) {
      return false;
    } else {
      out->filter = a;
      // Kept apart from the text because an empty argument is still a filter that was given.
      out->has_filter = true;
    }
  }
  return true;
}

// A file that does not exist is an empty history, while other read errors go to the caller. A
// damaged line never fails the load; it only raises the skipped count.
base::Result<LoadedEvents> LoadEvents(const std::string& dir) {
  LoadedEvents loaded;
  base::Result<std::string> data =
      base::ReadFileNoFollow(platform::JoinPath(dir, pathengine::kEventsFileName));
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) return loaded;
    return data.error();
  }
  std::string_view rest = *data;
  while (true) {
    size_t nl = rest.find('\n');
    // Without a further newline nl is npos and substr takes all that is left, so a last line with
    // no line end is still read.
    std::string piece = TrimSpace(rest.substr(0, nl));
    if (!piece.empty()) {
      // Exactly one JSON value per line; a half-written last line is skipped.
      bool ok = base::CompactJson(piece).ok();
      if (ok) {
        // A well-formed line can still fail from here on, as {"timestamp": 5} does on its type,
        // and is then counted as skipped like broken JSON.
        auto j = base::ParseFirstJson(piece);
        auto e = j.ok() ? pathengine::ReadPathEvent(*j) : base::Result<pathengine::PathEvent>(j.error());
        if (e.ok()) {
          loaded.events.push_back(std::move(e).value());
        } else {
          ok = false;
        }
      }
      if (!ok) ++loaded.skipped;
    }
    // Must come before the advance: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return loaded;
}

void cmdEndpoints(const std::vector<std::string>& args) {
  const base::Time now = deps().now();
  base::FlagSet fs("endpoints");
  prepareFlags(fs);
  std::string state_dir;
  bool json = false;
  fs.StringVar(&state_dir, "state-dir", deps().defaultStateDir(), "local state directory");
  fs.BoolVar(&json, "json", false, "print the raw report");
  parseOrExit(fs, args);

  base::Result<std::string> data = base::ReadFileNoFollow(platform::JoinPath(state_dir, "netcheck.json"));
  std::ostream& out = Out();
  // Tested before fatalIf so that a node which has not reported yet is a normal answer and not an
  // error.
  if (!data.ok() && base::IsNotExist(data.error())) {
    out << "No endpoint report yet. Candidates are gathered by cwent-node --dataplane userspace (v0.7).\n";
    return;
  }
  fatalIf(data.error());
  // The bytes go out undecoded, so a report that DecodeReport would refuse can still be shown this
  // way.
  if (json) {
    out << *data;
    return;
  }
  base::Result<Report> r = DecodeReport(*data);
  fatalIf(r.error());
  // The age is rounded to whole seconds: a report from 09:58:55.5 seen at 10:00:00 is 64.5 s old
  // and prints as 1m5s.
  out << base::Sprintf("Measured:   %s (%s ago)\n", r->time.FormatRFC3339Local(),
                       now.Sub(r->time).Round(base::Duration::Seconds(1)).String());
  out << base::Sprintf("WireGuard:  udp/%d\n", r->port);
  out << base::Sprintf("NAT:        %s\n", natLabel(r->nat));
  out << "Candidates:\n";
  if (r->candidates.empty()) out << "  (none)\n";
  for (const model::Candidate& c : r->candidates) out << base::Sprintf("  %-10s %s\n", shown(c.kind), shown(c.addr));
  out << "Reflectors:\n";
  if (r->reflexive.empty()) out << "  (none configured: the relay is not registered with control)\n";
  for (const Observation& o : r->reflexive) {
    // An error takes the place of the mapping, even when the observation carries a mapped address
    // as well.
    if (!o.error.empty()) {
      out << base::Sprintf("  %-22s error: %s\n", shown(o.reflector), shown(o.error));
    } else {
      out << base::Sprintf("  %-22s sees us as %-22s %.1f ms\n", shown(o.reflector), shown(o.mapped), o.rtt_ms);
    }
  }
}

void cmdPath(const std::vector<std::string>& args) {
  PathArgs pa;
  if (!parsePathArgs(args, &pa)) pathUsage("usage: cwent path [peer] [--json]");
  auto loaded = pathengine::Load(deps().defaultStateDir());
  fatalIf(loaded.error());
  std::ostream& out = Out();
  // Answered before the filter is applied, so asking for a peer while there is no telemetry at all
  // is not an error.
  if (loaded->empty()) {
    if (pa.json) {
      printPathJSON({});
    } else {
      out << "No path telemetry yet. Run cwent-node with --path-mode auto.\n";
    }
    return;
  }
  std::vector<pathengine::PeerState> peers;
  for (const auto& [id, p] : *loaded) {
    if (!pa.has_filter || pathMatch(pa.filter, p)) peers.push_back(p);
  }
  // Only a filter can empty the list here, since the loaded state is known to hold at least one
  // peer.
  if (peers.empty()) fatalIf(base::Errorf("peer %q not found in path telemetry", pa.filter));
  // Sorting before the output branch gives JSON and text the same order. Names compare by byte, so
  // "Ab" comes before "nas" and capitals before small letters. Peers of equal name keep the order
  // of the loaded state.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const pathengine::PeerState& a, const pathengine::PeerState& b) { return a.Name < b.Name; });
  if (pa.json) {
    printPathJSON(peers);
    return;
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    const pathengine::PeerState& p = peers[i];
    if (i > 0) out << "\n";
    out << base::Sprintf("Peer: %s\n", shown(p.Name));
    out << base::Sprintf("Node ID: %s\n", shown(p.PeerID));
    out << base::Sprintf("Address: %s\n", shown(p.Address));
    // Upper case is for the text view only; the JSON view keeps the stored spelling.
    out << base::Sprintf("Selected: %s\n", shown(Upper(p.Selected)));
    out << base::Sprintf("Best measured: %s\n", shown(Upper(p.Best)));
    out << "\n";
    out << "DIRECT\n";
    printMetrics(out, p.Direct);
    out << "RELAY\n";
    printMetrics(out, p.Relay);
    out << base::Sprintf("Decision: %s\n", shown(p.Reason));
    if (!p.Candidate.empty()) {
      out << base::Sprintf("Candidate: %s (%d consecutive wins)\n", shown(Upper(p.Candidate)), p.CandidateWins);
    }
    if (!p.UpdatedAt.IsZero()) out << base::Sprintf("Measured: %s\n", p.UpdatedAt.FormatRFC3339Local());
  }
}

// Events stay in file order. Unlike in cmdPath, a filter that matches nothing is no error: it ends
// with the same message as an empty history.
void cmdPathHistory(const std::vector<std::string>& args) {
  PathArgs pa;
  if (!parsePathArgs(args, &pa)) pathUsage("usage: cwent path-history [peer] [--json]");
  auto loaded = LoadEvents(deps().defaultStateDir());
  fatalIf(loaded.error());
  std::vector<pathengine::PathEvent> events;
  for (const auto& e : loaded->events) {
    if (!pa.has_filter || pathEventMatch(pa.filter, e)) events.push_back(e);
  }
  std::ostream& out = Out();
  if (pa.json) {
    auto text = base::MarshalIndent([&](base::JsonWriter& w) {
      w.BeginObject();
      w.Int("schema_version", 1);
      w.List("events", events, base::EmptyAs::kEmpty,
             [](base::JsonWriter& jw, const pathengine::PathEvent& e) { pathengine::WriteJson(jw, e); });
      // Counts damaged lines of the whole file whatever the filter, as they cannot be tied to a
      // peer. In JSON mode the count stands here in place of the warning.
      w.Int("skipped_records", loaded->skipped);
      w.EndObject();
    });
    fatalIf(text.error());
    out << *text << "\n";
    return;
  }
  // Goes to the error stream so that the table can be piped without it.
  if (loaded->skipped > 0) {
    Err() << base::Sprintf("warning: skipped %d malformed path history record(s)\n", loaded->skipped);
  }
  if (events.empty()) {
    out << "No path history yet.\n";
    return;
  }
  // Shared by header and rows to keep the columns aligned. The first width fits a local timestamp
  // with offset, such as 2024-05-01T10:00:00+02:00, which has 25 characters. Longer values are not
  // cut but push the rest of the row to the right.
  const char row[] = "%-25s %-24s %-10s %-18s %s\n";
  out << base::Sprintf(row, "TIMESTAMP", "PEER", "ROLE", "TRANSITION", "REASON");
  for (const auto& e : events) {
    out << base::Sprintf(row, e.Timestamp.FormatRFC3339Local(), shown(e.Name), shown(Upper(e.Role)),
                         shown(Upper(e.From) + " -> " + Upper(e.To)), shown(e.Reason));
  }
}

}  // namespace cwent::cli
