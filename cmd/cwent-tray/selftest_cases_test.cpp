/*
 * Tests the made-up cases, the checks and the report encoding as plain functions, with no shell
 * and a fixed time. The first test builds views from the cases and holds them to their states and
 * menu sizes; the later ones feed the checks hand-made observations with one thing wrong at a time
 * and compare the exact texts. The last compares the encoded report byte for byte with a golden
 * file and with a literal, so a change of key order or spacing fails it.
 */
#include "selftest_cases.h"

#include <gtest/gtest.h>

#include <functional>

#include "tray/test_files_for_test.h"

namespace cwent::traycmd {
namespace {

// 2027-01-15T08:00:00Z; the report test below spells out the same instant.
const base::Time kNow = base::Time::FromUnix(1'800'000'000, 0);

TEST(SelfTestCases, EachCaseShowsItsState) {
  const std::vector<SelfTestCase> cases = selfTestStatuses(kNow);
  ASSERT_EQ(cases.size(), 5u);
  const tray::State want[] = {tray::State::kDirect, tray::State::kRelay, tray::State::kConnecting, tray::State::kError,
                              tray::State::kOff};
  // Top-level entries only. The off view is the short one with 4; submenu entries, such as the
  // peers, do not count.
  const size_t items[] = {10, 10, 10, 10, 4};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].want, want[i]);
    // Both languages must give the same state and number of entries, as checkCase compares counts
    // whatever the language.
    for (const tray::Lang lang : {tray::Lang::kEnglish, tray::Lang::kArabic}) {
      const tray::View v =
          tray::BuildWithService(cases[i].doc, cases[i].fetch_error, tray::ServiceState::kUnknown, kNow, lang);
      EXPECT_EQ(v.State, want[i]);
      EXPECT_EQ(v.Items.size(), items[i]);
    }
  }
  // The list's order is relied on from here: 3 is the failing case and 4 is off.
  EXPECT_EQ(cases[3].doc.Reconcile.LastError, "fetch peers: connection refused");
  EXPECT_EQ(cases[4].fetch_error.message(), "self-test: no service");
  EXPECT_EQ(tray::Build(cases[0].doc, {}, kNow, tray::Lang::kEnglish).Items[1].Text, "Connected: 1 direct");
  // The peer's name, route and latency of 81 end up in the first entry of a submenu.
  EXPECT_EQ(tray::Build(cases[1].doc, {}, kNow, tray::Lang::kEnglish).Items[4].Children.at(0).Text,
            "laptop \u00b7 via relay 81 ms");

  // The not-joined document offers the join entry; a failed fetch does not.
  EXPECT_TRUE(hasJoinItem(tray::Build(selfTestNotJoined(), {}, kNow, tray::Lang::kEnglish)));
  // Here the error decides: the device may well have joined, but its status could not be fetched.
  EXPECT_FALSE(hasJoinItem(tray::Build(cases[4].doc, cases[4].fetch_error, kNow, tray::Lang::kEnglish)));
}

