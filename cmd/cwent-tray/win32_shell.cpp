// The tray's shell on Windows: the Win32 calls behind TrayShell, without
// decisions of their own (those are in the portable app). Every call but
// Post, QueryService and the quit watch runs on the thread that made the
// window.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>
// The system's narrow/wide name macros would rename TrayShell's methods.
#undef CreateWindow
#undef ShellExecute

#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "base/win32.h"
#include "platform/system.h"
#include "platform/tray_ops.h"
#include "shell.h"
#include "syshelpers_win.h"
#include "tray/utf16.h"

namespace cwent::traycmd {

namespace {

using namespace win;

// The full current record layouts on 64-bit Windows.
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(sizeof(NOTIFYICONIDENTIFIER) == 40);
// NotifyIcon copies the whole tip array into szTip, so equal sizes are what keep that copy in
// bounds.
static_assert(sizeof(NotifyIconData::tip) == sizeof(NOTIFYICONDATAW::szTip));

// Registering, creating and unregistering must all use this same name.
constexpr wchar_t kWindowClass[] = L"CorwentTrayWindow";

// Views of the UTF-16 texts as the system's wide characters.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
// The length comes from the caller, so no terminator is looked for.
std::string Narrow(const wchar_t* p, size_t n) {
  return tray::FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(p), n));
}

// Handle is the number the shell interface passes around in place of Win32 types; these two casts
// neither take nor release ownership.
template <typename T>
T FromHandle(Handle h) {
  return reinterpret_cast<T>(h);
}
template <typename T>
Handle ToHandle(T h) {
  return reinterpret_cast<Handle>(h);
}

// The failing call's name and the thread's last error; the code stays
// available for the caller (the elevated start's "cancelled").
base::Error CodedError(std::string_view op) {
  // Read before anything else, because the formatting below may make calls that replace the
  // thread's last error.
  const DWORD code = GetLastError();
  return base::Error::WithPayload(SystemCode{code}, base::Sprintf("%s: %s", op, base::win32::ErrorText(code)));
}

// The lock is the open mutex handle itself: the mutex is never waited on or owned, so its name
// stays taken for as long as this object lives.
class MutexLock : public InstanceLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}

 private:
  base::win32::Handle h_;
};

class EventWatch : public QuitWatch {
 public:
  explicit EventWatch(HANDLE h) : h_(h) {}
  QuitWait Wait(base::Duration slice) override {
    // A negative slice becomes 0, an immediate check. Without this, -1 would turn into 0xFFFFFFFF
    // as a DWORD, which Windows takes as an endless wait.
    const int64_t ms = std::max<int64_t>(slice.milliseconds(), 0);
    switch (sys::WaitForSingleObject(h_.get(), static_cast<DWORD>(ms))) {
      case WAIT_OBJECT_0:
        return QuitWait::kSet;
      case WAIT_TIMEOUT:
        return QuitWait::kTimeout;
      default:
        return QuitWait::kFailed;
    }
  }

 private:
  base::win32::Handle h_;
};

// One object holds at most one hidden window and its class. Messages travel from the queue through
// WindowProc to handler_, while dialogs go through DialogProc to a handler of their own.
// CreateWindow comes before anything that needs the window, and the handler has to stay alive
// until DestroyWindow or the destructor.
class Win32Shell : public TrayShell {
 public:
  ~Win32Shell() override {
    // With no handler, the WM_DESTROY sent by the next call goes to the default procedure. An
    // explicit DestroyWindow, in contrast, still reports it to the handler.
    handler_ = nullptr;  // its owner may be gone already
    DestroyWindow();
  }

  // ---- The process and the system ----
  void SetupProcess() override { setupProcess(); }
  tray::Lang UILang() override { return uiLang(); }
  bool DarkTaskbar() override { return darkTaskbar(); }
  int IconSize() override { return iconSize(); }
  tray::ServiceState QueryService(const std::string& name) override { return serviceState(name); }

