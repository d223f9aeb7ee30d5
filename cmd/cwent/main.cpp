#include <iostream>
#include <string>
#include <vector>

#include "shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = cwent::cli::Main(args);
  std::cout.flush();
  return code;
}
