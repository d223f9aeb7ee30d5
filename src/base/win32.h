#pragma once

// Helpers of the Windows twins (base/*_win.cpp, platform/windows/): text
// between UTF-8 and the system's UTF-16, and system error codes as errors.
// Windows builds only; portable code never includes this.

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace cwent::base::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for code, without the final period and line break,
// lower-cased at the start as Go prints it.
std::string ErrorText(DWORD code);

// "<op>: <text>", with the distinguished values of base/files.h as the cause
// where one applies (missing file or path, access denied, already exists).
Error CodeError(std::string_view op, DWORD code);

// A handle closed at the end of its scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace cwent::base::win32

#endif  // _WIN32
