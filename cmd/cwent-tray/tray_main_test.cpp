/*
 * Runs the tray's Main in-process with fake dependencies and checks exit codes, output and what
 * reached the shell. Each case makes a Program, sets its environment or errors, calls Run once and
 * then reads the captured results. No real environment variable, stream or shell is used.
 */
#include "tray_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "platform/local_api.h"
#include "fake_shell_for_test.h"

namespace cwent::traycmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for the process around Main. The lambdas made in Run hold a pointer to this object and
// append to its strings, so use a fresh Program for each run, or output from two runs mixes.
struct Program {
  std::map<std::string, std::string> env;
  std::string out, err;
  testing::FakeShell* shell = nullptr;  // the one made, kept after Main
  base::Error shell_error;
  std::string self_test_path;
  base::Error self_test_error;

  // The setup callback gets the fake shell just after it is made and before Main sees it, which is
  // the moment to plant failures. It isn't called when shell_error is set.
  int Run(std::vector<std::string> args, std::function<void(testing::FakeShell&)> setup = nullptr) {
    MainDeps d;
    // Counting first avoids adding an empty entry to env through operator[].
    d.getenv = [this](const char* name) { return env.count(name) ? env[name] : std::string(); };
    d.out = [this](std::string_view s) { out += s; };
    d.err = [this](std::string_view s) { err += s; };
    d.new_shell = [this, setup]() -> base::Result<std::shared_ptr<TrayShell>> {
      if (shell_error) return shell_error;
      kept = std::make_shared<testing::FakeShell>();
      if (setup) setup(*kept);
      // Stays null when Main ends before asking for a shell, which the flag tests use as proof
      // that nothing was started.
      shell = kept.get();
      return std::shared_ptr<TrayShell>(kept);
    };
    d.self_test = [this](TrayShell&, const std::string& path, const std::string&) {
      self_test_path = path;
      return self_test_error;
    };
    return Main(args, d);
  }

  // Shares ownership with Main, so the raw shell pointer can still be read after Main has dropped
  // its own reference.
  std::shared_ptr<testing::FakeShell> kept;
};

// Covers the endings that come before a shell is made. One and two dashes must act alike, and help
// goes to standard error although its code is 0.
TEST(TrayMain, VersionHelpAndBadFlags) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err_start;  // "" : nothing on standard error
  };
  // The printed number comes from base::kVersion, so the version rows must change along with it.
  const Case cases[] = {
      {{"--version"}, 0, "cwent-tray 1.6.0\n", ""},
      {{"-version"}, 0, "cwent-tray 1.6.0\n", ""},
      {{"-h"}, 0, "", "Usage of cwent-tray:\n"},
      {{"--help"}, 0, "", "Usage of cwent-tray:\n"},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of cwent-tray:\n"},
      {{"-exit-after", "soon"}, 2, "", "invalid value \"soon\" for flag -exit-after: "},
      {{"-open-menu=maybe"}, 2, "", "invalid boolean value \"maybe\" for -open-menu: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program p;
    EXPECT_EQ(p.Run(c.args), c.code);
    EXPECT_EQ(p.out, c.out);
    // An empty prefix needs its own check, because StartsWith("") would accept any output.
    if (c.err_start.empty()) {
      EXPECT_EQ(p.err, "");
    } else {
      EXPECT_THAT(p.err, StartsWith(c.err_start));
    }
    EXPECT_EQ(p.shell, nullptr);  // nothing ran
  }
}

