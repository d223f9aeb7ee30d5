#include "shell.h"

#include <gtest/gtest.h>

#include "cli_test_util.h"

namespace cwent::cli {
namespace {

using testing::CliTest;

TEST_F(CliTest, UsageForNoOrUnknownSubCommand) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"Status"}, {"bogus", "status"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.via_hook);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, 21), "Corwent CLI\n\nUsage:\n ");
    // The text's last line, then the line feed of the printing.
    EXPECT_EQ(r.out.substr(r.out.size() - 17), "  cwent version\n\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 19);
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
  EXPECT_NE(r.err.find("flag provided but not defined: -no-such-flag"), std::string::npos) << r.err;
}

TEST_F(CliTest, FatalIfPrintsAndExitsOne) {
  std::ostringstream err;
  console().err = &err;
  int code = -1;
  osExit = [](int c) { throw testing::ExitCalled{c}; };
  exitHook = [](int c) { osExit(c); };
  fatalIf(base::Error());  // nothing
  try {
    fatalIf(base::Error::New("boom"));
  } catch (const testing::ExitCalled& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.str(), "error: boom\n");
}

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

}  // namespace
}  // namespace cwent::cli
