/*
 * Checks the quoting in two ways: by splitting the built line again with a small model of the
 * Windows rule and comparing with the input, and by comparing with fixed expected lines. The last
 * test covers the argument lists for join and leave, including the refusal of network IDs that are
 * not valid.
 */
#include "cmdline.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace cwent::traycmd {
namespace {

// The Windows rule for the arguments after the program name
// (CommandLineToArgvW): 2n backslashes before a quote give n and the quote
// opens or closes; 2n+1 give n and a literal quote; other backslashes are
// literal; "" inside quotes is a literal quote; blanks and tabs outside
// quotes separate.
std::vector<std::string> SplitWindows(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Reached after blanks are skipped, so trailing blanks add no empty argument.
    if (i >= s.size()) return out;
    std::string arg;
    bool quoted = false;
    // Inside quotes a blank belongs to the argument, so only an unquoted one ends it.
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          // With three backslashes, one is kept and the quote is literal. With two, one is kept
          // and the quote stays unread, so that the next turn takes it as opening or closing.
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        // The quoted state stays on after a doubled quote; both characters are consumed for one
        // literal quote.
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += s[i++];
      }
    }
    // Pushed even when empty, which is how a bare "" survives as an argument.
    out.push_back(std::move(arg));
  }
}

TEST(CommandLine, RoundTripsThroughTheWindowsRule) {
  const std::vector<std::vector<std::string>> cases = {
      {"join", "home", "--control", "https://c.example.com", "--token", "cwj_abc+/=~"},
      {""},
      {"a", "", "b"},
      {"a b", "tab\there"},
      {"a\"b", "\"", "\"quoted\""},
      {"C:\\Program Files\\Corwent\\", "C:\\ProgramData\\Corwent\\node"},
      {"\\\\server\\share\\", "\\", "a b\\", "a\\\\\"b", "x\\\\ y\\\\"},
      {"\u0645\u0631\u062d\u0628\u0627 \u00e9"},
  };
  for (const auto& args : cases) {
    const std::string line = commandLine(args);
    EXPECT_EQ(SplitWindows(line), args) << line;
  }
}

TEST(CommandLine, QuotesOnlyWhereNeeded) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"leave", "home", "--pause"}, "leave home --pause"},
      {{"--state-dir", "C:\\ProgramData\\Corwent\\node"}, "--state-dir C:\\ProgramData\\Corwent\\node"},
      {{"--state-dir", "C:\\Program Data\\Corwent\\"}, "--state-dir \"C:\\Program Data\\Corwent\\\\\""},
      {{""}, "\"\""},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"a \"b\""}, "\"a \\\"b\\\"\""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(commandLine(args), want);
}

TEST(CommandLine, JoinAndLeaveArguments) {
  // The empty fourth field leaves no --enroll-token in the result, and below the empty last field
  // leaves no --name.
  const tray::JoinArgs a{"home", "https://c.example.com", "cwj_abcdefgh12", "", "pc1"};
  EXPECT_EQ(runJoinArgs(a, "C:\\ProgramData\\Corwent\\node"),
            (std::vector<std::string>{"join", "home", "--control", "https://c.example.com", "--token", "cwj_abcdefgh12",
                                      "--name", "pc1", "--wait", "15m", "--pause", "--state-dir",
                                      "C:\\ProgramData\\Corwent\\node"}));
  EXPECT_EQ(commandLine(runJoinArgs({"n", "https://c", "cwj_12345678", "cwj_87654321", ""}, "D:\\My Data")),
            "join n --control https://c --token cwj_12345678 --enroll-token cwj_87654321 --wait 15m --pause "
            "--state-dir \"D:\\My Data\"");

  const auto ok = leaveArgs("6bbc7ea77b59909d");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"leave", "6bbc7ea77b59909d", "--pause"}));
  // Includes an ID that looks like an option and one with a quote, neither of which may reach the
  // command line.
  for (const char* bad : {"", "a b", "--pause", "x\"y", "../etc"}) {
    const auto r = leaveArgs(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), base::Sprintf("network ID %q not accepted", bad));
  }
}

}  // namespace
}  // namespace cwent::traycmd
