/*
 * Drives the in-memory Linux shell through its public interface and checks what it returns and
 * which text it writes. Lock and quit files live in temporary directories removed after each test,
 * and the quit file is set through the platform layer's own event, so both sides must agree on the
 * path. Shown text is collected in a vector in place of standard output. The menu and dialog tests
 * feed in what the tray's real builders produce, so they also check that the shell can read those
 * forms.
 */
#include "shell_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/tray_ops.h"
#include "app.h"
#include "dlg_template.h"
#include "selftest_cases.h"
#include "tray/utf16.h"

namespace cwent::traycmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not the
    // literal.
    std::string t = fs::temp_directory_path() / "cwent-trayshell-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

LinuxShellOptions At(std::string run_dir, std::string lock_dir) {
  LinuxShellOptions o;
  o.run_dir = std::move(run_dir);
  o.lock_dir = std::move(lock_dir);
  return o;
}

// The output callback captures this, so a Shown must stay where it was built. lines is declared
// before shell and therefore outlives it. One entry is one call of the callback, which may hold
// several lines of text.
struct Shown {
  std::vector<std::string> lines;
  std::unique_ptr<TrayShell> shell;
  explicit Shown(LinuxShellOptions o = {}) {
    o.out = [this](std::string_view s) { lines.emplace_back(s); };
    shell = NewLinuxShell(std::move(o));
  }
};

TEST(LinuxShell, OneInstancePerUser) {
  TempDir tmp;
  Shown s(At("", tmp.path));
  auto first = s.shell->AcquireInstance("Local\\CorwentTray");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE(fs::exists(tmp.path + "/CorwentTray.lock"));
  // Another process's lock is a separate open file description; flock
  // holds between them as between processes.
  auto second = s.shell->AcquireInstance("Local\\CorwentTray");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, nullptr);
  // Destroying the lock closes its descriptor, which is what lets the third attempt succeed.
  first->reset();
  auto third = s.shell->AcquireInstance("Local\\CorwentTray");
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, nullptr);
  EXPECT_FALSE(s.shell->AcquireInstance("Local\\../x").ok());
}

TEST(LinuxShell, QuitWatchSeesTheNodesQuitFile) {
  TempDir tmp;
  std::string run_dir = tmp.path + "/run";
  Shown s(At(run_dir, ""));
  // No run-time directory yet: no event to open.
  EXPECT_FALSE(s.shell->OpenQuitEvent("Global\\CorwentTrayQuit").ok());
  // The slash makes the name itself unacceptable, whether or not the directory exists.
  EXPECT_FALSE(s.shell->OpenQuitEvent("Global\\bad/name").ok());

  // Also creates the run-time directory, which is why the same open now succeeds although the
  // event is not yet set.
  auto ev = platform::CreateQuitEvent("Global\\CorwentTrayQuit", run_dir);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  auto watch = s.shell->OpenQuitEvent("Global\\CorwentTrayQuit");
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  // 60 ms is longer than one 50 ms step, so the wait goes through a full sleep and a shortened one
  // before it times out.
  EXPECT_EQ((*watch)->Wait(base::Duration::Milliseconds(60)), QuitWait::kTimeout);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*ev)->Set();
  });
  auto start = std::chrono::steady_clock::now();
  // Woken by the set, well before the wait's end.
  EXPECT_EQ((*watch)->Wait(base::Duration::Seconds(60)), QuitWait::kSet);
  // The set comes after about 100 ms; the wide bound tells waking early from running out the 60
  // seconds without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  setter.join();
  EXPECT_EQ(quitFilePath("Global\\CorwentTrayQuit", run_dir).value_or(""), run_dir + "/CorwentTrayQuit");
  EXPECT_EQ(quitFilePath("Local\\X", "").value_or(""), "/run/corwent/X");
  (*ev)->Reset();
  // The watch remembers nothing: once the event is reset, the same object times out again.
  EXPECT_EQ((*watch)->Wait(base::Duration::Milliseconds(60)), QuitWait::kTimeout);
}

TEST(LinuxShell, NotificationAreaAsText) {
  Shown s;
  TrayShell& sh = *s.shell;
  base::Result<Handle> icon = sh.NewIcon(std::vector<uint8_t>(4 * 16 * 16), 16);
  ASSERT_TRUE(icon.ok());
  // 16 pixels need 1024 bytes, so 10 are refused.
  EXPECT_FALSE(sh.NewIcon(std::vector<uint8_t>(10), 16).ok());
  NotifyIconData d;
  d.icon = *icon;
  tray::copyUTF16(d.tip, "Corwent\nConnected");
  EXPECT_FALSE(sh.NotifyIcon(NotifyOp::kModify, d));  // not added yet
  EXPECT_TRUE(sh.NotifyIcon(NotifyOp::kAdd, d));
  EXPECT_TRUE(sh.NotifyIcon(NotifyOp::kModify, d));  // the same tip: nothing new shown
  tray::copyUTF16(d.tip, "Corwent\nConnecting");
  EXPECT_TRUE(sh.NotifyIcon(NotifyOp::kModify, d));
  EXPECT_TRUE(sh.NotifyIcon(NotifyOp::kDelete, d));
  EXPECT_FALSE(sh.NotifyIcon(NotifyOp::kDelete, d));
  // Six calls leave three lines: the two refused ones and the repeated tip write nothing. The line
  // break in the tip appears as \n because the text is written quoted.
  EXPECT_THAT(s.lines, ElementsAre("icon: \"Corwent\\nConnected\"\n", "icon: \"Corwent\\nConnecting\"\n",
                                   "icon removed\n"));
  EXPECT_NE(sh.IconRect().hr, 0u);

  s.lines.clear();
  BuiltMenu m =
      buildMenu(tray::Build(selfTestStatuses(base::Now())[0].doc, {}, base::Now(), tray::Lang::kEnglish).Items);
  base::Result<Handle> menu = sh.CreateMenu(m.entries);
  ASSERT_TRUE(menu.ok());
  // Counts top-level entries with their separators; the children of a submenu are not included.
  EXPECT_EQ(sh.MenuItemCount(*menu), 10);
  EXPECT_EQ(sh.TrackMenu(*menu, kTrackLTR, {}), 0u);
  // The menu arrives as one piece of text, so the checks below search within a single entry.
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_THAT(s.lines[0], ::testing::HasSubstr("menu: ----\nmenu: This device: 10.250.0.99\n"));
  EXPECT_THAT(s.lines[0], ::testing::HasSubstr("menu: Quit (the connection stays on)\n"));

  // The length is given because a plain literal would end at the NUL.
  EXPECT_FALSE(sh.SetClipboard(std::string("a\0b", 3)).ok());
  // An error converts to true, so false here means the text was accepted.
  EXPECT_FALSE(sh.SetClipboard("10.250.0.99"));
  EXPECT_EQ(sh.ReadClipboard(), "10.250.0.99");
}

