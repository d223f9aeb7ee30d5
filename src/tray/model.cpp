/*
 * Turns one status document, or the failure to fetch it, into everything the tray displays.
 * BuildWithService first settles the icon state and one status line, testing the conditions from
 * "no document" to "connected" so that later branches can rely on earlier ones. It then uses that
 * line for both the tooltip and the menu's head, and adds the entries that fit the case. The
 * result depends on the arguments alone, the time included, and nothing is kept between calls.
 */
#include "tray/model.h"

#include "base/format.h"
#include "base/strings.h"
#include "tray/utf16.h"

namespace cwent::tray {

namespace {

constexpr std::string_view kTitle = "Corwent";
constexpr size_t kErrorChars = 60;
constexpr size_t kShortIDChars = 8;

// The first n characters of the trimmed text, with "…" when it had more.
std::string Shorten(std::string_view text, size_t n) {
  // Trimming comes before counting, so blanks around the text neither use up the limit nor cause
  // an ellipsis. The ellipsis is added on top of the n characters.
  bool cut = false;
  std::string out(FirstChars(base::TrimSpace(text), n, &cut));
  if (cut) out += "\u2026";
  return out;
}

// For display only: two long IDs can look alike, so actions must carry the full ID.
std::string ShortID(std::string_view id) { return Shorten(id, kShortIDChars); }

Item Disabled(std::string text) {
  Item it;
  it.Text = std::move(text);
  it.Disabled = true;
  return it;
}

Item Separator() {
  Item it;
  it.Separator = true;
  return it;
}

Item Entry(std::string text, Action action) {
  Item it;
  it.Text = std::move(text);
  it.Action = action;
  return it;
}

bool Failing(const localapi::Health& h, base::Time now) {
  // Without an error an old LastOKAt does not matter.
  if (h.LastError.empty()) return false;
  // A pass that never succeeded fails at once, without the grace period. Otherwise the comparison
  // is strict: 30 s exactly is still fine, one nanosecond more is not.
  return h.LastOKAt.IsZero() || now.Sub(h.LastOKAt) > kSyncGrace;
}

// Yields one entry in either case, so the menu's length does not depend on the peers.
Item DeviceEntry(const Strs& s, const localapi::Status& doc) {
  if (doc.Peers.empty()) return Disabled(std::string(doc.PathMode == "auto" ? s.noDevices : s.notMeasured));
  Item devices = Entry(std::string(s.devices), Action::kNone);
  for (const localapi::PeerInfo& p : doc.Peers) {
    Item child = Entry(p.Name + " \u00b7 " + path(s, p), Action::kCopy);
    child.Copy = p.Address;
    devices.Children.push_back(std::move(child));
  }
  return devices;
}

void AppendJoinedItems(const Strs& s, const localapi::Status& doc, std::vector<Item>& items) {
  items.push_back(Separator());
  // A single network needs no ID to tell its address apart.
  const bool several = doc.Networks.size() >= 2;
  for (const localapi::NetworkInfo& n : doc.Networks) {
    std::string text = std::string(s.thisDevice) + ": " + n.Address;
    if (several) text += " (" + ShortID(n.ID) + ")";
    Item copy = Entry(std::move(text), Action::kCopy);
    copy.Copy = n.Address;
    items.push_back(std::move(copy));
  }
  items.push_back(DeviceEntry(s, doc));
  items.push_back(Separator());
  items.push_back(Entry(std::string(s.joinAnother), Action::kJoin));
  Item leave = Entry(std::string(s.leave), Action::kNone);
  for (const localapi::NetworkInfo& n : doc.Networks) {
    Item child = Entry(ShortID(n.ID) + " \u00b7 " + n.Address, Action::kLeave);
    // The untrimmed, uncut ID, unlike the label above it.
    child.Network = n.ID;
    child.Address = n.Address;
    leave.Children.push_back(std::move(child));
  }
  items.push_back(std::move(leave));
}

}  // namespace

std::string String(State s) {
  switch (s) {
    case State::kOff:
      return "off";
    case State::kConnecting:
      return "connecting";
    case State::kDirect:
      return "direct";
    case State::kRelay:
      return "relay";
    case State::kError:
      return "error";
  }
  // Reached by values outside the enum, which a cast can produce.
  return base::Sprintf("State(%d)", static_cast<int>(s));
}

std::string path(const Strs& s, const localapi::PeerInfo& peer) {
  // The time is shown only for a path that is both selected and working; the checks below then
  // mean "selected but not answering".
  if (peer.Selected == "direct" && peer.Direct.OK) return base::Sprintf("%s %.0f ms", s.direct, peer.Direct.RTTMs);
  if (peer.Selected == "relay" && peer.Relay.OK) return base::Sprintf("%s %.0f ms", s.viaRelay, peer.Relay.RTTMs);
  if (peer.Selected == "direct") return std::string(s.direct) + std::string(s.listSep) + std::string(s.notAnswering);
  if (peer.Selected == "relay") return std::string(s.viaRelay) + std::string(s.listSep) + std::string(s.notAnswering);
  return std::string(s.noPath);
}

std::string summary(const Strs& s, int direct, int relayed) {
  std::string parts;
  if (direct > 0) parts = base::Sprintf(s.countDirect, direct);
  if (relayed > 0) {
    // The separator goes in only between two parts, so a lone relay count has none in front.
    if (!parts.empty()) parts += s.listSep;
    parts += base::Sprintf(s.countRelay, relayed);
  }
  if (parts.empty()) return std::string(s.connected);
  return std::string(s.connected) + ": " + parts;
}

View BuildWithService(const localapi::Status& doc, const base::Error& fetch_error, ServiceState svc, base::Time now,
                      Lang lang) {
  const Strs& s = strsFor(lang);
  View v;
  v.RTL = lang == Lang::kArabic;
  const bool fetched = fetch_error.ok();
  // A document marked as joined but lacking a node is treated as not joined.
  const bool joined = fetched && doc.Joined && doc.Node.has_value();

  std::string title(kTitle);
  if (fetched && doc.Node && !doc.Node->Name.empty()) title += " \u00b7 " + doc.Node->Name;

  std::string line;
  if (!fetched) {
    switch (svc) {
      case ServiceState::kRunning:
        v.State = State::kConnecting, line = s.serviceOld;
        break;
      case ServiceState::kStopped:
        v.State = State::kOff, line = s.serviceStopped;
        break;
      case ServiceState::kNotInstalled:
        v.State = State::kOff, line = s.serviceMissing;
        break;
      default:
        v.State = State::kOff, line = s.serviceOff;
    }
  } else if (!joined) {
    v.State = State::kConnecting, line = s.notJoined;
  } else if (doc.Reconcile.LastAt.IsZero()) {
    // Tested before Failing, so an error before the first finished pass still reads as connecting.
    v.State = State::kConnecting, line = s.connecting;
  } else if (Failing(doc.Reconcile, now)) {
    v.State = State::kError;
    line = std::string(s.syncFailing) + ": " + Shorten(doc.Reconcile.LastError, kErrorChars);
  } else {
    int direct = 0, relayed = 0;
    for (const localapi::PeerInfo& p : doc.Peers) {
      // A relayed peer counts even when it is not answering; a direct one must answer.
      if (p.Selected == "relay") {
        ++relayed;
      } else if (p.Selected == "direct" && p.Direct.OK) {
        ++direct;
      }
    }
    // One relayed peer is enough for the relay icon. With no peers the state is direct.
    v.State = relayed > 0 ? State::kRelay : State::kDirect;
    line = summary(s, direct, relayed);
  }

  // Only the tooltip is clipped; the menu entries below keep the full texts.
  v.Tooltip = clipUTF16(title + "\n" + line, kTooltipUnits);
  v.Items.push_back(Disabled(title));
  v.Items.push_back(Disabled(line));
  if (!fetched) {
    v.Items.push_back(Separator());
  } else if (joined) {
    AppendJoinedItems(s, doc, v.Items);
    v.Items.push_back(Separator());
  } else {
    v.Items.push_back(Separator());
    v.Items.push_back(Entry(std::string(s.join), Action::kJoin));
    v.Items.push_back(Separator());
  }
  v.Items.push_back(Entry(std::string(s.quit), Action::kQuit));
  return v;
}

View Build(const localapi::Status& doc, const base::Error& fetch_error, base::Time now, Lang lang) {
  return BuildWithService(doc, fetch_error, ServiceState::kUnknown, now, lang);
}

}  // namespace cwent::tray
