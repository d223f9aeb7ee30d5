/*
 * Fetches one status document from the node over its local API and renders it as aligned text or
 * indented JSON, returning the command's exit code. The text path measures ages against a single
 * `now` passed in by the caller, so one report is consistent and tests can fix the clock. Strings
 * taken from the document go through `shown` before they are formatted into the text.
 */
#include "localapi/printer.h"

#include <limits>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "localapi/client.h"

namespace cwent::localapi {
namespace {

// Names and errors come from the control and from other devices: escape
// control characters so they cannot steer the terminal.
std::string shown(std::string_view s) { return base::SanitizeForLog(s, std::numeric_limits<size_t>::max()); }

}  // namespace

std::string roundAge(base::Duration d) {
  // A start or sync time later than `now` gives a negative difference, which prints as "0s".
  if (d < base::Duration()) d = base::Duration();
  // The unit is chosen before rounding: 3599.4 s stays in seconds and gives "59m59s", while 3630 s
  // is 60.5 minutes and gives "1h1m0s".
  if (d >= base::Duration::Hours(1)) return d.Round(base::Duration::Minutes(1)).String();
  return d.Round(base::Duration::Seconds(1)).String();
}

std::string peerPath(const PeerInfo& p) {
  std::string path;
  if (p.Selected == "direct" && p.Direct.OK) {
    path = base::Sprintf("direct %.0f ms", p.Direct.RTTMs);
  } else if (p.Selected == "relay" && p.Relay.OK) {
    path = base::Sprintf("relay %.0f ms", p.Relay.RTTMs);
  } else if (!p.Selected.empty()) {
    // Reached when the selected path failed its check, even if the other path answers, and for any
    // selection other than "direct" or "relay".
    path = base::Sprintf("%s (not answering)", shown(p.Selected));
  } else {
    path = "no path";
  }
  if (!p.Role.empty()) path += base::Sprintf("  [this node: %s]", shown(p.Role));
  return path;
}

void writeLocalStatus(std::ostream& out, base::Time now, const Status& s) {
  auto age = [&](base::Time t) { return roundAge(now.Sub(t)); };
  out << base::Sprintf("Corwent Node %s (%s, %s dataplane, path mode %s), up %s\n", shown(s.Version), shown(s.OS),
                       shown(s.Dataplane), shown(s.PathMode), age(s.StartedAt));
  // Both conditions matter: the lines below dereference `s.Node`.
  if (!s.Joined || !s.Node) {
    out << "Not joined to a network yet: run cwent join.\n";
    return;
  }
  out << base::Sprintf("Node:     %s (%s)\nControl:  %s\n", shown(s.Node->Name), shown(s.Node->ID),
                       shown(s.Node->ControlURL));
  for (const NetworkInfo& n : s.Networks) out << base::Sprintf("Network:  %s  %s\n", shown(n.ID), shown(n.Address));
  const Health& r = s.Reconcile;
  // Tested before `LastError`, so with no reconcile time the line says "starting" whatever else is
  // set.
  if (r.LastAt.IsZero()) {
    out << "Sync:     starting (no reconcile yet)\n";
  } else if (!r.LastError.empty()) {
    std::string last_ok = r.LastOKAt.IsZero() ? std::string("never") : age(r.LastOKAt) + " ago";
    out << base::Sprintf("Sync:     FAILING, last success %s: %s\n", last_ok, shown(r.LastError));
  } else {
    out << base::Sprintf("Sync:     ok, %s ago\n", age(r.LastAt));
  }
  if (!s.Peers.empty()) {
    out << "Peers:\n";
    for (const PeerInfo& p : s.Peers) {
      // The widths pad but don't cut: a longer name pushes its own row to the right. Padding
      // counts the escaped text.
      out << base::Sprintf("  %-24s %-15s %s\n", shown(p.Name), shown(p.Address), peerPath(p));
    }
  } else if (s.PathMode != "auto") {
    out << base::Sprintf("Peers:    paths are measured in path mode auto only (this node: %s)\n", shown(s.PathMode));
  } else {
    out << "Peers:    none\n";
  }
}

int localStatus(std::ostream& out, const std::string& path, bool json, base::Time now) {
  Client client = NewClient(path);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kClientRequestTimeout);
  base::Result<Status> st = client.Status(ctx);
  // Cancelling and closing come before the result is checked, so every return below leaves nothing
  // open.
  cancel();
  client.Close();
  if (!st.ok()) {
    out << base::Sprintf("The Corwent node service doesn't answer: %v\n", st.error());
    return 1;
  }
  if (json) {
    auto text = base::MarshalIndent([&](base::JsonWriter& w) { WriteJson(w, *st); });
    if (!text.ok()) {
      out << base::Sprintf("The Corwent node service doesn't answer: %v\n", text.error());
      return 1;
    }
    out << *text << "\n";
    return 0;
  }
  writeLocalStatus(out, now, *st);
  return 0;
}

}  // namespace cwent::localapi
