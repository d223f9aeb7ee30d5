/*
 * Reads the computer's DNS host name, without its domain, as wide characters and returns it
 * narrowed, or the system's error.
 */
#include <windows.h>

#include "platform/hostname.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {

base::Result<std::string> Hostname() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return windows_internal::LastError("host name");
  return windows_internal::Narrow(std::wstring_view(buf, n));
}

}  // namespace cwent::platform
