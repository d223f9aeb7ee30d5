// Stands in for a program that reads its own command line, as netsh does:
// writes the command line it was given (UTF-8) to cmdline.txt beside itself
// and exits with the status N that an "exit=N" in it names (0 without).

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

int main() {
  const wchar_t* line = GetCommandLineW();
  int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), n, nullptr, nullptr);

  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return 100;
  std::wstring out(self, len);
  out.resize(out.find_last_of(L'\\') + 1);
  out += L"cmdline.txt";
  HANDLE f = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 101;
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);

  const wchar_t* exit_at = std::wcsstr(line, L"exit=");
  return exit_at != nullptr ? static_cast<int>(std::wcstol(exit_at + 5, nullptr, 10)) : 0;
}
