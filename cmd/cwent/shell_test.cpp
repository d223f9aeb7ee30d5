/*
 * Checks which text goes to which stream, which code the program ends with and by which way it
 * ends. Apart from the fatalIf test, each test passes arguments to the fixture's Run and reads the
 * captured result: returned for a command that came back, via_hook for an end through exitHook. A
 * parser that exits by itself shows as a code with via_hook false.
 */
#include "shell.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "cli_test_util.h"
#include "platform/local_api.h"

namespace cwent::cli {
namespace {

using testing::CliTest;

// Sub-command names are matched exactly and only in first place: "Status" is unknown because of
// its capital, and in "bogus status" the second word does not count. The help words are no
// sub-commands either, so they too end with 2 and print to standard output.
TEST_F(CliTest, UsageForNoOrUnknownSubCommand) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"Status"}, {"bogus", "status"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.via_hook);
    EXPECT_EQ(r.err, "");
    // The text, then the line feed of the printing.
    EXPECT_EQ(r.out,
              "Corwent CLI\n"
              "\n"
              "Usage:\n"
              "  cwent join <network-id> --control <url> --token <join-key> [--name <node-name>] [--pause]\n"
              "                 (--pause: wait for Enter before exiting, for a window opened by the tray)\n"
              "                 (a joined device stays with its control: a join at another one is refused)\n"
              "                 (plain http only to a local or private IP address, or with --insecure-http)\n"
              "  cwent join <network-id> --control <url> --token <join-token> --enroll-token <token> "
              "[--name <node-name>]   (v0.7 tokens)\n"
              "  cwent leave <network-id> [--pause]\n"
              "  cwent reauth --enroll-token <token>\n"
              "  cwent status [--local [--json]]   (--local: the running node's local API, no admin rights needed)\n"
              "  cwent peers [network-id]\n"
              "  cwent routes [--json]\n"
              "  cwent path [peer] [--json]\n"
              "  cwent path-history [peer] [--json]\n"
              "  cwent endpoints [--json]\n"
              "  cwent nat-test [--port N] [--json] [--server host:port ...]\n"
              "  cwent version\n"
              "\n");
  }
}

TEST_F(CliTest, VersionSimplyFinishes) {
  auto r = Run({"version"});
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "cwent 1.6.0\n");
}

TEST_F(CliTest, NatTestEndsThroughTheHook) {
  // A bad flag stops the NAT test before any packet is sent.
  auto r = Run({"nat-test", "--no-such-flag"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.via_hook);
  // The message names the flag with one dash although it was given with two.
  EXPECT_NE(r.err.find("flag provided but not defined: -no-such-flag"), std::string::npos) << r.err;
}

// Calls fatalIf directly rather than through Run, so it has to set the error stream and both exit
// functions itself.
TEST_F(CliTest, FatalIfPrintsAndExitsOne) {
  std::ostringstream err;
  console().err = &err;
  // No exit gives -1, so a fatalIf that wrongly returned would fail the check below.
  int code = -1;
  // The throw leaves exitWith at its first call, so neither its second osExit nor its abort is
  // reached.
  osExit = [](int c) { throw testing::ExitCalled{c}; };
  exitHook = [](int c) { osExit(c); };
  // Stands outside the try block: an exit for an empty error would escape and fail the test.
  fatalIf(base::Error());  // nothing
  try {
    fatalIf(base::Error::New("boom"));
  } catch (const testing::ExitCalled& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.str(), "error: boom\n");
}

// Help ends with 0 and an unknown flag with 2, yet both print the command's flag list to standard
// error.
TEST_F(CliTest, SelfExitingFlagParsersBypassTheHook) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"status", "-h"}, 0},       {{"status", "--nope"}, 2}, {{"peers", "--help"}, 0},
      {{"reauth", "-x"}, 2},       {{"endpoints", "-h"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_FALSE(r.via_hook);
    EXPECT_NE(r.err.find("Usage of " + c.args[0] + ":"), std::string::npos) << r.err;
  }
}

// The view sub-commands' flag lists on a help request: every flag with its
// help text and default, as the flag parser lists them.
TEST_F(CliTest, ViewFlagsHaveTheirHelpTexts) {
  // The end shared by the three expected lists; its default is the fixture's own directory, quoted
  // as the flag parser quotes it.
  const std::string state = "  -state-dir string\n    \tlocal state directory (default " + base::Quote(dir_) + ")\n";
  struct Case {
    std::string command, want;
  };
  // Flags are expected in alphabetical order, not grouped by use: for status that is json, local,
  // local-api, then state-dir.
  const Case cases[] = {
      {"status",
       "Usage of status:\n"
       "  -json\n    \twith --local: print the local API's JSON\n"
       "  -local\n    \task the running node's local API instead of the control (needs no admin rights)\n"
       "  -local-api string\n    \twith --local: the node's local API path (default " +
           base::Quote(platform::DefaultLocalAPIPath()) + ")\n" + state},
      {"peers",
       "Usage of peers:\n"
       "  -candidates\n    \talso list each peer's published direct-path candidates (v0.7)\n" +
           state},
      {"routes", "Usage of routes:\n  -json\n    \tprint JSON\n" + state},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Run({c.command, "--help"});
    // routes ends with 2 even for help, because Main passes the code cmdRoutes returns to
    // exitWith, while the other two exit with 0.
    EXPECT_EQ(r.code, c.command == "routes" ? 2 : 0);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace cwent::cli
