// The tray's view of a local status document read from a file, in both
// languages, fetched or not, for every service state, at the document's own
// time and half a minute later: the icon state follows the rules, the
// tooltip is the first two lines clipped to the notification area's limit,
// and the menu has one copy and one leave entry per network and one device
// entry per peer, with the values of the document.

#include <cstdint>
#include <fstream>
#include <string>

#include "app.h"
#include "fuzz_util.h"
#include "tray/model.h"
#include "tray/utf16.h"

namespace {

using namespace cwent;
using tray::Action;
using tray::Item;
using tray::State;

// One directory serves all inputs of the process; the status file in it is truncated and rewritten
// for each one.
const fuzz::ScratchDir scratch;

// The order of the tests is the precedence of the states. Without a fetched document only the
// service state counts, and doc is not looked at.
State Expected(const localapi::Status& doc, bool fetched, tray::ServiceState svc, base::Time now) {
  if (!fetched) return svc == tray::ServiceState::kRunning ? State::kConnecting : State::kOff;
  if (!doc.Joined || !doc.Node) return State::kConnecting;
  if (doc.Reconcile.LastAt.IsZero()) return State::kConnecting;
  const auto& h = doc.Reconcile;
  // A sync error shows only if no sync ever succeeded or the last success is older than the grace
  // period; an age of exactly kSyncGrace still passes. It is tested before the peers, so an error
  // outranks relay.
  if (!h.LastError.empty() && (h.LastOKAt.IsZero() || now.Sub(h.LastOKAt) > tray::kSyncGrace)) return State::kError;
  for (const auto& p : doc.Peers) {
    // One relayed peer is enough; a document without peers falls through to direct.
    if (p.Selected == "relay") return State::kRelay;
  }
  return State::kDirect;
}

void Check(const tray::View& v, const localapi::Status& doc, bool fetched, tray::ServiceState svc, base::Time now,
           tray::Lang lang) {
  CWENT_FUZZ_CHECK(v.State == Expected(doc, fetched, svc, now));
  CWENT_FUZZ_CHECK(v.RTL == (lang == tray::Lang::kArabic));

  // The size is tested before items 0 and 1 are bound below.
  CWENT_FUZZ_CHECK(v.Items.size() >= 4);
  const Item &title = v.Items[0], &line = v.Items[1];
  CWENT_FUZZ_CHECK(title.Disabled && line.Disabled && !title.Text.empty() && !line.Text.empty());
  const std::string tip = title.Text + "\n" + line.Text;
  CWENT_FUZZ_CHECK(tray::UTF16Length(v.Tooltip) <= tray::kTooltipUnits);
  if (tray::UTF16Length(tip) <= tray::kTooltipUnits) {
    CWENT_FUZZ_CHECK(v.Tooltip == tip);
  } else {
    const std::string_view ellipsis = "\u2026";
    CWENT_FUZZ_CHECK(v.Tooltip.ends_with(ellipsis));
    // The ellipsis is cut off by its byte length, so what remains must be an exact byte prefix of
    // the full text.
    CWENT_FUZZ_CHECK(tip.starts_with(std::string_view(v.Tooltip).substr(0, v.Tooltip.size() - ellipsis.size())));
    // A character takes one or two UTF-16 units, so clipping may leave at most one unit unused.
    // With a limit of 10, a length of 9 passes and 8 fails.
    CWENT_FUZZ_CHECK(tray::UTF16Length(v.Tooltip) + 2 > tray::kTooltipUnits);
  }
  CWENT_FUZZ_CHECK(v.Items.back().Action == Action::kQuit);

  int quits = 0, joins = 0;
  // These point into v.Items and keep menu order, which the index-by-index comparisons below rely
  // on.
  std::vector<const Item*> copies, leaves, devices;
  for (const Item& it : v.Items) {
    if (!it.Separator) CWENT_FUZZ_CHECK(!it.Text.empty());
    quits += it.Action == Action::kQuit;
    joins += it.Action == Action::kJoin;
    // The level tells the two copy actions apart: at the top it is a network's address, in a
    // submenu a device's.
    if (it.Action == Action::kCopy) copies.push_back(&it);
    for (const Item& c : it.Children) {
      CWENT_FUZZ_CHECK(!c.Text.empty() && c.Children.empty());
      if (c.Action == Action::kLeave) leaves.push_back(&c);
      if (c.Action == Action::kCopy) devices.push_back(&c);
    }
  }
  // The join entry depends on fetched alone, so it must also be there when the node has not
  // joined.
  CWENT_FUZZ_CHECK(quits == 1 && joins == (fetched ? 1 : 0));
  const bool joined = fetched && doc.Joined && doc.Node;
  if (!joined) {
    CWENT_FUZZ_CHECK(copies.empty() && leaves.empty() && devices.empty());
    return;
  }
  // Equal counts are checked first because the loop indexes both lists by the document's networks.
  CWENT_FUZZ_CHECK(copies.size() == doc.Networks.size() && leaves.size() == doc.Networks.size());
  for (size_t i = 0; i < doc.Networks.size(); ++i) {
    CWENT_FUZZ_CHECK(copies[i]->Copy == doc.Networks[i].Address);
    CWENT_FUZZ_CHECK(leaves[i]->Network == doc.Networks[i].ID && leaves[i]->Address == doc.Networks[i].Address);
  }
  CWENT_FUZZ_CHECK(devices.size() == doc.Peers.size());
  for (size_t i = 0; i < doc.Peers.size(); ++i) {
    CWENT_FUZZ_CHECK(devices[i]->Copy == doc.Peers[i].Address);
    CWENT_FUZZ_CHECK(devices[i]->Text.starts_with(doc.Peers[i].Name + " \u00b7 "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = scratch.path() + "/status.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  auto doc = traycmd::readStatusFile(file);
  const localapi::Status empty;
  // Using the document's own time keeps its ages small and the result repeatable; the fixed time
  // covers a missing one.
  const base::Time at = doc.ok() && !doc->GeneratedAt.IsZero() ? doc->GeneratedAt : base::Time::FromUnix(1714557600, 0);
  for (base::Time now : {at, at.Add(base::Duration::Seconds(31))}) {
    for (tray::Lang lang : {tray::Lang::kEnglish, tray::Lang::kArabic}) {
      if (doc.ok()) {
        Check(tray::Build(*doc, {}, now, lang), *doc, true, tray::ServiceState::kUnknown, now, lang);
      }
      // A readable document is also passed with a made-up error, to check that its contents do not
      // leak into the unfetched view.
      const base::Error err = doc.ok() ? base::Error::New("connection refused") : doc.error();
      for (int s = 0; s <= 3; ++s) {
        const auto svc = static_cast<tray::ServiceState>(s);
        Check(tray::BuildWithService(doc.ok() ? *doc : empty, err, svc, now, lang), doc.ok() ? *doc : empty, false,
              svc, now, lang);
      }
    }
  }
  return 0;
}
