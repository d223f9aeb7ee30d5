// The Windows defaults of the kernel dataplane over a scripted host: where the
// programs are found, and the exact command lines of the tunnel install and
// the host routes. Runs on Linux and under wine alike.

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "dataplane/kernel.h"

namespace cwent::dataplane {
namespace {

using ::testing::ElementsAre;
using Argv = std::vector<std::string>;

// No trailing backslash, so joinWindows has to add the one that separates it from the PowerShell
// folder in kPowerShell.
constexpr char kSystem[] = "C:\\Windows\\system32";
constexpr char kPowerShell[] = "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe";

// A finished run is an ok Result even when code is not zero. The failure then reaches runCombined
// through ExitError, not through the Result's own error.
base::ProcessResult exited(int code, std::string out = "") {
  base::ProcessResult r;
  r.exit_code = code;
  r.stdout_text = std::move(out);
  return r;
}

// A system with an environment, a set of files and programs that answer
// from a handler; every start is recorded with its options.
struct FakeHost {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  // A Result, so that a case can make the directory lookup itself fail.
  base::Result<std::string> system_dir = std::string(kSystem);
  std::vector<base::ProcessOptions> started;
  std::function<base::Result<base::ProcessResult>(const Argv&)> answer = [](const Argv&) {
    return base::Result<base::ProcessResult>(exited(0));
  };

