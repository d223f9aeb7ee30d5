#pragma once

// The tray's model: one local status document (or the error of fetching it)
// and the node service's state become what the tray shows: the icon state,
// the tooltip, the popup menu and the reading direction.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "localapi/status.h"
#include "tray/texts.h"

namespace cwent::tray {

// The icon state. Other values draw as off.
enum class State : int { kOff = 0, kConnecting = 1, kDirect = 2, kRelay = 3, kError = 4 };
// "off", "connecting", "direct", "relay", "error"; "State(%d)" otherwise.
std::string String(State s);

// What choosing a menu entry does.
enum class Action : int { kNone = 0, kCopy = 1, kQuit = 2, kJoin = 3, kLeave = 4 };

// The node service's state as the service manager reports it.
enum class ServiceState : int { kUnknown = 0, kRunning = 1, kStopped = 2, kNotInstalled = 3 };

struct Item {
  std::string Text;
  bool Disabled = false;
  bool Separator = false;  // the other fields are ignored
  tray::Action Action = tray::Action::kNone;
  std::string Copy;            // what a copy entry puts on the clipboard
  std::string Network;         // a leave entry's network ID
  std::string Address;         // a leave entry's overlay address
  std::vector<Item> Children;  // non-empty: a submenu
};

struct View {
  tray::State State = tray::State::kOff;
  std::string Tooltip;
  std::vector<Item> Items;  // top to bottom
  bool RTL = false;
};

// The tooltip's limit: the notification area's tip field holds 128 units
// with the terminating zero.
inline constexpr size_t kTooltipUnits = 127;
// The reconcile error counts as failing only once the last good pass is
// older than this.
inline constexpr base::Duration kSyncGrace = base::Duration::Seconds(30);

// The view of a status document, or, when fetch_error is set, of the fetch
// failure and the service state (the document is then not looked at).
// Zero times in the document's pass health mean "never".
View BuildWithService(const localapi::Status& doc, const base::Error& fetch_error, ServiceState svc, base::Time now,
                      Lang lang);
// BuildWithService with the service state unknown.
View Build(const localapi::Status& doc, const base::Error& fetch_error, base::Time now, Lang lang);

// A peer's path text: "Direct 12 ms", "via relay 48 ms", "Direct, not
// answering", "no path yet" (the milliseconds rounded half to even).
std::string path(const Strs& s, const localapi::PeerInfo& peer);
// The connected line: "Connected: 2 direct, 1 via relay", or "Connected".
std::string summary(const Strs& s, int direct, int relayed);

}  // namespace cwent::tray
