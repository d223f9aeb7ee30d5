// The install-time commands on the Linux system: links refused by the lock,
// the quit file, nftables in a namespace of our own and real tray processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "install.h"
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

TEST(WindowsSetupTest, LinkedStateDirIsRefusedBeforeAnyRule) {
  TempDir tmp;
  FakeNetsh netsh;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  std::ostringstream lock;
  EXPECT_EQ(windowsSetup({"--state-dir", tmp / "link", "--log-file", tmp / "log"}, lock, FakeOps(netsh)), 1);
  EXPECT_THAT(lock.str(), StartsWith("windows-setup: lock " + (tmp / "link") + ": "));
  EXPECT_FALSE(fs::exists(tmp / "log"));  // the lock failure goes to the output only
  EXPECT_THAT(netsh.lines, IsEmpty());
}

TEST(QuitEventTest, CreateSetResetInRunDir) {
  TempDir tmp;
  std::string dir = tmp / "run";
  auto reset = signalTrays("Global\\CorwentTrayQuit", dir);
  ASSERT_TRUE(reset.ok()) << reset.error().message();
  std::string file = dir + "/CorwentTrayQuit";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));
  (*reset)();
  EXPECT_FALSE(fs::exists(file));

  for (const char* bad : {"Global\\..", "Global\\a/b", "", "Global\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(signalTrays(bad, dir).ok());
  }
  // A run-time directory that others may change is not used.
  fs::permissions(dir, fs::perms(0777));
  EXPECT_FALSE(createTrayQuitEvent("Global\\CorwentTrayQuit", dir).ok());
}

// ---- On the real system (root): nftables in a namespace of our own, real tray processes ----

bool Have(const std::string& prog) {
  base::ProcessOptions o;
  o.argv = {"sh", "-c", "command -v " + prog};
  auto r = base::Run(o);
  return r.ok() && r->Success();
}

std::string RunOut(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.combine_output = true;
  auto r = base::Run(o);
  return r.ok() ? r->stdout_text : "";
}

TEST(LinuxSystemTest, SetupAndTeardownManageNftablesRules) {
  if (geteuid() != 0 || !Have("nft") || !Have("ip")) GTEST_SKIP() << "needs root, nft and ip";
  std::string ns = "cwinst" + std::to_string(getpid());
  RunOut({"ip", "netns", "add", ns});
  struct Cleanup {
    std::string ns;
    ~Cleanup() { RunOut({"ip", "netns", "del", ns}); }
  } cleanup{ns};
  platform::FirewallRunner nft = platform::NftFirewallRunner({"ip", "netns", "exec", ns});
  auto ruleset = [&] { return RunOut({"ip", "netns", "exec", ns, "nft", "list", "ruleset"}); };

  TempDir tmp;
  InstallOps ops = InstallOps::Default();
  ops.netsh = nft;
  ops.serviceRecovery = [](const std::string&) { return base::Error(); };
  std::ostringstream out;
  ASSERT_EQ(windowsSetup({"--state-dir", tmp / "node"}, out, ops), 0) << out.str();
  // Run twice: the rule is replaced, not doubled.
  ASSERT_EQ(windowsSetup({"--state-dir", tmp / "node"}, out, ops), 0) << out.str();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  base::Logger log("cwent-node ", sink);
  EXPECT_THAT(syncEchoRule(nft, "cwent0", {}, {"10.1.0.5", "10.2.0.7"}, log), ElementsAre("10.1.0.5", "10.2.0.7"));

  std::string rules = ruleset();
  EXPECT_THAT(rules, HasSubstr("chain Corwent-cwent0-UDP-51821-in {"));
  EXPECT_THAT(rules, HasSubstr("chain Corwent-cwent0-ICMPv4-echo-in {"));
  EXPECT_THAT(rules, HasSubstr("ip daddr { 10.1.0.5, 10.2.0.7 } icmp type echo-request accept"));
  size_t first = rules.find("udp dport 51821 accept");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(rules.find("udp dport 51821 accept", first + 1), std::string::npos);

  std::ostringstream down;
  EXPECT_EQ(windowsTeardown({}, down, ops), 0);
  EXPECT_EQ(down.str(), "windows-teardown: firewall rules removed\n");
  rules = ruleset();
  EXPECT_THAT(rules, Not(HasSubstr("Corwent-")));
  // A second teardown finds nothing to remove and still succeeds.
  EXPECT_EQ(windowsTeardown({}, down, ops), 0);
}

TEST(LinuxSystemTest, StopTrayQuitsOneAndEndsOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read other processes' program paths";
  TempDir tmp;
  std::string run_dir = tmp / "run";
  std::string quit = run_dir + "/CorwentTrayQuit";
  // Both trays are the same program (a copy of sh named cwent-tray), so
  // both have the tray's name and path; one honours the quit file.
  std::string tray = tmp / "cwent-tray";
  fs::copy_file("/bin/sh", tray);
  fs::permissions(tray, fs::perms(0755));
  auto spawn = [&](const std::string& script) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(tray.c_str(), tray.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  pid_t honours = spawn("while [ ! -e '" + quit + "' ]; do sleep 0.05; done");
  pid_t ignores = spawn("trap '' TERM; while :; do sleep 0.05; done");
  // Only the two trays: a shell's child shows the tray's image for the
  // moment between its fork and the exec of sleep.
  auto listed = [&] {
    std::vector<int64_t> trays;
    for (int64_t pid : listImages(platform::ListProcesses(), "cwent-tray", tray)) {
      if (pid == honours || pid == ignores) trays.push_back(pid);
    }
    return trays;
  };
  for (int i = 0; i < 100 && listed().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  InstallOps ops = InstallOps::Default();
  ops.listTrays = [&] {
    // Reap what has ended so that it leaves the process table.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return listed();
  };
  ops.signalTrays = [&](const std::string& event) { return signalTrays(event, run_dir); };
  std::ostringstream out;
  EXPECT_EQ(windowsStopTray({"--wait", "2s"}, out, ops), 0);
  EXPECT_EQ(out.str(), "windows-stop-tray: 1 quit, 1 ended\n");
  EXPECT_FALSE(fs::exists(quit));  // the event is not left signalled

  int status = 0;
  EXPECT_EQ(waitpid(ignores, &status, 0), ignores);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  waitpid(honours, nullptr, 0);
}

}  // namespace
}  // namespace cwent::nodecmd
