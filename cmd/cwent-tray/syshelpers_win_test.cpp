// The tray's system helpers on a real (wine) Windows: the run-time binding,
// icons from pixel bytes, the clipboard, the theme value and the service
// query.
#ifdef _WIN32

#include "syshelpers_win.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tray/icon.h"

namespace cwent::traycmd::win {
namespace {

TEST(SysFnTest, AMissingFunctionFailsLikeASystemCall) {
  const SysFn<BOOL(int)> missing{sys::kUser32, "NoSuchTrayFunction"};
  EXPECT_FALSE(missing.present());
  SetLastError(0);
  EXPECT_EQ(missing(1), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  const SysFn<LONG(HKEY), ERROR_PROC_NOT_FOUND> missing_reg{sys::kAdvapi32, "NoSuchRegFunction"};
  EXPECT_EQ(missing_reg(nullptr), ERROR_PROC_NOT_FOUND);
  const SysFn<BOOL(int), 0> no_library{L"cwent-no-such.dll", "Anything"};
  EXPECT_FALSE(no_library.present());

  EXPECT_TRUE(sys::Shell_NotifyIconW.present());
  EXPECT_TRUE(sys::GetSystemMetrics.present());
}

TEST(SysHelpersTest, NewIconHasTheSizeAndRefusesAShortBuffer) {
  for (int n : {16, 20, 32}) {
    auto icon = newIcon(tray::BGRA(tray::Icon(tray::State::kDirect, n, false)), n);
    ASSERT_TRUE(icon.ok()) << icon.error().message();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(*icon, &info));
    BITMAP bm{};
    ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof(bm), &bm));
    EXPECT_EQ(bm.bmWidth, n);
    EXPECT_EQ(bm.bmHeight, n);
    EXPECT_TRUE(info.fIcon);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(*icon);
  }
  EXPECT_FALSE(newIcon(std::vector<uint8_t>(16 * 16 * 4 - 1), 16).ok());
}

TEST(SysHelpersTest, IconSizeIsTheSmallIconMetricButAtLeast16) {
  struct Case {
    int metric, size;
  };
  for (const Case& c : {Case{0, 16}, Case{-1, 16}, Case{15, 16}, Case{16, 16}, Case{20, 20}, Case{24, 24},
                        Case{32, 32}}) {
    EXPECT_EQ(iconSizeFor(c.metric), c.size) << c.metric;
  }
  EXPECT_EQ(iconSize(), iconSizeFor(GetSystemMetrics(SM_CXSMICON)));
}

TEST(SysHelpersTest, ClipboardRoundTrip) {
  ASSERT_FALSE(setClipboard(nullptr, "10.250.0.99"));
  EXPECT_EQ(readClipboard(nullptr), "10.250.0.99");
  // Exactly the text and its terminating zero.
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE mem = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(GlobalSize(mem), 2u * (11 + 1));
  CloseClipboard();

  ASSERT_FALSE(setClipboard(nullptr, "نسخ"));
  EXPECT_EQ(readClipboard(nullptr), "نسخ");
  EXPECT_TRUE(setClipboard(nullptr, std::string("a\0b", 3)));
}

// The theme value under a scratch key, so that the user's own stays as it is.
TEST(SysHelpersTest, DarkTaskbarUnlessTheValueIsANonZeroNumber) {
  const wchar_t* key = L"Software\\CwentTrayTest\\Personalize";
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\CwentTrayTest");
  EXPECT_TRUE(darkTaskbar(HKEY_CURRENT_USER, key)) << "no key";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(darkTaskbar(HKEY_CURRENT_USER, key)) << "no value";
  struct Case {
    DWORD type;
    std::vector<uint8_t> data;
    bool dark;
  };
  for (const Case& c : std::vector<Case>{
           {REG_DWORD, {1, 0, 0, 0}, false},
           {REG_DWORD, {0, 0, 0, 0}, true},
           {REG_DWORD, {2, 0, 0, 0}, false},
           {REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}, false},
           {REG_SZ, {'1', 0, 0, 0}, true},
           {REG_BINARY, {1, 0, 0, 0}, true},
       }) {
    ASSERT_EQ(RegSetValueExW(k, kLightThemeValue, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(darkTaskbar(HKEY_CURRENT_USER, key), c.dark) << "type " << c.type << " first byte " << int(c.data[0]);
  }
  RegCloseKey(k);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\CwentTrayTest");
}

TEST(SysHelpersTest, ServiceStateFromTheManagersAnswers) {
  struct Case {
    const char* name;
    DWORD open_error;
    std::optional<DWORD> current;  // the queried state; none: no status
    tray::ServiceState want;
  };
  const Case cases[] = {
      {"running", 0, SERVICE_RUNNING, tray::ServiceState::kRunning},
      {"stopped", 0, SERVICE_STOPPED, tray::ServiceState::kStopped},
      {"starting", 0, SERVICE_START_PENDING, tray::ServiceState::kStopped},
      {"stopping", 0, SERVICE_STOP_PENDING, tray::ServiceState::kStopped},
      {"paused", 0, SERVICE_PAUSED, tray::ServiceState::kStopped},
      {"continuing", 0, SERVICE_CONTINUE_PENDING, tray::ServiceState::kStopped},
      {"query failed", 0, std::nullopt, tray::ServiceState::kUnknown},
      {"not installed", ERROR_SERVICE_DOES_NOT_EXIST, std::nullopt, tray::ServiceState::kNotInstalled},
      {"access denied", ERROR_ACCESS_DENIED, std::nullopt, tray::ServiceState::kUnknown},
      {"bad name", ERROR_INVALID_NAME, std::nullopt, tray::ServiceState::kUnknown},
  };
  for (const Case& c : cases) {
    SERVICE_STATUS st{};
    if (c.current) st.dwCurrentState = *c.current;
    EXPECT_EQ(serviceStateFrom(c.open_error, c.current ? &st : nullptr), c.want) << c.name;
  }
}

TEST(SysHelpersTest, ServiceState) {
  EXPECT_EQ(serviceState("CwentNoSuchService"), tray::ServiceState::kNotInstalled);
  // A service every Windows installation has. The service manager answers
  // for it; a wine prefix whose manager is still settling (or another test's
  // `sc` at the same moment) may call it not installed, so only an unanswered
  // query fails.
  const tray::ServiceState rpc = serviceState("RpcSs");
  EXPECT_NE(rpc, tray::ServiceState::kUnknown);
}

// A service that is installed and never started, through the whole query.
TEST(SysHelpersTest, InstalledServiceThatIsNotStartedIsStopped) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (scm == nullptr) GTEST_SKIP() << "no right to create a service here";
  // A name of its own per run: a manager may hand a create the entry of a
  // just-deleted service of the same name.
  const std::wstring name = L"CwentTrayTestStopped" + std::to_wstring(GetCurrentProcessId());
  SC_HANDLE svc = CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_QUERY_STATUS | DELETE,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                 L"C:\\windows\\system32\\notepad.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(svc, nullptr) << GetLastError();
  EXPECT_EQ(serviceState(std::string(name.begin(), name.end())), tray::ServiceState::kStopped);
  DeleteService(svc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

TEST(SysHelpersTest, WindowsVersion) {
  EXPECT_TRUE(windowsAtLeast(5, 0, 0));
  EXPECT_FALSE(windowsAtLeast(99, 0, 0));
}

}  // namespace
}  // namespace cwent::traycmd::win

#endif  // _WIN32
