/*
 * Shows a node's status as a tray icon with a menu. A poll thread fetches the status, stores a
 * view under mu_ and posts kMsgRefresh; the message loop's thread then redraws the icon, and
 * builds a menu from the latest view when one is opened. Picks go to Do, which copies text, quits,
 * or starts the command line program elevated to join or leave. run creates the window before the
 * threads that post to it, and joins them after the message loop ends.
 */
#include "app.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "localapi/client.h"
#include "platform/system.h"
#include "cmdline.h"
#include "dlg_template.h"
#include "tray/icon.h"
#include "tray/utf16.h"

namespace cwent::traycmd {

namespace {

// Points at a dialog on askJoinModal's stack while it is shown, and is null otherwise.
JoinDialog* g_open_dialog = nullptr;

// Walks the items depth first and numbers just the leaves, disabled ones included. An item, a
// separator, a submenu of two and a last item get kFirstMenuID + 0 for the first, + 1 and + 2 for
// the children and + 3 for the last; the separator and the submenu's own entry get no id and no
// command.
void appendMenu(const std::vector<tray::Item>& items, uint32_t& next, BuiltMenu& out, std::vector<MenuEntry>& into) {
  for (const tray::Item& it : items) {
    MenuEntry e;
    if (it.Separator) {
      e.flags = kMFSeparator;
    } else if (!it.Children.empty()) {
      e.flags = kMFPopup;
      e.text = it.Text;
      appendMenu(it.Children, next, out, e.children);
    } else {
      e.id = next++;
      e.flags = it.Disabled ? kMFGrayed : kMFString;
      e.text = it.Text;
      out.cmds.emplace(e.id, it);
    }
    into.push_back(std::move(e));
  }
}

// The icon's events that open the menu: a keyboard or mouse context menu
// and a left or right button release.
bool opensMenu(uint32_t event) {
  return event == kWMContextMenu || event == kWMLButtonUp || event == kWMRButtonUp;
}

}  // namespace

// True means the time passed in full, false that the context ended first. The poll, the quit watch
// and the exit timer all depend on this sense.
bool RealSleep(const base::Context& ctx, base::Duration d) { return !ctx.WaitFor(d); }

BuiltMenu buildMenu(const std::vector<tray::Item>& items) {
  BuiltMenu out;
  uint32_t next = kFirstMenuID;
  appendMenu(items, next, out, out.entries);
  return out;
}

// ---- The join dialog ----

JoinDialog::JoinDialog(TrayShell& shell, tray::JoinTexts t, FinishFunc finish)
    : texts(std::move(t)), shell_(shell), finish_(std::move(finish)) {}

// Kept as 32-bit words because Windows wants a dialog template aligned to a DWORD.
std::vector<uint32_t> JoinDialog::Template(bool rtl) const {
  return templateMemory(bytes(joinTemplate(texts.Title, texts.Prompt, texts.Button, texts.Cancel, rtl)));
}

intptr_t JoinDialog::DlgProc(Handle dlg, uint32_t msg, uintptr_t wparam, intptr_t) {
  if (msg == kWMInitDialog) {
    // Kept so that a second Join can bring this dialog to the front.
    hwnd = dlg;
    shell_.SetForeground(dlg);
    shell_.FocusItem(dlg, kIDEdit);
    return 0;  // the focus is set
  }
  if (msg != kWMCommand) return 0;
  // The low word of a WM_COMMAND wparam is the control's id; the high word carries the
  // notification code.
  switch (wparam & 0xFFFF) {
    case kIDOK: {
      base::Result<tray::JoinArgs> r = tray::ParseJoin(shell_.ItemText(dlg, kIDEdit));
      if (!r.ok()) {
        // Bad input leaves the dialog open, with the parser's reason on the error line and the
        // focus back in the edit field.
        shell_.SetItemText(dlg, kIDErrorLine, texts.Bad + r.error().message());
        shell_.FocusItem(dlg, kIDEdit);
        return 1;
      }
      // Stored before the dialog ends with code 1, since askJoinModal reads it on that code alone.
      result = std::move(r).value();
      finish_(dlg, 1);
      return 1;
    }
    case kIDCancel:
      finish_(dlg, 2);
      return 1;
    default:
      return 0;
  }
}

JoinDialog* openJoinDialog() { return g_open_dialog; }
void setOpenJoinDialog(JoinDialog* d) { g_open_dialog = d; }

// The control's text up to its first NUL and at most 511 UTF-16 units: a text of 600 units is cut
// to its first 511.
std::string dlgText(TrayShell& shell, Handle dlg, int id) {
  std::u16string u = tray::ToUTF16(shell.ItemText(dlg, id));
  if (size_t z = u.find(u'\0'); z != std::u16string::npos) u.resize(z);
  if (u.size() > 511) u.resize(511);
  return tray::FromUTF16(u);
}

// ---- The app ----

App::App(TrayShell& shell, tray::Lang lang, bool dark, const base::Clock& clock)
    : shell_(shell), clock_(clock), lang_(lang), dark_(dark) {}

App::~App() { destroyIcon(); }

base::Error App::createWindow() {
  if (base::Error err = shell_.CreateWindow(this)) return err;
  taskbar_created_ = shell_.TaskbarCreatedMessage();
  return {};
}

std::optional<intptr_t> App::WndProc(uint32_t msg, uintptr_t, intptr_t lparam) {
  switch (msg) {
    case kWMDestroy:
      shell_.PostQuit(0);
      return 0;
    case kWMClose:
      // The icon goes while its window still exists. Destroying the window brings kWMDestroy,
      // whose PostQuit ends the message loop.
      removeIcon();
      shell_.DestroyWindow();
      return 0;
    case kWMSettingChange: {
      bool dark = shell_.DarkTaskbar();
      {
        std::lock_guard<std::mutex> l(mu_);
        dark_ = dark;
      }
      showIcon();
      // Acted on, yet returned as unhandled, like the messages this procedure does not know.
      return std::nullopt;
    }
    case kMsgIconCallback:
      if (opensMenu(static_cast<uint32_t>(lparam) & 0xFFFF)) showMenu(false);
      return 0;
    case kMsgRefresh:
      showIcon();
      if (demoMenuPending) {
        // Cleared before the menu opens: tracking a menu pumps messages, and a refresh arriving
        // meanwhile would open a second one.
        demoMenuPending = false;
        showMenu(true);
      }
      return 0;
    default:
      break;
  }
  // WM_NULL is 0 and showMenu posts it, so an unset taskbar_created_ must not match.
  if (taskbar_created_ != 0 && msg == taskbar_created_) {
    // A new taskbar has lost the icon, so showIcon has to add it instead of modifying it.
    added_ = false;
    showIcon();
    return 0;
  }
  return std::nullopt;
}

std::pair<tray::View, bool> App::currentView() const {
  // The poll thread replaces view_ at its own pace, so readers take a copy and work without the
  // lock.
  std::lock_guard<std::mutex> l(mu_);
  return {view_, dark_};
}

void App::setView(tray::View v) {
  std::lock_guard<std::mutex> l(mu_);
  view_ = std::move(v);
}

void App::showIcon() {
  auto [view, dark] = currentView();
  int size = shell_.IconSize();
  // State, size and theme decide the picture, as in "1/16/true". The same key again means the
  // drawn icon can be reused and just the tooltip is sent.
  std::string key = base::Sprintf("%d/%d/%s", static_cast<int>(view.State), size, dark ? "true" : "false");
  Handle old = 0;
  if (key != icon_key_) {
    base::Result<Handle> h = shell_.NewIcon(tray::BGRA(tray::Icon(view.State, size, dark)), size);
    // On failure the old icon stays, and the next call draws again.
    if (h.ok()) {
      old = icon_;
      icon_ = *h;
      icon_key_ = key;
    }
  }
  NotifyIconData d;
  d.icon = icon_;
  tray::copyUTF16(d.tip, view.Tooltip);
  bool ok;
  if (added_) {
    ok = shell_.NotifyIcon(NotifyOp::kModify, d);
    // Gone from the notification area (Explorer restarted unseen): add it.
    if (!ok) ok = shell_.NotifyIcon(NotifyOp::kAdd, d);
  } else {
    ok = shell_.NotifyIcon(NotifyOp::kAdd, d);
  }
  // After a failure the next call starts with an add.
  added_ = ok;
  // The old handle is freed only after the notification area has been given the new one.
  if (old != 0) shell_.DestroyIcon(old);
}

bool App::removeIcon() {
  if (!added_) return true;
  NotifyIconData d;
  bool ok = shell_.NotifyIcon(NotifyOp::kDelete, d);
  // Cleared even when the delete failed, so it is not tried a second time.
  added_ = false;
  return ok;
}

void App::destroyIcon() {
  if (icon_ == 0) return;
  shell_.DestroyIcon(icon_);
  icon_ = 0;
  // Without the key, the next showIcon draws anew instead of reusing a freed handle.
  icon_key_.clear();
}

ScreenPoint App::iconAnchor(bool at_icon) {
  if (at_icon) {
    IconRectResult r = shell_.IconRect();
    // The middle of the icon's top edge: a rect of 100, 700, 124, 724 gives the point 112, 700.
    // When the rect cannot be had, the cursor's position is used.
    if (r.hr == 0) return {(r.rect[0] + r.rect[2]) / 2, r.rect[1]};
  }
  return shell_.CursorPos();
}

void App::showMenu(bool at_icon) {
  tray::View view = currentView().first;
  BuiltMenu m = buildMenu(view.Items);
  base::Result<Handle> menu = shell_.CreateMenu(m.entries);
  if (!menu.ok()) return;
  // Ids start over with each menu, so the commands are replaced together with it. A nested
  // showMenu does this too, which would invalidate an iterator into the old map.
  cmds_ = std::move(m.cmds);
  ScreenPoint at = iconAnchor(at_icon);
  shell_.SetForeground(0);
  uint32_t id = shell_.TrackMenu(*menu, view.RTL ? kTrackRTL : kTrackLTR, at);
  // So that the menu closes when the user clicks elsewhere.
  shell_.Post(kWMNull);
  if (auto it = cmds_.find(id); it != cmds_.end()) {
    tray::Item chosen = it->second;  // the action may show another menu meanwhile
    Do(chosen);
  }
  shell_.DestroyMenu(*menu);
}

void App::Do(const tray::Item& item) {
  switch (item.Action) {
    case tray::Action::kCopy:
      shell_.SetClipboard(item.Copy);  // a failure is not shown
      break;
    case tray::Action::kQuit:
      // Posted rather than done here, so showMenu can destroy its menu before the window goes.
      shell_.Post(kWMClose);  // the node service keeps running
      break;
    case tray::Action::kJoin:
      join();
      break;
    case tray::Action::kLeave:
      leave(item.Network, item.Address);  // a failure is not shown
      break;
    case tray::Action::kNone:
      break;
  }
}

// ---- Join and leave ----

void App::join() {
  // The modal dialog keeps messages flowing, so Join can be picked again while it is open.
  if (JoinDialog* d = openJoinDialog()) {
    if (d->hwnd != 0) shell_.SetForeground(d->hwnd);
    return;
  }
  // askJoin, when set, takes the place of the real dialog.
  std::optional<tray::JoinArgs> args = askJoin ? askJoin() : askJoinModal();
  if (args) runJoin(*args);  // its failure is not shown
}

std::optional<tray::JoinArgs> App::askJoinModal() {
  JoinDialog d(shell_, tray::Texts(lang_), [this](Handle dlg, intptr_t code) { shell_.EndDialog(dlg, code); });
  setOpenJoinDialog(&d);
  intptr_t r = shell_.DialogModal(d.Template(lang_ == tray::Lang::kArabic), &d);
  // d is a local, so the pointer must be cleared before this returns.
  setOpenJoinDialog(nullptr);
  // Code 1 is OK with parsed arguments; cancel's 2 and other codes give no join.
  if (r == 1) return d.result;
  return std::nullopt;
}

base::Result<std::string> App::cwentExe() {
  base::Result<std::string> dir = shell_.ProgramDir();
  if (!dir.ok()) return dir.error();
  return platform::JoinPath(*dir, shell_.CommandLineProgram());
}

base::Error App::elevated(const std::string& exe, const std::vector<std::string>& args) {
  base::Result<std::string> dir = shell_.ProgramDir();
  if (!dir.ok()) return dir.error();
  // The runas verb makes Windows ask for elevation. It takes the arguments as one string, hence
  // commandLine.
  base::Error err = shell_.ShellExecute("runas", exe, commandLine(args), *dir);
  // The user declining the elevation is no failure.
  if (const SystemCode* c = err.As<SystemCode>(); c != nullptr && c->code == kErrorCancelled) return {};
  return err;
}

base::Error App::runJoin(const tray::JoinArgs& args) {
  base::Result<std::string> exe = cwentExe();
  if (!exe.ok()) return exe.error();
  base::Result<std::string> state_dir = shell_.SystemStateDir();
  if (!state_dir.ok()) return state_dir.error();
  return elevated(*exe, runJoinArgs(args, *state_dir));
}

base::Error App::leave(const std::string& network, const std::string& address) {
  // The arguments are checked before the user is asked, so a network that cannot be left brings up
  // no question. Answering no returns an empty error, the same as success.
  base::Result<std::vector<std::string>> args = leaveArgs(network);
  if (!args.ok()) return args.error();
  auto [title, body] = tray::LeaveTexts(lang_, network, address);
  if (!shell_.Confirm(title, body, lang_ == tray::Lang::kArabic ? kConfirmRTL : kConfirmLTR)) return {};
  base::Result<std::string> exe = cwentExe();
  if (!exe.ok()) return exe.error();
  // No state directory: the elevated command line uses the system one.
  return elevated(*exe, *args);
}

// ---- The poll and the quit watch ----

bool App::pollOnce(const base::Context& ctx, const FetchFunc& fetch, bool status_file, const std::string& service) {
  base::Result<localapi::Status> doc = fetch(ctx);
  // A fetch that was cut short by the end of the run is not shown. This is the one case that
  // returns false; a failed fetch still gives a view, built from an empty status and the error.
  if (ctx.Done()) return false;
  tray::ServiceState svc = tray::ServiceState::kUnknown;
  // The service is asked about only when the live source failed; with a status file its state
  // would say nothing about the file.
  if (!doc.ok() && !status_file) svc = shell_.QueryService(service);
  static const localapi::Status kEmpty;
  setView(tray::BuildWithService(doc.ok() ? *doc : kEmpty, doc.error(), svc, clock_.Now(), lang_));
  // The icon's fields have no lock and belong to the message loop's thread, so the redraw is
  // posted there.
  shell_.Post(kMsgRefresh);
  return true;
}

void App::poll(const base::Context& ctx, const FetchFunc& fetch, bool status_file, const std::string& service,
               const SleepFunc& sleep) {
  // A ticker on the monotonic clock: every 2 s from the start; a tick
  // missed during a slow read is not made up.
  base::Monotonic next = clock_.Mono();
  while (pollOnce(ctx, fetch, status_file, service)) {
    const base::Monotonic now = clock_.Mono();
    // With a 2 s interval from time 0, a read ending at 0.3 s sleeps 1.7 s. One ending at 5 s
    // finds its tick at 2 s past, moves it to 5 s and reads again at once; the tick after that is
    // at 7 s.
    next = next.Add(kPollInterval);
    if (next < now) next = now;
    if (!sleep(ctx, next.Since(now))) return;
  }
}

void watchQuit(TrayShell& shell, const base::Context& ctx, const std::string& name,
               const std::function<void()>& on_quit, const SleepFunc& sleep) {
  // An empty name turns the watch off, and one that has no UTF-16 form could not be opened.
  if (name.empty() || !tray::UTF16FromString(name)) return;
  while (!ctx.Done()) {
    base::Result<std::unique_ptr<QuitWatch>> ev = shell.OpenQuitEvent(name);
    // Starting from kTimeout lets an opened event be waited on at least once. The waits are cut
    // into slices so that the end of the context is noticed between them.
    for (QuitWait w = QuitWait::kTimeout; ev.ok() && w != QuitWait::kFailed;) {
      w = (*ev)->Wait(kQuitSlice);
      if (w == QuitWait::kSet) {
        on_quit();
        return;
      }
      if (ctx.Done()) return;
    }
    // Not created yet (no node service), the name is wrong, or waiting on
    // it failed (at once): the handle goes, and it is opened again later.
    if (!sleep(ctx, kQuitRetry)) return;
  }
}

base::Result<localapi::Status> readStatusFile(const std::string& path) {
  base::Result<std::string> body = base::ReadFileNoFollow(path, localapi::kMaxStatusBodyBytes);
  if (!body.ok()) return body.error();
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return base::Errorf("decode %s: not valid JSON", path);
  base::Result<localapi::Status> st = localapi::DecodeStatus(j);
  if (!st.ok()) return base::Wrap(base::Sprintf("decode %s", path), st.error());
  return st;
}

// ---- run ----

base::Error run(TrayShell& shell, const RunOptions& opts, RunDeps deps) {
  // Declared first and so released last, after the threads are joined and the app is gone.
  base::Result<std::unique_ptr<InstanceLock>> lock = shell.AcquireInstance(std::string(kInstanceName));
  if (!lock.ok()) return lock.error();
  if (*lock == nullptr) return {};  // another tray runs in this log-on
  shell.SetupProcess();
  const base::Clock& clock = deps.clock != nullptr ? *deps.clock : base::SystemClock();
  SleepFunc sleep = deps.sleep ? deps.sleep : SleepFunc(RealSleep);
  tray::Lang lang = tray::ParseLang(opts.lang_env, shell.UILang());
  App app(shell, lang, shell.DarkTaskbar(), clock);
  app.demoMenuPending = opts.open_menu;
  // A placeholder view, so the icon has a state and tooltip before the first poll ends.
  app.setView(tray::Build(localapi::Status{}, base::Error::New("starting"), clock.Now(), lang));
  if (base::Error err = app.createWindow()) return err;
  app.showIcon();

  std::optional<localapi::Client> client;
  FetchFunc fetch = deps.fetch;
  // A fetch given in deps wins over the status file, and the file over the local API.
  if (!fetch && !opts.status_file.empty()) {
    fetch = [path = opts.status_file](const base::Context&) { return readStatusFile(path); };
  } else if (!fetch) {
    client.emplace(localapi::NewClient(opts.local_api));
    fetch = [&client](const base::Context& ctx) {
      // Derived from ctx, so the request's context ends with the run as well as on its timeout.
      auto [c, cancel] = base::WithTimeout(ctx, localapi::kClientRequestTimeout);
      base::Result<localapi::Status> r = client->Status(c);
      cancel();
      return r;
    };
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::thread> threads;
  bool status_file = !opts.status_file.empty();
  threads.emplace_back([&, ctx = ctx] {
    app.poll(ctx, fetch, status_file, opts.service, sleep);
    // Closed on the thread that uses it, after the last fetch.
    if (client) client->Close();
  });
  threads.emplace_back(
      [&, ctx = ctx] { watchQuit(shell, ctx, opts.quit_event, [&shell] { shell.Post(kWMClose); }, sleep); });
  if (opts.exit_after > base::Duration()) {
    threads.emplace_back([&, ctx = ctx] {
      // Posts the close only when the full time passed, not when the run ended earlier.
      if (sleep(ctx, opts.exit_after)) shell.Post(kWMClose);
    });
  }
  shell.RunMessageLoop();
  // The cancel must come before the joins, as it is what ends the poll. The joins must come before
  // the return, as the threads hold references to app, fetch, client and other locals.
  cancel();
  for (std::thread& t : threads) t.join();
  return {};
}

}  // namespace cwent::traycmd
