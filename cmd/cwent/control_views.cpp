// status, peers and routes: the control server's view of this device.

#include <algorithm>
#include <ostream>
#include <tuple>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "commands.h"
#include "localapi/printer.h"
#include "node/client.h"
#include "node/state.h"
#include "platform/local_api.h"
#include "platform/system.h"
#include "text.h"

namespace cwent::cli {
namespace {

// Shared by cmdStatus, cmdPeers and listRoutes, so a missing token is reported in the same words
// by all three. The tests compare the whole line.
const char kTokenMissing[] = "node authentication token missing; run cwent reauth";

}  // namespace

// Runs its requests first and prints last. With --local it ends through exitWith; otherwise
// success simply returns, and each failure goes through fatalIf, which must not return when it is
// given an error because the results are dereferenced right after it.
void cmdStatus(const std::vector<std::string>& args) {
  const base::Time now = deps().now();
  base::FlagSet fs("status");
  prepareFlags(fs);
  std::string state_dir, local_api;
  bool local = false, json = false;
  fs.StringVar(&state_dir, "state-dir", deps().defaultStateDir(), "local state directory");
  fs.BoolVar(&local, "local", false, "ask the running node's local API instead of the control (needs no admin rights)");
  fs.BoolVar(&json, "json", false, "with --local: print the local API's JSON");
  // The variable only changes the flag's default, so an explicit --local-api still wins. An empty
  // value counts as unset and gives the platform's path.
  std::string env = platform::Getenv("CWENT_LOCAL_API");
  fs.StringVar(&local_api, "local-api", env.empty() ? platform::DefaultLocalAPIPath() : env,
               "with --local: the node's local API path");
  parseOrExit(fs, args);
  // Ends here, before node::Load, so --local works without a readable state directory. Everything
  // below relies on exitWith not returning.
  if (local) exitWith(localapi::localStatus(Out(), local_api, json, now));

  base::Result<node::LocalState> state = node::Load(state_dir);
  fatalIf(state.error());
  std::unique_ptr<ControlAPI> control = deps().newControl(state->ControlURL);
  // Tested before the heartbeat, so a device without a token sends no request at all.
  if (state->NodeAuthToken.empty()) fatalIf(base::Error::New(kTokenMissing));
  // Only to refresh last_seen_at; the view stands without it.
  (void)control->Heartbeat(state->NodeID, state->NodeAuthToken);
  base::Result<model::Node> me = control->Node(state->NodeID, state->NodeAuthToken);
  fatalIf(me.error());
  base::Result<std::vector<model::Membership>> members = control->Memberships(state->NodeID, state->NodeAuthToken);
  fatalIf(members.error());

  // Nothing is written until the node and its memberships have both arrived, so a failed request
  // leaves standard output empty. ONLINE is fixed text: getting this far means the control
  // answered for this node. shown() makes control characters visible, so an escape byte in a name
  // prints as \x1b and can't steer the terminal.
  std::ostream& out = Out();
  out << "Corwent Node\n";
  out << base::Sprintf("Status:   ONLINE\nNode:     %s\nNode ID:  %s\nControl:  %s\nLast seen: %s\n", shown(me->name),
                       shown(me->id), shown(state->ControlURL), me->last_seen_at.FormatRFC3339Local());
  if (members->empty()) {
    out << "Networks: none\n";
    return;
  }
  // Sorts a copy by ID as text, so the listing doesn't depend on the order in which the control
  // answers.
  std::vector<model::Membership> sorted = *members;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const model::Membership& a, const model::Membership& b) { return a.network_id < b.network_id; });
  out << "Networks:\n";
  for (const auto& m : sorted) out << base::Sprintf("  %s  %s\n", shown(m.network_id), shown(m.address));
}

// The network comes from the first argument, or else from node.json when that holds exactly one. A
// named network is not looked up in node.json; the control decides whether it exists.
void cmdPeers(const std::vector<std::string>& args) {
  base::FlagSet fs("peers");
  prepareFlags(fs);
  std::string state_dir;
  bool candidates = false;
  fs.StringVar(&state_dir, "state-dir", deps().defaultStateDir(), "local state directory");
  fs.BoolVar(&candidates, "candidates", false, "also list each peer's published direct-path candidates (v0.7)");
  parseOrExit(fs, args);

  base::Result<node::LocalState> state = node::Load(state_dir);
  fatalIf(state.error());
  std::string network;
  if (fs.NArg() > 0) {
    network = fs.Arg(0);
    // The ID becomes part of a request path, so one like ".." is refused here with the usage code
    // 2. Failures after the network is settled end through fatalIf with 1.
    if (base::Error err = node::ValidateNetworkID(network)) {
      Err() << "error: " << err.message() << "\n";
      exitWith(2);
    }
  } else if (state->Networks.size() == 1) {
    network = state->Networks.begin()->first;
  } else {
    Err() << "specify network-id when the node belongs to zero or multiple networks\n";
    exitWith(2);
  }
  if (state->NodeAuthToken.empty()) fatalIf(base::Error::New(kTokenMissing));
  std::unique_ptr<ControlAPI> control = deps().newControl(state->ControlURL);
  base::Result<std::vector<model::Peer>> peers = control->Peers(network, state->NodeID, state->NodeAuthToken);
  fatalIf(peers.error());

  std::ostream& out = Out();
  if (peers->empty()) {
    out << "No other peers in this network.\n";
    return;
  }
  // The widths are minimums: a name of 30 characters is printed whole and pushes the rest of its
  // row right by 6. The heading uses the same format so that ordinary rows line up under it.
  const char row[] = "%-24s %-24s %-16s %s\n";
  out << base::Sprintf(row, "NODE ID", "NAME", "ADDRESS", "LAST SEEN");
  for (const model::Peer& p : *peers) {
    out << base::Sprintf(row, shown(p.node_id), shown(p.name), shown(p.address), p.last_seen_at.FormatRFC3339Local());
    if (!candidates) continue;
    // The nat and version line is skipped too when a peer has published no candidates.
    if (p.candidates.empty()) {
      out << "    candidates: none published\n";
      continue;
    }
    out << base::Sprintf("    nat=%s version=%d\n", shown(p.nat), p.endpoints_version);
    for (const model::Candidate& c : p.candidates) out << base::Sprintf("    %-10s %s\n", shown(c.kind), shown(c.addr));
  }
}

