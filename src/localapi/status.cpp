/*
 * Builds the status document from fixed start-up values, the health callback and two state files,
 * and writes it as JSON. Source::Status reads node.json first and goes on to path-state.json only
 * if that loaded. A missing node.json gives a shorter document, while other load errors are
 * replaced by fixed texts, so nothing from the files can leak through a message. WriteJson then
 * writes the finished document and reads no state itself.
 */
#include "localapi/status.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/files.h"
#include "node/state.h"
#include "pathengine/pathengine.h"
#include "platform/system.h"

namespace cwent::localapi {
namespace {

// The cap applies before the "..." is added, so a clipped text is 303 bytes long.
constexpr size_t kClipBytes = 300;
constexpr std::string_view kNodeFile = "node.json";

// A failure to read a state file that exists is told apart from one to
// decode it by reading the file again: a read error's own text names the
// path and the system's reason, never the content.
bool Readable(const std::string& path) { return base::ReadFileNoFollow(path).ok(); }

// Called only after a failed load. If the file can be read now, its content must have been the
// trouble.
base::Error NodeFileError(const std::string& dir) {
  if (!Readable(platform::JoinPath(dir, kNodeFile))) return base::Error::New("node.json: cannot be read");
  return base::Error::New("node.json: cannot be decoded");
}

// The error's own kind settles it where it can; the file is read again only when it does not.
base::Error PathStateError(const std::string& dir, const base::Error& err) {
  if (err.Is(pathengine::kErrStateUndecodable) || Readable(platform::JoinPath(dir, pathengine::kStateFileName))) {
    return base::Error::New("path-state.json: cannot be decoded");
  }
  return base::Error::New("path-state.json: cannot be read");
}

void WriteMetrics(base::JsonWriter& w, std::string_view key, const PathMetrics& m) {
  w.Object(key, [&](base::JsonWriter& o) {
    o.Bool("ok", m.OK);
    o.Number("rtt_ms", m.RTTMs);
    o.Number("loss_pct", m.LossPct);
  });
}

// Carries over three values only; the other measurements stay out of the document.
PathMetrics FromMetrics(const pathengine::Metrics& m) { return PathMetrics{m.Available, m.RTTMs, m.LossPct}; }

}  // namespace

std::string clip(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  std::string out(text.substr(0, kClipBytes));
  out += "...";
  return out;
}

base::Result<Status> Source::Status() const {
  // Taken before the files are read, so the state shown may be slightly newer than this time.
  base::Time now = Now ? Now() : base::Now();
  // Inside Source the plain name Status means this method, so the type has to be qualified.
  localapi::Status s;
  s.Version = Version;
  s.OS = OS;
  s.PathMode = PathMode;
  s.Dataplane = Dataplane;
  s.StartedAt = StartedAt;
  s.GeneratedAt = now;
  // Calling an empty std::function would throw; without one, Reconcile keeps its zero values.
  if (Health) {
    s.Reconcile = Health();
    s.Reconcile.LastError = clip(s.Reconcile.LastError);
  }

  base::Result<node::LocalState> local = node::Load(StateDir);
  if (!local.ok()) {
    // Not a failure: the document goes out without a node, networks or peers, and path-state.json
    // is not read.
    if (base::IsNotExist(local.error())) return s;
    return NodeFileError(StateDir);
  }
  // Picks single fields, because the loaded state also holds the node token.
  s.Node = NodeInfo{local->NodeID, local->Name, local->ControlURL};
  for (const auto& [id, address] : local->Networks) s.Networks.push_back(NetworkInfo{id, address});
  // The map already iterates in byte order of its keys.
  s.Joined = !s.Networks.empty();

  base::Result<std::map<std::string, pathengine::PeerState>> paths = pathengine::Load(StateDir);
  if (!paths.ok()) return PathStateError(StateDir, paths.error());
  for (const auto& [id, p] : *paths) {
    s.Peers.push_back(PeerInfo{id, p.Name, p.Address, p.Role, p.Selected, FromMetrics(p.Direct), FromMetrics(p.Relay),
                               p.Reason, p.LastSwitchAt, p.UpdatedAt});
  }
  // IDs are map keys and so unique, which leaves no ties: peers that share a name are ordered by
  // ID.
  std::stable_sort(s.Peers.begin(), s.Peers.end(), [](const PeerInfo& a, const PeerInfo& b) {
    return std::tie(a.Name, a.ID) < std::tie(b.Name, b.ID);
  });
  return s;
}

// The order of the calls is the order of the keys, so moving a line changes the output.
void WriteJson(base::JsonWriter& w, const Status& s) {
  w.BeginObject();
  w.String("version", s.Version);
  w.String("os", s.OS);
  w.String("path_mode", s.PathMode);
  w.String("dataplane", s.Dataplane);
  w.Time("started_at", s.StartedAt);
  w.Time("generated_at", s.GeneratedAt);
  w.Bool("joined", s.Joined);
  // The node key is left out when absent, whereas networks and peers are written as [] when empty.
  if (s.Node) {
    w.Object("node", [&](base::JsonWriter& o) {
      o.String("id", s.Node->ID);
      o.String("name", s.Node->Name);
      o.String("control_url", s.Node->ControlURL);
    });
  }
  w.List("networks", s.Networks, base::EmptyAs::kEmpty, [](base::JsonWriter& o, const NetworkInfo& n) {
    o.BeginObject();
    o.String("id", n.ID);
    o.String("address", n.Address);
    o.EndObject();
  });
  w.Object("reconcile", [&](base::JsonWriter& o) {
    o.Uint("count", s.Reconcile.Count);
    // The Opt calls leave out the key for a zero time or an empty text; a fresh agent shows only
    // {"count":0}.
    o.OptTime("last_at", s.Reconcile.LastAt);
    o.OptTime("last_ok_at", s.Reconcile.LastOKAt);
    o.OptString("last_error", s.Reconcile.LastError);
  });
  w.List("peers", s.Peers, base::EmptyAs::kEmpty, [](base::JsonWriter& o, const PeerInfo& p) {
    o.BeginObject();
    o.String("id", p.ID);
    o.String("name", p.Name);
    o.String("address", p.Address);
    o.OptString("role", p.Role);
    o.String("selected", p.Selected);
    WriteMetrics(o, "direct", p.Direct);
    WriteMetrics(o, "relay", p.Relay);
    o.OptString("reason", p.Reason);
    o.OptTime("last_switch_at", p.LastSwitchAt);
    o.Time("updated_at", p.UpdatedAt);
    o.EndObject();
  });
  w.EndObject();
}

void WriteErrorJson(base::JsonWriter& w, std::string_view message) {
  w.BeginObject();
  w.String("error", message);
  w.EndObject();
}

}  // namespace cwent::localapi
