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
#include <aclapi.h>
#include <sddl.h>

namespace cwent::platform {
namespace {

using windows_internal::ActiveTokenCalls;
using windows_internal::SecurityDescriptor;
using windows_internal::TokenCalls;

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
  // The refused client left before the server took it: the server waits
  // on for the next one until it is closed.
  (*u)->Close();
  accept2.join();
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

// A security descriptor as the system holds it: owner, whether the access
// list is protected, and each entry with its generic rights mapped to the
// object's own (the system stores them mapped).
struct AceView {
  int type, flags;
  std::string sid;
  ACCESS_MASK mask;
  bool operator==(const AceView&) const = default;
};
struct SdView {
  std::string owner;
  bool is_protected = false;
  std::vector<AceView> aces;
  bool operator==(const SdView&) const = default;
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "";
  std::string s = base::win32::Narrow(text);
  LocalFree(text);
  return s;
}

SdView View(PSECURITY_DESCRIPTOR sd, GENERIC_MAPPING mapping) {
  SdView v;
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted)) v.owner = SidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) v.is_protected = (control & SE_DACL_PROTECTED) != 0;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) return v;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    ACCESS_MASK mask = ace->Mask;
    MapGenericMask(&mask, &mapping);
    v.aces.push_back({ace->Header.AceType, ace->Header.AceFlags, SidText(&ace->SidStart), mask});
  }
  return v;
}

SdView ViewOfSddl(const std::string& sddl, GENERIC_MAPPING mapping) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win32::Widen(sddl).c_str(), SDDL_REVISION_1,
                                                                    &sd, nullptr))
      << sddl;
  SdView v = sd ? View(sd, mapping) : SdView{};
  if (sd) LocalFree(sd);
  return v;
}

// What the system holds for an object, as a view and as SDDL text (for the
// failure message).
std::pair<SdView, std::string> ReadBack(HANDLE h, SE_OBJECT_TYPE type, GENERIC_MAPPING mapping) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                             nullptr, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return {};
  LPWSTR text = nullptr;
  std::string sddl;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    sddl = base::win32::Narrow(text);
    LocalFree(text);
  }
  SdView v = View(sd, mapping);
  LocalFree(sd);
  return {v, sddl};
}

constexpr GENERIC_MAPPING kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
constexpr ACCESS_MASK kEventQueryState = 0x0001;  // the event right to query its state
constexpr GENERIC_MAPPING kEventMapping{STANDARD_RIGHTS_READ | kEventQueryState,
                                        STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                        STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};

// The descriptors of the status pipe and the tray quit event (and below, a
// locked state directory), read back from the system and compared with the
// ones they are made from.
TEST(WindowsSecurityTest, DescriptorsReadBack) {
  {
    std::string api = PipePath();
    auto l = ListenLocalAPI(api);
    ASSERT_TRUE(l.ok()) << l.error().message();
    std::thread accept([&] { (void)(*l)->Accept(); });
    HANDLE h = CreateFileW(base::win32::Widen(api).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto [got, sddl] = ReadBack(h, SE_KERNEL_OBJECT, kFileMapping);
    CloseHandle(h);
    (*l)->Close();  // the client may have left before it was taken
    accept.join();
    EXPECT_EQ(got, ViewOfSddl("O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)", kFileMapping)) << "status pipe: " << sddl;
  }
  {
    std::string name = "Local\\CwentTestSd" + std::to_string(static_cast<int64_t>(GetCurrentProcessId()));
    auto ev = CreateQuitEvent(name);
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    HANDLE h = OpenEventW(READ_CONTROL, FALSE, base::win32::Widen(name).c_str());
    ASSERT_NE(h, nullptr);
    auto [got, sddl] = ReadBack(h, SE_KERNEL_OBJECT, kEventMapping);
    CloseHandle(h);
    SdView want = ViewOfSddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;AU)", kEventMapping);
    want.owner = got.owner;  // the creator's (the descriptor names none)
    EXPECT_EQ(got, want) << "quit event: " << sddl;
  }
}

