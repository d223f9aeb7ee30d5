// Stands in for the POSIX programs of the process runner's tests (printf, sh,
// cat, tee, sleep) in the Windows build:
//   args A...        writes each argument (UTF-8) followed by "|"
//   exit N           exits with N
//   streams          "out\n" on stdout, "err\n" on stderr, exit code 3
//   interleave       "one\n" on stdout, "two\n" on stderr, "three\n" on stdout
//   cat | tee        copies stdin to stdout (tee: and to stderr)
//   ignore-stdin     exits at once without reading
//   env NAME...      writes each variable's value followed by "|"
//   sleep MS         writes "started\n", sleeps, writes "never\n"
//   spawn MS         starts "sleep MS" of itself, writes the child's process
//                    ID and a line feed, and waits for it

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void Put(HANDLE h, const std::string& s) {
  DWORD n = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 100;
  const std::wstring mode = argv[1];
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) Put(out, Utf8(argv[i]) + "|");
    return 0;
  }
  if (mode == L"exit" && argc == 3) return _wtoi(argv[2]);
  if (mode == L"streams") {
    Put(out, "out\n");
    Put(err, "err\n");
    return 3;
  }
  if (mode == L"interleave") {
    Put(out, "one\n");
    Put(err, "two\n");
    Put(out, "three\n");
    return 0;
  }
  if (mode == L"cat" || mode == L"tee") {
    char buf[64 * 1024];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      Put(out, std::string(buf, n));
      if (mode == L"tee") Put(err, std::string(buf, n));
    }
    return 0;
  }
  if (mode == L"ignore-stdin") return 0;
  if (mode == L"env") {
    for (int i = 2; i < argc; ++i) {
      wchar_t v[4096];
      DWORD n = GetEnvironmentVariableW(argv[i], v, 4096);
      Put(out, (n > 0 && n < 4096 ? Utf8(v) : std::string()) + "|");
    }
    return 0;
  }
  if (mode == L"sleep" && argc == 3) {
    Put(out, "started\n");
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    Put(out, "never\n");
    return 0;
  }
  if (mode == L"spawn" && argc == 3) {
    wchar_t self[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (len == 0 || len >= MAX_PATH) return 101;
    std::wstring line = L"\"" + std::wstring(self, len) + L"\" sleep " + argv[2];
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return 102;
    }
    Put(out, std::to_string(pi.dwProcessId) + "\n");
    WaitForSingleObject(pi.hProcess, INFINITE);
    return 0;
  }
  return 100;
}