TEST(TrayMain, UsageListsEveryFlagWithItsHelpText) {
  Program p;
  // The variable must show up as the default in the help text, which proves that it is read before
  // the flags are parsed.
  p.env["CWENT_LOCAL_API"] = "/tmp/other.sock";
  EXPECT_EQ(p.Run({"-help"}), 0);
  // The whole list: every flag once, in lexical order, none beside them.
  EXPECT_EQ(p.err,
            "Usage of cwent-tray:\n"
            "  -exit-after duration\n    \tquit after this long (tests)\n"
            "  -local-api string\n    \tthe node's local API (default \"/tmp/other.sock\")\n"
            "  -open-menu\n    \topen the menu once the icon is shown (screenshots)\n"
            "  -quit-event string\n    \tquit when the installer sets this event (default "
            "\"Global\\\\CorwentTrayQuit\")\n"
            "  -self-test string\n    \tshow every state in the notification area, check it, write a JSON report "
            "to this file, and quit\n"
            "  -service string\n    \tthe node's Windows service, asked when the API doesn't answer (default "
            "\"CorwentNode\")\n"
            "  -status-file string\n    \tread the status from this JSON file instead of the node (design checks "
            "and screenshots)\n"
            "  -version\n    \tprint version\n");
  Program q;
  EXPECT_EQ(q.Run({"-h"}), 0);
  // With no variable set, the platform's path is the default. %q quotes it as the usage text does,
  // so backslashes in a Windows path are doubled on both sides.
  EXPECT_THAT(q.err, HasSubstr(base::Sprintf("(default %q)", platform::DefaultLocalAPIPath())));
}

TEST(TrayMain, RunAndItsExitCodes) {
  {
    // A second tray: 0, silently.
    Program p;
    EXPECT_EQ(p.Run({}, [](testing::FakeShell& s) { s.instance_taken = true; }), 0);
    EXPECT_EQ(p.out + p.err, "");
  }
  {
    Program p;
    // The window error is planted in the shell, so this failure travels through run, while the
    // next block fails before run is reached. Both end in 1 with the same prefix.
    EXPECT_EQ(p.Run({}, [](testing::FakeShell& s) { s.create_window_error = base::Error::New("RegisterClassEx: x"); }),
              1);
    EXPECT_EQ(p.err, "cwent-tray: RegisterClassEx: x\n");
  }
  {
    Program p;
    p.shell_error = base::Error::New("no shell here");
    EXPECT_EQ(p.Run({"--quit-event="}), 1);
    EXPECT_EQ(p.err, "cwent-tray: no shell here\n");
  }
  {
    // exit-after ends the tray with 0; the flags reach the run.
    Program p;
    p.env["CWENT_TRAY_LANG"] = "ar";
    // The 1 ms limit is what ends this run. The empty quit event replaces the default name, so the
    // run doesn't depend on the installer's event.
    EXPECT_EQ(p.Run({"--exit-after", "1ms", "--quit-event=", "--status-file", "/nonexistent/status.json",
                     "--service", "Other"}),
              0);
    EXPECT_EQ(p.err, "");
    ASSERT_NE(p.shell, nullptr);
    // The status file is read, the service never asked, the Arabic texts shown.
    EXPECT_TRUE(p.shell->service_queries.empty());
    EXPECT_TRUE(p.shell->notified.size() >= 2);
    // The first notification must carry the tooltip built for the "starting" error in Arabic, so
    // CWENT_TRAY_LANG took effect from the very first icon.
    EXPECT_EQ(testing::TipText(p.shell->notified[0].second),
              tray::Build(localapi::Status{}, base::Error::New("starting"), base::Now(), tray::Lang::kArabic).Tooltip);
  }
}

// Only Main's part is tested: the path reaches the self-test unchanged, and its error becomes code
// 1 with the self-test prefix. The fake writes no report, so the paths need not exist.
TEST(TrayMain, SelfTestExitCodes) {
  {
    Program p;
    EXPECT_EQ(p.Run({"-self-test", "/tmp/report.json"}), 0);
    EXPECT_EQ(p.self_test_path, "/tmp/report.json");
  }
  {
    Program p;
    p.self_test_error = base::Error::New("open /nonexistent/r.json: no such file or directory");
    EXPECT_EQ(p.Run({"--self-test=/nonexistent/r.json"}), 1);
    EXPECT_EQ(p.err, "cwent-tray self-test: open /nonexistent/r.json: no such file or directory\n");
  }
}

}  // namespace
}  // namespace cwent::traycmd
