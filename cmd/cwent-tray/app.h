#pragma once

// The tray's shell decisions, portable, against the TrayShell seam: the
// hidden window's message table, the icon's redraw and add/modify rules, the
// popup menu and what its entries do, the join dialog and the elevated join
// and leave, the status poll and the quit watch.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "localapi/status.h"
#include "tray/join_parse.h"
#include "tray/model.h"
#include "shell.h"
#include "tray/texts.h"

namespace cwent::traycmd {

inline constexpr std::string_view kInstanceName = "Local\\CorwentTray";
inline constexpr uint32_t kFirstMenuID = 100;
inline constexpr base::Duration kPollInterval = base::Duration::Seconds(2);
inline constexpr base::Duration kQuitSlice = base::Duration::Milliseconds(500);
inline constexpr base::Duration kQuitRetry = base::Duration::Seconds(3);

// Waits d unless ctx ends first; false when ctx ended. The poll, the quit
// watch and the exit-after timer wait through it (a fake clock in tests).
using SleepFunc = std::function<bool(const base::Context& ctx, base::Duration d)>;
bool RealSleep(const base::Context& ctx, base::Duration d);

// One read of the node's status.
using FetchFunc = std::function<base::Result<localapi::Status>(const base::Context& ctx)>;

// A menu to hand to the shell and the command of each ID in it: IDs from
// 100, depth first in display order; submenus take no ID.
struct BuiltMenu {
  std::vector<MenuEntry> entries;
  std::map<uint32_t, tray::Item> cmds;
};
BuiltMenu buildMenu(const std::vector<tray::Item>& items);

// The open join dialog: its texts, the parsed result and the window once it
// exists. finish ends it with a result code (EndDialog for the modal one).
class JoinDialog : public DialogHandler {
 public:
  using FinishFunc = std::function<void(Handle dlg, intptr_t code)>;
  JoinDialog(TrayShell& shell, tray::JoinTexts texts, FinishFunc finish);

  intptr_t DlgProc(Handle dlg, uint32_t msg, uintptr_t wparam, intptr_t lparam) override;
  // The template memory of the dialog.
  std::vector<uint32_t> Template(bool rtl) const;

  tray::JoinTexts texts;
  std::optional<tray::JoinArgs> result;
  Handle hwnd = 0;

 private:
  TrayShell& shell_;
  FinishFunc finish_;
};

// The process-wide reference to the open join dialog (UI thread only).
JoinDialog* openJoinDialog();
void setOpenJoinDialog(JoinDialog* d);

// An item's text as GetDlgItemTextW gives it into 512 units: at most 511.
std::string dlgText(TrayShell& shell, Handle dlg, int id);

class App : public WindowHandler {
 public:
  App(TrayShell& shell, tray::Lang lang, bool dark, const base::Clock& clock = base::SystemClock());
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The hidden window, with this app as its procedure.
  base::Error createWindow();
  std::optional<intptr_t> WndProc(uint32_t msg, uintptr_t wparam, intptr_t lparam) override;

  // Copies of the shared view and theme (under the lock).
  std::pair<tray::View, bool> currentView() const;
  void setView(tray::View v);

  // Redraws the icon when its state, size or theme changed, then adds or
  // modifies it in the notification area.
  void showIcon();
  // Deletes the icon when it was added: the delete's result (true when it
  // was not added).
  bool removeIcon();
  // Destroys the current icon handle, if any.
  void destroyIcon();
  void showMenu(bool at_icon);
  ScreenPoint iconAnchor(bool at_icon);
  void Do(const tray::Item& item);

  // The join entry: the dialog (or its window to the front when it is open
  // already), then the elevated join.
  void join();
  std::optional<tray::JoinArgs> askJoinModal();
  base::Error runJoin(const tray::JoinArgs& args);
  base::Error leave(const std::string& network, const std::string& address);
  // The command line program beside the tray.
  base::Result<std::string> cwentExe();

  // One status read and the view it gives, stored and announced to the
  // window; false when ctx ended meanwhile.
  bool pollOnce(const base::Context& ctx, const FetchFunc& fetch, bool status_file, const std::string& service);
  // pollOnce at once, then every 2 s until ctx ends.
  void poll(const base::Context& ctx, const FetchFunc& fetch, bool status_file, const std::string& service,
            const SleepFunc& sleep);

  // Replaceable: how the join dialog is asked.
  std::function<std::optional<tray::JoinArgs>()> askJoin;

  bool demoMenuPending = false;
  tray::Lang lang() const { return lang_; }
  bool added() const { return added_; }
  Handle icon() const { return icon_; }
  const std::string& iconKey() const { return icon_key_; }
  const std::map<uint32_t, tray::Item>& cmds() const { return cmds_; }

 private:
  base::Error elevated(const std::string& exe, const std::vector<std::string>& args);

  TrayShell& shell_;
  const base::Clock& clock_;
  tray::Lang lang_;
  uint32_t taskbar_created_ = 0;
  bool added_ = false;
  Handle icon_ = 0;
  std::string icon_key_;
  std::map<uint32_t, tray::Item> cmds_;

  mutable std::mutex mu_;  // guards view_ and dark_
  tray::View view_;
  bool dark_ = false;
};

// Waits on the quit event: an empty name (or one that is no valid text for
// the system) means no watch; an event that cannot be opened is tried again
// every 3 s; an opened one is waited on in 500 ms slices until ctx ends, and
// when it is set on_quit runs once.
void watchQuit(TrayShell& shell, const base::Context& ctx, const std::string& name,
               const std::function<void()>& on_quit, const SleepFunc& sleep);

// The status document in a file, as the local API would give it.
base::Result<localapi::Status> readStatusFile(const std::string& path);

struct RunOptions {
  std::string local_api;
  std::string service = "CorwentNode";
  std::string status_file;
  std::string quit_event = "Global\\CorwentTrayQuit";
  base::Duration exit_after;
  bool open_menu = false;
  std::string lang_env;  // CWENT_TRAY_LANG
};

// What run waits and reads through; the defaults are the real ones.
struct RunDeps {
  const base::Clock* clock = nullptr;
  SleepFunc sleep;
  FetchFunc fetch;  // none: the status file or the local API client
};

// The tray until its window closes: one per log-on (a second returns at
// once without error), the icon, the poll, the quit watch and the
// exit-after timer around the message loop.
base::Error run(TrayShell& shell, const RunOptions& opts, RunDeps deps = {});

}  // namespace cwent::traycmd
