#include "platform/windows/win_util.h"

#include <aclapi.h>
#include <sddl.h>
#include <winsock2.h>

#include <mutex>

namespace cwent::platform::windows_internal {

bool EnsureWinsock() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

std::string OwnerSid(HANDLE object, int object_type) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, static_cast<SE_OBJECT_TYPE>(object_type), OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "";
  }
  std::string out;
  LPWSTR text = nullptr;
  if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
    out = Narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

base::Error SecurityDescriptor::Parse(const std::string& sddl) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
    sd_ = nullptr;
    return LastError("parse security descriptor");
  }
  return {};
}

}  // namespace cwent::platform::windows_internal
