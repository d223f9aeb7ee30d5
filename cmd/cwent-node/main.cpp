#include <string>
#include <vector>

#include "node_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return cwent::nodecmd::NodeMain(args);
}
