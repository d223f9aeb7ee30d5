// The service manager's records and the netsh runner's command line, run
// under wine. The dispatcher itself is shown by the service scenario
// (tests/windows/service.sh); the recovery calls only where wine has them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/firewall.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/windows/service_win.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace {

using namespace windows_internal;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each row sends one ServiceState through ToWin32Status. The checkpoint is an input here because
// the counting is done by the report lambda in ServiceMain, not by the conversion.
TEST(WindowsServiceTest, StatusRecords) {
  struct Case {
    ServiceStatus in;
    DWORD checkpoint;
    DWORD state;
    DWORD accepted;
  };
  // The accepted controls follow the accepts_stop field and not the state, so the running row is
  // the only one that sets it and expects a nonzero mask.
  const Case cases[] = {
      {{ServiceState::kStartPending, false, 0, 0}, 1, SERVICE_START_PENDING, 0},
      {{ServiceState::kRunning, true, 0, 0}, 0, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN},
      {{ServiceState::kStopPending, false, 25000, 0}, 2, SERVICE_STOP_PENDING, 0},
      {{ServiceState::kStopped, false, 0, 1}, 0, SERVICE_STOPPED, 0},
  };
  for (const Case& c : cases) {
    SERVICE_STATUS st = ToWin32Status(c.in, c.checkpoint);
    EXPECT_EQ(st.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(st.dwCurrentState, c.state);
    EXPECT_EQ(st.dwControlsAccepted, c.accepted);
    EXPECT_EQ(st.dwWaitHint, c.in.wait_hint_ms);
    EXPECT_EQ(st.dwCheckPoint, c.checkpoint);
    // A Win32 exit code, never a service-specific one.
    EXPECT_EQ(st.dwWin32ExitCode, c.in.exit_code);
    EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);
  }
  EXPECT_EQ(FromWin32Control(SERVICE_CONTROL_STOP), ServiceControl::kStop);
  EXPECT_EQ(FromWin32Control(SERVICE_CONTROL_SHUTDOWN), ServiceControl::kShutdown);
  EXPECT_EQ(FromWin32Control(SERVICE_CONTROL_INTERROGATE), ServiceControl::kInterrogate);
  // Codes without a case of their own fall to kOther, which ControlHandler still passes to the
  // program but answers with ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_EQ(FromWin32Control(SERVICE_CONTROL_PAUSE), ServiceControl::kOther);
  EXPECT_EQ(FromWin32Control(SERVICE_CONTROL_PRESHUTDOWN), ServiceControl::kOther);
}

// The two time fields use different units: restart delays are milliseconds (5 s becomes 5000),
// while the reset period stays in seconds (86400, not 86400000).
TEST(WindowsServiceTest, FailureActionsInTheManagersUnits) {
  RecoveryActions r;
  r.restarts = {base::Duration::Seconds(5), base::Duration::Seconds(5), base::Duration::Seconds(30)};
  r.reset = base::Duration::Seconds(86400);
  r.on_error_exit = true;
  std::unique_ptr<FailureActions> fa = MakeFailureActions(r);
  // Fatal on a mismatch, since the loop below indexes three entries and would read past a shorter
  // array.
  ASSERT_EQ(fa->config.cActions, 3u);
  // The record borrows the vector's buffer, so the FailureActions object must outlive its use and
  // the vector must not grow after the pointer is set.
  ASSERT_EQ(fa->config.lpsaActions, fa->actions.data());
  const DWORD delays_ms[] = {5000, 5000, 30000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fa->config.lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa->config.lpsaActions[i].Delay, delays_ms[i]);
  }
  EXPECT_EQ(fa->config.dwResetPeriod, 86400u);  // seconds
  EXPECT_EQ(fa->config.lpRebootMsg, nullptr);
  EXPECT_EQ(fa->config.lpCommand, nullptr);
  // This flag is a separate record; SetServiceRecovery hands it over in a second call, and only
  // when on_error_exit is set.
  EXPECT_EQ(fa->flag.fFailureActionsOnNonCrashFailures, TRUE);
}

TEST(WindowsServiceTest, DetectionAndRecoveryOutsideAService) {
  // Both the directory and the file name must match: the next cases get one right and the other
  // wrong, and an empty image is refused before any path is compared.
  EXPECT_TRUE(IsServiceManagerImage("c:\\windows\\SYSTEM32\\services.exe", "C:\\windows\\system32"));
  EXPECT_FALSE(IsServiceManagerImage("C:\\Users\\x\\services.exe", "C:\\windows\\system32"));
  EXPECT_FALSE(IsServiceManagerImage("C:\\windows\\system32\\svchost.exe", "C:\\windows\\system32"));
  EXPECT_FALSE(IsServiceManagerImage("", "C:\\windows\\system32"));
  // This test program was started from a console, not by the manager.
  EXPECT_FALSE(RunningAsService());

  // The prefix pins the failing step: the manager was reached, but the unknown name could not be
  // opened, so no configuration was changed.
  base::Error err = SetServiceRecovery("CwentNoSuchService", RecoveryActions{});
  EXPECT_THAT(err.message(), StartsWith("open service: "));
}

// The netsh runner's command line as the started program reads it back: a
// stand-in named netsh.exe in a "system directory" with a blank in its path.
class NetshCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bin = Getenv("CWENT_BINARY_DIR");
    // A skip here leaves dir_ empty and the test body unrun, but TearDown still runs and has to
    // cope with that.
    if (bin.empty()) GTEST_SKIP() << "CWENT_BINARY_DIR not set (run through ctest)";
    std::filesystem::path echo = std::filesystem::path(bin) / "tests" / "windows" / "cwent_cmdline_echo.exe";
    ASSERT_TRUE(std::filesystem::exists(echo)) << echo.string();
    // The process id keeps concurrent runs in separate directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("cwent netsh " + std::to_string(static_cast<int64_t>(GetCurrentProcessId())));
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(echo, dir_ / "netsh.exe", std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string readBack() {
    // Binary mode keeps the bytes exact for the comparison; a missing file reads as an empty
    // string.
    std::ifstream in(dir_ / "cmdline.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(NetshCommandLineTest, RawLineBehindTheQuotedProgram) {
  std::string sys = dir_.string();
  // The directory lookup is replaced so that the copied program is started, but the process launch
  // is real, so the quoting is tested as a child process receives it.
  FirewallRunner netsh = NetshRunner([sys] { return base::Result<std::string>(sys); },
                                     [](const base::ProcessOptions& o) { return base::Run(o); });
  // The quotes inside this line must arrive untouched; treating the whole line as one argument to
  // be quoted would alter them.
  const std::string line =
      "advfirewall firewall add rule name=Corwent-cwent0-UDP-51821-in dir=in action=allow "
      "program=\"C:\\Program Files\\Corwent\\cwent-node.exe\" protocol=UDP localport=51821 profile=any";
  EXPECT_FALSE(netsh(line));
  EXPECT_EQ(readBack(), "\"" + sys + "\\netsh.exe\" " + line);

  base::Error failed = netsh("advfirewall firewall delete rule name=x exit=3");
  EXPECT_EQ(failed.message(), "exit status 3");

  // This goes last because the calls above need the copy; now the launch itself fails, and the
  // error has to name the program.
  std::filesystem::remove(dir_ / "netsh.exe");
  base::Error missing = netsh("advfirewall firewall delete rule name=x");
  EXPECT_THAT(missing.message(), HasSubstr("netsh.exe"));
}

}  // namespace
}  // namespace cwent::platform
