// The tray's shell on Linux (see shell_linux.h).
#ifndef _WIN32

#include "shell_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "node/state.h"
#include "platform/linux/fd_util.h"
#include "platform/linux/run_dir_linux.h"
#include "platform/tray_ops.h"
#include "tray/utf16.h"

namespace cwent::traycmd {

namespace {

using platform::linux_internal::ErrnoError;
namespace linux_internal = platform::linux_internal;

// Lies outside the window message values of shell.h, so those messages can be queued beside it.
// Only RunMessageLoop takes it off the queue; Pump stops in front of it.
constexpr uint32_t kQuitMessage = 0xFFFFFFFF;  // stands for WM_QUIT in the queue

// Owns the descriptor whose flock is the lock. Closing it drops the lock, while the file itself
// stays on disk for the next start to lock again.
class FileLock : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { close(fd_); }

 private:
  int fd_;
};

// Set = the file exists; looked at every 50 ms of a slice.
class QuitFileWatch : public QuitWatch {
 public:
  explicit QuitFileWatch(std::string path) : path_(std::move(path)) {}
  // The file is looked at before the clock, so a slice of zero still looks once and a file made
  // during the last sleep still counts. A slice of 60 ms sleeps 50 ms and then 10 ms, with a look
  // before, between and after. Any lstat failure reads as not set.
  QuitWait Wait(base::Duration slice) override {
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(slice.nanoseconds());
    while (true) {
      struct stat st {};
      // lstat does not follow a symbolic link, so a link of that name counts as set even when its
      // target is gone.
      if (lstat(path_.c_str(), &st) == 0) return QuitWait::kSet;
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return QuitWait::kTimeout;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
  }

 private:
  std::string path_;
};

// What a dialog template says of one item.
struct TemplateItem {
  int id = 0;
  uint32_t ex = 0;
  std::string text;
};

struct Dialog {
  DialogHandler* handler = nullptr;
  std::string title;
  // Keyed by item ID; when a template repeats an ID, the later item replaces the earlier one.
  std::map<int, TemplateItem> items;
  bool visible = false;
  bool ended = false;
  // Means something only once ended is true.
  intptr_t code = 0;
};

// Reads the classic template form back: the title and each item's ID,
// extended style and text.
class TemplateReader {
 public:
  // Borrows the template's memory, so the vector must outlive the reader. Sizes and offsets are in
  // bytes, four for each element.
  explicit TemplateReader(const std::vector<uint32_t>& mem)
      : p_(reinterpret_cast<const uint8_t*>(mem.data())), n_(4 * mem.size()) {}

  bool Read(Dialog& d) {
    // The fixed header takes 18 bytes, and an empty menu and an empty class take one 16-bit word
    // each, so the title starts at byte 22. Templates that name a menu or a class are not
    // understood here.
    if (n_ < 22) return false;
    size_t count = u16(8);
    off_ = 22;
    d.title = text();
    off_ += 2;  // point size
    text();     // font
    for (size_t i = 0; i < count && ok_; ++i) {
      // Each item starts on a 4-byte boundary: an offset of 46 moves to 48, and 48 stays.
      off_ = (off_ + 3) & ~size_t{3};
      TemplateItem it;
      // The extended style follows the 4-byte style and is put together from two 16-bit halves,
      // low half first.
      it.ex = u16(off_ + 4) | (static_cast<uint32_t>(u16(off_ + 6)) << 16);
      it.id = u16(off_ + 16);
      // 18 bytes of fixed fields and 4 bytes for a class given as a marker and a number; a class
      // spelled out as text would shift everything after it.
      off_ += 22;
      it.text = text();
      off_ += 2;  // creation data
      d.items[it.id] = std::move(it);
    }
    // The offset is compared as well because the skips over the point size and creation data read
    // nothing, so they can pass the end without clearing ok_.
    return ok_ && off_ <= n_;
  }

