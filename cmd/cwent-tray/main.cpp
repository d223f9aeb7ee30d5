/*
 * Attaches the parent console on Windows before Main runs and returns Main's result as exit code.
 */
#include "tray_main.h"
#include "platform/system.h"

#ifdef _WIN32
void attachParentConsole();  // console_win.cpp
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  attachParentConsole();
#endif
  return cwent::traycmd::Main(cwent::platform::ProgramArgs(argc, argv), cwent::traycmd::DefaultMainDeps());
}
