// The firewall rules through the system's netsh, given the rule's argument
// line as it is, without a window.

#include <windows.h>

#include "base/format.h"
#include "platform/firewall.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {

FirewallRunner DefaultFirewallRunner() {
  return [](const std::string& line) -> base::Error {
    using namespace windows_internal;
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return LastError("system directory");
    std::wstring program = std::wstring(dir, n) + L"\\netsh.exe";
    std::wstring cmd = L"\"" + program + L"\" " + Widen(line);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
      return LastError("netsh " + line);
    }
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    if (code != 0) return base::Errorf("netsh %s: exit status %d", line, static_cast<int64_t>(code));
    return {};
  };
}

}  // namespace cwent::platform