// Returns errors instead of exiting, so cmdRoutes decides on the output and the exit code. It
// needs only the routesClient part of the control, and it checks the stored ID and token before
// any request.
base::Result<std::vector<model::Route>> listRoutes(routesClient& c, const node::LocalState& state) {
  if (state.NodeID.empty()) return base::Error::New("node has not been registered");
  if (state.NodeAuthToken.empty()) return base::Error::New(kTokenMissing);
  base::Result<std::vector<model::Route>> routes = c.NodeRoutes(state.NodeID, state.NodeAuthToken);
  if (!routes.ok()) {
    // The payload is null when the error is not an HTTP status, so the pointer is tested before
    // Code. Only a 404 gets the explanation; %w keeps the control's own message at its end.
    const node::StatusError* se = routes.error().As<node::StatusError>();
    if (se != nullptr && se->Code == 404) {
      return base::Errorf("this control has no routes (an older control, or the file store): %w", routes.error());
    }
    return routes.error();
  }
  // Takes the list out of the result, so routes must not be read after this.
  std::vector<model::Route> sorted = std::move(routes).value();
  std::stable_sort(sorted.begin(), sorted.end(), [](const model::Route& a, const model::Route& b) {
    return std::tie(a.network_id, a.prefix) < std::tie(b.network_id, b.prefix);
  });
  return sorted;
}

// Builds the text without writing it. An empty list gives a hint on how to offer routes instead of
// a bare heading.
std::string printRoutes(const std::vector<model::Route>& routes) {
  if (routes.empty()) {
    return "no routes through this device (cwent-node --advertise-routes offers some; an admin approves them in the "
           "panel)\n";
  }
  std::vector<std::vector<std::string>> rows;
  // The heading is a row like the others, so it counts when the widths are measured.
  rows.push_back({"NETWORK", "PREFIX", "STATUS", "SOURCE", "NAT"});
  for (const model::Route& r : routes) {
    rows.push_back({shown(r.network_id), shown(r.prefix), shown(r.status), shown(r.source), r.nat ? "yes" : "no"});
  }
  size_t widths[5] = {};
  for (const auto& row : rows) {
    for (size_t i = 0; i < 4; ++i) widths[i] = std::max(widths[i], base::RuneCount(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < 4; ++i) out += base::PadRight(row[i], widths[i] + 2);
    out += row[4];
    out += "\n";
  }
  return out;
}

// Hands its exit code back to the caller: 2 for bad flags, 1 when the state or the routes can't be
// had, 0 otherwise.
int cmdRoutes(const std::vector<std::string>& args) {
  base::FlagSet fs("routes");
  prepareFlags(fs);
  std::string state_dir;
  bool json = false;
  fs.StringVar(&state_dir, "state-dir", deps().defaultStateDir(), "local state directory");
  fs.BoolVar(&json, "json", false, "print JSON");
  // Parse also reports an error for -h, so asking for help ends with 2.
  if (fs.Parse(args)) return 2;

  base::Result<node::LocalState> state = node::Load(state_dir);
  if (!state.ok()) {
    Err() << "error: " << state.error().message() << "\n";
    return 1;
  }
  std::unique_ptr<ControlAPI> control = deps().newControl(state->ControlURL);
  base::Result<std::vector<model::Route>> routes = listRoutes(*control, *state);
  if (!routes.ok()) {
    Err() << "error: " << routes.error().message() << "\n";
    return 1;
  }
  if (json) {
    auto text = base::MarshalIndent([&](base::JsonWriter& w) {
      w.ListValue(*routes, base::EmptyAs::kEmpty, [](base::JsonWriter& jw, const model::Route& r) { model::WriteJson(jw, r); });
    });
    if (text.ok()) Out() << *text << "\n";
    return 0;
  }
  Out() << printRoutes(*routes);
  return 0;
}

}  // namespace cwent::cli
