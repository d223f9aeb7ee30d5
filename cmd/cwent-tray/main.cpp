#include <string>
#include <vector>

#include "tray/tray_main.h"

#ifdef _WIN32
void attachParentConsole();  // console_win.cpp
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  attachParentConsole();
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return cwent::tray::Main(args, cwent::tray::DefaultMainDeps());
}
