#pragma once

// Helpers shared by the Windows implementations of the platform seams.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "base/win32.h"

namespace cwent::platform::windows_internal {

using base::win32::CodeError;
using base::win32::ErrorText;
using base::win32::Handle;
using base::win32::Narrow;
using base::win32::Widen;

// "<op>: <system text>" for GetLastError().
inline base::Error LastError(std::string_view op) { return CodeError(op, GetLastError()); }

// The Windows system directory (C:\Windows\system32).
using base::SystemDirectory;

// Winsock started once for the process; false when it could not be.
bool EnsureWinsock();

// The owner of an object's security descriptor as an SID string
// ("S-1-5-18"); empty when it cannot be read.
std::string OwnerSid(HANDLE object, int object_type /* SE_OBJECT_TYPE */);

// Whether sid is SYSTEM or the built-in Administrators group.
inline bool IsSystemSid(std::string_view sid) { return sid == "S-1-5-18" || sid == "S-1-5-32-544"; }

// A security descriptor made from SDDL text, freed at the end of its scope.
class SecurityDescriptor {
 public:
  ~SecurityDescriptor() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  base::Error Parse(const std::string& sddl);
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The privilege that lets a pipe be made with an owner other than its maker
// (SYSTEM, for an elevated administrator's console node): enabled on the
// calling thread alone (a copy of the process token) for one creation.
struct TokenCalls {
  // Impersonates the process on this thread and enables SeRestorePrivilege
  // there: true when enabled (Revert undoes it), false when the token does
  // not hold it (nothing to undo), or an error (nothing to undo).
  base::Result<bool> (*EnableRestore)();
  void (*Revert)();
};
TokenCalls SystemTokenCalls();
// The table in use (tests replace it).
TokenCalls& ActiveTokenCalls();

// The console control handler of SignalCanceller as the system calls it
// (tests call it directly: wine delivers no close or log-off event).
BOOL ConsoleControl(DWORD type);

}  // namespace cwent::platform::windows_internal
