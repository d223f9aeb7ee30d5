/*
 * Stands in for the system behind the tray so that its decisions can be tested without Windows. A
 * test sets the answers, drives the window through Send, DispatchPosted or RunMessageLoop, and
 * then reads the recorded calls and data. CreateWindow must have succeeded before messages are
 * sent, because it stores the handler they go to. Posted messages wait in a queue, while dialog
 * messages reach their handler directly within the call.
 */
#pragma once

// A TrayShell for tests: every call is recorded as one line of text in
// calls, and the answers the decisions depend on are set by the test.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "shell.h"
#include "tray/utf16.h"

namespace cwent::traycmd::testing {

// The mutex covers the queue, posted, destroyed_ and service_queries, so Post, Posted and
// QueryService can run on other threads. The calls list is written without it, so the methods that
// record there belong on one thread.
class FakeShell : public TrayShell {
 public:
  // ---- What the test sets ----
  tray::Lang ui_lang = tray::Lang::kEnglish;
  bool dark = false;
  int icon_size = 16;
  tray::ServiceState service = tray::ServiceState::kUnknown;
  bool instance_taken = false;
  base::Error create_window_error;
  // Lies in the range 0xC000 to 0xFFFF from which RegisterWindowMessage assigns numbers, apart
  // from the fixed window messages.
  uint32_t taskbar_created = 0xC123;
  // Results of the next NotifyIcon calls, in order; true once it runs out.
  std::deque<bool> notify_results;
  // Results of the next NewIcon calls, in order; success once it runs out.
  std::deque<bool> new_icon_results;
  IconRectResult icon_rect{0, {100, 700, 116, 716}};
  ScreenPoint cursor{40, 50};
  // What the next menus return: the ID to choose; 0 = a click elsewhere.
  std::function<uint32_t(const std::vector<MenuEntry>&)> choose = [](const std::vector<MenuEntry>&) { return 0u; };
  base::Error clipboard_error;
  base::Result<std::string> program_dir = std::string("C:\\Program Files\\Corwent");
  base::Result<std::string> state_dir = std::string("C:\\ProgramData\\Corwent\\node");
  base::Error shell_execute_error;
  bool confirm_yes = false;
  // Runs while a modal dialog is up (the user's typing); its result is the
  // dialog's result.
  std::function<intptr_t(Handle dlg, DialogHandler*)> modal_user;
  std::map<int, std::string> item_text;
  // Opens the quit event; an error when unset.
  std::function<base::Result<std::unique_ptr<QuitWatch>>(const std::string&)> open_quit;

  // ---- What the test reads ----
  std::vector<std::string> calls;
  // Failed calls are kept here as well, in the order they were made.
  std::vector<std::pair<NotifyOp, NotifyIconData>> notified;
  std::vector<std::vector<MenuEntry>> menus;  // every menu created
  std::vector<uint32_t> posted;
  std::string clipboard;
  // Icons created and not yet destroyed; what remains at the end of a test was leaked.
  std::vector<Handle> live_icons;
  // The dialog opened last while it is up, otherwise 0.
  Handle open_dialog = 0;
  // Not owned, and null until CreateWindow succeeds.
  WindowHandler* handler = nullptr;

  // Sends a message to the hidden window as the system would.
  std::optional<intptr_t> Send(uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0) {
    return handler->WndProc(msg, wparam, lparam);
  }
  // The calls since the last Take.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
  // Posted messages are dispatched in order, as the message loop would.
  void DispatchPosted() {
    // The lock is held only while a message is taken off. The handler may post again during Send,
    // and a std::mutex must not be locked twice by one thread. Such new messages are dispatched in
    // the same run.
    while (true) {
      uint32_t m;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (queue_.empty()) return;
        m = queue_.front();
        queue_.pop_front();
      }
      // The quit marker is consumed here, and messages queued behind it stay in the queue.
      if (m == kQuit) return;
      Send(m);
    }
  }

  void SetupProcess() override { calls.push_back("SetupProcess"); }
  tray::Lang UILang() override { return ui_lang; }
  bool DarkTaskbar() override { return dark; }
  int IconSize() override { return icon_size; }
  tray::ServiceState QueryService(const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    service_queries.push_back(name);
    return service;
  }
  std::vector<std::string> service_queries;  // under the poll thread's hand