std::pair<SdView, std::string> ReadBackDir(const std::string& dir) {
  HANDLE h = CreateFileW(base::win32::Widen(dir).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << dir;
  if (h == INVALID_HANDLE_VALUE) return {};
  auto got = ReadBack(h, SE_FILE_OBJECT, kFileMapping);
  CloseHandle(h);
  return got;
}

TEST(WindowsSecurityTest, LockedStateDirectoryReadsBack) {
  base::testing::TempDir tmp;
  // Whether this file system keeps a descriptor at all: wine 8 answers one
  // made from the POSIX mode whatever was set.
  std::string probe = tmp.path + "\\probe";
  ASSERT_TRUE(CreateDirectoryW(base::win32::Widen(probe).c_str(), nullptr));
  SecurityDescriptor mark;
  ASSERT_FALSE(mark.Parse("D:P(A;;FA;;;SY)"));
  ASSERT_TRUE(SetFileSecurityW(base::win32::Widen(probe).c_str(), DACL_SECURITY_INFORMATION, mark.get()));
  auto [kept, kept_sddl] = ReadBackDir(probe);
  if (!kept.is_protected) GTEST_SKIP() << "the file system keeps no security descriptor (reads back " << kept_sddl << ")";

  std::string dir = tmp.path + "\\state";
  ASSERT_TRUE(CreateDirectoryW(base::win32::Widen(dir).c_str(), nullptr));
  ASSERT_FALSE(TakeOver(dir, true));
  auto [got, sddl] = ReadBackDir(dir);
  EXPECT_EQ(got, ViewOfSddl("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", kFileMapping)) << "state directory: " << sddl;
}

// The status pipe names SYSTEM as its owner, which an elevated
// administrator may set only with SeRestorePrivilege enabled: it is enabled
// around each creation and undone after it, and a process without it says
// so once and still tries.
namespace token_fake {
std::vector<std::string>* events = nullptr;
std::string pipe;
base::Result<bool> answer = true;
bool PipeExists() { return WaitNamedPipeW(base::win32::Widen(pipe).c_str(), 1) != 0; }
base::Result<bool> Enable() {
  events->push_back(PipeExists() ? "enable with the pipe" : "enable");
  return answer;
}
void Revert() { events->push_back(PipeExists() ? "revert with the pipe" : "revert"); }
}  // namespace token_fake

TEST(WindowsPipeTest, OwnerPrivilegeIsEnabledForEachCreationOnly) {
  struct Case {
    const char* name;
    base::Result<bool> answer;
    std::vector<std::string> events;  // Listen, then one accepted client
    std::vector<std::string> notes;
  };
  const std::string api = PipePath();
  const std::string lacks = "local API: this process does not hold SeRestorePrivilege; the pipe " + api +
                            " may be refused its owner SYSTEM unless the node runs as SYSTEM";
  const Case cases[] = {
      // The connected instance takes no client: none is waiting before the
      // next one is made.
      {"held", true, {"enable", "revert with the pipe", "enable", "revert with the pipe"}, {}},
      {"not held", false, {"enable", "enable"}, {lacks}},
      {"no token", base::Error::New("open thread token: access denied"), {"enable", "enable"},
       {"local API: open thread token: access denied; the pipe " + api +
        " may be refused its owner SYSTEM unless the node runs as SYSTEM"}},
  };
  TokenCalls saved = ActiveTokenCalls();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> events, notes;
    token_fake::events = &events;
    token_fake::pipe = api;
    token_fake::answer = tc.answer;
    ActiveTokenCalls() = TokenCalls{token_fake::Enable, token_fake::Revert};
    auto l = ListenLocalAPI(api, [&](const std::string& n) { notes.push_back(n); });
    ASSERT_TRUE(l.ok()) << l.error().message();
    // The client stays connected until it was taken (one that left first
    // would not be).
    base::Result<std::unique_ptr<Stream>> dialled = base::Error::New("not dialled");
    std::thread client([&] { dialled = DialLocalAPI(api, false, base::Duration::Seconds(30)); });
    auto c = (*l)->Accept();  // the next instance is made after the accept
    client.join();
    EXPECT_TRUE(dialled.ok()) << dialled.error().message();
    ASSERT_TRUE(c.ok()) << c.error().message();
    ActiveTokenCalls() = saved;
    EXPECT_EQ(events, tc.events);
    EXPECT_EQ(notes, tc.notes);
  }
  // A pipe whose descriptor names no owner needs no privilege.
  std::vector<std::string> events;
  token_fake::events = &events;
  ActiveTokenCalls() = TokenCalls{token_fake::Enable, token_fake::Revert};
  auto u = ListenUnix(PipePath(), 0600);
  ActiveTokenCalls() = saved;
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(events.empty());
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