 private:
  // A read past the end gives 0 and clears ok_ for good. The 0 also ends the string loop in
  // text(), so a template without a terminator cannot keep it running.
  uint16_t u16(size_t at) {
    if (at + 2 > n_) {
      ok_ = false;
      return 0;
    }
    return static_cast<uint16_t>(p_[at] | (p_[at + 1] << 8));
  }
  std::string text() {
    std::u16string s;
    while (ok_) {
      uint16_t c = u16(off_);
      off_ += 2;
      if (c == 0) break;
      s.push_back(static_cast<char16_t>(c));
    }
    return tray::FromUTF16(s);
  }

  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
  bool ok_ = true;
};

// Post may come from any thread, so the queue and handler are under mu_. The icons, menus and
// dialogs have no lock and rely on the UI thread being their only user. Handlers are always called
// with mu_ released, because they call back into the shell.
class LinuxShell : public TrayShell {
 public:
  explicit LinuxShell(LinuxShellOptions opts) : opts_(std::move(opts)) {
    if (opts_.run_dir.empty()) opts_.run_dir = std::string(linux_internal::kRunDir);
    // The default output flushes after each write, so a reader on a pipe sees a change when it
    // happens and not when the buffer fills.
    if (!opts_.out) {
      opts_.out = [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      };
    }
  }

  void SetupProcess() override {}

  // The locale's language, as the desktop would choose it.
  tray::Lang UILang() override {
    // The first variable that is set and not empty decides, even when it is not Arabic: LC_ALL=C
    // with LANG=ar_EG.UTF-8 gives English.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(var);
      if (v == nullptr || *v == 0) continue;
      return std::string_view(v).substr(0, 2) == "ar" ? tray::Lang::kArabic : tray::Lang::kEnglish;
    }
    return tray::Lang::kEnglish;
  }
  bool DarkTaskbar() override { return false; }
  int IconSize() override { return 16; }
  // No service manager is asked on Linux.
  tray::ServiceState QueryService(const std::string&) override { return tray::ServiceState::kUnknown; }

  base::Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& name) override {
    // Only the bare word of the name goes into the path: "Local\CorwentTray" becomes
    // CorwentTray.lock. A name that is refused ends here, before any file is touched.
    base::Result<std::string> word = linux_internal::QuitEventWord(name);
    if (!word.ok()) return word.error();
    std::string path;
    if (!opts_.lock_dir.empty()) {
      path = opts_.lock_dir + "/" + *word + ".lock";
    } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && rt[0] == '/') {
      path = std::string(rt) + "/" + *word + ".lock";
    } else {
      // /tmp is shared by all users, so the user ID keeps two users from competing for one file.
      path = base::Sprintf("/tmp/%s-%d.lock", *word, static_cast<int>(getuid()));
    }
    // O_NOFOLLOW refuses a symbolic link in the file's place, and O_CLOEXEC keeps a started
    // program from inheriting the descriptor and holding the lock after the tray has ended.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoError("open " + path, errno);
    struct stat st {};
    // O_CREAT also opens a file that is already there, so its owner and kind are checked on the
    // open descriptor, which cannot be swapped between check and use.
    if (fstat(fd, &st) < 0 || st.st_uid != getuid() || !S_ISREG(st.st_mode)) {
      close(fd);
      return base::Errorf("%s: not a file of this user", path);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
      // Kept before close, which may overwrite errno.
      int err = errno;
      close(fd);
      // A lock held elsewhere is a success with a null pointer, not an error, so callers must test
      // both the result and the pointer.
      if (err == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
      return ErrnoError("lock " + path, err);
    }
    return std::unique_ptr<InstanceLock>(std::make_unique<FileLock>(fd));
  }

