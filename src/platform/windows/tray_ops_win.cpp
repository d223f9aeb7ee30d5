// The trays' quit event (a named manual-reset event), the process list
// (Toolhelp snapshot) and ending a process.

#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>

#include <algorithm>

#include "base/format.h"
#include "platform/tray_ops.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace {

using namespace windows_internal;

// SYSTEM and Administrators may do anything; authenticated users may only
// wait on it.
constexpr char kQuitEventSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;AU)";

// At most one prefix is removed, and the rest must be 1 to 64 characters from the allowed set.
// "Global\quit" passes; "Global\Local\quit" fails because a backslash is left over.
bool ValidEventName(const std::string& name) {
  std::string_view w = name;
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (w.substr(0, prefix.size()) == prefix) {
      w.remove_prefix(prefix.size());
      break;
    }
  }
  return !w.empty() && w.size() <= 64 && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

class WinQuitEvent : public QuitEvent {
 public:
  // Takes over h, which must not be closed by the caller. existed and system are facts from the
  // time of creation and are not looked up again.
  WinQuitEvent(std::string name, HANDLE h, bool existed, bool system)
      : name_(std::move(name)), h_(h), existed_(existed), system_(system) {}
  base::Error Set() override {
    if (!SetEvent(h_.get())) return LastError(base::Sprintf("set event %s", name_));
    return {};
  }
  base::Error Reset() override {
    if (!ResetEvent(h_.get())) return LastError(base::Sprintf("reset event %s", name_));
    return {};
  }
  bool Existed() const override { return existed_; }
  bool OwnerIsSystem() const override { return system_; }

 private:
  std::string name_;
  Handle h_;
  bool existed_;
  bool system_;
};

}  // namespace

// If the name is taken, CreateEventW opens the existing event and ignores the access list and
// initial state given here. Existed and OwnerIsSystem let the caller tell that case and judge
// whose event it is.
base::Result<std::unique_ptr<QuitEvent>> CreateQuitEvent(const std::string& name, const std::string&) {
  if (!ValidEventName(name)) return base::Errorf("invalid event name %q", name);
  SecurityDescriptor sd;
  if (base::Error err = sd.Parse(kQuitEventSddl)) return err;
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
  HANDLE h = CreateEventW(&sa, TRUE, FALSE, Widen(name).c_str());
  if (h == nullptr) return LastError(base::Sprintf("create event %s", name));
  // Must directly follow the successful create: OwnerSid makes calls of its own that could replace
  // the last error.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  bool system = IsSystemSid(OwnerSid(h, SE_KERNEL_OBJECT));
  return std::unique_ptr<QuitEvent>(std::make_unique<WinQuitEvent>(name, h, existed, system));
}

// Returns an empty list if the snapshot fails. Name and ID come from the snapshot; the full path
// needs the process opened, so it stays empty where that is refused.
std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return out;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize is set beforehand.
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    ProcessEntry p;
    p.pid = e.th32ProcessID;
    p.image_name = Narrow(e.szExeFile);
    Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (proc.valid()) {
      wchar_t buf[MAX_PATH * 4];
      // len goes in as the capacity in wide characters, not bytes, and comes back as the path's
      // length without the null.
      DWORD len = static_cast<DWORD>(std::size(buf));
      if (QueryFullProcessImageNameW(proc.get(), 0, buf, &len)) p.image_path = Narrow(std::wstring_view(buf, len));
    }
    out.push_back(std::move(p));
  }
  return out;
}

base::Error KillProcess(int64_t pid) {
  // The range check comes before the cast to 32 bits, which would otherwise turn 4294967300 into
  // process 4.
  if (pid <= 0 || pid > 0xffffffffLL) return base::Errorf("invalid process ID %d", pid);
  Handle proc(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!proc.valid()) return LastError(base::Sprintf("open process %d", pid));
  // The process gets exit code 1 and no chance to clean up. The call only starts the ending, so
  // the process may still exist for a moment after success.
  if (!TerminateProcess(proc.get(), 1)) return LastError(base::Sprintf("terminate process %d", pid));
  return {};
}

base::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError("executable path");
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves it
    // whole. Otherwise the buffer doubles, from 260 to 520 and on, and the call is repeated.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string TrayImageName() { return "cwent-tray.exe"; }

}  // namespace cwent::platform
