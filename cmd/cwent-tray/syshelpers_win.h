#pragma once

// The small Windows operations under the tray's Win32 shell and its
// self-test: process set-up, the Windows version, the UI language, the
// taskbar theme, the node service's state, the icon size, icons from pixel
// bytes and the clipboard. Windows builds only; portable code never
// includes this.
//
// The tray's system functions are looked up by name when first called
// (SysFn), so that one missing on an older Windows fails that call alone.
// Only SetProcessDpiAwarenessContext may be missing by design.

#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "tray/model.h"
#include "tray/texts.h"

namespace cwent::traycmd::win {

// The module handle of a system library, loaded from the system directory
// when the process has not loaded it yet; none when it cannot be.
HMODULE systemLibrary(const wchar_t* dll);

// A system function bound by name at its first call. When the library or
// the function is missing, the call does what a failing system call does:
// the thread's last error becomes ERROR_PROC_NOT_FOUND and the answer is
// kFail (0, FALSE or a null handle unless given; the registry's functions
// answer an error code, Shell_NotifyIconGetRect an HRESULT).
template <typename F, long kFail = 0>
class SysFn;

template <typename R, typename... A, long kFail>
class SysFn<R(A...), kFail> {
 public:
  constexpr SysFn(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}

  // Whether the function exists on this system.
  bool present() const { return get() != nullptr; }

  R operator()(A... a) const {
    if (auto* fn = get()) return fn(a...);
    SetLastError(ERROR_PROC_NOT_FOUND);
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return static_cast<R>(kFail);
    }
  }

 private:
  using Ptr = R (*)(A...);
  Ptr get() const {
    std::call_once(once_, [this] {
      if (HMODULE m = systemLibrary(dll_)) {
        if (FARPROC p = GetProcAddress(m, name_)) fn_ = reinterpret_cast<Ptr>(reinterpret_cast<void (*)()>(p));
      }
    });
    return fn_;
  }

  const wchar_t* dll_;
  const char* name_;
  mutable std::once_flag once_;
  mutable Ptr fn_ = nullptr;
};

// "<op>: <system text>" for the thread's last error.
base::Error lastError(std::string_view op);

// DPI awareness (per monitor, v2) where the system has it, then dark popup
// menus; once at start-up, before any window exists.
void setupProcess();
// Whether popup menus were allowed to follow the dark theme.
bool allowDarkMenus();
// Whether this is the given Windows version or later (RtlGetVersion).
bool windowsAtLeast(uint32_t major, uint32_t minor, uint32_t build);
tray::Lang uiLang();

// The key and value that say whether the taskbar is light.
inline constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr wchar_t kLightThemeValue[] = L"SystemUsesLightTheme";
// Whether the taskbar is dark: a key that cannot be opened, a value that is
// not an integer, or 0 all count as dark.
bool darkTaskbar(HKEY root = HKEY_CURRENT_USER, const wchar_t* key = kPersonalizeKey);

tray::ServiceState serviceState(const std::string& name);
// The state from the service manager's answers: open_error is the error of
// opening the service (0 when it opened), status its queried status (null
// when it was not opened or the query failed).
tray::ServiceState serviceStateFrom(DWORD open_error, const SERVICE_STATUS* status);

// The small-icon size, at least 16 pixels.
int iconSize();
// The notification icon's size for the system's small-icon metric.
int iconSizeFor(int small_icon_metric);
// An icon from n × n BGRA pixels (straight alpha, rows top to bottom); the
// caller destroys it with DestroyIcon.
base::Result<HICON> newIcon(const std::vector<uint8_t>& bgra, int n);

// Puts text on the clipboard as Unicode text.
base::Error setClipboard(HWND owner, std::string_view text);
// The clipboard's Unicode text; empty on any failure.
std::string readClipboard(HWND owner);