  base::Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& name) override {
    calls.push_back("AcquireInstance " + name);
    // A taken instance is a successful result holding a null lock, which callers must tell apart
    // from an error.
    if (instance_taken) return std::unique_ptr<InstanceLock>();
    return std::unique_ptr<InstanceLock>(std::make_unique<InstanceLock>());
  }

  base::Error CreateWindow(WindowHandler* h) override {
    calls.push_back("CreateWindow");
    // On failure the handler stays as it was, so no message can reach a window that was not
    // created.
    if (create_window_error) return create_window_error;
    handler = h;
    return {};
  }
  uint32_t TaskbarCreatedMessage() override { return taskbar_created; }
  // As on Windows, the window procedure gets WM_DESTROY within the call.
  // Messages posted to it later are refused, queued ones dropped.
  void DestroyWindow() override {
    calls.push_back("DestroyWindow");
    {
      std::lock_guard<std::mutex> l(mu_);
      // Set before WM_DESTROY is sent, so a Post from within that handler is already refused. The
      // lock ends with this block because the handler may call PostQuit, which takes it again.
      destroyed_ = true;
    }
    if (handler != nullptr) Send(kWMDestroy);
  }
  void PostQuit(int code) override {
    calls.push_back(base::Sprintf("PostQuit %d", code));
    std::lock_guard<std::mutex> l(mu_);
    // Queued without looking at destroyed_, so a quit requested during destruction still ends the
    // loop. It does not appear in posted.
    queue_.push_back(kQuit);
  }
  bool Post(uint32_t msg) override {
    std::lock_guard<std::mutex> l(mu_);
    // A refused message is neither recorded nor queued.
    if (destroyed_) return false;
    posted.push_back(msg);
    queue_.push_back(msg);
    cv_.notify_all();
    return true;
  }
  // Dispatches until the quit message; posts from other threads wake it.
  void RunMessageLoop() override {
    while (true) {
      uint32_t m;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        m = queue_.front();
        queue_.pop_front();
        // Drops what was queued before the window went away, but lets the quit marker through.
        if (destroyed_ && m != kQuit) continue;
      }
      if (m == kQuit) return;
      Send(m);
    }
  }
  // The posted messages seen so far (thread-safe).
  std::vector<uint32_t> Posted() {
    std::lock_guard<std::mutex> l(mu_);
    return posted;
  }
  void SetForeground(Handle window) override { calls.push_back(base::Sprintf("SetForeground %d", window)); }

  base::Result<Handle> NewIcon(const std::vector<uint8_t>& bgra, int n) override {
    bool ok = true;
    if (!new_icon_results.empty()) {
      ok = new_icon_results.front();
      new_icon_results.pop_front();
    }
    calls.push_back(base::Sprintf("NewIcon %d %s", n, ok ? "ok" : "fails"));
    // Four bytes per pixel, so a size of 16 needs 1024 bytes. A prepared result has already been
    // used up at this point.
    if (bgra.size() != static_cast<size_t>(4 * n * n)) return base::Error::New("bad pixel count");
    if (!ok) return base::Error::New("CreateIconIndirect: out of memory");
    // Icons, menus and dialogs share one counter that starts at 1, so their numbers differ in the
    // recorded calls and 0 is left to mean none.
    Handle h = ++next_handle_;
    live_icons.push_back(h);
    return h;
  }
  void DestroyIcon(Handle icon) override {
    calls.push_back(base::Sprintf("DestroyIcon %d", icon));
    std::erase(live_icons, icon);
  }
  bool NotifyIcon(NotifyOp op, const NotifyIconData& data) override {
    bool ok = true;
    if (!notify_results.empty()) {
      ok = notify_results.front();
      notify_results.pop_front();
    }
    // Indexed by the numeric value of NotifyOp, so the order here has to follow the enum.
    static constexpr const char* kOps[] = {"add", "modify", "delete"};
    calls.push_back(base::Sprintf("NotifyIcon %s icon=%d %s", kOps[static_cast<int>(op)], data.icon, ok ? "ok" : "fails"));
    notified.emplace_back(op, data);
    return ok;
  }
  IconRectResult IconRect() override {
    calls.push_back("IconRect");
    return icon_rect;
  }

  ScreenPoint CursorPos() override {
    calls.push_back("CursorPos");
    return cursor;
  }
  base::Result<Handle> CreateMenu(const std::vector<MenuEntry>& entries) override {
    calls.push_back("CreateMenu");
    menus.push_back(entries);
    return ++next_handle_;
  }
  // Ignores the handle and answers for the menu created last, or -1 before the first one.
  int MenuItemCount(Handle) override { return menus.empty() ? -1 : static_cast<int>(menus.back().size()); }
  uint32_t TrackMenu(Handle menu, uint32_t flags, ScreenPoint at) override {
    calls.push_back(base::Sprintf("TrackMenu %d %#x %d,%d", menu, flags, at.x, at.y));
    // The choice is made from the entries of the latest CreateMenu, which must have come before.
    return choose(menus.back());
  }
  void DestroyMenu(Handle menu) override { calls.push_back(base::Sprintf("DestroyMenu %d", menu)); }

  base::Error SetClipboard(const std::string& text) override {
    calls.push_back("SetClipboard " + text);
    // The earlier clipboard text survives a failed call.
    if (clipboard_error) return clipboard_error;
    clipboard = text;
    return {};
  }
  std::string ReadClipboard() override { return clipboard; }

  base::Result<std::string> ProgramDir() override { return program_dir; }
  base::Result<std::string> SystemStateDir() override { return state_dir; }
  std::string CommandLineProgram() override { return "cwent.exe"; }
  base::Error ShellExecute(const std::string& verb, const std::string& file, const std::string& params,
                           const std::string& dir) override {
    calls.push_back("ShellExecute " + verb + " [" + file + "] [" + params + "] [" + dir + "]");
    return shell_execute_error;
  }
  bool Confirm(const std::string& title, const std::string& body, uint32_t flags) override {
    calls.push_back(base::Sprintf("Confirm %#x %s | %s", flags, title, body));
    return confirm_yes;
  }

  // Runs a whole dialog within one call: the handler gets WM_INITDIALOG, modal_user plays the
  // user, and the result is returned.
  intptr_t DialogModal(const std::vector<uint32_t>& tmpl, DialogHandler* h) override {
    calls.push_back(base::Sprintf("DialogModal %d bytes", 4 * tmpl.size()));
    Handle dlg = open_dialog = ++next_handle_;
    dialog_handler_ = h;
    // Cleared before the init message, so texts the handler sets there are kept while those of an
    // earlier dialog are gone.
    item_text.clear();
    h->DlgProc(dlg, kWMInitDialog, 0, 0);
    // Without a modal_user the result is 2, the same number as kIDCancel.
    intptr_t r = modal_user ? modal_user(dlg, h) : 2;
    // A code given to EndDialog wins over the value modal_user returned. The mark is then reset so
    // that it cannot decide the next dialog.
    if (ended_ != 0) r = ended_code_;
    ended_ = 0;
    open_dialog = 0;
    return r;
  }
  // Returns right after the init message; the dialog counts as open until DestroyDialog. Unlike
  // the modal form, it keeps the item texts already stored.
  base::Result<Handle> DialogModeless(const std::vector<uint32_t>& tmpl, DialogHandler* h) override {
    calls.push_back(base::Sprintf("DialogModeless %d bytes", 4 * tmpl.size()));
    Handle dlg = open_dialog = ++next_handle_;
    dialog_handler_ = h;
    h->DlgProc(dlg, kWMInitDialog, 0, 0);
    return dlg;
  }
  void EndDialog(Handle dlg, intptr_t code) override {
    calls.push_back(base::Sprintf("EndDialog %d %d", dlg, code));
    // Only notes the end and its code. DialogModal picks them up once modal_user has returned, so
    // code after EndDialog in the handler still runs.
    ended_ = dlg;
    ended_code_ = code;
  }
  void DestroyDialog(Handle dlg) override {
    calls.push_back(base::Sprintf("DestroyDialog %d", dlg));
    // Destroying an older dialog leaves the current one marked as open.
    if (open_dialog == dlg) open_dialog = 0;
  }
  void FocusItem(Handle dlg, int id) override { calls.push_back(base::Sprintf("FocusItem %d %d", dlg, id)); }
  // Texts are stored by item ID alone, and an ID that was not set reads as empty.
  std::string ItemText(Handle, int id) override { return item_text[id]; }
  void SetItemText(Handle dlg, int id, const std::string& text) override {
    calls.push_back(base::Sprintf("SetItemText %d %d %s", dlg, id, text));
    item_text[id] = text;
  }
  void SendCommand(Handle dlg, int id) override {
    calls.push_back(base::Sprintf("SendCommand %d %d", dlg, id));
    // Handled before the call returns, by the handler of the dialog opened last, whichever dlg is
    // passed.
    if (dialog_handler_ != nullptr) dialog_handler_->DlgProc(dlg, kWMCommand, static_cast<uintptr_t>(id), 0);
  }
  void ShowDialog(Handle dlg) override { calls.push_back(base::Sprintf("ShowDialog %d", dlg)); }
  bool IsVisible(Handle dlg) override { return dlg == open_dialog; }
  Rect WindowRect(Handle) override { return {10, 20, 330, 160}; }
  std::string WindowTitle(Handle) override { return {}; }
  uint32_t ItemExStyle(Handle, int) override { return 0; }
  // Records the duration without waiting, so tests do not slow down.
  void Pump(base::Duration d) override { calls.push_back("Pump " + d.String()); }

  base::Result<std::unique_ptr<QuitWatch>> OpenQuitEvent(const std::string& name) override {
    if (!open_quit) return base::Error::New("the system cannot find the file specified");
    return open_quit(name);
  }

 private:
  // Reserved for the queue: a message posted with this number would end the loop.
  static constexpr uint32_t kQuit = 0xFFFFFFFF;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;
  bool destroyed_ = false;
  Handle next_handle_ = 0;
  // Not owned, and still set after its dialog has closed.
  DialogHandler* dialog_handler_ = nullptr;
  Handle ended_ = 0;
  intptr_t ended_code_ = 0;
};

// The text of a notify record's tooltip.
inline std::string TipText(const NotifyIconData& d) {
  // Reads up to the first zero unit, so the tip must be terminated.
  std::u16string s(d.tip.data());
  return tray::FromUTF16(s);
}

}  // namespace cwent::traycmd::testing
