// The Win32 shell's calls that the self-test does not reach, on a real
// (wine) Windows: the one-tray lock, the quit event, nested menus, the
// elevated start's error code and the hidden window's messages.
#ifdef _WIN32

#include <windows.h>
#undef CreateWindow  // TrayShell's own

#include <gtest/gtest.h>

#include "platform/tray_ops.h"
#include "shell.h"

namespace cwent::traycmd {
namespace {

// A null result after the failed expectation would crash the test that uses it, so success is
// assumed from here on.
std::unique_ptr<TrayShell> Shell() {
  auto s = NewSystemShell();
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : nullptr;
}

// Two shells in one process are enough, since the named mutex is shared system-wide and does not
// care who asks.
TEST(Win32ShellTest, OneHolderOfTheInstanceLock) {
  auto a = Shell(), b = Shell();
  auto first = a->AcquireInstance("Local\\CwentTrayTestLock");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  auto second = b->AcquireInstance("Local\\CwentTrayTestLock");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, nullptr) << "a second holder";
  // Closes the only open handle to the mutex, and with it the name disappears.
  first->reset();
  auto again = b->AcquireInstance("Local\\CwentTrayTestLock");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, nullptr) << "not free once released";
}

TEST(Win32ShellTest, QuitEventOpensOnceItExistsAndSeesItSet) {
  auto shell = Shell();
  EXPECT_FALSE(shell->OpenQuitEvent("Local\\CwentTrayTestQuit").ok());
  // The explicit length 9 keeps the zero character and the "b" after it in the name.
  EXPECT_FALSE(shell->OpenQuitEvent(std::string("Local\\a\0b", 9)).ok());
  auto ev = platform::CreateQuitEvent("Local\\CwentTrayTestQuit");
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  auto watch = shell->OpenQuitEvent("Local\\CwentTrayTestQuit");
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  EXPECT_EQ((*watch)->Wait(base::Duration::Milliseconds(50)), QuitWait::kTimeout);
  ASSERT_FALSE((*ev)->Set());
  // The event is already set, so this returns without using up its 500 ms.
  EXPECT_EQ((*watch)->Wait(base::Duration::Milliseconds(500)), QuitWait::kSet);
}

// Notes the tray's own messages and the destruction, and leaves every message to the default
// handling by returning no answer.
class Recorder : public WindowHandler {
 public:
  std::optional<intptr_t> WndProc(uint32_t msg, uintptr_t, intptr_t) override {
    // Creation and other system messages fall outside this range, so the exact comparison of seen
    // stays stable.
    if (msg >= kMsgIconCallback && msg <= kMsgRefresh) seen.push_back(msg);
    if (msg == kWMDestroy) destroyed = true;
    return std::nullopt;
  }
  std::vector<uint32_t> seen;
  bool destroyed = false;
};

TEST(Win32ShellTest, WindowMenusAndElevatedStart) {
  auto shell = Shell();
  Recorder rec;
  base::Error made = shell->CreateWindow(&rec);
  ASSERT_FALSE(made) << made.message();
  EXPECT_NE(shell->TaskbarCreatedMessage(), 0u);

  // Posted messages reach the handler through the thread's queue.
  ASSERT_TRUE(shell->Post(kMsgRefresh));
  ASSERT_TRUE(shell->Post(kMsgIconCallback));
  shell->Pump(base::Duration::Milliseconds(40));
  // Refresh was posted first, so this also checks that the queue keeps its order.
  EXPECT_EQ(rec.seen, (std::vector<uint32_t>{kMsgRefresh, kMsgIconCallback}));

  // Top-level entries count separators and submenus.
  std::vector<MenuEntry> entries = {
      {kMFGrayed, 100, "title", {}},
      {kMFSeparator, 0, "", {}},
      {kMFPopup, 0, "devices", {{kMFString, 101, "a", {}}, {kMFString, 102, "b", {}}}},
      {kMFString, 103, "quit", {}},
  };
  auto menu = shell->CreateMenu(entries);
  ASSERT_TRUE(menu.ok()) << menu.error().message();
  EXPECT_EQ(shell->MenuItemCount(*menu), 4);
  // Position 2 counts from zero with the separator included: title, separator, devices.
  HMENU sub = GetSubMenu(reinterpret_cast<HMENU>(*menu), 2);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(GetMenuItemCount(sub), 2);
  // Item 1 of the submenu is "b", which shows that the nested IDs survive.
  EXPECT_EQ(GetMenuItemID(sub, 1), 102u);
  EXPECT_EQ(GetMenuState(reinterpret_cast<HMENU>(*menu), 0, MF_BYPOSITION) & MF_GRAYED, static_cast<UINT>(MF_GRAYED));
  shell->DestroyMenu(*menu);

  // A failed start carries the system's code for the caller.
  base::Error err = shell->ShellExecute("open", "C:\\no-such-dir-cwent\\cwent.exe", "", "C:\\");
  ASSERT_TRUE(err);
  // Found by type, not by parsing the message text.
  const SystemCode* code = err.As<SystemCode>();
  ASSERT_NE(code, nullptr) << err.message();
  EXPECT_NE(code->code, 0u) << err.message();

  shell->DestroyWindow();
  EXPECT_TRUE(rec.destroyed) << "WM_DESTROY did not reach the handler";
  // The handle was cleared, so the post is turned down before it reaches the system.
  EXPECT_FALSE(shell->Post(kMsgRefresh));
}

}  // namespace
}  // namespace cwent::traycmd

#endif  // _WIN32
