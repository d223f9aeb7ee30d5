// Runs the nat-test sub-command by itself, for the end-to-end scenarios that
// need it before the command line's shell carries it.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "nattest/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto write = [](FILE* f) {
    return [f](std::string_view s) {
      fwrite(s.data(), 1, s.size(), f);
      fflush(f);
    };
  };
  return cwent::nattest::RunNatTest(args, write(stdout), write(stderr));
}
