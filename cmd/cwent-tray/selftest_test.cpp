/*
 * Runs the whole self-test against a fake shell and checks the JSON report it leaves in a
 * temporary directory. SelfTestShell adds switchable faults to the shared fake, and the fixture's
 * Run calls runSelfTest and parses the file again. The first test also goes through the fake's
 * recorded calls, for the waits, the clean-up order and the things the self-test must not do. The
 * others set one fault at a time and expect it to show up in the report, or as the returned error
 * when no report could be written.
 */
#include "selftest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing_for_test.h"
#include "app.h"
#include "fake_shell_for_test.h"
#include "tray/test_files_for_test.h"

namespace cwent::traycmd {
namespace {

using nlohmann::json;

// The fake with the few answers the self-test looks at and a fault of
// choice.
class SelfTestShell : public testing::FakeShell {
 public:
  std::string title;  // the dialog window's title
  bool delete_fails = false;
  bool notify_fails = false;
  // Unset means the fake makes the dialog as usual.
  base::Error dialog_error;
  uint32_t edit_ex_style = 0;

  bool NotifyIcon(NotifyOp op, const NotifyIconData& data) override {
    // A false is put in notify_results first and the call is then passed on, so a failing call
    // still goes through the fake.
    if (op == NotifyOp::kDelete && delete_fails) notify_results.push_back(false);
    // Deletes are left out so that this fault does not also fail the removal: its case below
    // expects removed to be true.
    if (op != NotifyOp::kDelete && notify_fails) notify_results.push_back(false);
    return FakeShell::NotifyIcon(op, data);
  }
  base::Result<Handle> DialogModeless(const std::vector<uint32_t>& tmpl, DialogHandler* h) override {
    if (dialog_error) return dialog_error;
    return FakeShell::DialogModeless(tmpl, h);
  }
  std::string WindowTitle(Handle) override { return title; }
  // 101 is the dialog's edit; other items report no extended style.
  uint32_t ItemExStyle(Handle, int id) override { return id == 101 ? edit_ex_style : 0; }
};

class SelfTestTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A new shell drops the faults and recorded calls of the run before. The title is given here
  // because the fake's answer does not follow the dialog's language.
  void Reset() {
    shell_ = std::make_unique<SelfTestShell>();
    shell_->title = tray::Texts(tray::Lang::kEnglish).Title;
  }

  // Runs the self-test and reads its report back.
  json Run(const std::string& lang_env = "") {
    const std::string path = (dir_ / "report.json").string();
    // Only the clock is given, so the waits keep their defaults, and the first test expects
    // exactly those. Failed checks are no error here, so Run also serves reports that do not pass.
    base::Error err = runSelfTest(*shell_, path, lang_env, {&clock_});
    EXPECT_FALSE(err) << err.message();
    raw_ = tray::testing::ReadAll(path);
    return json::parse(raw_);
  }