TEST(LinuxShell, MessageLoopAndWindow) {
  // Closes down as a window does: kWMClose destroys the window, which sends kWMDestroy before
  // returning, and that posts the quit message ending the loop. It would deadlock if the shell
  // called it with its mutex held.
  struct Recorder : WindowHandler {
    TrayShell* shell = nullptr;
    std::vector<uint32_t> seen;
    std::optional<intptr_t> WndProc(uint32_t msg, uintptr_t, intptr_t) override {
      seen.push_back(msg);
      if (msg == kWMClose) shell->DestroyWindow();
      if (msg == kWMDestroy) shell->PostQuit(0);
      return 0;
    }
  } rec;
  Shown s;
  rec.shell = s.shell.get();
  EXPECT_FALSE(s.shell->Post(kMsgRefresh));  // no window yet
  ASSERT_FALSE(s.shell->CreateWindow(&rec));
  // Posting from a second thread may happen before or after the loop starts to wait; both orders
  // must give the same sequence.
  std::thread poster([&] {
    s.shell->Post(kMsgRefresh);
    s.shell->Post(kWMClose);
  });
  s.shell->RunMessageLoop();
  poster.join();
  EXPECT_EQ(rec.seen, (std::vector<uint32_t>{kMsgRefresh, kWMClose, kWMDestroy}));
  // The window is gone, so posting fails as it did before CreateWindow.
  EXPECT_FALSE(s.shell->Post(kMsgRefresh));
}

TEST(LinuxShell, DialogFromItsTemplate) {
  for (tray::Lang lang : {tray::Lang::kEnglish, tray::Lang::kArabic}) {
    Shown s;
    TrayShell& sh = *s.shell;
    std::vector<intptr_t> finished;
    // The callback destroys the dialog while SendCommand is still inside the handler, so this also
    // covers an entry that vanishes during its own command.
    JoinDialog d(sh, tray::Texts(lang), [&](Handle h, intptr_t code) {
      finished.push_back(code);
      sh.DestroyDialog(h);
    });
    base::Result<Handle> dlg = sh.DialogModeless(d.Template(lang == tray::Lang::kArabic), &d);
    ASSERT_TRUE(dlg.ok());
    EXPECT_EQ(d.hwnd, *dlg);  // WM_INITDIALOG came
    sh.ShowDialog(*dlg);
    EXPECT_TRUE(sh.IsVisible(*dlg));
    EXPECT_EQ(sh.WindowTitle(*dlg), tray::Texts(lang).Title);
    EXPECT_EQ(sh.ItemText(*dlg, kIDPrompt), tray::Texts(lang).Prompt);
    EXPECT_EQ(sh.ItemExStyle(*dlg, kIDEdit), 0u);
    // 0x2000 is WS_EX_RTLREADING. The Arabic prompt carries it, while the edit field has no
    // extended style in either language.
    EXPECT_EQ(sh.ItemExStyle(*dlg, kIDPrompt), lang == tray::Lang::kArabic ? 0x2000u : 0u);

    sh.SetItemText(*dlg, kIDEdit, std::string(kSelfTestBadCommand));
    sh.SendCommand(*dlg, kIDOK);
    // A command that does not parse keeps the dialog open and puts the reason in its error line.
    EXPECT_TRUE(finished.empty());
    EXPECT_THAT(dlgText(sh, *dlg, kIDErrorLine), ::testing::HasSubstr("--state-dir"));
    sh.SetItemText(*dlg, kIDEdit, std::string(kSelfTestGoodCommand));
    sh.SendCommand(*dlg, kIDOK);
    EXPECT_EQ(finished, std::vector<intptr_t>{1});
    // False because the dialog no longer exists; its parsed result is kept in the JoinDialog and
    // is still readable.
    EXPECT_FALSE(sh.IsVisible(*dlg));
    EXPECT_TRUE(goodCommandParsed(d.result));
  }
  {
    // Nobody answers a modal dialog here.
    Shown s;
    JoinDialog d(*s.shell, tray::Texts(tray::Lang::kEnglish),
                 [&](Handle h, intptr_t code) { s.shell->EndDialog(h, code); });
    EXPECT_EQ(s.shell->DialogModal(d.Template(false), &d), 2);
    // Two elements are 8 bytes, less than the 22 of the fixed header.
    EXPECT_FALSE(s.shell->DialogModeless({1, 2}, &d).ok());  // cut short
  }
}

}  // namespace
}  // namespace cwent::traycmd
