// The Windows forms of the platform seams, run under wine: path rules, the
// proxy choice, named-pipe streams and the trays' quit event.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_for_test.h"
#include "platform/local_api.h"
#include "platform/peercred.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/tray_ops.h"
#include "platform/wgdev.h"
#include "platform/windows/http_proxy.h"
#include "platform/windows/win_util.h"

#include <windows.h>

namespace cwent::platform {
namespace {

TEST(WindowsPathTest, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "."},
           {"C:", "C:."},
           {"C:\\", "C:\\"},
           {"C:/ProgramData//Corwent/", "C:\\ProgramData\\Corwent"},
           {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
           {"C:\\..\\a", "C:\\a"},
           {"a\\..\\..\\b", "..\\b"},
           {"\\\\server\\share\\x\\..", "\\\\server\\share\\"},
           {"/tmp/x", "\\tmp\\x"},
       }) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(JoinPath("C:\\ProgramData", "Corwent"), "C:\\ProgramData\\Corwent");
  EXPECT_EQ(JoinPath("", "a/b"), "a\\b");
  EXPECT_TRUE(PathsEqualFold("c:/programdata/corwent", "C:\\ProgramData\\Corwent\\"));
  EXPECT_FALSE(PathsEqualFold("C:\\ProgramData\\Corwent", "C:\\ProgramData\\Corwen"));
}

TEST(WindowsPathTest, SystemStateDirectoryIsUnderProgramData) {
  auto data = ProgramDataDir();
  ASSERT_TRUE(data.ok()) << data.error().message();
  auto dir = SystemStateDirPath();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, JoinPath(JoinPath(*data, "Corwent"), "node"));
  EXPECT_EQ(RunningOS(), "windows");
}

TEST(WindowsProxyTest, NoProxyList) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "example.com", 443, false},
           {"*", "example.com", 443, true},
           {"example.com", "example.com", 443, true},
           {"example.com", "api.example.com", 443, true},
           {".example.com", "api.example.com", 80, true},
           {"example.com", "badexample.com", 443, false},
           {" other.org , EXAMPLE.com ", "example.com", 443, true},
           {"example.com:8443", "example.com", 443, false},
           {"example.com:8443", "example.com", 8443, true},
       }) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.want) << c.list << " / " << c.host << ":" << c.port;
  }
}

TEST(WindowsProxyTest, ProxyFromTheEnvironment) {
  base::testing::ScopedEnv http("http_proxy", "http://user:secret@proxy.lan:3128/");
  base::testing::ScopedEnv https("https_proxy", "proxy.lan:3129");
  base::testing::ScopedEnv none("no_proxy", "intra.lan");
  EXPECT_EQ(ProxyFor(false, "control.example", 80), "proxy.lan:3128");  // credentials never sent
  EXPECT_EQ(ProxyFor(true, "control.example", 443), "proxy.lan:3129");
  EXPECT_EQ(ProxyFor(true, "db.intra.lan", 443), "");
  EXPECT_EQ(ProxyFor(true, "127.0.0.1", 443), "");
  EXPECT_EQ(ProxyFor(false, "localhost", 80), "");
}

std::string PipePath() {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\cwent-test-" + std::to_string(static_cast<int64_t>(GetCurrentProcessId())) + "-" + std::to_string(n++);
}

TEST(WindowsPipeTest, RoundTripDeadlineAndClose) {
  std::string path = PipePath();
  auto l = ListenUnix(path, 0600);
  ASSERT_TRUE(l.ok()) << l.error().message();

  std::thread server([&] {
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.ok()) << s.error().message();
    uint8_t buf[16];
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(!(*s)->Write(std::span<const uint8_t>(buf, *n)));
    // Nothing more comes: the client closes, and the read ends.
    auto end = (*s)->Read(buf);
    EXPECT_TRUE(!end.ok() && end.error().Is(kErrEOF)) << (end.ok() ? "data" : end.error().message());
  });
  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  const std::string hello = "hello";
  ASSERT_TRUE(!(*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  uint8_t got[16];
  auto n = (*c)->Read(got);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), *n), hello);
  // The server sends nothing more: a deadline ends the read.
  (*c)->SetReadDeadline(base::Duration::Milliseconds(100));
  auto late = (*c)->Read(got);
  EXPECT_TRUE(!late.ok() && late.error().Is(kErrTimeout));
  (*c)->Close();
  server.join();

  // Close wakes a blocked Accept.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*l)->Close();
  });
  auto blocked = (*l)->Accept();
  closer.join();
  EXPECT_TRUE(!blocked.ok() && blocked.error().Is(kErrClosed));
}

