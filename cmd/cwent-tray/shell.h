#pragma once

// Every system call under the tray's shell, as one interface that holds no
// decisions: the hidden window and its message loop, the notification icon,
// the popup menu, the join dialog, the clipboard, the elevated start, the
// service query, the single-instance lock and the quit event. The shell's
// decisions (app.h) are portable code against it; each platform
// gives one implementation (NewSystemShell), and the tests a fake.
//
// Handles are opaque numbers (0 = none). Every call but Post, QueryService
// and the quit watch's Wait runs on the UI thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tray/model.h"
#include "selftest_cases.h"
#include "tray/texts.h"

namespace cwent::traycmd {

using Handle = uintptr_t;

// Window messages the decisions look at.
inline constexpr uint32_t kWMNull = 0x0000;
inline constexpr uint32_t kWMDestroy = 0x0002;
inline constexpr uint32_t kWMClose = 0x0010;
inline constexpr uint32_t kWMSettingChange = 0x001A;
inline constexpr uint32_t kWMContextMenu = 0x007B;
inline constexpr uint32_t kWMInitDialog = 0x0110;
inline constexpr uint32_t kWMCommand = 0x0111;
inline constexpr uint32_t kWMLButtonUp = 0x0202;
inline constexpr uint32_t kWMRButtonUp = 0x0205;
// The icon's callback (the event is the low word of lParam) and the poll's
// refresh.
inline constexpr uint32_t kMsgIconCallback = 0x8001;  // WM_APP+1
inline constexpr uint32_t kMsgRefresh = 0x8002;       // WM_APP+2

// The notification icon record's fixed fields: uID 1; NIF_MESSAGE, NIF_ICON,
// NIF_TIP and NIF_SHOWTIP; the callback message. The hidden window is the
// shell's own.
enum class NotifyOp : uint32_t { kAdd = 0, kModify = 1, kDelete = 2 };  // NIM_*
inline constexpr uint32_t kIconID = 1;
inline constexpr uint32_t kIconFlags = 0x87;
inline constexpr size_t kTipField = 128;  // szTip units, the terminator included

struct NotifyIconData {
  uint32_t id = kIconID;
  uint32_t flags = kIconFlags;
  uint32_t callback = kMsgIconCallback;
  Handle icon = 0;
  std::array<char16_t, kTipField> tip{};  // zero-terminated
};

// The icon's screen rectangle: hr 0 (S_OK) with the rectangle, or the
// failing result code.
struct IconRectResult {
  uint32_t hr = 0;
  Rect rect{};
};

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Menu entry flags (AppendMenuW) and the popup menu's track flags.
inline constexpr uint32_t kMFString = 0x0000;
inline constexpr uint32_t kMFGrayed = 0x0001;
inline constexpr uint32_t kMFPopup = 0x0010;
inline constexpr uint32_t kMFSeparator = 0x0800;
// TPM_RETURNCMD, TPM_NONOTIFY, TPM_BOTTOMALIGN, TPM_RIGHTBUTTON; right to
// left adds TPM_RIGHTALIGN and TPM_LAYOUTRTL.
inline constexpr uint32_t kTrackLTR = 0x01A2;
inline constexpr uint32_t kTrackRTL = 0x81AA;

// One entry of a menu to append: a separator, a submenu (children, no ID)
// or a command (its ID, grayed or not).
struct MenuEntry {
  uint32_t flags = kMFString;
  uint32_t id = 0;
  std::string text;
  std::vector<MenuEntry> children;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The leave confirmation (MessageBoxW): MB_YESNO, MB_ICONWARNING,
// MB_DEFBUTTON2; right to left adds MB_RIGHT and MB_RTLREADING.
inline constexpr uint32_t kConfirmLTR = 0x134;
inline constexpr uint32_t kConfirmRTL = 0x180134;

// The system's error code carried by the errors of ShellExecute (the
// thread's last error).
struct SystemCode {
  uint32_t code = 0;
};
inline constexpr uint32_t kErrorCancelled = 1223;  // the user declined the elevation

// The hidden window's procedure: the answer, or none for DefWindowProcW.
class WindowHandler {
 public:
  virtual ~WindowHandler() = default;
  virtual std::optional<intptr_t> WndProc(uint32_t msg, uintptr_t wparam, intptr_t lparam) = 0;
};

// A dialog's procedure (the answer of a DLGPROC).
class DialogHandler {
 public:
  virtual ~DialogHandler() = default;
  virtual intptr_t DlgProc(Handle dlg, uint32_t msg, uintptr_t wparam, intptr_t lparam) = 0;
};

// The single-instance lock; released when destroyed.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// What one wait on the quit event saw.
enum class QuitWait { kSet, kTimeout, kFailed };

// An opened quit event.
class QuitWatch {
 public:
  virtual ~QuitWatch() = default;  // closes it
  // Waits up to slice; kFailed when the wait itself failed (at once).
  virtual QuitWait Wait(base::Duration slice) = 0;
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // ---- The process and the system ----
  // DPI awareness and dark menus, before any window exists.
  virtual void SetupProcess() = 0;
  virtual tray::Lang UILang() = 0;
  virtual bool DarkTaskbar() = 0;
  // The notification icon's size in pixels.
  virtual int IconSize() = 0;
  // The node service's state; any thread.
  virtual tray::ServiceState QueryService(const std::string& name) = 0;
  // The named single-instance lock: held, or none when another process
  // holds it already.
  virtual base::Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& name) = 0;