  base::Error CreateWindow(WindowHandler* handler) override {
    std::lock_guard<std::mutex> l(mu_);
    // The handler is borrowed and must live until DestroyWindow. From here on Post accepts
    // messages.
    handler_ = handler;
    return {};
  }
  // No Explorer broadcasts a new taskbar here.
  uint32_t TaskbarCreatedMessage() override { return 0; }
  void DestroyWindow() override {
    // The handler is cleared under the lock but called after it: on kWMDestroy it may call
    // PostQuit, which takes the same non-recursive mutex and would deadlock. Once it is cleared,
    // Post returns false and a second DestroyWindow sends nothing.
    WindowHandler* h;
    {
      std::lock_guard<std::mutex> l(mu_);
      h = handler_;
      handler_ = nullptr;
    }
    if (h != nullptr) h->WndProc(kWMDestroy, 0, 0);
  }
  void PostQuit(int) override {
    std::lock_guard<std::mutex> l(mu_);
    // Needs no window, so it also works from within kWMDestroy. Messages queued earlier are still
    // taken first.
    queue_.push_back(kQuitMessage);
    cv_.notify_all();
  }
  bool Post(uint32_t msg) override {
    std::lock_guard<std::mutex> l(mu_);
    if (handler_ == nullptr) return false;
    queue_.push_back(msg);
    cv_.notify_all();
    return true;
  }
  void RunMessageLoop() override {
    while (true) {
      uint32_t m;
      WindowHandler* h;
      {
        std::unique_lock<std::mutex> l(mu_);
        // The condition covers messages posted before the loop began, whose notification nobody
        // was waiting for, as well as spurious wakeups.
        cv_.wait(l, [&] { return !queue_.empty(); });
        m = queue_.front();
        queue_.pop_front();
        h = handler_;
      }
      if (m == kQuitMessage) return;
      // Messages left over after DestroyWindow find no handler and are dropped. The queue holds
      // only message numbers, so both parameters are 0.
      if (h != nullptr) h->WndProc(m, 0, 0);
    }
  }
  void SetForeground(Handle) override {}

  base::Result<Handle> NewIcon(const std::vector<uint8_t>& bgra, int n) override {
    // An icon of 16 pixels needs exactly 4 * 16 * 16 = 1024 bytes. The sign is tested first, so
    // the casts see only positive sizes.
    if (n <= 0 || bgra.size() != 4 * static_cast<size_t>(n) * static_cast<size_t>(n)) {
      return base::Errorf("icon of %d pixels from %d bytes", n, bgra.size());
    }
    // Icons, menus and dialogs draw from one counter that starts at 1, so 0 stays free for "none"
    // and no two of them share a number.
    Handle h = ++next_;
    icons_[h] = bgra;
    return h;
  }
  void DestroyIcon(Handle icon) override { icons_.erase(icon); }

  bool NotifyIcon(NotifyOp op, const NotifyIconData& data) override {
    if (op == NotifyOp::kDelete) {
      if (!shown_) return false;
      shown_ = false;
      opts_.out("icon removed\n");
      return true;
    }
    if (op == NotifyOp::kModify && !shown_) return false;
    // The icon must still exist at the time of the call, but its handle is not kept, so destroying
    // it later does not change what is shown.
    if (icons_.count(data.icon) == 0) return false;
    std::string tip = tray::FromUTF16(std::u16string(data.tip.data()));
    // Written only when the icon appears or its tip changes, so repeated updates with the same tip
    // add no lines. After a removal the next add writes again, even with the old tip.
    if (!shown_ || tip != tip_) opts_.out(base::Sprintf("icon: %q\n", tip));
    shown_ = true;
    tip_ = tip;
    return true;
  }
  // E_NOTIMPL: there is no notification area to measure.
  IconRectResult IconRect() override { return {0x80004001, {}}; }

  ScreenPoint CursorPos() override { return {}; }
  base::Result<Handle> CreateMenu(const std::vector<MenuEntry>& entries) override {
    Handle h = ++next_;
    menus_[h] = entries;
    return h;
  }
  int MenuItemCount(Handle menu) override {
    auto it = menus_.find(menu);
    return it == menus_.end() ? -1 : static_cast<int>(it->second.size());
  }
  // Shows the entries; nobody chooses one.
  uint32_t TrackMenu(Handle menu, uint32_t, ScreenPoint) override {
    auto it = menus_.find(menu);
    if (it == menus_.end()) return 0;
    std::string text;
    // The whole menu is gathered first and handed to out in one call.
    writeMenu(it->second, "", text);
    opts_.out(text);
    return 0;
  }
  void DestroyMenu(Handle menu) override { menus_.erase(menu); }