// The tray's functions of user32, shell32, gdi32 and kernel32.
namespace sys {
inline constexpr wchar_t kUser32[] = L"user32.dll";
inline constexpr wchar_t kShell32[] = L"shell32.dll";
inline constexpr wchar_t kGdi32[] = L"gdi32.dll";
inline constexpr wchar_t kKernel32[] = L"kernel32.dll";
inline constexpr wchar_t kAdvapi32[] = L"advapi32.dll";

#define CWENT_SYSFN(dll, name, ...) inline const SysFn<decltype(::name) __VA_OPT__(, ) __VA_ARGS__> name{dll, #name};
// clang-format off
CWENT_SYSFN(kUser32, RegisterClassExW)
CWENT_SYSFN(kUser32, UnregisterClassW)
CWENT_SYSFN(kUser32, CreateWindowExW)
CWENT_SYSFN(kUser32, DestroyWindow)
CWENT_SYSFN(kUser32, DefWindowProcW)
CWENT_SYSFN(kUser32, RegisterWindowMessageW)
CWENT_SYSFN(kUser32, GetMessageW, -1)
CWENT_SYSFN(kUser32, PeekMessageW)
CWENT_SYSFN(kUser32, TranslateMessage)
CWENT_SYSFN(kUser32, DispatchMessageW)
CWENT_SYSFN(kUser32, PostMessageW)
CWENT_SYSFN(kUser32, SendMessageW)
CWENT_SYSFN(kUser32, PostQuitMessage)
CWENT_SYSFN(kUser32, SetTimer)
CWENT_SYSFN(kUser32, KillTimer)
CWENT_SYSFN(kUser32, GetCursorPos)
CWENT_SYSFN(kUser32, SetForegroundWindow)
CWENT_SYSFN(kUser32, SetFocus)
CWENT_SYSFN(kUser32, CreatePopupMenu)
CWENT_SYSFN(kUser32, AppendMenuW)
CWENT_SYSFN(kUser32, TrackPopupMenu)
CWENT_SYSFN(kUser32, GetMenuItemCount)
CWENT_SYSFN(kUser32, DestroyMenu)
CWENT_SYSFN(kUser32, DialogBoxIndirectParamW)
CWENT_SYSFN(kUser32, CreateDialogIndirectParamW)
CWENT_SYSFN(kUser32, EndDialog)
CWENT_SYSFN(kUser32, GetDlgItem)
CWENT_SYSFN(kUser32, GetDlgItemTextW)
CWENT_SYSFN(kUser32, SetDlgItemTextW)
CWENT_SYSFN(kUser32, GetWindowTextLengthW)
CWENT_SYSFN(kUser32, GetWindowTextW)
CWENT_SYSFN(kUser32, GetWindowRect)
CWENT_SYSFN(kUser32, GetWindowLongPtrW)
CWENT_SYSFN(kUser32, IsWindow)
CWENT_SYSFN(kUser32, IsWindowVisible)
CWENT_SYSFN(kUser32, ShowWindow)
CWENT_SYSFN(kUser32, MessageBoxW)
CWENT_SYSFN(kUser32, GetSystemMetrics)
CWENT_SYSFN(kUser32, CreateIconIndirect)
CWENT_SYSFN(kUser32, DestroyIcon)
CWENT_SYSFN(kUser32, OpenClipboard)
CWENT_SYSFN(kUser32, EmptyClipboard)
CWENT_SYSFN(kUser32, SetClipboardData)
CWENT_SYSFN(kUser32, GetClipboardData)
CWENT_SYSFN(kUser32, CloseClipboard)
CWENT_SYSFN(kShell32, Shell_NotifyIconW)
CWENT_SYSFN(kShell32, Shell_NotifyIconGetRect, static_cast<long>(0x8007007F))
CWENT_SYSFN(kShell32, ShellExecuteW)
CWENT_SYSFN(kGdi32, CreateDIBSection)
CWENT_SYSFN(kGdi32, CreateBitmap)
CWENT_SYSFN(kGdi32, DeleteObject)
CWENT_SYSFN(kKernel32, GetModuleHandleExW)
CWENT_SYSFN(kKernel32, GetUserDefaultUILanguage)
CWENT_SYSFN(kKernel32, GlobalAlloc)
CWENT_SYSFN(kKernel32, GlobalLock)
CWENT_SYSFN(kKernel32, GlobalUnlock)
CWENT_SYSFN(kKernel32, GlobalSize)
CWENT_SYSFN(kKernel32, GlobalFree)
CWENT_SYSFN(kKernel32, CreateMutexW)
CWENT_SYSFN(kKernel32, OpenEventW)
CWENT_SYSFN(kKernel32, WaitForSingleObject)
CWENT_SYSFN(kAdvapi32, RegOpenKeyExW, ERROR_PROC_NOT_FOUND)
CWENT_SYSFN(kAdvapi32, RegQueryValueExW, ERROR_PROC_NOT_FOUND)
CWENT_SYSFN(kAdvapi32, RegCloseKey, ERROR_PROC_NOT_FOUND)
CWENT_SYSFN(kAdvapi32, OpenSCManagerW)
CWENT_SYSFN(kAdvapi32, OpenServiceW)
CWENT_SYSFN(kAdvapi32, QueryServiceStatus)
CWENT_SYSFN(kAdvapi32, CloseServiceHandle)
// clang-format on
#undef CWENT_SYSFN
}  // namespace sys

}  // namespace cwent::traycmd::win

#endif  // _WIN32
