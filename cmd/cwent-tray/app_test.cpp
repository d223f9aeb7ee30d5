/*
 * Drives the tray's window procedure, icon, menu, dialog, poll and quit watch against a recording
 * fake shell and checks the calls they make, in order where the order matters. Take hands over the
 * recorded calls and empties the list, so a check covers what happened since the last one. Handles
 * are numbered as they are given out: after the fixture's icon 1, the first menu is 2 and a dialog
 * opened from it is 3. Results queued in the shell make single calls fail, and a fake clock lets
 * the poll and quit watch run through seconds without waiting. The tests of the whole run come
 * last and wait through a substitute sleep.
 */
#include "app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/system.h"
#include "dlg_template.h"
#include "fake_shell_for_test.h"
#include "selftest_cases.h"

namespace cwent::traycmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeShell;
using testing::TipText;

// A fixed instant shared by the views and the fake clocks, so the ages in a status document are
// the same at each run.
const base::Time kNow = base::Time::FromUnix(1'800'000'000, 0);

// The view of a joined device with one direct peer.
tray::View Joined(tray::Lang lang = tray::Lang::kEnglish) {
  // The first self-test status gives the direct state, which the icon keys below show as 2.
  SelfTestCase c = selfTestStatuses(kNow)[0];
  return tray::BuildWithService(c.doc, {}, tray::ServiceState::kUnknown, kNow, lang);
}

// An error in place of a status gives the off view, shown as 0 in the icon key. The same view is
// what run shows before its first read.
tray::View Off() { return tray::Build(localapi::Status{}, base::Error::New("starting"), kNow, tray::Lang::kEnglish); }

// Matches the start of a recorded call, so a caller can leave out the tail. Where a number ends
// the prefix, a trailing space keeps it from matching a longer number.
bool Has(const std::vector<std::string>& calls, std::string_view prefix) {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

// An app with its window made and the joined view shown once.
struct Fixture {
  // The shell and the clock stand before the app because the app keeps references to both. Members
  // are destroyed in reverse order, so the app can still hand its icon back to the shell.
  FakeShell shell;
  base::FakeClock clock{kNow};
  App app{shell, tray::Lang::kEnglish, false, clock};

  explicit Fixture(tray::View v = Joined()) {
    // An error tests true when it holds a failure, so expecting false here means the window was
    // made.
    EXPECT_FALSE(app.createWindow());
    app.setView(std::move(v));
    app.showIcon();
    shell.Take();
  }
};

TEST(WndProc, IconEventsThatOpenTheMenu) {
  struct Case {
    const char* name;
    intptr_t lparam;
    bool opens;
  };
  // The callback's lparam carries the mouse message in its low word. 0x00050205 therefore counts
  // as 0x0205 and opens the menu, while 0x02020000 has a low word of 0 and does not.
  const Case cases[] = {
      {"context menu", 0x007B, true},
      {"left button up", 0x0202, true},
      {"right button up", 0x0205, true},
      {"only the low word counts", 0x00050205, true},
      {"mouse move", 0x0200, false},
      {"left button down", 0x0201, false},
      {"left double click", 0x0203, false},
      {"right button down", 0x0204, false},
      {"balloon click", 0x0405, false},
      {"high word alone", 0x02020000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The callback is answered with 0 whether or not the event opens the menu; ignored events are
    // not passed on to the default procedure.
    EXPECT_EQ(f.shell.Send(kMsgIconCallback, 0, c.lparam), std::optional<intptr_t>(0));
    std::vector<std::string> calls = f.shell.Take();
    if (c.opens) {
      // At the cursor, never at the icon.
      EXPECT_THAT(calls, ElementsAre("CreateMenu", "CursorPos", "SetForeground 0", "TrackMenu 2 0x1a2 40,50",
                                     "DestroyMenu 2"));
      // Taking the foreground before tracking and posting a harmless message afterwards is the
      // usual Windows pairing for a notification area menu; without it the menu can stay open when
      // the user clicks elsewhere.
      EXPECT_EQ(f.shell.posted, std::vector<uint32_t>{kWMNull});
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST(WndProc, WindowMessages) {
  {
    Fixture f;
    // Destruction by itself just ends the loop. Removing the icon belongs to the close message,
    // which the next case checks.
    EXPECT_EQ(f.shell.Send(kWMDestroy), std::optional<intptr_t>(0));
    EXPECT_THAT(f.shell.Take(), ElementsAre("PostQuit 0"));
  }
  {
    // The icon goes, then the window (whose destruction ends the loop).
    Fixture f;
    EXPECT_EQ(f.shell.Send(kWMClose), std::optional<intptr_t>(0));
    // The icon is deleted while its window still exists, because the notification area knows it by
    // that window. The delete needs no drawing, so its data carries icon 0.
    EXPECT_THAT(f.shell.Take(), ElementsAre("NotifyIcon delete icon=0 ok", "DestroyWindow", "PostQuit 0"));
    EXPECT_FALSE(f.app.added());
  }
  {
    // Other messages go to the default procedure.
    Fixture f;
    EXPECT_EQ(f.shell.Send(0x0400), std::nullopt);
    EXPECT_EQ(f.shell.Send(0x0001), std::nullopt);
    EXPECT_TRUE(f.shell.Take().empty());
  }
  {
    // A new taskbar: the icon is added again though it counted as added.
    Fixture f;
    EXPECT_TRUE(f.app.added());
    EXPECT_EQ(f.shell.Send(f.shell.taskbar_created), std::optional<intptr_t>(0));
    // The added flag has to be dropped first, or a modify would go to a taskbar that has no such
    // icon. The drawing is still good, so there is no NewIcon.
    EXPECT_THAT(f.shell.Take(), ElementsAre("NotifyIcon add icon=1 ok"));
  }
  {
    // Without a registered message number, message 0 is not it.
    FakeShell shell;
    // Zero is what a failed registration returns, and it is also the number of the harmless
    // message posted after a menu. Treating it as the taskbar message would add the icon again
    // each time that message came back.
    shell.taskbar_created = 0;
    App app(shell, tray::Lang::kEnglish, false);
    ASSERT_FALSE(app.createWindow());
    EXPECT_EQ(shell.Send(0), std::nullopt);
  }
}

TEST(WndProc, ThemeChangeRedrawsOnlyWhenTheThemeChanged) {
  Fixture f;
  EXPECT_EQ(f.shell.Send(kWMSettingChange), std::nullopt);  // still the default procedure's answer
  // A setting change with the same theme still refreshes the notification area, but the unchanged
  // key saves the drawing.
  EXPECT_THAT(f.shell.Take(), ElementsAre("NotifyIcon modify icon=1 ok"));
  f.shell.dark = true;
  EXPECT_EQ(f.shell.Send(kWMSettingChange), std::nullopt);
  // The new icon is drawn, shown, and only then the old one destroyed.
  EXPECT_THAT(f.shell.Take(), ElementsAre("NewIcon 16 ok", "NotifyIcon modify icon=2 ok", "DestroyIcon 1"));
  // The key joins state, size and theme with slashes: the direct state 2, 16 pixels, dark.
  EXPECT_EQ(f.app.iconKey(), "2/16/true");
  EXPECT_TRUE(f.app.currentView().second);
}

TEST(ShowIcon, RedrawKeyAndFailures) {
  FakeShell shell;
  // One app runs through all the steps below, so each step starts from the icon, key and added
  // flag that the step before it left behind.
  App app(shell, tray::Lang::kEnglish, false);
  ASSERT_FALSE(app.createWindow());
  shell.Take();
  app.setView(Joined());
  app.showIcon();
  EXPECT_THAT(shell.Take(), ElementsAre("NewIcon 16 ok", "NotifyIcon add icon=1 ok"));
  EXPECT_EQ(app.iconKey(), "2/16/false");
  EXPECT_EQ(TipText(shell.notified.back().second), Joined().Tooltip);
  EXPECT_EQ(shell.notified.back().second.flags, 0x87u);
  // Clicks on the icon come back under this message number, so it must be the one the window
  // procedure answers to.
  EXPECT_EQ(shell.notified.back().second.callback, 0x8001u);
  // The notification area finds an icon by its window and this number, so add, modify and delete
  // must agree on it.
  EXPECT_EQ(shell.notified.back().second.id, 1u);

  // A new size draws again; a failed drawing keeps the old icon and key,
  // so the next call draws again.
  shell.icon_size = 24;
  // Queued results are used up in order and later calls succeed, so this fails the next drawing
  // and no more.
  shell.new_icon_results = {false};
  app.showIcon();
  // The modify is sent even though the drawing failed, so a changed tooltip would still get
  // through with the old icon.
  EXPECT_THAT(shell.Take(), ElementsAre("NewIcon 24 fails", "NotifyIcon modify icon=1 ok"));
  EXPECT_EQ(app.iconKey(), "2/16/false");
  app.showIcon();
  EXPECT_THAT(shell.Take(), ElementsAre("NewIcon 24 ok", "NotifyIcon modify icon=2 ok", "DestroyIcon 1"));

  // A failed modify while added is tried again as an add.
  shell.notify_results = {false, true};
  // Both calls happen within this one refresh; the app does not wait for the next poll to put the
  // icon back.
  app.showIcon();
  EXPECT_THAT(shell.Take(), ElementsAre("NotifyIcon modify icon=2 fails", "NotifyIcon add icon=2 ok"));
  EXPECT_TRUE(app.added());
  // Two failures leave it not added; the next refresh adds once.
  shell.notify_results = {false, false};
  app.showIcon();
  EXPECT_THAT(shell.Take(), ElementsAre("NotifyIcon modify icon=2 fails", "NotifyIcon add icon=2 fails"));
  EXPECT_FALSE(app.added());
  // One queued result is enough here: with the icon not added there is no modify to try first, and
  // a failed add is not repeated within the same refresh.
  shell.notify_results = {false};
  app.showIcon();
  EXPECT_THAT(shell.Take(), ElementsAre("NotifyIcon add icon=2 fails"));
  app.showIcon();
  EXPECT_THAT(shell.Take(), ElementsAre("NotifyIcon add icon=2 ok"));
  EXPECT_TRUE(app.added());

  // The state is part of the key.
  app.setView(Off());
  app.showIcon();
  EXPECT_THAT(shell.Take(), ElementsAre("NewIcon 24 ok", "NotifyIcon modify icon=3 ok", "DestroyIcon 2"));
  // State 0 at size 24 in the light theme. The state alone changed, and that was enough for a new
  // drawing.
  EXPECT_EQ(app.iconKey(), "0/24/false");
}

TEST(ShowIcon, RemoveReportsTheDeleteCall) {
  Fixture f;
  f.shell.notify_results = {false};
  EXPECT_FALSE(f.app.removeIcon());  // the delete failed
  // The flag is cleared even when the delete fails. The second removal therefore makes no call and
  // reports success, and the next showIcon starts with an add.
  EXPECT_FALSE(f.app.added());
  EXPECT_TRUE(f.app.removeIcon());  // nothing to remove, nothing called
  EXPECT_THAT(f.shell.Take(), ElementsAre("NotifyIcon delete icon=0 fails"));
  f.app.showIcon();
  EXPECT_TRUE(f.app.removeIcon());
}

TEST(ShowIcon, TooltipFillsTheFieldAndNoMore) {
  Fixture f;
  tray::View v = Joined();
  // The longest text that fits: 127 characters take indexes 0 to 126 and leave index 127 for the
  // terminator.
  v.Tooltip = std::string(127, 'a');
  f.app.setView(v);
  f.app.showIcon();
  const NotifyIconData& d = f.shell.notified.back().second;
  EXPECT_EQ(TipText(d), v.Tooltip);
  EXPECT_EQ(d.tip[127], u'\0');
}

TEST(Menu, IDsDepthFirstInDisplayOrder) {
  auto entry = [](std::string text, bool disabled, tray::Action action) {
    tray::Item it;
    it.Text = std::move(text);
    it.Disabled = disabled;
    it.Action = action;
    return it;
  };
  tray::Item separator;
  separator.Separator = true;
  tray::Item copy = entry("a", false, tray::Action::kCopy);
  copy.Copy = "10.0.0.1";
  // A submenu's own Disabled and Action are not used.
  tray::Item sub = entry("Devices", true, tray::Action::kQuit);
  sub.Children = {copy, entry("b", true, tray::Action::kNone)};
  tray::Item leave = entry("Leave", false, tray::Action::kLeave);
  leave.Network = "n1";
  std::vector<tray::Item> items = {entry("Title", true, tray::Action::kNone), separator, sub, leave};
  BuiltMenu m = buildMenu(items);
  // The walk numbers Title 100, skips the separator and the submenu itself, goes down to a (101)
  // and b (102), and then comes back up for Leave (103). Grayed entries take an ID like the
  // others, and Devices is not grayed although its item is disabled.
  std::vector<MenuEntry> want = {
      {kMFGrayed, 100, "Title", {}},
      {kMFSeparator, 0, "", {}},
      {kMFPopup, 0, "Devices", {{kMFString, 101, "a", {}}, {kMFGrayed, 102, "b", {}}}},
      {kMFString, 103, "Leave", {}},
  };
  EXPECT_EQ(m.entries, want);
  // Title, a, b and Leave. The separator and the submenu add nothing.
  ASSERT_EQ(m.cmds.size(), 4u);
  EXPECT_EQ(m.cmds.at(101).Copy, "10.0.0.1");
  EXPECT_EQ(m.cmds.at(103).Network, "n1");
  // Tracking returns 0 when the menu is dismissed, so an entry stored under 0 would run on every
  // click elsewhere.
  EXPECT_EQ(m.cmds.count(0), 0u);  // the submenu has no command
}

TEST(Menu, AnchorFlagsAndChoice) {
  {
    // Arabic: right-aligned, right-to-left.
    Fixture f(Joined(tray::Lang::kArabic));
    ASSERT_TRUE(Joined(tray::Lang::kArabic).RTL);
    f.app.showMenu(false);
    // The app itself was made in English and just the view is Arabic, so the menu's direction
    // follows the view. Compared with 0x1a2 the flags gain 0x8008, for the right alignment and the
    // right-to-left layout.
    EXPECT_TRUE(Has(f.shell.Take(), "TrackMenu 2 0x81aa 40,50"));
  }
  {
    // At the icon: the middle of its top edge; a failed query uses the cursor.
    Fixture f;
    f.shell.icon_rect = {0, {101, 700, 124, 724}};
    f.app.showMenu(true);
    // The middle of 101 and 124 is 225 / 2, cut to 112; the height is the top edge, 700.
    EXPECT_TRUE(Has(f.shell.Take(), "TrackMenu 2 0x1a2 112,700"));
    // A nonzero code marks the query as failed, and the rectangle that comes with it must not be
    // used. Its small numbers would show up in the TrackMenu call if it were.
    f.shell.icon_rect = {0x80004005, {1, 2, 3, 4}};
    f.app.showMenu(true);
    std::vector<std::string> calls = f.shell.Take();
    EXPECT_TRUE(Has(calls, "CursorPos"));
    EXPECT_TRUE(Has(calls, "TrackMenu 3 0x1a2 40,50"));
  }
  {
    // A click elsewhere runs nothing; so does an ID the menu does not hold.
    Fixture f;
    f.shell.choose = [](const std::vector<MenuEntry>&) { return 9999u; };
    f.app.showMenu(false);
    EXPECT_THAT(f.shell.Take(), ElementsAre("CreateMenu", "CursorPos", "SetForeground 0", "TrackMenu 2 0x1a2 40,50",
                                            "DestroyMenu 2"));
  }
}

// Chooses the first entry (in the menu or a submenu) with this text.
std::function<uint32_t(const std::vector<MenuEntry>&)> Choose(std::string text) {
  // The text is captured by value because the returned function outlives this call. The inner
  // function has a named type rather than auto so that it can call itself for submenus.
  return [text](const std::vector<MenuEntry>& entries) {
    std::function<uint32_t(const std::vector<MenuEntry>&)> find = [&](const std::vector<MenuEntry>& es) -> uint32_t {
      for (const MenuEntry& e : es) {
        // Separators and submenus carry ID 0 and cannot be chosen. Matching the start of the text
        // lets a caller leave out the part that depends on the status.
        if (e.id != 0 && e.text.rfind(text, 0) == 0) return e.id;
        if (uint32_t id = find(e.children)) return id;
      }
      return 0;
    };
    return find(entries);
  };
}

// Picks an entry whose own text varies by naming the submenu around it. Here the submenu's text
// must match in full, and 0, meaning nothing chosen, comes back when it is absent or empty.
std::function<uint32_t(const std::vector<MenuEntry>&)> FirstChildOf(std::string text) {
  return [text](const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& e : entries) {
      if (e.text == text && !e.children.empty()) return e.children[0].id;
    }
    return 0u;
  };
}

TEST(Menu, WhatEachEntryDoes) {
  {
    Fixture f;
    f.shell.choose = Choose("This device");
    f.shell.clipboard_error = base::Error::New("OpenClipboard: access denied");  // not shown
    f.app.showMenu(false);
    std::vector<std::string> calls = f.shell.Take();
    // What goes to the clipboard starts with the bare address, not with the words of the menu
    // entry.
    EXPECT_TRUE(Has(calls, "SetClipboard 10.250.0.99"));
    // The menu is destroyed after the action.
    EXPECT_EQ(calls.back(), "DestroyMenu 2");
  }
  {
    Fixture f;
    f.shell.choose = Choose("Quit");
    f.app.showMenu(false);
    // Quit posts a close message instead of closing directly, so the menu code finishes first and
    // the icon is removed by the same path as for any other close.
    EXPECT_EQ(f.shell.posted, (std::vector<uint32_t>{kWMNull, kWMClose}));
    EXPECT_FALSE(Has(f.shell.Take(), "ShellExecute"));
  }
  {
    // A grayed entry without an action does nothing when chosen.
    Fixture f;
    f.shell.choose = [](const std::vector<MenuEntry>&) { return kFirstMenuID; };
    f.app.showMenu(false);
    // The command map still holds the last menu's entries after the menu is gone.
    EXPECT_EQ(f.app.cmds().at(kFirstMenuID).Action, tray::Action::kNone);
    EXPECT_EQ(f.shell.posted, std::vector<uint32_t>{kWMNull});
  }
}

TEST(Menu, OpenMenuOnceAtTheFirstRefresh) {
  Fixture f;
  f.app.demoMenuPending = true;
  f.shell.Send(kMsgRefresh);
  std::vector<std::string> calls = f.shell.Take();
  // The anchor is the icon, found through IconRect, because no click has placed the cursor there.
  // The icon is refreshed before the menu opens.
  EXPECT_THAT(calls, ElementsAre("NotifyIcon modify icon=1 ok", "CreateMenu", "IconRect", "SetForeground 0",
                                 "TrackMenu 2 0x1a2 108,700", "DestroyMenu 2"));
  f.shell.Send(kMsgRefresh);
  EXPECT_THAT(f.shell.Take(), ElementsAre("NotifyIcon modify icon=1 ok"));
}

// ---- Join and leave ----

const char* kGood = "cwent join 6bbc7ea77b59909d --control https://control.example.com --token cwj_0a1b2c3d4e";

TEST(JoinDialogProc, InitOkAndCancel) {
  FakeShell shell;
  std::vector<std::pair<Handle, intptr_t>> finished;
  // Stands in for ending a real dialog: it records the handle and the code, so the dialog object
  // can go on receiving messages.
  JoinDialog d(shell, tray::Texts(tray::Lang::kEnglish),
               [&](Handle h, intptr_t code) { finished.emplace_back(h, code); });
  // Zero tells Windows that the dialog has set the focus itself. Any other answer would let the
  // system move it to its default control.
  EXPECT_EQ(d.DlgProc(7, kWMInitDialog, 0, 0), 0);
  // The handle is kept from this message on; a second join request needs it to bring the open
  // dialog forward.
  EXPECT_EQ(d.hwnd, 7u);
  EXPECT_THAT(shell.Take(), ElementsAre("SetForeground 7", "FocusItem 7 101"));

  shell.item_text[kIDEdit] = std::string(kSelfTestBadCommand);
  EXPECT_EQ(d.DlgProc(7, kWMCommand, kIDOK, 0), 1);
  std::vector<std::string> calls = shell.Take();
  // A rejected command leaves the dialog open: the reason is written into item 102 and the focus
  // returns to the edit field, with no result stored and no finish.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("SetItemText 7 102 That is not a join command: ", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1], "FocusItem 7 101");
  EXPECT_TRUE(finished.empty());
  EXPECT_FALSE(d.result);

  // The notification code in the high word does not matter.
  shell.item_text[kIDEdit] = kGood;
  EXPECT_EQ(d.DlgProc(7, kWMCommand, (0x0300u << 16) | kIDOK, 0), 1);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.result->Network, "6bbc7ea77b59909d");
  EXPECT_EQ(finished, (std::vector<std::pair<Handle, intptr_t>>{{7, 1}}));

  EXPECT_EQ(d.DlgProc(7, kWMCommand, kIDCancel, 0), 1);
  EXPECT_EQ(finished.back(), (std::pair<Handle, intptr_t>{7, 2}));
  // Commands from other controls and unrelated messages are answered with 0, which leaves them to
  // the system's dialog handling.
  EXPECT_EQ(d.DlgProc(7, kWMCommand, 100, 0), 0);
  EXPECT_EQ(d.DlgProc(7, 0x0200, 0, 0), 0);
}

TEST(JoinDialogProc, TemplateFollowsTheLanguage) {
  FakeShell shell;
  for (tray::Lang lang : {tray::Lang::kEnglish, tray::Lang::kArabic}) {
    tray::JoinTexts t = tray::Texts(lang);
    // Building the template does not call finish, so an empty function will do.
    JoinDialog d(shell, t, nullptr);
    bool rtl = lang == tray::Lang::kArabic;
    // The expected memory comes from the same helpers the dialog can use, so this checks that the
    // right texts and direction reach them, not the bytes themselves.
    EXPECT_EQ(d.Template(rtl), templateMemory(bytes(joinTemplate(t.Title, t.Prompt, t.Button, t.Cancel, rtl))));
  }
}

TEST(JoinDialogProc, DlgTextStopsAt511Units) {
  FakeShell shell;
  shell.item_text[102] = std::string(600, 'x');
  // The 512 units include the terminator, which leaves 511 of the 600 characters.
  EXPECT_EQ(dlgText(shell, 1, 102), std::string(511, 'x'));
  // The explicit length keeps the zero inside the string; the text read back ends at it.
  shell.item_text[102] = std::string("ab\0cd", 5);
  EXPECT_EQ(dlgText(shell, 1, 102), "ab");
}

std::string Exe(const std::string& dir) { return platform::JoinPath(dir, "cwent.exe"); }

TEST(Join, ModalDialogThenElevatedJoin) {
  Fixture f;
  f.shell.program_dir = std::string("/opt/corwent");
  f.shell.state_dir = std::string("C:\\Program Data\\Corwent\\node");
  f.shell.choose = Choose("Join another");
  // Runs while the modal dialog is open, that is, inside the join that the menu choice started.
  f.shell.modal_user = [&](Handle dlg, DialogHandler* h) {
    EXPECT_EQ(openJoinDialog()->hwnd, dlg);
    // Choosing join again while it is open only brings it to the front.
    f.app.join();
    // Text before the command is allowed in the pasted line, and the name option is carried over
    // to the elevated command.
    f.shell.item_text[kIDEdit] = std::string("paste: ") + kGood + " --name my-laptop";
    h->DlgProc(dlg, kWMCommand, kIDOK, 0);
    return intptr_t{-1};  // what the dialog box answers comes from EndDialog
  };
  f.app.showMenu(false);
  // The reference must be gone once the dialog has closed, or the next join would bring a dead
  // window to the front instead of asking.
  EXPECT_EQ(openJoinDialog(), nullptr);
  std::vector<std::string> calls = f.shell.Take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetForeground 3"), 2);  // at its start, then the second join
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("DialogModal", 0) == 0; }),
            1);
  EXPECT_TRUE(Has(calls, "EndDialog 3 1"));
  // The tray adds the wait, the pause and its own state directory to the parsed arguments. Only
  // the state directory holds a space, and only it is quoted. The last bracket is the working
  // directory, the one the program lies in.
  EXPECT_TRUE(Has(calls, "ShellExecute runas [" + Exe("/opt/corwent") +
                             "] [join 6bbc7ea77b59909d --control https://control.example.com --token cwj_0a1b2c3d4e "
                             "--name my-laptop --wait 15m --pause --state-dir \"C:\\Program Data\\Corwent\\node\"] "
                             "[/opt/corwent]"))
      << ::testing::PrintToString(calls);
}

TEST(Join, CancelledOrFailingStartsNothing) {
  struct Case {
    const char* name;
    intptr_t user_code;  // how the user closes the dialog: 1 OK, 2 Cancel
    base::Result<std::string> program_dir;
    base::Result<std::string> state_dir;
    bool starts;
  };
  const Case cases[] = {
      {"cancelled", 2, std::string("/opt/c"), std::string("/var/lib/corwent/node"), false},
      {"no program directory", 1, base::Error::New("no path"), std::string("/var/lib/corwent/node"), false},
      {"no state directory", 1, std::string("/opt/c"), base::Error::New("no known folder"), false},
      {"both there", 1, std::string("/opt/c"), std::string("/var/lib/corwent/node"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.shell.program_dir = c.program_dir;
    f.shell.state_dir = c.state_dir;
    f.shell.modal_user = [&](Handle dlg, DialogHandler* h) {
      f.shell.item_text[kIDEdit] = kGood;
      // The edit field holds a valid command in the cancelled case too, so nothing but the button
      // decides.
      h->DlgProc(dlg, kWMCommand, c.user_code == 1 ? kIDOK : kIDCancel, 0);
      return intptr_t{0};
    };
    f.app.join();
    EXPECT_EQ(Has(f.shell.Take(), "ShellExecute"), c.starts);
  }
}

TEST(Join, ElevationResults) {
  struct Case {
    const char* name;
    base::Error err;
    bool ok;
  };
  const Case cases[] = {
      {"started", {}, true},
      {"declined", base::Error::WithPayload(SystemCode{1223}, "the operation was canceled by the user"), true},
      {"other code", base::Error::WithPayload(SystemCode{2}, "the system cannot find the file specified"), false},
      {"no code", base::Error::New("ShellExecuteW failed"), false},
  };
  tray::JoinArgs args{"6bbc7ea77b59909d", "https://control.example.com", "cwj_0a1b2c3d4e", "", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.shell.shell_execute_error = c.err;
    EXPECT_EQ(f.app.runJoin(args).ok(), c.ok);
    // Without a yes, leave would stop before the elevated start and its result would say nothing
    // about the queued error.
    f.shell.confirm_yes = true;
    EXPECT_EQ(f.app.leave("6bbc7ea77b59909d", "10.250.0.99").ok(), c.ok);
  }
}

TEST(Leave, ConfirmationThenElevatedLeave) {
  {
    Fixture f;
    f.shell.program_dir = std::string("/opt/corwent");
    f.shell.choose = FirstChildOf("Leave a network");
    f.shell.confirm_yes = false;
    f.app.showMenu(false);
    std::vector<std::string> calls = f.shell.Take();
    EXPECT_TRUE(Has(calls, "Confirm 0x134 "));
    EXPECT_FALSE(Has(calls, "ShellExecute"));

    f.shell.confirm_yes = true;
    f.app.showMenu(false);
    EXPECT_TRUE(Has(f.shell.Take(), "ShellExecute runas [" + Exe("/opt/corwent") +
                                        "] [leave 6bbc7ea77b59909d --pause] [/opt/corwent]"));
  }
  {
    // Arabic: right-aligned, right-to-left reading.
    FakeShell shell;
    App app(shell, tray::Lang::kArabic, false);
    EXPECT_FALSE(app.leave("6bbc7ea77b59909d", "10.250.0.99"));
    // The flags gain 0x180000 over the English 0x134. Here the language comes from the app, since
    // no view was set.
    EXPECT_TRUE(Has(shell.Take(), "Confirm 0x180134 "));
  }
  {
    // A network ID that fails the pattern is refused before anything shows.
    FakeShell shell;
    App app(shell, tray::Lang::kEnglish, false);
    // The ID would become part of an elevated command line, so one with a space and a quote is
    // refused. The message shows the quote escaped.
    EXPECT_EQ(app.leave("bad id\"", "10.0.0.1").message(), "network ID \"bad id\\\"\" not accepted");
    EXPECT_TRUE(shell.Take().empty());
  }
}

// ---- The poll and the quit watch on a fake clock ----

// Sleeps by moving the fake clock; ends the loop after max sleeps.
struct FakeSleep {
  base::FakeClock& clock;
  int max;
  std::vector<base::Duration> slept;
  bool operator()(const base::Context& ctx, base::Duration d) {
    // Returning false looks to the caller like the end of the context, which is how a test stops
    // an otherwise endless loop. The refused wait is not recorded.
    if (ctx.Done() || static_cast<int>(slept.size()) >= max) return false;
    slept.push_back(d);
    clock.Advance(d);
    return true;
  }
};

TEST(Poll, AtOnceThenEveryTwoSeconds) {
  FakeShell shell;
  shell.service = tray::ServiceState::kRunning;
  base::FakeClock clock(kNow);
  App app(shell, tray::Lang::kEnglish, false, clock);
  std::vector<base::Time> fetched;
  int n = 0;
  FetchFunc fetch = [&](const base::Context&) -> base::Result<localapi::Status> {
    fetched.push_back(clock.Now());
    if (++n == 2) {
      clock.Advance(base::Duration::Milliseconds(500));  // a slow answer
      return base::Error::New("local API: connection refused");
    }
    if (n == 4) clock.Advance(base::Duration::Seconds(3));  // slower than the interval
    return selfTestStatuses(clock.Now())[0].doc;
  };
  // Four waits allow five reads. The fourth read begins at 6 s and ends at 9 s, past the tick at 8
  // s, so the wait after it has length zero but still counts as one of the four.
  FakeSleep sleep{clock, 4, {}};
  // The sleep is wrapped in a lambda because a std::function would copy the struct, and the
  // recorded waits would end up in the copy.
  app.poll(base::Context::Background(), fetch, false, "CorwentNode",
           [&](const base::Context& c, base::Duration d) { return sleep(c, d); });
  ASSERT_EQ(fetched.size(), 5u);
  EXPECT_EQ(fetched[0], kNow);  // the first read at once
  EXPECT_EQ(fetched[1], kNow.Add(base::Duration::Seconds(2)));
  EXPECT_EQ(fetched[2], kNow.Add(base::Duration::Seconds(4)));  // the slow answer did not shift the ticker
  EXPECT_EQ(fetched[3], kNow.Add(base::Duration::Seconds(6)));
  EXPECT_EQ(fetched[4], kNow.Add(base::Duration::Seconds(9)));  // the late tick at once, not made up twice
  // The service manager is asked only when the read failed.
  EXPECT_EQ(shell.service_queries, std::vector<std::string>{"CorwentNode"});
  // Each read announces a refresh, the failed one included.
  EXPECT_EQ(shell.Posted(), std::vector<uint32_t>(5, kMsgRefresh));
  EXPECT_EQ(app.currentView().first.State, tray::State::kDirect);
}

TEST(Poll, AClockSetBackDoesNotStopThePoll) {
  FakeShell shell;
  base::FakeClock clock(kNow);
  App app(shell, tray::Lang::kEnglish, false, clock);
  int n = 0;
  FetchFunc fetch = [&](const base::Context&) -> base::Result<localapi::Status> {
    // The second read happens at 2 s, with the next tick at 4 s. A wait worked out from the clock
    // set back an hour would be 3602 s; it must stay at 2 s.
    if (++n == 2) clock.Step(-base::Duration::Hours(1));
    return selfTestStatuses(clock.Now())[0].doc;
  };
  FakeSleep sleep{clock, 3, {}};
  app.poll(base::Context::Background(), fetch, false, "CorwentNode",
           [&](const base::Context& c, base::Duration d) { return sleep(c, d); });
  EXPECT_EQ(sleep.slept, std::vector<base::Duration>(3, kPollInterval));
}

TEST(Poll, ViewsFromFailuresAndTheStatusFile) {
  struct Case {
    const char* name;
    bool status_file;
    tray::ServiceState svc;
    tray::State want;
    bool asks;
  };
  const Case cases[] = {
      {"service running, no answer yet", false, tray::ServiceState::kRunning, tray::State::kConnecting, true},
      {"service stopped", false, tray::ServiceState::kStopped, tray::State::kOff, true},
      {"status file unreadable", true, tray::ServiceState::kRunning, tray::State::kOff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.service = c.svc;
    App app(shell, tray::Lang::kEnglish, false);
    FetchFunc fetch = [](const base::Context&) -> base::Result<localapi::Status> {
      return base::Error::New("no answer");
    };
    // A failed read still counts as a completed poll. The failure shows in the view, not in the
    // return value.
    EXPECT_TRUE(app.pollOnce(base::Context::Background(), fetch, c.status_file, "CorwentNode"));
    EXPECT_EQ(app.currentView().first.State, c.want);
    EXPECT_EQ(shell.service_queries.size(), c.asks ? 1u : 0u);
  }
  {
    // A read that ends with the run's cancellation shows nothing.
    FakeShell shell;
    App app(shell, tray::Lang::kEnglish, false);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    FetchFunc fetch = [&cancel = cancel](const base::Context&) -> base::Result<localapi::Status> {
      // The context ends during the read, so it has to be checked after the read returns.
      // Otherwise the error caused by the shutdown would be shown as a lost connection.
      cancel();
      return base::Error::New("context canceled");
    };
    EXPECT_FALSE(app.pollOnce(ctx, fetch, false, "CorwentNode"));
    EXPECT_TRUE(shell.Posted().empty());
  }
}

// A quit event that exists from created_at and is set at set_at, on the
// fake clock.
struct FakeEvent {
  base::FakeClock& clock;
  base::Time created_at;
  base::Time set_at;
  int opens = 0;
  int open_now = 0;  // handles not yet closed
  int failing_waits = 0;  // waits that fail at once, before any other
  int waits = 0;
  std::function<void()> runaway = nullptr;  // called at the 100th wait (a spinning watch)
};

class FakeWatch : public QuitWatch {
 public:
  // The count of live objects stands for open handles, so a test can tell that the watch closed
  // what it opened.
  explicit FakeWatch(FakeEvent& e) : e_(e) { ++e_.open_now; }
  ~FakeWatch() override { --e_.open_now; }
  QuitWait Wait(base::Duration slice) override {
    if (++e_.waits == 100 && e_.runaway) e_.runaway();
    if (e_.failing_waits > 0) {
      --e_.failing_waits;
      return QuitWait::kFailed;
    }
    base::Time end = e_.clock.Now().Add(slice);
    // With the event set at 1234 ms, the slices ending at 500 and 1000 ms time out, and the third,
    // which would end at 1500 ms, returns at 1234 ms.
    if (!e_.set_at.After(end)) {
      // An event that was set earlier is reported at once; moving the clock to its time would turn
      // it back.
      if (e_.set_at.After(e_.clock.Now())) e_.clock.Set(e_.set_at);
      return QuitWait::kSet;
    }
    e_.clock.Set(end);
    return QuitWait::kTimeout;
  }

 private:
  FakeEvent& e_;
};

void OpensFake(FakeShell& shell, FakeEvent& ev) {
  // Holds the event by reference, so the event must live as long as the shell may open it.
  shell.open_quit = [&ev](const std::string& name) -> base::Result<std::unique_ptr<QuitWatch>> {
    EXPECT_EQ(name, "Global\\CorwentTrayQuit");
    ++ev.opens;
    if (ev.clock.Now().Before(ev.created_at)) return base::Error::New("the system cannot find the file specified");
    return std::unique_ptr<QuitWatch>(std::make_unique<FakeWatch>(ev));
  };
}

TEST(QuitWatchTest, SetEventEndsTheTrayWithinASlice) {
  base::FakeClock clock(kNow);
  FakeShell shell;
  FakeEvent ev{clock, kNow, kNow.Add(base::Duration::Milliseconds(1234))};
  OpensFake(shell, ev);
  int quits = 0;
  base::Time quit_at;
  FakeSleep sleep{clock, 100, {}};
  watchQuit(shell, base::Context::Background(), "Global\\CorwentTrayQuit",
            [&] {
              ++quits;
              quit_at = clock.Now();
            },
            [&](const base::Context& c, base::Duration d) { return sleep(c, d); });
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(ev.opens, 1);
  EXPECT_LE(quit_at.Sub(ev.set_at), base::Duration::Milliseconds(500));
  EXPECT_EQ(ev.open_now, 0);  // the handle is closed
}

TEST(QuitWatchTest, EventCreatedLaterIsNoticedWithinThreeSeconds) {
  base::FakeClock clock(kNow);
  FakeShell shell;
  base::Time created = kNow.Add(base::Duration::Milliseconds(7100));
  FakeEvent ev{clock, created, created};  // the node's stop sets it at once
  OpensFake(shell, ev);
  base::Time quit_at;
  FakeSleep sleep{clock, 100, {}};
  watchQuit(shell, base::Context::Background(), "Global\\CorwentTrayQuit", [&] { quit_at = clock.Now(); },
            [&](const base::Context& c, base::Duration d) { return sleep(c, d); });
  EXPECT_EQ(ev.opens, 4);  // at 0, 3, 6 and 9 s
  // The event appears at 7.1 s, between the tries at 6 and 9 s. It is seen at 9 s, 1.9 s late and
  // within the limit.
  EXPECT_EQ(sleep.slept, std::vector<base::Duration>(3, base::Duration::Seconds(3)));
  // Needed beside the next check: if the quit had never run, the zero time would give a negative
  // difference and pass it.
  EXPECT_FALSE(quit_at.IsZero());
  EXPECT_LE(quit_at.Sub(created), base::Duration::Seconds(3));
}

// A wait that fails at once is no timeout: the handle is closed and opened
// again after the retry pause, so the watch never spins.
TEST(QuitWatchTest, FailedWaitsPauseBeforeTheEventIsOpenedAgain) {
  base::FakeClock clock(kNow);
  FakeShell shell;
  FakeEvent ev{clock, kNow, kNow.Add(base::Duration::Seconds(60))};
  ev.failing_waits = 1000;
  OpensFake(shell, ev);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A watch that retried without pausing would never reach the sleep's limit, so the hundredth
  // wait ends the context and the test fails instead of hanging.
  ev.runaway = cancel;
  FakeSleep sleep{clock, 4, {}};
  int quits = 0;
  watchQuit(shell, ctx, "Global\\CorwentTrayQuit", [&] { ++quits; },
            [&, cancel = cancel](const base::Context& c, base::Duration d) {
              // Ends the watch in any case once its pauses are used up.
              bool slept = sleep(c, d);
              if (!slept) cancel();
              return slept;
            });
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(ev.waits, 5);  // one per opening
  // The first opening and one after each of the four pauses.
  EXPECT_EQ(ev.opens, 5);
  EXPECT_EQ(sleep.slept, std::vector<base::Duration>(4, kQuitRetry));
  EXPECT_EQ(ev.open_now, 0);

  // Once a wait works again the set event is seen.
  FakeEvent later{clock, clock.Now(), clock.Now().Add(base::Duration::Seconds(1))};
  later.failing_waits = 2;
  OpensFake(shell, later);
  FakeSleep more{clock, 100, {}};
  watchQuit(shell, base::Context::Background(), "Global\\CorwentTrayQuit", [&] { ++quits; },
            [&](const base::Context& c, base::Duration d) { return more(c, d); });
  EXPECT_EQ(quits, 1);
  // Two waits fail, each followed by a 3 s pause. At the third opening 6 s have passed, and the
  // event set after 1 s is seen at once.
  EXPECT_EQ(later.opens, 3);
  EXPECT_EQ(more.slept, std::vector<base::Duration>(2, kQuitRetry));
}

TEST(QuitWatchTest, EndsWithTheRunAndWithoutAName) {
  base::FakeClock clock(kNow);
  FakeShell shell;
  FakeEvent ev{clock, kNow, kNow.Add(base::Duration::Hours(1))};
  OpensFake(shell, ev);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int quits = 0;
  // The old opener is copied into the lambda before the assignment replaces it, so the call to
  // inner does not come back here.
  shell.open_quit = [cancel = cancel, inner = shell.open_quit](const std::string& name) {
    cancel();  // the run ends while the event is waited on
    return inner(name);
  };
  // The real sleep is not reached here, because the event opens at the first try and the slices
  // pass on the fake clock.
  watchQuit(shell, ctx, "Global\\CorwentTrayQuit", [&] { ++quits; }, RealSleep);
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(ev.open_now, 0);
  EXPECT_EQ(clock.Now(), kNow.Add(kQuitSlice));  // one slice, then it saw the end

  // The length 19 counts the zero inside the second name; without it the string would stop there
  // and be an ordinary valid name.
  for (std::string name : {std::string(), std::string("Global\\Corwent\0Quit", 19)}) {
    FakeShell none;
    bool opened = false;
    none.open_quit = [&](const std::string&) -> base::Result<std::unique_ptr<QuitWatch>> {
      opened = true;
      return base::Error::New("x");
    };
    watchQuit(none, base::Context::Background(), name, [&] { ++quits; }, RealSleep);
    EXPECT_FALSE(opened);
  }
}

// ---- run ----

TEST(Run, OneTrayPerLogOnAndWindowErrors) {
  {
    FakeShell shell;
    shell.instance_taken = true;
    EXPECT_FALSE(run(shell, RunOptions{}));
    // A second tray leaves before it touches the process or makes a window.
    EXPECT_THAT(shell.Take(), ElementsAre("AcquireInstance Local\\CorwentTray"));
  }
  {
    FakeShell shell;
    shell.create_window_error = base::Error::New("CreateWindowEx: access is denied");
    EXPECT_EQ(run(shell, RunOptions{}).message(), "CreateWindowEx: access is denied");
  }
}

TEST(Run, ShowsTheOffViewPollsAndEndsAfterExitAfter) {
  FakeShell shell;
  shell.ui_lang = tray::Lang::kArabic;
  RunOptions o;
  o.exit_after = base::Duration::Seconds(5);
  o.quit_event = "";
  // Spaces around the value and its letter case do not matter, and it is set against an Arabic
  // system language to show which one wins.
  o.lang_env = " EN ";
  base::FakeClock clock(kNow);
  RunDeps deps;
  deps.clock = &clock;
  // Atomic because the poll reads the status while this thread is inside the message loop.
  std::atomic<int> fetches = 0;
  deps.fetch = [&](const base::Context&) -> base::Result<localapi::Status> {
    ++fetches;
    return selfTestStatuses(kNow)[1].doc;
  };
  // Real waits, but short: the exit-after timer fires at once and the poll
  // keeps waiting until the run cancels it.
  deps.sleep = [](const base::Context& ctx, base::Duration d) {
    // The exit-after wait is told apart by its length. Other waits last an hour, so the test ends
    // promptly only if run cancels them.
    if (d == base::Duration::Seconds(5)) return true;
    return RealSleep(ctx, base::Duration::Hours(1));
  };
  EXPECT_FALSE(run(shell, o, deps));
  std::vector<std::string> calls = shell.Take();
  // Guards the range of five taken below. The calls after it are not compared as a whole, since
  // the poll's refreshes can fall at different points among them.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              ElementsAre("AcquireInstance Local\\CorwentTray", "SetupProcess", "CreateWindow", "NewIcon 16 ok",
                          "NotifyIcon add icon=1 ok"));
  // The first view is the off view, in English (the environment wins over
  // the system's language).
  EXPECT_EQ(TipText(shell.notified[0].second), Off().Tooltip);
  // The window closed (icon removed, loop ended), and the icon handle went
  // with the app.
  EXPECT_TRUE(Has(calls, "NotifyIcon delete"));
  EXPECT_EQ(calls[calls.size() - 2], "PostQuit 0");
  EXPECT_EQ(calls.back().rfind("DestroyIcon", 0), 0u);
  // Each icon that was drawn has been destroyed again, including any replaced after the first
  // read.
  EXPECT_TRUE(shell.live_icons.empty());
  EXPECT_GE(fetches.load(), 1);
}

TEST(Run, StatusFileFeedsTheView) {
  std::string path = ::testing::TempDir() + "/tray-status.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"version":"1.6.0","joined":false})", f);
    std::fclose(f);
  }
  base::Result<localapi::Status> st = readStatusFile(path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Version, "1.6.0");
  {
    // Opening for writing empties the file, so the broken text replaces the good document.
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("{not json", f);
    std::fclose(f);
  }
  EXPECT_THAT(readStatusFile(path).error().message(), HasSubstr("not valid JSON"));
  // A file that is not there is reported as an error, not as an empty status.
  EXPECT_FALSE(readStatusFile(path + ".missing").ok());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace cwent::traycmd
