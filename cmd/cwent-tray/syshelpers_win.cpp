/*
 * Does the tray's direct work with Windows and turns the outcomes into plain values or errors.
 * Calls go through the name-bound functions of the sys namespace, so a missing export shows up as
 * an ordinary failure. Helpers that return an error take the thread's last-error code through
 * lastError before they release anything. The yes/no and state queries fold failures into a
 * default answer instead: dark for the taskbar, kUnknown for a service, false for the version
 * check. Handles opened here are closed before the function returns, except the icon, the
 * clipboard's memory and the loaded libraries, which outlive the call.
 */
#ifdef _WIN32

#include "syshelpers_win.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/win32.h"
#include "tray/utf16.h"
#include "version_cmp.h"

namespace cwent::traycmd::win {

namespace {

using base::win32::ErrorText;

// RtlGetVersion lives in ntdll, which every process has loaded.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
// The undocumented uxtheme exports behind dark popup menus: 135 sets the
// process's preferred app mode (1: follow the system), 136 flushes the menu
// themes.
using SetPreferredAppModeFn = int(WINAPI*)(int);
using FlushMenuThemesFn = void(WINAPI*)();
using SetProcessDpiAwarenessContextFn = BOOL(WINAPI*)(HANDLE);

// The step through void (*)() keeps compilers from warning about a cast between unrelated function
// types. Nothing checks F against the real export, so the caller must name the exact signature and
// calling convention.
template <typename F>
F procAs(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

base::Error errorFor(std::string_view op, DWORD code) { return base::Errorf("%s: %s", op, ErrorText(code)); }

}  // namespace

HMODULE systemLibrary(const wchar_t* dll) {
  if (HMODULE m = GetModuleHandleW(dll)) return m;
  return LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Call this straight after the failing function: a later system call, even a successful clean-up,
// may overwrite the thread's code.
base::Error lastError(std::string_view op) { return errorFor(op, GetLastError()); }

void setupProcess() {
  static const SysFn<BOOL(HANDLE)> set_dpi{sys::kUser32, "SetProcessDpiAwarenessContext"};
  // The handle value -4 is the per-monitor v2 context. The result is ignored, so a refusal leaves
  // the process with the awareness it had.
  if (set_dpi.present()) set_dpi(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
  allowDarkMenus();
}

bool allowDarkMenus() {
  // The version gate must come before the lookup: an ordinal carries no name, so on an older build
  // the same number can lead to a function with another signature.
  if (!windowsAtLeast(10, 0, 18362)) return false;
  HMODULE ux = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (ux == nullptr) return false;
  FARPROC mode = GetProcAddress(ux, MAKEINTRESOURCEA(135));
  FARPROC flush = GetProcAddress(ux, MAKEINTRESOURCEA(136));
  // Both exports are required before either is called, so the mode is never set without the flush
  // that applies it to the menu themes.
  if (mode == nullptr || flush == nullptr) return false;
  procAs<SetPreferredAppModeFn>(mode)(1);
  procAs<FlushMenuThemesFn>(flush)();
  return true;  // the library stays loaded: the menus keep using it
}

// Asks ntdll because GetVersionEx reports a version limited by the program's manifest. If the
// version can't be read the answer is false, so callers take the path for an older system.
bool windowsAtLeast(uint32_t major, uint32_t minor, uint32_t build) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC p = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (p == nullptr) return false;
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof(v);  // 284 bytes
  // RtlGetVersion returns an NTSTATUS, where 0 is success, not a BOOL.
  if (procAs<RtlGetVersionFn>(p)(&v) != 0) return false;
  return versionAtLeast({v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber}, major, minor, build);
}

tray::Lang uiLang() { return tray::LangFromLANGID(sys::GetUserDefaultUILanguage()); }

bool darkTaskbar(HKEY root, const wchar_t* key) {
  HKEY k = nullptr;
  if (sys::RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return true;
  DWORD type = 0;
  uint64_t value = 0;  // REG_DWORD or REG_QWORD
  DWORD size = sizeof(value);
  // The buffer holds 8 bytes. A longer value makes the query fail with ERROR_MORE_DATA, which ends
  // in the dark answer like a missing value.
  const LSTATUS rc = sys::RegQueryValueExW(k, kLightThemeValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  sys::RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return true;
  // Type and size must both match. A DWORD fills only the low half of the little-endian buffer,
  // while a QWORD needs all 64 bits: the bytes 0,0,0,0,1,0,0,0 are 2^32, which is light, but cut
  // to 32 bits they would read as 0 and dark.
  if (type == REG_DWORD && size == sizeof(DWORD)) return static_cast<uint32_t>(value) == 0;
  if (type == REG_QWORD && size == sizeof(uint64_t)) return value == 0;
  return true;
}

tray::ServiceState serviceStateFrom(DWORD open_error, const SERVICE_STATUS* status) {
  if (open_error == ERROR_SERVICE_DOES_NOT_EXIST) return tray::ServiceState::kNotInstalled;
  if (open_error != 0 || status == nullptr) return tray::ServiceState::kUnknown;
  // Starting, stopping or paused: installed but not running.
  return status->dwCurrentState == SERVICE_RUNNING ? tray::ServiceState::kRunning : tray::ServiceState::kStopped;
}

tray::ServiceState serviceState(const std::string& name) {
  const std::u16string wname = tray::utf16Ptr(name);
  // Only the right to connect is asked for here, and only the right to query status below, so the
  // tray needs no administrator rights for an ordinary service.
  SC_HANDLE scm = sys::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return tray::ServiceState::kUnknown;
  tray::ServiceState state = tray::ServiceState::kUnknown;
  if (SC_HANDLE svc = sys::OpenServiceW(scm, reinterpret_cast<const wchar_t*>(wname.c_str()), SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS st{};
    // A failed query passes null, which gives kUnknown rather than a state read from the zeroed
    // struct.
    state = serviceStateFrom(0, sys::QueryServiceStatus(svc, &st) ? &st : nullptr);
    sys::CloseServiceHandle(svc);
  } else {
    // Read before the manager handle is closed, which could change the code. Since 0 tells
    // serviceStateFrom that the service opened, a null handle without a code is given
    // ERROR_INVALID_HANDLE.
    const DWORD err = GetLastError();
    state = serviceStateFrom(err == 0 ? ERROR_INVALID_HANDLE : err, nullptr);
  }
  sys::CloseServiceHandle(scm);
  return state;
}

int iconSizeFor(int small_icon_metric) { return std::max(small_icon_metric, 16); }

// If GetSystemMetrics is missing or fails it gives 0, which iconSizeFor raises to 16.
int iconSize() { return iconSizeFor(sys::GetSystemMetrics(SM_CXSMICON)); }

base::Result<HICON> newIcon(const std::vector<uint8_t>& bgra, int n) {
  // The memcpy below relies on this exact match: n = 16 needs 16 * 16 * 4 = 1024 bytes. The
  // product is formed in size_t so that it doesn't overflow int.
  if (n <= 0 || bgra.size() != static_cast<size_t>(n) * n * 4) {
    return base::Errorf("icon: %d bytes for %d pixels square", static_cast<int64_t>(bgra.size()), n);
  }
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);  // 40
  bi.bmiHeader.biWidth = n;
  bi.bmiHeader.biHeight = -n;  // rows top to bottom
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP color = sys::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (color == nullptr || bits == nullptr) {
    base::Error err = lastError("CreateDIBSection");
    if (color != nullptr) sys::DeleteObject(color);
    return err;
  }
  // One copy is enough because rows of 32-bit pixels already meet the 4-byte row alignment of a
  // DIB, so there is no padding between them.
  std::memcpy(bits, bgra.data(), bgra.size());
  // The all-zero mask, rows padded to 16 bits: the colour bitmap's alpha
  // decides what is transparent.
  const std::vector<uint8_t> zeros(static_cast<size_t>(n) * ((n + 15) / 16) * 2, 0);
  // For n = 20 a row takes (20 + 15) / 16 = 2 words, or 4 bytes, so the mask is 80 bytes.
  HBITMAP mask = sys::CreateBitmap(n, n, 1, 1, zeros.data());
  if (mask == nullptr) {
    base::Error err = lastError("CreateBitmap");
    sys::DeleteObject(color);
    return err;
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = sys::CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are deleted whether or not it worked. The
  // error is saved first because DeleteObject may replace the last-error code.
  base::Error err = icon == nullptr ? lastError("CreateIconIndirect") : base::Error();
  sys::DeleteObject(mask);
  sys::DeleteObject(color);
  if (err) return err;
  return icon;
}

base::Error setClipboard(HWND owner, std::string_view text) {
  // Converted before the clipboard is opened and emptied, so text that is refused leaves the old
  // contents in place. A NUL can't be carried, as it ends CF_UNICODETEXT early.
  std::optional<std::u16string> units = tray::UTF16FromString(text);
  if (!units) return base::Error::New("clipboard text holds a NUL character");
  if (!sys::OpenClipboard(owner)) return lastError("OpenClipboard");
  // The lambda gives its early returns one way out through CloseClipboard, and its error is built
  // before that call can disturb the last-error code.
  base::Error err = [&]() -> base::Error {
    sys::EmptyClipboard();
    // Bytes, including the terminating zero that c_str() supplies: 11 units give 2 * 12 = 24.
    const size_t size = 2 * (units->size() + 1);
    // SetClipboardData requires memory allocated as moveable, hence the lock around the copy.
    HGLOBAL mem = sys::GlobalAlloc(GMEM_MOVEABLE, size);
    if (mem == nullptr) return lastError("GlobalAlloc");
    void* p = sys::GlobalLock(mem);
    if (p == nullptr) {
      base::Error e = lastError("GlobalLock");
      sys::GlobalFree(mem);
      return e;
    }
    std::memcpy(p, units->c_str(), size);
    sys::GlobalUnlock(mem);
    if (sys::SetClipboardData(CF_UNICODETEXT, mem) == nullptr) {
      base::Error e = lastError("SetClipboardData");
      // Ownership passes only when SetClipboardData succeeds, so after a failure the block is
      // still ours to free.
      sys::GlobalFree(mem);
      return e;
    }
    return {};  // the clipboard owns the memory now
  }();
  sys::CloseClipboard();
  return err;
}

std::string readClipboard(HWND owner) {
  if (!sys::OpenClipboard(owner)) return {};
  std::string text;
  // The handle belongs to the clipboard and must not be freed here. The text is copied out before
  // the unlock and the close, after which the pointer is no longer valid.
  if (HANDLE mem = sys::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const char16_t*>(sys::GlobalLock(mem))) {
      const size_t bytes = sys::GlobalSize(mem);
      if (bytes >= 2) {
        std::u16string_view all(p, bytes / 2);
        // Stops at the first zero, since the block can be larger than its text. Without a zero,
        // find gives npos and the view ends at the block's size, so nothing past it is read.
        text = tray::FromUTF16(all.substr(0, all.find(u'\0')));
      }
      sys::GlobalUnlock(mem);
    }
  }
  sys::CloseClipboard();
  return text;
}

}  // namespace cwent::traycmd::win

#endif  // _WIN32
