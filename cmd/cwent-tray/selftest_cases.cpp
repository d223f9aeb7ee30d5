/*
 * Makes the status documents, judges what was seen of them and encodes the report, without
 * touching the shell or reading a clock. The cases from selfTestStatuses carry the state they
 * should lead to, and checkCase compares that with the view built from them. The check functions
 * return or append plain text, so the caller decides where errors go. EncodeReport writes the
 * finished Report as it stands and works out nothing itself.
 */
#include "selftest_cases.h"

#include "base/format.h"
#include "base/json.h"

namespace cwent::traycmd {

namespace {

// A joined device with one network whose last reconcile succeeded a second ago: LastOKAt equals
// LastAt. Peers are left for the cases to add.
localapi::Status BaseDoc(base::Time now) {
  localapi::Status d;
  d.Version = "self-test";
  d.PathMode = "auto";
  d.Joined = true;
  d.Node = localapi::NodeInfo{"self", "self-test", ""};
  d.Networks = {{std::string(kSelfTestNetwork), "10.250.0.99"}};
  d.Reconcile.Count = 3;
  d.Reconcile.LastAt = now.Add(-base::Duration::Seconds(1));
  d.Reconcile.LastOKAt = d.Reconcile.LastAt;
  return d;
}

localapi::PeerInfo Peer(std::string name, std::string address, std::string selected) {
  localapi::PeerInfo p;
  p.Name = std::move(name);
  p.Address = std::move(address);
  p.Selected = std::move(selected);
  return p;
}

void WriteRect(base::JsonWriter& w, std::string_view key, const Rect& r) {
  w.Key(key).BeginArray();
  for (int32_t v : r) w.Int(v);
  w.EndArray();
}

// Separated by spaces, as in [10 20 650 220]; the dialog error prints it this way.
std::string RectText(const Rect& r) { return base::Sprintf("[%d %d %d %d]", r[0], r[1], r[2], r[3]); }

}  // namespace

std::vector<SelfTestCase> selfTestStatuses(base::Time now) {
  SelfTestCase direct{BaseDoc(now), {}, tray::State::kDirect};
  localapi::PeerInfo desktop = Peer("desktop", "10.250.0.10", "direct");
  desktop.Direct = {true, 73, 0};
  direct.doc.Peers = {desktop};

  SelfTestCase relay{BaseDoc(now), {}, tray::State::kRelay};
  localapi::PeerInfo laptop = Peer("laptop", "10.250.0.12", "relay");
  // 81 is the latency the menu shows, as in "laptop via relay 81 ms".
  laptop.Relay = {true, 81, 0};
  relay.doc.Peers = {laptop};

  // Copied with its direct peer, so the emptied Reconcile alone turns the state from direct to
  // connecting.
  SelfTestCase connecting = direct;
  connecting.want = tray::State::kConnecting;
  connecting.doc.Reconcile = {};

  SelfTestCase failing = direct;
  failing.want = tray::State::kError;
  // The last attempt was a second ago but the last good one an hour ago, and an error text is set.
  // The peer copied from direct must not hide this.
  failing.doc.Reconcile = {9, now.Add(-base::Duration::Seconds(1)), now.Add(-base::Duration::Hours(1)),
                           "fetch peers: connection refused"};

  // The document is empty; the fetch error is what makes this off and not a device that has not
  // joined.
  SelfTestCase off{{}, base::Error::New("self-test: no service"), tray::State::kOff};
  // The position in this list is the number checkCase prints as "case 0", and the tests index by
  // it too.
  return {direct, relay, connecting, failing, off};
}

localapi::Status selfTestNotJoined() {
  localapi::Status d;
  d.Version = "self-test";
  return d;
}

base::Result<std::string> EncodeReport(const Report& r) {
  // Keys come out in the order of these calls, and a test compares the bytes, so moving a call
  // changes the report.
  return base::MarshalIndent([&r](base::JsonWriter& w) {
    w.BeginObject();
    w.Time("started", r.started);
    w.String("lang", r.lang);
    w.Bool("dark_taskbar", r.dark_taskbar);
    w.Int("icon_size", r.icon_size);
    // An empty states list is still written, as [], unlike errors and notes, whose keys are
    // dropped.
    w.List("states", r.states, base::EmptyAs::kEmpty, [](base::JsonWriter& w, const StateEntry& s) {
      w.BeginObject();
      w.String("state", s.state);
      w.Bool("shown", s.shown);
      WriteRect(w, "rect", s.rect);
      w.Int("menu_items", s.menu_items);
      w.String("tooltip", s.tooltip);
      w.EndObject();
    });
    w.String("clipboard", r.clipboard);
    w.Bool("removed", r.removed);
    w.OptStringList("errors", r.errors);
    w.OptStringList("notes", r.notes);
    w.Bool("join_item_when_not_joined", r.join_item_when_not_joined);
    // No key at all means the dialog could not be made; a dialog that was made but failed its
    // check still has its entry.
    if (r.join_dialog) {
      const JoinDialogEntry& j = *r.join_dialog;
      w.Object("join_dialog", [&j](base::JsonWriter& w) {
        w.Bool("shown", j.shown);
        WriteRect(w, "rect", j.rect);
        w.String("title", j.title);
        w.Bool("bad_command_kept_open", j.bad_command_kept_open);
        w.String("error_line", j.error_line);
        w.Bool("parsed", j.parsed);
        w.Bool("closed", j.closed);
        w.Bool("edit_left_to_right", j.edit_left_to_right);
      });
    }
    w.Bool("pass", r.pass);
    w.EndObject();
  });
}

// A wrong state, an icon not shown and a wrong menu count are errors; a rectangle that could not
// be read is only a note and does not spoil pass.
StateEntry checkCase(int i, const SelfTestCase& c, const tray::View& view, const ShownCase& seen, Report& report) {
  const std::string name = tray::String(view.State);
  StateEntry e;
  e.state = name;
  e.shown = seen.shown;
  e.tooltip = view.Tooltip;
  if (view.State != c.want) {
    // The entry bears the state that was built, not the wanted one, so the case number tells which
    // case went wrong.
    report.errors.push_back(base::Sprintf("case %d: state %s, want %s", i, name, tray::String(c.want)));
  }
  if (seen.rect) {
    e.rect = *seen.rect;
  } else {
    report.notes.push_back(
        base::Sprintf("%s: Shell_NotifyIconGetRect hr=%#x (icon in the overflow?)", name, seen.rect_result));
  }
  e.menu_items = seen.menu_items;
  if (!seen.shown) report.errors.push_back(name + ": Shell_NotifyIcon failed");
  // A menu that could not be made counts -1, which turns into a huge size_t here and so cannot
  // match; the error then says -1 items.
  if (static_cast<size_t>(seen.menu_items) != view.Items.size()) {
    report.errors.push_back(
        base::Sprintf("%s: menu has %d items, want %d", name, seen.menu_items, static_cast<int>(view.Items.size())));
  }
  return e;
}

bool hasJoinItem(const tray::View& view) {
  for (const tray::Item& it : view.Items) {
    if (it.Action == tray::Action::kJoin) return true;
  }
  return false;
}

std::optional<std::string> clipboardError(const base::Error& set_error, std::string_view read_back) {
  // Checked first, because the text read back means nothing when the set failed.
  if (set_error) return "clipboard set: " + set_error.message();
  if (read_back != kSelfTestClipboard)
    return base::Sprintf("clipboard read %q, want %q", read_back, kSelfTestClipboard);
  return std::nullopt;
}

bool goodCommandParsed(const std::optional<tray::JoinArgs>& result) {
  // An empty result fails before it is dereferenced. The control address is not compared.
  return result && result->Network == kSelfTestNetwork && result->Token == kSelfTestJoinKey;
}

std::string joinDialogCreateError(const base::Error& err) {
  return "join dialog: CreateDialogIndirectParamW: " + err.message();
}

std::optional<std::string> joinDialogError(const JoinDialogEntry& e, std::string_view want_title) {
  // The rectangle is printed but not judged. Only the flag's name is searched for in the error
  // line, so the check holds for Arabic text around it as well.
  const bool ok = e.shown && e.title == want_title && e.bad_command_kept_open &&
                  e.error_line.find("--state-dir") != std::string::npos && e.parsed && e.closed && e.edit_left_to_right;
  if (ok) return std::nullopt;
  return base::Sprintf("join dialog: {Shown:%t Rect:%s Title:%s BadKept:%t Error:%s Parsed:%t Closed:%t EditLTR:%t}",
                       e.shown, RectText(e.rect), e.title, e.bad_command_kept_open, e.error_line, e.parsed, e.closed,
                       e.edit_left_to_right);
}

}  // namespace cwent::traycmd