TEST(WindowsPipeTest, OwnerCheckAcceptsOnlyTheSystemAccount) {
  // The local API's descriptor makes SYSTEM the owner (wine lets anyone set
  // it); a pipe of ours without it belongs to this user and fails the check.
  std::string api = PipePath();
  auto l = ListenLocalAPI(api);
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::thread accept([&] { (void)(*l)->Accept(); });
  auto c = DialLocalAPI(api, true, base::Duration::Seconds(5));
  EXPECT_TRUE(c.ok()) << c.error().message();
  accept.join();

  std::string mine = PipePath();
  auto u = ListenUnix(mine, 0600);
  ASSERT_TRUE(u.ok());
  std::thread accept2([&] { (void)(*u)->Accept(); });
  auto refused = DialLocalAPI(mine, true, base::Duration::Seconds(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("denied"), std::string::npos) << refused.error().message();
  accept2.join();  // the refused connection was the server's one
}

// The local API is served and asked at pipe names only; another value is
// refused, never mapped to a pipe outside the protected prefix or opened as
// a file.
TEST(WindowsPipeTest, LocalAPIRefusesWhatIsNoPipeName) {
  for (const char* bad : {"OFF", "node", "C:\\ProgramData\\node.sock", "\\\\.\\pipe\\", "\\\\.\\pipe"}) {
    SCOPED_TRACE(bad);
    auto l = ListenLocalAPI(bad);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), std::string("listen pipe ") + bad + ": not a named pipe path (\\\\.\\pipe\\...)");
    auto c = DialLocalAPI(bad, false, base::Duration::Seconds(1));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), std::string("dial pipe ") + bad + ": not a named pipe path (\\\\.\\pipe\\...)");
  }
  // The prefix in any letter case is a pipe name.
  std::string upper = PipePath();
  upper.replace(4, 4, "PIPE");
  auto l = ListenLocalAPI(upper);
  EXPECT_TRUE(l.ok()) << l.error().message();
}

// After a console close, log-off or shut-down the system ends the process
// once the handler returns: the handler returns only after the stop it asked
// for (Stopped, or the canceller gone). Ctrl+C and Ctrl+Break return at once.
TEST(WindowsConsoleTest, EventsThatEndTheProcessWaitForTheStop) {
  struct Case {
    const char* name;
    DWORD type;
    bool waits;
    bool by_destructor = false;  // released by the canceller's end, not Stopped
  };
  const Case cases[] = {
      {"close", CTRL_CLOSE_EVENT, true},
      {"log-off", CTRL_LOGOFF_EVENT, true},
      {"shut-down", CTRL_SHUTDOWN_EVENT, true},
      {"close, canceller gone", CTRL_CLOSE_EVENT, true, true},
      {"Ctrl+C", CTRL_C_EVENT, false},
      {"Ctrl+Break", CTRL_BREAK_EVENT, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    auto note = [&](const char* what) {
      std::lock_guard lk(mu);
      seen.push_back(what);
      cv.notify_all();
    };
    std::optional<SignalCanceller> sc(std::in_place, [&] { note("signal"); });
    ASSERT_TRUE(sc->active());
    BOOL handled = FALSE;
    std::thread system([&] {
      handled = windows_internal::ConsoleControl(tc.type);
      note("returned");
    });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !seen.empty(); }));
    }
    if (tc.waits) {
      // Time for a handler that does not wait to return first.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      note("stopped");
      if (tc.by_destructor) {
        sc.reset();
      } else {
        sc->Stopped();
      }
    }
    system.join();
    EXPECT_TRUE(handled);
    if (tc.waits) {
      EXPECT_EQ(seen, (std::vector<std::string>{"signal", "stopped", "returned"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"signal", "returned"}));
    }
  }
}

TEST(WindowsQuitEventTest, CreateOpenSetReset) {
  std::string name = "Local\\CwentTestQuit" + std::to_string(static_cast<int64_t>(GetCurrentProcessId()));
  auto first = CreateQuitEvent(name);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE((*first)->Existed());
  auto second = CreateQuitEvent(name);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE((*second)->Existed());
  EXPECT_FALSE((*first)->Set());
  EXPECT_FALSE((*first)->Reset());
  for (const char* bad : {"", "Global\\", "a b", "Other\\x", "x/y"}) EXPECT_FALSE(CreateQuitEvent(bad).ok()) << bad;
}

TEST(WindowsProcessTest, ListFindsThisProgram) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self.ok());
  bool found = false;
  for (const auto& p : ListProcesses()) found = found || (p.pid == static_cast<int64_t>(GetCurrentProcessId()) && PathsEqualFold(p.image_path, *self));
  EXPECT_TRUE(found) << *self;
  EXPECT_TRUE(KillProcess(0));  // no such process ID
  EXPECT_EQ(TrayImageName(), "cwent-tray.exe");
}

}  // namespace
}  // namespace cwent::platform