TEST(SelfTestCases, CheckCaseErrorsAndNotes) {
  // Case 0 wants direct, so the connecting view made below from case 2 is a sure mismatch.
  const SelfTestCase c = selfTestStatuses(kNow)[0];
  const tray::View direct = tray::Build(c.doc, {}, kNow, tray::Lang::kEnglish);
  const tray::View connecting = tray::Build(selfTestStatuses(kNow)[2].doc, {}, kNow, tray::Lang::kEnglish);
  struct Case {
    const char* name;
    // A reference, so the views above must outlive the table.
    const tray::View& view;
    ShownCase seen;
    std::vector<std::string> errors, notes;
  };
  const Rect r{1, 2, 3, 4};
  // The braces fill ShownCase in order: shown, rectangle, result code, menu entries. "Not shown,
  // short menu" has two faults at once and shows that both errors are added, in the order of the
  // checks.
  const Case cases[] = {
      {"all well", direct, {true, r, 0, 10}, {}, {}},
      {"other state", connecting, {true, r, 0, 10}, {"case 0: state connecting, want direct"}, {}},
      {"rectangle not available",
       direct,
       {true, std::nullopt, 0x80004005, 10},
       {},
       {"direct: Shell_NotifyIconGetRect hr=0x80004005 (icon in the overflow?)"}},
      {"not shown, short menu",
       direct,
       {false, r, 0, 9},
       {"direct: Shell_NotifyIcon failed", "direct: menu has 9 items, want 10"},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh report for each case, because checkCase appends to the lists it is given.
    Report report;
    const StateEntry e = checkCase(0, c, k.view, k.seen, report);
    EXPECT_EQ(report.errors, k.errors);
    EXPECT_EQ(report.notes, k.notes);
    EXPECT_EQ(e.state, tray::String(k.view.State));
    EXPECT_EQ(e.shown, k.seen.shown);
    // Where the query failed, the entry keeps zeros.
    EXPECT_EQ(e.rect, k.seen.rect.value_or(Rect{}));
    EXPECT_EQ(e.menu_items, k.seen.menu_items);
    EXPECT_EQ(e.tooltip, k.view.Tooltip);
  }
}

TEST(SelfTestCases, ClipboardCheck) {
  EXPECT_EQ(clipboardError({}, "10.250.0.99"), std::nullopt);
  EXPECT_EQ(clipboardError(base::Error::New("Access is denied."), ""), "clipboard set: Access is denied.");
  // The text read back lacks the last digit, so a comparison by prefix would not do.
  EXPECT_EQ(clipboardError({}, "10.250.0.9"), "clipboard read \"10.250.0.9\", want \"10.250.0.99\"");
}

TEST(SelfTestCases, JoinDialogCommandsAndCheck) {
  const auto bad = tray::ParseJoin(kSelfTestBadCommand);
  ASSERT_FALSE(bad.ok());
  // This text reaches the dialog's error line, where joinDialogError looks for the flag's name.
  EXPECT_EQ(bad.error().message(), "--state-dir is not part of a join command");
  const auto good = tray::ParseJoin(kSelfTestGoodCommand);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_TRUE(goodCommandParsed(*good));
  tray::JoinArgs other = *good;
  // Only the last character differs, e against f, and the network is unchanged, so the token
  // comparison alone must refuse it.
  other.Token = "cwj_0a1b2c3d4f";
  EXPECT_FALSE(goodCommandParsed(other));
  EXPECT_FALSE(goodCommandParsed(std::nullopt));

  const std::string title = "Join a Corwent network";
  // The entry that passes; the faults below are single changes to copies of it.
  JoinDialogEntry ok;
  ok.shown = true;
  ok.rect = {10, 20, 650, 220};
  ok.title = title;
  ok.bad_command_kept_open = true;
  ok.error_line = "That is not a join command: --state-dir is not part of a join command";
  ok.parsed = ok.closed = ok.edit_left_to_right = true;
  EXPECT_EQ(joinDialogError(ok, title), std::nullopt);

  const std::pair<const char*, std::function<void(JoinDialogEntry&)>> faults[] = {
      {"not shown", [](JoinDialogEntry& e) { e.shown = false; }},
      {"other title", [](JoinDialogEntry& e) { e.title = "Join"; }},
      {"closed by the bad command", [](JoinDialogEntry& e) { e.bad_command_kept_open = false; }},
      {"error line without the flag", [](JoinDialogEntry& e) { e.error_line = "That is not a join command: "; }},
      {"not parsed", [](JoinDialogEntry& e) { e.parsed = false; }},
      {"not closed", [](JoinDialogEntry& e) { e.closed = false; }},
      {"edit mirrored", [](JoinDialogEntry& e) { e.edit_left_to_right = false; }},
  };
  // Each fault starts again from the good entry. If they piled up, the first would make the rest
  // fail and hide a condition that is no longer checked.
  for (const auto& [name, edit] : faults) {
    JoinDialogEntry e = ok;
    edit(e);
    EXPECT_NE(joinDialogError(e, title), std::nullopt) << name;
  }
  JoinDialogEntry e = ok;
  e.closed = false;
  // Pins the whole text, including the rectangle, which the check itself ignores.
  EXPECT_EQ(joinDialogError(e, title),
            "join dialog: {Shown:true Rect:[10 20 650 220] Title:Join a Corwent network BadKept:true Error:That is not "
            "a join command: --state-dir is not part of a join command Parsed:true Closed:false EditLTR:true}");
  EXPECT_EQ(joinDialogCreateError(base::Error::New("The parameter is incorrect.")),
            "join dialog: CreateDialogIndirectParamW: The parameter is incorrect.");
}

TEST(SelfTestReport, MatchesTheGoldenFile) {
  Report r;
  // The 123,400,000 nanoseconds pin how a fraction of a second is written.
  r.started = base::Time::FromUnix(1'800'000'000, 123'400'000);
  r.lang = "ar";
  r.dark_taskbar = true;
  r.icon_size = 20;
  // Arabic text, a line feed and angle brackets pin the escaping of strings; the second entry's
  // empty rectangle is written as zeros.
  r.states = {{"direct", true, {1800, 1040, 1820, 1060}, 10, "Corwent \u00b7 self-test\nمتصل: 1 مباشر"},
              {"off", false, {}, 4, "Corwent\n<none>"}};
  r.clipboard = "10.250.0.99";
  r.removed = true;
  r.errors = {"off: Shell_NotifyIcon failed"};
  r.notes = {"off: Shell_NotifyIconGetRect hr=0x80004005 (icon in the overflow?)"};
  r.join_item_when_not_joined = true;
  JoinDialogEntry j;
  j.shown = true;
  // A negative left edge, as on a monitor left of the main one, must keep its sign.
  j.rect = {-10, 20, 630, 220};
  j.title = "الانضمام إلى شبكة Corwent";
  j.bad_command_kept_open = true;
  j.error_line = "هذا ليس أمر انضمام: --state-dir is not part of a join command";
  j.parsed = j.closed = j.edit_left_to_right = true;
  r.join_dialog = j;
  // Set by hand, since EncodeReport copies pass and does not derive it from the errors.
  r.pass = false;
  const auto got = EncodeReport(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, tray::testing::ReadAll(tray::testing::SourcePath("cmd/cwent-tray/testdata/selftest_report.json")));

  // Empty lists and no dialog entry leave their keys out.
  Report bare;
  bare.started = base::Time::FromUnix(1'800'000'000, 0);
  bare.lang = "en";
  bare.removed = true;
  bare.pass = true;
  // The empty clipboard text and the false values stay in; only errors, notes and join_dialog are
  // gone. The text ends at the brace, without a line feed.
  EXPECT_EQ(*EncodeReport(bare),
            "{\n"
            "  \"started\": \"2027-01-15T08:00:00Z\",\n"
            "  \"lang\": \"en\",\n"
            "  \"dark_taskbar\": false,\n"
            "  \"icon_size\": 0,\n"
            "  \"states\": [],\n"
            "  \"clipboard\": \"\",\n"
            "  \"removed\": true,\n"
            "  \"join_item_when_not_joined\": false,\n"
            "  \"pass\": true\n"
            "}");
}

}  // namespace
}  // namespace cwent::traycmd
