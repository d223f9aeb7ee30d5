#include <string>
#include <vector>

#include "tray/syshelpers.h"
#include "tray/tray_main.h"

int main(int argc, char** argv) {
  cwent::tray::useParentConsole();
  std::vector<std::string> args(argv + 1, argv + argc);
  return cwent::tray::Main(args, cwent::tray::DefaultMainDeps());
}
