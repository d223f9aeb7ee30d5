#include <cstdio>
#include <string_view>

#include "base/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-version") {
      std::printf("cwent-node %s\n", cwent::base::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "cwent-node: the node service is not built yet; only --version works\n");
  return 1;
}
