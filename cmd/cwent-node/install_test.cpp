/*
 * Tests the node's installer actions and its firewall task by exit code, printed text and the
 * netsh lines they issue. The actions take their system calls from an InstallOps table, so a test
 * starts with fakes from FakeOps and replaces or leaves out single entries to bring about a
 * failure. FakeNetsh records each line it is given and fails those that begin with fail_prefix;
 * FakeTrays plays the running tray processes. Order matters in most expectations: a rule is
 * deleted before it is added again, and trays are signalled before they are killed.
 */
#include "install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "nodecmd_for_test.h"
#include "platform/system.h"

namespace cwent::nodecmd {
namespace {

namespace fs = std::filesystem;
using namespace nodecmd_testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A rule's name is the key by which a later delete finds it, so setup, teardown and the echo task
// depend on these exact forms. Only the program path is put in quotes, because it can contain
// spaces.
TEST(RuleLinesTest, ExactTexts) {
  EXPECT_EQ(udpRuleName("cwent0", 51821), "Corwent-cwent0-UDP-51821-in");
  EXPECT_EQ(echoRuleName("wg1"), "Corwent-wg1-ICMPv4-echo-in");
  EXPECT_EQ(deleteRuleLine("Corwent-wg1-ICMPv4-echo-in"),
            "advfirewall firewall delete rule name=Corwent-wg1-ICMPv4-echo-in");
  EXPECT_EQ(udpRuleLine("Corwent-cwent0-UDP-51821-in", "C:\\Program Files\\Corwent\\cwent-node.exe", 51821),
            "advfirewall firewall add rule name=Corwent-cwent0-UDP-51821-in dir=in action=allow "
            "program=\"C:\\Program Files\\Corwent\\cwent-node.exe\" protocol=UDP localport=51821 profile=any");
  EXPECT_EQ(echoRuleLine("Corwent-cwent0-ICMPv4-echo-in", {"10.1.0.5", "10.2.0.7"}),
            "advfirewall firewall add rule name=Corwent-cwent0-ICMPv4-echo-in dir=in action=allow "
            "protocol=icmpv4:8,any localip=10.1.0.5,10.2.0.7 profile=any");
}

// Each case gets its own directory, fakes and output. Exit code 0 means done, 1 that a step
// failed, and 2 that the action could not begin: a bad option value or no netsh runner.
TEST(WindowsSetupTest, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> extra_args;
    // Runs after FakeOps has filled the table and before windowsSetup; null keeps the fakes as
    // they are.
    std::function<void(InstallOps&, FakeNetsh&)> change;
    int code;
    std::string output;  // with "%s" for the state directory
    // 2 is the delete followed by the add, counting runs that failed; 0 means setup ended before
    // it touched the firewall.
    size_t netsh_runs;
  };
  const Case cases[] = {
      {"defaults", {}, nullptr, 0,
       "windows-setup: %s locked, rule Corwent-cwent0-UDP-51821-in, CorwentNode restarts on failure\n", 2},
      {"port and interface", {"--listen-port", "51999", "-interface=wg1"}, nullptr, 0,
       "windows-setup: %s locked, rule Corwent-wg1-UDP-51999-in, CorwentNode restarts on failure\n", 2},
      {"recovery fails after the rule",
       {"--service", "Other"},
       [](InstallOps& ops, FakeNetsh&) {
         // Fails only for the name Other, so the case also shows that --service reaches this
         // function; under the default name setup would succeed and the case would fail.
         ops.serviceRecovery = [](const std::string& service) {
           return service == "Other" ? base::Error::New("open service: no such service") : base::Error();
         };
       },
       1, "windows-setup: recovery actions for Other: open service: no such service\n", 2},
      {"rule fails",
       {},
       [](InstallOps&, FakeNetsh& n) { n.fail_prefix = "advfirewall firewall add"; },
       1, "windows-setup: firewall rule Corwent-cwent0-UDP-51821-in: netsh failed\n", 2},
      {"delete failure is ignored",
       {},
       [](InstallOps&, FakeNetsh& n) { n.fail_prefix = "advfirewall firewall delete"; },
       0, "windows-setup: %s locked, rule Corwent-cwent0-UDP-51821-in, CorwentNode restarts on failure\n", 2},
      {"no program path",
       {},
       [](InstallOps& ops, FakeNetsh&) {
         // The add line needs the program path, so setup asks for it first and leaves an existing
         // rule alone when there is none.
         ops.selfPath = [] { return base::Result<std::string>(base::Error::New("no path")); };
       },
       1, "windows-setup: no path\n", 0},
      {"program path with a quote",
       {},
       [](InstallOps& ops, FakeNetsh&) {
         // The path is C:\a" x="y. Inside program="..." its first quote would end the value early
         // and netsh would read the rest as further arguments, so setup refuses it before any run.
         ops.selfPath = [] { return base::Result<std::string>(std::string("C:\\a\" x=\"y")); };
       },
       1, "windows-setup: program path \"C:\\\\a\\\" x=\\\"y\" cannot be quoted\n", 0},
      {"not Windows", {}, [](InstallOps& ops, FakeNetsh&) { ops.netsh = nullptr; }, 2,
       "windows-setup: Windows only\n", 0},
      {"bad interface", {"--interface", "a b"}, nullptr, 2, "windows-setup: invalid --interface \"a b\"\n", 0},
      {"bad port", {"--listen-port", "70000"}, nullptr, 2, "windows-setup: invalid --listen-port 70000\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string state = tmp / "node";
    FakeNetsh netsh;
    InstallOps ops = FakeOps(netsh);
    if (c.change) c.change(ops, netsh);
    std::vector<std::string> args = {"--state-dir", state};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    std::ostringstream out;
    EXPECT_EQ(windowsSetup(args, out, ops), c.code);
    std::string want = c.output;
    // Only the success texts hold the marker; its two characters give way to this case's own
    // directory. Failure texts are compared as they stand.
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, state);
    EXPECT_EQ(out.str(), want);
    // An assertion, not an expectation, because the lines are indexed below; a wrong count ends
    // the whole test, with the cases that follow.
    ASSERT_EQ(netsh.lines.size(), c.netsh_runs);
    if (c.netsh_runs == 2) {
      EXPECT_THAT(netsh.lines[0], StartsWith("advfirewall firewall delete rule name=Corwent-"));
      EXPECT_THAT(netsh.lines[1], StartsWith("advfirewall firewall add rule name=Corwent-"));
    }
  }
}

// An unknown flag and a request for help both give 2. The two calls share one FakeNetsh, so the
// single check at the end shows that neither of them ran a command.
TEST(WindowsSetupTest, FlagErrors) {
  FakeNetsh netsh;
  std::ostringstream out;
  EXPECT_EQ(windowsSetup({"--bogus"}, out, FakeOps(netsh)), 2);
  EXPECT_THAT(out.str(), HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(out.str(), HasSubstr("Usage of windows-setup:"));
  EXPECT_THAT(out.str(), HasSubstr("WireGuard UDP listen port"));

  std::ostringstream help;
  EXPECT_EQ(windowsSetup({"-h"}, help, FakeOps(netsh)), 2);
  EXPECT_THAT(netsh.lines, IsEmpty());
}

// The platform's own recovery setter, for a service that is not installed:
// the rule is replaced first and stays.
TEST(WindowsSetupTest, RecoveryForAServiceThatDoesNotExist) {
  TempDir tmp;
  FakeNetsh netsh;
  InstallOps ops = FakeOps(netsh);
  // Only this entry is the real one; netsh stays a fake, so the firewall of the machine running
  // the test is not changed.
  ops.serviceRecovery = InstallOps::Default().serviceRecovery;
  std::ostringstream out;
  EXPECT_EQ(windowsSetup({"--state-dir", tmp / "node", "--service", "CwentNoSuchService"}, out, ops), 1);
#ifdef _WIN32
  // The text after this prefix comes from the system, so only the beginning is compared.
  EXPECT_THAT(out.str(), StartsWith("windows-setup: recovery actions for CwentNoSuchService: open service: "));
#else
  EXPECT_EQ(out.str(), "windows-setup: recovery actions for CwentNoSuchService: service recovery is Windows-only\n");
#endif
  // ElementsAre fixes the count as well: undoing the rule after the failed recovery step would
  // show up as a third line.
  EXPECT_THAT(netsh.lines, ElementsAre("advfirewall firewall delete rule name=Corwent-cwent0-UDP-51821-in",
                                       "advfirewall firewall add rule name=Corwent-cwent0-UDP-51821-in dir=in "
                                       "action=allow program=\"C:\\Program Files\\Corwent\\cwent-node.exe\" "
                                       "protocol=UDP localport=51821 profile=any"));
}

TEST(WindowsTeardownTest, RemovesBothRulesAndNeverFails) {
  FakeNetsh netsh;
  // This prefix matches both delete lines, so each of them fails. Teardown still tries the second
  // after the first, reports success and returns 0.
  netsh.fail_prefix = "advfirewall";
  std::ostringstream out;
  EXPECT_EQ(windowsTeardown({"--interface", "wg1", "--listen-port", "51999"}, out, FakeOps(netsh)), 0);
  EXPECT_EQ(out.str(), "windows-teardown: firewall rules removed\n");
  EXPECT_THAT(netsh.lines, ElementsAre("advfirewall firewall delete rule name=Corwent-wg1-UDP-51999-in",
                                       "advfirewall firewall delete rule name=Corwent-wg1-ICMPv4-echo-in"));

  // A flag error also gives 0, but nothing is removed, since the interface and port that form the
  // rule names were not read.
  FakeNetsh untouched;
  std::ostringstream bad;
  EXPECT_EQ(windowsTeardown({"--nope"}, bad, FakeOps(untouched)), 0);
  EXPECT_THAT(untouched.lines, IsEmpty());
  // A table without functions stands for a system without netsh: teardown prints nothing and
  // returns 0, where setup returns 2.
  InstallOps none;
  std::ostringstream quiet;
  EXPECT_EQ(windowsTeardown({}, quiet, none), 0);
  EXPECT_EQ(quiet.str(), "");
}

TEST(ActionOutputTest, LogFileGetsOneLinePerResult) {
  TempDir tmp;
  FakeNetsh netsh;
  std::ostringstream out;
  std::string log = tmp / "cwent-node.log";
  EXPECT_EQ(windowsTeardown({"--log-file", log}, out, FakeOps(netsh)), 0);
  EXPECT_EQ(out.str(), "windows-teardown: firewall rules removed\n");
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The node log's line form (no regular expression: Windows' gtest has
  // only simple ones): "cwent-node yyyy/mm/dd hh:mm:ss <text>\n".
  const std::string form = "cwent-node 9999/99/99 99:99:99 ";
  // Guards the indexing in the loop and the substr after it against a short or empty log.
  ASSERT_GT(text.size(), form.size());
  for (size_t i = 0; i < form.size(); ++i) {
    // A 9 in the form stands for any digit and every other character for itself: text[11], the
    // first digit of the year, may be 2, but text[15] must be a slash.
    EXPECT_TRUE(form[i] == '9' ? text[i] >= '0' && text[i] <= '9' : text[i] == form[i]) << text;
  }
  // Comparing all that is left, newline included, shows that the file holds this one line and no
  // more.
  EXPECT_EQ(text.substr(form.size()), "windows-teardown: firewall rules removed\n");
#ifndef _WIN32
  // The mask keeps the nine permission bits, and 0600 is read and write for the owner alone.
  // Windows has no such bits to compare.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0600));
#endif

  // A log file that cannot be opened costs only the copy.
  std::ostringstream out2;
  // The parent directories do not exist, so the open fails. The writer and the closer that come
  // back must still work, and the notice about the log goes to the same output, ahead of the
  // result.
  auto [w, close] = actionOutput([&](std::string_view s) { out2 << s; }, tmp / "missing-dir/x/log");
  w("result\n");
  close();
  EXPECT_THAT(out2.str(), StartsWith("log file: "));
  EXPECT_THAT(out2.str(), HasSubstr("\nresult\n"));
}

// ---- Trays ----

struct FakeTrays {
  // The process ids that list() reports; a signal or a successful kill takes ids out, as a real
  // process would vanish.
  std::vector<int64_t> running;
  std::vector<int64_t> quit_on_signal;  // these leave when the event is set
  bool event_fails = false;
  // Set once signal() succeeds; reset below is set when the function that signal() handed back is
  // called.
  bool signalled = false;
  bool reset = false;
  // Counts the listings, which shows whether stopTrays polled or went straight on.
  int lists = 0;
  // Every attempt in order, including one that failed.
  std::vector<int64_t> killed;

  // The functions returned here and below capture this, so the FakeTrays must outlive them and
  // stay where it is.
  ListTraysFunc list() {
    return [this] {
      ++lists;
      return running;
    };
  }
  SignalTraysFunc signal() {
    return [this](const std::string&) -> base::Result<std::function<void()>> {
      // Fails before anything changes, so signalled stays false and no tray leaves.
      if (event_fails) return base::Error::New("access is denied");
      signalled = true;
      std::erase_if(running, [&](int64_t p) { return std::count(quit_on_signal.begin(), quit_on_signal.end(), p); });
      return std::function<void()>([this] { reset = true; });
    };
  }
  KillPIDFunc kill() {
    return [this](int64_t pid) -> base::Error {
      killed.push_back(pid);
      // Id 99 plays a process that cannot be ended: it is recorded in killed but stays in running.
      if (pid == 99) return base::Error::New("gone");
      std::erase(running, pid);
      return {};
    };
  }
  // Polls every 5 ms, for at most the given wait.
  StopTraysResult Stop(base::Duration wait) {
    return stopTrays(list(), signal(), kill(), "Global\\CorwentTrayQuit", wait, base::Duration::Milliseconds(5));
  }
};

TEST(StopTraysTest, NoTrayLeavesTheEventAlone) {
  FakeTrays t;
  StopTraysResult r = t.Stop(base::Duration::Seconds(5));
  EXPECT_EQ(r.quit, 0);
  EXPECT_EQ(r.ended, 0);
  EXPECT_FALSE(t.signalled);
}

// Tray 10 leaves on the signal and counts as quit. Tray 20 ignores it, so the full 60 ms pass
// before it is killed and counts as ended.
TEST(StopTraysTest, OneQuitsOneIsEnded) {
  FakeTrays t;
  t.running = {10, 20};
  t.quit_on_signal = {10};
  auto t0 = std::chrono::steady_clock::now();
  StopTraysResult r = t.Stop(base::Duration::Milliseconds(60));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
  EXPECT_EQ(r.quit, 1);
  EXPECT_EQ(r.ended, 1);
  EXPECT_FALSE(r.eventErr);
  EXPECT_THAT(t.killed, ElementsAre(20));
  EXPECT_TRUE(t.reset);
}

TEST(StopTraysTest, ZeroOrNegativeWaitEndsAtOnce) {
  // A default Duration is zero. Both values must skip the polling but still send the signal.
  for (base::Duration wait : {base::Duration(), base::Duration::Seconds(-1)}) {
    FakeTrays t;
    t.running = {10, 99};
    StopTraysResult r = t.Stop(wait);
    EXPECT_TRUE(t.signalled);
    EXPECT_EQ(t.lists, 2);  // before the signal and before the kills: no polling
    EXPECT_EQ(r.ended, 1);  // 99 could not be ended
    EXPECT_EQ(r.quit, 0);
    EXPECT_TRUE(t.reset);
  }
}

TEST(StopTraysTest, EventFailureEndsEveryTrayAtOnce) {
  FakeTrays t;
  t.running = {10, 20};
  t.event_fails = true;
  InstallOps ops;
  ops.listTrays = t.list();
  ops.signalTrays = t.signal();
  ops.killPID = t.kill();
  std::ostringstream out;
  EXPECT_EQ(windowsStopTray({"--wait", "5s"}, out, ops), 0);
  EXPECT_EQ(out.str(), "windows-stop-tray: event: access is denied\nwindows-stop-tray: 0 quit, 2 ended\n");
  // Two listings despite the 5 s wait: no tray was told to quit, so there is nothing to wait for.
  EXPECT_EQ(t.lists, 2);

  std::ostringstream none;
  // Without tray functions the action only says so, and like an unreadable --wait below it still
  // returns 0.
  EXPECT_EQ(windowsStopTray({}, none, InstallOps{}), 0);
  EXPECT_EQ(none.str(), "windows-stop-tray: Windows only\n");
  std::ostringstream bad;
  EXPECT_EQ(windowsStopTray({"--wait", "soon"}, bad, ops), 0);
}

// Name and path must both match, each without regard to case. Entry 3 has the right name in
// another folder, entry 4 has no known path, and entry 5 has the right path under another name.
TEST(ListImagesTest, NameIgnoresCaseAndPathMustBeTheInstalledOne) {
  std::vector<platform::ProcessEntry> procs = {
      {1, "cwent-tray.exe", "C:\\Program Files\\Corwent\\cwent-tray.exe"},
      {2, "CWENT-TRAY.EXE", "c:\\program files\\corwent\\CWENT-TRAY.exe"},
      {3, "cwent-tray.exe", "C:\\Users\\x\\Downloads\\cwent-tray.exe"},
      {4, "cwent-tray.exe", ""},
      {5, "other.exe", "C:\\Program Files\\Corwent\\cwent-tray.exe"},
  };
  EXPECT_THAT(listImages(procs, "cwent-tray.exe", "C:\\Program Files\\Corwent\\cwent-tray.exe"), ElementsAre(1, 2));
  // An empty wanted path matches nothing, not even entry 4, whose own path is empty.
  EXPECT_THAT(listImages(procs, "cwent-tray.exe", ""), IsEmpty());
}

// ---- Firewall task ----

class FirewallTest : public ::testing::Test {
 protected:
  // Replaces the whole file; networks is raw JSON. The temporary stream closes at the end of the
  // statement, so the text is on disk before the caller reads it.
  void WriteNode(const std::string& networks) {
    std::ofstream(tmp_ / "node.json") << "{\"node_id\":\"n1\",\"node_auth_token\":\"t\",\"networks\":" << networks
                                      << "}";
  }
  TempDir tmp_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  // Must stay below sink_: members are initialised in the order of their declaration, and this one
  // uses it.
  base::Logger log_{"cwent-node ", sink_};
  FakeNetsh netsh_;
};

TEST_F(FirewallTest, OverlayAddrs) {
  // No node.json yet is not an error, just a node without addresses.
  auto none = overlayAddrs(tmp_.path());
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  // The loopback address and the text that is no address are dropped. The rest is sorted by
  // address, not by network name: at the fourth character 0 comes before 1, and 1 before 2.
  WriteNode("{\"b\":\"10.2.0.7\",\"a\":\"10.1.0.5\",\"c\":\"127.0.0.1\",\"d\":\"junk\",\"e\":\"10.0.0.10\"}");
  auto addrs = overlayAddrs(tmp_.path());
  ASSERT_TRUE(addrs.ok());
  EXPECT_THAT(*addrs, ElementsAre("10.0.0.10", "10.1.0.5", "10.2.0.7"));  // byte order
  // Broken JSON is an error, unlike a missing file. Its message must not quote the content,
  // because the file holds the node's token.
  std::ofstream(tmp_ / "node.json") << "{\"node_auth_token\":\"secret\" trailing";
  auto bad = overlayAddrs(tmp_.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("secret")));
}

// syncEchoRule returns the addresses the rule now covers, and the caller hands them back as last
// on the next run. Netsh runs only when they differ from the wanted ones.
TEST_F(FirewallTest, SyncEchoRule) {
  auto run = netsh_.runner();
  std::vector<std::string> last = syncEchoRule(run, "cwent0", {}, {}, log_);
  EXPECT_THAT(netsh_.lines, IsEmpty());
  last = syncEchoRule(run, "cwent0", last, {"10.1.0.5", "10.2.0.7"}, log_);
  EXPECT_THAT(last, ElementsAre("10.1.0.5", "10.2.0.7"));
  EXPECT_THAT(netsh_.lines,
              ElementsAre("advfirewall firewall delete rule name=Corwent-cwent0-ICMPv4-echo-in",
                          "advfirewall firewall add rule name=Corwent-cwent0-ICMPv4-echo-in dir=in action=allow "
                          "protocol=icmpv4:8,any localip=10.1.0.5,10.2.0.7 profile=any"));
  last = syncEchoRule(run, "cwent0", last, {"10.1.0.5", "10.2.0.7"}, log_);
  EXPECT_EQ(netsh_.lines.size(), 2u);
  // With no address left the rule is only deleted, which adds one line instead of two.
  last = syncEchoRule(run, "cwent0", last, {}, log_);
  EXPECT_THAT(last, IsEmpty());
  EXPECT_EQ(netsh_.lines.size(), 3u);
  // Deletes still work; only the add fails.
  netsh_.fail_prefix = "advfirewall firewall add";
  last = syncEchoRule(run, "cwent0", last, {"10.9.0.1"}, log_);
  EXPECT_THAT(last, IsEmpty());  // so the next run tries again
  EXPECT_THAT(sink_->text(), HasSubstr("firewall: Corwent-cwent0-ICMPv4-echo-in allows ICMPv4 echo to "
                                       "10.1.0.5,10.2.0.7\n"));
  EXPECT_THAT(sink_->text(), HasSubstr("firewall: Corwent-cwent0-ICMPv4-echo-in removed (no overlay address)\n"));
  EXPECT_THAT(sink_->text(),
              HasSubstr("firewall: add Corwent-cwent0-ICMPv4-echo-in for 10.9.0.1: netsh failed\n"));
}

TEST_F(FirewallTest, ManageFirewallKeepsTheRuleWhileNodeFileIsUnreadable) {
  WriteNode("{\"a\":\"10.1.0.5\"}");
  std::mutex mu;
  std::vector<std::string> lines;
  platform::FirewallRunner run = [&](const std::string& line) {
    // The task calls this from its own thread while the test reads lines, so both sides take mu.
    std::lock_guard lock(mu);
    lines.push_back(line);
    return base::Error();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { manageFirewall(ctx, tmp_.path(), "cwent0", log_, run, base::Duration::Milliseconds(10)); });
  // Looks up to 300 times, 5 ms apart, so it gives up after about 1.5 s.
  auto wait_lines = [&](size_t n) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        if (lines.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(wait_lines(2));
  std::ofstream(tmp_ / "node.json") << "{\"networks\":";  // torn
  // Long enough for several of the task's 10 ms rounds. An unreadable file must not be taken for
  // one without addresses, which would delete the rule.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lines.size(), 2u);
  }
  // Readable and without networks, so now the rule does go, by a single delete.
  WriteNode("{}");
  EXPECT_TRUE(wait_lines(3));
  cancel();
  // After the join the task can add no more lines, so the count below is final.
  t.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "advfirewall firewall delete rule name=Corwent-cwent0-ICMPv4-echo-in");

  InstallOps none;
  // This context never ends, so the call returns only because the empty runner makes the task give
  // up at once.
  manageFirewall(base::Context::Background(), tmp_.path(), "cwent0", log_, none.netsh);
  EXPECT_THAT(sink_->text(), HasSubstr("firewall: --manage-firewall is for Windows only; ignored\n"));
}

}  // namespace
}  // namespace cwent::nodecmd
