/*
 * Checks the tray's view without any window: a status document is edited, built into a view at a
 * fixed time, and compared with the expected icon state, texts and menu. Nearly all of it starts
 * from one healthy joined device, so a row's edit is the single cause of what it expects. The menu
 * test flattens a view into text to compare labels, actions and nesting in one go. The rest covers
 * the path and summary wording, the English and Arabic text tables against a JSON fixture, and the
 * choice of language.
 */
#include "tray/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tray/test_files_for_test.h"
#include "tray/utf16.h"

namespace cwent::tray {
namespace {

using localapi::PeerInfo;
using localapi::Status;

// A fixed clock makes ages exact to the nanosecond, which the grace period's boundary rows need.
const base::Time kNow = base::Time::FromUnix(1'800'000'000, 0);

PeerInfo Peer(std::string name, std::string selected, bool direct_ok, bool relay_ok) {
  PeerInfo p;
  p.Name = std::move(name);
  p.Address = "10.1.0." + std::to_string(p.Name.size());
  p.Selected = std::move(selected);
  // The times are set even when the path is not OK, so a time shown for a dead path would be
  // noticed. Direct is 12 ms and relay 48 ms, which tells them apart in the output.
  p.Direct = {direct_ok, 12, 0};
  p.Relay = {relay_ok, 48, 0};
  return p;
}

// A joined device in one network that finished a pass two seconds ago,
// with one peer on a working direct path.
Status Joined() {
  Status d;
  d.Version = "1.6.0";
  d.PathMode = "auto";
  d.Joined = true;
  d.Node = localapi::NodeInfo{"n1", "laptop", "https://control.test"};
  d.Networks = {{"net-one", "10.1.0.2"}};
  d.Reconcile.Count = 4;
  // Not zero, since a zero time would mean that no pass has finished yet.
  d.Reconcile.LastAt = kNow.Add(-base::Duration::Seconds(2));
  // Equal times mean the latest pass was a good one. The error rows move this one back and leave
  // LastAt alone.
  d.Reconcile.LastOKAt = d.Reconcile.LastAt;
  d.Peers = {Peer("desk", "direct", true, false)};
  return d;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One row: an edit to the healthy document, the other inputs, and what must come out.
struct BuildCase {
  const char* name;
  // Changes a fresh copy, so rows do not affect each other.
  std::function<void(Status&)> edit;  // applied to Joined()
  const char* fetch_error;            // nullptr: none
  ServiceState svc;
  Lang lang;
  State state;
  std::string title;
  std::string line;
  // Top-level entries, separators included; children of a submenu are not counted.
  size_t items;
};

TEST(BuildWithService, StateLineTitleAndItemCount) {
  const auto keep = [](Status&) {};
  // Makes an edit that sets an error with a last good pass of the given age.
  const auto last_error = [](base::Duration ok_age) {
    // Captures the age by value, because the edit runs long after last_error has returned.
    return [ok_age](Status& d) {
      d.Reconcile.LastError = "fetch peers: refused";
      d.Reconcile.LastOKAt = kNow.Add(-ok_age);
    };
  };
  const base::Duration thirty = base::Duration::Seconds(30);
  const std::string e60 = Repeat("\u00e9", 60);
  // The counts follow from the menu's shape. A failed fetch gives 4: title, line, separator, quit.
  // Not joined gives 6, with the join entry and another separator. Joined with one network gives
  // 10: title, line, separator, address, devices, separator, join another, leave, separator, quit.
  const BuildCase cases[] = {
      {"fetch error, service running", keep, "pipe not found", ServiceState::kRunning, Lang::kEnglish,
       State::kConnecting, "Corwent", "The Corwent service is running an older version without status; update it", 4},
      {"fetch error, service stopped", keep, "x", ServiceState::kStopped, Lang::kEnglish, State::kOff, "Corwent",
       "The Corwent service is stopped", 4},
      {"fetch error, not installed", keep, "x", ServiceState::kNotInstalled, Lang::kEnglish, State::kOff, "Corwent",
       "Corwent is not installed", 4},
      {"fetch error, service unknown", keep, "x", ServiceState::kUnknown, Lang::kEnglish, State::kOff, "Corwent",
       "The Corwent service is not running", 4},
      {"fetch error, service state out of range", keep, "x", static_cast<ServiceState>(9), Lang::kEnglish, State::kOff,
       "Corwent", "The Corwent service is not running", 4},
      {"fetch error with an empty message still counts", keep, "", ServiceState::kStopped, Lang::kEnglish, State::kOff,
       "Corwent", "The Corwent service is stopped", 4},
      {"not joined", [](Status& d) { d.Joined = false; }, nullptr, ServiceState::kUnknown, Lang::kEnglish,
       State::kConnecting, "Corwent \u00b7 laptop", "Not joined to a network yet", 6},
      {"joined but no node", [](Status& d) { d.Node.reset(); }, nullptr, ServiceState::kUnknown, Lang::kEnglish,
       State::kConnecting, "Corwent", "Not joined to a network yet", 6},
      {"no pass yet, even with an error",
       [](Status& d) {
         // Clears every pass time; the error set next must not win over "no pass yet".
         d.Reconcile = {};
         d.Reconcile.LastError = "boom";
       },
       nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kConnecting, "Corwent \u00b7 laptop", "Connecting\u2026",
       10},
      {"error, last good pass exactly 30 s old", last_error(thirty), nullptr, ServiceState::kUnknown, Lang::kEnglish,
       State::kDirect, "Corwent \u00b7 laptop", "Connected: 1 direct", 10},
      {"error, last good pass 30 s + 1 ns old", last_error(thirty + base::Duration::Nanoseconds(1)), nullptr,
       ServiceState::kUnknown, Lang::kEnglish, State::kError, "Corwent \u00b7 laptop",
       "Can't reach the control: fetch peers: refused", 10},
      {"error, never a good pass",
       [](Status& d) {
         // The blanks, tab and line break must be gone from the line, which has to stay a single
         // line in the menu.
         d.Reconcile.LastError = "  \tboom \n";
         // A zero time means never, so the error shows at once although the latest pass is two
         // seconds old.
         d.Reconcile.LastOKAt = {};
       },
       nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kError, "Corwent \u00b7 laptop",
       "Can't reach the control: boom", 10},
      {"error of 60 characters stays whole",
       [&](Status& d) {
         // Exactly at the limit: no character is lost and no ellipsis appears. Counting bytes
         // would cut it in half.
         d.Reconcile.LastError = e60;
         d.Reconcile.LastOKAt = {};
       },
       nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kError, "Corwent \u00b7 laptop",
       "Can't reach the control: " + e60, 10},
      {"error of 61 characters is cut",
       [&](Status& d) {
         // One character over: the x gives way to the ellipsis, which comes after 60 kept
         // characters.
         d.Reconcile.LastError = e60 + "x";
         d.Reconcile.LastOKAt = {};
       },
       nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kError, "Corwent \u00b7 laptop",
       "Can't reach the control: " + e60 + "\u2026", 10},
      {"direct peers, none answering",
       [](Status& d) {
         // Neither peer answers, so no count is shown, yet the state stays direct. The working
         // relay of the first peer is ignored because it is not the selected path.
         d.Peers = {Peer("a", "direct", false, true), Peer("b", "direct", false, false)};
       },
       nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kDirect, "Corwent \u00b7 laptop", "Connected", 10},
      {"one relayed peer among direct ones, relay not ok",
       [](Status& d) {
         // The relayed peer does not answer and still counts, and it alone turns the state to
         // relay against two direct ones.
         d.Peers = {Peer("a", "direct", true, false), Peer("b", "relay", false, false),
                    Peer("c", "direct", true, false)};
       },
       nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kRelay, "Corwent \u00b7 laptop",
       "Connected: 2 direct, 1 via relay", 10},
      {"peer without a selected path counts in neither",
       [](Status& d) {
         // Both paths work, but the selection decides: empty matches nothing, and "Direct" fails
         // because the comparison heeds case.
         d.Peers = {Peer("a", "", true, true), Peer("b", "Direct", true, true)};
       },
       nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kDirect, "Corwent \u00b7 laptop", "Connected", 10},
      {"no peers", [](Status& d) { d.Peers.clear(); }, nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kDirect,
       "Corwent \u00b7 laptop", "Connected", 10},
      {"empty node name", [](Status& d) { d.Node->Name = ""; }, nullptr, ServiceState::kUnknown, Lang::kEnglish,
       State::kDirect, "Corwent", "Connected: 1 direct", 10},
      {"two networks",
       [](Status& d) {
         // Each further network adds one address entry, 10 + 1 = 11. Its leave entry goes into the
         // submenu and does not change the count.
         d.Networks.push_back({"net-two", "10.2.0.2"});
       },
       nullptr, ServiceState::kUnknown, Lang::kEnglish, State::kDirect, "Corwent \u00b7 laptop", "Connected: 1 direct",
       11},
      {"Arabic", keep, nullptr, ServiceState::kUnknown, Lang::kArabic, State::kDirect, "Corwent \u00b7 laptop",
       "متصل: 1 مباشر", 10},
      {"Arabic fetch error", keep, "x", ServiceState::kRunning, Lang::kArabic, State::kConnecting, "Corwent",
       "خدمة Corwent تعمل بإصدار قديم لا يعرض الحالة؛ حدّثها", 4},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status d = Joined();
    c.edit(d);
    // The pointer separates "no error" from an error whose message is empty; the latter must still
    // count as a failed fetch.
    const base::Error err = c.fetch_error ? base::Error::New(c.fetch_error) : base::Error();
    const View v = BuildWithService(d, err, c.svc, kNow, c.lang);
    EXPECT_EQ(v.State, c.state);
    // Guards the two index reads below; fewer entries would be read out of bounds.
    ASSERT_GE(v.Items.size(), 2u);
    EXPECT_EQ(v.Items[0].Text, c.title);
    EXPECT_EQ(v.Items[1].Text, c.line);
    EXPECT_TRUE(v.Items[0].Disabled && v.Items[1].Disabled);
    EXPECT_EQ(v.Items.size(), c.items);
    // Quit closes the menu in every case, so the user can end the tray whatever the service does.
    EXPECT_EQ(v.Items.back().Action, Action::kQuit);
    // Holds because the texts in these rows stay under the tooltip's limit; clipping has its own
    // test.
    EXPECT_EQ(v.Tooltip, c.title + "\n" + c.line);
    EXPECT_EQ(v.RTL, c.lang == Lang::kArabic);
  }
}

// One entry as a line: flags, action, text, copy, network, address, and
// its children indented below it.
void Describe(const Item& it, std::string indent, std::string& out) {
  // A separator's other fields carry no meaning, so they are left out of the text.
  if (it.Separator) {
    out += indent + "---\n";
    return;
  }
  // The action is printed as its number: a1 copies, a2 quits, a3 joins, a4 leaves, and a0 does
  // nothing.
  out +=
      indent + (it.Disabled ? "[disabled] " : "") + "a" + std::to_string(static_cast<int>(it.Action)) + " " + it.Text;
  if (!it.Copy.empty()) out += " | copy " + it.Copy;
  // Printed when either field is set, so a half-filled leave entry shows up. The quotes around the
  // ID make blanks at its ends visible.
  if (!it.Network.empty() || !it.Address.empty()) out += " | leave '" + it.Network + "' " + it.Address;
  out += "\n";
  // Two more blanks per level, so a child placed under the wrong parent changes the text.
  for (const Item& c : it.Children) Describe(c, indent + "  ", out);
}

// The whole menu as one string; a failed comparison then shows the difference in context.
std::string Describe(const View& v) {
  std::string out;
  for (const Item& it : v.Items) Describe(it, "", out);
  return out;
}

// Compares complete menus, where the table above looks at the first two entries and the last.
TEST(BuildWithService, MenuEntries) {
  struct Case {
    const char* name;
    std::function<void(Status&)> edit;
    bool fetch_error;
    // Empty stands for a row that checks just the devices entry.
    std::string want;
  };
  const Case cases[] = {
      {"joined, one network, peers on every kind of path",
       [](Status& d) {
         // Covers working and silent paths of both kinds and a peer without a selection. The
         // summary reads 1 direct, 2 via relay: nas and pi both count as relayed, while the silent
         // tv and the unselected old count nowhere.
         d.Peers = {Peer("desk", "direct", true, false), Peer("nas", "relay", false, true),
                    Peer("tv", "direct", false, true), Peer("pi", "relay", false, false), Peer("old", "", true, true)};
       },
       false,
       "[disabled] a0 Corwent \u00b7 laptop\n"
       "[disabled] a0 Connected: 1 direct, 2 via relay\n"
       "---\n"
       "a1 This device: 10.1.0.2 | copy 10.1.0.2\n"
       "a0 Devices\n"
       "  a1 desk \u00b7 Direct 12 ms | copy 10.1.0.4\n"
       "  a1 nas \u00b7 via relay 48 ms | copy 10.1.0.3\n"
       "  a1 tv \u00b7 Direct, not answering | copy 10.1.0.2\n"
       "  a1 pi \u00b7 via relay, not answering | copy 10.1.0.2\n"
       "  a1 old \u00b7 no path yet | copy 10.1.0.3\n"
       "---\n"
       "a3 Join another network\u2026\n"
       "a0 Leave a network\n"
       "  a4 net-one \u00b7 10.1.0.2 | leave 'net-one' 10.1.0.2\n"
       "---\n"
       "a2 Quit (the connection stays on)\n"},
      {"two networks: short IDs, trimmed for show, untrimmed to leave",
       [](Status& d) {
         // " abcdefgh " trims to exactly 8 characters and is shown whole, but the leave entry must
         // hand on the ID with its blanks. The second ID has 9 characters and is cut.
         d.Networks = {{" abcdefgh ", "10.1.0.2"}, {"abcdefghi", "10.2.0.2"}};
         d.Peers.clear();
       },
       false,
       "[disabled] a0 Corwent \u00b7 laptop\n"
       "[disabled] a0 Connected\n"
       "---\n"
       "a1 This device: 10.1.0.2 (abcdefgh) | copy 10.1.0.2\n"
       "a1 This device: 10.2.0.2 (abcdefgh\u2026) | copy 10.2.0.2\n"
       "[disabled] a0 No other devices\n"
       "---\n"
       "a3 Join another network\u2026\n"
       "a0 Leave a network\n"
       "  a4 abcdefgh \u00b7 10.1.0.2 | leave ' abcdefgh ' 10.1.0.2\n"
       "  a4 abcdefgh\u2026 \u00b7 10.2.0.2 | leave 'abcdefghi' 10.2.0.2\n"
       "---\n"
       "a2 Quit (the connection stays on)\n"},
      {"short IDs count characters, not bytes",
       [](Status& d) {
         // Eight of these letters take 16 bytes and must stay whole; nine are cut after the
         // eighth.
         d.Networks = {{"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "10.1.0.2"},
                       {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "10.2.0.2"}};
         d.Peers.clear();
         // With no peers, the mode picks the wording: "auto" says there are no other devices,
         // another mode says that paths are not measured.
         d.PathMode = "direct";
       },
       false,
       "[disabled] a0 Corwent \u00b7 laptop\n"
       "[disabled] a0 Connected\n"
       "---\n"
       "a1 This device: 10.1.0.2 (\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9) | copy 10.1.0.2\n"
       "a1 This device: 10.2.0.2 (\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026) | copy 10.2.0.2\n"
       "[disabled] a0 Devices (paths measured in auto mode only)\n"
       "---\n"
       "a3 Join another network\u2026\n"
       "a0 Leave a network\n"
       "  a4 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \u00b7 10.1.0.2 | leave "
       "'\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9' 10.1.0.2\n"
       "  a4 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026 \u00b7 10.2.0.2 | leave "
       "'\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9' 10.2.0.2\n"
       "---\n"
       "a2 Quit (the connection stays on)\n"},
      {"no peers in relay mode; no network at all leaves a childless leave entry",
       [](Status& d) {
         // Still marked as joined, so the joined menu is built with no address entry and a leave
         // entry without children.
         d.Networks.clear();
         d.Peers.clear();
         d.PathMode = "relay";
       },
       false,
       "[disabled] a0 Corwent \u00b7 laptop\n"
       "[disabled] a0 Connected\n"
       "---\n"
       "[disabled] a0 Devices (paths measured in auto mode only)\n"
       "---\n"
       "a3 Join another network\u2026\n"
       "a0 Leave a network\n"
       "---\n"
       "a2 Quit (the connection stays on)\n"},
      {"path mode compared exactly",
       [](Status& d) {
         d.Peers.clear();
         // The capital makes this a mode other than "auto", so the text about unmeasured paths is
         // expected.
         d.PathMode = "Auto";
       },
       false, ""},
      {"not joined", [](Status& d) { d.Joined = false; }, false,
       "[disabled] a0 Corwent \u00b7 laptop\n"
       "[disabled] a0 Not joined to a network yet\n"
       "---\n"
       "a3 Join a network\u2026\n"
       "---\n"
       "a2 Quit (the connection stays on)\n"},
      {"fetch error", [](Status&) {}, true,
       "[disabled] a0 Corwent\n"
       "[disabled] a0 The Corwent service is not running\n"
       "---\n"
       "a2 Quit (the connection stays on)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status d = Joined();
    c.edit(d);
    // Goes through Build, so the service state is unknown and a failed fetch reads as "not
    // running".
    const View v = Build(d, c.fetch_error ? base::Error::New("down") : base::Error(), kNow, Lang::kEnglish);
    if (c.want.empty()) {
      ASSERT_GE(v.Items.size(), 5u);
      // Index 4 is the devices entry: title, line, separator and the one address come before it.
      EXPECT_EQ(v.Items[4].Text, "Devices (paths measured in auto mode only)");
      continue;
    }
    EXPECT_EQ(Describe(v), c.want);
  }
}

TEST(BuildWithService, TooltipIsClippedToTheTipField) {
  Status d = Joined();
  // Far longer than the tooltip can hold, so the cut falls inside the name and the status line is
  // lost.
  d.Node->Name = Repeat("n", 200);
  const View v = Build(d, {}, kNow, Lang::kEnglish);
  EXPECT_EQ(UTF16Length(v.Tooltip), 127u);
  // The title's start takes 10 units, the name 116 and the ellipsis 1, which makes 127. Unlike the
  // shortened IDs, the ellipsis counts within the limit here.
  EXPECT_EQ(v.Tooltip, "Corwent \u00b7 " + Repeat("n", 116) + "\u2026");
  EXPECT_EQ(v.Items[0].Text, "Corwent \u00b7 " + Repeat("n", 200));  // the menu keeps it whole
}

// The view of an empty document with an error set, as needed before a first answer has come in.
TEST(Build, FirstViewBeforeAnyPoll) {
  const View v = Build(Status{}, base::Error::New("starting"), kNow, Lang::kEnglish);
  EXPECT_EQ(v.State, State::kOff);
  EXPECT_EQ(v.Items[1].Text, "The Corwent service is not running");
  EXPECT_EQ(v.Items.size(), 4u);
}

TEST(PathAndSummary, TextsAndRounding) {
  const Strs& en = strsFor(Lang::kEnglish);
  struct PathCase {
    const char* selected;
    bool direct_ok, relay_ok;
    double direct_ms, relay_ms;
    const char* want;
  };
  // The halves can be stored exactly, so they are true ties: 12.5 goes down to 12, 13.5 up to 14
  // and 47.5 up to 48. 12.51 is past the tie and gives 13. The later rows show that the other
  // path's result does not help a selected path that is silent.
  const PathCase paths[] = {
      {"direct", true, false, 12.5, 0, "Direct 12 ms"},  // a tie goes to the even number
      {"direct", true, false, 13.5, 0, "Direct 14 ms"},
      {"direct", true, false, 12.51, 0, "Direct 13 ms"},
      {"relay", false, true, 0, 47.5, "via relay 48 ms"},
      {"relay", false, true, 0, 0.4, "via relay 0 ms"},
      {"direct", false, true, 3, 4, "Direct, not answering"},
      {"relay", true, false, 3, 4, "via relay, not answering"},
      {"", true, true, 3, 4, "no path yet"},
      {"auto", true, true, 3, 4, "no path yet"},
  };
  for (const PathCase& c : paths) {
    PeerInfo p;
    p.Selected = c.selected;
    // Both paths get their own time, so taking the wrong one would show in the text.
    p.Direct = {c.direct_ok, c.direct_ms, 0};
    p.Relay = {c.relay_ok, c.relay_ms, 0};
    EXPECT_EQ(path(en, p), c.want) << c.selected << " " << c.direct_ms << " " << c.relay_ms;
  }

  struct SummaryCase {
    Lang lang;
    int direct, relayed;
    const char* want;
  };
  // A zero count leaves out its part, and two zeros leave out the colon as well. The Arabic row
  // checks that the list separator comes from the language's table too.
  const SummaryCase summaries[] = {
      {Lang::kEnglish, 0, 0, "Connected"},
      {Lang::kEnglish, 2, 0, "Connected: 2 direct"},
      {Lang::kEnglish, 0, 1, "Connected: 1 via relay"},
      {Lang::kEnglish, 2, 1, "Connected: 2 direct, 1 via relay"},
      {Lang::kArabic, 2, 1, "متصل: 2 مباشر، 1 عبر الوسيط"},
      {Lang::kArabic, 0, 0, "متصل"},
  };
  for (const SummaryCase& c : summaries) {
    EXPECT_EQ(summary(strsFor(c.lang), c.direct, c.relayed), c.want) << c.direct << "/" << c.relayed;
  }

  PeerInfo ar;
  // The path's results are left at their defaults, which must read as not answering.
  ar.Selected = "direct";
  EXPECT_EQ(path(strsFor(Lang::kArabic), ar), "مباشر، لا يستجيب");
}

TEST(State, String) {
  // Kept as plain numbers because 5 and -1 have no enumerator. The enum has int as its underlying
  // type, so casting them is well defined.
  const std::pair<int, const char*> cases[] = {{0, "off"},   {1, "connecting"}, {2, "direct"},    {3, "relay"},
                                               {4, "error"}, {5, "State(5)"},   {-1, "State(-1)"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(String(static_cast<State>(v)), want);
}

// Compares each table row with the fixture in order, so a row that is missing, moved or reworded
// is caught.
TEST(Texts, TablesMatchTheFixture) {
  const std::string raw = testing::ReadAll(testing::SourcePath("src/tray/testdata/texts.json"));
  // An unreadable fixture should fail here with a clear check, not as a parse exception on the
  // next line.
  ASSERT_FALSE(raw.empty());
  const nlohmann::json fixture = nlohmann::json::parse(raw);
  const std::pair<Lang, const char*> langs[] = {{Lang::kEnglish, "en"}, {Lang::kArabic, "ar"}};
  for (const auto& [lang, code] : langs) {
    SCOPED_TRACE(code);
    EXPECT_EQ(LangCode(lang), code);
    const auto rows = Rows(strsFor(lang));
    const auto& want = fixture.at(code);
    // Must hold before the loop, which indexes both lists up to kTextCount.
    ASSERT_EQ(want.size(), kTextCount);
    for (size_t i = 0; i < kTextCount; ++i) {
      // Rows are numbered from 1 in the message, and the field's name from the fixture is added.
      EXPECT_EQ(rows[i], want[i].get<std::string>()) << "row " << i + 1 << " " << fixture["fields"][i];
      // An empty text would pass the comparison if the fixture were empty in the same place.
      EXPECT_FALSE(rows[i].empty());
    }
  }
  // The marks that are easy to lose when a text is retyped.
  const Strs& ar = strsFor(Lang::kArabic);
  // The right-to-left mark before the bracket is invisible in an editor and keeps the bracketed
  // command in place within Arabic text.
  EXPECT_NE(ar.JoinPrompt.find("Corwent \u200f(cwent join \u2026)"), std::string_view::npos);
  EXPECT_NE(strsFor(Lang::kEnglish).LeaveBody.find(".\n\nWindows"), std::string_view::npos);
}

TEST(Texts, LanguageWithoutATableIsEmpty) {
  // A language value without a table gives empty texts instead of an error, so callers must pass a
  // known one to show anything.
  for (std::string_view s : Rows(strsFor(static_cast<Lang>(2)))) EXPECT_TRUE(s.empty());
  EXPECT_EQ(LangCode(static_cast<Lang>(2)), "");
  EXPECT_EQ(Texts(static_cast<Lang>(7)).Title, "");
}

TEST(Texts, JoinAndLeaveTexts) {
  const JoinTexts en = Texts(Lang::kEnglish);
  EXPECT_EQ(en.Title, "Join a Corwent network");
  EXPECT_EQ(en.Button, "Join");
  EXPECT_EQ(en.Cancel, "Cancel");
  EXPECT_EQ(en.Bad, "That is not a join command: ");
  EXPECT_EQ(Texts(Lang::kArabic).Title, "الانضمام إلى شبكة Corwent");

  // The network comes first, the address second; a "%" in them stays as it is.
  auto [title, body] = LeaveTexts(Lang::kEnglish, "net%d-1", "10.1.0.2");
  EXPECT_EQ(title, "Leave this network?");
  // The ID contains "%d" to show that inserted values are not read as format text. The address
  // landing in its own place proves the order.
  EXPECT_EQ(body,
            "This device leaves network net%d-1 and loses its address 10.1.0.2 there. To come back, join again with a "
            "join key.\n\nWindows will ask for administrator rights.");
  auto [ar_title, ar_body] = LeaveTexts(Lang::kArabic, "n1", "10.9.0.1");
  EXPECT_EQ(ar_title, "مغادرة هذه الشبكة؟");
  // Compares the sentence up to the word after the address, enough to show that both values land
  // in the right places. If that word were missing, the whole body would be compared and the check
  // would fail.
  EXPECT_EQ(ar_body.substr(0, ar_body.find("فيها")), "سيغادر هذا الجهاز الشبكة n1 ويفقد عنوانه 10.9.0.1 ");
}

TEST(Lang, ParseLangAndLANGID) {
  // Each row is code, fallback, expected. Blanks and case are ignored, but the code must otherwise
  // match whole: "ar-SA" with English as fallback gives English. The unknown and empty codes are
  // tried so that the fallback is seen to decide.
  const std::tuple<const char*, Lang, Lang> parse[] = {
      {" AR ", Lang::kEnglish, Lang::kArabic},   {"ar", Lang::kEnglish, Lang::kArabic},
      {"\ten\n", Lang::kArabic, Lang::kEnglish}, {"fr", Lang::kArabic, Lang::kArabic},
      {"", Lang::kEnglish, Lang::kEnglish},      {"", Lang::kArabic, Lang::kArabic},
      {"ar-SA", Lang::kEnglish, Lang::kEnglish},
  };
  for (const auto& [code, fallback, want] : parse) EXPECT_EQ(ParseLang(code, fallback), want) << "'" << code << "'";

  // A Windows LANGID holds the primary language in its low 10 bits and the region above them.
  // 0x0401, 0x0C01 and 0x3801 all leave 0x01, Arabic, whatever the region; 0x0402 leaves 0x02 and
  // falls to English, as does 0.
  const std::pair<uint16_t, Lang> ids[] = {{0x0401, Lang::kArabic}, {0x0C01, Lang::kArabic},  {0x3801, Lang::kArabic},
                                           {0x0001, Lang::kArabic}, {0x0409, Lang::kEnglish}, {0x0402, Lang::kEnglish},
                                           {0x0801, Lang::kArabic}, {0x0000, Lang::kEnglish}, {0x0411, Lang::kEnglish}};
  // Printed in hex so that a failure can be matched with the table.
  for (const auto& [id, want] : ids) EXPECT_EQ(LangFromLANGID(id), want) << std::hex << id;
}

}  // namespace
}  // namespace cwent::tray
