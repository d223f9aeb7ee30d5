// Stands in for the tray in the wine scenario of windows-stop-tray, which
// looks for processes named cwent-tray.exe beside the node program: it
// opens the trays' quit event with the right to wait only, as a tray does,
// and ends when the event is set.
//   cwent-tray.exe --ready FILE [--event NAME] [--ignore]
// FILE is written once the program runs; with --ignore it never quits by
// itself, so the sub-command has to end it.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string event = "Global\\CorwentTrayQuit";
  std::string ready;
  bool ignore = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--event") == 0 && i + 1 < argc) {
      event = argv[++i];
    } else if (std::strcmp(argv[i], "--ready") == 0 && i + 1 < argc) {
      ready = argv[++i];
    } else if (std::strcmp(argv[i], "--ignore") == 0) {
      ignore = true;
    } else {
      std::fprintf(stderr, "usage: cwent-tray.exe --ready FILE [--event NAME] [--ignore]\n");
      return 2;
    }
  }
  if (FILE* f = ready.empty() ? nullptr : std::fopen(ready.c_str(), "w")) {
    std::fputs("running\n", f);
    std::fclose(f);
  }
  if (ignore) {
    Sleep(INFINITE);
    return 0;
  }
  // The event exists only while a node or the sub-command holds it.
  for (;;) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, event.c_str());
    if (h != nullptr) {
      DWORD w = WaitForSingleObject(h, 100);
      CloseHandle(h);
      if (w == WAIT_OBJECT_0) {
        std::printf("quit event seen\n");
        return 0;
      }
      continue;
    }
    Sleep(100);
  }
}
