/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into errors. CodeError
 * gives the codes with a distinguished cause that cause and leaves the rest to ErrorText, whose
 * UTF-16 system message goes through Narrow.
 */
#ifdef _WIN32

#include "base/win32.h"

#include "base/files.h"
#include "base/format.h"

namespace cwent::base::win32 {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With no output buffer this call only returns the length in UTF-16 units; the input length is
  // explicit, so no terminator is counted. Failure yields an empty string, as empty input does.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast and the LocalFree
  // below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
                           0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // Also reached when the lookup fails: code 5 would then read "error 5".
  if (text.empty()) return Sprintf("error %d", static_cast<int64_t>(code));
  // "Access is denied" gets a small first letter, while "DNS" keeps its capitals because the
  // second letter is one too.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error CodeError(std::string_view op, DWORD code) {
  std::string prefix(op);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    // A malformed name counts as missing.
    case ERROR_INVALID_NAME:
      return Wrap(prefix, kErrNotExist);
    case ERROR_ACCESS_DENIED:
      return Wrap(prefix, kErrPermission);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Wrap(prefix, kErrExist);
    default:
      return Errorf("%s: %s", prefix, ErrorText(code));
  }
}

}  // namespace cwent::base::win32

#endif  // _WIN32