  // The callbacks capture this, so the FakeHost must stay in place and outlive the ops built from
  // it. In return, a test may swap answer, env or files after WindowsKernelOps has been built and
  // the next call sees the change.
  WindowsHost host() {
    WindowsHost h;
    h.run = [this](const base::ProcessOptions& po) {
      // Recorded before answering, so a start that fails still counts as one.
      started.push_back(po);
      return answer(po.argv);
    };
    // An unset variable reads as empty, which findProgram treats as having no entries or no
    // folder. The count check keeps a lookup from inserting a key into env.
    h.getenv = [this](const std::string& name) { return env.count(name) ? env[name] : std::string(); };
    // An exact string match: a doubled backslash or another spelling of the same path would not be
    // found.
    h.exists = [this](const std::string& path) { return files.count(path) > 0; };
    h.system_dir = [this] { return system_dir; };
    return h;
  }
};

// Each case asks a fresh host for wg.exe and compares the path found, or the error text when
// nothing is found.
TEST(WindowsKernelOpsTest, FindsProgramsOnTheSearchPathThenUnderProgramFiles) {
  struct Case {
    const char* name;
    const char* path;
    const char* program_files;
    std::vector<std::string> files;
    const char* want;  // the path, or the error text
  };
  // Declared before the table because one case keeps its c_str() pointer.
  const std::string installed = "C:\\Program Files\\WireGuard\\wg.exe";
  for (const Case& c : std::vector<Case>{
           {"on the path, in order", "C:\\a;C:\\Tools\\;C:\\b", "C:\\Program Files",
            {"C:\\Tools\\wg.exe", "C:\\b\\wg.exe", installed}, "C:\\Tools\\wg.exe"},
           {"a quoted entry", "\"C:\\With Blank\"", "", {"C:\\With Blank\\wg.exe"}, "C:\\With Blank\\wg.exe"},
           {"relative entries are never searched", "tools;.\\bin;;", "C:\\Program Files",
            {"tools\\wg.exe", ".\\bin\\wg.exe", installed}, "C:\\Program Files\\WireGuard\\wg.exe"},
           {"the installer's folder", "C:\\Windows", "C:\\Program Files", {installed}, installed.c_str()},
           {"nowhere", "C:\\Windows", "C:\\Program Files", {}, "wg.exe not found; install WireGuard for Windows"},
           {"no ProgramFiles", "", "", {installed}, "wg.exe not found; install WireGuard for Windows"},
       }) {
    FakeHost fake;
    fake.env = {{"PATH", c.path}, {"ProgramFiles", c.program_files}};
    fake.files.insert(c.files.begin(), c.files.end());
    auto got = WindowsKernelOps(fake.host()).find_program("wg.exe");
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.name;
    // The lookup may only ask whether files exist; it must not run anything to find out.
    EXPECT_TRUE(fake.started.empty()) << c.name;
  }
}

TEST(WindowsKernelOpsTest, InstallsTheTunnelServiceFromItsFile) {
  FakeHost fake;
  // Output of nothing but a line end must be trimmed to empty and must not turn exit code 0 into
  // an error.
  fake.answer = [](const Argv&) { return base::Result<base::ProcessResult>(exited(0, "\r\n")); };
  KernelOps ops = WindowsKernelOps(fake.host());
  // The blank in the file name shows that the path travels as a single argument, with no quoting
  // added.
  const std::string conf = "C:\\ProgramData\\Corwent\\node\\cwent 2.conf";
  auto r = ops.install_tunnel(ops, "C:\\Program Files\\WireGuard\\wireguard.exe", "cwent 2", conf);
  EXPECT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(fake.started.size(), 1u);
  EXPECT_THAT(fake.started[0].argv,
              ElementsAre("C:\\Program Files\\WireGuard\\wireguard.exe", "/installtunnelservice", conf));
  EXPECT_TRUE(fake.started[0].combine_output);
  EXPECT_FALSE(fake.started[0].stdin_data.has_value());
  // install_tunnel sets no timeout itself; the ops.run wrapper replaces a zero one with its
  // 60-second limit. This fails if the install bypasses that wrapper.
  EXPECT_GT(fake.started[0].timeout, base::Duration()) << "a hung installer must not stall the loop";

  fake.answer = [](const Argv&) {
    return base::Result<base::ProcessResult>(exited(1, "  Error: Access is denied.\r\n"));
  };
  r = ops.install_tunnel(ops, "wireguard.exe", "cwent0", conf);
  // The exit status and the tool's text come back separately, the text trimmed at both ends.
  EXPECT_EQ(r.err.message(), "exit status 1");
  EXPECT_EQ(r.output, "Error: Access is denied.");
}

TEST(WindowsKernelOpsTest, HostRouteThroughTheSystemsPowerShell) {
  FakeHost fake;
  // A decoy on the search path: PowerShell's location must come from system_dir, so neither PATH
  // nor the file set may influence it.
  fake.env = {{"PATH", "C:\\Evil"}};
  fake.files = {"C:\\Evil\\powershell.exe"};
  KernelOps ops = WindowsKernelOps(fake.host());
  ASSERT_FALSE(ops.ensure_route(ops, "it's", "100.64.0.7/32"));
  ASSERT_EQ(fake.started.size(), 1u);
  // The expected script comes from RouteScript itself, so this checks that the script is passed on
  // unaltered as one argument, not what it says. The name with an apostrophe would expose a second
  // round of quoting.
  auto script = RouteScript("it's", "100.64.0.7/32");
  ASSERT_TRUE(script.ok());
  EXPECT_THAT(fake.started[0].argv, ElementsAre(kPowerShell, "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                "Bypass", "-Command", *script));
  EXPECT_TRUE(fake.started[0].combine_output);

  struct Case {
    const char* name;
    const char* prefix;
    base::Result<std::string> system_dir;
    base::Result<base::ProcessResult> answer;
    const char* want;
    // Tells failures before the run (0) from those of the run (1).
    size_t starts;
  };
  // A script that exits with 1 gives its status and then its trimmed output. One that cannot start
  // has no partial output, so the message ends in a bare colon and blank. The last two never reach
  // run: the directory lookup fails first, or RouteScript refuses the prefix even earlier.
  for (const Case& c : std::vector<Case>{
           {"script fails", "100.64.0.7/32", std::string(kSystem),
            exited(1, "\r\nCorwent interface not found\r\n"),
            "install route 100.64.0.7/32: exit status 1: Corwent interface not found", 1},
           {"cannot start", "100.64.0.7/32", std::string(kSystem), base::Error::New("exec: \"x\": access denied"),
            "install route 100.64.0.7/32: exec: \"x\": access denied: ", 1},
           {"no system directory", "100.64.0.7/32", base::Error::New("system directory: error 5"), exited(0),
            "powershell.exe: system directory: error 5", 0},
           {"not a prefix", "fd00::1/128", std::string(kSystem), exited(0),
            "install route \"fd00::1/128\": not an IPv4 prefix", 0},
       }) {
    FakeHost f;
    f.system_dir = c.system_dir;
    f.answer = [&c](const Argv&) { return c.answer; };
    KernelOps o = WindowsKernelOps(f.host());
    EXPECT_EQ(o.ensure_route(o, "cwent0", c.prefix).message(), c.want) << c.name;
    EXPECT_EQ(f.started.size(), c.starts) << c.name;
  }
}

// The whole dataplane over the Windows defaults: the programs that a first
// Configure and a pass start, in order.
TEST(WindowsKernelOpsTest, FirstConfigureAndAPass) {
  auto dir = std::filesystem::temp_directory_path() /
             ("cwent-kernel-windows-" + std::to_string(std::hash<std::string>()(
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name())));
  // The folder name depends only on the test's name, so a run that stopped early leaves its state
  // at this same path; a first Configure needs it gone.
  std::filesystem::remove_all(dir);
  const std::string state = (dir / "state").string();
  // The build's own program names (this logic also runs in the Linux build).
  auto installed = [](std::string name) {
    // Adds .exe to a bare name just as findProgram does, so the expected paths hold whichever form
    // the constants have.
    return "C:\\Program Files\\WireGuard\\" + (name.find('.') == std::string::npos ? name + ".exe" : name);
  };
  const std::string wg = installed(kWgProgram);
  const std::string tunnel = installed(kTunnelProgram);
  const std::string peer = base::EncodeStd(std::string(32, 'p'));

  FakeHost fake;
  // Nothing in the file set lies under system32, so both programs are found through ProgramFiles.
  fake.env = {{"PATH", "C:\\Windows\\system32"}, {"ProgramFiles", "C:\\Program Files"}};
  fake.files = {wg, tunnel};
  // Models the tunnel's life: the show query fails until the tunnel program has been started,
  // which is what leads Configure to install it.
  bool up = false;
  fake.answer = [&](const Argv& a) -> base::Result<base::ProcessResult> {
    if (a[0] == tunnel) up = true;
    if (a.size() > 1 && a[1] == "genkey") return exited(0, base::EncodeStd(std::string(32, 'k')) + "\r\n");
    if (a.size() > 1 && a[1] == "pubkey") return exited(0, "PUB\r\n");
    // Exactly three arguments means the plain status query. The peers listing has four and falls
    // through to success with empty output, meaning no peers.
    if (a.size() == 3 && a[1] == "show") return exited(up ? 0 : 1);
    return exited(0);
  };
  WireGuard dp("cwent0", 51821, state, WindowsKernelOps(fake.host()));
  auto pub = dp.Configure("100.64.0.5");
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(*pub, "PUB");
  ASSERT_FALSE(dp.ReconcilePeers({{peer, "100.64.0.9", "192.0.2.1:51820", "n2", {}, {}}}));

  std::vector<std::string> lines;
  for (const auto& po : fake.started) {
    std::string line;
    for (const auto& a : po.argv) {
      std::string shown = a;
      // rfind with position 0 is a prefix test. Scripts are reduced to a tag so that the list
      // below checks order and arguments, not script text; the cmdlet name tells the two kinds
      // apart.
      if (a.rfind("$ErrorActionPreference", 0) == 0) {
        shown = a.find("Remove-NetRoute") != std::string::npos ? "<prune>" : "<script>";
      }
      line += (line.empty() ? "" : " | ") + shown;
    }
    lines.push_back(line);
  }
  // The host route goes in, then every other host route of the tunnel goes.
  EXPECT_THAT(lines, ElementsAre(wg + " | genkey", wg + " | pubkey", wg + " | show | cwent0",
                                 tunnel + " | /installtunnelservice | " + dp.configPath(), wg + " | show | cwent0",
                                 wg + " | set | cwent0 | peer | " + peer +
                                     " | allowed-ips | 100.64.0.9/32 | endpoint | 192.0.2.1:51820 | "
                                     "persistent-keepalive | 25",
                                 std::string(kPowerShell) + " | -NoProfile | -NonInteractive | -ExecutionPolicy | "
                                                            "Bypass | -Command | <script>",
                                 std::string(kPowerShell) + " | -NoProfile | -NonInteractive | -ExecutionPolicy | "
                                                            "Bypass | -Command | <prune>",
                                 wg + " | show | cwent0 | peers"));
  for (const auto& po : fake.started) EXPECT_GT(po.timeout, base::Duration()) << po.argv[0];
  auto conf = base::ReadFileNoFollow(dp.configPath());
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  // The key answer ended in a line break, so equality here also shows that it was trimmed before
  // being written.
  EXPECT_EQ(*conf, TunnelConfigText(base::EncodeStd(std::string(32, 'k')), "100.64.0.5", 51821));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cwent::dataplane
