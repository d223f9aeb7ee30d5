// System facts on Windows: elevation from the process token, ProgramData
// from the known folder, Windows path rules, and locking a path to SYSTEM
// and Administrators with a protected access list.

#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "platform/path_common.h"
#include "platform/system.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace {

using namespace windows_internal;

bool IsSep(char c) { return c == '/' || c == '\\'; }

// The length of the volume name at the start of path: "C:" or
// "\\server\share" (either separator).
size_t VolumeLen(std::string_view path) {
  // The drive letter must be ASCII, so "1:" is no volume. "C:\x" and "C:x" both give 2; whether a
  // separator follows is left to the caller.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // The test on the third character keeps device paths such as "\\.\pipe" from being taken for a
  // server and share.
  if (path.size() >= 5 && IsSep(path[0]) && IsSep(path[1]) && !IsSep(path[2]) && path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !IsSep(path[n])) ++n;
    // A share name of at least one character must follow the server. For "\\server\share\dir" n
    // stops at 8, steps to 9 and ends at 14, the length of "\\server\share"; "\\server\" and
    // "\\server\\x" give 0.
    if (n + 1 < path.size()) {
      ++n;
      if (IsSep(path[n])) return 0;
      while (n < path.size() && !IsSep(path[n])) ++n;
      return n;
    }
  }
  return 0;
}

// Opens path itself (a reparse point as the link, not its target) for
// reading its information, directories included.
HANDLE OpenEntry(const std::string& path, DWORD access) {
  return CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Reads everything through h, which needs READ_CONTROL for the owner and FILE_READ_ATTRIBUTES for
// the rest. The path only words the error, so the facts belong to the opened object even if the
// name has since moved to another.
base::Result<PathInfo> InfoFromHandle(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi)) return CodeError(base::Sprintf("stat %s", path), GetLastError());
  PathInfo info;
  info.exists = true;
  info.is_link = (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A junction carries both the directory and the reparse attribute. Testing for the link first
  // means exactly one of the three flags is set, and a caller asking for a directory never gets a
  // link to one.
  info.is_dir = !info.is_link && (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_link && !info.is_dir;
  info.nlink = fi.nNumberOfLinks;
  info.owner_sid = OwnerSid(h, SE_FILE_OBJECT);
  // The numeric owner of the portable checks: 0 for SYSTEM or Administrators.
  info.owner_uid = IsSystemSid(info.owner_sid) ? 0 : 1;
  // Nominal owner-only bits for the portable checks. They are not derived from the access list, so
  // they say nothing about who can really open the entry.
  info.mode = info.is_dir ? 0700 : 0600;
  return info;
}

}  // namespace

// A token that cannot be opened or queried counts as not elevated, so a failure here never grants
// anything.
bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  Handle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size)) return false;
  return elevation.TokenIsElevated != 0;
}

base::Result<std::string> ProgramDataDir() {
  PWSTR path = nullptr;
  // The shell allocates the string and the caller must free it with CoTaskMemFree, after a failure
  // too; on success it is converted before it is freed.
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    return base::Errorf("ProgramData folder: %s", ErrorText(static_cast<DWORD>(hr)));
  }
  std::string out = Narrow(path);
  CoTaskMemFree(path);
  return out;
}

base::Result<std::string> SystemStateParentPath() {
  auto data = ProgramDataDir();
  if (!data.ok()) return data.error();
  return JoinPath(*data, "Corwent");
}

base::Result<std::string> SystemStateDirPath() {
  auto parent = SystemStateParentPath();
  if (!parent.ok()) return parent.error();
  return JoinPath(*parent, kNodeDirName);
}

// Getenv returns an empty string for both an unset and an empty variable, so both end in this
// error.
base::Result<std::string> UserConfigDir() {
  std::string dir = Getenv("AppData");
  if (dir.empty()) return base::Errorf("%%AppData%% is not defined");
  return dir;
}

std::string JoinPath(std::string_view a, std::string_view b) { return path_internal::JoinWith(a, b, '\\'); }

// The volume is set aside and only its slashes are turned; the lexical cleaning sees just the
// rest. "//server/share" becomes "\\server\share\", "C:" becomes "C:." and an empty path becomes
// ".".
std::string CleanPath(std::string_view path) {
  size_t vol = VolumeLen(path);
  std::string out(path.substr(0, vol));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    if (vol > 2) return out + '\\';  // a share's root
    return out + ".";  // "." or the drive's current directory, "C:."
  }
  std::string body = path_internal::CleanLexical(rest, '\\', IsSep);
  if (body.empty()) body = ".";
  return out + body;
}

// A missing entry is a success with a default PathInfo, so callers must look at exists before the
// other fields. A link is described as itself, not refused.
base::Result<PathInfo> InspectPath(const std::string& path) {
  Handle h(OpenEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!h.valid()) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return PathInfo{};
    return CodeError(base::Sprintf("lstat %s", path), e);
  }
  return InfoFromHandle(h.get(), path);
}