  base::testing::TempDir tmp_{"cwent-selftest"};
  // Initialised from tmp_, so it has to stay declared after it.
  std::filesystem::path dir_{tmp_.path};
  base::FakeClock clock_{base::Time::FromUnix(1765000000, 0)};
  std::unique_ptr<SelfTestShell> shell_;
  // The report's bytes, kept for failure messages and for checks that parsing would lose, such as
  // the final line feed.
  std::string raw_;
};

TEST_F(SelfTestTest, EveryCheckPassesOnAWorkingShell) {
  json r = Run();
  EXPECT_TRUE(r["pass"]) << raw_;
  EXPECT_EQ(r["lang"], "en");
  EXPECT_EQ(r["icon_size"], 16);
  EXPECT_FALSE(r.contains("errors"));
  EXPECT_FALSE(r.contains("notes"));
  std::vector<std::string> states;
  std::vector<int> items;
  for (const json& s : r["states"]) {
    states.push_back(s["state"]);
    items.push_back(s["menu_items"]);
    EXPECT_TRUE(s["shown"]);
    EXPECT_EQ(s["rect"], json({100, 700, 116, 716}));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"direct", "relay", "connecting", "error", "off"}));
  EXPECT_EQ(items, (std::vector<int>{10, 10, 10, 10, 4}));
  EXPECT_EQ(r["clipboard"], "10.250.0.99");
  EXPECT_TRUE(r["removed"]);
  EXPECT_TRUE(r["join_item_when_not_joined"]);
  const json& d = r["join_dialog"];
  EXPECT_TRUE(d["shown"]);
  EXPECT_EQ(d["title"], "Join a Corwent network");
  EXPECT_TRUE(d["bad_command_kept_open"]);
  EXPECT_NE(d["error_line"].get<std::string>().find("--state-dir"), std::string::npos) << d["error_line"];
  EXPECT_TRUE(d["parsed"]);
  EXPECT_TRUE(d["closed"]);
  EXPECT_TRUE(d["edit_left_to_right"]);
  EXPECT_FALSE(raw_.ends_with("\n"));
  // The fake clock's 1765000000 seconds as UTC.
  EXPECT_EQ(r["started"], "2025-12-06T05:46:40Z");

  // No lock, no poll, no quit watch; the window and icon are gone at the
  // end, and each state and the dialog stayed on the screen.
  std::vector<std::string> pumps;
  for (const std::string& c : shell_->calls) {
    // rfind at position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(c.rfind("AcquireInstance", 0), std::string::npos) << c;
    if (c.rfind("Pump", 0) == 0) pumps.push_back(c);
  }
  // The self-test passes an unknown service state to the view and must not ask the shell for one.
  EXPECT_TRUE(shell_->service_queries.empty());
  // Five waits for the cases, then 2s for the open dialog and 1.5s after the refused command. The
  // good command has no wait.
  EXPECT_EQ(pumps, (std::vector<std::string>{"Pump 1.5s", "Pump 1.5s", "Pump 1.5s", "Pump 1.5s", "Pump 1.5s",
                                             "Pump 2s", "Pump 1.5s"}));
  const auto deleted = std::find_if(shell_->calls.begin(), shell_->calls.end(),
                                    [](const std::string& c) { return c.rfind("NotifyIcon delete", 0) == 0; });
  // The search begins at the first delete, so a window destroyed only before it does not count.
  // With no delete at all the range is empty and this fails too.
  EXPECT_NE(std::find(deleted, shell_->calls.end(), "DestroyWindow"), shell_->calls.end())
      << "no window destroyed after the icon's delete";
  EXPECT_TRUE(shell_->live_icons.empty());
  // The delete must be the last notification; a later one could bring the icon back.
  EXPECT_EQ(shell_->notified.back().first, NotifyOp::kDelete);
  EXPECT_EQ(shell_->open_dialog, 0u);
  // The pointer to the dialog must be cleared, as the dialog itself was a local of the self-test.
  EXPECT_EQ(openJoinDialog(), nullptr);
}

TEST_F(SelfTestTest, ArabicDialogWithALeftToRightEdit) {
  shell_->title = tray::Texts(tray::Lang::kArabic).Title;
  json r = Run("ar");
  EXPECT_EQ(r["lang"], "ar");
  EXPECT_TRUE(r["pass"]) << raw_;
  EXPECT_EQ(r["join_dialog"]["title"], tray::Texts(tray::Lang::kArabic).Title);

  // The same with an edit laid out right to left fails the dialog check.
  shell_->edit_ex_style = 0x00400000;
  // The same shell runs again and the report of the first run is replaced.
  r = Run("ar");
  EXPECT_FALSE(r["pass"]);
  EXPECT_FALSE(r["join_dialog"]["edit_left_to_right"]);
  ASSERT_EQ(r["errors"].size(), 1u) << raw_;
  // The dialog was shown, so the mirrored edit is the only thing that failed it.
  EXPECT_EQ(r["errors"][0].get<std::string>().rfind("join dialog: {Shown:true ", 0), 0u) << r["errors"][0];
}

