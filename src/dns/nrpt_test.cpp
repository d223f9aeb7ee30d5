/*
 * Checks the script text exactly and the order of side effects without starting PowerShell. The
 * script builders are called directly and compared byte for byte, while NRPT and runPowerShell get
 * lambdas that record what they were asked to do and return a chosen result. An error object that
 * converts to false means success, so EXPECT_FALSE on a call asserts that it worked.
 */
#include "dns/nrpt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace cwent::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the parse result unchecked, so it is only for well-formed literals.
base::IPv4Addr A(const char* s) { return *base::IPv4Addr::Parse(s); }

// One column serves both outcomes: want is the quoted text for accepted input and the error
// message for refused input. In the messages %q turns the tab into \t but leaves the UTF-8 letter
// as it is.
TEST(NrptTest, PsQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"cwent0", "'cwent0'"},
      {"Corwent cwent 1", "'Corwent cwent 1'"},
      {".home.cwent.internal", "'.home.cwent.internal'"},
      {"a_b~c-d", "'a_b~c-d'"},
      {"it's", "refusing \"it's\" in a PowerShell command"},
      {"a;b", "refusing \"a;b\" in a PowerShell command"},
      {"$env:x", "refusing \"$env:x\" in a PowerShell command"},
      {"a`b", "refusing \"a`b\" in a PowerShell command"},
      {"tab\there", "refusing \"tab\\there\" in a PowerShell command"},
      {"caf\xc3\xa9", "refusing \"caf\xc3\xa9\" in a PowerShell command"},
      {"", "refusing \"\" in a PowerShell command"},
  };
  for (const auto& c : cases) {
    auto got = psQuote(c.in);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST(NrptTest, ScriptsByteForByte) {
  // The domain and the reverse zone share one -Namespace list, domains first, but only the domain
  // may become the suffix.
  auto apply = nrptApplyScript("cwent0", A("100.64.0.1"), {"home.cwent.internal"}, {"100.in-addr.arpa"});
  ASSERT_TRUE(apply.ok()) << apply.error().message();
  EXPECT_EQ(*apply,
            "$ErrorActionPreference = 'Stop'\n"
            "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Corwent cwent0' } | Remove-DnsClientNrptRule "
            "-Force\n"
            "Add-DnsClientNrptRule -Namespace '.home.cwent.internal','.100.in-addr.arpa' -NameServers '100.64.0.1' "
            "-Comment 'Corwent cwent0' | Out-Null\n"
            "Set-DnsClient -InterfaceAlias 'cwent0' -ConnectionSpecificSuffix 'home.cwent.internal' "
            "-RegisterThisConnectionsAddress $false\n"
            "Clear-DnsClientCache\n");

  // Without a domain there is no suffix line.
  auto reverse_only = nrptApplyScript("cwent 1", A("10.1.0.1"), {}, {"0.1.10.in-addr.arpa"});
  // The adapter name here holds a blank, which psQuote allows, and it stays inside the quotes of
  // the comment.
  ASSERT_TRUE(reverse_only.ok());
  EXPECT_EQ(*reverse_only,
            "$ErrorActionPreference = 'Stop'\n"
            "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Corwent cwent 1' } | Remove-DnsClientNrptRule "
            "-Force\n"
            "Add-DnsClientNrptRule -Namespace '.0.1.10.in-addr.arpa' -NameServers '10.1.0.1' "
            "-Comment 'Corwent cwent 1' | Out-Null\n"
            "Clear-DnsClientCache\n");

  // The comment matches the one in the apply script above letter for letter; a difference would
  // leave the rule behind.
  auto revert = nrptRevertScript("cwent0");
  ASSERT_TRUE(revert.ok());
  EXPECT_EQ(*revert,
            "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Corwent cwent0' } | Remove-DnsClientNrptRule "
            "-Force\nClear-DnsClientCache\n");
  // The pattern ends in a star and is compared with -like, so it covers both adapters used above.
  EXPECT_EQ(nrptResetScript(),
            "Get-DnsClientNrptRule | Where-Object { $_.Comment -like 'Corwent *' } | Remove-DnsClientNrptRule "
            "-Force\n");
}

// The adapter is quoted before the lists are looked at, so its refusal comes first. The last row
// shows that route-only names are checked like domains, with the added dot in the message and the
// backslash doubled by %q.
TEST(NrptTest, ScriptRefusals) {
  struct Case {
    std::string adapter;
    std::vector<std::string> domains, route_only;
    std::string want;
  } cases[] = {
      {"cwent0", {}, {}, "no namespaces for cwent0"},
      {"it's", {"a.cwent.internal"}, {}, "refusing \"it's\" in a PowerShell command"},
      {"cwent0", {"a.cwent.internal"}, {"x'; Remove-Item C:\\"},
       "refusing \".x'; Remove-Item C:\\\\\" in a PowerShell command"},
  };
  for (const auto& c : cases) {
    auto got = nrptApplyScript(c.adapter, A("100.64.0.1"), c.domains, c.route_only);
    ASSERT_FALSE(got.ok()) << c.adapter;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Revert quotes only the whole comment, so the message names "Corwent" and the adapter; apply
  // quotes the bare adapter first and names just that.
  EXPECT_EQ(nrptRevertScript("a\"b").error().message(), "refusing \"Corwent a\\\"b\" in a PowerShell command");
}

// All three hooks append to one list, so the test can check their order across routes and scripts.
TEST(NrptTest, ApplyRoutesFirstAndRevertTakesTheRouteOut) {
  std::vector<std::string> calls;
  // Captured by reference, so setting it later makes the route hook of the same object fail.
  base::Error route_err;
  auto nrpt = NewNRPT(
      [&](const std::string& a, const std::string& p) {
        calls.push_back("route " + a + " " + p);
        return route_err;
      },
      [&](const std::string& a, const std::string& p) {
        calls.push_back("unroute " + a + " " + p);
        // Revert still has to succeed below although this hook reports an error.
        return base::Error::New("ignored");
      },
      [&](const std::string& script) {
        // The first line is enough to tell the scripts apart: apply starts with the error
        // preference, revert and reset with their own filters.
        calls.push_back("ps " + script.substr(0, script.find('\n')));
        return base::Error();
      });
  EXPECT_EQ(nrpt->Note(), "via NRPT");
  ASSERT_FALSE(nrpt->Apply("cwent0", A("100.64.0.1"), {"home.cwent.internal"}, {}));
  // A new resolver on the surviving adapter: the old route does not stay behind.
  ASSERT_FALSE(nrpt->Apply("cwent0", A("100.65.0.1"), {"home.cwent.internal"}, {}));
  EXPECT_FALSE(nrpt->Revert("cwent0"));
  EXPECT_FALSE(nrpt->Reset());
  // The resolver is routed as a single host, a /32. On the second Apply the new route goes in
  // before the old one is taken out, and both happen before the script runs. Revert then removes
  // only the second route, and Reset adds no route call.
  EXPECT_THAT(calls, ElementsAre("route cwent0 100.64.0.1/32", "ps $ErrorActionPreference = 'Stop'",
                                 "route cwent0 100.65.0.1/32", "unroute cwent0 100.64.0.1/32",
                                 "ps $ErrorActionPreference = 'Stop'", "unroute cwent0 100.65.0.1/32",
                                 "ps Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Corwent cwent0' } | "
                                 "Remove-DnsClientNrptRule -Force",
                                 "ps Get-DnsClientNrptRule | Where-Object { $_.Comment -like 'Corwent *' } | "
                                 "Remove-DnsClientNrptRule -Force"));

  calls.clear();
  route_err = base::Error::New("no such adapter");
  base::Error err = nrpt->Apply("cwent1", A("100.66.0.1"), {"home.cwent.internal"}, {});
  EXPECT_EQ(err.message(), "route 100.66.0.1 via cwent1: no such adapter");
  // The message gains the route and adapter, yet the hook's own error can still be found inside.
  EXPECT_TRUE(err.Is(route_err));
  EXPECT_THAT(calls, ElementsAre("route cwent1 100.66.0.1/32")) << "no script after a failed route";
  calls.clear();
  (void)nrpt->Revert("cwent1");
  EXPECT_THAT(calls, ::testing::Each(::testing::StartsWith("ps "))) << "no route was put in to take out";
}

// The runner returns whatever answer holds at that moment, so each step below only changes answer
// and calls again.
TEST(NrptTest, RunPowerShell) {
  base::ProcessOptions seen;
  base::Result<base::ProcessResult> answer = base::ProcessResult{"", "", 0, 0, false};
  auto run = [&](const base::ProcessOptions& po) {
    seen = po;
    return answer;
  };
  EXPECT_FALSE(runPowerShell("C:\\Windows\\system32", "Clear-DnsClientCache\n", run));
  EXPECT_THAT(seen.argv, ElementsAre("C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile",
                                     "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"));
  EXPECT_EQ(seen.stdin_data, "Clear-DnsClientCache\n");
  EXPECT_TRUE(seen.combine_output);
  EXPECT_EQ(seen.timeout, kPowerShellLimit);

  // A run that ended with a non-zero status: the line breaks and blanks around the output are
  // trimmed before it joins the message.
  answer = base::ProcessResult{"\r\n  Access is denied.\r\n", "", 1, 0, false};
  EXPECT_EQ(runPowerShell("C:\\W", "x", run).message(), "powershell: exit status 1: Access is denied.");
  // Here the run itself failed and its error carries no output, so the message ends with the colon
  // and a blank.
  answer = base::Error::New("exec: not found");
  EXPECT_EQ(runPowerShell("C:\\W", "x", run).message(), "powershell: exec: not found: ");
#ifndef _WIN32
  EXPECT_EQ(powershell("Clear-DnsClientCache\n").message(), "powershell is Windows-only");
#endif
}

#ifdef _WIN32
// The program comes from the running system's directory, whatever the search
// path holds.
TEST(NrptTest, PowerShellOfTheSystemDirectory) {
  auto dir = base::SystemDirectory();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  ASSERT_GT(dir->size(), 3u);
  EXPECT_EQ(dir->substr(1, 2), ":\\") << *dir;
  // The last nine characters are the backslash and "system32"; lower-casing makes the check
  // independent of how Windows spells the directory.
  EXPECT_EQ(base::ToLowerASCII(dir->substr(dir->size() - 9)), "\\system32") << *dir;
  std::string program;
  // The lambda only notes the program path and reports exit status 0, so the reset script is never
  // carried out on the test machine.
  ASSERT_FALSE(runPowerShell(*dir, nrptResetScript(), [&](const base::ProcessOptions& po) {
    program = po.argv.at(0);
    return base::Result<base::ProcessResult>(base::ProcessResult{"", "", 0, 0, false});
  }));
  EXPECT_EQ(program, *dir + "\\WindowsPowerShell\\v1.0\\powershell.exe");
}
#endif

}  // namespace
}  // namespace cwent::dns