  // Three outcomes: an error when the mutex cannot be made, a null pointer when someone else holds
  // the name, and a lock object when this caller is the first.
  base::Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& name) override {
    HANDLE h = sys::CreateMutexW(nullptr, FALSE, W(tray::utf16Ptr(name)));
    if (h == nullptr) return lastError("CreateMutex");
    // CreateMutexW succeeds for an existing name too, and only the last error tells the cases
    // apart, so it is checked before any further system call.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      // Keeping this second handle would hold the name even after the first holder let go.
      CloseHandle(h);
      return std::unique_ptr<InstanceLock>();
    }
    return std::unique_ptr<InstanceLock>(std::make_unique<MutexLock>(h));
  }

  // ---- The hidden window and its message loop ----
  base::Error CreateWindow(WindowHandler* handler) override {
    // Set before the window exists, because CreateWindowExW already sends messages while it runs.
    handler_ = handler;
    HMODULE module = nullptr;
    if (!sys::GetModuleHandleExW(0, nullptr, &module)) return lastError("GetModuleHandleEx");
    module_ = module;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32Shell::WindowProc;
    wc.hInstance = module_;
    wc.lpszClassName = kWindowClass;
    // A class name can be registered once per module, so a second CreateWindow without a
    // DestroyWindow in between fails here.
    if (sys::RegisterClassExW(&wc) == 0) return lastError("RegisterClassEx");
    registered_ = true;
    // A hidden top-level window, not a message-only one: those miss the
    // "TaskbarCreated" broadcast.
    HWND hwnd = sys::CreateWindowExW(0, kWindowClass, L"Corwent", 0, 0, 0, 0, 0, nullptr, nullptr, module_, this);
    if (hwnd == nullptr) {
      // The error is taken first, since the cleanup calls can change it. WM_NCCREATE may already
      // have stored a window that is gone by now, hence the reset of hwnd_.
      base::Error err = lastError("CreateWindowEx");
      hwnd_.store(nullptr);
      sys::UnregisterClassW(kWindowClass, module_);
      registered_ = false;
      return err;
    }
    // Every program that registers this text gets the same number, which is how Explorer's
    // broadcast is recognised after the taskbar restarts.
    taskbar_created_ = sys::RegisterWindowMessageW(L"TaskbarCreated");
    return {};
  }
  uint32_t TaskbarCreatedMessage() override { return taskbar_created_; }

  void DestroyWindow() override {
    // WM_DESTROY still reaches the handler.
    if (HWND h = hwnd_.load()) sys::DestroyWindow(h);
    // The class goes last because Windows refuses to unregister one that still has windows. Both
    // steps check their own state, so calling this twice, or before CreateWindow, does nothing.
    hwnd_.store(nullptr);
    if (registered_) {
      sys::UnregisterClassW(kWindowClass, module_);
      registered_ = false;
    }
  }
  void PostQuit(int code) override { sys::PostQuitMessage(code); }
  // Callable from other threads through the atomic handle. False means there is no window, before
  // creation or after destruction, or that the system did not accept the message.
  bool Post(uint32_t msg) override {
    HWND h = hwnd_.load();
    return h != nullptr && sys::PostMessageW(h, msg, 0, 0);
  }
  void RunMessageLoop() override {
    MSG m;
    // GetMessageW returns 0 for the WM_QUIT of PostQuit and -1 on an error; both end the loop.
    while (sys::GetMessageW(&m, nullptr, 0, 0) > 0) {
      sys::TranslateMessage(&m);
      sys::DispatchMessageW(&m);
    }
  }
  void SetForeground(Handle window) override {
    // Zero stands for the hidden window. Windows wants a menu's owner in the foreground, or the
    // menu stays open when the user clicks elsewhere.
    sys::SetForegroundWindow(window == 0 ? hwnd_.load() : FromHandle<HWND>(window));
  }

  // ---- The notification icon ----
  base::Result<Handle> NewIcon(const std::vector<uint8_t>& bgra, int n) override {
    auto icon = newIcon(bgra, n);
    if (!icon.ok()) return icon.error();
    return ToHandle(*icon);
  }
  void DestroyIcon(Handle icon) override {
    if (icon != 0) sys::DestroyIcon(FromHandle<HICON>(icon));
  }
  bool NotifyIcon(NotifyOp op, const NotifyIconData& data) override {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_.load();
    nid.uID = data.id;
    // Deleting needs only the window and the ID, which together name the icon; the other fields
    // stay zero.
    if (op != NotifyOp::kDelete) {
      nid.uFlags = data.flags;
      nid.uCallbackMessage = data.callback;
      nid.hIcon = FromHandle<HICON>(data.icon);
      std::copy(data.tip.begin(), data.tip.end(), reinterpret_cast<char16_t*>(nid.szTip));
    }
    return sys::Shell_NotifyIconW(static_cast<DWORD>(op), &nid) != FALSE;
  }
  IconRectResult IconRect() override {
    NOTIFYICONIDENTIFIER id{};
    id.cbSize = sizeof(id);
    id.hWnd = hwnd_.load();
    // The icon is looked up by window and ID, so NotifyIcon must have added it with this same ID.
    id.uID = kIconID;
    RECT r{};
    const HRESULT hr = sys::Shell_NotifyIconGetRect(&id, &r);
    // On failure the HRESULT is handed back with an empty rectangle; 0 means the rectangle is
    // valid.
    if (hr != S_OK) return {static_cast<uint32_t>(hr), {}};
    return {0, {r.left, r.top, r.right, r.bottom}};
  }

  // ---- The popup menu ----
  ScreenPoint CursorPos() override {
    POINT p{};
    sys::GetCursorPos(&p);
    return {p.x, p.y};
  }
  // Builds the menu depth first by calling itself for each submenu. On success the caller owns the
  // result and passes it to DestroyMenu; on failure everything built so far is destroyed and the
  // error returned.
  base::Result<Handle> CreateMenu(const std::vector<MenuEntry>& entries) override {
    HMENU m = sys::CreatePopupMenu();
    if (m == nullptr) return lastError("CreatePopupMenu");
    for (const MenuEntry& e : entries) {
      BOOL ok;
      if (e.flags & kMFSeparator) {
        ok = sys::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      } else if (e.flags & kMFPopup) {
        // Until it is appended, the submenu belongs to this function. Afterwards the parent owns
        // it, and destroying the parent destroys it too.
        auto sub = CreateMenu(e.children);
        if (!sub.ok()) {
          sys::DestroyMenu(m);
          return sub.error();
        }
        ok = sys::AppendMenuW(m, MF_POPUP, *sub, W(tray::utf16Ptr(e.text)));
        // The failed append left the submenu without a parent, so destroying m below would not
        // reach it.
        if (!ok) sys::DestroyMenu(FromHandle<HMENU>(*sub));
      } else {
        // The temporary UTF-16 text lives until the end of this statement, long enough because the
        // menu keeps its own copy.
        ok = sys::AppendMenuW(m, e.flags, e.id, W(tray::utf16Ptr(e.text)));
      }
      if (!ok) {
        base::Error err = lastError("AppendMenu");
        sys::DestroyMenu(m);
        return err;
      }
    }
    return ToHandle(m);
  }
  int MenuItemCount(Handle menu) override { return sys::GetMenuItemCount(FromHandle<HMENU>(menu)); }
  // Blocks while the menu is open. With TPM_RETURNCMD, 0 means that it was dismissed without a
  // choice or could not be shown.
  uint32_t TrackMenu(Handle menu, uint32_t flags, ScreenPoint at) override {
    // With TPM_RETURNCMD the answer is the chosen ID.
    return static_cast<uint32_t>(
        sys::TrackPopupMenu(FromHandle<HMENU>(menu), flags, at.x, at.y, 0, hwnd_.load(), nullptr));
  }
  void DestroyMenu(Handle menu) override { sys::DestroyMenu(FromHandle<HMENU>(menu)); }

  // ---- The clipboard ----
  base::Error SetClipboard(const std::string& text) override { return setClipboard(hwnd_.load(), text); }
  std::string ReadClipboard() override { return readClipboard(hwnd_.load()); }

  // ---- The elevated start ----
  base::Result<std::string> ProgramDir() override {
    auto exe = platform::ExecutablePath();
    if (!exe.ok()) return exe.error();
    // Either separator counts: "C:\app\cwent.exe" gives "C:\app".
    const size_t cut = exe->find_last_of("\\/");
    if (cut == std::string::npos) return base::Errorf("program path %q has no directory", *exe);
    return exe->substr(0, cut);
  }
  base::Result<std::string> SystemStateDir() override { return platform::SystemStateDirPath(); }
  std::string CommandLineProgram() override { return "cwent.exe"; }
  base::Error ShellExecute(const std::string& verb, const std::string& file, const std::string& params,
                           const std::string& dir) override {
    // Named variables keep the four buffers alive while the call uses the raw pointers into them.
    const std::u16string v = tray::utf16Ptr(verb), f = tray::utf16Ptr(file), p = tray::utf16Ptr(params), d = tray::utf16Ptr(dir);
    HINSTANCE r = sys::ShellExecuteW(hwnd_.load(), W(v), W(f), W(p), W(d), SW_SHOWNORMAL);
    // The result is not a real handle: values above 32 mean success, the rest failure. The
    // detailed code is in the last error, which CodedError attaches for the caller.
    if (reinterpret_cast<intptr_t>(r) <= 32) return CodedError("ShellExecute");
    return {};
  }
  bool Confirm(const std::string& title, const std::string& body, uint32_t flags) override {
    // Any answer but Yes counts as a refusal, including a box that could not be shown.
    return sys::MessageBoxW(hwnd_.load(), W(tray::utf16Ptr(body)), W(tray::utf16Ptr(title)), flags) == IDYES;
  }

  // ---- Dialogs from in-memory templates ----
  intptr_t DialogModal(const std::vector<uint32_t>& tmpl, DialogHandler* handler) override {
    return sys::DialogBoxIndirectParamW(nullptr, reinterpret_cast<const DLGTEMPLATE*>(tmpl.data()), hwnd_.load(),
                                        &Win32Shell::DialogProc, reinterpret_cast<LPARAM>(handler));
  }
  // Returns at once with the dialog's handle, so the handler must outlive the dialog, which ends
  // through DestroyDialog.
  base::Result<Handle> DialogModeless(const std::vector<uint32_t>& tmpl, DialogHandler* handler) override {
    HWND dlg = sys::CreateDialogIndirectParamW(nullptr, reinterpret_cast<const DLGTEMPLATE*>(tmpl.data()),
                                               hwnd_.load(), &Win32Shell::DialogProc,
                                               reinterpret_cast<LPARAM>(handler));
    if (dlg == nullptr) return base::Error::New(base::win32::ErrorText(GetLastError()));
    return ToHandle(dlg);
  }
  void EndDialog(Handle dlg, intptr_t code) override { sys::EndDialog(FromHandle<HWND>(dlg), code); }
  void DestroyDialog(Handle dlg) override {
    // The dialog may have been destroyed already, so the handle is tested first.
    if (sys::IsWindow(FromHandle<HWND>(dlg))) sys::DestroyWindow(FromHandle<HWND>(dlg));
  }
  void FocusItem(Handle dlg, int id) override { sys::SetFocus(sys::GetDlgItem(FromHandle<HWND>(dlg), id)); }
  std::string ItemText(Handle dlg, int id) override {
    HWND item = sys::GetDlgItem(FromHandle<HWND>(dlg), id);
    if (item == nullptr) return {};
    // One extra place for the terminator: a text of 5 characters needs a buffer of 6, and
    // GetWindowTextW then returns 5.
    std::wstring buf(static_cast<size_t>(std::max(sys::GetWindowTextLengthW(item), 0)) + 1, L'\0');
    const int n = sys::GetWindowTextW(item, buf.data(), static_cast<int>(buf.size()));
    return Narrow(buf.data(), static_cast<size_t>(std::max(n, 0)));
  }
  void SetItemText(Handle dlg, int id, const std::string& text) override {
    sys::SetDlgItemTextW(FromHandle<HWND>(dlg), id, W(tray::utf16Ptr(text)));
  }
  void SendCommand(Handle dlg, int id) override {
    // Sent, not posted, so the handler has finished with the command on return. The zero high word
    // makes it look like a button click.
    sys::SendMessageW(FromHandle<HWND>(dlg), WM_COMMAND, static_cast<WPARAM>(id), 0);
  }
  void ShowDialog(Handle dlg) override { sys::ShowWindow(FromHandle<HWND>(dlg), SW_SHOWNORMAL); }
  bool IsVisible(Handle dlg) override { return sys::IsWindowVisible(FromHandle<HWND>(dlg)) != FALSE; }
  Rect WindowRect(Handle dlg) override {
    RECT r{};
    if (!sys::GetWindowRect(FromHandle<HWND>(dlg), &r)) return {};
    return {r.left, r.top, r.right, r.bottom};
  }
  std::string WindowTitle(Handle dlg) override {
    wchar_t buf[256] = {};
    const int n = sys::GetWindowTextW(FromHandle<HWND>(dlg), buf, 256);
    return Narrow(buf, static_cast<size_t>(std::max(n, 0)));
  }
  uint32_t ItemExStyle(Handle dlg, int id) override {
    return static_cast<uint32_t>(sys::GetWindowLongPtrW(sys::GetDlgItem(FromHandle<HWND>(dlg), id), GWL_EXSTYLE));
  }
  // Dispatches pending messages, sleeps 20 ms and repeats until the time is over. The body runs
  // before the test, so even a duration of 0 handles what is already queued.
  void Pump(base::Duration d) override {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(std::max<int64_t>(d.milliseconds(), 0));
    do {
      MSG m;
      while (sys::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        sys::TranslateMessage(&m);
        sys::DispatchMessageW(&m);
      }
      Sleep(20);
    } while (GetTickCount64() < end);
  }

  // ---- The quit event ----
  base::Result<std::unique_ptr<QuitWatch>> OpenQuitEvent(const std::string& name) override {
    // A name with a zero character inside would be cut short by c_str() and could open a different
    // event, so a failed conversion is an error.
    std::optional<std::u16string> w = tray::UTF16FromString(name);
    if (!w) return base::Errorf("event name %q cannot be converted", name);
    // SYNCHRONIZE allows waiting on the event but not setting it. An event that does not exist yet
    // is an error, not created here.
    HANDLE h = sys::OpenEventW(SYNCHRONIZE, FALSE, W(*w));
    if (h == nullptr) return lastError("OpenEvent");
    return std::unique_ptr<QuitWatch>(std::make_unique<EventWatch>(h));
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE carries the this pointer given to CreateWindowExW. It is stored in the window,
    // where later messages find it; any that arrive earlier see null and get the default handling.
    if (msg == WM_NCCREATE) {
      auto* shell = static_cast<Win32Shell*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
      shell->hwnd_.store(hwnd);  // the creation messages come before CreateWindowExW returns
    }
    auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && self->handler_ != nullptr) {
      // An empty answer passes the message on to Windows, while a value, even 0, is final.
      if (std::optional<intptr_t> answer = self->handler_->WndProc(msg, wparam, lparam)) return *answer;
    }
    return sys::DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  static INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Stored before the lookup below, so the handler receives WM_INITDIALOG itself as well.
    if (msg == WM_INITDIALOG) SetWindowLongPtrW(dlg, DWLP_USER, lparam);
    auto* handler = reinterpret_cast<DialogHandler*>(GetWindowLongPtrW(dlg, DWLP_USER));
    if (handler == nullptr) return FALSE;  // the messages before WM_INITDIALOG
    return handler->DlgProc(ToHandle(dlg), msg, wparam, lparam);
  }

  WindowHandler* handler_ = nullptr;
  HMODULE module_ = nullptr;
  bool registered_ = false;
  // Atomic because Post reads it from other threads while the window's thread sets and clears it.
  std::atomic<HWND> hwnd_{nullptr};
  uint32_t taskbar_created_ = 0;
};

}  // namespace

// Makes the object only, with no system call that could fail; the window waits for CreateWindow.
base::Result<std::unique_ptr<TrayShell>> NewSystemShell() {
  return std::unique_ptr<TrayShell>(std::make_unique<Win32Shell>());
}

}  // namespace cwent::traycmd

#endif  // _WIN32