// Each fault of the shell shows in the report as the one error or note it
// causes.
TEST_F(SelfTestTest, FaultsBecomeErrorsOrNotes) {
  struct Case {
    const char* name;
    std::function<void(SelfTestShell&)> fault;
    // Kept apart from removed and errors: a failed delete makes pass false while adding no error.
    bool pass;
    bool removed;
    std::vector<std::string> errors;
    std::vector<std::string> notes;
  };
  // A fault in the icon calls repeats for the five cases and gives five texts, while the clipboard
  // and dialog faults give one. The rectangle fault only adds notes, so its run still passes.
  const std::vector<Case> cases = {
      {"icon rectangle not available (wine, the overflow)",
       [](SelfTestShell& s) { s.icon_rect = {0x80004001, {}}; },
       true,
       true,
       {},
       {"direct: Shell_NotifyIconGetRect hr=0x80004001 (icon in the overflow?)",
        "relay: Shell_NotifyIconGetRect hr=0x80004001 (icon in the overflow?)",
        "connecting: Shell_NotifyIconGetRect hr=0x80004001 (icon in the overflow?)",
        "error: Shell_NotifyIconGetRect hr=0x80004001 (icon in the overflow?)",
        "off: Shell_NotifyIconGetRect hr=0x80004001 (icon in the overflow?)"}},
      {"the delete fails: the icon stays behind", [](SelfTestShell& s) { s.delete_fails = true; }, false, false, {},
       {}},
      {"the icon is never shown",
       [](SelfTestShell& s) { s.notify_fails = true; },
       false,
       true,
       {"direct: Shell_NotifyIcon failed", "relay: Shell_NotifyIcon failed", "connecting: Shell_NotifyIcon failed",
        "error: Shell_NotifyIcon failed", "off: Shell_NotifyIcon failed"},
       {}},
      {"clipboard",
       [](SelfTestShell& s) { s.clipboard_error = base::Error::New("OpenClipboard: access is denied"); },
       false,
       true,
       {"clipboard set: OpenClipboard: access is denied"},
       {}},
      {"dialog not made",
       [](SelfTestShell& s) { s.dialog_error = base::Error::New("invalid window handle"); },
       false,
       true,
       {"join dialog: CreateDialogIndirectParamW: invalid window handle"},
       {}},
      {"dialog title", [](SelfTestShell& s) { s.title = "Corwent"; }, false, true,
       {"join dialog: {Shown:true Rect:[10 20 330 160] Title:Corwent BadKept:true Error:That is not a join command: "
        "--state-dir is not part of a join command Parsed:true Closed:true EditLTR:true}"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the faults of earlier cases would add up.
    Reset();
    c.fault(*shell_);
    json r = Run();
    EXPECT_EQ(r["pass"], c.pass) << raw_;
    EXPECT_EQ(r["removed"], c.removed);
    // The report leaves out empty lists, so a key that is not there reads as an empty one.
    EXPECT_EQ(r.value("errors", std::vector<std::string>{}), c.errors);
    EXPECT_EQ(r.value("notes", std::vector<std::string>{}), c.notes);
  }
}

TEST_F(SelfTestTest, NoWindowOrNoReportFileIsAnError) {
  shell_->create_window_error = base::Error::New("CreateWindowEx: out of memory");
  const std::string path = (dir_ / "report.json").string();
  base::Error err = runSelfTest(*shell_, path, "", {&clock_});
  EXPECT_EQ(err.message(), "CreateWindowEx: out of memory");
  // The run ends before anything is written, so not even a partial report appears.
  EXPECT_FALSE(std::filesystem::exists(path));

  Reset();
  // The directory does not exist, so the write fails. An Error is true when it holds a failure.
  EXPECT_TRUE(runSelfTest(*shell_, (dir_ / "missing" / "report.json").string(), "", {&clock_}));

  // An old report is replaced.
  ASSERT_TRUE(tray::testing::WriteAll(path, "old"));
  EXPECT_FALSE(runSelfTest(*shell_, path, "", {&clock_}));
  // The file must begin with the new report, so the old text was replaced and not appended to.
  EXPECT_EQ(tray::testing::ReadAll(path).rfind("{\n  \"started\": ", 0), 0u);
}

}  // namespace
}  // namespace cwent::traycmd