  // ---- The hidden window and its message loop ----
  // Registers the window class, creates the hidden top-level window whose
  // messages go to handler, and registers "TaskbarCreated". Errors:
  // "RegisterClassEx: %v", "CreateWindowEx: %v".
  virtual base::Error CreateWindow(WindowHandler* handler) = 0;
  // The number of "TaskbarCreated" (0 when not registered).
  virtual uint32_t TaskbarCreatedMessage() = 0;
  virtual void DestroyWindow() = 0;
  // PostQuitMessage.
  virtual void PostQuit(int code) = 0;
  // PostMessageW to the hidden window, from any thread; false when it could
  // not be posted.
  virtual bool Post(uint32_t msg) = 0;
  // Dispatches the thread's messages until the quit message.
  virtual void RunMessageLoop() = 0;
  // SetForegroundWindow; 0 is the hidden window.
  virtual void SetForeground(Handle window) = 0;

  // ---- The notification icon ----
  // An icon from BGRA bytes (rows top to bottom, straight alpha) of n x n
  // pixels; the caller destroys it.
  virtual base::Result<Handle> NewIcon(const std::vector<uint8_t>& bgra, int n) = 0;
  virtual void DestroyIcon(Handle icon) = 0;
  // Shell_NotifyIconW for the hidden window; true on success.
  virtual bool NotifyIcon(NotifyOp op, const NotifyIconData& data) = 0;
  // Shell_NotifyIconGetRect for the icon.
  virtual IconRectResult IconRect() = 0;

  // ---- The popup menu ----
  virtual ScreenPoint CursorPos() = 0;
  // A popup menu with these entries appended in order.
  virtual base::Result<Handle> CreateMenu(const std::vector<MenuEntry>& entries) = 0;
  // GetMenuItemCount: top-level entries, separators included.
  virtual int MenuItemCount(Handle menu) = 0;
  // TrackPopupMenu owned by the hidden window: the chosen ID, or 0.
  virtual uint32_t TrackMenu(Handle menu, uint32_t flags, ScreenPoint at) = 0;
  virtual void DestroyMenu(Handle menu) = 0;

  // ---- The clipboard ----
  virtual base::Error SetClipboard(const std::string& text) = 0;
  // Empty when there is no text or it cannot be read.
  virtual std::string ReadClipboard() = 0;

  // ---- The elevated start ----
  // The directory of the running tray program.
  virtual base::Result<std::string> ProgramDir() = 0;
  // The system state directory (the known folder only).
  virtual base::Result<std::string> SystemStateDir() = 0;
  // The command line program's file name beside the tray ("cwent.exe").
  virtual std::string CommandLineProgram() = 0;
  // ShellExecuteW(hidden window, verb, file, params, dir, SW_SHOWNORMAL);
  // a failure carries its SystemCode.
  virtual base::Error ShellExecute(const std::string& verb, const std::string& file, const std::string& params,
                                   const std::string& dir) = 0;
  // MessageBoxW(hidden window, body, title, flags): true for Yes.
  virtual bool Confirm(const std::string& title, const std::string& body, uint32_t flags) = 0;

  // ---- Dialogs from in-memory templates ----
  // DialogBoxIndirectParamW owned by the hidden window: its result.
  virtual intptr_t DialogModal(const std::vector<uint32_t>& tmpl, DialogHandler* handler) = 0;
  // CreateDialogIndirectParamW owned by the hidden window.
  virtual base::Result<Handle> DialogModeless(const std::vector<uint32_t>& tmpl, DialogHandler* handler) = 0;
  virtual void EndDialog(Handle dlg, intptr_t code) = 0;
  virtual void DestroyDialog(Handle dlg) = 0;
  // SetFocus on an item.
  virtual void FocusItem(Handle dlg, int id) = 0;
  // An item's whole text, and setting it.
  virtual std::string ItemText(Handle dlg, int id) = 0;
  virtual void SetItemText(Handle dlg, int id, const std::string& text) = 0;
  // SendMessageW(dlg, WM_COMMAND, id, 0).
  virtual void SendCommand(Handle dlg, int id) = 0;
  // What the self-test looks at: ShowWindow(SW_SHOWNORMAL), IsWindowVisible,
  // GetWindowRect, the title (up to 255 units), an item's extended style.
  virtual void ShowDialog(Handle dlg) = 0;
  virtual bool IsVisible(Handle dlg) = 0;
  virtual Rect WindowRect(Handle dlg) = 0;
  virtual std::string WindowTitle(Handle dlg) = 0;
  virtual uint32_t ItemExStyle(Handle dlg, int id) = 0;
  // Dispatches every waiting message, then sleeps 20 ms, until d has passed.
  virtual void Pump(base::Duration d) = 0;

  // ---- The quit event ----
  // Opens the existing event for waiting (SYNCHRONIZE only, not inherited).
  virtual base::Result<std::unique_ptr<QuitWatch>> OpenQuitEvent(const std::string& name) = 0;
};

// This platform's shell (Windows: the Win32 calls; Linux: a notification
// area kept in memory and reported on standard output).
base::Result<std::unique_ptr<TrayShell>> NewSystemShell();

}  // namespace cwent::traycmd