// Stricter than InspectPath: a missing entry is an error, and a link fails with kErrSymlink.
// ListDir relies on this to refuse a linked directory.
base::Result<PathInfo> InspectEntryNoFollow(const std::string& path) {
  Handle h(OpenEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!h.valid()) return CodeError(base::Sprintf("open %s", path), GetLastError());
  auto info = InfoFromHandle(h.get(), path);
  if (info.ok() && info->is_link) return base::Wrap(base::Sprintf("open %s", path), base::kErrSymlink);
  return info;
}

bool OwnerIsSystem(const PathInfo& info) { return IsSystemSid(info.owner_sid); }

std::string OwnerText(const PathInfo& info) {
  return info.owner_sid.empty() ? std::string("an unknown owner") : "owner " + info.owner_sid;
}

// Only builds the text of a command; nothing is run. The asterisk tells icacls that a SID follows,
// which works whatever the Administrators group is called in the system's language; /T includes
// everything below path.
std::string TakeOverCommand(const std::string& path) {
  return base::Sprintf("icacls %q /setowner *S-1-5-32-544 /T", path);
}

// Checks and changes the entry through one handle, so what was checked is what gets locked, even
// if the name is switched in between. WRITE_OWNER and WRITE_DAC are asked for at the open because
// SetSecurityInfo needs both. An empty Error means success.
base::Error TakeOver(const std::string& path, bool is_dir) {
  Handle h(OpenEntry(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES));
  if (!h.valid()) return CodeError(base::Sprintf("open %s", path), GetLastError());
  auto info = InfoFromHandle(h.get(), path);
  if (!info.ok()) return info.error();
  if (info->is_link) return base::Wrap(base::Sprintf("open %s", path), base::kErrSymlink);
  if (is_dir ? !info->is_dir : !info->is_regular) {
    return base::Errorf("%s is not a %s", path, is_dir ? "directory" : "regular file");
  }
  // Full access for SYSTEM and Administrators only, nothing inherited from
  // above; a folder passes it on to what it holds.
  SecurityDescriptor sd;
  if (base::Error err = sd.Parse(is_dir ? "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : "D:P(A;;FA;;;SY)(A;;FA;;;BA)")) {
    return err;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into sd's memory and is not a copy, so sd must outlive the SetSecurityInfo call
  // and dacl must not be freed.
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) return LastError("read access list");
  PSID admins = nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins)) {
    return LastError("administrators SID");
  }
  // Only the bare list is passed, without the descriptor's "P" flag, so
  // PROTECTED_DACL_SECURITY_INFORMATION is what shuts out inherited entries. The result is
  // returned directly, not through GetLastError.
  DWORD rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             admins, nullptr, dacl, nullptr);
  FreeSid(admins);
  if (rc != ERROR_SUCCESS) return CodeError(base::Sprintf("lock %s", path), rc);
  return {};
}

base::Error MkdirAll(const std::string& path, uint32_t mode) { return base::MkdirAll(path, mode); }

// Returns bare names, not paths, sorted by their bytes; an empty directory gives an empty list.
base::Result<std::vector<std::string>> ListDir(const std::string& path) {
  auto info = InspectEntryNoFollow(path);
  if (!info.ok()) return info.error();
  if (!info->is_dir) return base::Errorf("readdir %s: not a directory", path);
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW(Widen(JoinPath(path, "*")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return CodeError(base::Sprintf("readdir %s", path), GetLastError());
  std::vector<std::string> names;
  // FindFirstFileW has already filled fd with the first entry, so the body runs before the next
  // one is fetched.
  do {
    std::string name = Narrow(fd.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(find, &fd));
  // FindNextFileW returns false both at the end and on failure, and only the error code tells them
  // apart. It is read before FindClose can overwrite it; after a failure the partial list is
  // dropped.
  DWORD e = GetLastError();
  FindClose(find);
  if (e != ERROR_NO_MORE_FILES) return CodeError(base::Sprintf("readdir %s", path), e);
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the arguments from the wide command line, so characters outside the process's code page
// survive; argv is the fallback if the split fails. Both loops start at 1 to leave out the program
// name.
std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < n; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::string Getenv(const std::string& name) {
  std::string v;
  LookupEnv(name, &v);
  return v;
}

// Tells an unset variable (false) from an empty one (true, value cleared). value may be null to
// ask only whether the variable exists.
bool LookupEnv(const std::string& name, std::string* value) {
  std::wstring w = Widen(name);
  // A zero length alone does not mean unset, so the last error decides; clearing it first keeps an
  // older code from being read as the answer.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (value) value->clear();
    return true;
  }
  // The size query counts the terminating null, the second call does not: for "abc" n is 4 and got
  // is 3, and the resize cuts the null off.
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(got);
  if (value) *value = Narrow(buf);
  return true;
}

std::string RunningOS() { return "windows"; }

// Counts the processors this process may run on, which can be fewer than the machine has. A failed
// query or a zero mask falls back to the system's count, and the result is at least 1.
int UsableCpuCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    // Each step clears the lowest set bit: 1011 goes to 1010, 1000 and 0, giving 3.
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

}  // namespace cwent::platform
