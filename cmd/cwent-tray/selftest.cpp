/*
 * Drives one tray icon through the made-up cases, then tries the join dialog, the clipboard and
 * the icon's removal, gathering what it finds in a single Report. After a case is shown, lookAt
 * reads the shell's side of it and checkCase turns that into a report entry with errors or notes.
 * A failed check does not stop the run; it only adds to the report, whose pass value is settled
 * last, just before encoding. The dialog part shares one flag with the dialog's close callback and
 * depends on the refused command being sent first.
 */
#include "selftest.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "app.h"
#include "dlg_template.h"
#include "selftest_cases.h"

namespace cwent::traycmd {

namespace {

constexpr uint32_t kExLayoutRTL = 0x00400000;  // WS_EX_LAYOUTRTL

// What one shown case looks like in the notification area and its menu.
ShownCase lookAt(TrayShell& shell, const App& app, const tray::View& view) {
  ShownCase seen;
  seen.shown = app.added();
  const IconRectResult r = shell.IconRect();
  // Zero is S_OK. Otherwise rect stays unset and the code is kept, so a failed query is not taken
  // for a rectangle of zeros.
  if (r.hr == 0) {
    seen.rect = r.rect;
  } else {
    seen.rect_result = r.hr;
  }
  base::Result<Handle> menu = shell.CreateMenu(buildMenu(view.Items).entries);
  if (menu.ok()) {
    seen.menu_items = shell.MenuItemCount(*menu);
    shell.DestroyMenu(*menu);
  } else {
    seen.menu_items = -1;  // what GetMenuItemCount answers for no menu
  }
  return seen;
}

// The join dialog, modeless, fed a refused and then a good command: its
// entry into entry (left empty when it could not be made), and the errors it
// adds. (An optional handed back in a pair is what g++ 12 at -O3 takes for
// uninitialised.)
std::vector<std::string> selfTestJoinDialog(TrayShell& shell, tray::Lang lang, const SelfTestTiming& t,
                                            std::optional<JoinDialogEntry>& entry) {
  // Set by the callback below and read after each command, so it must outlive the dialog's use of
  // it.
  bool closed = false;
  // A modeless dialog is ended by destroying its window, so the callback does that itself.
  JoinDialog d(shell, tray::Texts(lang), [&](Handle dlg, intptr_t) {
    closed = true;
    shell.DestroyDialog(dlg);
  });
  // The pointer refers to a local, so both ways out of this function clear it again; left set, it
  // would dangle.
  setOpenJoinDialog(&d);
  base::Result<Handle> made = shell.DialogModeless(d.Template(lang == tray::Lang::kArabic), &d);
  if (!made.ok()) {
    setOpenJoinDialog(nullptr);
    return {joinDialogCreateError(made.error())};
  }
  const Handle dlg = *made;
  shell.ShowDialog(dlg);
  shell.SetForeground(dlg);
  shell.Pump(t.dialog);

  JoinDialogEntry& e = entry.emplace();
  e.shown = shell.IsVisible(dlg);
  e.rect = shell.WindowRect(dlg);
  e.title = shell.WindowTitle(dlg);
  e.edit_left_to_right = (shell.ItemExStyle(dlg, kIDEdit) & kExLayoutRTL) == 0;

  shell.SetItemText(dlg, kIDEdit, std::string(kSelfTestBadCommand));
  shell.SendCommand(dlg, kIDOK);
  shell.Pump(t.bad_command);
  // Has to be read before the good command is sent, since that one sets closed as well.
  e.bad_command_kept_open = !closed;
  e.error_line = dlgText(shell, dlg, kIDErrorLine);

  shell.SetItemText(dlg, kIDEdit, std::string(kSelfTestGoodCommand));
  shell.SendCommand(dlg, kIDOK);
  // No Pump comes between the command and this read, so it records only a close that happened
  // during SendCommand.
  e.closed = closed;
  e.parsed = goodCommandParsed(d.result);

  // A closed dialog was already destroyed by the callback; only one still open is destroyed here.
  if (!closed) shell.DestroyDialog(dlg);
  setOpenJoinDialog(nullptr);
  std::vector<std::string> errors;
  if (std::optional<std::string> err = joinDialogError(e, d.texts.Title)) errors.push_back(std::move(*err));
  return errors;
}

}  // namespace

base::Error runSelfTest(TrayShell& shell, const std::string& path, const std::string& lang_env,
                        const SelfTestTiming& t) {
  const base::Clock& clock = t.clock != nullptr ? *t.clock : base::SystemClock();
  shell.SetupProcess();
  Report report;
  report.started = clock.Now();
  report.icon_size = shell.IconSize();
  const tray::Lang lang = tray::ParseLang(lang_env, shell.UILang());
  report.lang = std::string(tray::LangCode(lang));
  report.dark_taskbar = shell.DarkTaskbar();

  App app(shell, lang, report.dark_taskbar, clock);
  // Without the window nothing can be shown, so this returns before a report is written.
  if (base::Error err = app.createWindow()) return err;

  const std::vector<SelfTestCase> cases = selfTestStatuses(clock.Now());
  for (size_t i = 0; i < cases.size(); ++i) {
    const SelfTestCase& c = cases[i];
    const tray::View view =
        tray::BuildWithService(c.doc, c.fetch_error, tray::ServiceState::kUnknown, clock.Now(), lang);
    app.setView(view);
    app.showIcon();
    // The shell is read before the Pump, so the entry describes the icon as it was right after
    // showing.
    report.states.push_back(checkCase(static_cast<int>(i), c, view, lookAt(shell, app, view), report));
    shell.Pump(t.state);
  }

  // This view is only built and searched, never shown, so it adds no entry to states.
  report.join_item_when_not_joined = hasJoinItem(tray::Build(selfTestNotJoined(), {}, clock.Now(), lang));
  if (!report.join_item_when_not_joined) report.errors.emplace_back(kNoJoinItem);

  const std::vector<std::string> dialog_errors = selfTestJoinDialog(shell, lang, t, report.join_dialog);
  report.errors.insert(report.errors.end(), dialog_errors.begin(), dialog_errors.end());

  const base::Error set = shell.SetClipboard(std::string(kSelfTestClipboard));
  // After a failed set the clipboard could hold anything, so it is not read and the report's text
  // stays empty.
  if (!set) report.clipboard = shell.ReadClipboard();
  if (std::optional<std::string> err = clipboardError(set, report.clipboard)) report.errors.push_back(std::move(*err));

  // The delete's own result: a failed delete leaves the icon behind.
  report.removed = app.removeIcon();
  app.destroyIcon();
  shell.DestroyWindow();
  // A failed removal adds no error, so it is tested apart: with no errors but removed false, pass
  // is false.
  report.pass = report.errors.empty() && report.removed;

  base::Result<std::string> bytes = EncodeReport(report);
  if (!bytes.ok()) return bytes.error();
  return base::WriteFileAtomic(path, *bytes, 0644);
}

}  // namespace cwent::traycmd