  base::Error SetClipboard(const std::string& text) override {
    // Refused text leaves the previous clipboard content in place.
    if (!tray::UTF16FromString(text)) return base::Error::New("clipboard text holds a NUL character");
    clipboard_ = text;
    return {};
  }
  std::string ReadClipboard() override { return clipboard_; }

  base::Result<std::string> ProgramDir() override {
    base::Result<std::string> self = platform::ExecutablePath();
    if (!self.ok()) return self.error();
    return std::filesystem::path(*self).parent_path().string();
  }
  base::Result<std::string> SystemStateDir() override { return node::SystemStateDir(); }
  std::string CommandLineProgram() override { return "cwent"; }
  base::Error ShellExecute(const std::string&, const std::string& file, const std::string&,
                           const std::string&) override {
    return base::Errorf("start %s elevated: no desktop elevation on Linux", file);
  }
  bool Confirm(const std::string&, const std::string&, uint32_t) override { return false; }

  intptr_t DialogModal(const std::vector<uint32_t>& tmpl, DialogHandler* handler) override {
    base::Result<Handle> dlg = DialogModeless(tmpl, handler);
    if (!dlg.ok()) return -1;
    Dialog& d = dialogs_[*dlg];
    // The handler can end the dialog only while DialogModeless sends it kWMInitDialog, since
    // nothing is dispatched afterwards. Otherwise the result is 2, the value of IDCANCEL.
    intptr_t code = d.ended ? d.code : 2;  // nobody answers: cancelled
    dialogs_.erase(*dlg);
    return code;
  }
  base::Result<Handle> DialogModeless(const std::vector<uint32_t>& tmpl, DialogHandler* handler) override {
    Dialog d;
    d.handler = handler;
    if (!TemplateReader(tmpl).Read(d)) return base::Error::New("dialog template cut short");
    Handle h = ++next_;
    // Stored before kWMInitDialog is sent, so the handler can already read and set items through
    // the handle.
    dialogs_[h] = std::move(d);
    handler->DlgProc(h, kWMInitDialog, 0, 0);
    return h;
  }
  // Keeps the entry, because DialogModal still has to read the code; a modeless dialog stays until
  // DestroyDialog.
  void EndDialog(Handle dlg, intptr_t code) override {
    if (auto it = dialogs_.find(dlg); it != dialogs_.end()) {
      it->second.ended = true;
      it->second.code = code;
      it->second.visible = false;
    }
  }
  void DestroyDialog(Handle dlg) override { dialogs_.erase(dlg); }
  void FocusItem(Handle, int) override {}
  std::string ItemText(Handle dlg, int id) override {
    TemplateItem* it = item(dlg, id);
    return it ? it->text : std::string();
  }
  void SetItemText(Handle dlg, int id, const std::string& text) override {
    if (TemplateItem* it = item(dlg, id)) it->text = text;
  }
  void SendCommand(Handle dlg, int id) override {
    if (auto it = dialogs_.find(dlg); it != dialogs_.end()) {
      // The handler may destroy the dialog during this call, so the iterator must not be used
      // after it.
      it->second.handler->DlgProc(dlg, kWMCommand, static_cast<uintptr_t>(id), 0);
    }
  }
  void ShowDialog(Handle dlg) override {
    if (auto it = dialogs_.find(dlg); it != dialogs_.end()) it->second.visible = true;
  }
  bool IsVisible(Handle dlg) override {
    auto it = dialogs_.find(dlg);
    return it != dialogs_.end() && it->second.visible;
  }
  Rect WindowRect(Handle) override { return {}; }
  std::string WindowTitle(Handle dlg) override {
    auto it = dialogs_.find(dlg);
    return it == dialogs_.end() ? std::string() : it->second.title;
  }
  uint32_t ItemExStyle(Handle dlg, int id) override {
    TemplateItem* it = item(dlg, id);
    return it ? it->ex : 0;
  }
  // Runs on the UI thread in place of the message loop. The clock is read after the queue is
  // drained, so a duration of zero still dispatches what is waiting.
  void Pump(base::Duration d) override {
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.nanoseconds());
    while (true) {
      while (true) {
        uint32_t m;
        WindowHandler* h;
        {
          std::lock_guard<std::mutex> l(mu_);
          // The quit message is left at the front for RunMessageLoop to find; anything queued
          // behind it waits too.
          if (queue_.empty() || queue_.front() == kQuitMessage) break;
          m = queue_.front();
          queue_.pop_front();
          h = handler_;
        }
        if (h != nullptr) h->WndProc(m, 0, 0);
      }
      if (std::chrono::steady_clock::now() >= end) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The event exists once the node made its run-time directory.
  base::Result<std::unique_ptr<QuitWatch>> OpenQuitEvent(const std::string& name) override {
    base::Result<std::string> path = quitFilePath(name, opts_.run_dir);
    if (!path.ok()) return path.error();
    struct stat st {};
    // Only the directory has to exist. A missing quit file is the normal unset state and is left
    // to the watch.
    if (lstat(opts_.run_dir.c_str(), &st) < 0) return ErrnoError("open " + opts_.run_dir, errno);
    if (!S_ISDIR(st.st_mode)) return base::Errorf("%s: not a directory", opts_.run_dir);
    return std::unique_ptr<QuitWatch>(std::make_unique<QuitFileWatch>(*path));
  }

 private:
  // A child of a submenu is indented by two more spaces: "A" with the child "B" gives "menu: A >"
  // and then "menu:   B". Plain commands come last because kMFString is 0 and cannot be tested as
  // a bit.
  static void writeMenu(const std::vector<MenuEntry>& entries, const std::string& indent, std::string& out) {
    for (const MenuEntry& e : entries) {
      if (e.flags & kMFSeparator) {
        out += "menu: " + indent + "----\n";
      } else if (e.flags & kMFPopup) {
        out += "menu: " + indent + e.text + " >\n";
        writeMenu(e.children, indent + "  ", out);
      } else {
        out += "menu: " + indent + e.text + ((e.flags & kMFGrayed) ? " (grayed)" : "") + "\n";
      }
    }
  }
  // Null for an unknown dialog or item. The pointer leads into dialogs_ and ends with the dialog,
  // so callers use it at once.
  TemplateItem* item(Handle dlg, int id) {
    auto it = dialogs_.find(dlg);
    if (it == dialogs_.end()) return nullptr;
    auto i = it->second.items.find(id);
    return i == it->second.items.end() ? nullptr : &i->second;
  }

  LinuxShellOptions opts_;
  std::mutex mu_;  // guards the queue and the window's handler
  std::condition_variable cv_;
  std::deque<uint32_t> queue_;
  // Not owned; null while there is no window.
  WindowHandler* handler_ = nullptr;

  // UI thread only.
  Handle next_ = 0;
  std::map<Handle, std::vector<uint8_t>> icons_;
  std::map<Handle, std::vector<MenuEntry>> menus_;
  std::map<Handle, Dialog> dialogs_;
  bool shown_ = false;
  std::string tip_;
  std::string clipboard_;
};

}  // namespace

// Builds the path without touching the file system: "Local\X" with an empty run_dir gives
// /run/corwent/X.
base::Result<std::string> quitFilePath(const std::string& name, const std::string& run_dir) {
  base::Result<std::string> word = linux_internal::QuitEventWord(name);
  if (!word.ok()) return word.error();
  return (run_dir.empty() ? std::string(linux_internal::kRunDir) : run_dir) + "/" + *word;
}

std::unique_ptr<TrayShell> NewLinuxShell(LinuxShellOptions opts) {
  return std::make_unique<LinuxShell>(std::move(opts));
}

base::Result<std::unique_ptr<TrayShell>> NewSystemShell() { return NewLinuxShell({}); }

}  // namespace cwent::traycmd

#endif  // !_WIN32
