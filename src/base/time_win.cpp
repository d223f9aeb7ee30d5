// The boot clock on Windows: the interrupt time with its bias, which counts
// the time the machine slept (the unbiased one does not). QueryInterruptTime
// is looked up at run time: systems (and wine) without it fall back to the
// tick count, which counts sleep as well, at the timer's resolution.
#ifdef _WIN32

#include "base/time.h"
#include "base/win32.h"

namespace cwent::base {

namespace {

using QueryInterruptTimeFn = VOID(WINAPI*)(PULONGLONG);

QueryInterruptTimeFn FindQueryInterruptTime() {
  for (const wchar_t* dll : {L"kernelbase.dll", L"kernel32.dll"}) {
    HMODULE m = GetModuleHandleW(dll);
    if (m == nullptr) continue;
    if (FARPROC p = GetProcAddress(m, "QueryInterruptTime")) return reinterpret_cast<QueryInterruptTimeFn>(reinterpret_cast<void (*)()>(p));
  }
  return nullptr;
}

}  // namespace

BootTime BootTime::Now() {
  static const QueryInterruptTimeFn query = FindQueryInterruptTime();
  BootTime b;
  if (query != nullptr) {
    ULONGLONG units = 0;  // 100 ns
    query(&units);
    b.ns_ = static_cast<int64_t>(units) * 100;
  } else {
    b.ns_ = static_cast<int64_t>(GetTickCount64()) * 1000000;
  }
  return b;
}

}  // namespace cwent::base

#endif  // _WIN32
