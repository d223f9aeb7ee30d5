// The tray is a windowed program: it has no console of its own. Its few
// lines (the version, flag errors, a failure that ends it) go to the
// handles it inherited; when it inherited none, to the console of the
// program that started it, if that has one.
#ifdef _WIN32

#include <windows.h>

#include <cstdio>

void attachParentConsole() {
  auto missing = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  bool out = missing(STD_OUTPUT_HANDLE);
  bool err = missing(STD_ERROR_HANDLE);
  if (!out && !err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (out) std::freopen("CONOUT$", "w", stdout);
  if (err) std::freopen("CONOUT$", "w", stderr);
}

#endif  // _WIN32
